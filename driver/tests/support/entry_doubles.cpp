// Minimal doubles of the layers that driver entry and unload call and that
// are not built yet: the card layer's and the flash layer's globals. Each
// records its call; results are set by the test.
#include "driver/tests/support/entry_doubles.h"

#include "driver/blockdev/vkl_bdev.h"
#include "driver/platform/binding/kvkl_driver_deps.h"

std::vector<std::string> g_entry_calls;
int g_pellix_init_result = 0;
int g_ftl_init_result = 0;
int g_format_abort_result = 0;

int pellix_global_init(void) {
    g_entry_calls.push_back("pellix_global_init");
    return g_pellix_init_result;
}

void pellix_global_exit(void) { g_entry_calls.push_back("pellix_global_exit"); }

int vkl_ftl_global_init(void) {
    g_entry_calls.push_back("vkl_ftl_global_init");
    return g_ftl_init_result;
}

int vkl_format_abort_all(void) {
    g_entry_calls.push_back("vkl_format_abort_all");
    return g_format_abort_result;
}

void vkl_mblk_pool_destroy(void) { g_entry_calls.push_back("vkl_mblk_pool_destroy"); }

void vkl_lrbtree_install_moves(void) { g_entry_calls.push_back("vkl_lrbtree_install_moves"); }

// Called by the device binding's working-state exit, which these tests do not
// reach; weak, so that the block data path's own definition wins once it exists.
__attribute__((weak)) int vkl_bdev_detach(vkl_bdev*, uint32_t) { return 0; }
