// Entry points of driver layers that are not built yet, as the driver's entry
// and its control device call them. This is a fallback library linked after
// the driver: the linker takes a definition from here only when the driver
// library has none. Until a layer lands the driver loads without it: without
// the card layer every pipeline runs in minimal mode (it has its records and
// an unstarted channel, so the control device answers what minimal mode
// allows), no flash layer.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver/board/pellix_pipeline.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/kvkl_print.h"
#include "driver/platform/pellix_fdo.h"

#include "driver/blockdev/varkel_control.h"
#include "driver/blockdev/vkl_bdev.h"
#include "driver/platform/kvkl_driver_deps.h"

#define TALVEX_LATER __attribute__((weak))

namespace {

// The card layer's records without its controller start: the pipeline and its
// channel record exist, the controller is never started, the pipeline runs in
// minimal mode.
pellix_pipeline* standin_alloc()
{
    auto* pipe = new pellix_pipeline();
    pipe->channels[0] = new nand_dev();
    pipe->channels[0]->pipeline = pipe;
    pipe->channels[0]->append_point = pellix_addr_make(PELLIX_LEB_NONE, 0);
    return pipe;
}

void standin_free(pellix_pipeline* pipe)
{
    delete pipe->channels[0];
    delete pipe;
}

void standin_setup(pellix_pipeline* pipe, uint32_t index, pci_dev*, FDO_CONTEXT*, uintptr_t, uint32_t,
                   const kvkl_reg_window*, uint16_t, const char* label)
{
    std::snprintf(pipe->name, sizeof pipe->name, "%s", label);
    std::snprintf(pipe->channels[0]->name, sizeof pipe->channels[0]->name, "%s", label);
    pipe->index = index;
}

int standin_start(pellix_pipeline* pipe, uint32_t card_number, uint32_t index, pellix_pipeline*)
{
    pipe->card_number = card_number;
    pipe->channel_count = 1;
    pipe->ctrl = pipe;
    pipe->pellix_minimal_mode_reason = PELLIX_MINIMAL_MODE;
    kvkl_print("%s: no controller support: pipeline %u runs in minimal mode\n", 2, pipe->name, index);
    return 0;
}

} // namespace

TALVEX_LATER int pellix_global_init(void)
{
    if (!pellix_card_layer.pipeline_alloc) {
        pellix_card_layer.pipeline_alloc = standin_alloc;
        pellix_card_layer.pipeline_free = standin_free;
        pellix_card_layer.pipeline_setup = standin_setup;
        pellix_card_layer.start_controller = standin_start;
        pellix_card_layer.post_register = [](pellix_pipeline*) { return 0; };
        pellix_card_layer.stop_controller = [](pellix_pipeline*) { return 0; };
        pellix_card_layer.in_minimal_mode = [](pellix_pipeline*) { return 1; };
        pellix_card_layer.serial_text = [](pellix_pipeline*) { return "0"; };
        pellix_card_layer.channel = [](pellix_pipeline* pipe) { return pipe->channels[0]; };
    }
    return 0;
}
TALVEX_LATER void pellix_global_exit(void)
{
    if (pellix_card_layer.pipeline_alloc == standin_alloc) pellix_card_layer = {};
}
TALVEX_LATER int vkl_ftl_global_init(void) { return 0; }
TALVEX_LATER int vkl_format_abort_all(void) { return 0; }
TALVEX_LATER void vkl_mblk_pool_destroy(void) {}
TALVEX_LATER void vkl_lrbtree_install_moves(void) {}
TALVEX_LATER int vkl_cache_client_fill_ops(void*) { return 0; }
TALVEX_LATER void vkl_bdev_detach(vkl_bdev*, int) {}
