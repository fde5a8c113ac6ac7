// The real-target images on the emulated processor: the loader's refusals, the stack
// check across the image boundary, and rxtest's short paths, each compared with the
// host build's run of the same machine.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/board_regs.h"
#include "platform/rtx.h"
#include "tools/report/run_timeline.h"
#include "tools/report/summary.h"
#include "tools/rtss/pe_image.h"
#include "tools/rtss/poll_loop.h"
#include "tools/rtss/target_cpu.h"
#include "tools/rtss/target_printf.h"
#include "tools/run/runner.h"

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
    const Case cases[] = {{"_CAN_Init@8", 8},         {"Sleep@4", 4},
                          {"_CAN_TotalBoard@0", 0},   {"RtAttachInterruptVector@36", 36},
                          {"RtPrintf", std::nullopt}, {"_Odd@", std::nullopt},
                          {"@8", std::nullopt},       {"_X@8a", std::nullopt}};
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

// Headers that lie: an entry point beyond the image would only fault once started.
TEST(PeImageTest, RefusesAnEntryPointOutsideTheImage) {
    std::string error;
    std::optional<rtss::PeImage> real = rtss::ReadPeImage(Image("rxtest.rtss"), error);
    if (!real) {
        GTEST_SKIP() << error;
    }
    std::vector<uint8_t> bytes = real->file;
    uint32_t pe = 0;
    std::memcpy(&pe, &bytes[0x3C], sizeof pe);
    const size_t entryAt = pe + 24 + 16;  // in the optional header
    for (const uint32_t entry : {real->imageSize, 0x7FFFFFF0U}) {
        std::memcpy(&bytes[entryAt], &entry, sizeof entry);
        error.clear();
        EXPECT_FALSE(rtss::ParsePeImage(bytes, "lie.rtss", error));
        EXPECT_EQ(error, "lie.rtss: entry point outside the image");
    }
}

// Not files an image can be: a directory, and a device that never ends.
TEST(PeImageTest, RefusesWhatIsNoFile) {
    for (const char* path : {"/tmp", "/dev/zero"}) {
        std::string error;
        EXPECT_FALSE(rtss::ReadPeImage(path, error));
        EXPECT_EQ(error, std::string(path) + " is not a regular file");
    }
}

// The send's wait for transmission complete as the i686 build compiles it, at
// 0x1000: movzbl 0x2(%ebx),%edx; and $0x8,%edx; jne out; sub $0x1,%ax; jne 0x1000.
const std::vector<uint8_t> SendWait = {0x0F, 0xB6, 0x53, 0x02, 0x83, 0xE2, 0x08, 0x0F, 0x85, 0x65,
                                       0xFF, 0xFF, 0xFF, 0x66, 0x83, 0xE8, 0x01, 0x75, 0xED};

