// Entry points of driver layers that are not built yet, as the driver's entry,
// its control device and the channel's start call them. This is a fallback
// library linked after the driver: the linker takes a definition from here
// only when the driver library has none. Until a layer lands the driver loads
// and starts its channels without it, and each stand-in below says what is
// left out: no block device, no caching client.
#include <cerrno>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log_lowlevel.h"
#include "driver/log/vkl_log_owner.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/platform/kvkl_driver_deps.h"

#define TALVEX_LATER __attribute__((weak))

// ---- flash layer, block device, caching client ------------------------------

TALVEX_LATER void vkl_bdev_detach(vkl_bdev*, int) {}
// No groom engine or selector threads yet: the groomer's control block
// starts without them, and a log is never attached in the host meanwhile.
TALVEX_LATER int vkl_groomer_start_thread(vkl_log*) { return 0; }
TALVEX_LATER void vkl_groomer_stop_thread(vkl_log*) {}
TALVEX_LATER int vkl_groomer_select_start(vkl_log*) { return 0; }
TALVEX_LATER void vkl_groomer_select_stop(vkl_log*) {}
TALVEX_LATER void vkl_groomer_wake(vkl_groomer*) {}
TALVEX_LATER void vkl_groomer_signal(vkl_groomer*) {}
TALVEX_LATER kvkl_state* vkl_groom_engine_state(vkl_groom_engine*) { return nullptr; }
// Without an engine no EB is ever published as being groomed.
TALVEX_LATER kvkl_spinlock* vkl_groom_engine_lock(vkl_groom_engine*) { return nullptr; }
TALVEX_LATER void vkl_groomer_drop_slots(vkl_groom_engine*, uint32_t, uint32_t) {}
// No groomer: nothing is ever deferred to it.
TALVEX_LATER void vkl_groomer_poll_deferred(nand_dev*) {}

// The log calls these only while a block device owns it; without the
// attach no log is ever attached in the host, so they are never reached.
// They answer "nothing to do" rather than pretend to act.
TALVEX_LATER int vkl_leb_request_scan(vkl_log*, uint32_t, int) { return -ENOSYS; }
TALVEX_LATER int vkl_leb_request_urgent_groom(vkl_log*, uint32_t) { return -ENOSYS; }
