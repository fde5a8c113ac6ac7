// The library's board table as the 32-bit image lays it out. The runner reads the
// figures of its summary out of the emulated processor's memory through it; the rtss
// build checks every field's offset and the size against the real table as the i686
// compiler lays it out (board_table_image_check.cpp).
#pragma once

#include <cstdint>
#include <type_traits>

#include "driver/board_table.h"

namespace rtss {

// A field of the table as the image holds it: a pointer is a 32-bit address there.
template <typename T>
using ImageField = std::conditional_t<std::is_pointer_v<T>, uint32_t, T>;

// The table's own field list (driver/board_table.h), each field at its image width.
#define VORNCAN_IMAGE_FIELD(type, name, dimensions) ImageField<type> name dimensions;
struct BoardEntryImage {
    VORNCAN_BOARD_ENTRY_FIELDS(VORNCAN_IMAGE_FIELD)
};
#undef VORNCAN_IMAGE_FIELD

struct BoardTableImage {
    uint8_t boardCount;
    BoardEntryImage entries[vorncan::MaxBoards];
};

// The table's symbol in the image's COFF symbol table (i686 names carry a leading
// underscore).
inline constexpr char BoardTableSymbol[] = "__ZN7vorncan10boardTableE";

}  // namespace rtss
