// NV data on a simulated card: the start-up scan reads every erase-block
// opener, loads the valid block with the highest update count (old versions
// converted, version 2 and damaged blocks passed over), and after a restart
// the live block continues from the newest update with counters that never
// go back.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/board/lebmap.h"
#include "driver/board/nvdata.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/geometry.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/tests/rig/lebmap_card.h"
#include "driver/log/vkl_eb.h"
#include "driver/platform/services/kvkl_mem.h"

namespace {

struct Pipe {
    std::unique_ptr<pellix_pipeline> p = std::make_unique<pellix_pipeline>();
    explicit Pipe(nand_dev* dev)
    {
        std::strcpy(p->name, "kcd0");
        p->channel_count = 1;
        p->channels[0] = dev;
    }
    ~Pipe() { pellix_nvdata_free(p.get()); }
    pellix_nvdata* rec() const { return static_cast<pellix_nvdata*>(p->nv_data); }
};

// Writes an opener for `eb` whose NV block is `nv` (or the pipeline's live
// block when `pipe` is given), with log sequence `sequence`.
void write_opener(nand_dev* dev, uint32_t eb, uint64_t sequence, const uint8_t* nv, pellix_pipeline* pipe = nullptr)
{
    vkl_log_geometry g{};
    vkl_log_geometry_compute(dev, 0, &g);
    ASSERT_EQ(varkel_sync_erase(dev, eb, nullptr, 0), 0);
    const uint32_t bytes = pellix_page_payload_bytes(dev, eb, 0);
    ASSERT_GE(bytes, g.opener_bytes);
    auto* buf = static_cast<uint8_t*>(kvkl_zalloc(dev->page_size, KVKL_TAG_KOBJ));
    vkl_eb_opener* o = nullptr;
    ASSERT_EQ(vkl_eb_opener_write(dev, buf, uint16_t(eb), &g, &o), 0);
    o->sequence = sequence;
    if (pipe) {
        ASSERT_EQ(pellix_nvdata_update(pipe, 0), 0);
        ASSERT_EQ(pellix_nvdata_stamp_header(pipe, o, 1), 0);
    } else {
        std::memcpy(o->payload, nv, PELLIX_NVDATA_BYTES);
    }
    vkl_record_encode_kind(VKL_REC_EB_OPENER, o, o);
    ASSERT_EQ(varkel_sync_page_program(dev, pellix_addr_make(eb, 0), buf, bytes), 0);
    kvkl_free(buf);
}

std::vector<uint8_t> block(uint32_t version, uint64_t count, uint64_t phys_written)
{
    pellix_nvdata_block b;
    pellix_nvdata_fresh(&b, 1700000000, phys_written, 77);
    b.update_count = count;
    b.logical_read = 55;
    b.governor = PELLIX_NVGOV_LOADED;
    b.usage_count = 2;
    b.usage[0] = {10, 1, 2, 3};
    b.usage[1] = {70, 4, 5, 6};
    b.magic = b.trailing_magic = PELLIX_NVDATA_MAGIC | version;
    std::vector<uint8_t> out(PELLIX_NVDATA_BYTES);
    pellix_nvdata_encode(&b, out.data());
    return out;
}

TEST(NvdataSim, ScanLoadsTheValidBlockWithTheHighestUpdateCount)
{
    struct Opener {
        uint32_t eb, version;
        uint64_t count, phys_written;
    };
    struct Case {
        const char* name;
        std::vector<Opener> openers;
        uint64_t live_count;  // update count of the live block after start-up (1: a fresh block)
        uint64_t phys_written;  // what the loaded block said
        bool tables;  // the block's usage samples survive
    };
    const uint64_t too_many = PELLIX_NVDATA_MAX_BYTES + 1;
    const Case cases[] = {
        {"7 and 9", {{5, 6, 7, 700}, {9, 6, 9, 900}, {12, 6, 8, 800}}, 10, 900, true},
        {"ties keep the first", {{5, 6, 4, 400}, {9, 6, 4, 999}}, 5, 400, true},
        {"version 1 keeps its counters only", {{6, 1, 4, 400}}, 5, 400, false},
        {"version 2 is no candidate", {{6, 2, 12, 1200}}, 1, 0, false},
        {"a counter beyond the limit", {{5, 6, 20, too_many}, {7, 6, 3, 300}}, 4, 300, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lebmap_card card;
        ASSERT_EQ(card.sc->start_rc, 0);
        uint64_t seq = 64;
        for (const auto& o : c.openers)
            write_opener(card.dev(), o.eb, seq += 64, block(o.version, o.count, o.phys_written).data());
        card.restart();
        ASSERT_EQ(card.sc->start_rc, 0);
        nand_dev* dev = card.dev();
        pellix_count_set(dev->bytes_appended, 0);  // the card's monitor reads it meanwhile
        Pipe pipe(dev);
        ASSERT_EQ(pellix_nvdata_init(pipe.p.get()), 0);
        const pellix_nvdata_block& b = pipe.rec()->block;
        EXPECT_EQ(b.update_count, c.live_count);
        EXPECT_EQ(b.magic, PELLIX_NVDATA_MAGIC | 6);
        EXPECT_EQ(b.trailing_magic, PELLIX_NVDATA_MAGIC | 6);
        EXPECT_EQ(b.phys_written, c.phys_written);
        EXPECT_EQ(dev->bytes_appended, c.phys_written);
        EXPECT_EQ(b.usage_count, c.tables ? 2u : 0u);
        EXPECT_EQ(b.usage_cap, PELLIX_NVDATA_USAGE_CAP);
        EXPECT_EQ(b.temp_cap, PELLIX_NVDATA_TEMP_CAP);
        EXPECT_EQ(b.governor & PELLIX_NVGOV_LOADED, 0u);
        if (c.live_count > 1 && !c.tables) {
            EXPECT_EQ(b.logical_read, 0u);  // version 1 had none
        }
        EXPECT_NE(b.target_date, 0u);
        EXPECT_GT(b.target_date, b.start_date);
        // The newest opener (highest log sequence) is the format description.
        pellix_format_info fi{};
        EXPECT_EQ(pellix_get_format_info(pipe.p.get(), &fi), 0);
        EXPECT_EQ(fi.header_version, c.openers.empty() ? 0 : 0x0500);
    }
}

TEST(NvdataSim, AfterARestartTheNewestUpdateContinuesAndCountersNeverGoBack)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    write_opener(card.dev(), 5, 64, block(6, 7, 5000).data());
    card.restart();
    uint64_t last_count = 0, last_written = 0, last_read = 0;
    for (uint32_t round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(card.sc->start_rc, 0);
        nand_dev* dev = card.dev();
        Pipe pipe(dev);
        ASSERT_EQ(pellix_nvdata_init(pipe.p.get()), 0);
        const pellix_nvdata_block& b = pipe.rec()->block;
        EXPECT_GT(b.update_count, last_count);
        EXPECT_GE(b.phys_written, last_written);
        EXPECT_GE(b.phys_read, last_read);
        // Traffic, then two openers stamped with the live block.
        dev->bytes_appended += 4096;
        dev->bytes_read += 8192;
        write_opener(dev, 10 + round, 1000 + 2 * round, nullptr, pipe.p.get());
        dev->bytes_appended += 4096;
        write_opener(dev, 20 + round, 1001 + 2 * round, nullptr, pipe.p.get());
        // What the newest opener carries (its own page came after the stamp).
        last_count = b.update_count - 1;
        last_written = b.phys_written;
        last_read = b.phys_read;
        EXPECT_GE(last_written, 8192u);
        card.restart();
    }
}

}  // namespace
