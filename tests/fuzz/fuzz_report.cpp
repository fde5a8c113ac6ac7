#include "tests/fuzz/fuzz_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vornfuzz {

Figures figures;

const bool tracing = std::getenv("VORNCAN_FUZZ_TRACE") != nullptr;

Figures::~Figures() {
    // With VORNCAN_FUZZ_FIGURES naming a file, each process also appends its line there
    // (a -fork run's workers report nowhere else).
    if (const char* path = std::getenv("VORNCAN_FUZZ_FIGURES")) {
        if (FILE* file = std::fopen(path, "a")) {
            std::fprintf(file, "%llu %llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(inputs),
                         static_cast<unsigned long long>(calls), static_cast<unsigned long long>(faults),
                         static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(delivered),
                         static_cast<unsigned long long>(tolerated));
            std::fclose(file);
        }
    }
    std::fprintf(
        stderr,
        "driver_fuzz: %llu inputs, %llu export calls, %llu faults injected, %llu frames pushed by the "
        "routine, %llu frames delivered, %llu bus faults tolerated, %llu frames dropped on a full ring, "
        "%llu interrupt pulses, %llu closes with a routine call inside\n",
        static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(calls),
        static_cast<unsigned long long>(faults), static_cast<unsigned long long>(pushed),
        static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(tolerated),
        static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(pulses),
        static_cast<unsigned long long>(busyCloses));
}

void Fail(const char* format, ...) {
    std::fprintf(stderr, "driver_fuzz: invariant broken: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::abort();
}

void Trace(const char* format, ...) {
    if (!tracing) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
}

}  // namespace vornfuzz
