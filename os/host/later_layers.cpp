// Entry points of driver layers that are not built yet, as the driver's entry,
// its control device and the channel's start call them. This is a fallback
// library linked after the driver: the linker takes a definition from here
// only when the driver library has none. Until a layer lands the driver loads
// and starts its channels without it, and each stand-in below says what is
// left out: no block device, no caching client.
#include <cerrno>

#include "driver/blockdev/vkl_attach.h"
#include "driver/blockdev/vkl_bdev.h"
#include "driver/blockdev/vkl_bio.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log_lowlevel.h"
#include "driver/log/vkl_log_owner.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/platform/kvkl_driver_deps.h"

#define TALVEX_LATER __attribute__((weak))

// ---- flash layer, block device, caching client ------------------------------

TALVEX_LATER int vkl_cache_client_fill_ops(void*) { return 0; }
// The log calls these only while a block device owns it; without the
// attach no log is ever attached in the host, so they are never reached.
// They answer "nothing to do" rather than pretend to act.
TALVEX_LATER void vkl_destager_note_leb_reclaimed(vkl_log*, uint32_t) {}
// ---- storage units, destager ------------------------------------------------
// Without the storage-unit manager and the destager a cache-formatted card
// does not attach (the attach fails and undoes itself).
TALVEX_LATER int vkl_vsu_manager_init(vkl_bdev*) { return -ENOSYS; }
TALVEX_LATER void vkl_vsu_manager_fini(vkl_bdev*) {}
TALVEX_LATER int vkl_vsu_mark_rescanned(vkl_bdev*) { return 0; }
TALVEX_LATER vkl_destager* vkl_destager_create(vkl_log*) { return nullptr; }
TALVEX_LATER void vkl_destager_stop(vkl_log*) {}

// ---- discard path -------------------------------------------------------------
// No discard path yet: discard bios end with -EOPNOTSUPP (the disk's trim is
// advisory and still answers success) and the trim request is refused.
TALVEX_LATER int vkl_bdev_discard_bio(vkl_bdev*, vkl_bio* bio)
{
    vkl_bio_complete(bio, bio->size, -EOPNOTSUPP);
    return -EOPNOTSUPP;
}
TALVEX_LATER int vkl_bdev_ioctl_trim(vkl_bdev*, void*) { return -EOPNOTSUPP; }
// Only a cache-formatted card has storage units or a destager, and it does
// not attach before they land: these are never reached.
TALVEX_LATER int vkl_vsu_account_sectors(vkl_vsu_manager*, uint64_t, uint64_t, int64_t, uint32_t) { return -ENXIO; }
TALVEX_LATER void vkl_destager_forget_packets(vkl_log*, uint32_t, uint32_t, uint32_t) {}
