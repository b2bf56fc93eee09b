// Attach recovery of a log written through the channel's real append path on
// the simulated card. The tests write as the block layer's write path would
// (append a data run, record it in the metadata map, mark it valid) and keep
// what each sector should hold outside the system under test; after an
// unclean end (the log dropped without a checkpoint) or a clean one (a
// checkpoint), a new log attached from the openers must recover exactly that
// map, whichever road and whichever rescan sorter it takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/channel/append.h"
#include "driver/channel/geometry.h"
#include "driver/channel/lebmap_record.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/tests/rig/log_sim.h"
#include "driver/tests/rig/nand_side.h"
#include "driver/log/vkl_checkpoint.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log_chan.h"
#include "driver/log/vkl_logfile.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_record.h"
#include "driver/log/vkl_records.h"
#include "driver/log/vkl_recover.h"
#include "driver/log/vkl_vbm.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "os/kernel/pool.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/nand/channel.h"

// The storage units' accounting, as the block device's manager keeps it
// for one unit over every user sector: the sectors it has mapped.
int64_t g_unit_used = 0;
int unit_account(uint64_t first, uint64_t count, int64_t delta)
{
    if (first >= 0xFFFFFF00000000ull) return 0;
    if (first + count > 4096) return -EINVAL;
    g_unit_used += delta;
    return 0;
}

// The owner a test names (a block device record, nothing attached): the
// logs' own table with the units' accounting above (a device with a unit
// manager) and the device's flag word.
const vkl_log_ops* owner_ops()
{
    static const vkl_log_ops ops = [] {
        vkl_log_ops o = log_sim_owner_ops;
        o.account_sectors = [](vkl_log* log, uint64_t first, uint64_t count, int64_t delta, uint32_t) {
            return log->owner->vsu ? unit_account(first, count, delta) : -ENXIO;
        };
        o.clean_load = [](vkl_log* log) { log->owner->flags.fetch_or(VKL_BDEV_CLEAN_LOAD, std::memory_order_acq_rel); };
        return o;
    }();
    return &ops;
}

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
    for (uint64_t k = 0; k < r->length; k++) (*m)[r->first + k] = position + k;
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

    // The simulated card's NAND channel, where a test plants read faults.
    talvex::sim::nand::NandChannel* card_nand()
    {
        return dynamic_cast<talvex::sim::nand::NandChannel*>(s.ac->sc->card->module(0, "nand"));
    }
    // A chunk that reads with more flipped bits than its code corrects,
    // `reads` times (-1: every time).
    static talvex::sim::nand::ChunkErrors uncorrectable(uint32_t bank, uint32_t row, uint32_t plane_offset,
                                                        int reads = -1)
    {
        talvex::sim::nand::ChunkErrors ce{bank, row, plane_offset, {}, reads, 0};
        for (uint32_t i = 0; i < 200; i++) ce.bits.push_back(i * 9);
        return ce;
    }

    // Recovers on a channel that equalizes; `reset` gets every EB whose read
    // settings the recovery started again.
    int recover_equalizing(std::set<uint32_t>& reset)
    {
        static std::set<uint32_t>* sink;
        sink = &reset;
        reset.clear();
        const uint8_t eq_capable = s.dev->eq_capable;
        auto* const eq_reset = s.dev->eq_reset_leb;
        s.dev->eq_capable = 1;
        s.dev->eq_reset_leb = [](nand_dev*, uint32_t leb) { sink->insert(leb); };
        const int rc = vkl_log_recover(&target, 0);
        s.dev->eq_capable = eq_capable;
        s.dev->eq_reset_leb = eq_reset;
        return rc;
    }

    // A log attached from flash with a fresh, empty map.
    void life()
    {
        s.attach();
        ASSERT_EQ(vkl_mdtree_create(&map, &s.log, LBAS, LBAS), 0);
        // As the attach's map set-up installs it: replaced runs leave the bitmap.
        vkl_mdtree_set_invalidate(map, vkl_bdev_invalidate_packets, nullptr);
        target = {&s.log, map};
        s.log.map = map;
        log_sim_read_map = map;
        log_sim_read_chan = s.ac;
        s.dev->attach_state = 2;
        if (s.params.persistent_trim) {
            // As the block device's attach starts it before the recovery.
            vkl_vbm_persist_init(&s.log);
            ASSERT_EQ(vkl_vbm_persist_start(&s.log), 0);
        }
    }
    void end_life()
    {
        if (s.live && s.params.persistent_trim) {
            EXPECT_TRUE(sim_wait([&] { return images_settled(); }));
            vkl_vbm_persist_free_requests(&s.log);
        }
        log_sim_read_map = nullptr;
        s.log.map = nullptr;
        if (map) vkl_mdtree_destroy(map);
        map = nullptr;
        s.drop();
    }
    // No bitmap image write in flight.
    bool images_settled()
    {
        kvkl_spin_lock(&s.log.lock);
        bool quiet = true;
        for (uint32_t i = 0; s.log.persist.io && i < s.log.persist.request_count; i++)
            quiet &= !s.log.persist.io[i].in_use;
        for (uint16_t e : s.chain()) quiet &= s.ebs[e].persist_inflight == 0;
        kvkl_spin_unlock(&s.log.lock);
        return quiet;
    }
    // The log's kick writes the images of the EBs behind its horizon.
    void write_images()
    {
        vkl_vbm_persist_kick(&s.log);
        ASSERT_TRUE(sim_wait([&] { return images_settled(); }));
    }
    // Where each EB's image lies and its key.
    std::map<uint16_t, std::pair<uint64_t, uint64_t>> images() const
    {
        std::map<uint16_t, std::pair<uint64_t, uint64_t>> m;
        for (uint16_t e : s.chain())
            if (pellix_addr_leb(s.ebs[e].persist_image_addr) != VKL_VBM_NO_EB)
                m[e] = {s.ebs[e].persist_image_addr, s.ebs[e].persist_key};
        return m;
    }
    // A trim note as the discard writes it (one entry; `entries` overrides
    // its count), where it went.
    uint64_t append_trim_note(uint64_t lba, uint64_t n, uint64_t key = 0, uint16_t entries = 1)
    {
        uint8_t rec[40] = {};
        vkl_packet_header_encode(rec, VKL_OP_SYSTEM, VKL_SYSLBA_TRIM_NOTE_BASE);
        le::put16(rec + 10, entries);
        le::put64(rec + 16, n);
        le::put64(rec + 24, lba);
        le::put64(rec + 32, key);
        return s.append_record(rec, sizeof rec, 0x8);
    }
    // A discard with persistent trim: its note on flash, then the range
    // leaves the map; the note's packet counts when it removed something.
    void trim(uint64_t lba, uint32_t n)
    {
        const uint64_t at = append_trim_note(lba, n);
        int64_t changed = 0;
        ASSERT_EQ(vkl_mdtree_update(map, {lba, n}, 0, ~0ull, &changed, nullptr), 0);
        if (changed) {
            const uint32_t packet =
                (pellix_addr_offset(at) - s.log.geometry.opener_bytes) / s.log.geometry.packet_bytes;
            ASSERT_EQ(vkl_vbm_mark_range(&s.log, 1, uint16_t(pellix_addr_leb(at)), packet, 1), 0);
        }
        for (uint32_t k = 0; k < n; k++) model.erase(lba + k);
    }
    // Every EB's bits agree with its count, and every mapped sector's
    // packet is valid.
    void check_bitmap(const char* what)
    {
        EXPECT_EQ(valid_counts(), bitmap_counts()) << what;
        for (auto& [lba, st] : model)
            ASSERT_TRUE(vkl_vbm_test(s.log.vbm, vkl_vbm_bit(&s.log, st.eb, st.packet))) << what << " lba " << lba;
    }
    // The first life of a fresh log: empty trees and bitmap, an append EB.
    void start_fresh()
    {
        ASSERT_EQ(vkl_mdtree_init_trees(map), 0);
        ASSERT_EQ(vkl_vbm_create(&s.log.vbm, uint64_t(s.dev->num_erase_blocks) * s.log.md.bits_per_eb, &s.log), 0);
        kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
        ASSERT_EQ(s.advance(), 0);
    }

    // A new life on a fresh log with persistent trim and the indexed rescan.
    void start_fresh_with_persistent_trim()
    {
        end_life();
        s.params.persistent_trim = 1;
        s.params.rescan_level = 1;
        life();
        start_fresh();
    }

    // A write as the write path makes it: appended, mapped, marked valid.
    void write(uint64_t lba, uint32_t n, uint8_t opcode = VKL_OP_DATA)
    {
        const uint32_t seed = next_seed++;
        uint64_t at = s.append_data(lba, n, seed, opcode);
        uint16_t eb = uint16_t(pellix_addr_leb(at));
        uint32_t packet = (pellix_addr_offset(at) - s.log.geometry.opener_bytes) / s.log.geometry.packet_bytes;
        uint32_t done = 0;
        while (done < n) {
            uint32_t k = std::min(n - done, vkl_log_eb_packets(&s.log, eb) - packet);
            int64_t newly = 0;
            ASSERT_EQ(vkl_mdtree_add(map, {lba + done, k}, vkl_log_position(s.log.positions_per_eb, eb, packet), &newly,
                                     nullptr),
                      0);
            for (uint32_t j = 0; j < k; j++) {
                model[lba + done + j] = {eb, packet + j, seed, done + j};
            }
            ASSERT_EQ(vkl_vbm_mark_range(&s.log, 1, eb, packet, k), 0);
            if (s.log.owner && s.log.owner->vsu && newly > 0) {
                ASSERT_EQ(unit_account(lba + done, k, newly), 0);
            }
            if (s.log.params.cache_format) {
                ASSERT_EQ(vkl_digest_record(&s.log, eb, packet, k, VKL_ORIGIN_WRITE), 0);
            }
            done += k;
            eb = s.ebs[eb].next;
            packet = 0;
        }
    }

    std::map<uint64_t, uint64_t> expected_map() const
    {
        std::map<uint64_t, uint64_t> m;
        for (auto& [lba, st] : model) m[lba] = vkl_log_position(s.log.positions_per_eb, st.eb, st.packet);
        return m;
    }
    std::map<uint16_t, uint32_t> expected_valid() const
    {
        std::map<uint16_t, uint32_t> v;
        for (auto& [lba, st] : model) v[st.eb]++;
        return v;
    }
    std::map<uint16_t, uint32_t> valid_counts() const
    {
        std::map<uint16_t, uint32_t> v;
        for (uint16_t e : s.chain())
            if (s.ebs[e].valid_packets) v[e] = s.ebs[e].valid_packets;
        return v;
    }
    // Bits set in the bitmap per EB (over each EB's packets).
    std::map<uint16_t, uint32_t> bitmap_counts() const
    {
        std::map<uint16_t, uint32_t> v;
        if (!s.log.vbm) return v;
        for (uint16_t e : s.chain()) {
            uint32_t n = 0;
            for (uint32_t p = 0; p < vkl_log_eb_packets(const_cast<vkl_log*>(&s.log), e); p++)
                n += vkl_vbm_test(s.log.vbm, vkl_vbm_bit(&s.log, e, p)) ? 1 : 0;
            if (n) v[e] = n;
        }
        return v;
    }
    // Every mapped sector reads back its newest data from flash.
    void check_data()
    {
        s.sync();
        int checked = 0;
        for (auto& [lba, st] : model) {
            if (checked++ % 37) continue;  // a sample keeps the test short
            std::vector<uint8_t> got;
            uint32_t off = s.log.geometry.opener_bytes + st.packet * s.log.geometry.packet_bytes;
            ASSERT_EQ(append_read(s.ac, st.eb, off, s.log.geometry.packet_bytes, &got), 0);
            auto want = test_pattern(size_t(512) * (st.index + 1), st.seed);
            EXPECT_TRUE(std::equal(want.end() - 512, want.end(), got.begin() + 8)) << "lba " << lba;
            EXPECT_EQ(vkl_packet_header_address(got.data()), lba);
        }
    }
    // Per EB and for the whole log: the digest histograms; and the digest
    // value of every packet a sector maps to.
    struct digest_state {
        std::map<uint16_t, std::vector<uint64_t>> per_eb;
        std::vector<uint64_t> log;
        std::map<uint64_t, uint8_t> mapped;
        bool operator==(const digest_state&) const = default;
        friend void PrintTo(const digest_state& d, std::ostream* os)
        {
            *os << "log histogram:";
            for (uint64_t v : d.log) *os << ' ' << v;
            for (auto& [e, h] : d.per_eb) {
                *os << "; EB " << e << ":";
                for (uint64_t v : h) *os << ' ' << v;
            }
            uint32_t unlike7 = 0;
            for (auto& [lba, v] : d.mapped) unlike7 += v != VKL_DIGEST_VALUE_WRITE;
            *os << "; mapped packets whose value is not 7: " << unlike7;
        }
    };
    digest_state digests() const
    {
        digest_state d;
        for (uint16_t e : s.chain()) {
            std::vector<uint64_t> h(s.ebs[e].digest_hist, s.ebs[e].digest_hist + 16);
            if (h != std::vector<uint64_t>(16, 0)) d.per_eb[e] = h;
        }
        d.log.assign(s.log.digest.hist, s.log.digest.hist + 16);
        auto* log = const_cast<vkl_log*>(&s.log);
        for (auto& [lba, st] : model) {
            mblk* b = nullptr;
            const uint64_t page = VKL_DIGEST_BLOCK_BASE + uint64_t(st.eb) * log->md.digest_pages_per_eb +
                                  st.packet / VKL_DIGEST_ENTRIES_PER_PAGE;
            if (vkl_mdblock_get(&b, log, page, VKL_MDBLOCK_LOOKUP) != 0) {
                d.mapped[lba] = 0xFF;
                continue;
            }
            d.mapped[lba] = vkl_digest_entry(b->page, st.packet % VKL_DIGEST_ENTRIES_PER_PAGE);
            vkl_mblk_unref(b);
        }
        return d;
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
    uint64_t read_bytes[2] = {};
    // Entry by entry (fast-rescan level 0) and through the closing indexes
    // (level 1), with every sorter.
    for (uint32_t level : {0u, 1u}) {
        for (sorter k : {sorter::direct, sorter::rmap, sorter::rsort}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " sorter " << int(k));
            end_life();  // no checkpoint: an unclean end
            s.params.rescan_level = level;
            life();
            param_guard g(k);
            const uint64_t before = s.dev->bytes_read;
            ASSERT_EQ(vkl_log_recover(&target, 0), 0);
            read_bytes[level] = s.dev->bytes_read - before;
            check_recovered("rescan");
            if (first.empty()) first = map_of(map);
            EXPECT_EQ(first, map_of(map));
            EXPECT_EQ(s.dev->attach_state, 5u);
        }
    }
    // The closing indexes spare the reading of the packets of the EBs that
    // filled up (those the test moved on from early have none).
    EXPECT_LT(read_bytes[1] * 3, read_bytes[0] * 2);
    // The recovered log takes new writes at a fresh EB after the old tail.
    const uint16_t tail = s.log.tail_eb;
    kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
    write(10, 5);
    EXPECT_NE(model[10].eb, tail);
    check_data();
}

