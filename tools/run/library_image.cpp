// Built into the host's library image only: the table query the runner uses for its
// summary. The target image has no such export.
#include "tools/run/library_query.h"

extern "C" const vorncan::BoardTable* VornSimBoardTable(void) {
    return &vorncan::boardTable;
}
