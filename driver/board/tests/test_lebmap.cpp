// In-memory LEB map: allocation refusals, the bank-capacity rules on a table
// of pad layouts, media health, the identity record written and read back
// through the map (with pads missing, erased, garbage), layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/board/board_chan.h"
#include "driver/board/lebmap.h"
#include "driver/channel/geometry.h"
#include "driver/channel/pellix_request.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_sync.h"
#include "os/kernel/pool.h"
#include "talvex/card_consts.h"

namespace {

// Rows elsewhere initialise this positionally, so the member order is part of the tests. The
// defaults give 7 data pads x 8640 = 60480 raw bytes per bank page, which is 56 chunks of 1080, or
// 57344 payload bytes.
struct Geo {
    uint32_t banks = 2, planes = 1, total_pads = 8, parity_pads = 1;
    uint32_t pad_page_bytes = 8640, chunk = 1024, chunk_raw = 1080;
    uint32_t blocks = 16;
};

// A channel record with just the geometry the map reads.
struct Channel {
    std::unique_ptr<nand_dev> dev = std::make_unique<nand_dev>();
    // Without erase-block info the device gets a null eb_info pointer. The allocation must still
    // succeed that way, as the "ordinary" row of the refusal table shows.
    explicit Channel(const Geo& g, bool with_eb_info = true)
    {
        nand_dev* d = dev.get();
        std::snprintf(d->name, sizeof(d->name), "kcd7");
        kvkl_spin_lock_init(&d->leb_lock);
        d->banks = g.banks;
        d->planes = g.planes;
        d->total_pads = g.total_pads;
        d->parity_pads = g.parity_pads;
        d->data_pads = g.total_pads - g.parity_pads;
        d->pad_page_bytes = g.pad_page_bytes;
        d->ecc_chunk_size = g.chunk;
        d->ecc_chunk_size_raw = g.chunk_raw;
        d->word_bytes = 8;
        d->num_erase_blocks = g.blocks;
        // Two banks give 128 pages, the count behind the "127 pages after page 0" used for sizing
        // the event log pool.
        d->block_num_pages = 64 * g.banks;
        uint32_t raw = g.pad_page_bytes * d->data_pads * g.planes;
        // Drops the tail that cannot hold a whole raw chunk, so the division on the next line is
        // exact. With 31 pads of 1200 bytes, 37200 becomes 36720, or 34 chunks.
        raw -= raw % g.chunk_raw;
        d->page_size = raw / g.chunk_raw * g.chunk;
        // The vector is sized before its address is handed to the device and must not be resized
        // afterwards, or the device's eb_info pointer would dangle.
        if (with_eb_info) eb_info.assign(g.blocks, pellix_eb_info{});
        d->eb_info = with_eb_info ? eb_info.data() : nullptr;
    }
    ~Channel()
    {
        // Runs while the device record and eb_info still exist, since members are destroyed after
        // this body. It also runs for channels whose allocation was refused and for one whose map
        // a test already freed, so the free has to accept a channel without a map.
        pellix_lebmap_free(dev.get());
        kvkl_spin_lock_destroy(&dev->leb_lock);
    }
    nand_dev* operator->() { return dev.get(); }
    nand_dev* get() { return dev.get(); }
    std::vector<pellix_eb_info> eb_info;
};

// Each refusing row departs from a usable geometry in the property it names, and a refusal must
// leave no map attached to the channel. The limits sit just past the edge where possible: 34 pads
// less one parity pad is 33 data pads, and 70000 blocks exceed a 16-bit LEB number.
TEST(LebmapAlloc, RefusesGeometriesTheMapCannotLiveIn)
{
    struct Row {
        const char* what;
        Geo g;
        int want;
    } rows[] = {
        {"ordinary", Geo{}, 0},
        // 3 data pads x 8640 -> 24 chunks of 1024: page 0 cannot hold 1024 + 32,872 bytes.
        {"bank page too small for header and body", Geo{1, 1, 4, 1, 8640, 1024, 1080, 16}, -22},
        {"more than 32 data pads", Geo{1, 1, 34, 1, 8640, 1024, 1080, 16}, -22},
        {"replicas do not fit the chunk", Geo{1, 1, 30, 1, 8640, 512, 540, 16}, -22},
        {"nine banks", Geo{9, 1, 8, 1, 8640, 1024, 1080, 16}, -22},
        {"three planes", Geo{1, 3, 8, 1, 8640, 1024, 1080, 16}, -22},
        {"more blocks than an LEB number holds", Geo{1, 1, 8, 1, 8640, 1024, 1080, 70000}, -22},
    };
    for (auto& r : rows) {
        Channel ch(r.g, false);
        EXPECT_EQ(pellix_lebmap_alloc(ch.get()), r.want) << r.what;
        EXPECT_EQ(ch->lebmap != nullptr, r.want == 0) << r.what;
    }
}

TEST(LebmapAlloc, ResetGivesDefaults)
{
    Channel ch(Geo{});
    ASSERT_EQ(pellix_lebmap_alloc(ch.get()), 0);
    pellix_lebmap* map = ch->lebmap;
    EXPECT_EQ(map->blocks, 16u);
    EXPECT_EQ(map->chips_per_bank, 8u);
    EXPECT_TRUE(map->is_new);
    EXPECT_EQ(map->copy_leb[0], PELLIX_LEB_NONE);
    EXPECT_EQ(map->copy_leb[1], PELLIX_LEB_NONE);
    for (uint32_t leb = 0; leb < map->blocks; leb++) {
        const pellix_lebmap_leb_record& r = map->lebs[leb];
        EXPECT_EQ(r.role, PELLIX_LEB_ROLE_DATA);
        // Eight pads set bits 0 to 7. Bank 2 does not exist on this two-bank channel, so its mask
        // stays zero rather than taking the default.
        EXPECT_EQ(r.combined_mask[0], 0xFFu);
        EXPECT_EQ(r.combined_mask[2], 0u);
        EXPECT_EQ(r.raw_page_bytes[1], 60480u);
        EXPECT_EQ(r.payload_page_bytes[1], 57344u);
    }
    // LEB sizes here are per page across the banks, not per erase block: two banks of 57344
    // payload bytes or 60480 raw bytes.
    EXPECT_EQ(pellix_lebmap_leb_data_bytes(ch.get(), 3), 2 * 57344u);
    EXPECT_EQ(pellix_lebmap_leb_raw_bytes(ch.get(), 3), 2 * 60480u);
    // Valid LEB numbers are 0 to 15, so 16 is the first one past the end. The size and bank word
    // queries answer zero there instead of reading beyond the record array.
    EXPECT_EQ(pellix_lebmap_leb_data_bytes(ch.get(), 16), 0u) << "outside the map";
    EXPECT_EQ(pellix_lebmap_leb_raw_bytes(ch.get(), 65535), 0u);
    EXPECT_EQ(pellix_lebmap_bank_word(ch.get(), 16, 0), 0u);
    // 8 pads in each of 2 banks. The parity pad is counted as usable.
    EXPECT_EQ(pellix_lebmap_usable_pads(ch.get(), 2), 16u);
}

// With memory preallocation the event log's chunks come from one block made
// at allocation and go back to it; without, each chunk is its own allocation.
TEST(LebmapAlloc, PreallocatedChunkPool)
{
    using talvex::kern::pool_tag_stats;
    const uint32_t kobj = KVKL_TAG_KOBJ;
    // For the uncapped row, 7,282,688 / 8,176 is about 890.7 and is rounded up to 891, because the
    // last chunk is only partly filled. The capped row is limited by the megabyte setting instead
    // of by the log's size.
    struct Row {
        const char* what;
        uint8_t preallocate;
        uint32_t limit_mb;
        uint32_t want_chunks;
    } rows[] = {
        // 127 pages after page 0, 57,344 payload bytes each: 7,282,688 bytes -> 891 chunks of 8,176.
        {"sized to one copy's event log", 1, 0, 891},
        {"capped by PREALLOCATE_MB", 1, 1, 128},
        {"no preallocation", 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Channel ch(Geo{});
        // Both settings must be in place before the pool is sized or the map allocated, because
        // the chunk count is derived from them at that point.
        pellix_board_chan_of(ch.dev.get())->preallocate = r.preallocate;
        pellix_board_chan_of(ch.dev.get())->preallocate_mb = r.limit_mb;
        if (r.preallocate) {
            ASSERT_EQ(pellix_lebmap_pool_chunks(ch.get()), r.want_chunks);
        }
        // Taken after the channel is built, so the difference covers the map allocation alone. It
        // also means that nothing else in that allocation may use this tag, since the row without
        // a pool expects a difference of zero.
        const auto before = pool_tag_stats(kobj);
        ASSERT_EQ(pellix_lebmap_alloc(ch.get()), 0);
        pellix_lebmap* map = ch->lebmap;
        EXPECT_EQ(map->mel_pool_chunks, r.want_chunks);
        EXPECT_EQ(pool_tag_stats(kobj).allocs - before.allocs, r.want_chunks ? 1u : 0u) << "one block for the pool";

        // Take every pooled chunk plus one: only the extra one is allocated.
        std::vector<pellix_mel_chunk*> taken;
        const auto mid = pool_tag_stats(kobj);
        // The first chunk is embedded in the map itself and never comes from the pool, so the list
        // starts there and the chunks taken below are appended behind it.
        pellix_mel_chunk* last = &map->mel_first;
        // The bound is inclusive to take one chunk more than the pool holds. With no pool the loop
        // runs once and that single chunk is the separate allocation.
        for (uint32_t i = 0; i <= r.want_chunks; i++) {
            pellix_mel_chunk* c = pellix_mel_chunk_get(map);
            ASSERT_NE(c, nullptr);
            // A chunk must arrive unlinked and empty even though it was threaded on the free list
            // a moment ago. A stale next pointer would tie the event list to chunks that are still
            // free.
            EXPECT_EQ(c->next, nullptr);
            EXPECT_EQ(c->fill, 0u);
            last->next = c;
            last = c;
        }
        EXPECT_EQ(pool_tag_stats(kobj).allocs - mid.allocs, 1u);
        EXPECT_EQ(map->mel_free_pool, nullptr);

        // Emptying the list gives pooled chunks back and frees the other.
        pellix_lebmap_mel_list_empty(map);
        EXPECT_EQ(map->mel_first.next, nullptr);
        // Equal to the count before any chunk was taken: the extra chunk has been freed, while the
        // pool's block, already out at that time, remains.
        EXPECT_EQ(pool_tag_stats(kobj).blocks_out, mid.blocks_out);
        uint32_t pooled = 0;
        // Counting the free list shows that each pooled chunk came back exactly once and that the
        // separately allocated one was not put among them.
        for (pellix_mel_chunk* c = map->mel_free_pool; c; c = c->next) pooled++;
        EXPECT_EQ(pooled, r.want_chunks);

        pellix_lebmap_free(ch.get());
        // Freeing the map has to release the pool's block as well. The channel's destructor then
        // calls the free again on the same device.
        EXPECT_EQ(pool_tag_stats(kobj).blocks_out, before.blocks_out);
    }
}

TEST(LebmapAlloc, PoolThatCannotBeMadeFailsTheAllocationCleanly)
{
    using namespace talvex::kern;
    Channel ch(Geo{});
    pellix_board_chan_of(ch.dev.get())->preallocate = 1;
    const auto before = pool_blocks_out();
    // The size is worked out before the hook is installed, so the hook can single out the pool's
    // block by tag and size and let the map's other allocations succeed.
    const size_t pool_bytes = size_t(pellix_lebmap_pool_chunks(ch.get())) * PELLIX_MEL_CHUNK_BYTES;
    pool_set_fail_hook([&](uint32_t tag, size_t size) { return tag == KVKL_TAG_KOBJ && size == pool_bytes; });
    EXPECT_EQ(pellix_lebmap_alloc(ch.get()), -12);
    // The hook is global to the pool allocator, so it is removed before the checks, or it would go
    // on affecting allocations made by later tests.
    pool_set_fail_hook({});
    EXPECT_EQ(ch->lebmap, nullptr);
    // Whatever was allocated before the pool failed must have been given back. This counts blocks
    // of every tag, not just the pool's.
    EXPECT_EQ(pool_blocks_out(), before);
}

// The capacity rules on a table of pad layouts. Units: pad page 8640 bytes;
// chunks of 1024 payload bytes, 1080 raw (1084 where the step-down matters).
TEST(LebmapAlloc, ResetLebClearsRuntimeWordsAndCopiesTheCombinedMask)
{
    Geo g;
    g.planes = 2;
    Channel ch(g);
    ASSERT_EQ(pellix_lebmap_alloc(ch.get()), 0);
    pellix_lebmap_leb_record& rec = ch->lebmap->lebs[6];
    pellix_eb_info& ebi = ch.eb_info[6];
    // The values planted here are deliberately stale: the runtime words must be wiped by the
    // reset, and the odd plane mask 0x12 must be replaced by the bank's combined mask.
    ebi.pad_status[1][1][3] = PELLIX_PAD_READ_ERROR;
    ebi.pad_status_bits[0] = 1u << 27;
    ebi.bank_state[1] = 4;
    ebi.payload_bytes = 999;
    rec.combined_mask[1] = 0xF7;
    rec.pad_mask[1][0] = 0x12;
    pellix_lebmap_reset_leb(ch.get(), 6);
    EXPECT_EQ(ebi.pad_status[1][1][3], 0);
    EXPECT_EQ(ebi.pad_status_bits[0], 0u);
    // All ones marks a bank state that has to be worked out again, whereas the cached payload size
    // uses zero for the same purpose.
    EXPECT_EQ(ebi.bank_state[1], 0xFFFFFFFFu);
    EXPECT_EQ(ebi.payload_bytes, 0u);
    EXPECT_EQ(rec.pad_mask[1][0], 0xF7u);
    EXPECT_EQ(rec.pad_mask[1][1], 0xF7u);
    // Mask 0xF7 leaves 7 pads, of which 6 hold data: 6 x 8640 x 2 planes = 103680. Bank 0 keeps
    // all 8 pads, so 7 x 8640 x 2 = 120960, which shows the reset recomputes the capacities too.
    EXPECT_EQ(rec.raw_page_bytes[1], 103680u);
    EXPECT_EQ(rec.raw_page_bytes[0], 120960u);
    // LEBs outside the map are ignored.
    pellix_lebmap_reset_leb(ch.get(), 16);
    // There is nothing to compare afterwards; these calls only have to return without touching
    // memory past the sixteen records.
    pellix_lebmap_reset_leb(ch.get(), 65535);
}

TEST(LebmapCapacity, BankCapacityTable)
{
    // With 1084-byte chunks, 55 chunks are 59620 bytes, no multiple of 8, so one plane steps down
    // to 54, or 58536. Two planes start at 111 chunks and stop at 108, or 117072, the first
    // multiple of 16. The split layout stops at 110, or 119240, a multiple of 8: half is 59620, so
    // plane 0 is cut to 59616 and plane 1 takes the remaining 59624.
    struct Row {
        const char* what;
        uint32_t planes, total_pads, chunk_raw;
        uint32_t mask0, mask1;
        bool split;
        uint16_t tag;
        // The parity pad is the last usable pad moved back by the tag: among 8 pads, tag 0 gives
        // pad 7 and tag 3 gives pad 4, leaving data mask 0xEF. In the 25-pad row tag 9 does not
        // move it. A bank without pads has no parity pad, shown as all ones, while a lone pad
        // becomes parity and leaves no room for data.
        uint32_t raw, payload, plane0, plane1, parity, data_mask;
    } rows[] = {
        {"one plane, all pads", 1, 8, 1080, 0xFF, 0, false, 0, 60480, 57344, 60480, 0, 7, 0x7F},
        {"one plane, one dead pad", 1, 8, 1080, 0x7F, 0, false, 0, 51840, 49152, 51840, 0, 6, 0x3F},
        {"one plane, tag moves the parity pad", 1, 8, 1080, 0xFF, 0, false, 3, 60480, 57344, 60480, 0, 4, 0xEF},
        {"one plane, no pads", 1, 8, 1080, 0, 0, false, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0},
        {"one plane, only the parity pad", 1, 8, 1080, 0x01, 0, false, 0, 0, 0, 0, 0, 0, 0},
        {"one plane, steps down to the alignment", 1, 8, 1084, 0xFF, 0, false, 0, 58536, 55296, 58536, 0, 7, 0x7F},
        {"two planes, all pads", 2, 8, 1080, 0xFF, 0xFF, false, 0, 120960, 114688, 60480, 60480, 7, 0x7F},
        {"two planes, pad 3 dead in plane 1 only", 2, 8, 1080, 0xFF, 0xF7, false, 0, 103680, 98304, 51840, 51840, 7,
         0x77},
        {"two planes, step down to 2 x alignment", 2, 8, 1084, 0xFF, 0xFF, false, 0, 117072, 110592, 58536, 58536, 7,
         0x7F},
        {"two planes, split layout aligns plane 0 only", 2, 8, 1084, 0xFF, 0xFF, true, 0, 119240, 112640, 59616, 59624,
         7, 0x7F},
        {"two planes, plane 1 empty", 2, 8, 1080, 0xFF, 0, false, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0},
        {"25 pads: parity is pad 24", 1, 25, 1080, 0x1FFFFFF, 0, false, 9, 207360, 196608, 207360, 0, 24, 0x0FFFFFF},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Geo g;
        g.banks = 1;
        g.planes = r.planes;
        g.total_pads = r.total_pads;
        g.chunk_raw = r.chunk_raw;
        Channel ch(g);
        ASSERT_EQ(pellix_lebmap_alloc(ch.get()), 0);
        pellix_lebmap_leb_record& rec = ch->lebmap->lebs[4];
        rec.tag = r.tag;
        rec.pad_mask[0][0] = r.mask0;
        rec.pad_mask[0][1] = r.mask1;
        // The combined mask has to agree with the plane masks before the capacity is computed. A
        // pad counts only if it works in both planes: 0xFF and 0xF7 give 0xF7, and removing parity
        // pad 7 leaves data mask 0x77, six pads.
        rec.combined_mask[0] = r.planes == 2 ? (r.mask0 & r.mask1) : r.mask0;
        // The split flag lives in the runtime erase-block info, not in the map record, so the
        // capacity depends on both structures.
        ch.eb_info[4].flags = r.split ? uint32_t(PELLIX_EBI_SPLIT_WORDS) : 0u;
        // Arbitrary values that look valid, so the checks below can tell that the computation
        // overwrote them.
        ch.eb_info[4].bank_state[0] = 3;
        ch.eb_info[4].payload_bytes = 1234;
        pellix_lebmap_compute_bank_capacity(ch.get(), 0, 4, &rec);
        EXPECT_EQ(rec.raw_page_bytes[0], r.raw);
        EXPECT_EQ(rec.payload_page_bytes[0], r.payload);
        EXPECT_EQ(rec.plane_split[0][0], r.plane0);
        EXPECT_EQ(rec.plane_split[0][1], r.plane1);
        EXPECT_EQ(rec.parity_pad[0], r.parity);
        EXPECT_EQ(rec.data_mask[0], r.data_mask);
        // The runtime record's cached values are invalidated.
        EXPECT_EQ(ch.eb_info[4].bank_state[0], 0xFFFFFFFFu);
        EXPECT_EQ(ch.eb_info[4].payload_bytes, 0u);
        EXPECT_EQ(rec.raw_page_bytes[0] % r.chunk_raw, 0u);
        // A plane never holds more than the bank's data pads can store.
        uint32_t data = uint32_t(__builtin_popcount(rec.data_mask[0]));
        EXPECT_LE(rec.plane_split[0][0], data * 8640);
        EXPECT_LE(rec.plane_split[0][1], data * 8640);
    }
}

// Both values act as divisors when a bank page is rounded down, so a zero must lead to zero
// capacity. They are cleared one at a time, with the chunk size restored in between, so that each
// guard is exercised alone.
TEST(LebmapCapacity, ZeroChunkOrAlignmentGivesZeroNotACrash)
{
    Channel ch(Geo{});
    ASSERT_EQ(pellix_lebmap_alloc(ch.get()), 0);
    pellix_lebmap_leb_record& rec = ch->lebmap->lebs[1];
    ch->ecc_chunk_size_raw = 0;
    pellix_lebmap_compute_bank_capacity(ch.get(), 0, 1, &rec);
    EXPECT_EQ(rec.raw_page_bytes[0], 0u);
    EXPECT_EQ(rec.payload_page_bytes[0], 0u);
    ch->ecc_chunk_size_raw = 1080;
    ch->lebmap->read_align = 0;
    pellix_lebmap_compute_bank_capacity(ch.get(), 0, 1, &rec);
    EXPECT_EQ(rec.raw_page_bytes[0], 0u);
}

// The arithmetic is in integers: 16 LEBs of 16 pads make 256, and 98 % of that truncates to 250.
// With 192 usable pads the result is 19200 / 250 = 76, with 208 it is 83, and with 200 it is 80.
// Rounding the percentages in another order would give different figures.
TEST(LebmapHealth, UsablePadsOverExpectedPads)
{
    Channel ch(Geo{});
    ASSERT_EQ(pellix_lebmap_alloc(ch.get()), 0);
    pellix_lebmap* map = ch->lebmap;
    uint32_t pct = 0;
    ASSERT_EQ(pellix_lebmap_media_health(ch.get(), &pct), 0);
    EXPECT_EQ(pct, 100u) << "100 / 0.98 clamps to 100";
    // Four of sixteen LEBs removed: 75 % of the pads / 98 % -> 76.
    for (uint32_t leb : {3u, 4u, 5u, 6u}) map->lebs[leb].role = PELLIX_LEB_ROLE_REMOVED;
    ASSERT_EQ(pellix_lebmap_media_health(ch.get(), &pct), 0);
    EXPECT_EQ(pct, 76u);
    // A map copy counts even when marked removed.
    map->copy_leb[0] = 3;
    ASSERT_EQ(pellix_lebmap_media_health(ch.get(), &pct), 0);
    EXPECT_EQ(pct, 83u);
    // Half the pads of every bank gone in one LEB.
    map->lebs[7].combined_mask[0] = 0x0F;
    map->lebs[7].combined_mask[1] = 0x0F;
    ASSERT_EQ(pellix_lebmap_media_health(ch.get(), &pct), 0);
    EXPECT_EQ(pct, 80u);
    // Without blocks there are no expected pads to divide by, so an error is returned instead of a
    // percentage. The count is restored before the channel's destructor frees the map.
    map->blocks = 0;
    EXPECT_EQ(pellix_lebmap_media_health(ch.get(), &pct), -2);
    map->blocks = 16;
}

// ---- identity record through the map -------------------------------------------

struct MacFixture {
    Channel ch;
    std::vector<uint8_t> page;
    explicit MacFixture(Geo g, uint32_t layout_mode = 0) : ch(g)
    {
        // An EXPECT is used because gtest's fatal assertions cannot be used in a constructor.
        EXPECT_EQ(pellix_lebmap_alloc(ch.get()), 0);
        ch->lebmap->layout_mode = layout_mode;
        // The reset is repeated because the layout mode was set after the allocation had already
        // filled in defaults. It must come before a test edits any mask, as it would put the
        // defaults back.
        pellix_lebmap_reset(ch.get());
        page.assign(g.chunk, 0);
    }
};

TEST(LebmapMac, BuildThenApplyRestoresTagModeAndMask)
{
    // When a channel has both the randomizing and the alternate-map bit, randomizing wins: the
    // record gets the randomized mode and the LEB does not carry the alternate-map flag.
    const struct {
        const char* what;
        uint32_t layout_mode;
        uint16_t mode;
        uint8_t flags;
    } modes[] = {
        {"plain channel", 0, PELLIX_MAC_MODE_PLAIN, 0},
        {"alternate-map channel", PELLIX_LAYOUT_ALT_MAP, PELLIX_MAC_MODE_ALTERNATE, PELLIX_LEB_FLAG_ALT_PAGE_MAP},
        {"randomizing channel", PELLIX_LAYOUT_RANDOMIZE | PELLIX_LAYOUT_ALT_MAP, PELLIX_MAC_MODE_RANDOMIZED,
         PELLIX_LEB_FLAG_RANDOMIZED},
    };
    for (auto& m : modes) {
        SCOPED_TRACE(m.what);
        MacFixture f(Geo{}, m.layout_mode);
        nand_dev* dev = f.ch.get();
        pellix_lebmap_leb_record& rec = dev->lebmap->lebs[5];
        // Only the combined mask is changed here; building the record must carry it into the page,
        // since 0xBF is expected back on the other side.
        rec.combined_mask[0] = 0xBF;  // pad 6 of bank 0 gone
        ASSERT_EQ(pellix_lebmap_build_mac_page(dev, f.page.data(), 5), 0);
        const uint16_t tag = rec.tag;
        // 0 stands for "no tag" outside raw mode, so a generated tag must avoid it, and all ones
        // is excluded as well.
        EXPECT_NE(tag, 0);
        EXPECT_NE(tag, 0xFFFF);
        EXPECT_EQ(rec.flags, m.flags);
        // A fresh map (another start, its masks replayed from the event log)
        // learns tag, layout and bank 0's mask back.
        MacFixture g(Geo{}, m.layout_mode);
        g.ch->lebmap->lebs[5].combined_mask[0] = 0xBF;
        // Copies the combined mask into the plane masks, so the fresh map's starting point matches
        // what replaying the log would have left.
        pellix_lebmap_reset_leb(g.ch.get(), 5);
        ASSERT_EQ(pellix_lebmap_apply_mac(g.ch.get(), 5, f.page.data(), uint32_t(f.page.size())), 0);
        pellix_lebmap_leb_record& back = g.ch->lebmap->lebs[5];
        EXPECT_EQ(back.tag, tag);
        EXPECT_EQ(back.flags, m.flags);
        EXPECT_EQ(back.pad_mask[0][0], 0xBFu);
        // The parity position and capacity follow from the mask and the tag, so equal sizes show
        // that applying the record recomputed the bank.
        EXPECT_EQ(back.raw_page_bytes[0], rec.raw_page_bytes[0]);
    }
}

TEST(LebmapMac, DecodesWithPadsMissing)
{
    MacFixture f(Geo{});
    nand_dev* dev = f.ch.get();
    ASSERT_EQ(pellix_lebmap_build_mac_page(dev, f.page.data(), 2), 0);
    const uint16_t tag = dev->lebmap->lebs[2].tag;
    // Seven data pads, one replica each: kill six columns in different ways.
    const uint32_t s = 7, cw = dev->lebmap->mac->stored_bytes;
    // Replicas are interleaved by column: byte j of the replica on a pad sits at pad + j x 7.
    // Columns 0 and 3 become zeros, 1 and 4 become 0xFF, and 2 and 5 a byte pattern. Only column 6
    // survives, so a majority vote over the replicas could not recover the record.
    for (uint32_t pad = 0; pad < 6; pad++)
        for (uint32_t j = 0; j < cw; j++)
            f.page[pad + j * s] = pad % 3 == 0 ? 0 : pad % 3 == 1 ? 0xFF : uint8_t(j * 37 + pad);
    MacFixture g(Geo{});
    ASSERT_EQ(pellix_lebmap_apply_mac(g.ch.get(), 2, f.page.data(), uint32_t(f.page.size())), 0);
    EXPECT_EQ(g.ch->lebmap->lebs[2].tag, tag);
    EXPECT_FALSE(g.ch->lebmap->lebs[2].flags & PELLIX_LEB_FLAG_MAC_UNREADABLE);
}

TEST(LebmapMac, ErasedGarbageAndRefusedRecords)
{
    MacFixture f(Geo{});
    nand_dev* dev = f.ch.get();
    std::vector<uint8_t> ff(1024, 0xFF), junk(1024);
    for (uint32_t i = 0; i < junk.size(); i++) junk[i] = uint8_t(i * 131 + 7);
    // An erased page means no record was ever written, so it gets its own error code and leaves
    // the unreadable flag clear. This runs before the garbage case because that one sets the flag
    // on the same LEB.
    EXPECT_EQ(pellix_lebmap_apply_mac(dev, 1, ff.data(), 1024), -2);
    EXPECT_FALSE(dev->lebmap->lebs[1].flags & PELLIX_LEB_FLAG_MAC_UNREADABLE);
    EXPECT_EQ(pellix_lebmap_apply_mac(dev, 1, junk.data(), 1024), -22);
    EXPECT_TRUE(dev->lebmap->lebs[1].flags & PELLIX_LEB_FLAG_MAC_UNREADABLE);
    EXPECT_EQ(pellix_lebmap_apply_mac(dev, 99, ff.data(), 1024), -22) << "outside the map";
    // A randomized record on a channel that does not randomize is refused.
    MacFixture r(Geo{}, PELLIX_LAYOUT_RANDOMIZE);
    // This record is well formed and would decode; it is refused for its mode, because the
    // receiving channel could not read the LEB's data back.
    ASSERT_EQ(pellix_lebmap_build_mac_page(r.ch.get(), r.page.data(), 3), 0);
    EXPECT_EQ(pellix_lebmap_apply_mac(dev, 3, r.page.data(), 1024), -22);
    // A record whose bytes are too short for the replicas is unreadable.
    EXPECT_EQ(pellix_lebmap_apply_mac(dev, 3, r.page.data(), 100), -22);
}

TEST(LebmapMac, RawModeWritesTagZeroUnscrambled)
{
    MacFixture f(Geo{});
    nand_dev* dev = f.ch.get();
    dev->raw_mode = 1;
    ASSERT_EQ(pellix_lebmap_build_mac_page(dev, f.page.data(), 6), 0);
    EXPECT_EQ(dev->lebmap->lebs[6].tag, 0);
    // The layout says where the replicas lie in the page, so the codec can be called directly
    // here, without the checks the map applies to a decoded record.
    soft_ecc_layout layout = pellix_lebmap_mac_layout(dev, 6);
    pellix_lebmap_mac mac{};
    ASSERT_EQ(soft_ecc_decode(dev->lebmap->mac, f.page.data(), 1024, &mac, &layout, false, false, nullptr, nullptr), 0);
    EXPECT_EQ(mac.tag, 0);
    EXPECT_EQ(mac.mode, PELLIX_MAC_MODE_PLAIN);
    EXPECT_EQ(mac.pads, 0xFFu);
    // Outside raw mode a zero tag is refused; in raw mode it is the norm.
    MacFixture g(Geo{});
    // The same bytes are refused and then accepted with only raw_mode changed in between, so the
    // difference comes from the tag rule and not from decoding.
    EXPECT_EQ(pellix_lebmap_apply_mac(g.ch.get(), 6, f.page.data(), 1024), -22);
    g.ch->raw_mode = 1;
    EXPECT_EQ(pellix_lebmap_apply_mac(g.ch.get(), 6, f.page.data(), 1024), 0);
}

TEST(LebmapMac, MaskBits30And31AreNotCarried)
{
    Geo g;
    g.total_pads = 32;
    g.banks = 1;
    // With 31 data pads of 1200 bytes a bank page holds 34 chunks, or 34816 payload bytes, still
    // enough for the 1024 + 32,872 bytes page 0 must take.
    g.pad_page_bytes = 1200;
    MacFixture f(g);
    nand_dev* dev = f.ch.get();
    ASSERT_EQ(pellix_lebmap_build_mac_page(dev, f.page.data(), 1), 0);
    MacFixture h(g);
    ASSERT_EQ(pellix_lebmap_apply_mac(h.ch.get(), 1, f.page.data(), 1024), 0);
    // All 32 pads were usable when the record was built, yet bits 30 and 31 come back clear. A
    // reader of the record therefore cannot tell the state of those two pads from it.
    EXPECT_EQ(h.ch->lebmap->lebs[1].pad_mask[0][0], 0x3FFFFFFFu);
}

TEST(LebmapLayout, SetLebLayoutGrantsWhatTheChannelDoes)
{
    // A layout the channel cannot do falls back to a simpler one: randomized becomes alternate
    // where the channel has the alternate map, otherwise plain, and alternate becomes plain.
    // Callers must use the returned layout, not the one they asked for.
    struct Row {
        uint32_t channel, wanted, granted;
        uint8_t flags;
    } rows[] = {
        {0, PELLIX_LEB_LAYOUT_RANDOMIZED, PELLIX_LEB_LAYOUT_PLAIN, 0},
        {0, PELLIX_LEB_LAYOUT_ALTERNATE, PELLIX_LEB_LAYOUT_PLAIN, 0},
        {PELLIX_LAYOUT_ALT_MAP, PELLIX_LEB_LAYOUT_RANDOMIZED, PELLIX_LEB_LAYOUT_ALTERNATE,
         PELLIX_LEB_FLAG_ALT_PAGE_MAP},
        {PELLIX_LAYOUT_ALT_MAP, PELLIX_LEB_LAYOUT_PLAIN, PELLIX_LEB_LAYOUT_PLAIN, 0},
        {PELLIX_LAYOUT_RANDOMIZE, PELLIX_LEB_LAYOUT_RANDOMIZED, PELLIX_LEB_LAYOUT_RANDOMIZED,
         PELLIX_LEB_FLAG_RANDOMIZED},
        {PELLIX_LAYOUT_RANDOMIZE, PELLIX_LEB_LAYOUT_ALTERNATE, PELLIX_LEB_LAYOUT_PLAIN, 0},
    };
    for (auto& r : rows) {
        MacFixture f(Geo{}, r.channel);
        // Cleared first so the check below sees the call itself switch it on, which happens just
        // when plain is the layout granted, whether requested or reached by fallback.
        f.ch->lebmap->plain_option_on = 0;
        EXPECT_EQ(pellix_lebmap_set_leb_layout(f.ch.get(), 2, 0x1234, r.wanted), r.granted)
            << r.channel << " " << r.wanted;
        EXPECT_EQ(f.ch->lebmap->lebs[2].flags, r.flags);
        EXPECT_EQ(f.ch->lebmap->lebs[2].tag, 0x1234);
        EXPECT_EQ(f.ch->lebmap->plain_option_on, r.granted == PELLIX_LEB_LAYOUT_PLAIN);
    }
}

TEST(LebmapHeader, MadeFromTheChannelAndTheCopy)
{
    Geo g;
    g.planes = 2;
    Channel ch(g);
    ASSERT_EQ(pellix_lebmap_alloc(ch.get()), 0);
    pellix_lebmap* map = ch->lebmap;
    map->copy_leb[0] = 0;
    map->copy_leb[1] = 1;
    // Changes one plane mask of the LEB the header is made for, to show that the header takes its
    // masks from that LEB's record.
    map->lebs[1].pad_mask[1][1] = 0x7E;
    pellix_lebmap_header h;
    pellix_lebmap_make_header(ch.get(), 1, 20500, &h);
    EXPECT_EQ(h.revision, 7u);
    // 8 pads x 2 planes: chips are counted across the planes.
    EXPECT_EQ(h.chips_per_bank, 16u);
    EXPECT_EQ(h.banks, 2u);
    EXPECT_EQ(h.planes, 2u);
    EXPECT_EQ(h.blocks, 16u);
    EXPECT_EQ(h.write_date, 20500u);
    EXPECT_EQ(h.pad_masks[1][1], 0x7Eu);
    EXPECT_EQ(h.pad_masks[0][0], 0xFFu);
    pellix_lebmap_header_geometry geo = pellix_lebmap_geometry(ch.get());
    EXPECT_EQ(pellix_lebmap_header_check(&h, &geo, 1, nullptr), PELLIX_LEBMAP_CHECK_OK);
    // LEB 2 is not among the two copy LEBs, so the same header that passes for LEB 1 is rejected
    // when it is found there.
    EXPECT_EQ(pellix_lebmap_header_check(&h, &geo, 2, nullptr), PELLIX_LEBMAP_CHECK_NOT_A_COPY);
}

TEST(LebmapLayout, PageLayoutWordsTable)
{
    // A layout word holds the unit count in bits 0 to 14, a flag in bit 15, the start position in
    // bits 16 to 30 and the tag-present flag in bit 31. The position is the tag plus the offset in
    // units, kept to 15 bits so that it cannot spill into bit 31.
    constexpr uint32_t T = 0x1234, TAG = T << 16, HAS = 0x80000000u, F15 = 0x8000u;
    constexpr uint32_t PROG = talvex::card::nand_layout_program_reg, READ = talvex::card::nand_layout_read_reg;
    // Row 3 of a randomized LEB: (3 x 0x2F1B + 0x1D3) mod 2^15 = 0xF24.
    constexpr uint32_t SEED3 = 0xF24u << 16;
    // Offset 4, length 12 covers bytes 4 to 15. With a tag, the first unit gets its own word at T
    // and the second a word at T + 1; without one, a single word covers both units. A first read
    // size of 32 with offset 16, length 48 ends the first word at byte 32 (2 units at T + 2) and
    // leaves 4 units at T + 4. Length 300000 is 37500 units, split into 32767 and 4733.
    struct Row {
        const char* what;
        uint32_t channel;  // layout mode of the channel
        uint32_t wanted;  // layout of the LEB
        uint16_t tag;
        uint32_t offset, length, page;
        // Selects the register the words are meant for: the read register when set, the program
        // register when zero.
        int second;
        std::vector<pellix_layout_word> want;
        // Last and defaulted, so rows that do not override the first read size can leave it out.
        uint32_t first_read = 0;  // overridden first read size
    } rows[] = {
        {"plain: 8-byte units", 0, PELLIX_LEB_LAYOUT_PLAIN, T, 0, 4096, 0, 0, {{PROG, 512 | TAG | HAS}}},
        {"offset moves the position",
         0,
         PELLIX_LEB_LAYOUT_PLAIN,
         T,
         4096,
         8,
         0,
         1,
         {{READ, 1 | ((T + 512) << 16) | HAS}}},
        {"no tag: no tag bit, no leading word", 0, PELLIX_LEB_LAYOUT_PLAIN, 0, 4, 12, 0, 0, {{PROG, 2}}},
        {"inside the first unit: leading word",
         0,
         PELLIX_LEB_LAYOUT_PLAIN,
         T,
         4,
         12,
         0,
         0,
         {{PROG, 1 | TAG | HAS}, {PROG, 1 | ((T + 1) << 16) | HAS}}},
        {"inside a later unit: runs only",
         0,
         PELLIX_LEB_LAYOUT_PLAIN,
         T,
         20,
         12,
         0,
         0,
         {{PROG, 2 | ((T + 2) << 16) | HAS}}},
        {"inside an overridden first read size",
         0,
         PELLIX_LEB_LAYOUT_PLAIN,
         T,
         16,
         48,
         0,
         0,
         {{PROG, 2 | ((T + 2) << 16) | HAS}, {PROG, 4 | ((T + 4) << 16) | HAS}},
         32},
        {"override at offset 0: no leading word",
         0,
         PELLIX_LEB_LAYOUT_PLAIN,
         T,
         0,
         48,
         0,
         0,
         {{PROG, 6 | TAG | HAS}},
         32},
        {"override rounded up to whole units", 0, PELLIX_LEB_LAYOUT_PLAIN, T, 4, 12, 0, 0, {{PROG, 2 | TAG | HAS}}, 13},
        {"runs of at most 32,767 units",
         0,
         PELLIX_LEB_LAYOUT_PLAIN,
         T,
         0,
         300000,
         0,
         0,
         {{PROG, 32767 | TAG | HAS}, {PROG, 4733 | (((T + 32767) & 0x7FFF) << 16) | HAS}}},
        {"randomized: row seed",
         PELLIX_LAYOUT_RANDOMIZE,
         PELLIX_LEB_LAYOUT_RANDOMIZED,
         T,
         4096,
         4096,
         6,
         0,
         {{PROG, 512 | (((T + 0xF24 + 512) & 0x7FFF) << 16) | HAS}}},
        {"randomized page 7 is row 3 too",
         PELLIX_LAYOUT_RANDOMIZE,
         PELLIX_LEB_LAYOUT_RANDOMIZED,
         T,
         0,
         8,
         7,
         0,
         {{PROG, 1 | (SEED3 + TAG) | HAS}}},
        {"alternate map, plain LEB: chunk units, bit 15",
         PELLIX_LAYOUT_ALT_MAP,
         PELLIX_LEB_LAYOUT_PLAIN,
         T,
         2048,
         3000,
         0,
         0,
         {{PROG, 3 | F15 | ((T + 256) << 16) | HAS}}},
        {"alternate map, alternate LEB: chunk divisor",
         PELLIX_LAYOUT_ALT_MAP,
         PELLIX_LEB_LAYOUT_ALTERNATE,
         T,
         2048,
         1024,
         0,
         0,
         {{PROG, 1 | ((T + 2) << 16) | HAS}}},
        {"alternate LEB on a randomizing channel: bit 15",
         PELLIX_LAYOUT_ALT_MAP | PELLIX_LAYOUT_RANDOMIZE,
         PELLIX_LEB_LAYOUT_ALTERNATE,
         T,
         0,
         1024,
         0,
         0,
         {{PROG, 1 | F15 | TAG | HAS}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        MacFixture f(Geo{}, r.channel);
        nand_dev* dev = f.ch.get();
        // Asserted because a fallback to another layout would silently test the wrong row. The
        // layout must be set before asking for words, as it decides the unit size and the seed.
        ASSERT_EQ(pellix_lebmap_set_leb_layout(dev, 4, r.tag, r.wanted), r.wanted);
        pellix_layout_word out[8] = {};
        uint32_t n =
            pellix_lebmap_page_layout_words(dev, 4, r.offset, r.length, r.page, r.second, out, 8, r.first_read);
        ASSERT_EQ(n, r.want.size());
        for (uint32_t i = 0; i < n; i++) {
            EXPECT_EQ(out[i].reg, r.want[i].reg) << i;
            EXPECT_EQ(out[i].value, r.want[i].value)
                << i << std::hex << " got 0x" << out[i].value << " want 0x" << r.want[i].value;
        }
        // Nothing in raw mode, nothing outside the map.
        dev->raw_mode = 1;
        EXPECT_EQ(pellix_lebmap_page_layout_words(dev, 4, r.offset, r.length, r.page, r.second, out, 8), 0u);
        dev->raw_mode = 0;
        EXPECT_EQ(pellix_lebmap_page_layout_words(dev, 16, r.offset, r.length, r.page, r.second, out, 8), 0u);
    }
}

}  // namespace

namespace {

// DMA-visible buffers described by one scatter/gather list, in order.
struct SgData {
    std::vector<void*> bufs;
    kvkl_sgl* sgl = kvkl_sgl_alloc(16);
    void add(const uint8_t* src, uint32_t len)
    {
        void* b = kvkl_malloc(len, KVKL_TAG_VALUE);
        std::memcpy(b, src, len);
        bufs.push_back(b);
        EXPECT_EQ(kvkl_sgl_map_buffer(sgl, b, len), 0);
    }
    ~SgData()
    {
        // The list goes first because its elements refer to the buffers. It does not own them, so
        // they are freed here with the same tag they were allocated with.
        kvkl_sgl_free(sgl);
        for (void* b : bufs) kvkl_free_tag(b, KVKL_TAG_VALUE);
    }
};

}  // namespace

TEST(LebmapMac, DecodeRequestTable)
{
    MacFixture f(Geo{});
    nand_dev* dev = f.ch.get();
    ASSERT_EQ(pellix_lebmap_build_mac_page(dev, f.page.data(), 4), 0);
    std::vector<uint8_t> broken = f.page;
    // Every replica column garbled: nothing can correct it.
    for (uint32_t i = 0; i < 7 * dev->lebmap->mac->stored_bytes; i++) broken[i] = uint8_t(i * 131 + 7);
    const uint8_t* good = f.page.data();
    // The result is 1 only when a full 1024-byte record can be gathered from the list and decoded,
    // and the request starts at the beginning of the LEB. The five-piece row adds up to exactly
    // 1024, while 1023 bytes are refused even though one replica would be enough to decode.
    struct Case {
        const char* name;
        const uint8_t* data;
        std::vector<uint32_t> pieces;  // element lengths, in order
        uint32_t offset;  // request's offset in the LEB
        int want;
    } cases[] = {
        {"whole record", good, {1024}, 0, 1},
        {"split over elements", good, {1, 299, 300, 17, 407}, 0, 1},
        {"request longer than the record", good, {1024, 512}, 0, 1},
        {"truncated", good, {1023}, 0, 0},
        {"truncated over elements", good, {500, 400}, 0, 0},
        {"empty list", good, {}, 0, 0},
        {"corrupted beyond correction", broken.data(), {1024}, 0, 0},
        {"not read from offset 0", good, {1024}, 4096, 0},
    };
    std::vector<uint8_t> tail(512, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SgData sg;
        uint32_t at = 0;
        for (uint32_t len : c.pieces) {
            // Pieces starting at or past byte 1024 are filled from the zero tail. A piece that
            // starts before 1024 must also end by 1024, or the copy would read beyond the page;
            // the rows keep to this.
            sg.add(at < 1024 ? c.data + at : tail.data(), len);
            at += len;
        }
        auto req = std::make_unique<pellix_request>();
        req->addr = pellix_addr_make(4, c.offset);
        req->length = 1 << 20;  // a length the request claims is never used
        req->sgl = sg.sgl;
        EXPECT_EQ(pellix_lebmap_decode_request_mac(dev, req.get()), c.want);
    }
    // An element that points at no memory makes the list unusable.
    SgData sg;
    sg.add(good, 1024);
    sg.sgl->elems[0].paddr = 0;
    auto req = std::make_unique<pellix_request>();
    req->addr = pellix_addr_make(4, 0);
    req->sgl = sg.sgl;
    EXPECT_EQ(pellix_lebmap_decode_request_mac(dev, req.get()), 0);
    req->sgl = nullptr;
    EXPECT_EQ(pellix_lebmap_decode_request_mac(dev, req.get()), 0);
    req->addr = pellix_addr_make(99, 0);
    EXPECT_EQ(pellix_lebmap_decode_request_mac(dev, req.get()), 0) << "outside the map";
}

TEST(KvklSgl, CopyOutBounds)
{
    std::vector<uint8_t> src(150);
    // Source bytes run from 1 to 150, so none equals the 0xEE filler and any stray write shows up.
    for (uint32_t i = 0; i < src.size(); i++) src[i] = uint8_t(i + 1);
    SgData sg;
    sg.add(src.data(), 100);
    sg.add(src.data() + 100, 50);
    // The list holds 150 bytes in elements of 100 and 50, so offset 90, length 20 crosses the
    // boundary. An empty range is accepted at offset 150 but not at 151. In the last two rows
    // offset + length wraps to 1 in 32 bits, so a plain comparison of the sum would let them
    // through.
    struct Case {
        uint32_t offset, len;
        int want;
    } cases[] = {
        {0, 150, 0},   {90, 20, 0},   {149, 1, 0},   {150, 0, 0},           {0, 0, 0},
        {149, 2, -22}, {0, 151, -22}, {151, 0, -22}, {0xFFFFFFFFu, 2, -22}, {2, 0xFFFFFFFFu, -22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.len);
        std::vector<uint8_t> dst(160, 0xEE);
        const uint32_t room = c.want == 0 ? c.len : 0;  // failing cases must not touch dst
        EXPECT_EQ(kvkl_sgl_copy_out(sg.sgl, c.offset, dst.data(), c.len), c.want);
        for (uint32_t i = 0; i < room; i++) ASSERT_EQ(dst[i], src[c.offset + i]);
        // For a failing case room is 0, so this checks that the first byte was left alone;
        // otherwise it checks the byte just past the copy. The 10 spare bytes keep the index in
        // bounds for the 150-byte case.
        EXPECT_EQ(dst[room], 0xEE) << "nothing past the range";
    }
    std::vector<uint8_t> dst(150);
    // Malformed lists and elements without memory.
    kvkl_sgl_elem saved = sg.sgl->elems[1];
    sg.sgl->elems[1].paddr = 0;
    EXPECT_EQ(kvkl_sgl_copy_out(sg.sgl, 0, dst.data(), 100), 0) << "the bad element is not crossed";
    EXPECT_EQ(kvkl_sgl_copy_out(sg.sgl, 90, dst.data(), 20), -14);
    sg.sgl->elems[1] = saved;
    // Unlike the zero address, this one looks plausible, so the copy has to find out that nothing
    // is mapped there and return an error instead of faulting.
    sg.sgl->elems[1].paddr = 0xFFFF'FFFF'0000'0000ull;  // no memory is mapped there
    EXPECT_EQ(kvkl_sgl_copy_out(sg.sgl, 90, dst.data(), 20), -14);
    sg.sgl->elems[1] = saved;
    // An element count above the capacity makes the whole list invalid, even for one byte that
    // lies in the intact first element. The count is put back afterwards so the null-pointer check
    // on dst is tested with a valid list.
    sg.sgl->num_elems = sg.sgl->max_elems + 1;
    EXPECT_EQ(kvkl_sgl_copy_out(sg.sgl, 0, dst.data(), 1), -22);
    sg.sgl->num_elems = 2;
    EXPECT_EQ(kvkl_sgl_copy_out(nullptr, 0, dst.data(), 1), -22);
    EXPECT_EQ(kvkl_sgl_copy_out(sg.sgl, 0, nullptr, 1), -22);
}
