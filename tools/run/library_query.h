// A host-only export of the library image, beside the driver's 29: where its board
// table lies, so the runner can report ring fill and drops after a run.
#pragma once

#include "driver/board_table.h"

inline constexpr char LibraryTableQuery[] = "VornSimBoardTable";

extern "C" const vorncan::BoardTable* VornSimBoardTable(void);
using LibraryTableQueryFn = const vorncan::BoardTable* (*)(void);