// On a log that keeps packet digests and a device with a storage unit: the
// rescan leaves, with every sorter, the valid counts, bitmap, digest values
// and histograms and the unit's usage that the write path left, and that a
// clean attach loads.
TEST_F(Recover, TheRescanLeavesTheWritePathsCountsDigestsAndUnitUsage)
{
    end_life();
    s.params.cache_format = 1;
    auto owner = std::make_unique<vkl_bdev>();
    alignas(8) static char unit_manager[8];
    owner->vsu = reinterpret_cast<vkl_vsu_manager*>(unit_manager);
    auto own = [&] {
        s.log.owner = owner.get();
        s.log.owner_ops = owner_ops();
        s.log.owner_ops = owner_ops();
    };
    life();
    own();
    g_unit_used = 0;
    start_fresh();
    random_writes(61, 120);
    ASSERT_EQ(g_unit_used, int64_t(model.size()));
    const digest_state written = digests();
    ASSERT_EQ(written.log[VKL_DIGEST_VALUE_WRITE], model.size());
    for (auto& [lba, value] : written.mapped) ASSERT_EQ(value, VKL_DIGEST_VALUE_WRITE) << lba;
    ASSERT_EQ(vkl_metadata_checkpoint(&target), 0);
    end_life();

    life();
    own();
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    EXPECT_EQ(s.dev->attach_state, 4u) << "the clean road";
    check_recovered("clean");
    EXPECT_EQ(written, digests()) << "clean";

    // Rescans after a clean end and after an unclean one, with each sorter;
    // the unit's usage counts from zero as a manager created before the
    // rescan would.
    for (bool clean : {true, false}) {
        if (!clean) {
            kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
            g_unit_used = int64_t(model.size());
            random_writes(62, 40);
        }
        const digest_state want = digests();
        for (sorter k : {sorter::direct, sorter::rmap, sorter::rsort}) {
            SCOPED_TRACE(testing::Message() << (clean ? "forced" : "unclean") << " sorter " << int(k));
            end_life();
            life();
            own();
            param_guard g(k);
            g_unit_used = 0;
            ASSERT_EQ(vkl_log_recover(&target, clean ? uint32_t(VKL_ATTACH_FORCE_RESCAN) : 0u), 0);
            EXPECT_EQ(s.dev->attach_state, 5u);
            check_recovered("rescan");
            EXPECT_EQ(want, digests());
            EXPECT_EQ(g_unit_used, int64_t(model.size()));
        }
    }
}

// Persistent trim: trims made before an unclean end stay trimmed whichever
// sorter the rescan takes (sectors written again after a trim come back with
// their newer data), and after a clean end; both roads find the bitmap
// images again.
TEST_F(Recover, TrimsBeforeAnEndStayTrimmedAfterTheUncleanAndTheCleanAttach)
{
    start_fresh_with_persistent_trim();
    std::mt19937 rng(71);
    auto work = [&](int steps) {
        for (int i = 0; i < steps; i++) {
            const uint32_t pick = rng() % 100;
            if (pick < 3) {
                ASSERT_EQ(s.advance(), 0);
            } else if (pick < 6) {
                write_images();
            } else if (pick < 30 && !model.empty()) {
                // From a mapped sector on, a range that may reach past it.
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                trim(it->first, 1 + rng() % 60);
            } else {
                write(rng() % (LBAS - 100), 1 + rng() % 60);
            }
        }
    };
    work(200);
    write_images();
    ASSERT_FALSE(images().empty());
    ASSERT_GT(s.chain().size(), 3u);
    const auto imaged = images();
    for (sorter k : {sorter::direct, sorter::rmap, sorter::rsort}) {
        SCOPED_TRACE(testing::Message() << "sorter " << int(k));
        end_life();
        life();
        param_guard g(k);
        ASSERT_EQ(vkl_log_recover(&target, 0), 0);
        EXPECT_EQ(s.dev->attach_state, 5u);
        EXPECT_EQ(expected_map(), map_of(map)) << "unclean";
        check_bitmap("unclean");
        EXPECT_EQ(imaged, images()) << "the unclean road finds the images";
    }
    // More trims and writes, then a clean end.
    kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
    work(60);
    const auto imaged_later = images();
    ASSERT_EQ(vkl_metadata_checkpoint(&target), 0);
    end_life();
    life();
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    EXPECT_EQ(s.dev->attach_state, 4u) << "the clean road";
    EXPECT_EQ(expected_map(), map_of(map)) << "clean";
    check_bitmap("clean");
    EXPECT_EQ(imaged_later, images()) << "the clean road finds the images";
}

