// Attach recovery of a log written through the channel's real append path on
// the simulated card. The tests write as the block layer's write path would
// (append a data run, record it in the metadata map, mark it valid) and keep
// what each sector should hold outside the system under test; after an
// unclean end (the log dropped without a checkpoint) or a clean one (a
// checkpoint), a new log attached from the openers must recover exactly that
// map, whichever road and whichever rescan sorter it takes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/channel/geometry.h"
#include "driver/channel/tests/support/log_sim.h"
#include "driver/channel/tests/support/nand_side.h"
#include "driver/log/vkl_checkpoint.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_record.h"
#include "driver/log/vkl_records.h"
#include "driver/log/vkl_recover.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/kvkl_param.h"

namespace {

constexpr uint64_t LBAS = 3000;

struct sector_state {
    uint16_t eb;
    uint32_t packet;
    uint32_t seed;  // contents: test_pattern(512 x run, seed) at the sector's place in its run
    uint32_t index;
    bool operator==(const sector_state&) const = default;
};

int collect(lrbtree_range* r, void* ctx, uint64_t position, lrbtree_entry_rec*)
{
    auto* m = static_cast<std::map<uint64_t, uint64_t>*>(ctx);
    for (uint64_t k = 0; k < r->length; k++)
        (*m)[r->first + k] = position + k;
    return 0;
}

std::map<uint64_t, uint64_t> map_of(vkl_mdtree* map)
{
    std::map<uint64_t, uint64_t> m;
    vkl_mdtree_range_callbacks cb{collect, nullptr, nullptr};
    EXPECT_EQ(vkl_mdtree_enumerate(map, {0, map->lbalimit}, &cb, &m, 0), 0);
    return m;
}

// Which sorter a rescan may use (module parameters).
enum class sorter { direct, rmap, rsort };

struct param_guard {
    int32_t rmap = kvkl_param_RMAP_MEMORY_LIMIT_MiB, rsort = kvkl_param_RSORT_MEMORY_LIMIT_MiB;
    explicit param_guard(sorter s)
    {
        kvkl_param_RMAP_MEMORY_LIMIT_MiB = s == sorter::rmap ? 3100 : 0;
        kvkl_param_RSORT_MEMORY_LIMIT_MiB = s == sorter::rsort ? 1 : 0;
    }
    ~param_guard()
    {
        kvkl_param_RMAP_MEMORY_LIMIT_MiB = rmap;
        kvkl_param_RSORT_MEMORY_LIMIT_MiB = rsort;
    }
};

class Recover : public ::testing::Test {
protected:
    void SetUp() override { life(); }
    void TearDown() override { end_life(); }

    // A log attached from flash with a fresh, empty map.
    void life()
    {
        s.attach();
        ASSERT_EQ(vkl_mdtree_create(&map, &s.log, LBAS, LBAS), 0);
        // As the attach's map set-up installs it: replaced runs leave the bitmap.
        vkl_mdtree_set_invalidate(map, vkl_bdev_invalidate_packets, nullptr);
        target = {&s.log, map};
        s.dev->attach_state = 2;
    }
    void end_life()
    {
        if (map)
            vkl_mdtree_destroy(map);
        map = nullptr;
        s.drop();
    }
    // The first life of a fresh log: empty trees and bitmap, an append EB.
    void start_fresh()
    {
        ASSERT_EQ(vkl_mdtree_init_trees(map), 0);
        ASSERT_EQ(vkl_vbm_create(&s.log.vbm, uint64_t(s.dev->num_erase_blocks) * s.log.md.bits_per_eb, &s.log), 0);
        kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
        ASSERT_EQ(s.advance(), 0);
    }

    // A write as the write path makes it: appended, mapped, marked valid.
    void write(uint64_t lba, uint32_t n)
    {
        const uint32_t seed = next_seed++;
        uint64_t at = s.append_data(lba, n, seed);
        uint16_t eb = uint16_t(pellix_addr_leb(at));
        uint32_t packet = (pellix_addr_offset(at) - s.log.geometry.opener_bytes) / s.log.geometry.packet_bytes;
        uint32_t done = 0;
        while (done < n) {
            uint32_t k = std::min(n - done, vkl_log_eb_packets(&s.log, eb) - packet);
            ASSERT_EQ(vkl_mdtree_add(map, {lba + done, k}, vkl_log_position(s.log.positions_per_eb, eb, packet),
                                     nullptr, nullptr),
                      0);
            for (uint32_t j = 0; j < k; j++) {
                model[lba + done + j] = {eb, packet + j, seed, done + j};
            }
            ASSERT_EQ(vkl_vbm_mark_range(&s.log, 1, eb, packet, k), 0);
            done += k;
            eb = s.ebs[eb].next;
            packet = 0;
        }
    }

