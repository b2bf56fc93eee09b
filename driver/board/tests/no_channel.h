// The channel as the card-layer tests run without it: its start fails as on a
// card whose channel cannot be initialised (minimal mode, the channel's
// reason), and the rest does nothing.
#pragma once
#include <cerrno>

#include "driver/board/pellix_card.h"

inline const pellix_channel_entry kNoChannel = {
    .init = [](nand_dev*, void*) { return -ENODEV; },
    .start = [](nand_dev*) { return -ENODEV; },
    .quiesce = [](nand_dev*, bool) {},
    .stop = [](nand_dev*) { return 0; },
    .interrupt_pending = [](nand_dev*) { return 0; },
    .process_interrupts = [](nand_dev*) {},
    .check_hw_reset = [](pellix_card*) {},
    .print_firmware_info = [](nand_dev*, const pellix_fw_info*) {},
};
