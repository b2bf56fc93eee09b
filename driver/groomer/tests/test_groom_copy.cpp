// The copy pipeline's rare paths on the simulated card, each reached on
// every run by stopping the groom thread (or a read's completion) at a
// point of the pipeline until the test has set up what the path needs:
// a packet that crosses a flash-page end, whose sector the host replaces
// after the packet's first part was planned, is given up — with the read of
// its first part done or still in flight, in the middle of the EB or as the
// EB's last valid packet — and host writes still in flight while the
// groomer groups its copies drop those slots: their sectors are never
// mapped to a copy. Each case checks the ring's indices where the path
// leaves them, the data, the packets copied and the EB's books. And power
// cuts inside a groom: at each NAND operation of the copies and of the
// reclaim after them (its erase notes, the erase, its LEB record), after
// which the recovered device reads back every acknowledged write, and
// around a reclaim whose first erase note waits for the page the next EB's
// copies and the host's writes fill (the groom thread held with the note's
// page unprogrammed, and with it on flash and the EB unerased).
// CI cuts at the groom's first operation, one drawn inside the copy and at each
// operation after the copy; TALVEX_GROOM_CUTS=all cuts at every one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "driver/tests/rig/bdev_rig.h"
#include "driver/blockdev/vkl_bio.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/sync_helpers.h"
#include "driver/tests/rig/card_image.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/channel/worker.h"
#include "driver/groomer/tests/support/groom_engine_test.h"
#include "driver/groomer/vkl_groom_engine.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_range_tree.h"
#include "driver/log/vkl_vbm.h"
#include "sim/card.h"
#include "sim/nand/channel.h"