    std::map<uint64_t, uint64_t> expected_map() const
    {
        std::map<uint64_t, uint64_t> m;
        for (auto& [lba, st] : model)
            m[lba] = vkl_log_position(s.log.positions_per_eb, st.eb, st.packet);
        return m;
    }
    std::map<uint16_t, uint32_t> expected_valid() const
    {
        std::map<uint16_t, uint32_t> v;
        for (auto& [lba, st] : model)
            v[st.eb]++;
        return v;
    }
    std::map<uint16_t, uint32_t> valid_counts() const
    {
        std::map<uint16_t, uint32_t> v;
        for (uint16_t e : s.chain())
            if (s.ebs[e].valid_packets)
                v[e] = s.ebs[e].valid_packets;
        return v;
    }
    // Bits set in the bitmap per EB (over each EB's packets).
    std::map<uint16_t, uint32_t> bitmap_counts() const
    {
        std::map<uint16_t, uint32_t> v;
        if (!s.log.vbm)
            return v;
        for (uint16_t e : s.chain()) {
            uint32_t n = 0;
            for (uint32_t p = 0; p < vkl_log_eb_packets(const_cast<vkl_log*>(&s.log), e); p++)
                n += vkl_vbm_test(s.log.vbm, vkl_vbm_bit(&s.log, e, p)) ? 1 : 0;
            if (n)
                v[e] = n;
        }
        return v;
    }
    // Every mapped sector reads back its newest data from flash.
    void check_data()
    {
        s.sync();
        int checked = 0;
        for (auto& [lba, st] : model) {
            if (checked++ % 37)
                continue;  // a sample keeps the test short
            std::vector<uint8_t> got;
            uint32_t off = s.log.geometry.opener_bytes + st.packet * s.log.geometry.packet_bytes;
            ASSERT_EQ(append_read(s.ac, st.eb, off, s.log.geometry.packet_bytes, &got), 0);
            auto want = test_pattern(size_t(512) * (st.index + 1), st.seed);
            EXPECT_TRUE(std::equal(want.end() - 512, want.end(), got.begin() + 8)) << "lba " << lba;
            EXPECT_EQ(vkl_packet_header_address(got.data()), lba);
        }
    }
    void check_recovered(const char* what)
    {
        EXPECT_EQ(expected_map(), map_of(map)) << what;
        EXPECT_EQ(expected_valid(), valid_counts()) << what;
        EXPECT_EQ(expected_valid(), bitmap_counts()) << what;
    }

    // Random writes and overwrites over several erase blocks.
    void random_writes(uint32_t seed, int n)
    {
        std::mt19937 rng(seed);
        for (int i = 0; i < n; i++) {
            if (rng() % 40 == 0) {
                ASSERT_EQ(s.advance(), 0);
            }
            uint64_t lba = rng() % (LBAS - 100);
            write(lba, 1 + rng() % 90);
        }
    }