// A sector unmapped while no note remains to say so (the groomer drops the
// notes every image has overtaken): the image of its EB, taken after, keeps
// its packet out of the rescan, and the rescan marks only what the image
// keeps valid.
TEST_F(Recover, ABitmapImageKeepsOutThePacketsItsEbHadLostWhenItWasTaken)
{
    start_fresh_with_persistent_trim();
    const uint16_t first_eb = s.log.tail_eb;
    write(500, 30);
    write(600, 10);
    ASSERT_EQ(vkl_mdtree_update(map, {510, 10}, 0, ~0ull, nullptr, nullptr), 0);
    for (uint64_t l = 510; l < 520; l++) model.erase(l);
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(s.advance(), 0);
        write(1000 + 50 * i, 20);
    }
    for (int i = 0; i < 4 && !images().count(first_eb); i++) write_images();
    ASSERT_TRUE(images().count(first_eb)) << "the kick wrote the first EB's image";
    for (sorter k : {sorter::direct, sorter::rmap, sorter::rsort}) {
        SCOPED_TRACE(testing::Message() << "sorter " << int(k));
        end_life();
        life();
        param_guard g(k);
        ASSERT_EQ(vkl_log_recover(&target, 0), 0);
        EXPECT_EQ(expected_map(), map_of(map));
        check_bitmap("rescan");
    }
}

// A trim note the rescan cannot trust is refused whole, with a message, and
// trims nothing; the attach goes on. A sound note beside them trims.
TEST_F(Recover, ATrimNoteOutOfBoundsIsRefusedWithAClearError)
{
    struct note_case {
        const char* name;
        uint16_t entries;
        uint64_t sectors, first, key;
        const char* says;  // null: the note is sound and trims
    };
    const note_case table[] = {
        {"Sound", 1, 10, 100, 0, nullptr},
        {"MoreEntriesThanThePacketHolds", 200, 10, 100, 0, "more entries than its packet holds"},
        {"PastTheLastSector", 1, 10, LBAS - 5, 0, "a range outside the device's sectors"},
        {"FirstSectorFarOut", 1, 1, 1ull << 62, 0, "a range outside the device's sectors"},
        {"CountThatWraps", 1, ~0ull - 50, 100, 0, "a range outside the device's sectors"},
        {"KeyNewerThanTheNote", 1, 10, 100, 1ull << 62, "a key newer than the note"},
    };
    end_life();
    s.params.persistent_trim = 1;
    s.params.rescan_level = 1;
    for (const note_case& c : table) {
        SCOPED_TRACE(c.name);
        life();
        start_fresh();
        write(100, 20);
        write(LBAS - 20, 20);
        append_trim_note(c.first, c.sectors, c.key, c.entries);
        s.sync();
        if (!c.says) {
            for (uint64_t l = c.first; l < c.first + c.sectors; l++) model.erase(l);
        }
        end_life();
        life();
        talvex::kern::testing::DebugCapture capture(s.ac->sc->root);
        ASSERT_EQ(vkl_log_recover(&target, 0), 0);
        EXPECT_EQ(expected_map(), map_of(map));
        const std::string text = capture.text();
        if (c.says) {
            EXPECT_NE(text.find("trim note at"), std::string::npos) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("refused"), std::string::npos) << text;
        }
        end_life();
        // The next case starts on a blank card.
        for (uint32_t leb = 2; leb < s.dev->num_erase_blocks; leb++) ASSERT_EQ(append_erase(s.ac, leb), 0);
        model.clear();
    }
    life();
}

TEST_F(Recover, ACleanAttachLoadsExactlyTheMapAForcedRescanBuilds)
{
    start_fresh();
    random_writes(11, 120);
    // The checkpoint's progress: every EB its metadata packets landed in,
    // the first one included, counted once each packet is on flash.
    const uint16_t note_eb = s.log.tail_eb;
    const uint32_t free_before = sim_free_requests(s.dev);
    s.log.scan_done_ebs = 0;
    ASSERT_EQ(vkl_metadata_checkpoint(&target), 0);
    ASSERT_TRUE(sim_wait([&] { return sim_free_requests(s.dev) == free_before; }));
    uint32_t md_ebs = 1;
    for (uint16_t e = s.log.ebs[note_eb].next; e != s.log.mdcache.ckpt_last_eb; e = s.log.ebs[e].next) {
        ASSERT_NE(e, VKL_EB_NONE);
        md_ebs++;
    }
    EXPECT_EQ(s.log.scan_done_ebs.load(std::memory_order_acquire), md_ebs);
    end_life();

    // The block device's flag word says where its metadata came from.
    auto owner = std::make_unique<vkl_bdev>();
    life();
    s.log.owner = owner.get();
    s.log.owner_ops = owner_ops();
    // On a channel that equalizes, an EB keeps its learned read settings
    // while the channel holds the erase count and time its record gives
    // back; one the channel holds differently (erased unseen) starts again
    // with the record's count.
    const uint32_t unseen = uint32_t(s.log.first_eb) + 3;
    pellix_eb_info* ebi = pellix_eb_info_get(s.dev, unseen);
    ASSERT_NE(ebi, nullptr);
    const uint32_t recorded = ebi->erase_count;
    ebi->erase_count = recorded + 5;
    std::set<uint32_t> reset;
    ASSERT_EQ(recover_equalizing(reset), 0);
    EXPECT_EQ(reset, std::set<uint32_t>{unseen});
    EXPECT_EQ(ebi->erase_count, recorded);
    EXPECT_EQ(s.dev->attach_state, 4u) << "the clean road";
    EXPECT_TRUE(owner->flags & VKL_BDEV_CLEAN_LOAD);
    check_recovered("clean");
    const auto clean = map_of(map);
    end_life();

    owner->flags = 0;
    life();
    s.log.owner = owner.get();
    s.log.owner_ops = owner_ops();
    {
        talvex::kern::testing::DebugCapture capture(s.ac->sc->root);
        ASSERT_EQ(vkl_log_recover(&target, VKL_ATTACH_FORCE_RESCAN), 0);
        EXPECT_TRUE(capture.contains("*** user requested a forced re-scan of log.     ***")) << capture.text();
        EXPECT_FALSE(capture.contains("unclean shutdown")) << capture.text();
        EXPECT_TRUE(capture.contains("Successfully reattached after forced re-scan.")) << capture.text();
    }
    EXPECT_EQ(s.dev->attach_state, 5u) << "the rescan";
    EXPECT_FALSE(owner->flags & VKL_BDEV_CLEAN_LOAD);
    check_recovered("forced rescan");
    EXPECT_EQ(clean, map_of(map));

    // Writes after the clean attach, then an unclean end: the rescan passes
    // over the old checkpoint's blocks and replays the new data.
    kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
    random_writes(12, 30);
    end_life();
    life();
    {
        talvex::kern::testing::DebugCapture capture(s.ac->sc->root);
        ASSERT_EQ(vkl_log_recover(&target, 0), 0);
        EXPECT_TRUE(capture.contains("Successfully reattached after unclean shutdown.")) << capture.text();
    }
    EXPECT_EQ(s.dev->attach_state, 5u);
    check_recovered("unclean after a checkpoint");
}

// Every metadata page the log's cache holds, by address.
using pages = std::map<uint64_t, std::vector<uint8_t>>;
static pages cached_pages(vkl_log& log)
{
    pages p;
    vkl_mdcache_for_each(
        &log,
        [](mblk* b, void* ctx) {
            const auto* bytes = static_cast<const uint8_t*>(b->page);
            (*static_cast<pages*>(ctx))[b->addr].assign(bytes, bytes + VKL_MD_PAGE_BYTES);
        },
        &p);
    return p;
}

// The clean attach gives back every metadata page the checkpoint wrote,
// byte for byte: the bitmap pages that hold nothing (left unwritten by the
// load), the ones that hold a few bits at either end, and those of EBs
// never written; a bitmap page that loaded empty takes bits afterwards, and
// a second checkpoint and clean attach give that back too.
TEST_F(Recover, ACleanAttachGivesBackEveryMetadataPageAsTheCheckpointWroteIt)
{
    auto snapshot = [&] { return cached_pages(s.log); };
    auto checkpoint_and_reattach = [&](const char* what) {
        SCOPED_TRACE(what);
        kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
        const uint32_t free_before = sim_free_requests(s.dev);
        ASSERT_EQ(vkl_metadata_checkpoint(&target), 0);
        ASSERT_TRUE(sim_wait([&] { return sim_free_requests(s.dev) == free_before; }));
        const pages written = snapshot();
        end_life();
        life();
        ASSERT_EQ(vkl_log_recover(&target, 0), 0);
        EXPECT_EQ(s.dev->attach_state, 4u) << "the clean road";
        const pages loaded = snapshot();
        ASSERT_EQ(written.size(), loaded.size());
        // The tree's nodes are converted as they attach; the bitmap and
        // EB-info pages are loaded as they are.
        const uint64_t vbm_end = VKL_VBM_LEAF_BASE + uint64_t(s.dev->num_erase_blocks) * s.log.md.vbm_pages_per_eb;
        uint32_t compared = 0;
        for (const auto& [addr, bytes] : written) {
            auto it = loaded.find(addr);
            ASSERT_NE(it, loaded.end()) << std::hex << addr;
            const bool vbm = addr >= VKL_VBM_LEAF_BASE && addr < vbm_end;
            const bool ebinfo =
                addr >= VKL_EB_INFO_BLOCK_BASE && addr < VKL_EB_INFO_BLOCK_BASE + s.dev->num_erase_blocks;
            if (!vbm && !ebinfo) continue;
            EXPECT_TRUE(it->second == bytes) << "block " << std::hex << addr;
            compared++;
        }
        EXPECT_GE(compared, uint32_t(s.dev->num_erase_blocks) * s.log.md.vbm_pages_per_eb);
        check_recovered(what);
    };
    start_fresh();
    const uint16_t eb = s.log.tail_eb;
    const uint32_t last = vkl_log_eb_packets(&s.log, eb) - 1;
    // Read before any write: every bitmap page is empty.
    for (uint32_t p : {0u, 1u, last}) EXPECT_FALSE(vkl_vbm_test(s.log.vbm, vkl_vbm_bit(&s.log, eb, p)));
    random_writes(21, 40);
    checkpoint_and_reattach("first");
    // Bits on pages that loaded empty: an EB the log has not reached yet.
    uint16_t empty = VKL_EB_NONE;
    for (uint16_t e = s.log.first_eb; e < s.log.first_eb + s.log.eb_count && empty == VKL_EB_NONE; e++)
        if (kvkl_state_get(&s.ebs[e].func_state) == VKL_LEB_FUNC_ERASED) empty = e;
    ASSERT_NE(empty, VKL_EB_NONE);
    for (uint32_t p = 0; p < vkl_log_eb_packets(&s.log, empty); p++)
        ASSERT_FALSE(vkl_vbm_test(s.log.vbm, vkl_vbm_bit(&s.log, empty, p))) << p;
    const uint64_t first_bit = vkl_vbm_bit(&s.log, empty, 0);
    ASSERT_EQ(vkl_vbm_set_run(s.log.vbm, first_bit + last, 1), 0);
    EXPECT_TRUE(vkl_vbm_test(s.log.vbm, first_bit + last));
    ASSERT_EQ(vkl_vbm_clear_run(s.log.vbm, first_bit + last, 1), 0);
    kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
    ASSERT_EQ(s.advance(), 0);
    random_writes(22, 40);
    checkpoint_and_reattach("second");
}

