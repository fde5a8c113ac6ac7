// The real-target images on the emulated processor: the loader's refusals, the stack
// check across the image boundary, and rxtest's short paths, each compared with the
// host build's run of the same machine.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/board_regs.h"
#include "tools/rtss/pe_image.h"
#include "tools/rtss/target_cpu.h"
#include "tools/runner.h"

namespace {

const std::string ImageDir = VORNCAN_RTSS_IMAGE_DIR;

std::string Image(const std::string& name) {
    return ImageDir + "/" + name;
}

TEST(DecoratedNameTest, ArgumentBytesComeFromTheDecoration) {
    struct Case {
        const char* name;
        std::optional<uint32_t> bytes;
    };
    const Case cases[] = {{"_CAN_Init@8", 8},        {"Sleep@4", 4},   {"_CAN_TotalBoard@0", 0},
                          {"RtAttachInterruptVector@36", 36}, {"RtPrintf", std::nullopt},
                          {"_Odd@", std::nullopt},   {"@8", std::nullopt}, {"_X@8a", std::nullopt}};
    for (const Case& c : cases) {
        EXPECT_EQ(rtss::DecoratedArgumentBytes(c.name), c.bytes) << c.name;
    }
}

TEST(PeImageTest, RefusesWhatIsNoImage) {
    std::string error;
    std::optional<rtss::PeImage> real = rtss::ReadPeImage(Image("rxtest.rtss"), error);
    if (!real) {
        GTEST_SKIP() << error;
    }
    const std::vector<uint8_t> head(real->file.begin(), real->file.begin() + 0x100);
    const std::vector<std::vector<uint8_t>> bad = {{}, {'M', 'Z'}, head};
    for (const auto& bytes : bad) {
        error.clear();
        EXPECT_FALSE(rtss::ParsePeImage(bytes, "bad.rtss", error));
        EXPECT_NE(error.find("bad.rtss: "), std::string::npos) << error;
    }
    EXPECT_EQ(real->imports.size(), 2U) << "the library and the platform";
}

class TargetCpuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        if (!rtss::ReadPeImage(Image("VORNCAN_RTX.rtss"), error)) {
            GTEST_SKIP() << "the rtss images are not built: " << error;
        }
    }
    sim::MachineOptions Options() {
        sim::MachineOptions options;
        options.delivery = sim::InterruptDelivery::Taken;
        return options;
    }
    sim::Machine machine_{Options()};
    rtss::TargetCpu cpu_{machine_};
};

TEST_F(TargetCpuTest, RefusesAnImportThatNothingProvidesNamingIt) {
    std::string error;
    EXPECT_EQ(cpu_.Load(Image("rxtest.rtss"), error), nullptr);
    EXPECT_NE(error.find("imports from VORNCAN_RTX.rtss, which is not loaded"), std::string::npos) << error;

    ASSERT_NE(cpu_.Load(Image("VORNCAN_RTX.rtss"), error), nullptr) << error;
    EXPECT_EQ(cpu_.Load(Image("refused_export.rtss"), error), nullptr);
    EXPECT_NE(error.find("imports _CAN_Rest@8 from VORNCAN_RTX.rtss, which does not export it"), std::string::npos)
        << error;
    EXPECT_EQ(cpu_.Load(Image("refused_platform.rtss"), error), nullptr);
    EXPECT_NE(error.find(std::string("imports RtFrobnicate from ") + rtss::TargetCpu::PlatformModule()),
              std::string::npos)
        << error;
    // A refused image leaves nothing behind: the program still loads.
    EXPECT_NE(cpu_.Load(Image("rxtest.rtss"), error), nullptr) << error;
}

