/*
 * Runs a simulated card with the real LEB map and reads back what its flash holds. The card's
 * folder belongs to lebmap_card, not to the channel, so restart can destroy one and open another
 * on the same flash. The free functions either change the NAND array before a card opens it or
 * compare the map copies on flash with the map in memory.
 */
#include "driver/tests/rig/lebmap_card.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "driver/board/lebmap.h"
#include "driver/board/mel.h"
#include "driver/channel/channel.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_sync.h"
#include "sim/card.h"
#include "sim/card_image.h"
#include "sim/nand/array.h"
#include "sim/nand/channel.h"
#include "sim/nand/config.h"

namespace {

sim_chan* open_card(const sim_chan_cfg& base)
{
    sim_chan_cfg cfg = base;
    cfg.lebmap = true;
    // Keeps the folder when the channel is destroyed; restart needs it, and the destructor removes
    // it.
    cfg.keep_root = true;
    return sim_chan_create(cfg);
}

}  // namespace

lebmap_card::lebmap_card(const std::string& variant, const std::function<void(const std::string&)>& prepare,
                         const std::function<void(sim_chan*)>& before_init)
{
    sim_chan_cfg cfg;
    cfg.variant = variant;
    cfg.prepare = prepare;
    cfg.before_init = before_init;
    sc = open_card(cfg);
    root = sc->root;
}

lebmap_card::~lebmap_card()
{
    if (sc) sim_chan_destroy(sc);
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

talvex::sim::nand::NandChannel* lebmap_card::nand() const
{
    // Gives null when the module is of another type.
    return dynamic_cast<talvex::sim::nand::NandChannel*>(sc->card->module(0, "nand"));
}

void lebmap_card::restart(const std::function<void(sim_chan*)>& before_init)
{
    // The old channel must be gone before its folder is opened again. Pointers taken from sc,
    // dev() or nand() before the restart are stale afterwards.
    sim_chan_destroy(sc);
    sim_chan_cfg cfg;
    // No prepare step is passed on, so the flash is not changed again.
    cfg.reopen_root = root;
    cfg.before_init = before_init;
    sc = open_card(cfg);
}

bool lebmap_card::dead() const
{
    // Register reads go through the card's own lock; a card without power reads all ones.
    return sc->card->mmio_read32(talvex::sim::bar_register_page[0] + 212) == 0xFFFFFFFFu;
}

void lebmap_card::lose_power()
{
    sc->card->power_cut();
    pellix_fail_channel(sc->dev);
}

void lebmap_card_with_array(
    const std::string& dir,
    const std::function<void(talvex::sim::nand::NandArray&, const talvex::sim::nand::NandConfig&)>& change)
{
    using namespace talvex::sim;
    ImageSection sec;
    ASSERT_TRUE(nand::nand_profile_defaults("small", sec));
    nand::NandConfig cfg;
    std::string error;
    ASSERT_TRUE(nand::config_from_section(sec, cfg, error)) << error;
    nand::NandArray a;
    ASSERT_TRUE(a.open(
        dir, {cfg.banks, cfg.total_pads, cfg.part->pages_per_block, cfg.pad_page_bytes(), 1u << (24 - cfg.page_bits())},
        error))
        << error;
    change(a, cfg);
}

void lebmap_card_erase_blocks(const std::string& dir, const std::vector<uint32_t>& blocks)
{
    lebmap_card_with_array(dir, [&](talvex::sim::nand::NandArray& a, const talvex::sim::nand::NandConfig& cfg) {
        for (uint32_t block : blocks)
            for (uint32_t bank = 0; bank < cfg.banks; bank++) a.erase(bank, block, 0xFFFFFFFFu);
    });
}

lebmap_copy_state lebmap_card_copy(nand_dev* dev, uint32_t copy)
{
    lebmap_copy_state st;
    pellix_lebmap* map = dev->lebmap;
    const uint32_t leb = map->copy_leb[copy];
    auto* image = static_cast<uint8_t*>(kvkl_zalloc(PELLIX_LEBMAP_IMAGE_BYTES, KVKL_TAG_KOBJ));
    auto* page = static_cast<uint8_t*>(kvkl_zalloc(dev->page_size, KVKL_TAG_KOBJ));
    kvkl_fast_mutex_lock(&map->mutex);
    // The check takes the LEB's masks from the header: keep the map's own.
    const pellix_lebmap_leb_record saved = map->lebs[leb];
    st.header = pellix_lebmap_check_header(dev, leb, map, image);
    // Read before the saved record goes back, since the tag wanted is the one the header check
    // loaded.
    st.tag = map->lebs[leb].tag;
    // A bad header leaves count at -1 and the log unread.
    if (st.header == 0) st.count = pellix_lebmap_read_copy(dev, leb, page, &st.pages);
    map->lebs[leb] = saved;
    // Recomputes each bank's capacity from the restored masks. The mutex is held until then, so
    // its other holders do not see the borrowed record.
    for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, leb, &map->lebs[leb]);
    kvkl_fast_mutex_unlock(&map->mutex);
    kvkl_free(page);
    kvkl_free(image);
    return st;
}

void lebmap_card_expect_copies_good(nand_dev* dev)
{
    pellix_lebmap* map = dev->lebmap;
    for (uint32_t i = 0; i < 2; i++) {
        SCOPED_TRACE("copy " + std::to_string(i));
        EXPECT_EQ(map->valid[i], 1u);
        lebmap_copy_state st = lebmap_card_copy(dev, i);
        EXPECT_EQ(st.header, 0);
        EXPECT_EQ(st.count, int(map->mel_count));
        EXPECT_EQ(st.pages, map->pages_used[i]);
    }
}

std::vector<uint8_t> lebmap_card_entities(nand_dev* dev)
{
    // Asks twice: the short first call yields the size needed, the second fills a buffer of that
    // size. The size is little-endian, so bytes 10 01 00 00 in hex mean 272.
    uint8_t head[8] = {};
    pellix_mel_query(dev, nullptr, head, sizeof head);
    uint32_t need = uint32_t(head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24);
    std::vector<uint8_t> out(need);
    EXPECT_EQ(pellix_mel_query(dev, nullptr, out.data(), need), 0);
    // Takes the length from the second answer, which describes the bytes actually returned.
    uint32_t total = uint32_t(out[0] | out[1] << 8 | out[2] << 16 | uint32_t(out[3]) << 24);
    return std::vector<uint8_t>(out.begin() + PELLIX_MEL_QUERY_HEADER_BYTES, out.begin() + total);
}
