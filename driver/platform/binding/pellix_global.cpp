// The card layer's part of the driver's load and unload: its globals, the
// per-processor completion queues with their threads, and the card-layer
// table the binding calls.

#include "driver/board/pellix_card.h"
#include "driver/board/pellix_card_bind.h"
#include "driver/channel/chan_hooks.h"
#include "driver/platform/binding/kvkl_driver_deps.h"
#include "driver/platform/binding/pellix_fdo.h"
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
    // A host test may have put its own card layer in place.
    if (!pellix_card_layer.pipeline_alloc)
        pellix_card_layer_install(&pellix_card_layer);
    return 0;

out_globals:
    pellix_card_globals_exit();
    return rc;
}

void pellix_global_exit(void)
{
    pellix_card_globals_exit();
    vkl_cpu_wq_exit();
    if (pellix_card_layer.start_controller == pellix_start_controller)
        pellix_card_layer = {};
    pellix_board_hooks_install(nullptr);
}