// The checkpoint's blocks are made a batch at a time: a page that cannot
// be had in a middle batch (or the first, or the last) leaves nothing of
// the load in the cache, the pages out and the footprint where they stood;
// the next clean attach loads every bitmap and EB-info page as written.
TEST_F(Recover, ACheckpointLoadThatFailsInAnyBatchKeepsNothingAndTheNextLoadsEveryPage)
{
    start_fresh();
    random_writes(23, 60);
    // The small card's own blocks fill no batch: more, at addresses no layer
    // reads (the load keeps them as they came), each page its own bytes.
    constexpr uint64_t OTHERS = 0x10000000, OTHER_COUNT = 3 * VKL_MDBLOCK_LOAD_BATCH;
    for (uint64_t a = OTHERS; a < OTHERS + OTHER_COUNT; a++) {
        mblk* b = nullptr;
        ASSERT_EQ(vkl_mdblock_get(&b, &s.log, a, VKL_MDBLOCK_CREATE_NEW), 0);
        std::memset(b->page, int(a & 0xFF) | 1, 64);
        static_cast<uint8_t*>(b->page)[VKL_MD_PAGE_BYTES - 1] = uint8_t(a >> 4);
        vkl_mblk_set_flags(b, VKL_MBLK_MODIFIED);
        vkl_mblk_unref(b);
    }
    kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
    const uint32_t free_before = sim_free_requests(s.dev);
    ASSERT_EQ(vkl_metadata_checkpoint(&target), 0);
    ASSERT_TRUE(sim_wait([&] { return sim_free_requests(s.dev) == free_before; }));
    const pages written = cached_pages(s.log);
    const uint64_t vbm_end = VKL_VBM_LEAF_BASE + uint64_t(s.dev->num_erase_blocks) * s.log.md.vbm_pages_per_eb;
    auto loaded_as_is = [&](uint64_t addr) {
        return (addr >= VKL_VBM_LEAF_BASE && addr < vbm_end) || (addr >= OTHERS && addr < OTHERS + OTHER_COUNT) ||
               (addr >= VKL_EB_INFO_BLOCK_BASE && addr < VKL_EB_INFO_BLOCK_BASE + s.dev->num_erase_blocks);
    };
    uint32_t in_checkpoint = 0;
    for (const auto& [addr, bytes] : written)
        in_checkpoint += !loaded_as_is(addr) || std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b; });
    ASSERT_GT(in_checkpoint, 2 * VKL_MDBLOCK_LOAD_BATCH) << "a batch between the first and the last";
    for (uint32_t allowed : {0u, VKL_MDBLOCK_LOAD_BATCH + 6, in_checkpoint - 1}) {  // pages had before the failure
        SCOPED_TRACE(allowed);
        end_life();
        life();
        vkl_log_file rd{};
        ASSERT_EQ(vkl_log_file_init(&rd, &s.log), 0);
        uint64_t pos = 0;
        uint8_t last = 0;
        uint32_t kind = 0;
        vkl_md_trailer tr{};
        ASSERT_EQ(vkl_log_inspect_tail(&rd, &pos, &tr, &last, &kind), 0);
        ASSERT_EQ(kind, uint32_t(VKL_TAIL_TRAILER));
        vkl_page_pool_free_all(&s.log.mdcache.page_reserve);
        const pages before = cached_pages(s.log);
        const uint64_t footprint = vkl_log_chan_view(s.dev).md_footprint.load();
        const uint64_t pages_out = talvex::kern::pool_tag_stats(KVKL_TAG_PAGE).blocks_out;
        uint32_t left = allowed;
        talvex::kern::pool_set_fail_hook([&left](uint32_t t, size_t) { return t == KVKL_TAG_PAGE && left-- == 0; });
        EXPECT_EQ(vkl_metadata_load(&target, &rd, &tr, uint16_t(pellix_addr_leb(pos))), -ENOMEM);
        talvex::kern::pool_set_fail_hook({});
        vkl_log_file_free(&rd);
        EXPECT_EQ(left, ~0u) << "the failure came where it was meant to";
        EXPECT_TRUE(before == cached_pages(s.log)) << "nothing of the load cached";
        vkl_page_pool_free_all(&s.log.mdcache.page_reserve);
        EXPECT_EQ(pages_out, talvex::kern::pool_tag_stats(KVKL_TAG_PAGE).blocks_out);
        EXPECT_EQ(footprint, vkl_log_chan_view(s.dev).md_footprint.load());
    }
    end_life();
    life();
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    EXPECT_EQ(s.dev->attach_state, 4u) << "the clean road";
    const pages loaded = cached_pages(s.log);
    for (const auto& [addr, bytes] : written) {
        if (!loaded_as_is(addr)) continue;
        auto it = loaded.find(addr);
        ASSERT_NE(it, loaded.end()) << std::hex << addr;
        EXPECT_TRUE(it->second == bytes) << "block " << std::hex << addr;
    }
    check_recovered("after the failed loads");
}

