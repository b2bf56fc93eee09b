// Entry points of driver layers that are not built yet, as the driver's entry
// and its control device call them. This is a fallback library linked after
// the driver: the linker takes a definition from here only when the driver
// library has none. Until a layer lands the driver loads without it: no
// flash layer, no block device, no caching client.
#include "driver/blockdev/vkl_bdev.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/platform/kvkl_driver_deps.h"

#define TALVEX_LATER __attribute__((weak))

// Until the format layer provides the flash layer's global set-up, the
// stand-in creates the one piece that exists: the metadata-block record cache.
TALVEX_LATER int vkl_ftl_global_init(void) { return vkl_mblk_pool_init(); }
TALVEX_LATER int vkl_format_abort_all(void) { return 0; }
TALVEX_LATER int vkl_cache_client_fill_ops(void*) { return 0; }
TALVEX_LATER void vkl_bdev_detach(vkl_bdev*, int) {}

// NV data (its layer is being built): no NV record yet, so the lifetime
// extender waits.
#include "driver/board/board_mgmt.h"
TALVEX_LATER int pellix_nvdata_get_lifetime_info(pellix_pipeline*, pellix_nvdata_lifetime_info*) { return -1; }
TALVEX_LATER int pellix_nvdata_get_governor_bypass(pellix_pipeline*) { return 0; }
