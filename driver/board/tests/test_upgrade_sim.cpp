// Upgrade of old media on simulated cards: an old-format card (the factory
// variant) has its old map found and its replaced chips recovered, its erase
// counts and NV data taken from the old erase-block headers; the preserved
// map written after the format carries the replaced chips, and the card then
// starts normally. A power cut while the preserved map is written loses
// neither the replaced chips nor the old NV data.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "driver/board/board_chan.h"
#include "talvex/le_bytes.h"
#include "driver/board/lebmap.h"
#include "driver/board/mel.h"
#include "driver/board/nvdata.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/board/upgrade.h"
#include "driver/channel/geometry.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/platform/services/kvkl_mem.h"
#include "talvex/card_consts.h"
#include "driver/tests/rig/lebmap_card.h"
#include "sim/board/old_media.h"
#include "sim/nand/channel.h"

namespace {

namespace old = talvex::sim::board;

// What the card layer tells channel set-up of a card whose MID is MID1.
void mid1_card(sim_chan* sc) { sc->dev->setup_in.old_format = 1; }

struct Pipe {
    std::unique_ptr<pellix_pipeline> p = std::make_unique<pellix_pipeline>();
    explicit Pipe(nand_dev* dev)
    {
        std::strcpy(p->name, "kcd0");
        p->channel_count = 1;
        p->channels[0] = dev;
        p->mid.old_format = 1;
    }
    ~Pipe() { pellix_nvdata_free(p.get()); }
    const pellix_nvdata_block& block() const { return static_cast<pellix_nvdata*>(p->nv_data)->block; }
};

// The chip the factory's old event log replaced, on every LEB: its pad on bank 0.
constexpr uint32_t kReplacedChip = old::old_replaced_pad;

// What the factory wrote into LEB 2 + i's old NV data (sim/board/old_media.cpp).
constexpr uint64_t kCreated = 1600000000ull;

// The erase counts and NV data the old headers carry, as NV data
// initialisation and the upgrade's scan leave them.
void expect_old_history(nand_dev* dev, const Pipe& pipe)
{
    const uint32_t newest = old::old_data_lebs;  // update counts 1 .. 8: the last LEB's wins
    const pellix_nvdata_block& b = pipe.block();
    EXPECT_EQ(b.magic, PELLIX_NVDATA_MAGIC | PELLIX_NVDATA_VERSION);
    EXPECT_EQ(b.update_count, 2u);  // a fresh block, then loaded once
    EXPECT_EQ(b.created, kCreated);
    EXPECT_EQ(b.updated, kCreated + 86400ull * newest);
    EXPECT_EQ(b.phys_written, (1ull << 30) * newest);
    EXPECT_EQ(b.logical_written, (1ull << 29) * newest);
    // What the channel read since its start (the scan among it) is added.
    EXPECT_GE(b.phys_read, (1ull << 28) * newest);
    EXPECT_LT(b.phys_read, (1ull << 28) * newest + (64ull << 20));
    EXPECT_EQ(b.logical_read, (1ull << 27) * newest);
    EXPECT_EQ(b.target_date, kCreated + 5 * 31536000ull);
    EXPECT_EQ(b.start_date, kCreated);
    // Erase counts 10 .. 17 in LEBs 2 .. 9; their average (13) in every other
    // data LEB below the last.
    for (uint32_t leb = 0; leb + 1 < dev->num_erase_blocks; leb++) {
        if (dev->lebmap->lebs[leb].role != PELLIX_LEB_ROLE_DATA) continue;
        const bool data = leb >= old::old_first_data_leb && leb < old::old_first_data_leb + old::old_data_lebs;
        EXPECT_EQ(pellix_eb_info_get(dev, leb)->erase_count, data ? 10 + leb - old::old_first_data_leb : 13u)
            << "LEB " << leb;
    }
}

// Bank 0 of every LEB has lost the replaced pad; the event log says why.
void expect_preserved(nand_dev* dev)
{
    pellix_lebmap* map = dev->lebmap;
    for (uint32_t leb = 0; leb < map->blocks; leb++)
        EXPECT_EQ(map->lebs[leb].pad_mask[0][0] >> kReplacedChip & 1, 0u) << "LEB " << leb;
    const std::vector<uint8_t> ents = lebmap_card_entities(dev);
    uint32_t retirements = 0;
    for (size_t at = 0; at + 4 <= ents.size();) {
        const uint16_t code = le::get16(&ents[at]), size = le::get16(&ents[at + 2]);
        if (size < 4) break;
        if (code == PELLIX_MEL_RETIREMENT) {
            retirements++;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ents[at + 6]), 7), "upgrade");
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ents[at + 14]), 8), "preserve");
            EXPECT_EQ(le::get32(&ents[at + 22]), 1u);  // one chip
            EXPECT_EQ(le::get16(&ents[at + 26]), kReplacedChip);
        }
        at += size;
    }
    EXPECT_EQ(retirements, map->blocks);
}

