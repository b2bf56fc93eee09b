// The LEB-map reader on a new simulated card: the identity record of each
// map copy is read and applied (its tag selects the bank's parity pad), then
// page 0 is read with that layout and its header decoded and checked against
// the channel's geometry. The copies are rewritten by the simulator's factory
// with chosen tags before the card opens, so that every parity pad of the
// 8-pad card is met.
#include <gtest/gtest.h>

#include "driver/board/lebmap.h"
#include "driver/board/lebmap_format.h"
#include "driver/channel/bch.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/geometry.h"
#include "driver/channel/readpath.h"
#include "driver/channel/tests/support/sim_chan.h"
#include "driver/platform/kvkl_mem.h"
#include "driver/platform/kvkl_sync.h"
#include "sim/nand/config.h"
#include "sim/nand/factory.h"

namespace {

using namespace talvex::sim;

void rewrite_copies(const std::string& dir, const uint16_t tags[2])
{
    ImageSection sec;
    ASSERT_TRUE(nand::nand_profile_defaults("small", sec));
    nand::NandConfig cfg;
    std::string error;
    ASSERT_TRUE(nand::config_from_section(sec, cfg, error)) << error;
    nand::NandArray a;
    ASSERT_TRUE(a.open(dir, {cfg.banks, cfg.total_pads, cfg.part->pages_per_block, cfg.pad_page_bytes(),
                             1u << (24 - cfg.page_bits())},
                       error))
        << error;
    for (uint32_t block : {0u, 1u})
        a.erase(0, block, 0xFFFFFFFFu);
    ASSERT_TRUE(nand::write_leb_map_copies(a, cfg, 1, 20000, tags, error)) << error;
}

TEST(LebmapSimCard, FactoryCopiesOfEveryTagResidueReadBack)
{
    // Tag pairs covering every residue mod 8 (0x9051: parity pad 6).
    const uint16_t tags[][2] = {{0x9051, 0x0008}, {0x1232, 0x7FF3}, {0x8004, 0xABCD}, {0x4446, 0x0107}};
    for (const auto& pair : tags) {
        SCOPED_TRACE(std::to_string(pair[0]) + ", " + std::to_string(pair[1]));
        sim_chan_cfg cfg;
        cfg.prepare = [&](const std::string& dir) { rewrite_copies(dir, pair); };
        sim_chan* sc = sim_chan_create(cfg);
        ASSERT_EQ(sc->init_rc, 0);
        ASSERT_EQ(sc->start_rc, 0);
        nand_dev* dev = sc->dev;
        ASSERT_EQ(pellix_ecc_tables_init(dev), 0);
        // The map as its allocation leaves it (this test program links the
        // channel's stand-ins for the map's allocation and load).
        sim_full_map m;
        sim_full_map_install(dev, m);
        kvkl_fast_mutex_init(&m.map.mutex);
        kvkl_spin_lock_init(&m.map.tag_lock);
        m.map.read_align = dev->word_bytes;
        m.map.mac = soft_ecc_create(soft_ecc_mac_scheme(dev->data_pads), soft_ecc_encode_stages,
                                    soft_ecc_decode_stages, false);
        ASSERT_NE(m.map.mac, nullptr);
        pellix_lebmap_reset(dev);
        // Reads land in memory the card's DMA can reach.
        const uint32_t page_bytes = uint32_t(pellix_lebmap_page0_bytes(dev->ecc_chunk_size));
        auto* page = static_cast<uint8_t*>(kvkl_zalloc(page_bytes, KVKL_TAG_KOBJ));
        for (uint32_t leb : {0u, 1u}) {
            ASSERT_EQ(pellix_lebmap_read_mac(dev, page, leb), 0) << "copy " << leb;
            const pellix_lebmap_leb_record& rec = dev->lebmap->lebs[leb];
            EXPECT_EQ(rec.tag, pair[leb]);
            EXPECT_EQ(rec.parity_pad[0], 7u - pair[leb] % 8u);
            ASSERT_EQ(varkel_sync_read(dev, pellix_addr_make(leb, 0), page, page_bytes,
                                       PELLIX_RF_LEBMAP_READ),
                      0);
            pellix_lebmap_header h{};
            ASSERT_EQ(pellix_lebmap_page0_get_image(page, page_bytes, dev->ecc_chunk_size, &h,
                                                    nullptr),
                      0);
            pellix_lebmap_header_geometry geo = pellix_lebmap_geometry(dev);
            EXPECT_EQ(pellix_lebmap_header_check(&h, &geo, leb, nullptr), PELLIX_LEBMAP_CHECK_OK);
            EXPECT_EQ(h.revision, PELLIX_LEBMAP_REVISION);
            EXPECT_EQ(h.primary_leb, 0u);
            EXPECT_EQ(h.shadow_leb, 1u);
            EXPECT_EQ(h.write_date, 20000u);
        }
        EXPECT_TRUE(sc->card->faults().empty());
        kvkl_free(page);
        soft_ecc_destroy(m.map.mac);
        sim_chan_destroy(sc);
        kvkl_spin_lock_destroy(&m.map.tag_lock);
    }
}

}  // namespace