// The checkpoint leaves out the bitmap pages that hold no bit (those of an
// EB whose data was all written again, of EBs never written) and writes
// every other block; the clean attach gives back every bitmap page byte for
// byte and every sector its newest data, the sectors first written in the
// EB whose pages were left out included. A checkpoint holding every bitmap
// page, as older ones do, loads the same, and so does one written straight
// after a clean attach.
TEST_F(Recover, ACheckpointLeavesOutEmptyBitmapPagesAndEitherFormLoadsBackEverySector)
{
    auto vbm_page = [&](uint64_t addr) {
        const uint64_t leaves = (s.log.vbm->size_words + VKL_RADIX_LEAF_WORDS - 1) / VKL_RADIX_LEAF_WORDS;
        return addr >= VKL_VBM_LEAF_BASE && addr - VKL_VBM_LEAF_BASE < leaves;
    };
    auto cached = [&] { return cached_pages(s.log); };
    // The addresses of the metadata blocks the checkpoint ending the log holds.
    auto held_blocks = [&] {
        std::set<uint64_t> held;
        vkl_log_file rd{};
        EXPECT_EQ(vkl_log_file_init(&rd, &s.log), 0);
        vkl_md_trailer tr{};
        uint64_t pos = 0;
        uint8_t last = 0;
        uint32_t kind = 0;
        EXPECT_EQ(vkl_log_inspect_tail(&rd, &pos, &tr, &last, &kind), 0);
        EXPECT_EQ(kind, uint32_t(VKL_TAIL_TRAILER));
        vkl_log_scan_ops ops{};
        ops.md_block = [](vkl_log_scan_ctx* ctx, const void* header) {
            static_cast<std::set<uint64_t>*>(ctx->user)->insert(vkl_packet_header_address(header) &
                                                                VKL_MD_BLOCK_ADDR_MASK);
            int r = vkl_log_file_skip(ctx->reader, sizeof(vkl_packet_header));
            return r ? r : vkl_log_file_skip(ctx->reader, VKL_MD_PAGE_BYTES);
        };
        vkl_log_scan_ctx ctx;
        vkl_log_scan_ctx_init(&ctx, &s.log, &rd, &ops, &held);
        kvkl_state_set(&s.log.state, VKL_LOG_SCANNING, 0);  // as the clean load reads it
        EXPECT_EQ(vkl_log_scan_range(&ctx, pellix_addr_make(tr.first_md_eb, 0), ~0ull, 0, 0), 0);
        vkl_log_file_free(&rd);
        return held;
    };
    // Every sector reads back through the map what was last written to it
    // (zeros where nothing was).
    auto check_every_sector = [&](const char* what) {
        s.sync();
        const uint32_t data = s.dev->packet_data_bytes;
        std::vector<uint8_t> got(data);
        for (uint64_t lba = 0; lba < LBAS; lba++) {
            ASSERT_EQ(log_sim_read_sectors(map, s.ac, lba, 1, got.data()), 0) << what << " lba " << lba;
            auto it = model.find(lba);
            std::vector<uint8_t> want(data, 0);
            if (it != model.end()) {
                const auto run = test_pattern(size_t(data) * (it->second.index + 1), it->second.seed);
                want.assign(run.end() - data, run.end());
            }
            ASSERT_TRUE(got == want) << what << " lba " << lba;
        }
    };
    // A checkpoint (the driver's own, or one of its parts writing every
    // cached block as older ones did), then a clean attach.
    std::set<uint64_t> held_last;
    auto checkpoint_and_reattach = [&](const char* what, bool every_block) {
        SCOPED_TRACE(what);
        kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
        const uint32_t free_before = sim_free_requests(s.dev);
        if (every_block) {
            uint64_t note_at = 0;
            ASSERT_EQ(vkl_checkpoint_note_write(&s.log, &note_at), 0);
            ASSERT_EQ(s.advance(), 0);
            const uint16_t first_md = s.log.tail_eb;
            ASSERT_EQ(vkl_eb_info_write(&s.log), 0);
            ASSERT_EQ(vkl_mdtree_save(map), 0);
            ASSERT_EQ(vkl_metadata_header_write(&s.log), 0);
            ASSERT_EQ(vkl_mdcache_write_all(&s.log), 0);
            ASSERT_EQ(vkl_metadata_trailer_write(&s.log, first_md, uint16_t(pellix_addr_leb(note_at)),
                                                 s.ebs[first_md].sequence),
                      0);
        } else {
            ASSERT_EQ(vkl_metadata_checkpoint(&target), 0);
        }
        ASSERT_TRUE(sim_wait([&] { return sim_free_requests(s.dev) == free_before; }));
        const pages written = cached();
        const std::set<uint64_t> held = held_blocks();
        pages bitmap;
        std::set<uint64_t> want_held;
        for (const auto& [addr, bytes] : written) {
            if (!vbm_page(addr)) {
                want_held.insert(addr);
                continue;
            }
            bitmap[addr] = bytes;
            if (every_block || bytes != std::vector<uint8_t>(VKL_MD_PAGE_BYTES, 0)) want_held.insert(addr);
        }
        EXPECT_EQ(held, want_held);
        const size_t held_pages = size_t(std::count_if(held.begin(), held.end(), vbm_page));
        if (every_block)
            EXPECT_EQ(held_pages, bitmap.size());
        else
            EXPECT_LT(held_pages, bitmap.size());
        held_last = held;
        end_life();
        life();
        ASSERT_EQ(vkl_log_recover(&target, 0), 0);
        EXPECT_EQ(s.dev->attach_state, 4u) << "the clean road";
        pages loaded;
        for (const auto& [addr, bytes] : cached())
            if (vbm_page(addr)) loaded[addr] = bytes;
        EXPECT_TRUE(loaded == bitmap) << "the bitmap pages, the ones left out included";
        check_recovered(what);
        check_every_sector(what);
    };

    start_fresh();
    random_writes(41, 60);
    // Everything in the log's first EB written again: its pages empty out.
    const uint16_t emptied = s.chain().front();
    std::vector<uint64_t> moved;
    for (const auto& [lba, st] : model)
        if (st.eb == emptied) moved.push_back(lba);
    ASSERT_FALSE(moved.empty());
    for (uint64_t lba : moved) write(lba, 1);
    ASSERT_EQ(s.ebs[emptied].valid_packets, 0u);
    checkpoint_and_reattach("the driver's checkpoint", false);
    EXPECT_EQ(held_last.count(VKL_VBM_LEAF_BASE + uint64_t(emptied) * s.log.md.vbm_pages_per_eb), 0u);
    // Bits on pages that loaded empty, then a checkpoint holding every page.
    kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
    ASSERT_EQ(s.advance(), 0);
    random_writes(42, 30);
    checkpoint_and_reattach("every page, as older checkpoints hold", true);
    // And the driver's own once more, over the older one.
    kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
    ASSERT_EQ(s.advance(), 0);
    random_writes(43, 30);
    checkpoint_and_reattach("the driver's after an older one", false);
    // Nothing changed since that attach: every page it loaded with bits is
    // held again, though none of them took a bit since.
    checkpoint_and_reattach("the driver's with nothing written since the attach", false);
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
    bool ebinfo_magic;  // one EB-info record loses its magic
    uint32_t md_version;  // the metadata header's version
    uint64_t sequence_off;  // added to the trailer's first metadata sequence
    const char* says;  // why the clean load failed (null: no message of its own)
    uint8_t intruder = 0;  // an entry after the header that no checkpoint holds (0: none)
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
        static_cast<uint8_t*>(b->page)[s.log.first_eb % s.log.md.ebinfo_per_page * s.log.md.ebinfo_record_bytes] ^=
            0xFF;
        vkl_mblk_unref(b);
    }
    ASSERT_EQ(vkl_mdtree_save(map), 0);
    vkl_md_header h{};
    h.hdr = vkl_packet_header_make(VKL_OP_MD_HEADER, VKL_SYSLBA_MD_HEADER_BASE);
    h.version = c.md_version;
    s.append_record(&h, sizeof h, 0x8);
    // The intruder lies in the first metadata EB, the trailer in the next
    // (a data packet in the trailer's own EB would make the log end with
    // data). A note or trim note there: the rescan ends at the newest note
    // before the end, so the trim never reaches the map. Data there: no
    // note search may pass over it, so the whole log is replayed, the data
    // included.
    switch (c.intruder) {
    case VKL_OP_DATA: {
        // On flash only: the saved trees take no more runs.
        const uint32_t seed = next_seed++;
        const uint64_t at = s.append_data(LBAS - 3, 2, seed);
        const uint32_t packet = (pellix_addr_offset(at) - s.log.geometry.opener_bytes) / s.log.geometry.packet_bytes;
        for (uint32_t k = 0; k < 2; k++) model[LBAS - 3 + k] = {uint16_t(pellix_addr_leb(at)), packet + k, seed, k};
        break;
    }
    case VKL_OP_SYSTEM: append_trim_note(100, 10); break;
    case VKL_OP_CHECKPOINT_NOTE: s.append_record(&note, sizeof note, 0x8); break;
    }
    if (c.intruder) {
        ASSERT_EQ(s.advance(), 0);
    }
    ASSERT_EQ(vkl_mdcache_write_all(&s.log), 0);
    vkl_md_trailer tr{};
    tr.hdr = vkl_packet_header_make(VKL_OP_MD_TRAILER, VKL_SYSLBA_MD_TRAILER_BASE);
    tr.first_md_eb = first_md;
    tr.note_eb = uint16_t(pellix_addr_leb(note_at));
    tr.first_md_sequence = s.ebs[first_md].sequence + c.sequence_off;
    s.append_record(&tr, sizeof tr, 0x8);
    s.sync();
    end_life();

    life();
    talvex::kern::testing::DebugCapture capture(s.ac->sc->root);
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    EXPECT_EQ(s.dev->attach_state, 5u) << "the clean load failed and the log was rescanned";
    if (c.says) {
        EXPECT_TRUE(capture.contains(c.says)) << capture.text();
    }
    EXPECT_TRUE(capture.contains("unclean shutdown detected, re-scanning log.")) << capture.text();
    check_recovered("rescan after a failed clean load");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedCheckpoint,
    ::testing::Values(
        damage_case{"EbInfoMagic", true, VKL_MD_VERSION, 0, nullptr},
        damage_case{"HeaderVersion3329", false, 3329, 0, "Unable to use metadata version d01, d02. Rebuilding."},
        damage_case{"TrailerSequence", false, VKL_MD_VERSION, 64, "Metadata sequence mismatch"},
        damage_case{"DataPacketInside", false, VKL_MD_VERSION, 0, "found data packet in metadata log", VKL_OP_DATA},
        damage_case{"TrimNoteInside", false, VKL_MD_VERSION, 0, "found trim note in metadata", VKL_OP_SYSTEM},
        damage_case{"CheckpointNoteInside", false, VKL_MD_VERSION, 0, "found checkpoint note in metadata log",
                    VKL_OP_CHECKPOINT_NOTE}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Recover, AFreshFormatAttachesWithoutReplayAndATrimNoteWithoutPersistentTrimRemovesNothing)
{
    start_fresh();
    // What a format ends with.
    s.append_data(0, 1, 0, VKL_OP_FORMAT_STAMP);
    s.sync();
    end_life();
    life();
    {
        talvex::kern::testing::DebugCapture capture(s.ac->sc->root);
        ASSERT_EQ(vkl_log_recover(&target, VKL_ATTACH_NO_RESCAN), 0) << "a fresh format attaches even with flag 8";
        EXPECT_TRUE(capture.contains("Successfully reattached after fresh format.")) << capture.text();
        EXPECT_FALSE(capture.contains("re-scanning log")) << "no banner without a corrupt EB: " << capture.text();
    }
    EXPECT_TRUE(map_of(map).empty());
    kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);

    // Data, then a trim note over it: without persistent trim a rescan
    // passes over the note.
    write(100, 20);
    uint8_t packet[520] = {};
    vkl_packet_header_encode(packet, VKL_OP_SYSTEM, VKL_SYSLBA_TRIM_NOTE_BASE);
    le::put16(packet + 10, 1);
    le::put64(packet + 16, 20);  // sectors
    le::put64(packet + 24, 100);  // first LBA
    s.append_record(packet, 16 + 24, 0x8);
    s.sync();
    end_life();
    life();
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    check_recovered("a trim note without persistent trim");
}

// Runs of consecutive sectors written apart: a flush pads the open page
// between them, and the rescan must not take them for one run.
TEST_F(Recover, RunsOfConsecutiveSectorsSplitByAFlushStayApart)
{
    start_fresh();
    for (uint32_t i = 0; i < 6; i++) {
        write(200 + 7 * i, 7);
        s.sync();
    }
    for (uint32_t level : {0u, 1u}) {
        SCOPED_TRACE(level);
        end_life();
        s.params.rescan_level = level;
        life();
        ASSERT_EQ(vkl_log_recover(&target, 0), 0);
        check_recovered("runs split by flushes");
    }
}

