// Loading the LEB map at channel start on a simulated card: with a copy
// missing, corrupted or stale the map comes from the other copy and the bad
// one is rewritten; a log that does not parse falls back on the other copy
// and loses nothing; a card without a map disables attach.
#include <gtest/gtest.h>

#include <cstring>

#include "talvex/le_bytes.h"
#include "driver/board/lebmap.h"
#include "driver/board/mel.h"
#include "driver/channel/bch.h"
#include "driver/channel/geometry.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/tests/rig/lebmap_card.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_sync.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/nand/channel.h"

namespace {

// Both copies on flash are whole, agree with the map in memory and are
// where the map says.
void expect_both_copies_good(nand_dev* dev)
{
    pellix_lebmap* map = dev->lebmap;
    EXPECT_EQ(map->copy_leb[0], 0u);
    EXPECT_EQ(map->copy_leb[1], 1u);
    for (uint32_t i = 0; i < 2; i++) {
        SCOPED_TRACE("copy " + std::to_string(i));
        EXPECT_EQ(map->valid[i], 1u);
        EXPECT_EQ(map->lebs[map->copy_leb[i]].role, PELLIX_LEB_ROLE_MAP_COPY);
        lebmap_copy_state st = lebmap_card_copy(dev, i);
        EXPECT_EQ(st.header, 0);
        EXPECT_EQ(st.count, int(map->mel_count));
        EXPECT_EQ(st.pages, map->pages_used[i]);
    }
}

// Adds `n` upset-count events, each written to both copies.
void add_events(nand_dev* dev, uint32_t n, uint32_t first = 1)
{
    for (uint32_t i = 0; i < n; i++) ASSERT_EQ(pellix_mel_add_upsets(dev, 1000 + first + i, first + i, 0, 1), 0);
}

TEST(LebmapLoad, BadCopyIsReplacedFromTheGoodOne)
{
    struct Case {
        const char* name;
        const char* variant;
        std::vector<uint32_t> erase;  // blocks erased before the card opens
        bool rewrites;  // the load writes to flash
    };
    const Case cases[] = {
        {"both copies good", "standard", {}, false},
        {"primary corrupted", "bad-map-copy", {}, true},
        {"primary missing", "standard", {0}, true},
        {"shadow missing", "standard", {1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lebmap_card card(c.variant, [&](const std::string& dir) {
            if (!c.erase.empty()) lebmap_card_erase_blocks(dir, c.erase);
        });
        ASSERT_EQ(card.sc->init_rc, 0);
        ASSERT_EQ(card.sc->start_rc, 0);
        EXPECT_EQ(card.dev()->attach_disabled, 0u);
        EXPECT_EQ(card.nand()->nand_ops() > 0, c.rewrites);
        EXPECT_EQ(card.dev()->lebmap->is_new, 0u);
        expect_both_copies_good(card.dev());
        // The rewritten copy is as good as the other: the next start writes nothing.
        card.restart();
        ASSERT_EQ(card.sc->start_rc, 0);
        EXPECT_EQ(card.nand()->nand_ops(), 0u);
        expect_both_copies_good(card.dev());
    }
}

TEST(LebmapLoad, CardWithoutMapDisablesAttach)
{
    lebmap_card card("no-map");
    ASSERT_EQ(card.sc->init_rc, 0);
    // The channel runs (it can be formatted or given a map); attach is off.
    EXPECT_EQ(card.sc->start_rc, 0);
    EXPECT_FALSE(pellix_channel_failed(card.dev()));
    EXPECT_EQ(card.dev()->attach_disabled, 1u);
    EXPECT_EQ(card.dev()->lebmap->is_new, 1u);
}

TEST(LebmapLoad, StaleOrUnparsableCopyLosesToTheOther)
{
    enum Fault { stale_shadow, stale_primary, broken_primary_log };
    struct Case {
        const char* name;
        Fault fault;
        uint32_t entities;  // entities after the restart
    };
    // Three events are on both copies before the fault; the stale copy lacks
    // three entities more.
    const Case cases[] = {
        {"shadow misses the last event", stale_shadow, 6},
        {"primary misses the last event", stale_primary, 6},
        {"primary's log holds an impossible entity", broken_primary_log, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lebmap_card card;
        ASSERT_EQ(card.sc->start_rc, 0);
        nand_dev* dev = card.dev();
        pellix_lebmap* map = dev->lebmap;
        add_events(dev, 3);
        ASSERT_EQ(map->mel_count, 3u);
        std::vector<uint8_t> before = lebmap_card_entities(dev);
        kvkl_fast_mutex_lock(&map->mutex);
        if (c.fault == broken_primary_log) {
            // A page that claims many entities but starts with one of size 2.
            std::vector<uint8_t> page(dev->page_size, 0xFF);
            le::put16(page.data(), PELLIX_MEL_PAD_FAILURES);
            le::put16(page.data() + 2, 2);
            le::put16(page.data() + 4, PELLIX_MEL_CLOSING);
            le::put16(page.data() + 6, 8);
            le::put32(page.data() + 8, 999);
            auto* buf = static_cast<uint8_t*>(kvkl_zalloc(dev->page_size, KVKL_TAG_KOBJ));
            std::memcpy(buf, page.data(), dev->page_size);
            EXPECT_EQ(pellix_lebmap_program_page(dev, map, 0, buf), 0);
            kvkl_free(buf);
        } else {
            // One more event that reaches one copy only.
            uint8_t* e = pellix_mel_entity_alloc(map, PELLIX_MEL_UPSETS, 24);
            ASSERT_NE(e, nullptr);
            le::put32(e + 12, 7);
            ASSERT_EQ(pellix_mel_add_info(dev, PELLIX_LEB_NONE, nullptr), 1);
            EXPECT_EQ(pellix_mel_append(map, dev, c.fault == stale_shadow ? 0 : 1, nullptr), 0);
            before = {};
        }
        kvkl_fast_mutex_unlock(&map->mutex);
        if (before.empty()) before = lebmap_card_entities(dev);

        card.restart();
        ASSERT_EQ(card.sc->start_rc, 0);
        dev = card.dev();
        EXPECT_EQ(dev->lebmap->mel_count, c.entities);
        EXPECT_EQ(lebmap_card_entities(dev), before);
        EXPECT_GT(card.nand()->nand_ops(), 0u);
        expect_both_copies_good(dev);
        card.restart();
        EXPECT_EQ(card.nand()->nand_ops(), 0u);
        EXPECT_EQ(lebmap_card_entities(card.dev()), before);
    }
}

}  // namespace

namespace {

// Writes page 0 of `leb` with an identity record naming the pads of `mask`
// in bank 0 (the block itself is written on every pad).
void write_identity(nand_dev* dev, uint32_t leb, uint32_t mask)
{
    pellix_lebmap* map = dev->lebmap;
    ASSERT_EQ(varkel_sync_erase(dev, leb, nullptr, 0), 0);
    auto* page = static_cast<uint8_t*>(kvkl_zalloc(dev->page_size, KVKL_TAG_KOBJ));
    kvkl_fast_mutex_lock(&map->mutex);
    const uint16_t tag = 0x1234;
    const uint32_t granted = pellix_lebmap_set_leb_layout(dev, leb, tag, PELLIX_LEB_LAYOUT_PLAIN);
    pellix_lebmap_reset_leb(dev, leb);
    pellix_lebmap_mac mac{tag, uint16_t(granted + 1), mask};
    kvkl_spin_lock(&map->tag_lock);
    ASSERT_EQ(soft_ecc_encode(map->mac, &mac, page, uint32_t(__builtin_popcount(map->lebs[leb].data_mask[0])),
                              dev->ecc_chunk_size, &map->tag_gen, !dev->raw_mode),
              0);
    kvkl_spin_unlock(&map->tag_lock);
    kvkl_fast_mutex_unlock(&map->mutex);
    EXPECT_EQ(varkel_sync_page_program(dev, pellix_addr_make(leb, 0), page, pellix_page_payload_bytes(dev, leb, 0)), 0);
    kvkl_free(page);
}

// An identity record written by the whole controller on a channel now split
// names pads beyond the half; one written by a half on a channel now merged
// names no pad of the upper half. Either is a transition never finished.
TEST(LebmapLoad, UnfinishedSplitOrMergeDisablesAttach)
{
    struct Case {
        const char* name;
        uint32_t mask;  // bank 0 pads LEB 2's identity record names
        uint32_t controllers;
        int rc;
        const char* message;  // null: none
    };
    const char* merge = "Detected virtual controller merge in progress, please format channel.";
    const char* split = "Detected virtual controller split in progress, please format channel.";
    const Case cases[] = {
        {"whole channel, one controller", 0xFF, 1, 0, nullptr},
        {"lower half only, one controller: a merge never finished", 0x0F, 1, PELLIX_ESPLIT, merge},
        {"upper half present, one controller", 0xF3, 1, 0, nullptr},
        {"a pad beyond the channel, one controller: no merge", 0x1FF, 1, 0, nullptr},
        {"whole channel, two controllers", 0xFF, 2, 0, nullptr},
        {"lower half only, two controllers", 0x0F, 2, 0, nullptr},
        {"the pad after the last, two controllers: a split never finished", 0x1FF, 2, PELLIX_ESPLIT, split},
        {"the highest pad a record names, two controllers", 0x20000001, 2, PELLIX_ESPLIT, split},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lebmap_card card;
        ASSERT_EQ(card.sc->start_rc, 0);
        ASSERT_EQ(card.dev()->total_pads, 8u);
        write_identity(card.dev(), 2, c.mask);
        talvex::kern::testing::DebugCapture dbg(card.root);
        card.restart([&](sim_chan* sc) { sc->dev->setup_in.virtual_controllers = c.controllers; });
        EXPECT_EQ(card.sc->start_rc, 0);
        EXPECT_EQ(card.dev()->attach_disabled, c.rc ? 1u : 0u);
        EXPECT_EQ(card.dev()->vc_transition_pending, c.rc == PELLIX_ESPLIT ? 1u : 0u);
        EXPECT_EQ(dbg.contains(merge), c.message == merge) << dbg.text();
        EXPECT_EQ(dbg.contains(split), c.message == split) << dbg.text();
    }
}

}  // namespace