TEST(UpgradeSim, OldFormatCardIsUpgradedAndThenStartsNormally)
{
    lebmap_card card("old-format", {}, mid1_card);
    ASSERT_EQ(card.sc->start_rc, 0) << "the channel runs without a map until the format";
    nand_dev* dev = card.dev();
    pellix_lebmap* map = dev->lebmap;
    EXPECT_EQ(dev->attach_disabled, 1u);
    EXPECT_EQ(map->old_map_pending, 1u);
    EXPECT_EQ(pellix_board_chan_view(dev).upgrade_old_revision, 4u);
    EXPECT_EQ(pellix_board_chan_view(dev).upgrade_11bit, 0u) << "ordinary media";
    ASSERT_NE(pellix_board_chan_view(dev).upgrade_replaced, nullptr);
    for (uint32_t leb = 0; leb < map->blocks; leb++) {
        const uint32_t* bits = pellix_board_chan_view(dev).upgrade_replaced + leb * PELLIX_UPGRADE_BITMAP_WORDS;
        EXPECT_EQ(bits[0], 1u << kReplacedChip) << "LEB " << leb;
        for (uint32_t w = 1; w < PELLIX_UPGRADE_BITMAP_WORDS; w++) EXPECT_EQ(bits[w], 0u);
    }
    {
        pellix_count_set(dev->bytes_appended, 0);  // the card's monitor reads them meanwhile
        pellix_count_set(dev->bytes_read, 0);
        Pipe pipe(dev);
        ASSERT_EQ(pellix_nvdata_init(pipe.p.get()), 0);
        expect_old_history(dev, pipe);
    }

    // What the format start does first.
    ASSERT_EQ(pellix_upgrade_write_lebmap(dev), 0);
    EXPECT_EQ(map->old_map_pending, 0u);
    EXPECT_EQ(pellix_board_chan_view(dev).upgrade_replaced, nullptr);
    EXPECT_EQ(map->is_new, 0u);
    lebmap_card_expect_copies_good(dev);
    expect_preserved(dev);

    // The next start loads the new map, no upgrade pending.
    card.restart(mid1_card);
    ASSERT_EQ(card.sc->start_rc, 0);
    dev = card.dev();
    EXPECT_EQ(dev->attach_disabled, 0u);
    EXPECT_EQ(dev->lebmap->old_map_pending, 0u);
    EXPECT_EQ(dev->lebmap->is_new, 0u);
    EXPECT_EQ(dev->lebmap->copy_leb[0], 0u);
    EXPECT_EQ(dev->lebmap->copy_leb[1], 1u);
    lebmap_card_expect_copies_good(dev);
    expect_preserved(dev);
    // Until the format has written today's NV data, the old headers still
    // give the history.
    pellix_count_set(dev->bytes_appended, 0);  // the card's monitor reads them meanwhile
    pellix_count_set(dev->bytes_read, 0);
    Pipe pipe(dev);
    ASSERT_EQ(pellix_nvdata_init(pipe.p.get()), 0);
    expect_old_history(dev, pipe);
}

