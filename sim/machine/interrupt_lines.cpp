#include "sim/machine/interrupt_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/machine/machine_parts.h"

namespace sim {

namespace {
using machine_parts::CheckedLines;
}  // namespace

InterruptLineState& InterruptLines::LineOf(uint32_t bus, uint32_t level) {
    InterruptLineState& line = lines_[(bus << 8) | (level & 0xFF)];
    line.sources = &sources_;
    return line;
}

RtHandle InterruptLines::Attach(RtInterruptRoutine routine, void* context, uint32_t bus, uint32_t level) {
    attachments_.push_back(std::make_unique<Attachment>(
        Attachment{routine, context, bus, level, true, &LineOf(bus, level), {}, UINT64_MAX}));
    return attachments_.back().get();
}

bool InterruptLines::Release(RtHandle handle) {
    for (auto& attachment : attachments_) {
        if (attachment.get() == handle && attachment->live) {
            attachment->live = false;
            return true;
        }
    }
    return false;
}

uint32_t InterruptLines::LiveAttachments() const {
    return static_cast<uint32_t>(
        std::count_if(attachments_.begin(), attachments_.end(), [](const auto& a) { return a->live; }));
}

// A line whose functions all report their changes is asserted while its count is not
// zero: one look, however many boards there are. A function that must be asked puts
// its line back to asking every function on it, in slot order, as it always was.
bool InterruptLines::Asserted(Attachment& attachment) {
    if (!attachment.live) {
        return false;
    }
    const InterruptLineState& line = *attachment.line;
    if (line.polled != 0) [[unlikely]] {
        return AskedAsserted(attachment);
    }
#ifndef NDEBUG
    // Builds with checks ask every function as well: a count that disagrees with the
    // chips is a change some chip did not report.
    if (AskedAsserted(attachment) != (line.asserting != 0)) {
        std::fprintf(stderr,
                     "vorncan-sim: interrupt line %u of bus %u counts %u asserting sources, "
                     "but its functions say otherwise\n",
                     attachment.level, attachment.bus, line.asserting);
        std::abort();
    }
#endif
    return line.asserting != 0;
}

bool InterruptLines::AskedAsserted(Attachment& attachment) {
    if (attachment.slotsVersion != slots_.Version()) {
        attachment.onLine = slots_.OnLine(attachment.bus, attachment.level);
        attachment.slotsVersion = slots_.Version();
    }
    for (PciFunction* fn : attachment.onLine) {
        if (fn->InterruptAsserted()) {
            return true;
        }
    }
    return false;
}

const InterruptLines::Attachment* InterruptLines::NextAsserted() {
    // Routines attached to asserted lines take turns, so boards that share a line are
    // all served, each by its own routine, as the platform calls every routine of a line.
    if (sources_ == 0 && !CheckedLines) {
        return nullptr;  // no function asserts a line, and none is to be asked
    }
    const size_t count = attachments_.size();
    for (size_t step = 0; step < count; ++step) {
        const size_t at = (next_ + step) % count;
        if (Asserted(*attachments_[at])) {
            next_ = at + 1;
            return attachments_[at].get();
        }
    }
    return nullptr;
}

bool InterruptLines::AnyAsserted() {
    for (const auto& attachment : attachments_) {
        if ((sources_ != 0 || CheckedLines) && Asserted(*attachment)) {
            return true;
        }
    }
    return false;
}

}  // namespace sim
