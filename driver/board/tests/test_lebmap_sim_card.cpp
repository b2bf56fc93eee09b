// The LEB map on a simulated card made by the factory: copies written with
// chosen tags (every parity pad of the 8-pad card is met) load, their
// identity records applied and their headers checked against the channel's
// geometry; and a copy whose page-0 chunk is uncorrectable while its identity
// record still decodes fails the map's read with -1025 at once, where an
// ordinary read of the same chunk is rebuilt from parity.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "driver/board/lebmap.h"
#include "driver/board/lebmap_format.h"
#include "driver/channel/geometry.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/tests/rig/lebmap_card.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/nand/array.h"
#include "sim/nand/channel.h"
#include "sim/nand/config.h"
#include "sim/nand/factory.h"

namespace {

using namespace talvex::sim;

TEST(LebmapSimCard, FactoryCopiesOfEveryTagResidueLoad)
{
    // Tag pairs covering every residue mod 8 (0x9051: parity pad 6).
    const uint16_t tags[][2] = {{0x9051, 0x0008}, {0x1232, 0x7FF3}, {0x8004, 0xABCD}, {0x4446, 0x0107}};
    for (const auto& pair : tags) {
        SCOPED_TRACE(std::to_string(pair[0]) + ", " + std::to_string(pair[1]));
        lebmap_card card("standard", [&](const std::string& dir) {
            lebmap_card_with_array(dir, [&](nand::NandArray& a, const nand::NandConfig& cfg) {
                for (uint32_t block : {0u, 1u}) a.erase(0, block, 0xFFFFFFFFu);
                std::string error;
                ASSERT_TRUE(nand::write_leb_map_copies(a, cfg, 1, 20000, pair, error)) << error;
            });
        });
        ASSERT_EQ(card.sc->start_rc, 0);
        nand_dev* dev = card.dev();
        // Both copies agree: the load writes nothing.
        EXPECT_EQ(card.nand()->nand_ops(), 0u);
        EXPECT_TRUE(card.sc->card->faults().empty());
        const pellix_lebmap_header_geometry geo = pellix_lebmap_geometry(dev);
        for (uint32_t leb : {0u, 1u}) {
            SCOPED_TRACE("copy " + std::to_string(leb));
            const pellix_lebmap_leb_record& rec = dev->lebmap->lebs[leb];
            EXPECT_EQ(rec.tag, pair[leb]);
            EXPECT_EQ(rec.parity_pad[0], 7u - pair[leb] % 8u);
            pellix_lebmap_header h{};
            pellix_lebmap_header_decode(dev->lebmap->image[leb], &h);
            EXPECT_EQ(pellix_lebmap_header_check(&h, &geo, leb, nullptr), PELLIX_LEBMAP_CHECK_OK);
            EXPECT_EQ(h.revision, PELLIX_LEBMAP_REVISION);
            EXPECT_EQ(h.primary_leb, 0u);
            EXPECT_EQ(h.shadow_leb, 1u);
            EXPECT_EQ(h.write_date, 20000u);
            EXPECT_EQ(lebmap_card_copy(dev, leb).tag, pair[leb]);
        }
    }
}

// Bytes of pads of page 0 of the primary copy read with every bit flipped
// in the first chunk: far more than the code corrects.
TEST(LebmapSimCard, UnreadableCopyWhoseIdentityDecodesFailsWithoutRetry)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    auto* nand = card.nand();
    const uint32_t row = (dev->block_base + 0) << dev->addr_page_bits;
    const uint32_t len = dev->ecc_chunk_size;
    auto* clean = static_cast<uint8_t*>(kvkl_zalloc(len, KVKL_TAG_KOBJ));
    auto* got = static_cast<uint8_t*>(kvkl_zalloc(len, KVKL_TAG_KOBJ));
    ASSERT_EQ(varkel_sync_read(dev, pellix_addr_make(0, 0), clean, len, 0), 0);
    // A data pad of bank 0 (the copy's tag chose its parity pad).
    const uint32_t data_pad = uint32_t(std::countr_zero(dev->lebmap->lebs[0].data_mask[0]));
    ASSERT_LT(data_pad, dev->total_pads);
    std::vector<uint32_t> every;
    for (uint32_t p = 0; p < dev->total_pads; p++) every.push_back(p);
    struct Case {
        const char* name;
        std::vector<uint32_t> pads;  // pads whose first bytes read flipped
        uint32_t flags;
        int status;
        bool retried;  // pads were substituted
        bool reported;
    };
    const Case cases[] = {
        {"the map's read: the identity record decodes from the other pads",
         {data_pad},
         PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE,
         PELLIX_EUECC_BMOK,
         false,
         false},
        {"the map's read: no replica decodes", every, PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE, PELLIX_EUECC,
         false, true},
        {"an ordinary read: rebuilt from parity", {data_pad}, 0, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t pad : c.pads)
            for (uint32_t o = 0; o < 8; o++) nand->faults().pad_bits.push_back({0, row, pad, o, 0xff, -1});
        talvex::kern::testing::DebugCapture dbg(card.root);
        const uint64_t rotations = dev->rr_rotations.load();
        std::memset(got, 0, len);
        EXPECT_EQ(varkel_sync_read(dev, pellix_addr_make(0, 0), got, len, c.flags), c.status);
        EXPECT_EQ(dev->rr_rotations.load() > rotations, c.retried);
        EXPECT_EQ(dbg.count("read failed"), c.reported ? 1u : 0u) << dbg.text();
        if (c.status == 0) {
            EXPECT_EQ(std::memcmp(got, clean, len), 0);
        }
        nand->faults().pad_bits.clear();
    }
    EXPECT_FALSE(pellix_channel_failed(dev));
    kvkl_free(got);
    kvkl_free(clean);
}

}  // namespace