// The old map header's second form (its magic at byte 36, none at byte 0)
// is found as the first is: the same revision, the replaced chips, the upgrade
// pending.
TEST(UpgradeSim, TheOldMapsSecondFormIsFound)
{
    lebmap_card card("old-format-map2", {}, mid1_card);
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    EXPECT_EQ(dev->attach_disabled, 1u);
    EXPECT_EQ(dev->lebmap->old_map_pending, 1u);
    EXPECT_EQ(pellix_board_chan_view(dev).upgrade_old_revision, 4u);
    ASSERT_NE(pellix_board_chan_view(dev).upgrade_replaced, nullptr);
    EXPECT_EQ(pellix_board_chan_view(dev).upgrade_replaced[0], 1u << kReplacedChip);
}

// Whatever NAND operation of the preserved map's write the power fails at,
// the next start either finds the old map again (its replaced chips
// recovered) or loads the new one with them; the old history is read again.
TEST(UpgradeSim, PowerCutWhileThePreservedMapIsWrittenLosesNothing)
{
    bool completed = false;
    for (uint32_t cut = 1; !completed && cut < 40; cut++) {
        SCOPED_TRACE("cut at operation " + std::to_string(cut));
        lebmap_card card("old-format", {}, mid1_card);
        ASSERT_EQ(card.sc->start_rc, 0);
        nand_dev* dev = card.dev();
        ASSERT_EQ(dev->lebmap->old_map_pending, 1u);
        auto* nand = card.nand();
        nand->faults().cut_at_op = nand->nand_ops() + cut;
        std::atomic<bool> done{false};
        std::thread writer([&] {
            pellix_upgrade_write_lebmap(dev);
            done = true;
        });
        ASSERT_TRUE(sim_wait([&] { return done.load() || card.dead(); }));
        const bool cut_fired = card.dead();
        if (cut_fired) card.lose_power();
        writer.join();
        completed = !cut_fired;

        card.restart(mid1_card);
        ASSERT_EQ(card.sc->start_rc, 0);
        dev = card.dev();
        if (dev->lebmap->old_map_pending) {
            EXPECT_EQ(dev->attach_disabled, 1u);
            ASSERT_NE(pellix_board_chan_view(dev).upgrade_replaced, nullptr);
            for (uint32_t leb = 0; leb < dev->lebmap->blocks; leb++)
                EXPECT_EQ(pellix_board_chan_view(dev).upgrade_replaced[leb * PELLIX_UPGRADE_BITMAP_WORDS],
                          1u << kReplacedChip);
        } else {
            EXPECT_EQ(dev->attach_disabled, 0u);
            lebmap_card_expect_copies_good(dev);
            expect_preserved(dev);
        }
        pellix_count_set(dev->bytes_appended, 0);  // the card's monitor reads them meanwhile
        pellix_count_set(dev->bytes_read, 0);
        Pipe pipe(dev);
        ASSERT_EQ(pellix_nvdata_init(pipe.p.get()), 0);
        expect_old_history(dev, pipe);
    }
    EXPECT_TRUE(completed) << "the write never ran to its end";
}

// ---- the old media event log, written by the test into one LEB --------------------

// An old map in `leb`: page 0 its identity area (or none) and header, pages
// 1.. the given old event log bytes; laid out and scrambled as the old format
// does (parity on the last pad, data from byte 64 scrambled at its offset).
void write_old_map(nand_dev* dev, uint32_t leb, bool identity, const std::vector<std::vector<uint8_t>>& log)
{
    pellix_lebmap* map = dev->lebmap;
    uint64_t word = 0;
    uint16_t tag = 0;
    if (identity) {
        for (word = 0x1234500000000000ull;; word++) {
            tag = uint16_t((word & 0x7FFF) | 0x8000);
            if (tag % dev->total_pads == 0) break;
        }
    }
    pellix_lebmap_set_leb_layout(dev, leb, tag, PELLIX_LEB_LAYOUT_PLAIN);
    for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, leb, &map->lebs[leb]);
    ASSERT_EQ(varkel_sync_erase(dev, leb, nullptr, 0), 0);
    for (uint32_t p = 0; p <= log.size(); p++) {
        const uint32_t bytes = pellix_page_payload_bytes(dev, leb, p);
        const uint32_t at = pellix_page_start_offset(dev, leb, p);
        std::vector<uint8_t> page(bytes, 0xFF);
        uint32_t from = 0;
        if (p == 0) {
            std::fill(page.begin(), page.end(), 0);
            uint8_t* h = page.data();
            if (identity) {
                le::put64(h, word);
                le::put64(h + 8, ~word ^ talvex::card::old_identity_check);
                h += 64;
                from = 64;
            }
            le::put64(h, 0x0123456789abcdefull);
            le::put32(h + 8, 3);  // revision
            le::put32(h + 12, leb);  // primary
            le::put32(h + 16, leb + 1);  // shadow
        } else {
            std::copy(log[p - 1].begin(), log[p - 1].end(), page.begin());
        }
        if (tag) pellix_old_scramble(page.data() + from, bytes - from, at + from, tag);
        // Programs take the channel's own (mapped) memory.
        auto* buf = static_cast<uint8_t*>(kvkl_zalloc(bytes, KVKL_TAG_KOBJ));
        std::memcpy(buf, page.data(), bytes);
        const int rc = varkel_sync_page_program(dev, pellix_addr_make(leb, at), buf, bytes);
        kvkl_free(buf);
        ASSERT_EQ(rc, 0);
    }
    pellix_lebmap_reset_leb_layout(dev, leb);
    for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, leb, &map->lebs[leb]);
}

