// The real-time platform operations that the library and the test program call.
// Their declarations are the clients' own, which C and C++ share.
#pragma once

#include "vorncan/rtx.h"
