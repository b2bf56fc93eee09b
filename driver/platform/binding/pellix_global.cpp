// The card layer's part of the driver's load and unload: its globals and the
// per-processor completion queues with their threads.

#include "driver/board/pellix_card.h"
#include "driver/channel/chan_hooks.h"
#include "driver/platform/binding/kvkl_driver_deps.h"
#include "driver/platform/services/kvkl_wq.h"

// A failure undoes what was done.
int pellix_global_init(void)
{
    int rc = pellix_card_globals_init();
    if (rc)
        return rc;
    rc = vkl_cpu_wq_init();
    if (rc)
        goto out_globals;
    return 0;

out_globals:
    pellix_card_globals_exit();
    return rc;
}

void pellix_global_exit(void)
{
    pellix_card_globals_exit();
    vkl_cpu_wq_exit();
    pellix_board_hooks_install(nullptr);
}