TEST_F(TargetCpuTest, StopsAnExportThatTakesOtherArgumentBytesThanItsNameDeclares) {
    std::string error;
    ASSERT_NE(cpu_.Load(Image("stack_library.rtss"), error), nullptr) << error;
    const rtss::LoadedImage* client = cpu_.Load(Image("stack_mismatch.rtss"), error);
    ASSERT_NE(client, nullptr) << error;
    const rtss::Outcome outcome = cpu_.StartProcess(*client);
    EXPECT_EQ(outcome.kind, rtss::Outcome::Kind::Stopped);
    EXPECT_NE(outcome.why.find("after _Twice@4 returned"), std::string::npos) << outcome.why;
    EXPECT_NE(outcome.why.find("it took 8 argument bytes off the stack, its name declares 4"), std::string::npos)
        << outcome.why;
}

// ---- rxtest's short paths: the images against the host build -------------------------

struct ShortPath {
    const char* name;
    void (*options)(vornsim::RunnerOptions&);
    void (*machine)(vornsim::Runner&);
    const char* lastLine;
};

void NoOptions(vornsim::RunnerOptions& /*options*/) {}
void NoFault(vornsim::Runner& /*runner*/) {}

const ShortPath ShortPaths[] = {
    {"NoBoard", [](vornsim::RunnerOptions& o) { o.boards = 0; }, NoFault,
     "Scan PCI Device error (No any CAN card be searched)\n"},
    {"OnePortBoard", [](vornsim::RunnerOptions& o) { o.ports = 1; }, NoFault, "CAN_Reset Port 2 Error ret = 4 \n"},
    {"ClockDividerNeverTakes", NoOptions,
     [](vornsim::Runner& r) { r.Board(0).Controller(2).StickRegister(vorncan::reg::CDR, 0); },
     "CAN_Init Port 2 Error ret = 7 \n"},
    {"OnePortBoardLibraryMoved",
     [](vornsim::RunnerOptions& o) {
         o.ports = 1;
         o.libraryBase = 0x2000'0000;
     },
     NoFault, "CAN_Reset Port 2 Error ret = 4 \n"},
};

void PrintTo(const ShortPath& c, std::ostream* out) {
    *out << c.name;
}

class ShortPathTest : public ::testing::TestWithParam<ShortPath> {};

vornsim::RunResult RunMode(const ShortPath& c, bool images) {
    vornsim::RunnerOptions options;
    options.echoConsole = false;
    c.options(options);
    if (images) {
        options.images = ImageDir;
    } else {
        options.libraryBase.reset();
    }
    vornsim::Runner runner(options);
    c.machine(runner);
    return runner.Run();
}

TEST_P(ShortPathTest, ImagesPrintAndCountAsTheHostBuild) {
    std::string error;
    if (!rtss::ReadPeImage(Image("VORNCAN_RTX.rtss"), error)) {
        GTEST_SKIP() << "the rtss images are not built: " << error;
    }
    const vornsim::RunResult host = RunMode(GetParam(), false);
    const vornsim::RunResult target = RunMode(GetParam(), true);
    EXPECT_TRUE(target.stopped.empty()) << target.stopped;
    EXPECT_EQ(target.console, host.console);
    const std::string last = GetParam().lastLine;
    ASSERT_GE(target.console.size(), last.size());
    EXPECT_EQ(target.console.substr(target.console.size() - last.size()), last);
    EXPECT_EQ(target.libraryExit, host.libraryExit);
    EXPECT_EQ(target.programStarted, host.programStarted);
    EXPECT_EQ(target.programExit, host.programExit);
    EXPECT_EQ(target.accesses, host.accesses);
    EXPECT_EQ(target.virtualEnd - target.virtualStart, host.virtualEnd - host.virtualStart);
    EXPECT_EQ(target.boardsRecorded, host.boardsRecorded);
    EXPECT_EQ(target.ports.size(), host.ports.size());
    EXPECT_EQ(target.interrupts, host.interrupts);
}

std::string NameOf(const ::testing::TestParamInfo<ShortPath>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Images, ShortPathTest, ::testing::ValuesIn(ShortPaths), NameOf);

}  // namespace