// Old event log entities.
using bytes = std::vector<uint8_t>;
bytes entity(uint32_t code, uint32_t size, uint32_t count, const std::vector<uint16_t>& words)
{
    // An impossible size stands in a header of its own.
    bytes e(size < 8 || size > PELLIX_OLD_ENTITY_MAX ? 8 : size, 0);
    le::put32(&e[0], code);
    le::put32(&e[4], size);
    if (e.size() >= 12) le::put32(&e[8], count);
    for (size_t i = 0; i < words.size() && 12 + 2 * i + 2 <= e.size(); i++) le::put16(&e[12 + 2 * i], words[i]);
    return e;
}
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
bytes end_of_log() { return bytes{0xFF, 0xFF, 0xFF, 0xFF}; }
bytes end_of_page() { return bytes{0x21, 0x21, 0x00, 0x03}; }

TEST(UpgradeSim, OldEventLogReplacementsAreRecoveredAsTheirRecordsSay)
{
    struct Chip {
        uint32_t leb, chip;
    };
    struct Case {
        const char* name;
        bool identity;
        // Pages 1.. of the old map; a page given shorter than its payload is
        // erased after it. `fill` pads page 1 with a filler entity to this
        // many bytes first (0: none).
        uint32_t fill;
        std::vector<bytes> pages;
        int rc;
        std::vector<Chip> marked;  // LEB 65535: every LEB
    };
    const uint32_t every = PELLIX_LEB_NONE;
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    const uint32_t pads = dev->total_pads, planes = dev->planes;
    const uint32_t page1 = pellix_page_payload_bytes(dev, 5, 1);
    ASSERT_GE(dev->banks, 2u);
    const std::vector<Case> cases = {
        {"a pad replaced on banks 0 and 1",
         true,
         0,
         {cat({entity(0x01000003, 18, 1, {3, 0x3, 0}), end_of_log()})},
         0,
         {{every, 3}, {every, planes * pads + 3}}},
        {"no identity record: the header starts the erase block",
         false,
         0,
         {cat({entity(0x01000002, 16, 1, {7, uint16_t(9 * planes)}), end_of_log()})},
         0,
         {{9, 7}}},
        {"chip 480 is reported and not marked",
         true,
         0,
         {cat({entity(0x01000001, 28, 2, {0, 480, uint16_t(6 * planes), 0, 0, 4, uint16_t(6 * planes), 0}),
               end_of_log()})},
         0,
         {{6, 4}}},
        {"an entity that continues on the next page", true, page1 - 6, {bytes{}, cat({end_of_log()})}, 0, {{11, 5}}},
        {"the page's end drops the rest of it",
         true,
         0,
         {cat({end_of_page(), entity(0x01000002, 16, 1, {1, uint16_t(3 * planes)}), end_of_log()}),
          cat({entity(0x01000002, 16, 1, {2, uint16_t(4 * planes)}), end_of_log()})},
         0,
         {{4, 2}}},
        {"an LEB outside the map and other classes are passed over",
         true,
         0,
         {cat({entity(0x01000002, 16, 1, {1, 0xFFF0}), entity(0x02000002, 16, 1, {1, uint16_t(3 * planes)}),
               end_of_log()})},
         0,
         {}},
        {"a count beyond the entity's size reads what it holds",
         true,
         0,
         {cat({entity(0x01000002, 16, 100, {8, uint16_t(2 * planes)}), end_of_log()})},
         0,
         {{2, 8}}},
        {"an impossibly small entity", true, 0, {cat({entity(0x01000002, 4, 0, {}), end_of_log()})}, -22, {}},
        {"an impossibly large entity", true, 0, {cat({entity(0x01000002, 2049, 0, {}), end_of_log()})}, -22, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bytes> pages = c.pages;
        if (c.fill) {
            // Filler to `fill` bytes, then a replacement of chip 5 in LEB 11
            // whose last bytes fall on page 2.
            bytes p1;
            for (uint32_t n = c.fill; n;) {
                const uint32_t k = n > 2 * PELLIX_OLD_ENTITY_MAX ? PELLIX_OLD_ENTITY_MAX
                                   : n > PELLIX_OLD_ENTITY_MAX   ? n / 2
                                                                 : n;
                const bytes f = entity(0x02000001, k, 0, {});
                p1.insert(p1.end(), f.begin(), f.end());
                n -= k;
            }
            bytes e = entity(0x01000002, 16, 1, {5, uint16_t(11 * planes)});
            p1.insert(p1.end(), e.begin(), e.begin() + 6);
            pages[0] = p1;
            pages[1].insert(pages[1].begin(), e.begin() + 6, e.end());
        }
        write_old_map(dev, 5, c.identity, pages);
        uint8_t buf[PELLIX_OLD_IDENTITY_BYTES + PELLIX_OLD_MAP_HEADER_BYTES];
        uint16_t tag = 0;
        kvkl_fast_mutex_lock(&dev->lebmap->mutex);
        ASSERT_EQ(pellix_upgrade_find_old_map(dev, 5, &tag, buf), 0);
        EXPECT_EQ(tag != 0, c.identity);
        EXPECT_EQ(pellix_board_chan_view(dev).upgrade_old_revision, 3u);
        const int rc = upgrade_process_old_leb_map(dev, 5, tag);
        kvkl_fast_mutex_unlock(&dev->lebmap->mutex);
        EXPECT_EQ(rc, c.rc);
        if (rc) {
            EXPECT_EQ(pellix_board_chan_view(dev).upgrade_replaced, nullptr) << "a failed recovery keeps no bitmap";
            continue;
        }
        ASSERT_NE(pellix_board_chan_view(dev).upgrade_replaced, nullptr);
        for (uint32_t leb = 0; leb < dev->lebmap->blocks; leb++) {
            for (uint32_t chip = 0; chip < PELLIX_MEL_PAD_INDEXES; chip++) {
                bool want = false;
                for (const Chip& m : c.marked) want |= m.chip == chip && (m.leb == every || m.leb == leb);
                const uint32_t* bits = pellix_board_chan_view(dev).upgrade_replaced + leb * PELLIX_UPGRADE_BITMAP_WORDS;
                EXPECT_EQ((bits[chip / 32] >> (chip % 32) & 1) != 0, want) << "LEB " << leb << " chip " << chip;
            }
        }
        dev->lebmap->old_map_pending = 0;
    }
}

// Media written with the 11-bit code: the probe tells it from ordinary and
// erased media, and reads of it come back corrected codeword by codeword.
TEST(UpgradeSim, ElevenBitMediaIsRecognisedAndReadThroughItsCode)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    pellix_lebmap* map = dev->lebmap;
    std::unique_ptr<soft_ecc, void (*)(soft_ecc*)> codec(soft_ecc_create_channel(), soft_ecc_destroy);
    ASSERT_TRUE(codec);
    // Two codewords: 224 data bytes each, a few bits of each flipped.
    uint8_t good[2][PELLIX_OLD_CODEWORD_BYTES];
    for (uint32_t c = 0; c < 2; c++) {
        for (uint32_t i = 0; i < PELLIX_OLD_CODEWORD_DATA; i++) good[c][i] = uint8_t(c * 101 + i * 7);
        ASSERT_EQ(soft_ecc_encode_block(codec.get(), good[c]), 0);
    }
    auto program = [&](uint32_t leb, const bytes& head) {
        ASSERT_EQ(varkel_sync_erase(dev, leb, nullptr, 0), 0);
        const uint32_t n = pellix_page_payload_bytes(dev, leb, 0);
        auto* buf = static_cast<uint8_t*>(kvkl_malloc(n, KVKL_TAG_KOBJ));
        std::memset(buf, 0xFF, n);
        std::memcpy(buf, head.data(), head.size());
        const int rc = varkel_sync_page_program(dev, pellix_addr_make(leb, 0), buf, n);
        kvkl_free(buf);
        ASSERT_EQ(rc, 0);
    };
    bytes eleven(good[0], good[0] + PELLIX_OLD_CODEWORD_BYTES);
    eleven.insert(eleven.end(), good[1], good[1] + PELLIX_OLD_CODEWORD_BYTES);
    for (uint32_t b : {5u, 900u, 1777u}) eleven[b / 8] ^= uint8_t(1u << (b % 8));
    for (uint32_t b : {240u * 8 + 3, 240u * 8 + 1500}) eleven[b / 8] ^= uint8_t(1u << (b % 8));
    bytes ordinary(512);
    for (uint32_t i = 0; i < ordinary.size(); i++) ordinary[i] = uint8_t(i * 13 + 5);

    // The channel made its own decoder of the old code at initialisation.
    ASSERT_NE(pellix_board_chan_view(dev).old_media_ecc, nullptr);
    kvkl_fast_mutex_lock(&map->mutex);
    {
        pellix_old_layout l7(dev, 7), l8(dev, 8), l9(dev, 9);
        program(7, eleven);
        program(9, ordinary);
        ASSERT_EQ(varkel_sync_erase(dev, 8, nullptr, 0), 0);
        uint8_t cw[PELLIX_OLD_CODEWORD_BYTES];
        EXPECT_EQ(pellix_upgrade_probe_11bit(dev, 8, cw), -22) << "erased: undecided";
        EXPECT_EQ(pellix_upgrade_probe_11bit(dev, 9, cw), -1) << "ordinary data is no codeword";
        EXPECT_EQ(pellix_board_chan_view(dev).upgrade_11bit, 0u);
        EXPECT_EQ(pellix_upgrade_probe_11bit(dev, 7, cw), 0);
        EXPECT_EQ(pellix_board_chan_view(dev).upgrade_11bit, 1u);
        pellix_board_chan_of(dev)->upgrade_probed = 1;
        uint8_t out[2 * PELLIX_OLD_CODEWORD_DATA];
        ASSERT_EQ(pellix_upgrade_read(dev, 7, out, sizeof out, sizeof out), 0);
        EXPECT_EQ(std::memcmp(out, good[0], PELLIX_OLD_CODEWORD_DATA), 0);
        EXPECT_EQ(std::memcmp(out + PELLIX_OLD_CODEWORD_DATA, good[1], PELLIX_OLD_CODEWORD_DATA), 0);
        EXPECT_EQ(pellix_upgrade_read(dev, 7, out, sizeof out + 1, sizeof out), -22) << "two codewords at most";
    }
    kvkl_fast_mutex_unlock(&map->mutex);
}

