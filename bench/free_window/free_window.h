// Boards whose register windows are plain memory, for measuring what the driver's own
// code costs. The driver is built a second time for this with the real target's
// accessors (volatile loads and stores through the window), so a register access costs
// what a load or store of a cached byte costs and nothing else. The platform operations
// are stubs; the clock moves on by a fixed step at every read.
//
// A port's window holds what a controller would show: IR with the receive interrupt set
// and a frame in the frame buffer. Nothing reacts to writes, so the same frame is
// "received" again at every read: the interrupt routine takes one frame per port per call.
#pragma once

#include <cstdint>

#include "driver/board_table.h"
#include "driver/rx_ring.h"

namespace freewin {

// Records `boards` active boards with `ports` ports each in the library's table, every
// port initialised, at 1 Mbit/s, in ring mode, with an empty ring.
void SetUpBoards(uint32_t boards, uint32_t ports);

// Puts a frame into a port's frame buffer and sets its receive interrupt.
void PutFrame(uint32_t board, uint32_t port, bool extended, bool rtr, uint8_t length);

// The memory behind a board's window (0: the bridge; n: port n).
uint8_t* Window(uint32_t board, uint32_t window);

// How far the clock moves on at every read, in 100 ns units.
void SetClockStep(uint64_t step);
uint64_t ClockReads();

// Empties a port's ring, as a clear does, without going through the driver.
void EmptyRing(uint32_t board, uint32_t port);
// Fills a port's ring to the brim (999 frames waiting) from whatever its slots hold.
void FillRing(uint32_t board, uint32_t port);

}  // namespace freewin
