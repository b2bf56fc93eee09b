/*
 * Builds by hand just enough of a channel for a log to run on without hardware. log_channel fills
 * in geometry, running state and the LEB map, and test_log then initialises a log over that
 * channel and swaps in the doubles. The log keeps using the channel until its own teardown, so the
 * log_channel must outlive the test_log. set_openers is called afterwards to rewrite the EB table.
 */
#include "driver/log/tests/support/log_channel.h"
#include "driver/tests/rig/small_channel.h"

#include <cstdio>
#include <cstring>

#include "driver/board/lebmap.h"
#include "driver/log/tests/support/log_doubles.h"
#include "driver/platform/services/kvkl_sync.h"

log_channel::log_channel(uint32_t blocks)
{
    nand_dev* d = dev_.get();
    small_channel_geometry(d, "kcd3");
    kvkl_state_init(&d->chan_state, PELLIX_CHAN_RUNNING);
    d->num_erase_blocks = blocks;
    d->block_num_pages = 8 * d->banks;
    uint32_t raw = d->pad_page_bytes * d->data_pads * d->planes;
    // Only whole ECC chunks count. With 1000 raw bytes and 256-byte chunks stored as 300, raw
    // drops to 900 and the page holds 3 * 256 = 768 bytes.
    raw -= raw % d->ecc_chunk_size_raw;
    d->page_size = raw / d->ecc_chunk_size_raw * d->ecc_chunk_size;
    eb_info.assign(blocks, pellix_eb_info{});
    // The device borrows the vector's storage, so resizing eb_info later would leave this pointer
    // dangling.
    d->eb_info = eb_info.data();
    d->attach_state = 1;
    if (pellix_lebmap_alloc(d) == 0) {
        // The map's own copies live in EBs 0 and 1.
        d->lebmap->copy_leb[0] = 0;
        d->lebmap->copy_leb[1] = 1;
        d->lebmap->lebs[0].role = PELLIX_LEB_ROLE_MAP_COPY;
        d->lebmap->lebs[1].role = PELLIX_LEB_ROLE_MAP_COPY;
    }
}

log_channel::~log_channel()
{
    pellix_lebmap_free(dev_.get());
    kvkl_state_destroy(&dev_->chan_state);
    kvkl_spin_lock_destroy(&dev_->leb_lock);
}

vkl_log_info test_log_params(uint64_t capacity)
{
    vkl_log_info p{};
    p.log_id = 1;
    p.format_sequence = 7;
    p.sector_size = 512;
    p.capacity = capacity;
    p.volume_id[0] = 0x1111;
    p.volume_id[1] = 0x2222;
    return p;
}

test_log::test_log(log_channel& c, const vkl_log_info& params) : ch(c)
{
    vkl_log_alloc_eb_table(ch.dev(), &ebs);
    init_rc = vkl_log_init(&log, nullptr, ch.dev(), ebs, &params);
    log_doubles_install(&log);
}

test_log::~test_log()
{
    vkl_log_teardown(&log);
    vkl_range_tree_destroy(&log.inflight);
    vkl_log_free_eb_table(ch.dev(), ebs);
}

void test_log::set_openers(const char* kinds)
{
    bool ended = false;
    for (uint32_t eb = 0; eb < ch.dev()->num_erase_blocks; eb++) {
        vkl_log_eb* e = &ebs[eb];
        // Once the terminator is seen, kinds is not indexed again, so a short string is never
        // overrun.
        if (!ended && !kinds[eb]) ended = true;
        char k = ended ? 'E' : kinds[eb];
        uint32_t func = 0;
        e->log_info_id = 0;
        e->sequence = 0;
        switch (k) {
        case 'E': func = VKL_LEB_FUNC_ERASED; break;
        case 'C': func = VKL_LEB_FUNC_CORRUPT; break;
        case 'R': func = VKL_LEB_FUNC_RETIRED; break;
        case 'F':
            // 7 is the format_sequence that test_log_params sets; 6 differs from it, which makes
            // the opener foreign.
            e->log_info_id = 6;
            e->sequence = 64;
            break;
        default:
            e->log_info_id = 7;
            e->sequence = static_cast<uint64_t>(k - '0' + 1) * 64;
            break;
        }
        kvkl_state_set(&e->func_state, func, 0);
        kvkl_state_set(&e->proc_state, k == 'R' ? VKL_LEB_PROC_BRICK : VKL_LEB_PROC_NORMAL, 0);
    }
}
