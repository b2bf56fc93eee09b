// Minimal doubles of the Parts that later work builds and that the driver's
// layers already call: the scanner and scan selector attach starts. The real
// Part, once linked, wins (every double is weak).
#include "driver/tests/later/later_parts.h"

#include "driver/blockdev/vkl_attach.h"

#define WEAK __attribute__((weak))

later_parts g_later;

// Scanner and scan selector as attach starts them.
WEAK int vkl_scanner_start(vkl_log*) { return 0; }
WEAK void vkl_scanner_stop(vkl_log*) {}
WEAK int vkl_scan_selector_start(vkl_log*) { return 0; }
WEAK void vkl_scan_selector_stop(vkl_log*) {}