namespace {

using namespace groom_test;

uint32_t ring_after(const vkl_groom_engine* e, uint32_t i) { return (i + 1) % e->slots; }

// The EB the engine works on, as a hook on any thread sees it.
uint16_t eb_of(vkl_groom_engine* e)
{
    kvkl_spin_lock(&e->lock);
    const uint16_t eb = e->eb;
    kvkl_spin_unlock(&e->lock);
    return eb;
}

// The ring's indices and what is in flight. When an attempt is over, every
// slot was read, examined, written or skipped and is free again.
struct ring_state {
    uint32_t first_free, next_read, first_valid, next_write, last_free, incomplete;
    bool reads, writes, building;
};
ring_state ring_of(vkl_groom_engine* e)
{
    ring_state r{e->first_free_slot,    e->next_read_slot,  e->first_valid_slot,         e->next_write_slot,
                 e->last_free_slot,     e->incomplete_slot, !kvkl_list_empty(&e->reads), !kvkl_list_empty(&e->writes),
                 e->building != nullptr};
    return r;
}

class GroomCopy : public GroomEngine {
protected:
    // The sectors of EB `eb` by packet offset, and those whose packet
    // crosses a flash-page end.
    void layout(uint16_t eb, uint64_t sectors, std::map<uint32_t, uint64_t>* by_offset, std::vector<uint32_t>* split)
    {
        const vkl_log_geometry& lg = log->geometry;
        by_offset->clear();
        split->clear();
        for (auto& [sector, position] : sector_positions(bdev->mdtree, 0, sectors)) {
            uint16_t e;
            uint32_t packet;
            ASSERT_TRUE(vkl_log_position_split(log->positions_per_eb, position, &e, &packet));
            if (e != eb) continue;
            (*by_offset)[packet] = sector;
            pellix_page_pos a{}, b{};
            const uint32_t start = lg.opener_bytes + packet * lg.packet_bytes;
            pellix_addr_to_page(log->dev, pellix_addr_make(eb, start), &a);
            pellix_addr_to_page(log->dev, pellix_addr_make(eb, start + lg.packet_bytes - 1), &b);
            if (a.page != b.page) split->push_back(packet);
        }
    }
    uint64_t mapped_in(uint16_t eb, uint64_t sectors)
    {
        std::map<uint32_t, uint64_t> by_offset;
        std::vector<uint32_t> split;
        layout(eb, sectors, &by_offset, &split);
        return by_offset.size();
    }
    bool groomed(uint16_t eb)
    {
        return run_with_clock(
            [&] {
                while (kvkl_state_get(&log->ebs[eb].func_state) != VKL_LEB_FUNC_ERASED &&
                       __atomic_load_n(&log->failed_ebs, __ATOMIC_ACQUIRE) == 0 &&
                       kvkl_state_get(&log->state) != VKL_LOG_UNRECOVERABLE_ERROR)
                    test_pause();
            },
            120);
    }
    void expect_contents(const std::vector<uint32_t>& gen)
    {
        for (uint64_t k = 0; k < gen.size(); k += 64) {
            const uint32_t n = uint32_t(std::min<uint64_t>(64, gen.size() - k));
            std::vector<uint8_t> back;
            ASSERT_EQ(rig_read(rig, k, n, &back), 0);
            for (uint32_t j = 0; j < n; j++) {
                const auto want = rig_pattern(k + j, 1, SS, gen[k + j]);
                EXPECT_TRUE(std::equal(want.begin(), want.end(), back.begin() + size_t(j) * SS))
                    << "sector " << k + j << " should hold generation " << gen[k + j];
            }
        }
    }
};

// ---- a split packet given up ------------------------------------------------------------------

struct give_up_case {
    const char* name;
    bool read_done;  // the read of the packet's first part completed before the give-up
    bool last;  // the packet is the EB's last valid one
};

void PrintTo(const give_up_case& c, std::ostream* os) { *os << c.name; }

// What the hooks of a give-up case share with the test.
struct give_up_probe {
    give_up_case c{};
    bdev_rig* rig = nullptr;
    uint16_t eb = 0;
    uint32_t offset = 0;  // the split packet
    uint64_t sector = 0;
    std::atomic<vkl_groom_io*> split_io{nullptr};
    uint32_t slot = VKL_GROOM_NO_SLOT;
    int overwrite_rc = -1;
    std::atomic<bool> release{false};  // the split read's completion may go on
    std::atomic<bool> checked{false};  // the ring was looked at right after the give-up
    // Right after the give-up.
    uint32_t split_end_total = 0, first_valid = 0, next_logical = 0, next_start = 0, first_free = 0;
    bool split_in_flight = false, slot_dropped = false, still_pending = false;
    // When the first attempt's copy was over.
    std::atomic<bool> done{false};
    ring_state end{};
    uint32_t attempt = 0;
};
std::atomic<give_up_probe*> g_give_up{nullptr};

bool on_reads_list(vkl_groom_engine* e, vkl_groom_io* io)
{
    for (kvkl_list_entry* l = e->reads.flink; l != &e->reads; l = l->flink)
        if (KVKL_CONTAINING_RECORD(l, vkl_groom_io, link) == io) return true;
    return false;
}

// The ring right after the give-up (engine lock held); `next` is the read
// planned after it, if any.
void look_after_give_up(give_up_probe* p, vkl_groom_engine* e, vkl_groom_io* next)
{
    vkl_groom_io* split = p->split_io.load();
    p->split_in_flight = on_reads_list(e, split);
    p->split_end_total = p->split_in_flight ? split->end_total : VKL_GROOM_NO_SLOT;
    p->first_valid = e->first_valid_slot;
    p->next_logical = e->next_logical;
    p->first_free = e->first_free_slot;
    p->next_start = next ? next->start : VKL_GROOM_NO_SLOT;
    p->slot_dropped = e->slot[p->slot].dropped != 0;
    p->still_pending = e->incomplete_slot == p->slot;
    p->checked = true;
}

void give_up_hook(vkl_groom_engine* e, uint32_t point, vkl_groom_io* io, uint32_t, uint32_t)
{
    give_up_probe* p = g_give_up.load();
    if (!p || !e || eb_of(e) != p->eb) return;
    switch (point) {
    case VKL_GROOM_AT_READ_LAUNCH: {
        kvkl_spin_lock(&e->lock);
        const uint32_t pending = e->incomplete_slot;
        const bool is_split = !p->split_io.load() && io->tail_trim && pending != VKL_GROOM_NO_SLOT &&
                              e->slot[pending].offset == p->offset && e->attempt == 1;
        if (!is_split && p->split_io.load() && !p->checked && !p->c.last) {
            // The read planned right after the give-up, not yet launched.
            look_after_give_up(p, e, io);
            kvkl_spin_unlock(&e->lock);
            p->release = true;
            return;
        }
        kvkl_spin_unlock(&e->lock);
        if (!is_split) return;
        // The packet's first part is planned: the host replaces its sector
        // now, before the read goes out.
        p->slot = pending;
        p->split_io = io;
        p->overwrite_rc = rig_write(p->rig, p->sector, rig_pattern(p->sector, 1, SS, 3));
        return;
    }
    case VKL_GROOM_AT_PLAN:
        if (p->c.read_done && p->split_io.load() && !p->checked) {
            // The next pass gives the packet up: first let the read of its
            // first part (and every older one) complete.
            wait_until([&] {
                kvkl_spin_lock(&e->lock);
                const bool idle = e->reads_in_flight == 0;
                kvkl_spin_unlock(&e->lock);
                return idle;
            });
        }
        return;
    case VKL_GROOM_AT_READ_DONE:
        if (!p->c.read_done && io == p->split_io.load()) wait_until([&] { return p->release.load(); });
        return;
    case VKL_GROOM_AT_COPY_DONE:
        if (!p->done) {
            kvkl_spin_lock(&e->lock);
            p->end = ring_of(e);
            p->attempt = e->attempt;
            kvkl_spin_unlock(&e->lock);
            p->done = true;
        }
        return;
    default: return;
    }
}

class GroomCopyGiveUp : public GroomCopy, public ::testing::WithParamInterface<give_up_case> {
protected:
    void TearDown() override
    {
        __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
        g_give_up = nullptr;
        GroomCopy::TearDown();
    }
};

// The host replaces the sector of a packet that crosses a page end after
// the groomer planned the packet's first part (the read of the page it
// starts on): the next pass gives the packet up. Its slot is published as
// examined and dropped — at once when no read is in flight, else by the
// newest read, which then examines one slot more — so that the ring's
// indices meet again when the EB is done, the host's data stays and the
// packet is never copied.
TEST_P(GroomCopyGiveUp, ASplitPacketReplacedAfterItsFirstPartWasPlannedIsGivenUp)
{
    const give_up_case& c = GetParam();
    uint64_t lba = 0;
    const uint16_t eb = close_eb(rig, &lba, 1);
    ASSERT_NE(eb, VKL_EB_NONE);
    std::vector<uint32_t> gen(lba, 1);
    std::map<uint32_t, uint64_t> by_offset;
    std::vector<uint32_t> split;
    layout(eb, lba, &by_offset, &split);
    ASSERT_GE(split.size(), 3u) << "the EB has too few pages for the test";
    // In the middle: a packet with valid packets on both sides. Last: every
    // sector after it replaced beforehand, so that it is the last packet
    // the groomer finds valid.
    const uint32_t offset = c.last ? split[split.size() - 2] : split[1];
    if (c.last) {
        for (auto& [packet, sector] : by_offset)
            if (packet > offset) {
                ASSERT_EQ(rig_write(rig, sector, rig_pattern(sector, 1, SS, 2)), 0);
                gen[sector] = 2;
            }
        const uint64_t base = vkl_vbm_bit(log, eb, 0);
        const uint32_t packets = vkl_log_eb_packets(log, eb);
        ASSERT_GE(vkl_vbm_find_next_set(log->vbm, base + offset + 1, packets - offset - 1),
                  uint64_t(packets - offset - 1))
            << "a packet after the chosen one is still valid (not a sector)";
    }
    const uint64_t copies_wanted = mapped_in(eb, lba) - 1;
    give_up_probe probe;
    probe.c = c;
    probe.rig = rig;
    probe.eb = eb;
    probe.offset = offset;
    probe.sector = by_offset.at(offset);
    gen[probe.sector] = 3;
    g_give_up = &probe;
    __atomic_store_n(&vkl_groomer_test_point, &give_up_hook, __ATOMIC_RELEASE);
    const uint64_t copied_before = log->groom_bytes_copied.load(std::memory_order_acquire);
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
    if (c.last) {
        // No read follows the give-up: it is seen from here, while the
        // split read's completion (in flight case) still waits.
        ASSERT_TRUE(run_with_clock(
            [&] {
                vkl_groom_engine* e = engine();
                ASSERT_TRUE(wait_until([&] {
                    kvkl_spin_lock(&e->lock);
                    const bool seen = probe.split_io.load() && e->read_done && e->incomplete_slot == VKL_GROOM_NO_SLOT;
                    if (seen) look_after_give_up(&probe, e, nullptr);
                    kvkl_spin_unlock(&e->lock);
                    return seen;
                })) << "the split packet was not given up";
                probe.release = true;
            },
            120));
    }
    ASSERT_TRUE(groomed(eb));
    ASSERT_TRUE(quiesce());
    __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
    ASSERT_NE(probe.split_io.load(), nullptr) << "the packet was never planned as a split read";
    EXPECT_EQ(probe.overwrite_rc, 0);
    ASSERT_TRUE(probe.checked.load()) << "the give-up was not seen";
    const uint32_t after = (probe.slot + 1) % engine()->slots;
    EXPECT_TRUE(probe.slot_dropped) << "the given-up slot is not dropped";
    EXPECT_FALSE(probe.still_pending);
    if (c.read_done) {
        // Nothing in flight: published at once, the slot included.
        EXPECT_FALSE(probe.split_in_flight);
        EXPECT_EQ(probe.first_valid, after);
        EXPECT_EQ(probe.next_logical, after);
    } else {
        // The read of its first part publishes it when it completes.
        ASSERT_TRUE(probe.split_in_flight) << "the split read completed before the give-up";
        EXPECT_EQ(probe.split_end_total, after);
    }
    if (c.last) {
        EXPECT_EQ(probe.first_free, after);
    } else {
        EXPECT_EQ(probe.next_start, after) << "the next read does not start after the given-up slot";
    }
    ASSERT_TRUE(probe.done.load());
    EXPECT_EQ(probe.attempt, 1u);
    const ring_state& r = probe.end;
    EXPECT_EQ(r.incomplete, VKL_GROOM_NO_SLOT);
    EXPECT_FALSE(r.reads || r.writes || r.building);
    EXPECT_EQ(r.next_read, r.first_free);
    EXPECT_EQ(r.first_valid, r.first_free) << "slots read but never examined";
    EXPECT_EQ(r.next_write, r.first_free) << "slots examined but never written or skipped";
    EXPECT_EQ(r.last_free, r.first_free) << "slots never freed";
    EXPECT_EQ(log->failed_ebs, 0u);
    EXPECT_EQ(log->groom_bytes_copied.load(std::memory_order_acquire) - copied_before,
              copies_wanted * log->geometry.packet_bytes)
        << "packets copied other than the EB's valid sectors but the replaced one";
    expect_contents(gen);
    check_invariants();
}

const give_up_case GIVE_UP_CASES[] = {
    {"ReadDoneInTheMiddle", true, false},
    {"ReadInFlightInTheMiddle", false, false},
    {"ReadDoneAsTheLastPacket", true, true},
    {"ReadInFlightAsTheLastPacket", false, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, GroomCopyGiveUp, ::testing::ValuesIn(GIVE_UP_CASES),
                         [](const ::testing::TestParamInfo<give_up_case>& i) { return std::string(i.param.name); });

// ---- host writes in flight at grouping --------------------------------------------------------

struct in_flight_probe {
    bdev_rig* rig = nullptr;
    uint16_t eb = 0;
    std::atomic<bool> done{false};
    // Two host writes inside one run of kept slots: its slots 1-2 and 4-5.
    uint64_t first[2] = {}, in_tree[2] = {};
    int submit_rc[2] = {-1, -1};
};
std::atomic<in_flight_probe*> g_in_flight{nullptr};

void in_flight_hook(vkl_groom_engine* e, uint32_t point, vkl_groom_io*, uint32_t from, uint32_t to)
{
    in_flight_probe* p = g_in_flight.load();
    if (!p || point != VKL_GROOM_AT_CHECK || p->done || eb_of(e) != p->eb) return;
    // A run of seven kept data slots with consecutive sectors among those
    // about to be grouped (the hold count keeps the host writes queued
    // until the copies are submitted).
    uint64_t start = ~0ull;
    kvkl_spin_lock(&e->lock);
    uint32_t len = 0;
    uint64_t expect = ~0ull;
    for (uint32_t i = from; i != to && start == ~0ull; i = ring_after(e, i)) {
        const vkl_groom_slot& s = e->slot[i];
        const bool data = !s.dropped && vkl_opcode_class(s.opcode) == VKL_OP_DATA && s.address < VKL_MAX_USER_LBA;
        if (data && len && s.address == expect) {
            len++;
        } else {
            len = data ? 1 : 0;
        }
        expect = s.address + 1;
        if (len == 7) start = s.address - 6;
    }
    kvkl_spin_unlock(&e->lock);
    if (start == ~0ull) return;
    p->first[0] = start + 1;
    p->first[1] = start + 4;
    for (int k = 0; k < 2; k++) {
        vkl_bio* bio = rig_bio(p->rig, VKL_BIO_WRITE, p->first[k] * SS, 2 * SS, rig_pattern(p->first[k], 2, SS, 2),
                               VKL_BIO_NOWAIT);
        p->submit_rc[k] = vkl_bio_submit_or_complete(bio);
        uint64_t at = 0;
        p->in_tree[k] = vkl_range_tree_overlap(&p->rig->log->inflight, p->first[k], 2, &at);
    }
    p->done = true;
}

class GroomCopyInFlight : public GroomCopy {
protected:
    void TearDown() override
    {
        __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
        g_in_flight = nullptr;
        GroomCopy::TearDown();
    }
};

// Host writes of sectors of the EB being groomed, in flight when the
// groomer groups the copies of those sectors: their slots are dropped (the
// newer data is on its way), the rest of the run around them is copied,
// and the sectors end with the host's data, never mapped to a copy: the
// groomer copies exactly the EB's other sectors.
TEST_F(GroomCopyInFlight, HostWritesInFlightWhenTheCopiesAreGroupedDropTheirSlots)
{
    uint64_t lba = 0;
    const uint16_t eb = close_eb(rig, &lba, 1);
    ASSERT_NE(eb, VKL_EB_NONE);
    std::vector<uint32_t> gen(lba, 1);
    const uint64_t mapped = mapped_in(eb, lba);
    rig_completions_clear();
    in_flight_probe probe;
    probe.rig = rig;
    probe.eb = eb;
    g_in_flight = &probe;
    __atomic_store_n(&vkl_groomer_test_point, &in_flight_hook, __ATOMIC_RELEASE);
    const uint64_t copied_before = log->groom_bytes_copied.load(std::memory_order_acquire);
    ASSERT_EQ(vkl_gc_start(log), 0);
    ASSERT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
    ASSERT_TRUE(groomed(eb));
    ASSERT_TRUE(quiesce());
    __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
    ASSERT_TRUE(probe.done.load()) << "no run of seven sectors was grouped";
    ASSERT_TRUE(rig_wait_completions(2));
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(probe.submit_rc[k], 0);
        EXPECT_EQ(probe.in_tree[k], 2u) << "the host write was not in flight at the check";
        for (uint64_t s = probe.first[k]; s < probe.first[k] + 2; s++) gen[s] = 2;
    }
    for (const rig_completion& done : rig_completions()) EXPECT_EQ(done.status, 0);
    EXPECT_EQ(log->failed_ebs, 0u);
    EXPECT_EQ(log->groom_bytes_copied.load(std::memory_order_acquire) - copied_before,
              (mapped - 4) * log->geometry.packet_bytes)
        << "the sectors of the host writes in flight were copied too";
    expect_contents(gen);
    check_invariants();
}

// ---- power cuts inside a groom -----------------------------------------------------------------

using talvex::sim::nand::NandChannel;

NandChannel* nand_of(bdev_rig* rig) { return dynamic_cast<NandChannel*>(rig->ac->sc->card->module(0, "nand")); }

struct card_image {
    std::string dir;
    std::vector<pellix_lebmap_leb_record> map;
    explicit card_image(const char* what) : dir(card_image_temp_dir(what)) {}
    ~card_image()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void keep(bdev_rig* rig)
    {
        card_image_copy(rig->ac->sc->root + "/cards/c0", dir);
        map = rig->ac->lebmap.recs;
    }
};

// Runs `work` as run_with_clock does (on a thread that counts as a driver
// thread, the clock moved on only while the driver and the cards are idle):
// 1 ms a step, and once the card of `rig` (which outlives the work) lost its
// power, or from the start when `lost`, far enough at a time for the
// channel's progress check to notice.
void with_cut_clock(bdev_rig* rig, const std::function<void()>& work, bool lost_before = false)
{
    NandChannel* nand = rig ? nand_of(rig) : nullptr;
    std::atomic<bool> done{false};
    std::thread t = rig_driver_thread([&] {
        work();
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!done && std::chrono::steady_clock::now() < end) {
        // A card without power holds no work: the driver's wait for it is
        // what the long step ends.
        const bool lost = lost_before || (nand && !nand->powered() && !pellix_channel_failed(rig->dev));
        if (rig_clock_step(lost ? PELLIX_PROGRESS_LIMIT_US + 1000000 : 1000))
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (!done) {
        ADD_FAILURE() << "the work did not end in 300 s";
        std::fflush(nullptr);
        std::abort();
    }
    t.join();
}

std::atomic<NandChannel*> g_cut_nand{nullptr};
std::atomic<uint64_t> g_copy_done_ops{0};
std::atomic<uint64_t> g_cut_after_copy{0};  // cut at this operation after the copy is over (0: no)

// Where a life is cut: at its n-th NAND operation from the groom's start, or
// the n-th after its copy is over (the operations of the copy vary a little
// with the write buffer's flushes by deadline; those of the reclaim after it
// are counted from there).
struct cut_point {
    bool after_copy;
    uint64_t n;
    bool operator<(const cut_point& o) const { return after_copy != o.after_copy ? o.after_copy : n < o.n; }
};

class GroomCopyCut : public GroomCopy {
protected:
    void TearDown() override
    {
        __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
        g_cut_nand = nullptr;
        GroomCopy::TearDown();
    }
    bdev_rig_cfg from(const card_image& img, sim_chan_cfg* card)
    {
        bdev_rig_cfg c = cfg();
        const std::string dir = img.dir;
        card->prepare = [dir](const std::string& to) { card_image_copy(dir, to); };
        c.card = card;
        c.from_flash = true;
        c.lebmap = &img.map;
        return c;
    }
    // Per sector: the generation durable before the life, and the newest
    // one the life wrote.
    std::vector<uint32_t> durable_gen, newest_gen;
    // The fixture's device is now `r` (the one before goes).
    void use(bdev_rig* r)
    {
        bdev_rig* old = rig;
        const bool lost = old->ac && !nand_of(old)->powered();
        with_cut_clock(
            nullptr, [old] { bdev_rig_destroy(old); }, lost);
        rig = r;
        bdev = r->bdev;
        log = r->log;
        g = log ? log->groomer.load() : nullptr;
    }
    // One life from `base`: the EB groomed, the card cut at `cut` (none:
    // n = 0). The card it leaves goes to `out`; the operations the groom
    // made (and those until its copy was over) when it was not cut; whether
    // it was cut.
    bool life(const card_image& base, uint16_t eb, cut_point cut, card_image& out, uint64_t* ops, uint64_t* copy_ops)
    {
        sim_chan_cfg card;
        bdev_rig* r = nullptr;
        with_cut_clock(nullptr, [&] { r = bdev_rig_create(from(base, &card)); });
        use(r);
        EXPECT_EQ(r->rc, 0) << r->failed_step;
        if (r->rc) return false;
        NandChannel* nand = nand_of(r);
        const uint64_t ops0 = nand->nand_ops();
        nand->faults().cut_at_op = cut.n && !cut.after_copy ? ops0 + cut.n : 0;
        g_cut_nand = nand;
        g_copy_done_ops = 0;
        g_cut_after_copy = cut.after_copy ? cut.n : 0;
        __atomic_store_n(
            &vkl_groomer_test_point,
            +[](vkl_groom_engine*, uint32_t point, vkl_groom_io*, uint32_t, uint32_t) {
                NandChannel* n = g_cut_nand.load();
                if (point != VKL_GROOM_AT_COPY_DONE || !n || g_copy_done_ops) return;
                g_copy_done_ops = n->nand_ops();
                if (g_cut_after_copy) n->faults().cut_at_op = g_copy_done_ops + g_cut_after_copy;
            },
            __ATOMIC_RELEASE);
        with_cut_clock(r, [&] {
            EXPECT_EQ(vkl_gc_start(log), 0);
            EXPECT_EQ(vkl_leb_request_urgent_groom(log, eb), 0);
            while (nand->powered() && kvkl_state_get(&log->ebs[eb].func_state) != VKL_LEB_FUNC_ERASED &&
                   kvkl_state_get(&log->state) != VKL_LOG_UNRECOVERABLE_ERROR)
                test_pause();
            if (nand->powered()) vkl_gc_halt(log);
        });
        __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
        const bool was_cut = !nand->powered();
        if (!was_cut) {
            EXPECT_EQ(kvkl_state_get(&log->ebs[eb].func_state), uint32_t(VKL_LEB_FUNC_ERASED));
            *ops = nand->nand_ops() - ops0;
            *copy_ops = g_copy_done_ops ? g_copy_done_ops - ops0 : 0;
        }
        out.keep(r);
        return was_cut;
    }
    // The next power-on: every sector reads a generation written to it, none
    // older than its durable one (an older copy the groom left behind never
    // comes back), and the books hold.
    void recover(const card_image& img, uint64_t sectors, const std::string& what)
    {
        SCOPED_TRACE(what);
        sim_chan_cfg card;
        bdev_rig* r = nullptr;
        with_cut_clock(nullptr, [&] { r = bdev_rig_create(from(img, &card)); });
        use(r);
        ASSERT_EQ(r->rc, 0) << what << ": the attach failed at " << r->failed_step;
        with_cut_clock(r, [&] {
            for (uint64_t k = 0; k < sectors; k += 64) {
                const uint32_t n = uint32_t(std::min<uint64_t>(64, sectors - k));
                std::vector<uint8_t> back;
                ASSERT_EQ(rig_read(r, k, n, &back), 0) << "sector " << k;
                for (uint64_t s = k; s < k + n; s++) {
                    const std::vector<uint8_t> one(back.begin() + long((s - k) * SS),
                                                   back.begin() + long((s - k + 1) * SS));
                    uint64_t gen = 0;
                    std::memcpy(&gen, one.data() + 8, 8);
                    ASSERT_EQ(one, rig_pattern(s, 1, SS, uint32_t(gen))) << "sector " << s << " holds no write";
                    ASSERT_GE(gen, durable_gen.at(s)) << "sector " << s << " went back to an older generation";
                    ASSERT_LE(gen, newest_gen.at(s)) << "sector " << s;
                }
            }
        });
        check_invariants();
    }
    // Every fourth of the first `lba` sectors written again (a new
    // generation), then a flush: all of it durable before the life starts.
    void rewrite_a_quarter_durably(uint64_t lba)
    {
        durable_gen.assign(lba, 1);
        for (uint64_t s = 0; s < lba; s += 4) {
            ASSERT_EQ(rig_write(rig, s, rig_pattern(s, 1, SS, 2)), 0);
            durable_gen[s] = 2;
        }
        newest_gen = durable_gen;
        rig_completions_clear();
        vkl_bio* flush = rig_bio(rig, VKL_BIO_FLUSH, 0, 0, {}, VKL_BIO_FUA);
        vkl_bio_submit_or_complete(flush);
        ASSERT_TRUE(run_with_clock([] { rig_wait_completions(1, 120); }));
        ASSERT_EQ(rig_completions().size(), 1u);
        ASSERT_EQ(rig_completions()[0].status, 0);
    }
};

// The EB groomed from a card whose data is all durable, cut at each
// NAND operation the groom makes (its copies' programs, the reclaim's erase
// notes, erase and LEB record): the recovery reads back every sector, and
// the books hold. A life whose groom ends before its cut point (one
// operation fewer than the count taken) is no failure.
TEST_F(GroomCopyCut, ACutInsideAGroomLosesNoAcknowledgedWrite)
{
    if (UNDER_TSAN) GTEST_SKIP() << "the harness reads the card's operation count from outside its threads";
    uint64_t lba = 0;
    const uint16_t eb = close_eb(rig, &lba, 1);
    ASSERT_NE(eb, VKL_EB_NONE);
    // A quarter of the EB's sectors written again (a new generation): the
    // groom copies the rest.
    ASSERT_NO_FATAL_FAILURE(rewrite_a_quarter_durably(lba));
    card_image base("gcut-base");
    base.keep(rig);
    uint64_t total = 0, copy_ops = 0;
    {
        card_image out("gcut-uncut");
        ASSERT_FALSE(life(base, eb, {false, 0}, out, &total, &copy_ops));
        ASSERT_GT(copy_ops, 0u);
        ASSERT_GE(total, copy_ops + 3) << "the reclaim makes at least its first note, the erase and its record";
        recover(out, lba, "no cut");
    }
    const uint64_t after = total - copy_ops;
    std::printf("the groom makes %llu NAND operations, %llu until its copy is over\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(copy_ops));
    // The operations after the copy: one more than counted, in case this
    // life's copy left one more program to the reclaim's first note.
    std::set<cut_point> points;
    for (uint64_t k = 1; k <= after + 1; k++) points.insert({true, k});
    const char* which = std::getenv("TALVEX_GROOM_CUTS");
    if (which && std::string(which) == "all") {
        for (uint64_t k = 1; k <= copy_ops; k++) points.insert({false, k});
    } else {
        std::mt19937_64 draw(env_or("TALVEX_GROOM_SEED", 4711));
        points.insert({false, 1});
        if (copy_ops > 1) points.insert({false, 2 + draw() % (copy_ops - 1)});
    }
    uint32_t cut_after_copy = 0;
    for (const cut_point& p : points) {
        if (HasFailure()) break;
        const std::string where =
            "the groom's operation " + std::to_string(p.n) + (p.after_copy ? " after its copy" : " from its start");
        card_image out("gcut-cut");
        uint64_t ops = 0, unused = 0;
        if (!life(base, eb, p, out, &ops, &unused)) {
            std::printf("%s: the groom ended before it\n", where.c_str());
            continue;
        }
        cut_after_copy += p.after_copy;
        recover(out, lba, "cut at " + where);
    }
    EXPECT_GE(cut_after_copy, 3u) << "the reclaim's note, erase and record were not all cut";
}

// ---- power cuts around a reclaim whose first note rides on later writes ------------------------

// The groom thread's reclaim appends its first erase note without padding
// its page and erases the EB only once that page is on flash, while the
// next EB's copies and the host's writes go on. The hook is met right
// after the note is appended.
enum class reclaim_cut { held_note_pending, held_note_durable, running };
std::atomic<reclaim_cut> g_reclaim_mode{reclaim_cut::running};
std::atomic<uint16_t> g_open_eb{VKL_EB_NONE};  // the EB whose reclaim is watched
std::atomic<bool> g_hold{false};  // the groom thread waits in the hook while set
std::atomic<bool> g_at_hook{false};
std::atomic<bool> g_pending_at_hook{false};
std::atomic<uint64_t> g_hook_ops{0};  // the card's operations when the hook was met
std::atomic<uint64_t> g_cut_after_hook{0};  // cut at this operation after the hook (0: no)
std::atomic<uint32_t> g_note_flush{0};
std::atomic<bool> g_note_wait{false};

void reclaim_hook(vkl_groom_engine* e, uint32_t point, vkl_groom_io*, uint32_t from, uint32_t)
{
    NandChannel* c = g_cut_nand.load();
    if (point != VKL_GROOM_AT_RECLAIM_BEGUN || !c || g_at_hook || from != g_open_eb.load()) return;
    g_note_flush = e->reclaim_flush;
    g_note_wait = e->reclaim_wait;
    g_hook_ops = c->nand_ops();
    if (g_reclaim_mode == reclaim_cut::running && g_cut_after_hook) {
        c->faults().cut_at_op = g_hook_ops + g_cut_after_hook;
    } else if (g_reclaim_mode == reclaim_cut::held_note_pending) {
        // The note was appended just now: its page is the one open, and the
        // next program is that page's (the host writes only from here on).
        g_pending_at_hook = e->reclaim_wait && varkel_flush_pending(e->log, e->reclaim_flush);
        if (g_pending_at_hook) c->faults().cut_at_op = g_hook_ops + 1;
    }
    g_at_hook = true;
    // The groom thread held here does not hold the clock up: the host's
    // writes meanwhile may wait for a flush due later.
    rig_test_wait waiting;
    while (g_hold && c->powered()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

class GroomReclaimCut : public GroomCopyCut {
protected:
    // One life from `base`: EBs `first` and `second` groomed in turn, the
    // host writing [0, sectors) again (each write a new generation) from
    // the moment the first one's note is appended. How it is cut (`mode`): the
    // groom thread held at the hook and the card cut at its next operation
    // (the note's page); held, the host writing until the note's page is
    // on flash and the card cut at its `n`-th operation after that (the EB
    // not erased, later writes going on); or not held, cut at the `n`-th
    // operation after the hook (the note's page, the next EB's copies, the
    // erase, the second note, the record). The card goes to `out`; whether
    // it was cut; in `*ops` the operations from the hook to the end of both
    // grooms when it was not; in `*windows` whether the cut met the note
    // still to be programmed (bit 0) or on flash with the EB not erased
    // (bit 1), where the test holds the groom thread.
    bool life(const card_image& base, uint16_t first, uint16_t second, uint64_t sectors, reclaim_cut mode, uint64_t n,
              card_image& out, uint64_t* ops, uint32_t* windows)
    {
        sim_chan_cfg card;
        bdev_rig* r = nullptr;
        with_cut_clock(nullptr, [&] { r = bdev_rig_create(from(base, &card)); });
        use(r);
        EXPECT_EQ(r->rc, 0) << r->failed_step;
        if (r->rc) return false;
        NandChannel* nand = nand_of(r);
        g_cut_nand = nand;
        g_reclaim_mode = mode;
        g_open_eb = first;
        g_hold = mode != reclaim_cut::running;
        g_at_hook = false;
        g_pending_at_hook = false;
        g_hook_ops = 0;
        g_cut_after_hook = mode == reclaim_cut::running ? n : 0;
        __atomic_store_n(&vkl_groomer_test_point, &reclaim_hook, __ATOMIC_RELEASE);
        *windows = 0;
        uint64_t at = 0;
        uint32_t gen = 2;
        newest_gen = durable_gen;
        // Each write a new generation: acknowledged, it may still be lost
        // with the write buffer, never the generation before the life.
        auto rewrite = [&] {
            ++gen;
            for (uint64_t s = at; s < at + 8; s++) newest_gen.at(s) = gen;
            const int rc = rig_write(r, at, rig_pattern(at, 8, SS, gen));
            at = (at + 8) % (sectors & ~uint64_t(7));
            return rc;
        };
        auto erased = [&](uint16_t eb) { return kvkl_state_get(&r->log->ebs[eb].func_state) == VKL_LEB_FUNC_ERASED; };
        auto failed = [&] { return kvkl_state_get(&r->log->state) == VKL_LOG_UNRECOVERABLE_ERROR; };
        auto writing = [&] { return nand->powered() && !(erased(first) && erased(second)) && !failed(); };
        with_cut_clock(r, [&] {
            EXPECT_EQ(vkl_gc_start(r->log), 0);
            EXPECT_EQ(vkl_leb_request_urgent_groom(r->log, first), 0);
            EXPECT_EQ(vkl_leb_request_urgent_groom(r->log, second), 0);
            while (!g_at_hook && writing()) test_pause(std::chrono::microseconds(100));
            if (g_at_hook && mode != reclaim_cut::running) {
                // The groom thread waits in the hook: the EB is not erased.
                if (!g_note_wait) {
                    ADD_FAILURE() << "the card's write buffer survives a power cut: the note is not waited for";
                } else if (mode == reclaim_cut::held_note_pending) {
                    *windows |= g_pending_at_hook ? 1 : 0;
                } else {
                    while (nand->powered() && varkel_flush_pending(r->log, g_note_flush))
                        if (rewrite() != 0) break;
                    if (nand->powered()) {
                        nand->faults().cut_at_op = nand->nand_ops() + n;
                        *windows |= 2;
                    }
                }
                if (*windows) {
                    while (nand->powered())
                        if (rewrite() != 0) break;
                    EXPECT_FALSE(erased(first));
                }
                g_hold = false;
            }
            while (g_at_hook && writing())
                if (rewrite() != 0) break;
            while (writing()) test_pause();
            if (nand->powered()) vkl_gc_halt(r->log);
        });
        g_hold = false;
        __atomic_store_n(&vkl_groomer_test_point, nullptr, __ATOMIC_RELEASE);
        const bool was_cut = !nand->powered();
        if (!was_cut) {
            EXPECT_TRUE(erased(first) && erased(second));
            EXPECT_FALSE(failed());
            EXPECT_TRUE(g_at_hook) << "the reclaim did not wait for its note's page";
            *ops = g_at_hook ? nand->nand_ops() - g_hook_ops : 0;
        }
        out.keep(r);
        return was_cut;
    }
};

// A reclaim whose first note waits for the page the next EB's copies and
// the host's writes fill: cut while the note's page is still to be
// programmed, while the note is on flash and the EB not yet erased with
// later writes going on, and at each operation from the next EB's copy on
// (the note's page, the erase, the second note, the record); the recovery
// reads back every sector and the books hold. TALVEX_GROOM_CUTS=all cuts
// at every operation to the end of the second groom (CI: those until the
// first EB is erased, and a few more).
TEST_F(GroomReclaimCut, ACutAroundAReclaimWhoseNoteRidesOnLaterWritesLosesNothing)
{
    if (UNDER_TSAN) GTEST_SKIP() << "the harness reads the card's operation count from outside its threads";
    uint64_t lba = 0;
    const uint16_t first = close_eb(rig, &lba, 1);
    const uint16_t second = close_eb(rig, &lba, 1);
    ASSERT_NE(first, VKL_EB_NONE);
    ASSERT_NE(second, VKL_EB_NONE);
    // A quarter of both EBs' sectors written again (a new generation): the
    // grooms copy the rest.
    ASSERT_NO_FATAL_FAILURE(rewrite_a_quarter_durably(lba));
    card_image base("rcut-base");
    base.keep(rig);
    uint64_t total = 0;
    uint32_t windows = 0, seen = 0;
    {
        card_image out("rcut-uncut");
        ASSERT_FALSE(life(base, first, second, lba, reclaim_cut::running, 0, out, &total, &windows));
        ASSERT_GT(total, 0u);
        recover(out, lba, "no cut");
    }
    std::printf("from the hook to the end of both grooms: %llu NAND operations\n",
                static_cast<unsigned long long>(total));
    struct point {
        reclaim_cut mode;
        uint64_t n;
        std::string what;
    };
    std::vector<point> points{{reclaim_cut::held_note_pending, 0, "the note's page, the EB held unerased"}};
    for (uint64_t k = 1; k <= 3; k++)
        points.push_back({reclaim_cut::held_note_durable, k,
                          "operation " + std::to_string(k) + " after the note's page, the EB held unerased"});
    const char* which = std::getenv("TALVEX_GROOM_CUTS");
    const uint64_t last = which && std::string(which) == "all" ? total + 1 : std::min<uint64_t>(total + 1, 24);
    for (uint64_t k = 1; k <= last; k++)
        points.push_back({reclaim_cut::running, k, "operation " + std::to_string(k) + " after the note is appended"});
    uint32_t cuts = 0;
    for (const point& p : points) {
        if (HasFailure()) break;
        card_image out("rcut-cut");
        uint64_t unused = 0;
        uint32_t met = 0;
        if (!life(base, first, second, lba, p.mode, p.n, out, &unused, &met)) {
            std::printf("%s: the grooms ended before it\n", p.what.c_str());
            continue;
        }
        cuts++;
        seen |= met;
        recover(out, lba, "cut at " + p.what);
    }
    EXPECT_EQ(seen, 3u) << "the cuts did not meet both the note pending and the note on flash with the EB unerased";
    EXPECT_GE(cuts, 8u);
}

}  // namespace