// An atomic write whose closing packet never reached flash: none of its
// packets are in the rebuilt map, and the enumeration range the block
// device writes keeps them out at every later rescan; a complete atomic
// write is all there.
TEST_F(Recover, AnUnfinishedAtomicWriteStaysUndoneAcrossAttaches)
{
    end_life();
    s.params.atomic_writes = 1;
    s.params.rescan_level = 1;
    life();
    start_fresh();
    random_writes(51, 30);
    write(900, 6, VKL_OP_DATA | VKL_OP_ATOMIC_MORE);  // a complete atomic write
    write(906, 1);
    const uint32_t seed = next_seed++;
    const uint64_t members = s.append_data(950, 9, seed, VKL_OP_DATA | VKL_OP_ATOMIC_MORE);
    s.sync();
    const uint16_t eb = uint16_t(pellix_addr_leb(members));
    const uint32_t first = (pellix_addr_offset(members) - s.log.geometry.opener_bytes) / s.log.geometry.packet_bytes;
    end_life();

    life();
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    check_recovered("unfinished atomic write");
    EXPECT_EQ(s.ebs[eb].hole.first_packet, first);
    EXPECT_EQ(s.ebs[eb].hole.end_packet, first + 9);
    ASSERT_EQ(s.log.enum_ranges.entry_count, 1u);
    EXPECT_EQ(s.log.enum_ranges.entries[0].eb, eb);
    EXPECT_EQ(s.log.enum_ranges.entries[0].first_packet, first);
    EXPECT_EQ(s.log.enum_ranges.entries[0].last_packet, first + 8);

    // The attach writes the range; more data follows, then an unclean end.
    kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
    uint8_t rec[sizeof(vkl_enum_range)];
    vkl_record_encode_kind(VKL_REC_ENUM_RANGE, rec, &s.log.enum_ranges);
    s.append_record(rec, sizeof rec, 0x8);
    s.log.enum_ranges.entry_count = 0;
    random_writes(52, 20);
    end_life();
    life();
    ASSERT_EQ(vkl_log_recover(&target, 0), 0);
    check_recovered("after the range was written");
    EXPECT_EQ(s.ebs[eb].hole.first_packet, first) << "the pre-scan applied the written range";
    EXPECT_EQ(s.log.enum_ranges.entry_count, 0u) << "nothing unfinished at the end this time";
}

// An index run as the scan hands it on.
struct seen_run {
    uint64_t position, address;
    uint32_t count;
    bool operator==(const seen_run&) const = default;
};
std::vector<seen_run> g_index_runs;
// Scan operations that pass data packets over and collect the index runs.
const vkl_log_scan_ops kCollectIndexRuns = [] {
    vkl_log_scan_ops ops{};
    ops.data = [](vkl_log_scan_ctx*, const void*) { return 0; };
    ops.index_run = [](vkl_log_scan_ctx*, uint64_t position, uint64_t address, uint32_t count) {
        g_index_runs.push_back({position, address, count});
        return 0;
    };
    return ops;
}();

// What the index scan does with each kind of entry a closing index may
// describe: checkpoint entries and the stamp are passed over, data runs go
// to the run callback (at their positions), and an entry no closing index
// may hold is refused.
TEST_F(Recover, TheIndexDispatchPassesOverRefusesOrInsertsEachEntryKind)
{
    std::vector<seen_run>& runs = g_index_runs;
    runs.clear();
    vkl_log_scan_ctx ctx;
    vkl_log_scan_ctx_init(&ctx, &s.log, nullptr, &kCollectIndexRuns, nullptr);
    struct row {
        uint8_t opcode;
        uint64_t address;
        uint32_t count;
        int rc;
        size_t runs;
    };
    const row table[] = {
        {VKL_OP_CHECKPOINT_NOTE, 0, 1, 0, 0},
        {VKL_OP_FORMAT_STAMP, 0, 1, 0, 0},
        {VKL_OP_MD_HEADER, 0, 1, 0, 0},
        {VKL_OP_MD_BLOCK, 7, 1, 0, 0},
        {VKL_OP_MD_TRAILER, 0, 1, 0, 0},
        {VKL_OP_DATA, 100, 12, 0, 1},
        {VKL_OP_DATA | VKL_OP_ATOMIC_MORE, 300, 3, 0, 1},
        {VKL_OP_DATA, VKL_MAX_USER_LBA - 2, 3, -EINVAL, 0},  // a run past the sector limit
        {VKL_OP_EB_INDEX, 0, 1, -EINVAL, 0},  // "Found inappropriate opcode"
        {VKL_OP_EB_OPENER, 0, 1, -EINVAL, 0},
        {VKL_OP_SPACE_F3, 0, 1, -EINVAL, 0},
    };
    for (const row& r : table) {
        SCOPED_TRACE(int(r.opcode));
        runs.clear();
        const uint32_t off = s.log.geometry.opener_bytes + 5 * s.log.geometry.packet_bytes;
        EXPECT_EQ(vkl_index_entry_dispatch(&ctx, 3, off, r.opcode, r.address, r.count), r.rc);
        ASSERT_EQ(runs.size(), r.runs);
        if (r.runs) {
            EXPECT_EQ(runs[0].position, pellix_addr_make(3, off));
            EXPECT_EQ(runs[0].address, r.address);
            EXPECT_EQ(runs[0].count, r.count);
        }
    }
}

// A closed EB whose closing index, or one of its index pages, reads as an
// uncorrectable ECC error for as many reads as one read and its retries
// make: the index scan reads that EB entry by entry instead (where the
// data still reads) and the attach recovers every write.
TEST_F(Recover, AClosingIndexThatDoesNotReadLeavesItsEbToBeReadEntryByEntry)
{
    using talvex::sim::nand::ChunkErrors;
    struct damage {
        const char* name;
        bool index_page;  // else the closing index record
        const char* says;
    };
    const damage table[] = {
        {"ClosingIndexRecord", false, nullptr},
        {"IndexPage", true, "reading the EB entry by entry"},
    };
    end_life();
    s.params.rescan_level = 1;
    life();
    start_fresh();
    random_writes(81, 160);
    s.sync();
    const std::vector<uint16_t> chain = s.chain();
    ASSERT_GT(chain.size(), 4u);
    auto* nand = card_nand();
    ASSERT_TRUE(nand);
    for (const damage& d : table) {
        SCOPED_TRACE(d.name);
        end_life();
        // A closed EB well before the tail (the tail inspection reads only
        // the last two), with a closing index that reads.
        void* ixbuf = nullptr;
        uint32_t closer = 0;
        uint16_t eb = VKL_EB_NONE;
        for (size_t i = 0; i + 2 < chain.size() && eb == VKL_EB_NONE; i++)
            if (vkl_eb_index_read(s.dev, &ixbuf, chain[i], &closer, 0) == 0) eb = chain[i];
        ASSERT_NE(eb, VKL_EB_NONE);
        const auto* ix = static_cast<const vkl_eb_index*>(ixbuf);
        uint32_t at = closer;
        if (d.index_page) {
            at = 0;
            for (uint32_t k = 0; k < ix->entry_count && !at; k++) at = vkl_eb_index_entry_offset(ix->entries[k]);
        }
        kvkl_free(ixbuf);
        ASSERT_NE(at, 0u);
        // The ECC chunk holding that byte: its bank page, row and raw place.
        pellix_page_pos pos{};
        pellix_addr_to_page(s.dev, pellix_addr_make(eb, at), &pos);
        const uint32_t chunk_off =
            pellix_page_start_offset(s.dev, eb, pos.page) + pos.offset / s.dev->ecc_chunk_size * s.dev->ecc_chunk_size;
        ChunkErrors ce =
            uncorrectable(pos.page % s.dev->banks,
                          ((s.dev->block_base + eb) << s.dev->addr_page_bits) | (pos.page >> s.dev->page_shift),
                          pos.offset / s.dev->ecc_chunk_size * s.dev->ecc_chunk_size_raw, 1000);
        // How many times one read (with its retries) reads the chunk.
        nand->faults().chunk_errors = {ce};
        std::vector<uint8_t> got;
        ASSERT_NE(append_read(s.ac, eb, chunk_off, s.dev->ecc_chunk_size, &got), 0) << "the chunk does not read";
        const int tries = 1000 - nand->faults().chunk_errors[0].reads;
        ASSERT_GT(tries, 0);
        ce.reads = tries;
        nand->faults().chunk_errors = {ce};

        life();
        talvex::kern::testing::DebugCapture capture(s.ac->sc->root);
        ASSERT_EQ(vkl_log_recover(&target, 0), 0);
        EXPECT_EQ(s.dev->attach_state, 5u);
        EXPECT_EQ(nand->faults().chunk_errors[0].reads, 0) << "the index scan met the damage";
        nand->faults().chunk_errors.clear();
        check_recovered(d.name);
        if (d.says) {
            EXPECT_TRUE(capture.contains(d.says)) << capture.text();
        }
    }
}

