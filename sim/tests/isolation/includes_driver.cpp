// Compiled only by the isolation check: simulator code reaches its own
// headers and the shared ones, and never the driver's. The build of this
// file must stop at the driver include below.
#include "sim/card.h"
#include "talvex/card_consts.h"
#include "driver/platform/kvkl_print.h"
