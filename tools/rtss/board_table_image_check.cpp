// Compiled by the rtss build only: the 32-bit mirror of the board table must lay out
// exactly as the table the i686 compiler lays out for the image.
#include <cstddef>

#include "tools/rtss/board_table_image.h"

namespace {

using Real = vorncan::BoardEntry;
using Image = rtss::BoardEntryImage;

// Each field where the table has it and as wide, so a field whose image width differs
// from the i686 compiler's (a pointer-sized type that is no pointer, say) fails here,
// not in a summary read out of the wrong bytes.
#define SAME_OFFSET(type, name, dimensions)                              \
    static_assert(offsetof(Real, name) == offsetof(Image, name), #name); \
    static_assert(sizeof(Real::name) == sizeof(Image::name), #name);
VORNCAN_BOARD_ENTRY_FIELDS(SAME_OFFSET)
#undef SAME_OFFSET
static_assert(sizeof(Real) == sizeof(Image) && alignof(Real) == alignof(Image));
static_assert(sizeof(vorncan::BoardTable) == sizeof(rtss::BoardTableImage));
static_assert(offsetof(vorncan::BoardTable, entries) == offsetof(rtss::BoardTableImage, entries));

}  // namespace
