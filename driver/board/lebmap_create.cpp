// Building and releasing the channel's LEB map record (behind
// pellix_lebmap_alloc and pellix_lebmap_free).
#include "driver/board/board_chan.h"
#include "driver/board/lebmap.h"
#include "driver/board/upgrade.h"

#include <algorithm>

#include "driver/channel/geometry.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"

// Sizes the pool that pellix_lebmap_create carves up. The product is taken in 64 bits so that it
// cannot wrap, and a block of one page or none yields 0, which makes create skip the pool.
uint32_t pellix_lebmap_pool_chunks(const nand_dev* dev)
{
    // What the event log of one copy can hold on flash (page 0 holds the
    // header), so that a preallocated card never allocates for its log; no
    // more than the card's PREALLOCATE_MB limit when one is set.
    uint64_t bytes = dev->block_num_pages > 1 ? uint64_t(dev->block_num_pages - 1) * dev->page_size : 0;
    // Rounds up so that a partly filled last chunk still counts: 256 pages of 16,384 bytes leave
    // 255 * 16,384 = 4,177,920 bytes of log to cover.
    uint64_t n = (bytes + sizeof(pellix_mel_chunk::data) - 1) / sizeof(pellix_mel_chunk::data);
    // The limit bounds memory, so it is divided by the whole chunk stride and rounded down, while
    // the count above divides by the payload alone.
    if (pellix_board_chan_view(dev).preallocate_mb)
        n = std::min<uint64_t>(n,
                               (uint64_t(pellix_board_chan_view(dev).preallocate_mb) << 20) / PELLIX_MEL_CHUNK_BYTES);
    return uint32_t(std::min<uint64_t>(n, UINT32_MAX));
}

// Also the cleanup path of a create that failed halfway: the map came zeroed, so members not yet
// built are still null here. It finds the map only through dev->lebmap and clears that pointer
// last, so a second call returns at once.
void pellix_lebmap_destroy(nand_dev* dev)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map) return;
    pellix_upgrade_forget(dev);
    // Must come before mel_pool_block is freed, because chunks on the list may lie inside that
    // block and are handed back to its free list.
    pellix_lebmap_mel_list_empty(map);
    kvkl_free_tag(map->mel_pool_block, KVKL_TAG_KOBJ);
    kvkl_free(map->page_buf);
    kvkl_free(map->verify_page);
    kvkl_free(map->image[0]);  // both images are one block
    soft_ecc_destroy(map->mac);
    kvkl_fast_mutex_destroy(&map->mutex);
    kvkl_spin_lock_destroy(&map->tag_lock);
    kvkl_spin_lock_destroy(&map->alert_lock);
    kvkl_free_tag(map, KVKL_TAG_VALUE);
    dev->lebmap = nullptr;
}

