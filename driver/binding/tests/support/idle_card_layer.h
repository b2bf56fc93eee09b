// A card layer whose every entry is set and does nothing, for a test's own
// table to start from (the binding calls every entry it needs unchecked).
#pragma once
#include "driver/board/pellix_card_bind.h"

inline pellix_card_layer_ops idle_card_layer()
{
    return {
        .pipeline_alloc = []() -> pellix_pipeline* { return nullptr; },
        .pipeline_free = [](pellix_pipeline*) {},
        .pipeline_setup = [](pellix_pipeline*, uint32_t, const pellix_binding*, uintptr_t, uint32_t,
                             const kvkl_reg_window*, uint16_t, const char*) {},
        .check_hw_reset = [](pellix_card*) {},
        .start_controller = [](pellix_pipeline*, uint32_t, uint32_t, pellix_pipeline*) { return 0; },
        .post_register = [](pellix_pipeline*) { return 0; },
        .stop_controller = [](pellix_pipeline*) { return 0; },
        .channel_quiesce = [](pellix_pipeline*) {},
        .process_interrupts = [](pellix_pipeline*) {},
        .in_minimal_mode = [](pellix_pipeline*) { return 0; },
        .serial_text = [](pellix_pipeline*) { return "0"; },
        .channel = [](pellix_pipeline*) -> nand_dev* { return nullptr; },
        .interrupt_pending = [](pellix_pipeline*) { return 0; },
    };
}
