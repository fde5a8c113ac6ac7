/* A C client of the public header. Clients compiled apart from the library hand it
 * CanPacket and CanPortConfig records by pointer, so each compiler that builds a
 * client must lay them out to the byte as the library does: these assertions pin
 * every field, for the i686 target and for the host. Linked for the target, the
 * client also shows that the header's declarations bind to the decorated names of
 * the client import library. The platform header is included too: clients build
 * against it from C. */
#include <stddef.h>
#include <stdint.h>

#include "vorncan/rtx.h"
#include "vorncan/vorncan.h"

#define FIELD_AT(type, field, offset, size)                                        \
    _Static_assert(offsetof(type, field) == (offset), #type "." #field " offset"); \
    _Static_assert(sizeof(((type*)0)->field) == (size), #type "." #field " size")

_Static_assert(sizeof(CanPacket) == 32, "CanPacket is 32 bytes");
_Static_assert(_Alignof(CanPacket) == 8, "CanPacket is 8-byte aligned");
FIELD_AT(CanPacket, timestamp, 0, 8);
FIELD_AT(CanPacket, extended, 8, 1);
FIELD_AT(CanPacket, reserved0, 9, 3);
FIELD_AT(CanPacket, id, 12, 4);
FIELD_AT(CanPacket, rtr, 16, 1);
FIELD_AT(CanPacket, length, 17, 1);
FIELD_AT(CanPacket, data, 18, 8);
FIELD_AT(CanPacket, reserved1, 26, 6);

_Static_assert(sizeof(CanPortConfig) == 12, "CanPortConfig is 12 bytes");
_Static_assert(_Alignof(CanPortConfig) == 1, "CanPortConfig is byte-packed");
FIELD_AT(CanPortConfig, acceptanceCode, 0, 4);
FIELD_AT(CanPortConfig, acceptanceMask, 4, 4);
FIELD_AT(CanPortConfig, baudIndex, 8, 1);
FIELD_AT(CanPortConfig, btr0, 9, 1);
FIELD_AT(CanPortConfig, btr1, 10, 1);
FIELD_AT(CanPortConfig, reserved, 11, 1);

/* The ring of receive slots is an array of CanPacket: its stride must be the size. */
_Static_assert(sizeof(CanPacket[2]) == 64, "CanPacket array stride is 32 bytes");

int32_t VORNCAN_CALL LayoutClientEntry(uint32_t first, void* second);

/* Passes each record kind through the exports that take one; never run. */
int32_t VORNCAN_CALL LayoutClientEntry(uint32_t first, void* second) {
    (void)second;
    const uint32_t board = first;
    CanPortConfig config = {0, 0xFFFFFFFFu, 8, 0, 0, 0};
    CanPacket packet = {0};
    uint16_t result = CAN_Config(board, 1, &config);
    if (result == CAN_Success) {
        result = CAN_SendMsg(board, 1, &packet);
    }
    if (result == CAN_Success) {
        result = CAN_ReceiveMsg(board, 1, &packet);
    }
    return result;
}
