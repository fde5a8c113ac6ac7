// Loads the polling image (status_poll.so, beside the executable) and finds its entry.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace readpath {

using PollFn = uint32_t (*)(uint8_t* base, uint32_t offset, uint32_t reads, uint8_t until);

inline PollFn LoadPollImage() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string dir = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string("./x");
    dir = dir.substr(0, dir.rfind('/'));
    void* image = dlopen((dir + "/status_poll.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image == nullptr) {
        std::fprintf(stderr, "cannot load status_poll.so: %s\n", dlerror());
        std::exit(1);
    }
    auto poll = reinterpret_cast<PollFn>(dlsym(image, "PollStatus"));
    if (poll == nullptr) {
        std::fprintf(stderr, "status_poll.so has no PollStatus\n");
        std::exit(1);
    }
    return poll;
}

// What the polls wait for: transmission complete, which never comes for a controller
// whose frames nobody acknowledges.
inline constexpr uint8_t TransmissionComplete = 1U << 3;

}  // namespace readpath