TEST(PollLoopTest, RecognisesTheSendWaitAndCountsItsIterations) {
    const std::optional<rtss::PollLoop> loop =
        rtss::RecognisePollLoop(SendWait.data(), SendWait.size(), 0x1000);
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->base, 3);  // ebx
    EXPECT_EQ(loop->disp, 2);
    EXPECT_EQ(loop->dest, 2);  // edx
    EXPECT_EQ(loop->mask, 8U);
    EXPECT_FALSE(loop->exitOnZero);
    EXPECT_EQ(loop->counter, 0);  // ax
    EXPECT_EQ(loop->counterBits, 16);
    EXPECT_EQ(loop->step, -1);
    // 5000 attempts left, the bit clear: 4999 can go before the last.
    EXPECT_EQ(rtss::IterationsBeforeTheLast(*loop, 0x04, 0xABCD'1388), 4999U);
    EXPECT_EQ(rtss::IterationsBeforeTheLast(*loop, 0x0C, 0x1388), 0U) << "the bit is set: this one leaves";
    EXPECT_EQ(rtss::IterationsBeforeTheLast(*loop, 0, 1), 0U) << "the last attempt";
    EXPECT_EQ(rtss::IterationsBeforeTheLast(*loop, 0, 0xFFFF'0000), 65535U) << "0 wraps: 65536 attempts";
    EXPECT_EQ(rtss::CounterAfter(*loop, 0xABCD'1388, 4999), 0xABCD'0001U) << "the upper half untouched";
    EXPECT_EQ(rtss::DestAfter(*loop, 0x0C), 0x08U);
}

// Any other instruction anywhere in the loop leaves it to the processor.
TEST(PollLoopTest, RecognisesNothingElse) {
    struct Case {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;  // replacing SendWait's from `at`
    };
    const Case cases[] = {
        {"a SIB byte in the read", 2, {0x14, 0x24}},
        {"a register, not memory, read", 2, {0xD3}},
        {"an or in place of the and", 5, {0xCA}},
        {"the test on another register", 5, {0xE1}},
        {"a step of 2", 16, {0x02}},
        {"jb in place of jne back", 17, {0x72}},
        {"the back jump elsewhere", 18, {0xEB}},
        {"the counter is the destination", 15, {0xEA}},
        {"cut short", 17, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> code = SendWait;
        if (c.bytes.empty()) {
            code.resize(c.at);
        } else {
            std::copy(c.bytes.begin(), c.bytes.end(), code.begin() + static_cast<std::ptrdiff_t>(c.at));
        }
        EXPECT_FALSE(rtss::RecognisePollLoop(code.data(), code.size(), 0x1000)) << c.what;
    }
}

// Target memory for the formatter: a format at 0x1000, a string at 0x2000, the
// arguments from 0x3000 in 32-bit stack slots.
TEST(TargetPrintfTest, FormatsWithTheTargetsTypeSizes) {
    struct Case {
        const char* format;
        std::vector<uint32_t> args;
        const char* text;
    };
    const double half = 2.5;
    uint32_t halfSlots[2];
    std::memcpy(halfSlots, &half, sizeof half);
    const std::vector<Case> cases = {
        {"%d %i|%u", {0xFFFFFFFF, 7, 0xFFFFFFFF}, "-1 7|4294967295"},
        {"%lu %ld", {0xFFFFFFFF, 0x80000000}, "4294967295 -2147483648"},
        {"%llu|%lld", {0x00000001, 0x00000002, 0xFFFFFFFF, 0xFFFFFFFF}, "8589934593|-1"},
        {"%hd %hhd %hx %hhu", {0x1FFFF, 0x1FF, 0x12345, 0x1FF}, "-1 -1 2345 255"},
        {"%08X|%-4x|%*d|%c%%", {0xBEEF, 0xA, 3, 5, 'Z'}, "0000BEEF|a   |  5|Z%"},
        {"[%s] [%.3s] [%s]", {0x2000, 0x2000, 0}, "[hello] [hel] [(null)]"},
        {"%.2f %g", {halfSlots[0], halfSlots[1], halfSlots[0], halfSlots[1]}, "2.50 2.5"},
        {"%n stays", {0}, "%n stays"},
    };
    for (const Case& c : cases) {
        auto memory = [&c](uint32_t at, void* out, uint32_t length) {
            const std::string hello = std::string("hello") + '\0';
            for (uint32_t i = 0; i < length; ++i) {
                const uint32_t a = at + i;
                uint8_t byte = 0;
                if (a >= 0x1000 && a - 0x1000 <= std::strlen(c.format)) {
                    byte = static_cast<uint8_t>(c.format[a - 0x1000]);
                } else if (a >= 0x2000 && a - 0x2000 < hello.size()) {
                    byte = static_cast<uint8_t>(hello[a - 0x2000]);
                } else if (a >= 0x3000 && (a - 0x3000) / 4 < c.args.size()) {
                    byte = static_cast<uint8_t>(c.args[(a - 0x3000) / 4] >> (8 * ((a - 0x3000) % 4)));
                } else {
                    return false;
                }
                static_cast<uint8_t*>(out)[i] = byte;
            }
            return true;
        };
        std::string text;
        std::string why;
        EXPECT_TRUE(rtss::FormatTargetPrintf(0x1000, 0x3000, memory, text, why)) << c.format << ": " << why;
        EXPECT_EQ(text, c.text) << c.format;
    }
}

TEST(TargetPrintfTest, RefusesUnreadableArguments) {
    const std::string format = std::string("%s") + '\0';
    auto memory = [&format](uint32_t at, void* out, uint32_t length) {
        if (at < 0x1000 || at + length > 0x1000 + format.size()) {
            return false;
        }
        std::memcpy(out, format.data() + (at - 0x1000), length);
        return true;
    };
    std::string text;
    std::string why;
    EXPECT_FALSE(rtss::FormatTargetPrintf(0x1000, 0x3000, memory, text, why));
    EXPECT_EQ(why, "the arguments are not readable memory");
    EXPECT_FALSE(rtss::FormatTargetPrintf(0x5000, 0x3000, memory, text, why));
    EXPECT_EQ(why, "the format string is not readable memory");
}

// Tests of the shipped images, skipped where the real-target build did not make them.
class ImageRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        if (!rtss::ReadPeImage(Image("VORNCAN_RTX.rtss"), error)) {
            GTEST_SKIP() << "the rtss images are not built: " << error;
        }
    }
};

class TargetCpuTest : public ImageRunTest {
  protected:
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
    EXPECT_NE(error.find("imports _CAN_Rest@8 from VORNCAN_RTX.rtss, which does not export it"),
              std::string::npos)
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
    EXPECT_NE(outcome.why.find("it took 8 argument bytes off the stack, its name declares 4"),
              std::string::npos)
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
    {"OnePortBoard", [](vornsim::RunnerOptions& o) { o.ports = 1; }, NoFault,
     "CAN_Reset Port 2 Error ret = 4 \n"},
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

// A bound of the run ends rxtest at its next call or register access from outside the
// machine, with exit code 1.
TEST(ImageStopTest, ABoundOfTheRunEndsTheProgramWithExitCodeOne) {
    std::string error;
    if (!rtss::ReadPeImage(Image("VORNCAN_RTX.rtss"), error)) {
        GTEST_SKIP() << "the rtss images are not built: " << error;
    }
    vornsim::RunnerOptions options;
    options.echoConsole = false;
    options.images = ImageDir;
    options.runFrames = 5;
    const vornsim::RunResult result = vornsim::Runner(options).Run();
    EXPECT_TRUE(result.stopped.empty()) << result.stopped;
    EXPECT_EQ(result.programExit, 1U);
    EXPECT_EQ(result.stoppedBy, "--frames");
    ASSERT_EQ(result.buses.size(), 1U);
    EXPECT_EQ(result.buses[0].frames, 5U);
    const std::string tail = "Test 10000 Msg Cnt:";
    ASSERT_GE(result.console.size(), tail.size());
    EXPECT_EQ(result.console.substr(result.console.size() - tail.size()), tail);
}

// --irq=thread on the images: the routine taken at a block drawn at random after its
// line is asserted; every frame still reaches the ring or is counted as dropped.
TEST(ImageStopTest, ScatteredInterruptsLoseNoFrame) {
    std::string error;
    if (!rtss::ReadPeImage(Image("VORNCAN_RTX.rtss"), error)) {
        GTEST_SKIP() << "the rtss images are not built: " << error;
    }
    vornsim::RunnerOptions options;
    options.echoConsole = false;
    options.images = ImageDir;
    options.delivery = sim::InterruptDelivery::Thread;
    options.runFrames = 1500;
    const vornsim::RunResult result = vornsim::Runner(options).Run();
    EXPECT_TRUE(result.stopped.empty()) << result.stopped;
    EXPECT_EQ(result.stoppedBy, "--frames");
    ASSERT_EQ(result.ports.size(), 2U);
    const vornsim::PortFigures& listen = result.ports[1];
    EXPECT_EQ(listen.received + listen.overrun, 1500U);
    // Every frame the controller took is in the ring or counted as dropped.
    EXPECT_EQ(listen.ringFill + listen.dropped, listen.received);
    EXPECT_GT(result.interrupts, 0U);
}

// --frames ends a run at a frame boundary in every mode: the routine has taken the frame
// that ended it. With a read as long as the bits from the receive interrupt to the end
// of the frame, the frame ends within the access that raised its interrupt, so the stop
// comes before that interrupt is taken. Inline delivery on the images and on the host
// build then count the same; on an interrupt thread, whose timing the host decides,
// nothing is left in the controller.
TEST(ImageStopTest, AFramesBoundEndsWithTheLastFrameTakenInEveryMode) {
    std::string error;
    if (!rtss::ReadPeImage(Image("VORNCAN_RTX.rtss"), error)) {
        GTEST_SKIP() << "the rtss images are not built: " << error;
    }
    constexpr uint64_t Frames = 5;
    struct Mode {
        const char* name;
        bool images;
        sim::InterruptDelivery delivery;
    };
    const Mode modes[] = {{"host", false, sim::InterruptDelivery::Inline},
                          {"images", true, sim::InterruptDelivery::Inline},
                          {"host, interrupt thread", false, sim::InterruptDelivery::Thread},
                          {"images, interrupts scattered", true, sim::InterruptDelivery::Thread}};
    std::vector<vornsim::RunResult> results;
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        vornsim::RunnerOptions options;
        options.echoConsole = false;
        options.readCost = 5000;
        options.runFrames = Frames;
        options.delivery = mode.delivery;
        if (mode.images) {
            options.images = ImageDir;
        } else {
            options.libraryBase.reset();
        }
        const vornsim::RunResult& result = results.emplace_back(vornsim::Runner(options).Run());
        EXPECT_TRUE(result.stopped.empty()) << result.stopped;
        EXPECT_EQ(result.stoppedBy, "--frames");
        ASSERT_EQ(result.ports.size(), 2U);
        const vornsim::PortFigures& listen = result.ports[1];
        EXPECT_EQ(listen.received + listen.overrun, Frames);
        EXPECT_EQ(listen.ringFill + listen.dropped, listen.received) << "a frame was left in the controller";
    }
    const vornsim::RunResult& host = results[0];
    const vornsim::RunResult& target = results[1];
    EXPECT_EQ(target.ports[1].ringFill, Frames);
    EXPECT_EQ(target.accesses, host.accesses);
    EXPECT_EQ(target.interrupts, host.interrupts);
    EXPECT_EQ(target.virtualEnd - target.virtualStart, host.virtualEnd - host.virtualStart);
}

// ---- Every export: the images against the host build ---------------------------------

namespace host_client {

int32_t RTAPI Entry(uint32_t first, void* second) {
    using EntryFn = int32_t(RTAPI*)(uint32_t, void*);
    void* image = dlopen(VORNCAN_HOST_EXPORTS_CLIENT, RTLD_NOW | RTLD_LOCAL);
    auto entry = image == nullptr ? nullptr : reinterpret_cast<EntryFn>(dlsym(image, "ExportsClientEntry"));
    if (entry == nullptr) {
        RtPrintf("cannot load %s\n", VORNCAN_HOST_EXPORTS_CLIENT);
        return 1;
    }
    return entry(first, second);
}

}  // namespace host_client

TEST_F(ImageRunTest, EveryExportAnswersAsInTheHostBuild) {
    std::string error;
    const std::optional<rtss::PeImage> client = rtss::ReadPeImage(Image("exports_client.rtss"), error);
    ASSERT_TRUE(client) << error;
    std::set<std::string> imported;
    for (const rtss::PeImportModule& module : client->imports) {
        if (module.module == "VORNCAN_RTX.rtss") {
            for (const rtss::PeImport& import : module.imports) {
                imported.insert(import.name);
            }
        }
    }
    EXPECT_EQ(imported.size(), 29U) << "the client calls every export";

    vornsim::RunnerOptions options;
    options.echoConsole = false;
    options.programName = "exports_client";
    options.programEntry = host_client::Entry;
    const vornsim::RunResult host = vornsim::Runner(options).Run();
    options.programEntry = nullptr;
    options.images = ImageDir;
    vornsim::UseClient(options, Image("exports_client.rtss"));
    const vornsim::RunResult target = vornsim::Runner(options).Run();

    EXPECT_TRUE(target.stopped.empty()) << target.stopped;
    ASSERT_EQ(host.programExit, 0U) << host.console;
    EXPECT_EQ(target.programExit, 0U);
    EXPECT_NE(host.console.find("ReceiveMsg(2) = 0: ext 1 id 1abcdef"), std::string::npos) << host.console;
    EXPECT_NE(host.console.find("RxMsgCount(2) = 3"), std::string::npos) << host.console;
    EXPECT_NE(host.console.find("GetBoardInf(0) = 0: 10b5 9050 2129 c200 0"), std::string::npos)
        << host.console;
    EXPECT_NE(host.console.find("ReceiveWithoutStruct(2) = 0: ext 0 id 123 rtr 0 len 5 data a1 b2 c3 d4 e5"),
              std::string::npos)
        << host.console;
    EXPECT_EQ(target.console, host.console);
    EXPECT_EQ(target.accesses, host.accesses);
    EXPECT_EQ(target.interrupts, host.interrupts);
    EXPECT_EQ(target.virtualEnd, host.virtualEnd);
}

// Taking recognised polls in bulk changes the speed, nothing else: the same console,
// counts, virtual time and port figures with it off. A send that completes (the read
// changes) and sends that run out of attempts (the cable pulled from the start).
TEST_F(ImageRunTest, PollsTakenInBulkEndAsEveryIterationRun) {
    struct Case {
        const char* what;
        void (*options)(vornsim::RunnerOptions&);
    };
    const Case cases[] = {
        {"sends that complete", [](vornsim::RunnerOptions& o) { o.runFrames = 300; }},
        {"sends that time out",
         [](vornsim::RunnerOptions& o) {
             o.pullAfterFrames = 0;
             o.runFor = 30'000'000;
         }},
    };
    for (const Case& c : cases) {
        vornsim::RunResult runs[2];
        for (const bool bulk : {true, false}) {
            vornsim::RunnerOptions options;
            options.echoConsole = false;
            options.images = ImageDir;
            options.bulkPolls = bulk;
            c.options(options);
            runs[bulk ? 0 : 1] = vornsim::Runner(options).Run();
        }
        const vornsim::RunResult& bulk = runs[0];
        const vornsim::RunResult& each = runs[1];
        EXPECT_TRUE(bulk.stopped.empty()) << c.what << ": " << bulk.stopped;
        EXPECT_GT(bulk.accesses, 10'000U) << c.what;
        EXPECT_EQ(bulk.console, each.console) << c.what;
        EXPECT_EQ(bulk.accesses, each.accesses) << c.what;
        EXPECT_EQ(bulk.virtualEnd, each.virtualEnd) << c.what;
        EXPECT_EQ(bulk.interrupts, each.interrupts) << c.what;
        EXPECT_EQ(bulk.programExit, each.programExit) << c.what;
        ASSERT_EQ(bulk.ports.size(), each.ports.size()) << c.what;
        for (size_t i = 0; i < bulk.ports.size(); ++i) {
            EXPECT_EQ(bulk.ports[i].sent, each.ports[i].sent) << c.what;
            EXPECT_EQ(bulk.ports[i].received, each.ports[i].received) << c.what;
            EXPECT_EQ(bulk.ports[i].txErrors, each.ports[i].txErrors) << c.what;
        }
    }
}

// The timeline reads the rings of the image's table in the emulated processor's memory:
// the same fill, sample by sample, as of the host library's table.
TEST_F(ImageRunTest, TheTimelineSeesTheImagesRingsFillAsTheHostBuilds) {
    std::vector<uint32_t> fills[2];
    for (const bool images : {false, true}) {
        vornsim::RunnerOptions options;
        options.echoConsole = false;
        options.runFrames = 1500;
        if (images) {
            options.images = ImageDir;
        }
        vornsim::Runner runner(options);
        {
            vornsim::RunTimeline timeline(runner);
            runner.Run();
            timeline.Finish();
            ASSERT_EQ(timeline.Ports().size(), 2U);
            for (const vornsim::RunTimeline::Sample& sample : timeline.Samples()) {
                fills[images ? 1 : 0].push_back(sample.ports[1].ringFill);  // board 0, port 2
            }
        }
    }
    ASSERT_FALSE(fills[1].empty());
    EXPECT_GT(*std::max_element(fills[1].begin(), fills[1].end()), 500U)
        << "the ring fills as frames come in";
    EXPECT_EQ(fills[1], fills[0]);
}

// ---- A client of the runner's own on the images -------------------------------------

namespace host_main {

vornsim::Runner* runner = nullptr;
std::vector<std::string> seen;

int32_t RTAPI NoEntry(uint32_t /*first*/, void* /*second*/) {
    return 1;
}

// Records go in and out of the image's calls; a stop of the run leaves the calls
// after it to the client, which ends by itself.
int Main(vornsim::ClientCalls& calls) {
    seen.push_back("active " + std::to_string(calls.ActiveBoard(0)));
    seen.push_back("reset " + std::to_string(calls.Reset(0, 1)) + " " + std::to_string(calls.Init(0, 1)) +
                   " " + std::to_string(calls.ConfigWithoutStruct(0, 1, 0, 0xFFFFFFFF, 8, 0, 0)));
    uint8_t status = 0xEE;
    uint16_t result = calls.Status(0, 1, &status);
    seen.push_back("status " + std::to_string(result) + " " + std::to_string(status));
    CanPacket packet{};
    packet.id = 0x5A5A;
    result = calls.ReceiveMsg(0, 1, &packet);
    seen.push_back("receive " + std::to_string(result) + " " + std::to_string(packet.id));
    result = calls.Status(0, 7, &status);
    seen.push_back("bad port " + std::to_string(result) + " " + std::to_string(status));
    runner->RequestStop("the test");
    calls.Sleep(1);
    seen.push_back("close " + std::to_string(calls.CloseBoard(0)));
    return 7;
}

}  // namespace host_main

TEST_F(ImageRunTest, AClientOfTheRunnersOwnCallsTheImageAndEndsByItselfAtAStop) {
    vornsim::RunnerOptions options;
    options.echoConsole = false;
    options.images = ImageDir;
    options.programName = "host-main";
    options.programEntry = host_main::NoEntry;
    options.programMain = host_main::Main;
    vornsim::Runner runner(options);
    host_main::runner = &runner;
    host_main::seen.clear();
    const vornsim::RunResult result = runner.Run();
    host_main::runner = nullptr;
    EXPECT_TRUE(result.stopped.empty()) << result.stopped;
    EXPECT_EQ(result.programExit, 7U);
    EXPECT_EQ(result.stoppedBy, "the test");
    // Status reads SR (idle, transmit buffer free and complete: 0x0C); an empty
    // receive and a port out of range leave the records as they were.
    const std::vector<std::string> expected = {"active 0",         "reset 0 0 0",   "status 0 12",
                                               "receive 18 23130", "bad port 4 12", "close 0"};
    EXPECT_EQ(host_main::seen, expected);

    // Without its main, such a client runs with the host images only.
    options.programMain = nullptr;
    const vornsim::RunResult refused = vornsim::Runner(options).Run();
    EXPECT_FALSE(refused.programStarted);
    EXPECT_EQ(refused.notStarted, "the host-main runs with the host images only");
}

// ---- Clients that misbehave: every bound and fault ends them ------------------------

// A PCI function whose line stays asserted whatever is done to it, with one register
// window that reads 0: the routine a client attaches to that line reads it, and the
// line is still asserted when the routine returns.
class StormFunction : public sim::PciFunction {
  public:
    static constexpr uint64_t Window = 0xE100'0000;
    static constexpr uint8_t Line = 9;  // the line hostile_storm.rtss attaches to

    void ReadConfig(uint32_t offset, uint8_t* buffer, uint32_t length) override {
        for (uint32_t i = 0; i < length; ++i) {
            buffer[i] = offset + i == 0x3C ? Line : 0;
        }
    }
    sim::Device* Decode(uint64_t address, uint32_t& offset, bool& ioSpace) override {
        if (address < Window || address >= Window + 0x1000) {
            return nullptr;
        }
        offset = static_cast<uint32_t>(address - Window);
        ioSpace = false;
        return &registers_;
    }
    bool InterruptAsserted() override { return true; }
    uint8_t InterruptLine() override { return Line; }

  private:
    struct Zero : sim::Device {
        uint8_t Read8(uint32_t /*offset*/) override { return 0; }
        void Write8(uint32_t /*offset*/, uint8_t /*value*/) override {}
    } registers_;
};

struct Hostile {
    const char* name;              // the image: hostile_<name>.rtss
    sim::Nanos duration;           // --duration; 0: none
    std::optional<uint32_t> exit;  // the client's exit code; none: the processor stopped it
    const char* says;              // in the stop's reason, the fault or the summary line
    const char* stoppedBy;         // the bound that ended it, or ""
};

void PrintTo(const Hostile& c, std::ostream* out) {
    *out << c.name;
}

constexpr sim::Nanos TwoMs = 2'000'000;

const Hostile Hostiles[] = {
    // Emulated code costs virtual time: a spin that touches nothing still meets the bound.
    {"spin", 200'000, 1, "", "--duration"},
    // The delivery loop looks at the stop request between routine calls.
    {"storm", TwoMs, 1, "", "--duration"},
    {"bus_fault", 0, 1, "bus fault: no device answers at bus address 0xe0000010", ""},
    {"divide", 0, std::nullopt, "divide error at EIP 0x", ""},
    {"breakpoint", 0, std::nullopt, "breakpoint (int3) at EIP 0x", ""},
    {"invalid", 0, std::nullopt, "invalid opcode at EIP 0x", ""},
    {"page_fault", 0, std::nullopt, "page fault at 0x30000000 (a read where nothing is mapped) at EIP 0x",
     ""},
    {"port_in", 0, std::nullopt, "in from I/O port 0x80 at EIP 0x", ""},
    // hlt waits for the next interrupt; with none attached, for the bound.
    {"halt", TwoMs, 1, "", "--duration"},
    {"sysenter", 0, std::nullopt, "sysenter at EIP 0x", ""},
    {"lgdt", 0, std::nullopt, "the descriptor table registers were loaded (lgdt or lidt)", ""},
};

class HostileTest : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileTest, EndsTheClientNamingWhatItDid) {
    std::string error;
    if (!rtss::ReadPeImage(Image("VORNCAN_RTX.rtss"), error)) {
        GTEST_SKIP() << "the rtss images are not built: " << error;
    }
    const Hostile& c = GetParam();
    vornsim::RunnerOptions options;
    options.echoConsole = false;
    options.images = ImageDir;
    options.runFor = c.duration;
    vornsim::UseClient(options, Image(std::string("hostile_") + c.name + ".rtss"));
    vornsim::Runner runner(options);
    runner.Machine().Plug(0, 7, 0, std::make_shared<StormFunction>());
    const vornsim::RunResult result = runner.Run();

    EXPECT_EQ(result.console.rfind("hostile client\n", 0), 0U) << result.console.substr(0, 200);
    EXPECT_EQ(result.programExit, c.exit) << result.stopped;
    EXPECT_EQ(result.stoppedBy, c.stoppedBy);
    const std::string said = result.stopped + result.fault;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    // The run finishes its report: the library's table is read after the client.
    EXPECT_EQ(result.boardsRecorded, 1U);
    std::string summary(1 << 16, '\0');
    FILE* out = fmemopen(summary.data(), summary.size(), "w");
    vornsim::PrintSummary(result, options, out);
    std::fclose(out);
    EXPECT_NE(summary.find("hostile_" + std::string(c.name)), std::string::npos) << summary;
}

std::string HostileName(const ::testing::TestParamInfo<Hostile>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Images, HostileTest, ::testing::ValuesIn(Hostiles), HostileName);

// One call prints at most RtPrintf's cap, so a field 300 million characters wide
// neither builds the whole text nor fills the console.
TEST(ImagePrintfTest, OneCallPrintsAtMostTheCap) {
    std::string error;
    if (!rtss::ReadPeImage(Image("VORNCAN_RTX.rtss"), error)) {
        GTEST_SKIP() << "the rtss images are not built: " << error;
    }
    vornsim::RunnerOptions options;
    options.echoConsole = false;
    options.images = ImageDir;
    vornsim::UseClient(options, Image("hostile_printf.rtss"));
    const vornsim::RunResult result = vornsim::Runner(options).Run();
    EXPECT_EQ(result.programExit, 0U) << result.stopped;
    const std::string head = "hostile client\n";
    const std::string tail = "carried on\n";
    ASSERT_GT(result.console.size(), head.size() + tail.size());
    EXPECT_EQ(result.console.size(), head.size() + sim::PrintfCap + tail.size());
    EXPECT_EQ(result.console.substr(result.console.size() - tail.size()), tail);
}

}  // namespace
