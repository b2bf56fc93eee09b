// Minimal doubles of the Parts that later work builds and that the driver's
// layers already call: the discard path, storage-unit accounting and the
// destager's notice of packets gone. Each records that it was
// called; the real Part, once linked, wins (every double is weak).
#include "driver/tests/later/later_parts.h"

#include <cerrno>

#include "driver/blockdev/vkl_attach.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/groomer/vkl_groomer.h"

#define WEAK __attribute__((weak))

later_parts g_later;

WEAK int vkl_bdev_discard_bio(vkl_bdev*, vkl_bio* bio)
{
    g_later.discards++;
    vkl_bio_complete(bio, bio->size, -EOPNOTSUPP);
    return -EOPNOTSUPP;
}

WEAK int vkl_vsu_account_sectors(vkl_vsu_manager*, uint64_t, uint64_t, int64_t, uint32_t) { return -ENXIO; }

WEAK void vkl_destager_forget_packets(vkl_log*, uint32_t, uint32_t, uint32_t) { g_later.destager_forgets++; }

// Storage units and destager as attach starts them.
WEAK int vkl_vsu_manager_init(vkl_bdev*) { return -ENOSYS; }
WEAK void vkl_vsu_manager_fini(vkl_bdev*) {}
WEAK int vkl_vsu_mark_rescanned(vkl_bdev*) { return 0; }
WEAK vkl_destager* vkl_destager_create(vkl_log*) { return nullptr; }
WEAK void vkl_destager_stop(vkl_log*) {}
WEAK int vkl_bdev_ioctl_trim(vkl_bdev*, void*) { return -EOPNOTSUPP; }
WEAK int vkl_cache_client_fill_ops(void*) { return 0; }
