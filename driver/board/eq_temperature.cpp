// The controller's thermal sample as equalization reads it (its own object:
// the channel's tests link it without the thermal monitor).
#include "driver/board/board_channel.h"
#include "driver/board/board_mgmt.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/nand_dev.h"

int32_t pellix_eq_core_sample(nand_dev* dev)
{
    auto* pipe = dev ? static_cast<pellix_pipeline*>(dev->pipeline) : nullptr;
    pellix_board* b = pipe ? pipe->board : nullptr;
    // Written by the management-processor thread at every thermal sample.
    return b ? __atomic_load_n(&b->thermal.core_sample, __ATOMIC_RELAXED) : 0;
}