// The index scan reads the closing indexes of the EBs ahead of the one it
// walks. Should the chain move under it (an EB ahead unlinked while an
// earlier one is walked), it goes on along the chain as it now stands: the
// unlinked EB's runs are never handed on, the next one's all are.
TEST_F(Recover, TheIndexScanFollowsTheChainAsItStandsWhenAnEbAheadIsUnlinked)
{
    end_life();
    s.params.rescan_level = 1;  // closed EBs carry their closing indexes
    life();
    start_fresh();
    random_writes(83, 160);
    s.sync();
    const std::vector<uint16_t> chain = s.chain();
    // An EB walked by its closing index, with three closed EBs after it.
    size_t w = 0;
    void* ixbuf = nullptr;
    while (w + 4 < chain.size() && vkl_eb_index_read(s.dev, &ixbuf, chain[w], nullptr, 0) != 0) w++;
    kvkl_free(ixbuf);
    ASSERT_LT(w + 4, chain.size());
    struct unlink_ahead {
        vkl_log* log;
        uint16_t when, gone;
        bool done;
        std::map<uint16_t, std::vector<seen_run>> runs;  // per EB
        int note(uint64_t position, uint64_t address, uint32_t count)
        {
            const uint16_t eb = uint16_t(pellix_addr_leb(position));
            runs[eb].push_back({position, address, count});
            if (done || eb != when) return 0;
            done = true;
            return vkl_log_unlink_eb(log, gone);
        }
    };
    vkl_log_scan_ops ops{};
    ops.data = [](vkl_log_scan_ctx* ctx, const void* header) {
        int r = static_cast<unlink_ahead*>(ctx->user)->note(vkl_log_file_addr(ctx->reader),
                                                            vkl_packet_header_address(header), 1);
        return r ? r : vkl_log_file_skip(ctx->reader, ctx->log->geometry.packet_bytes);
    };
    ops.index_run = [](vkl_log_scan_ctx* ctx, uint64_t position, uint64_t address, uint32_t count) {
        return static_cast<unlink_ahead*>(ctx->user)->note(position, address, count);
    };
    const uint16_t after = chain[w + 2], last = chain[w + 3];
    const uint64_t end = pellix_addr_make(last, s.log.geometry.opener_bytes);
    auto scan = [&](unlink_ahead& u, uint16_t from) {
        vkl_log_file rd{};
        ASSERT_EQ(vkl_log_file_init(&rd, &s.log), 0);
        vkl_log_scan_ctx ctx;
        vkl_log_scan_ctx_init(&ctx, &s.log, &rd, &ops, &u);
        kvkl_state_set(&s.log.state, VKL_LOG_SCANNING, 0);
        EXPECT_EQ(vkl_index_scan(&ctx, from, end, 0), 0);
        vkl_log_file_free(&rd);
    };
    // What the EB after the unlinked one holds, scanned alone first.
    unlink_ahead alone{&s.log, VKL_EB_NONE, VKL_EB_NONE, true, {}};
    scan(alone, after);
    ASSERT_FALSE(alone.runs[after].empty());
    unlink_ahead u{&s.log, chain[w], chain[w + 1], false, {}};
    scan(u, chain[w]);
    EXPECT_TRUE(u.done);
    EXPECT_EQ(u.runs.count(chain[w + 1]), 0u) << "the unlinked EB was walked";
    EXPECT_TRUE(u.runs[after] == alone.runs[after]) << "the EB after it was not walked as it stands";
    EXPECT_EQ(u.runs.count(last), 0u) << "past the end";
}

// After a rescan an erased EB's erase count is that of its newest LEB
// record in the log; an erased EB without one takes the integer mean of the
// counts known, and what the other EBs hold stays.
TEST_F(Recover, ErasedEbsTakeTheirNewestLebRecordsCountAndTheRestTheMean)
{
    start_fresh();
    random_writes(91, 40);
    uint16_t recorded = VKL_EB_NONE;
    for (uint32_t e = s.log.first_eb; e < uint32_t(s.log.first_eb) + s.log.eb_count && recorded == VKL_EB_NONE; e++)
        if (s.func(uint16_t(e)) == VKL_LEB_FUNC_ERASED) recorded = uint16_t(e);
    ASSERT_NE(recorded, VKL_EB_NONE);
    // Two records of it: the newer one counts.
    for (uint32_t count : {40u, 57u}) {
        pellix_eb_info_get(s.dev, recorded)->erase_count = count;
        ASSERT_EQ(vkl_write_leb_record(&s.dev, recorded, 0, VARKEL_SYNC_DURABLE), 0);
    }
    write(10, 5);
    s.sync();
    end_life();
    life();
    // Counts as the openers' reading might have left them: the written EBs
    // distinct, the erased ones stale.
    std::map<uint16_t, uint32_t> want;
    uint64_t sum = 0, known = 0;
    for (uint32_t e = 0; e < s.dev->num_erase_blocks; e++) {
        const pellix_lebmap_leb_record* lr = pellix_leb_record(s.dev, e);
        pellix_eb_info* ebi = pellix_eb_info_get(s.dev, e);
        if (!lr || !ebi) continue;
        const bool erased = s.func(uint16_t(e)) == VKL_LEB_FUNC_ERASED;
        ebi->erase_count = erased ? 999 : 10 + 7 * e;
        if (lr->role != PELLIX_LEB_ROLE_DATA) continue;
        if (e == recorded || !erased) {
            const uint32_t c = e == recorded ? 57 : 10 + 7 * e;
            want[uint16_t(e)] = c;
            sum += c;
            known++;
        }
    }
    ASSERT_GT(known, 2u);
    const uint32_t mean = uint32_t(sum / known);
    for (uint32_t e = s.log.first_eb; e < uint32_t(s.log.first_eb) + s.log.eb_count; e++)
        if (!want.count(uint16_t(e)) && s.func(uint16_t(e)) == VKL_LEB_FUNC_ERASED) want[uint16_t(e)] = mean;
    // The channel equalizes: every EB given a count starts its read
    // settings again.
    std::set<uint32_t> reset;
    ASSERT_EQ(recover_equalizing(reset), 0);
    std::set<uint32_t> given;
    for (auto& [e, c] : want)
        if (s.func(e) == VKL_LEB_FUNC_ERASED) given.insert(e);
    EXPECT_EQ(reset, given);
    EXPECT_EQ(expected_map(), map_of(map));
    // The newest record's packet counts as valid beside the data.
    uint16_t at = VKL_EB_NONE;
    uint32_t packet = 0;
    ASSERT_TRUE(vkl_log_position_split(s.log.positions_per_eb, s.ebs[recorded].last_leb_record, &at, &packet));
    auto valid = expected_valid();
    valid[at]++;
    EXPECT_EQ(valid, valid_counts());
    EXPECT_EQ(valid, bitmap_counts());
    for (auto& [e, c] : want)
        EXPECT_EQ(pellix_eb_info_get(s.dev, e)->erase_count, c) << "EB " << e << (e == recorded ? " (recorded)" : "");
}

// Closing indexes laid on an erased EB by hand, one fault each: the index
// load walks a sound one (its pages read several at a time, in any order
// the footer and the links give, a chain of older pages that loops
// included) and refuses a damaged one, so that the scan reads that EB entry
// by entry (-EINVAL, -ENOENT), without reading a page twice or running on.
TEST_F(Recover, TheIndexLoadWalksASoundClosingIndexAndRefusesADamagedOne)
{
    constexpr uint16_t PAGES = 6;  // more than are read at once
    constexpr uint32_t ENTRY0 = 24, ENTRY1 = 32;  // footer table entries
    // The sound index: page k (one packet) describes two packets of sectors
    // 100 (k + 1).. and links to page k - 1; the footer names pages 5 and 2.
    struct index_case {
        const char* name;
        // footer, pages (as packets, header first), entry(k): the footer-form entry naming page k
        std::function<void(uint8_t*, std::vector<uint8_t*>&, const std::function<uint64_t(uint16_t)>&)> damage;
        int rc;
    };
    using pages_t = std::vector<uint8_t*>;
    using entry_t = std::function<uint64_t(uint16_t)>;
    auto chunk = [](uint8_t* p) { return p + 8; };  // past the packet header
    const index_case table[] = {
        {"Sound", [](uint8_t*, pages_t&, const entry_t&) {}, 0},
        {"OnlyTheNewestInTheFooter", [](uint8_t* f, pages_t&, const entry_t&) { le::put16(f + 22, 1); }, 0},
        {"ChainThatLoopsBack", [&](uint8_t*, pages_t& p, const entry_t& e) { le::put64(chunk(p[0]) + 24, e(5)); }, 0},
        {"ChainToItself",
         [&](uint8_t* f, pages_t& p, const entry_t& e) {
             le::put16(f + 22, 1);
             le::put64(chunk(p[5]) + 24, e(5));
         },
         -EINVAL},
        {"LinkPastThePageCount",
         [&](uint8_t*, pages_t& p, const entry_t&) {
             le::put64(chunk(p[5]) + 24, vkl_eb_index_entry_make(9, 1, 4096));
         },
         -EINVAL},
        {"PageWithAnotherNumber", [&](uint8_t*, pages_t& p, const entry_t&) { le::put16(chunk(p[3]) + 32, 4); },
         -EINVAL},
        {"PageAtTheCloser", [](uint8_t* f, pages_t&, const entry_t&) { le::put32(f + ENTRY1 + 4, 0x7FFFFFF8u); },
         -EINVAL},
        {"PacketThatIsNoIndexChunk", [](uint8_t*, pages_t& p, const entry_t&) { p[3][0] = VKL_OP_DATA; }, -EINVAL},
        {"OtherStep", [&](uint8_t*, pages_t& p, const entry_t&) { le::put32(chunk(p[0]) + 16, 512); }, -EINVAL},
        // Footer entries out of range: the record itself does not read.
        {"PageNumberPastTheCount", [](uint8_t* f, pages_t&, const entry_t&) { le::put16(f + ENTRY0, PAGES); }, -ENOENT},
        {"MorePacketsThanTheLargest", [](uint8_t* f, pages_t&, const entry_t&) { le::put16(f + ENTRY0 + 2, 2); },
         -ENOENT},
        {"Incomplete", [](uint8_t* f, pages_t&, const entry_t&) { le::put32(f + 12, 1); }, -ENOENT},
        {"ThirtyThreeEntries", [](uint8_t* f, pages_t&, const entry_t&) { le::put16(f + 22, 33); }, -ENOENT},
        {"NonZeroByte9", [](uint8_t* f, pages_t&, const entry_t&) { f[9] = 1; }, -ENOENT},
    };
    std::vector<seen_run>& runs = g_index_runs;
    runs.clear();
    vkl_log_scan_ctx ctx;
    vkl_log_scan_ctx_init(&ctx, &s.log, nullptr, &kCollectIndexRuns, nullptr);
    uint16_t eb = VKL_EB_NONE;
    for (uint32_t e = uint32_t(s.log.first_eb) + s.log.eb_count; e-- > s.log.first_eb && eb == VKL_EB_NONE;)
        if (s.func(uint16_t(e)) == VKL_LEB_FUNC_ERASED) eb = uint16_t(e);
    ASSERT_NE(eb, VKL_EB_NONE);
    const uint32_t pkt = s.log.geometry.packet_bytes, opener = s.log.geometry.opener_bytes;
    const uint32_t closer = vkl_eb_closer_offset(s.dev, eb);
    auto page_at = [&](uint16_t k) { return opener + (20u + k) * pkt; };
    auto entry = [&](uint16_t k) { return vkl_eb_index_entry_make(k, 1, page_at(k)); };
    auto run_at = [&](uint16_t k) { return opener + (40u + 3u * k) * pkt; };
    std::vector<seen_run> sound;
    for (uint16_t k = 0; k < PAGES; k++) sound.push_back({pellix_addr_make(eb, run_at(k)), 100u * (k + 1), 2});
    for (const index_case& c : table) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> img(pellix_leb_payload_bytes(s.dev, eb), 0xFF);
        ASSERT_LT(uint64_t(closer) + VKL_EB_INDEX_BYTES, img.size() + 1);
        uint8_t* f = img.data() + closer;
        std::memset(f, 0, VKL_EB_INDEX_BYTES);
        vkl_packet_header_encode(f, VKL_OP_EB_INDEX, VKL_SYSLBA_EB_INDEX_BASE + eb);
        le::put16(f + 18, PAGES);
        le::put16(f + 20, 1);  // largest page
        le::put16(f + 22, 2);  // entries
        le::put64(f + ENTRY0, entry(5));
        le::put64(f + ENTRY1, entry(2));
        std::vector<uint8_t*> pages;
        for (uint16_t k = 0; k < PAGES; k++) {
            uint8_t* p = img.data() + page_at(k);
            std::memset(p, 0, pkt);
            vkl_packet_header_encode(p, PELLIX_OP_INDEX_CHUNK, PELLIX_INDEX_CHUNK_LBA + k);
            le::put32(chunk(p) + 12, 1);  // words used
            le::put32(chunk(p) + 16, pkt);
            le::put32(chunk(p) + 20, run_at(k));
            le::put64(chunk(p) + 24, k ? entry(uint16_t(k - 1)) : 0);
            le::put16(chunk(p) + 32, k);
            le::put64(chunk(p) + PELLIX_INDEX_HEAD_BYTES, uint64_t(1) << 56 | 100u * (k + 1));
            pages.push_back(p);
        }
        c.damage(f, pages, entry);
        uint8_t status[PELLIX_PAD_MASK_BYTES] = {};
        ASSERT_EQ(varkel_sync_erase(s.dev, eb, status, 0), 0);
        for (uint16_t pg = 0; pg < pellix_leb_usable_pages(s.dev, eb); pg++) {
            pellix_page_pos pos{eb, pg, 0};
            uint64_t addr = 0;
            uint32_t bytes = 0;
            pellix_page_to_addr(s.dev, &pos, &addr, &bytes);
            const uint32_t start = pellix_page_start_offset(s.dev, eb, pg);
            ASSERT_LE(uint64_t(start) + bytes, img.size());
            // The channel maps only its own memory.
            std::unique_ptr<uint8_t, decltype(&kvkl_free)> buf(static_cast<uint8_t*>(kvkl_malloc(bytes, KVKL_TAG_KOBJ)),
                                                               &kvkl_free);
            std::memcpy(buf.get(), img.data() + start, bytes);
            ASSERT_EQ(varkel_sync_page_program(s.dev, addr, buf.get(), bytes), 0);
        }
        runs.clear();
        vkl_eb_index_state st{};
        EXPECT_EQ(vkl_eb_index_load(&ctx, eb, &st, ~0ull, 0), c.rc);
        vkl_eb_index_state_free(&st);
        if (c.rc == 0) {
            EXPECT_EQ(runs, sound);
        } else {
            EXPECT_TRUE(runs.empty()) << "a refused index hands nothing on";
        }
    }
}

