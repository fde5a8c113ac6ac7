// Bytes placed at the very end of a readable page, followed by a page that may not
// be touched: code that reads one byte past them faults, so a test sees an
// over-read instead of silently reading a neighbour.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorntest {

class GuardedBytes {
  public:
    GuardedBytes(const void* bytes, size_t count) : page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
        void* area = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) {
            std::abort();
        }
        area_ = static_cast<uint8_t*>(area);
        if (::mprotect(area_ + page_, page_, PROT_NONE) != 0) {
            std::abort();
        }
        start_ = area_ + page_ - count;
        if (count != 0) {
            std::memcpy(start_, bytes, count);
        }
    }
    ~GuardedBytes() { ::munmap(area_, 2 * page_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    // The first byte; with a count of 0, the first byte of the guard page.
    uint8_t* Get() const { return start_; }

  private:
    size_t page_;
    uint8_t* area_ = nullptr;
    uint8_t* start_ = nullptr;
};

}  // namespace vorntest
