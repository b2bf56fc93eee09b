// Doubles of the layers' globals that driver entry and unload bring up and
// down: the card layer's, and the flash layer's initialisation and format
// abort. Each records its call; results are set by the test. (The flash
// layer's tree moves and record pool are its own: the binding links the
// layers below it.)
#include "driver/tests/support/entry_doubles.h"

#include "driver/blockdev/vkl_bdev.h"
#include "driver/binding/kvkl_driver_deps.h"

std::vector<std::string> g_entry_calls;
int g_pellix_init_result = 0;
int g_ftl_init_result = 0;
int g_format_abort_result = 0;

int pellix_global_init(void)
{
    g_entry_calls.push_back("pellix_global_init");
    return g_pellix_init_result;
}

void pellix_global_exit(void) { g_entry_calls.push_back("pellix_global_exit"); }

int vkl_ftl_global_init(void)
{
    g_entry_calls.push_back("vkl_ftl_global_init");
    return g_ftl_init_result;
}

int vkl_format_abort_all(void)
{
    g_entry_calls.push_back("vkl_format_abort_all");
    return g_format_abort_result;
}

// Called by the device binding's working-state exit, which these tests do not
// reach; weak, so that the block data path's own definition wins once it exists.
__attribute__((weak)) int vkl_bdev_detach(vkl_bdev*, uint32_t) { return 0; }