// An opener that does not read is accepted only as the EB whose erase a
// power cut interrupted (the tail's opener or erase notes name it) or whose
// first program a cut tore (nothing of its first page reads); any other one
// stops the rescan and is left as it is: one with data past its first page,
// and one whose packets after the opener on its first page still read (an
// EB an unclean attach abandoned with data on its first page only).
TEST_F(Recover, AnUnreadableOpenerThatNoEraseNamesStopsTheRescan)
{
    using talvex::sim::nand::ChunkErrors;
    start_fresh();
    random_writes(95, 60);
    // As a recovery leaves the tail: the next write opens a new EB, which
    // the next unclean attach abandons after a short run.
    ASSERT_EQ(s.advance(), 0);
    const uint16_t short_run = uint16_t(pellix_addr_leb(s.dev->append_point));
    write(3, 4);
    ASSERT_EQ(s.advance(), 0);
    random_writes(96, 5);
    s.sync();
    const std::vector<uint16_t> chain = s.chain();
    ASSERT_GT(chain.size(), 2u);
    end_life();
    auto* nand = card_nand();
    ASSERT_TRUE(nand);
    const struct {
        const char* what;
        uint16_t eb;
    } table[] = {{"data past its first page", chain[1]}, {"data on its first page only", short_run}};
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        // The opener record's first chunk (chunk 1 of the EB's first page).
        const ChunkErrors ce =
            uncorrectable(0, (s.dev->block_base + c.eb) << s.dev->addr_page_bits, s.dev->ecc_chunk_size_raw);
        nand->faults().chunk_errors = {ce};
        life();
        ASSERT_EQ(s.func(c.eb), VKL_LEB_FUNC_CORRUPT) << "the openers' reading counted it";
        s.log.params.corrupt_ebs = 1;  // as the attach takes it from that reading
        talvex::kern::testing::DebugCapture capture(s.ac->sc->root);
        EXPECT_NE(vkl_log_recover(&target, 0), 0);
        EXPECT_TRUE(capture.contains("too many corrupt ebs")) << capture.text();
        EXPECT_TRUE(capture.contains("Unable to recover drive data")) << capture.text();
        EXPECT_EQ(s.func(c.eb), VKL_LEB_FUNC_CORRUPT) << "left as it is";
        end_life();
        nand->faults().chunk_errors.clear();
    }
    life();
}

// The card start's erase-count scan keeps several EBs' identity records in
// flight: each EB must still come out as its own read, one EB at a time,
// leaves it (its layout, its flags, the count its opener gives), the
// written EB whose identity record no longer reads and the erased ones
// included; only those without a count of their own take the first EB's.
TEST_F(Recover, TheEraseCountScanLeavesEveryEbAsItsOwnReadDoes)
{
    using talvex::sim::nand::ChunkErrors;
    start_fresh();
    random_writes(97, 60);
    s.sync();
    const std::vector<uint16_t> chain = s.chain();
    ASSERT_GE(chain.size(), 2u);
    end_life();
    auto* nand = card_nand();
    ASSERT_TRUE(nand);
    const uint16_t bad = chain[0];
    const ChunkErrors ce = uncorrectable(0, (s.dev->block_base + bad) << s.dev->addr_page_bits, 0);
    nand->faults().chunk_errors = {ce};
    life();

    const uint32_t n = s.dev->num_erase_blocks;
    const std::vector<pellix_lebmap_leb_record> before = s.map_records();
    std::vector<pellix_eb_info> infos(n);
    auto set_infos = [&] {
        for (uint32_t e = 0; e < n; e++) {
            pellix_eb_info* ebi = pellix_eb_info_get(s.dev, e);
            *ebi = infos[e];
            ebi->erase_count = 5000 + e;  // none an opener gives
        }
    };
    for (uint32_t e = 0; e < n; e++) infos[e] = *pellix_eb_info_get(s.dev, e);
    struct outcome {
        std::vector<pellix_lebmap_leb_record> recs;
        std::vector<uint32_t> counts, flags;
    };
    auto take = [&] {
        outcome o{s.map_records(), {}, {}};
        for (uint32_t e = 0; e < n; e++) {
            o.counts.push_back(pellix_eb_info_get(s.dev, e)->erase_count);
            o.flags.push_back(pellix_eb_info_get(s.dev, e)->flags);
        }
        return o;
    };

    set_infos();
    std::unique_ptr<uint8_t, void (*)(void*)> buffer(
        static_cast<uint8_t*>(kvkl_malloc(pellix_opener_area_bytes(s.dev->ecc_chunk_size), KVKL_TAG_VALUE)), kvkl_free);
    std::vector<int> rc(n, -1);
    for (uint32_t e = 0; e < n; e++)
        if (before[e].role != PELLIX_LEB_ROLE_REMOVED)
            rc[e] = vkl_erase_count_read_eb(s.dev, buffer.get(), uint16_t(e));
    const outcome one = take();
    EXPECT_NE(rc[bad], 0) << "the fault took";

    s.restore_map(before);
    set_infos();
    ASSERT_EQ(vkl_erase_count_recover(s.dev), 0);
    const outcome all = take();

    uint32_t first = n, erased = 0;
    for (uint32_t e = 0; e < n && first == n; e++)
        if (rc[e] == 0 && !pellix_leb_is_map_copy(s.dev, e)) first = e;
    ASSERT_LT(first, n);
    for (uint32_t e = 0; e < n; e++) {
        SCOPED_TRACE("EB " + std::to_string(e));
        EXPECT_EQ(0, std::memcmp(&one.recs[e], &all.recs[e], sizeof one.recs[e]));
        EXPECT_EQ(one.flags[e], all.flags[e]);
        const bool own = one.counts[e] != 5000 + e;
        EXPECT_EQ(all.counts[e], own || e == first ? one.counts[e] : all.counts[first]);
        erased += (all.recs[e].flags & PELLIX_LEB_FLAG_SEEN_ERASED) != 0;
    }
    for (uint16_t e : chain) EXPECT_EQ(e != bad, one.counts[e] != 5000u + e) << "EB " << e << ": its opener's count";
    EXPECT_GT(erased, 0u);
    nand->faults().chunk_errors.clear();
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
        {LBAS, 3100, 0, true, false},  // defaults, a small map: the reverse map
        {1ull << 33, 3100, 0, false, false},  // above 2^32 with the defaults: direct inserts
        {1ull << 33, 3100, 400, false, true},  // the radix sort when its memory allows
        {LBAS, 0, 0, false, false},  // no memory for either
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

}  // namespace