// The checks that need no memory come first and return directly. Once the map is attached to the
// channel, every failure goes through the fail label, which undoes whatever exists and leaves
// dev->lebmap null.
int pellix_lebmap_create(nand_dev* dev)
{
    const char* name = pellix_dev_name(dev);
    if (dev->banks == 0 || dev->banks > PELLIX_MAX_BANKS || dev->planes == 0 || dev->planes > 2 ||
        dev->total_pads == 0 || dev->total_pads > PELLIX_MAX_PADS || dev->num_erase_blocks > PELLIX_LEB_NONE) {
        kvkl_print("%s: LEB map cannot describe %u banks, %u planes, %u pads and %u erase blocks.\n", KVKL_LOG_ERROR,
                   name, dev->banks, dev->planes, dev->total_pads, dev->num_erase_blocks);
        return -EINVAL;
    }
    // Bank 0's page 0 of a copy holds the identity area, the header and the body.
    if (pellix_lebmap_page0_bytes(dev->ecc_chunk_size) > dev->page_size) {
        kvkl_print("%s: LEB map copy needs %llu bytes in bank page 0, the page holds %u.\n", KVKL_LOG_ERROR, name,
                   (unsigned long long)pellix_lebmap_page0_bytes(dev->ecc_chunk_size), dev->page_size);
        return -EINVAL;
    }
    // The map and its per-LEB records share one allocation, so freeing the map frees the records
    // too.
    const size_t bytes = sizeof(pellix_lebmap) + size_t(dev->num_erase_blocks) * sizeof(pellix_lebmap_leb_record);
    pellix_lebmap* map = static_cast<pellix_lebmap*>(kvkl_zalloc(bytes, KVKL_TAG_VALUE));
    if (!map) {
        kvkl_print("%s: unable to allocate base LEB map: requested %d bytes\n", KVKL_LOG_ERROR, name, int(bytes));
        return -ENOMEM;
    }
    // The locks and dev->lebmap are set before the first jump to fail, since pellix_lebmap_destroy
    // destroys the locks unconditionally and looks the map up in the channel.
    kvkl_fast_mutex_init(&map->mutex);
    kvkl_spin_lock_init(&map->tag_lock);
    kvkl_spin_lock_init(&map->alert_lock);
    dev->lebmap = map;
    map->lebs = reinterpret_cast<pellix_lebmap_leb_record*>(map + 1);
    // Counts a pad once per plane: 8 pads with 2 planes give 16.
    map->chips_per_bank = dev->total_pads * dev->planes;
    map->pads_per_bank = dev->total_pads;
    map->banks = dev->banks;
    map->planes = dev->planes;
    map->blocks = dev->num_erase_blocks;
    if (!map->read_align) map->read_align = dev->word_bytes ? dev->word_bytes : 8;
    map->reserve = PELLIX_LEBMAP_DEFAULT_RESERVE;
    pellix_tag_gen_init(&map->tag_gen);
    // Channel set-up took the seed before the map existed.
    map->tag_gen.lcg ^= uint32_t(dev->tag_seed);
    // The low half of the seed goes into one generator and the high half into the other. The XOR
    // can still cancel to zero: a state of 5 with a high half of 4 gives 5 ^ (4 | 1) = 0. A
    // xorshift generator never leaves zero, hence the check that follows.
    map->tag_gen.xorshift ^= uint32_t(dev->tag_seed >> 32) | 1;
    if (!map->tag_gen.xorshift) map->tag_gen.xorshift = 1;
    // Holds for the allocation failures below; the codec step switches it to -EINVAL.
    int rc = -ENOMEM;
    map->image[0] = static_cast<uint8_t*>(kvkl_zalloc(2 * PELLIX_LEBMAP_IMAGE_BYTES, KVKL_TAG_VALUE));
    if (!map->image[0]) {
        kvkl_print("%s: cannot allocate LEB map header.\n", KVKL_LOG_ERROR, name);
        goto fail;
    }
    map->image[1] = map->image[0] + PELLIX_LEBMAP_IMAGE_BYTES;
    if (pellix_board_chan_view(dev).preallocate) {
        uint32_t n = pellix_lebmap_pool_chunks(dev);
        map->mel_pool_block = n ? kvkl_zalloc(size_t(n) * PELLIX_MEL_CHUNK_BYTES, KVKL_TAG_KOBJ) : nullptr;
        if (n && !map->mel_pool_block) {
            kvkl_print("%s: cannot preallocate LEB map free pool.\n", KVKL_LOG_ERROR, name);
            goto fail;
        }
        map->mel_pool_chunks = n;
        auto* base = static_cast<uint8_t*>(map->mel_pool_block);
        // Pushing from the last chunk down leaves the list in address order: with n = 3 the pushes
        // are 2, 1, 0 and the head is chunk 0.
        for (uint32_t i = n; i-- > 0;) {
            auto* c = reinterpret_cast<pellix_mel_chunk*>(base + size_t(i) * PELLIX_MEL_CHUNK_BYTES);
            c->next = map->mel_free_pool;
            map->mel_free_pool = c;
        }
    }
    map->page_buf = static_cast<uint8_t*>(kvkl_zalloc(dev->page_size, KVKL_TAG_VALUE));
    if (!map->page_buf) {
        kvkl_print("%s: cannot preallocate LEB map nand page.\n", KVKL_LOG_ERROR, name);
        goto fail;
    }
    map->verify_page = static_cast<uint8_t*>(kvkl_zalloc(dev->page_size, KVKL_TAG_VALUE));
    if (!map->verify_page) {
        kvkl_print("%s: cannot preallocate LEB map verification page.\n", KVKL_LOG_ERROR, name);
        goto fail;
    }
    {
        // The braces keep this initialized local out of the scope that the earlier jumps to fail
        // cross, which C++ would otherwise reject.
        const soft_ecc_params* scheme = soft_ecc_mac_scheme(dev->data_pads);
        rc = -EINVAL;
        if (!scheme) {
            kvkl_print("%s: no MAC ECC scheme.\n", KVKL_LOG_ERROR, name);
            goto fail;
        }
        map->mac = soft_ecc_create(scheme, soft_ecc_encode_stages, soft_ecc_decode_stages, false);
        if (!map->mac) {
            kvkl_print("%s: cannot initialize MAC ECC engine.\n", KVKL_LOG_ERROR, name);
            goto fail;
        }
        // Every data pad carries one replica inside the first chunk.
        if (uint64_t(map->mac->stored_bytes) * dev->data_pads > dev->ecc_chunk_size) {
            // For example, 60 stored bytes on 10 data pads need 600 bytes and do not fit a
            // 512-byte chunk.
            kvkl_print("%s: identity record needs %u bytes, the chunk holds %u.\n", KVKL_LOG_ERROR, name,
                       map->mac->stored_bytes * dev->data_pads, dev->ecc_chunk_size);
            goto fail;
        }
    }
    // Runs last, when the buffers, the pool and the codec are all in place.
    pellix_lebmap_reset(dev);
    return 0;
fail:
    pellix_lebmap_destroy(dev);
    return rc;
}
