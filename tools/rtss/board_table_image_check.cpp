// Compiled by the rtss build only: the 32-bit mirror of the board table must lay out
// exactly as the table the i686 compiler lays out for the image.
#include <cstddef>

#include "tools/rtss/board_table_image.h"

namespace {

using Real = vorncan::BoardEntry;
using Image = rtss::BoardEntryImage;

#define SAME_OFFSET(field) static_assert(offsetof(Real, field) == offsetof(Image, field), #field)
SAME_OFFSET(active);
SAME_OFFSET(boardNo);
SAME_OFFSET(portCount);
SAME_OFFSET(regionBusAddr);
SAME_OFFSET(regionBase);
SAME_OFFSET(regionLength);
SAME_OFFSET(ioConfigAddr);
SAME_OFFSET(ioConfigLength);
SAME_OFFSET(vendorId);
SAME_OFFSET(deviceId);
SAME_OFFSET(subVendorId);
SAME_OFFSET(subSystemId);
SAME_OFFSET(reservedId);
SAME_OFFSET(irqLine);
SAME_OFFSET(busNumber);
SAME_OFFSET(irqInstalled);
SAME_OFFSET(irqHandle);
SAME_OFFSET(portReady);
SAME_OFFSET(rxIrqEnabled);
SAME_OFFSET(bitTime);
SAME_OFFSET(rxRing);
SAME_OFFSET(ringPos);
SAME_OFFSET(lastStamp);
SAME_OFFSET(windowMapped);
SAME_OFFSET(windowsLive);
SAME_OFFSET(irqAttached);
SAME_OFFSET(isrBusy);
SAME_OFFSET(ringDropped);
SAME_OFFSET(ringCleared);
#undef SAME_OFFSET
static_assert(sizeof(Real) == sizeof(Image) && alignof(Real) == alignof(Image));
static_assert(sizeof(vorncan::BoardTable) == sizeof(rtss::BoardTableImage));
static_assert(offsetof(vorncan::BoardTable, entries) == offsetof(rtss::BoardTableImage, entries));

}  // namespace
