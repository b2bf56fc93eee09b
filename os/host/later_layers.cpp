// Entry points of driver layers that are not built yet, as the driver's entry
// and its control device call them. Each is weak: the layer's own definition
// replaces it as soon as the layer is linked in (the executable takes the whole
// driver library). Until then the driver loads with no card layer (pipelines
// stay not started), no flash layer and no portable control requests.
#include <cerrno>
#include <cstdint>

#include "driver/blockdev/varkel_control.h"
#include "driver/platform/kvkl_driver_deps.h"

#define TALVEX_LATER __attribute__((weak))

TALVEX_LATER kinfo_node* kinfo_root = nullptr;
TALVEX_LATER int kvkl_param_table_init(void) { return 0; }
TALVEX_LATER NTSTATUS kvkl_param_load_registry(const char*) { return STATUS_SUCCESS; }
TALVEX_LATER int kinfo_root_init(void) { return 0; }
TALVEX_LATER int kinfo_mkdir(kinfo_node*, const char*, kinfo_node** out)
{
    if (out) *out = nullptr;
    return 0;
}
TALVEX_LATER void kinfo_remove_tree(kinfo_node** handle)
{
    if (handle) *handle = nullptr;
}
TALVEX_LATER int pellix_global_init(void) { return 0; }
TALVEX_LATER void pellix_global_exit(void) {}
TALVEX_LATER int vkl_ftl_global_init(void) { return 0; }
TALVEX_LATER int vkl_format_abort_all(void) { return 0; }
TALVEX_LATER void vkl_mblk_pool_destroy(void) {}
TALVEX_LATER void vkl_lrbtree_install_moves(void) {}
TALVEX_LATER int control_ioctl(nand_dev*, uint32_t, void*) { return -ENOTTY; }
TALVEX_LATER int vkl_cache_client_fill_ops(void*) { return 0; }