    log_sim s;
    vkl_mdtree* map = nullptr;
    vkl_recover_target target{};
    std::map<uint64_t, sector_state> model;
    uint32_t next_seed = 1;
};

TEST_F(Recover, DirectReverseMapAndRadixSortRebuildTheSameMapAfterAnUncleanEnd)
{
    start_fresh();
    random_writes(7, 160);
    ASSERT_GT(s.chain().size(), 3u);
    check_data();
    std::map<uint64_t, uint64_t> first;
    for (sorter k : {sorter::direct, sorter::rmap, sorter::rsort}) {
        SCOPED_TRACE(int(k));
        end_life();  // no checkpoint: an unclean end
        life();
        param_guard g(k);
        ASSERT_EQ(vkl_log_recover(&target, 0), 0);
        check_recovered("rescan");
        if (first.empty())
            first = map_of(map);
        EXPECT_EQ(first, map_of(map));
        EXPECT_EQ(s.dev->attach_state, 5u);
    }
    // The recovered log takes new writes at a fresh EB after the old tail.
    const uint16_t tail = s.log.tail_eb;
    kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
    write(10, 5);
    EXPECT_NE(model[10].eb, tail);
    check_data();
}

TEST_F(Recover, ACleanAttachLoadsExactlyTheMapAForcedRescanBuilds)
{
    start_fresh();
    random_writes(11, 120);
    ASSERT_EQ(vkl_metadata_checkpoint(&target), 0);
    end_life();

    life();
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    EXPECT_EQ(s.dev->attach_state, 4u) << "the clean road";
    check_recovered("clean");
    const auto clean = map_of(map);
    end_life();

    life();
    ASSERT_EQ(vkl_log_recover(&target, VKL_ATTACH_FORCE_RESCAN), 0);
    EXPECT_EQ(s.dev->attach_state, 5u) << "the rescan";
    check_recovered("forced rescan");
    EXPECT_EQ(clean, map_of(map));

    // Writes after the clean attach, then an unclean end: the rescan passes
    // over the old checkpoint's blocks and replays the new data.
    kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
    random_writes(12, 30);
    end_life();
    life();
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    EXPECT_EQ(s.dev->attach_state, 5u);
    check_recovered("unclean after a checkpoint");
}

TEST_F(Recover, AnInterruptedCheckpointRescansUpToItsNote)
{
    start_fresh();
    random_writes(21, 60);
    // The note, the fresh EB and the header reached flash; nothing else.
    vkl_checkpoint_note note{};
    note.hdr = vkl_packet_header_make(VKL_OP_CHECKPOINT_NOTE, VKL_SYSLBA_CHECKPOINT_NOTE_BASE);
    s.append_record(&note, sizeof note, 0x8);
    ASSERT_EQ(s.advance(), 0);
    vkl_md_header h{};
    h.hdr = vkl_packet_header_make(VKL_OP_MD_HEADER, VKL_SYSLBA_MD_HEADER_BASE);
    h.version = VKL_MD_VERSION;
    s.append_record(&h, sizeof h, 0x8);
    s.sync();
    end_life();
    life();
    // With flag 8 an unclean log may not attach.
    EXPECT_EQ(vkl_log_recover(&target, VKL_ATTACH_NO_RESCAN), -EAGAIN);
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    check_recovered("up to the note");

    // Again, the checkpoint's blocks now reaching into a further EB that
    // holds nothing yet: the note lies two EBs behind the tail.
    kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
    random_writes(22, 30);
    const uint64_t note_at = s.append_record(&note, sizeof note, 0x8);
    ASSERT_EQ(s.advance(), 0);
    s.append_record(&h, sizeof h, 0x8);
    ASSERT_EQ(s.advance(), 0);
    s.sync();
    ASSERT_EQ(s.chain().size() >= 3 ? s.chain()[s.chain().size() - 3] : 0xFFFF, pellix_addr_leb(note_at));
    end_life();
    life();
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    check_recovered("the note two EBs behind the tail");
}

// A checkpoint made of its own parts, with one fault put in on its way out;
// the clean load must fail and the rescan must start from a purged cache.
struct damage_case {
    const char* name;
    bool ebinfo_magic;     // one EB-info record loses its magic
    uint32_t md_version;   // the metadata header's version
};

class DamagedCheckpoint : public Recover, public ::testing::WithParamInterface<damage_case> {};

TEST_P(DamagedCheckpoint, FailsTheCleanRoadAndTheRescanStartsFromAPurgedCache)
{
    const damage_case c = GetParam();
    start_fresh();
    random_writes(31, 80);
    vkl_checkpoint_note note{};
    note.hdr = vkl_packet_header_make(VKL_OP_CHECKPOINT_NOTE, VKL_SYSLBA_CHECKPOINT_NOTE_BASE);
    const uint64_t note_at = s.append_record(&note, sizeof note, 0x8);
    ASSERT_EQ(s.advance(), 0);
    const uint16_t first_md = s.log.tail_eb;
    ASSERT_EQ(vkl_eb_info_write(&s.log), 0);
    if (c.ebinfo_magic) {
        mblk* b = nullptr;
        ASSERT_EQ(vkl_mdblock_get(&b, &s.log, VKL_EB_INFO_BLOCK_BASE, VKL_MDBLOCK_LOOKUP), 0);
        static_cast<uint8_t*>(b->page)[s.log.first_eb % s.log.md.ebinfo_per_page * s.log.md.ebinfo_record_bytes] ^= 0xFF;
        vkl_mblk_unref(b);
    }
    ASSERT_EQ(vkl_mdtree_save(map), 0);
    vkl_md_header h{};
    h.hdr = vkl_packet_header_make(VKL_OP_MD_HEADER, VKL_SYSLBA_MD_HEADER_BASE);
    h.version = c.md_version;
    s.append_record(&h, sizeof h, 0x8);
    ASSERT_EQ(vkl_mdcache_write_all(&s.log), 0);
    vkl_md_trailer tr{};
    tr.hdr = vkl_packet_header_make(VKL_OP_MD_TRAILER, VKL_SYSLBA_MD_TRAILER_BASE);
    tr.first_md_eb = first_md;
    tr.note_eb = uint16_t(pellix_addr_leb(note_at));
    tr.first_md_sequence = s.ebs[first_md].sequence;
    s.append_record(&tr, sizeof tr, 0x8);
    s.sync();
    end_life();

    life();
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    EXPECT_EQ(s.dev->attach_state, 5u) << "the clean load failed and the log was rescanned";
    check_recovered("rescan after a failed clean load");
}

INSTANTIATE_TEST_SUITE_P(Faults, DamagedCheckpoint,
                         ::testing::Values(damage_case{"EbInfoMagic", true, VKL_MD_VERSION},
                                           damage_case{"HeaderVersion3329", false, 3329}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Recover, AFreshFormatAttachesWithoutReplayAndATrimNoteWithoutPersistentTrimRemovesNothing)
{
    start_fresh();
    // What a format ends with.
    s.append_data(0, 1, 0, VKL_OP_FORMAT_STAMP);
    s.sync();
    end_life();
    life();
    ASSERT_EQ(vkl_log_recover(&target, VKL_ATTACH_NO_RESCAN), 0) << "a fresh format attaches even with flag 8";
    EXPECT_TRUE(map_of(map).empty());
    kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);

    // Data, then a trim note over it: without persistent trim a rescan
    // passes over the note.
    write(100, 20);
    uint8_t packet[520] = {};
    vkl_packet_header_encode(packet, VKL_OP_SYSTEM, VKL_SYSLBA_TRIM_NOTE_BASE);
    vkl_put_le16(packet + 10, 1);
    vkl_put_le64(packet + 16, 20);   // sectors
    vkl_put_le64(packet + 24, 100);  // first LBA
    s.append_record(packet, 16 + 24, 0x8);
    s.sync();
    end_life();
    life();
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    check_recovered("a trim note without persistent trim");
}

TEST_F(Recover, AMapWithATreeInItsErrorStateIsNeverCheckpointed)
{
    start_fresh();
    random_writes(41, 20);
    map->sub[0].tree->error = -EIO;
    EXPECT_EQ(vkl_metadata_checkpoint(&target), -EINVAL);
    map->sub[0].tree->error = 0;
    end_life();
    // Nothing was written: the next attach rescans.
    life();
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    EXPECT_EQ(s.dev->attach_state, 5u);
    check_recovered("after a refused checkpoint");
}

TEST_F(Recover, TheSorterFollowsTheParametersAndTheMapsSize)
{
    struct choice {
        uint64_t limit;
        int32_t rmap_mib, rsort_mib;
        bool rmap, rsort;
    };
    const choice table[] = {
        {LBAS, 3100, 0, true, false},           // defaults, a small map: the reverse map
        {1ull << 33, 3100, 0, false, false},    // above 2^32 with the defaults: direct inserts
        {1ull << 33, 3100, 400, false, true},   // the radix sort when its memory allows
        {LBAS, 0, 0, false, false},             // no memory for either
        {LBAS, 0, 1, false, true},
    };
    end_life();
    for (const choice& c : table) {
        SCOPED_TRACE(c.limit);
        s.attach();
        ASSERT_EQ(vkl_mdtree_create(&map, &s.log, c.limit, c.limit), 0);
        ASSERT_EQ(vkl_mdtree_init_trees(map), 0);
        target = {&s.log, map};
        const int32_t keep_rmap = kvkl_param_RMAP_MEMORY_LIMIT_MiB, keep_rsort = kvkl_param_RSORT_MEMORY_LIMIT_MiB;
        kvkl_param_RMAP_MEMORY_LIMIT_MiB = c.rmap_mib;
        kvkl_param_RSORT_MEMORY_LIMIT_MiB = c.rsort_mib;
        vkl_rescan_ctx rc{&target, nullptr, nullptr, 0};
        vkl_rescan_sorter_setup(&rc, 0);
        EXPECT_EQ(rc.rmap != nullptr, c.rmap);
        EXPECT_EQ(rc.rsort != nullptr, c.rsort);
        EXPECT_EQ(vkl_rescan_sorter_finish(&rc), 0);
        kvkl_param_RMAP_MEMORY_LIMIT_MiB = keep_rmap;
        kvkl_param_RSORT_MEMORY_LIMIT_MiB = keep_rsort;
        end_life();
    }
    life();
}

} // namespace
