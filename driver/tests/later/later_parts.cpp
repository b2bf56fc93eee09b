// Minimal doubles of the Parts that later work builds and that the driver's
// layers already call: the scanner and scan selector attach starts. The real
// Part, once linked, wins (every double is weak).
#include "driver/tests/later/later_parts.h"

#include "driver/blockdev/vkl_attach.h"

#define WEAK __attribute__((weak))

later_parts g_later;

