// Minimal doubles of the Parts that later work builds and that the driver's
// layers already call: the groom engine and selector threads the groomer
// control block starts and wakes. Each records that it was
// called; the real Part, once linked, wins (every double is weak).
#include "driver/tests/later/later_parts.h"

#include <cerrno>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/groomer/vkl_groomer.h"

#define WEAK __attribute__((weak))

later_parts g_later;

// The device's removal path reaches detach (attach and detach are built
// elsewhere); the tests here never detach through it.
WEAK void vkl_bdev_detach(vkl_bdev*, int) {}

WEAK int vkl_groomer_start_thread(vkl_log*)
{
    g_later.engine_starts++;
    return g_later.engine_start_rc;
}
WEAK void vkl_groomer_stop_thread(vkl_log*) { g_later.engine_stops++; }
WEAK void vkl_groomer_wake(vkl_groomer*) { g_later.engine_wakes++; }
WEAK kvkl_state* vkl_groom_engine_state(vkl_groom_engine*) { return g_later.engine_state; }
WEAK kvkl_spinlock* vkl_groom_engine_lock(vkl_groom_engine*) { return nullptr; }
WEAK void vkl_groomer_drop_slots(vkl_groom_engine*, uint32_t offset, uint32_t count)
{
    g_later.dropped_slots.emplace_back(offset, count);
}
WEAK int vkl_groomer_select_start(vkl_log*)
{
    g_later.selector_starts++;
    return g_later.selector_start_rc;
}
WEAK void vkl_groomer_select_stop(vkl_log*) { g_later.selector_stops++; }
WEAK void vkl_groomer_signal(vkl_groomer*) { g_later.selector_signals++; }
