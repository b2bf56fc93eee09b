// The small test channel that several test folders share: 2 banks x 8 pads
// (7 data + parity), one plane, pad pages of 8,640 bytes, ECC chunks of 1,024
// payload / 1,080 raw bytes, 8-byte words. Callers set the rest (blocks,
// pages, page size, ...) themselves.
#pragma once
#include <cstdio>

#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_sync.h"

inline void small_channel_geometry(nand_dev* d, const char* name)
{
    std::snprintf(d->name, sizeof d->name, "%s", name);
    kvkl_spin_lock_init(&d->leb_lock);
    d->banks = 2;
    d->planes = 1;
    d->total_pads = 8;
    d->parity_pads = 1;
    d->data_pads = 7;
    d->pad_page_bytes = 8640;
    d->ecc_chunk_size = 1024;
    d->ecc_chunk_size_raw = 1080;
    d->word_bytes = 8;
}
