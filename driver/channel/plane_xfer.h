// Per-plane transfer programming: how many bytes of each plane of a bank page
// move, over which data pads, and which pad holds parity, written to the
// command ring ahead of a bank program (whole page) or a bank read (range).
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

int pellix_plane_xfer_setup(nand_dev* dev, uint32_t leb, uint32_t page, uint32_t lengths[2]);
int pellix_plane_xfer_range(nand_dev* dev, const pellix_page_pos* pos, uint32_t length, uint32_t lengths[2],
                            uint32_t columns[2], bool descriptor);
