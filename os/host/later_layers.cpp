// Entry points of driver layers that are not built yet, as the driver's entry,
// its control device and the channel's start call them. This is a fallback
// library linked after the driver: the linker takes a definition from here
// only when the driver library has none. Until a layer lands the driver loads
// and starts its channels without it, and each stand-in below says what is
// left out: no block device, no caching client.
#include <cerrno>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/blockdev/vkl_bio.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log_lowlevel.h"
#include "driver/log/vkl_log_owner.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/platform/kvkl_driver_deps.h"

#define TALVEX_LATER __attribute__((weak))

// ---- flash layer, block device, caching client ------------------------------

TALVEX_LATER int vkl_cache_client_fill_ops(void*) { return 0; }
TALVEX_LATER void vkl_bdev_detach(vkl_bdev*, int) {}
// The log calls these only while a block device owns it; without the
// attach no log is ever attached in the host, so they are never reached.
// They answer "nothing to do" rather than pretend to act.
TALVEX_LATER void vkl_destager_note_leb_reclaimed(vkl_log*, uint32_t) {}
// No discard path and no storage units yet: a discard fails as unsupported,
// and no unit counts sectors (none exists without the manager).
TALVEX_LATER int vkl_bdev_discard_bio(vkl_bdev*, vkl_bio* bio)
{
    vkl_bio_complete(bio, bio->size, -EOPNOTSUPP);
    return -EOPNOTSUPP;
}
TALVEX_LATER int vkl_vsu_account_sectors(vkl_vsu_manager*, uint64_t, uint64_t, int64_t, uint32_t) { return -ENXIO; }
