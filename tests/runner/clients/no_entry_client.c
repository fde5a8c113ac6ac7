/* A client image without an entry the runner can start. */
#include "vorncan/vorncan.h"

int NotAnEntry(void);

int NotAnEntry(void) {
    return (int)CAN_TotalBoard();
}