// ---- old records --------------------------------------------------------------------

TEST(UpgradeRecords, OldNvDataIsUsableOnlyWithinItsLimits)
{
    struct Case {
        const char* name;
        uint32_t magic;
        uint64_t count;
        uint32_t counter_at;  // a byte counter set to `counter` (0: none)
        uint64_t counter;
        uint32_t governor;
        bool valid;
    };
    const uint64_t max = 0x0AF0F59F74EB0000ull;
    const Case cases[] = {
        {"version 4", 0xc0ffee04, 7, 28, max, 15, true},
        {"another magic", 0xc0ffef04, 7, 0, 0, 0, false},
        {"update count 0", 0xc0ffee04, 0, 0, 0, 0, false},
        {"update count all ones", 0xc0ffee04, ~0ull, 0, 0, 0, false},
        {"physical written beyond the limit", 0xc0ffee04, 7, 28, max + 1, 0, false},
        {"logical written beyond the limit", 0xc0ffee04, 7, 36, max + 1, 0, false},
        {"physical read beyond the limit", 0xc0ffee04, 7, 44, max + 1, 0, false},
        {"logical read is not checked", 0xc0ffee04, 7, 52, ~0ull, 0, true},
        {"governor flags 16 from version 4", 0xc0ffee04, 7, 0, 0, 16, false},
        {"governor flags not checked before version 4", 0xc0ffee03, 7, 0, 0, 16, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t nv[88] = {};
        le::put32(nv, c.magic);
        le::put64(nv + 4, c.count);
        if (c.counter_at) le::put64(nv + c.counter_at, c.counter);
        le::put32(nv + 64, c.governor);
        EXPECT_EQ(pellix_nvdata_old_valid(nv), c.valid);
    }
}

TEST(UpgradeRecords, OldIdentityRecordGivesTheOldTag)
{
    struct Case {
        const char* name;
        uint64_t word, check;
        bool present;
        uint16_t tag;
    };
    const uint64_t k = talvex::card::old_identity_check;
    const Case cases[] = {
        {"tag word", 0x1234567890ABCDEFull, ~0x1234567890ABCDEFull ^ k, true, 0xCDEF},
        {"high bit of the tag is always set", 0x0000000000000005ull, ~0x5ull ^ k, true, 0x8005},
        {"zero tag word", 0, k, true, 0},
        {"check of another word", 0x1234567890ABCDEFull, ~0x1234567890ABCDEEull ^ k, false, 0},
        {"erased", ~0ull, ~0ull, false, 0},
        {"zeros", 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t area[16];
        le::put64(area, c.word);
        le::put64(area + 8, c.check);
        uint16_t tag = 0xAAAA;
        EXPECT_EQ(pellix_old_identity(area, &tag), c.present);
        if (c.present) {
            EXPECT_EQ(tag, c.tag);
        }
    }
}

// The 11-bit code corrects up to 11 flipped bits of a codeword, data and
// check bits alike; with more it either refuses or decodes to another codeword.
TEST(UpgradeRecords, ElevenBitCodewordsAreCorrected)
{
    std::unique_ptr<soft_ecc, void (*)(soft_ecc*)> codec(soft_ecc_create_channel(), soft_ecc_destroy);
    ASSERT_TRUE(codec);
    uint8_t good[PELLIX_OLD_CODEWORD_BYTES];
    for (uint32_t i = 0; i < sizeof good; i++) good[i] = uint8_t(i * 37 + 11);
    ASSERT_EQ(soft_ecc_encode_block(codec.get(), good), 0);
    struct Case {
        const char* name;
        std::vector<uint32_t> bits;  // stored bit positions flipped
        int errors;  // -2: more than the code corrects
    };
    const Case cases[] = {
        {"clean", {}, 0},
        {"one data bit", {100}, 1},
        {"a check bit", {224 * 8 + 40}, 1},
        {"eleven", {3, 77, 300, 555, 800, 1001, 1200, 1500, 1700, 1790, 1850}, 11},
        {"twelve", {3, 77, 300, 555, 800, 1001, 1200, 1500, 1700, 1790, 1850, 1900}, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t cw[PELLIX_OLD_CODEWORD_BYTES];
        std::memcpy(cw, good, sizeof cw);
        for (uint32_t b : c.bits) cw[b / 8] ^= uint8_t(1u << (b % 8));
        const int n = pellix_upgrade_decode_11bit(codec.get(), cw);
        if (c.errors >= 0) {
            EXPECT_EQ(n, c.errors);
            EXPECT_EQ(std::memcmp(cw, good, sizeof cw), 0);
        } else {
            EXPECT_TRUE(n < 0 || std::memcmp(cw, good, sizeof cw) != 0) << n;
        }
    }
}

}  // namespace
