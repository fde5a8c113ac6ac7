// The real-time machine for PE images: an emulated 32-bit x86 processor with the
// images' memory, their loader, and the platform operations, served by a simulated
// machine exactly as the host implementation of platform/ serves them. The register
// windows that RtMapMemory hands out are I/O regions of the processor whose
// accesses go to the machine's devices; the interrupt routine runs on the processor
// between instructions of whatever thread it interrupts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "tools/rtss/image_loader.h"

namespace rtss {

// How a run of a process ended.
struct Outcome {
    enum class Kind {
        Suspended,  // its main thread parked itself: the process stays resident
        Exited,     // it ended, with `exitCode`
        Stopped,    // the processor was stopped; `why` says what happened
    };
    Kind kind = Kind::Stopped;
    uint32_t exitCode = 0;
    std::string why;  // Stopped: what happened; Exited: the bus fault that ended it, if one did
};

class TargetCpu {
  public:
    struct Options {
        // Status polls the processor recognises are taken in bulk (poll_loop.h); off,
        // every iteration runs, with the same outcome, slower.
        bool bulkPolls = true;
        // The interrupt routine preempts the running thread at the first block after
        // its line is asserted (repeatable); with this, at a block drawn at random among
        // the next ScatterBlocks, so the routine falls between other instructions of the
        // thread from run to run, as an interrupt thread's does on the target.
        bool scatterInterrupts = false;
    };
    static constexpr uint32_t ScatterBlocks = 64;

    // The machine must deliver interrupts as sim::InterruptDelivery::Taken. The calling
    // thread runs the processor, and keeps the machine lock between its accesses while
    // this lives.
    TargetCpu(sim::Machine& machine, Options options);
    explicit TargetCpu(sim::Machine& machine) : TargetCpu(machine, Options{}) {}
    ~TargetCpu();
    TargetCpu(const TargetCpu&) = delete;
    TargetCpu& operator=(const TargetCpu&) = delete;

    // Maps an image, applies its base relocations and binds its imports: the
    // platform's operations to the runner's, other modules' names to the export
    // tables of the images loaded before it. Loads at the image's preferred base
    // unless `base` says otherwise or that range is taken. Returns null with the
    // reason when the image is refused (a name that is not there among them).
    const LoadedImage* Load(const std::string& path, std::string& error,
                            std::optional<uint32_t> base = std::nullopt);

    // Starts a process of a loaded image: its entry runs on a new main thread with
    // arguments (1, 0), then the start-up routine it handed to _RtssAttachProcessW.
    // Returns once the main thread parks itself, the process exits or the processor
    // stops.
    Outcome StartProcess(const LoadedImage& image);

    // Ends the running process at its next platform call, with exit code 1, as the
    // runner stops a host program; from any thread. A host process (below) ends by
    // itself instead: for it a stop ends only a spin of the code it called.
    void RequestStop();

    // ---- A process whose main thread is host code ----------------------------------
    // Host code of the runner's own (a built-in client) that calls the images' exports
    // as a program image's main thread would: from the calling thread, on a stack of
    // its own in the processor's memory, the interrupt routine taken between the
    // calls' instructions and during its Sleep as for any process. One at a time.

    // An argument of an export the host calls: a word, or a record passed by its
    // address. A record is copied into the caller's frame on the emulated stack before
    // the call, and back out after it unless the callee only reads it.
    struct ExportArg {
        uint32_t word = 0;
        void* record = nullptr;
        uint32_t size = 0;
        bool readOnly = false;

        static ExportArg Word(uint32_t value) { return ExportArg{value, nullptr, 0, false}; }
        template <typename Record>
        static ExportArg Out(Record* record) {
            return ExportArg{0, record, static_cast<uint32_t>(sizeof(Record)), false};
        }
        template <typename Record>
        static ExportArg In(const Record* record) {
            return ExportArg{0, const_cast<Record*>(record),  // NOLINT(cppcoreguidelines-pro-type-const-cast)
                             static_cast<uint32_t>(sizeof(Record)), true};
        }
    };
    // What a call of the host process came to: the callee's result registers, or how
    // the process ended under it (a bus fault, a fault of the processor, a routine
    // that stopped).
    struct HostCall {
        bool returned = false;
        uint32_t eax = 0;
        uint32_t edx = 0;
        Outcome ended;  // when not returned
    };

    // Starts the host process: false, with the reason, when there is no room for its
    // stack or one runs already.
    bool BeginHostProcess(std::string& why);
    // Calls the export `name` of `image`, named plainly or as the image exports it
    // ("CAN_Init" finds "_CAN_Init@8"), with the arguments pushed right to left; the
    // callee's stack use is checked against its decorated name. Refused (ended
    // Stopped) when there is no such export or the arguments are not the bytes its
    // name declares.
    HostCall CallExport(const LoadedImage& image, const std::string& name,
                        const std::vector<ExportArg>& args);
    // The platform's Sleep for the host process: virtual time moves event by event and
    // interrupts are taken as they come; Sleep(0) takes those that are due.
    HostCall Sleep(uint32_t milliseconds);
    void EndHostProcess();

    // Copies out of the processor's memory; false where nothing is mapped.
    bool Read(uint32_t address, void* target, uint32_t length);

    // The name the images' import directories give the platform module.
    static const char* PlatformModule();

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rtss
