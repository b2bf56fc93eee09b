// Power cuts of the whole simulated card at the Nth NAND operation while the
// host writes, discards and flushes through the block device and the
// groomer copies live data out of erase blocks and reclaims them beside it:
// cuts inside the host write path, inside the groom copy and its reclaim,
// and inside the trim path (persistent trim: the trim note, the bitmap
// images, their replay). The log's erase blocks fill and close, so the
// rescan of an unclean attach walks their closing indexes.
//
// Each cut point starts from the same card image (a log filled most of the
// way and checkpointed) and the same seeded workload; what each sector may
// hold is kept outside the system. A write or discard counts as durable
// once acknowledged where the card flushes its write buffer at a power cut,
// else once an ordered flush acknowledged after it. After the cut the card
// is attached again (the log recovered from flash); every sector reads its
// last durable write or a newer attempt (zeros where the last durable event
// is a discard or nothing durable was written, and only then), never data
// of no write; the valid counts, the bitmap, the map's references and the
// lists are checked. The recovery itself is cut at one of its own
// operations (at every one with =long below): the EBs it erases again, and
// the programs of what it appended, which an ordered flush right after the
// attach forces out; the attach after that cut must recover the same. A
// second life follows: writes, an ordered flush, an unclean end, the attach
// and every check again.
//
// The host's threads and the groomer's interleave, so the operation a cut
// number hits (and the number of operations of a life) varies from run to
// run; each point's report names what the cut interrupted. What a point
// must recover does not depend on it.
//
// CI runs (CI_SHARE) each variant's uncut life (host writes, discards
// and flushes beside the groomer, an unclean end, the rescan, the second
// life; without persistent trim the rescan goes through the closing
// indexes) and CI_POINTS cut points of the trim variant drawn with a seed
// (TALVEX_POWERCUT_SEED, default 1), their recoveries cut at one drawn
// operation where they have any; TALVEX_POWERCUT_POINTS runs that share
// with as many points, in both variants.
// TALVEX_POWERCUT_SWEEP=full runs the uncut life and every cut point of the
// workload, and counts the failing ones; =long also cuts every recovery at
// each of its operations; TALVEX_POWERCUT_FROM and TALVEX_POWERCUT_COUNT
// pick a stretch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/tests/rig/bdev_rig.h"
#include "driver/blockdev/vkl_bio.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/channel/nand_dev.h"
#include "driver/tests/rig/card_image.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/channel/worker.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_checkpoint.h"
#include "driver/log/vkl_recover.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_vbm.h"
#include "os/kernel/clock.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/card.h"
#include "sim/nand/channel.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t SS = 512;
constexpr uint32_t PAGES = 8;  // bank pages per erase block
constexpr uint64_t CAPACITY = 18000;  // of about 26,000 packets: the groomer must copy
constexpr uint64_t WORKING = 16000;  // sectors the workload touches
constexpr int STEPS = 90;  // host operations of one life

using talvex::sim::nand::NandChannel;

NandChannel* nand_of(bdev_rig* rig) { return dynamic_cast<NandChannel*>(rig->ac->sc->card->module(0, "nand")); }

std::string card_dir(bdev_rig* rig) { return rig->ac->sc->root + "/cards/c0"; }

struct image {
    std::string dir;
    std::vector<pellix_lebmap_leb_record> map;
};

struct temp_image : image {
    explicit temp_image(const char* what) { dir = card_image_temp_dir(what); }
    ~temp_image()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    temp_image(const temp_image&) = delete;
    temp_image& operator=(const temp_image&) = delete;
};

void keep_image(bdev_rig* rig, image& out)
{
    card_image_copy(card_dir(rig), out.dir);
    out.map = rig->ac->lebmap.recs;
}

// What the log, the groomer and the writers hold when a life does not end,
// read without locks (the threads holding them may be the stuck ones).
void dump_stall(bdev_rig* rig)
{
    vkl_log* log = rig->log;
    vkl_bdev* bdev = rig->bdev;
    vkl_groomer* g = log->groomer;
    std::printf(
        "stall: log state %u, erased %u EBs / %llu packets, chain %u (head %u tail %u), runway %llu, "
        "low %llu high %llu\n",
        kvkl_state_get(&log->state), log->erased_count.load(), static_cast<unsigned long long>(log->erased_packets),
        log->chain_len, log->head_eb.load(), log->tail_eb.load(),
        static_cast<unsigned long long>(vkl_groomer_runway(log)),
        static_cast<unsigned long long>(vkl_groomer_low_water(log)),
        static_cast<unsigned long long>(vkl_groomer_high_water(log)));
    std::printf("stall: writes in flight %llu, sectors in flight %llu, write mode %u\n",
                static_cast<unsigned long long>(bdev->stats.writes_in_flight),
                static_cast<unsigned long long>(bdev->stats.sectors_in_flight), bdev->write_mode.load());
    if (g)
        std::printf("stall: groomer gc %u enabled %u paused %u urgent %u, lists %d/%d, oldest %u x %u ms\n",
                    kvkl_state_get(&g->gc_state), g->enabled, g->paused, g->urgent, !kvkl_list_empty(&g->urgent_list),
                    !kvkl_list_empty(&g->normal_list), g->groom_oldest_count, g->groom_oldest_interval_ms);
    std::fflush(stdout);
    for (uint32_t e = log->first_eb; e < uint32_t(log->first_eb) + log->eb_count; e++)
        std::printf("stall: EB %u %s %s valid %u of %u%s\n", e,
                    vkl_leb_func_state_name(kvkl_state_get(&log->ebs[e].func_state)),
                    vkl_leb_proc_state_name(kvkl_state_get(&log->ebs[e].proc_state)), log->ebs[e].valid_packets,
                    vkl_log_eb_usable_packets(log, uint16_t(e)),
                    log->ebs[e].member == VKL_EB_IN_CHAIN ? ", in the chain" : "");
    std::fflush(stdout);
}

// Runs `work` on a thread of its own while this one moves the virtual clock
// on; once the card of `rig` (which must outlive the work; null: none)
// lost its power, or `lost` says the card the work attaches did, far
// enough at a time for the channel's progress check to notice. False when
// the work did not end in time.
bool with_clock(bdev_rig* rig, const std::function<void()>& work, int seconds = 300,
                const std::function<bool()>& lost = {})
{
    NandChannel* nand = rig ? nand_of(rig) : nullptr;
    nand_dev* dev = rig ? rig->dev : nullptr;
    std::atomic<bool> done{false};
    std::thread t([&] {
        work();
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done && std::chrono::steady_clock::now() < end) {
        if ((nand && !nand->powered() && !pellix_channel_failed(dev)) || (lost && lost()))
            talvex::kern::clock_advance_us(PELLIX_PROGRESS_LIMIT_US + 1000000);
        else
            talvex::kern::clock_advance_us(1000);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    if (!done) {
        // The work still runs on this test's objects: nothing sane is left.
        ADD_FAILURE() << "the work did not end in " << seconds << " s";
        if (rig && rig->bdev) dump_stall(rig);
        std::fflush(nullptr);
        std::abort();
    }
    t.join();
    return true;
}

// The variant under test: persistent trim or not (the rescan goes through
// the closing indexes either way).
struct variant {
    const char* name;
    bool persistent_trim;
};

bdev_rig_cfg rig_cfg(const variant& v, const image* from, sim_chan_cfg* card)
{
    bdev_rig_cfg c;
    c.pages = PAGES;
    c.capacity = CAPACITY;
    c.persistent_trim = v.persistent_trim;
    c.rescan_level = 1;
    if (from) {
        const std::string dir = from->dir;
        card->prepare = [dir](const std::string& to) { card_image_copy(dir, to); };
        c.card = card;
        c.from_flash = true;
        c.lebmap = &from->map;
    }
    return c;
}

// One event of a sector: a write of a generation, or a discard.
struct event {
    uint32_t generation;
    bool trim;
    bool acked;
    bool durable;
};

struct model {
    std::map<uint64_t, std::vector<event>> sectors;
    uint32_t generation = 1;
    // Acknowledged, not yet durable: (sector, event index).
    std::vector<std::pair<uint64_t, size_t>> pending;

    void acked(uint64_t lba, uint32_t n, bool durable)
    {
        for (uint32_t k = 0; k < n; k++) {
            auto& ev = sectors[lba + k].back();
            ev.acked = true;
            ev.durable = durable;
            if (!durable) pending.push_back({lba + k, sectors[lba + k].size() - 1});
        }
    }
    // An ordered flush acknowledged: what was acknowledged before it is
    // durable.
    void flushed(size_t upto)
    {
        for (size_t i = 0; i < upto && i < pending.size(); i++)
            sectors[pending[i].first][pending[i].second].durable = true;
        pending.erase(pending.begin(), pending.begin() + long(std::min(upto, pending.size())));
    }
};

// An ordered flush (the disk layer's SYNCHRONIZE CACHE).
int flush_device(bdev_rig* rig)
{
    rig_completions_clear();
    vkl_bio* bio = rig_bio(rig, VKL_BIO_FLUSH, 0, 0, {}, VKL_BIO_FUA);
    if (!bio) return -ENOMEM;
    vkl_bio_submit_or_complete(bio);
    if (!rig_wait_completions(1, 120)) return -ETIMEDOUT;
    return rig_completions()[0].status;
}

struct life {
    bdev_rig* rig;
    const variant& v;
    model& m;
    std::mt19937_64 rng;
    bool card_flushes = false;  // the card flushes its write buffer at a power cut
    std::string last;  // the operation under way

    int write(uint64_t lba, uint32_t n)
    {
        const uint32_t gen = ++m.generation;
        for (uint32_t k = 0; k < n; k++) m.sectors[lba + k].push_back({gen, false, false, false});
        std::vector<uint8_t> data;
        data.reserve(size_t(n) * SS);
        for (uint32_t k = 0; k < n; k++) {
            const auto p = rig_pattern(lba + k, 1, SS, gen);
            data.insert(data.end(), p.begin(), p.end());
        }
        last = "write " + std::to_string(lba) + "+" + std::to_string(n);
        if (int r = rig_write(rig, lba, data)) return r;
        m.acked(lba, n, card_flushes);
        return 0;
    }

    int discard(uint64_t lba, uint32_t n)
    {
        for (uint32_t k = 0; k < n; k++) m.sectors[lba + k].push_back({0, true, false, false});
        last = "discard " + std::to_string(lba) + "+" + std::to_string(n);
        if (int r = vkl_bdev_discard(rig->bdev, nullptr, lba, n, nullptr, 0, 1)) return r;
        m.acked(lba, n, card_flushes);
        return 0;
    }

    int flush()
    {
        last = "flush";
        const size_t covered = m.pending.size();
        const int r = flush_device(rig);
        if (!r) m.flushed(covered);
        return r;
    }

    // The seeded host workload; stops at its first failure.
    int run(int steps)
    {
        for (int i = 0; i < steps; i++) {
            const uint32_t pick = uint32_t(rng() % 100);
            const uint64_t lba = rng() % (WORKING - 256);
            int r;
            if (pick < 12)
                r = flush();
            else if (pick < 24 && v.persistent_trim)
                r = discard(lba, 1 + uint32_t(rng() % 96));
            else
                r = write(lba, 1 + uint32_t(rng() % 128));
            if (r) return r;
        }
        return 0;
    }
};

// What each sector may hold, checked against what the device reads.
void check_sectors(bdev_rig* rig, const model& m, const std::string& what)
{
    const uint64_t chunk = 512;
    uint32_t bad = 0;
    for (uint64_t first = 0; first < WORKING && bad < 8; first += chunk) {
        std::vector<uint8_t> data;
        ASSERT_EQ(rig_read(rig, first, uint32_t(chunk), &data), 0) << what << ": read of " << first;
        for (uint64_t k = 0; k < chunk && bad < 8; k++) {
            const uint64_t lba = first + k;
            const uint8_t* p = &data[k * SS];
            const bool zero = std::all_of(p, p + SS, [](uint8_t b) { return b == 0; });
            uint64_t gen = 0;
            std::memcpy(&gen, p + 8, 8);
            auto it = m.sectors.find(lba);
            if (it == m.sectors.end()) {
                if (!zero) {
                    ADD_FAILURE() << what << ": sector " << lba << " never written holds data";
                    bad++;
                }
                continue;
            }
            const auto& ev = it->second;
            size_t from = 0;
            for (size_t i = 0; i < ev.size(); i++)
                if (ev[i].durable) from = i;
            // Allowed: the last durable event or any later one.
            bool ok = false;
            bool durable_seen = false;
            for (size_t i = 0; i < ev.size(); i++) durable_seen |= ev[i].durable;
            if (!durable_seen && zero) ok = true;
            for (size_t i = durable_seen ? from : 0; i < ev.size() && !ok; i++) {
                if (ev[i].trim)
                    ok = zero;
                else if (!zero && gen == ev[i].generation)
                    ok = rig_pattern(lba, 1, SS, ev[i].generation) == std::vector<uint8_t>(p, p + SS);
            }
            if (!ok) {
                std::string hist;
                for (const event& e : ev)
                    hist += std::string(" ") + (e.trim ? "T" : std::to_string(e.generation)) +
                            (e.durable ? "d"
                             : e.acked ? "a"
                                       : "");
                ADD_FAILURE() << what << ": sector " << lba << " reads "
                              << (zero ? std::string("zeros") : "generation " + std::to_string(gen))
                              << "; events:" << hist;
                bad++;
            }
        }
    }
}

// The lists, the valid counts, the bitmap and the map's references.
void check_log(bdev_rig* rig, const std::string& what)
{
    vkl_log* log = rig->log;
    const uint32_t first = log->first_eb, end = first + log->eb_count;
    std::vector<int> seen(rig->dev->num_erase_blocks, 0);
    uint32_t n = 0;
    uint16_t prev = 0xFFFF;
    for (uint16_t e = log->head_eb; e != 0xFFFF && n <= log->eb_count; e = log->ebs[e].next, n++) {
        ASSERT_LT(e, rig->dev->num_erase_blocks) << what;
        EXPECT_EQ(seen[e]++, 0) << what << ": EB " << e << " twice in the chain";
        EXPECT_EQ(log->ebs[e].prev, prev) << what << ": chain link before EB " << e;
        prev = e;
        if (e == log->tail_eb) break;
    }
    EXPECT_EQ(prev, log->tail_eb) << what << ": the chain does not end at its tail";
    uint32_t erased = 0;
    for (uint32_t e = first; e < end; e++) erased += kvkl_state_get(&log->ebs[e].func_state) == VKL_LEB_FUNC_ERASED;
    n = 0;
    for (uint16_t e = log->erased_head; e != 0xFFFF && n <= log->eb_count; e = log->ebs[e].next, n++) {
        ASSERT_LT(e, rig->dev->num_erase_blocks) << what;
        EXPECT_EQ(seen[e]++, 0) << what << ": EB " << e << " twice in the lists";
        EXPECT_EQ(kvkl_state_get(&log->ebs[e].func_state), uint32_t(VKL_LEB_FUNC_ERASED)) << what << ": EB " << e;
    }
    EXPECT_EQ(n, log->erased_count) << what << ": erased list walked";
    EXPECT_EQ(erased, log->erased_count) << what << ": erased EBs counted";
    std::map<uint16_t, uint32_t> refs;
    std::set<uint64_t> positions;
    uint32_t twice = 0, unset = 0;
    ASSERT_EQ(rig_each_mapped_packet(log, rig->bdev->mdtree, CAPACITY,
                                     [&](uint64_t, uint64_t pos, uint16_t eb, uint32_t packet) {
                                         refs[eb]++;
                                         if (!positions.insert(pos).second) twice++;
                                         if (!vkl_vbm_test(log->vbm, vkl_vbm_bit(log, eb, packet))) unset++;
                                     }),
              0)
        << what;
    EXPECT_EQ(twice, 0u) << what << ": a packet mapped twice";
    EXPECT_EQ(unset, 0u) << what << ": a mapped packet whose validity bit is clear";
    for (uint32_t e = first; e < end; e++) {
        uint32_t bits = 0;
        const uint32_t packets = vkl_log_eb_packets(log, uint16_t(e));
        for (uint32_t p = 0; p < packets; p++) bits += vkl_vbm_test(log->vbm, vkl_vbm_bit(log, uint16_t(e), p));
        EXPECT_EQ(log->ebs[e].valid_packets, bits) << what << ": EB " << e << " valid count against its bits";
        EXPECT_GE(log->ebs[e].valid_packets, refs[uint16_t(e)]) << what << ": EB " << e << " counts fewer than the map";
    }
}

// A rig attached from `img`; the test fails when the attach does.
std::unique_ptr<bdev_rig, void (*)(bdev_rig*)> attach(const variant& v, const image& img, sim_chan_cfg* card,
                                                      const std::string& what)
{
    bdev_rig* rig = nullptr;
    with_clock(nullptr, [&] { rig = bdev_rig_create(rig_cfg(v, &img, card)); });
    EXPECT_EQ(rig->rc, 0) << what << ": the attach failed at " << rig->failed_step;
    return {rig, [](bdev_rig* r) { with_clock(nullptr, [r] { bdev_rig_destroy(r); }); }};
}

// An attach from `img` whose power is cut at its `k`-th NAND operation
// (programs and erases, counted from the card's start): the recovery's own
// erases, and the programs of what it appended, which an ordered flush
// right after it forces out. The card it leaves goes to `out`; false when
// the attach and that flush had ended before.
bool attach_cut(const variant& v, const image& img, uint64_t k, image& out)
{
    sim_chan_cfg card;
    std::atomic<NandChannel*> nand{nullptr};
    card.before_init = [&nand, k](sim_chan* sc) {
        auto* n = dynamic_cast<NandChannel*>(sc->card->module(0, "nand"));
        n->faults().cut_at_op = k;
        nand = n;
    };
    auto lost = [&nand] {
        NandChannel* n = nand;
        return n && !n->powered();
    };
    bdev_rig* rig = nullptr;
    with_clock(
        nullptr,
        [&] {
            rig = bdev_rig_create(rig_cfg(v, &img, &card));
            if (!rig->rc && !lost()) flush_device(rig);
        },
        300, lost);
    const bool cut = lost();
    if (cut) keep_image(rig, out);
    // The card goes with the rig: its state is taken before.
    with_clock(
        nullptr, [rig] { bdev_rig_destroy(rig); }, 300, [cut] { return cut; });
    return cut;
}

// Set: each recovery is also cut at one of its own operations, drawn from
// it (else at every one).
std::mt19937_64* g_recovery_draw = nullptr;
uint64_t g_recovery_cuts = 0;  // recoveries cut so far

// The base image: the working set written once, a checkpoint.
const image& base_image(const variant& v)
{
    static std::map<std::string, std::unique_ptr<temp_image>> images;
    auto& slot = images[v.name];
    if (slot) return *slot;
    slot = std::make_unique<temp_image>("hpcut-base");
    bdev_rig* rig = bdev_rig_create(rig_cfg(v, nullptr, nullptr));
    EXPECT_EQ(rig->rc, 0) << rig->failed_step;
    with_clock(rig, [&] {
        for (uint64_t lba = 0; lba < WORKING; lba += 128)
            EXPECT_EQ(rig_write(rig, lba, rig_pattern(lba, 128, SS, 1)), 0);
        vkl_recover_target target{rig->log, rig->bdev->mdtree};
        EXPECT_EQ(vkl_metadata_checkpoint(&target), 0);
    });
    keep_image(rig, *slot);
    with_clock(nullptr, [&] { bdev_rig_destroy(rig); });
    return *slot;
}

model base_model()
{
    model m;
    for (uint64_t lba = 0; lba < WORKING; lba++) m.sectors[lba].push_back({1, false, true, true});
    return m;
}

// One life of the workload from the base image, cut at its `cut`-th NAND
// operation (0: never); the image it leaves in `out`. Returns the NAND
// operations it made and whether the cut happened.
uint64_t run_life(const variant& v, uint64_t cut, uint64_t seed, model& m, image& out, bool* was_cut,
                  std::string* during)
{
    sim_chan_cfg card;
    auto rig = attach(v, base_image(v), &card, "the life before the cut");
    if (rig->rc) return 0;
    NandChannel* nand = nand_of(rig.get());
    life l{rig.get(), v, m, std::mt19937_64(seed), false, {}};
    l.card_flushes = rig->dev->powercut_flush != 0;
    const uint64_t ops0 = nand->nand_ops();
    nand->faults().cut_at_op = cut ? ops0 + cut : 0;
    int r = 0;
    with_clock(rig.get(), [&] {
        EXPECT_EQ(vkl_gc_start(rig->log), 0);
        r = l.run(STEPS);
    });
    *was_cut = !nand->powered();
    *during = l.last;
    const uint16_t grooming = rig->log->active_eb.load(std::memory_order_acquire);
    if (grooming != 0xFFFF) *during += ", the groomer on EB " + std::to_string(grooming);
    if (!cut)
        std::printf("%s: the groomer copied %llu bytes and erased %llu EBs\n", v.name,
                    static_cast<unsigned long long>(rig->log->groom_bytes_copied),
                    static_cast<unsigned long long>(rig->log->groom_ebs_erased));
    if (!*was_cut) {
        EXPECT_EQ(r, 0) << "the workload failed without a cut (" << l.last << ")";
    }
    const uint64_t ops = nand->nand_ops() - ops0;
    // A card that still runs is copied once the groomer has stopped (its
    // last copies made durable): the copy must not race its programs.
    if (!*was_cut) with_clock(rig.get(), [&] { vkl_gc_halt(rig->log); });
    keep_image(rig.get(), out);
    return ops;
}

// The next power-on: the attach recovers, every check; then a second life
// (writes, an ordered flush, an unclean end) and the checks again.
void recover_and_check(const variant& v, const image& img, model m, const std::string& what, bool cut_recovery = true,
                       bool second_life = true)
{
    sim_chan_cfg card;
    auto rig = attach(v, img, &card, what);
    if (rig->rc) return;
    // What the recovery appended goes to flash now (else the second life's
    // first programs take it), so that a cut can meet its programs.
    int flushed = 0;
    with_clock(rig.get(), [&] { flushed = flush_device(rig.get()); });
    EXPECT_EQ(flushed, 0) << what << ": a flush after the attach";
    const uint64_t recovery_ops = nand_of(rig.get())->nand_ops();
    check_sectors(rig.get(), m, what);
    check_log(rig.get(), what);
    if (!second_life || ::testing::Test::HasFailure()) return;
    // A cut inside the recovery's own erases and appends: the next attach
    // recovers what the first would have.
    uint64_t first_k = 1, last_k = cut_recovery ? recovery_ops : 0;
    if (cut_recovery && g_recovery_draw && recovery_ops) first_k = last_k = 1 + (*g_recovery_draw)() % recovery_ops;
    for (uint64_t k = first_k; k <= last_k && !::testing::Test::HasFailure(); k++) {
        temp_image cut("hpcut-in-recovery");
        if (attach_cut(v, img, k, cut) && ++g_recovery_cuts)
            recover_and_check(v, cut, m, what + ", recovery cut at its operation " + std::to_string(k), false, false);
    }
    if (::testing::Test::HasFailure()) return;
    // Whatever was not durable at the cut is settled now: what reads is
    // what stays.
    for (auto& [lba, ev] : m.sectors)
        for (auto& e : ev) e.durable = e.durable || e.acked;
    life l{rig.get(), v, m, std::mt19937_64(99), false, {}};
    l.card_flushes = rig->dev->powercut_flush != 0;
    int r = 0;
    with_clock(rig.get(), [&] {
        if ((r = vkl_gc_start(rig->log)) < 0) return;
        r = 0;
        // The sectors as read are the baseline of the second life.
        model seen;
        for (uint64_t first = 0; first < WORKING; first += 512) {
            std::vector<uint8_t> data;
            if ((r = rig_read(rig.get(), first, 512, &data))) return;
            for (uint64_t k = 0; k < 512; k++) {
                const uint8_t* p = &data[k * SS];
                uint64_t gen = 0;
                std::memcpy(&gen, p + 8, 8);
                const bool zero = std::all_of(p, p + SS, [](uint8_t b) { return b == 0; });
                seen.sectors[first + k].push_back({zero ? 0 : uint32_t(gen), zero, true, true});
            }
        }
        seen.generation = m.generation;
        m = seen;
        for (int i = 0; i < 4 && !r; i++) r = l.write(l.rng() % (WORKING - 256), 1 + uint32_t(l.rng() % 128));
        if (!r) r = l.flush();
        if (!r) r = rig_restart(rig.get(), false);
    });
    ASSERT_EQ(r, 0) << what << ": second life";
    check_sectors(rig.get(), l.m, what + ", second life");
    check_log(rig.get(), what + ", second life");
}

const variant VARIANTS[] = {{"Trim", true}, {"Plain", false}};

// The cut points CI tries in each variant (each costs three card lives,
// five where the recovery erases or appends, about 10 s under the
// sanitizers); TALVEX_POWERCUT_POINTS draws another number. The plain
// variant's uncut life is CI's rescan through the closing indexes of the
// EBs the host and the groomer filled (the trim variant reads the log
// entry by entry); its cut points run by option.
constexpr uint32_t CI_POINTS[] = {1, 0};
// Whether CI runs its share: the trim variant's (discards, bitmap images,
// trim notes beside the writes) and the plain variant's uncut life, within
// CI's budget.
constexpr bool CI_SHARE = true;

class HostPowerCut : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { dir = talvex::kern::testing::make_temp_root(); }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

TEST_P(HostPowerCut, EveryCutPointKeepsWhatWasDurableAndBringsNothingBack)
{
    const variant& v = VARIANTS[GetParam()];
    const std::string sweep = std::getenv("TALVEX_POWERCUT_SWEEP") ? std::getenv("TALVEX_POWERCUT_SWEEP") : "";
    const bool every = sweep == "full" || sweep == "long";
    // TALVEX_POWERCUT_POINTS runs a drawn share of either variant.
    const bool drawn = std::getenv("TALVEX_POWERCUT_POINTS") != nullptr;
    if (sweep.empty() && !drawn && !(CI_SHARE && !UNDER_TSAN))
        GTEST_SKIP() << "the block-device power-cut sweep runs with TALVEX_POWERCUT_SWEEP=full or "
                        "TALVEX_POWERCUT_POINTS=<n>";
    uint64_t seed = 1;
    if (const char* s = std::getenv("TALVEX_POWERCUT_SEED")) seed = std::strtoull(s, nullptr, 10);
    const uint64_t workload_seed = 7;
    // Each recovery is cut at one of its own operations drawn with the
    // seed; the long sweep cuts it at every one.
    std::mt19937_64 recovery_draw(seed ^ 0x5eed);
    struct draw_guard {
        explicit draw_guard(std::mt19937_64* d) { g_recovery_draw = d; }
        ~draw_guard() { g_recovery_draw = nullptr; }
    } guard(sweep == "long" ? nullptr : &recovery_draw);
    g_recovery_cuts = 0;
    // The uncut life: how many operations the workload makes, and the
    // groomer's share of them.
    uint64_t total = 0;
    {
        model m = base_model();
        temp_image out("hpcut-uncut");
        bool cut = false;
        std::string during;
        total = run_life(v, 0, workload_seed, m, out, &cut, &during);
        ASSERT_FALSE(cut);
        ASSERT_FALSE(HasFailure());
        // Its recovery is cut too in the whole sweep (CI's share cuts only
        // the drawn points' recoveries).
        recover_and_check(v, out, m, "no cut", every, true);
        ASSERT_FALSE(HasFailure());
    }
    std::printf("%s: the workload makes %llu NAND operations\n", v.name, static_cast<unsigned long long>(total));
    ASSERT_GE(total, 50u);
    std::vector<uint64_t> points;
    if (every) {
        for (uint64_t k = 1; k <= total; k++) points.push_back(k);
    } else {
        uint64_t count = CI_POINTS[GetParam()];
        if (const char* n = std::getenv("TALVEX_POWERCUT_POINTS")) count = std::strtoull(n, nullptr, 10);
        // From the first three quarters: a life's operations vary a little
        // with the interleaving, and a point past its end would try nothing.
        std::mt19937_64 draw(seed);
        for (uint64_t i = 0; i < count; i++) points.push_back(1 + draw() % (total * 3 / 4));
    }
    if (const char* f = std::getenv("TALVEX_POWERCUT_FROM")) {
        const uint64_t from = std::strtoull(f, nullptr, 10);
        const char* c = std::getenv("TALVEX_POWERCUT_COUNT");
        const uint64_t to = c ? from + std::strtoull(c, nullptr, 10) - 1 : total;
        std::erase_if(points, [&](uint64_t k) { return k < from || k > to; });
    }
    uint64_t tried = 0, failed = 0;
    for (uint64_t k : points) {
        model m = base_model();
        temp_image out("hpcut-cut");
        bool cut = false;
        std::string during;
        run_life(v, k, workload_seed, m, out, &cut, &during);
        if (HasFailure() && !every) return;
        if (!cut) continue;  // the workload ended before (the threads interleaved otherwise)
        tried++;
        const int parts = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        recover_and_check(v, out, m, std::string(v.name) + " cut " + std::to_string(k) + " during " + during);
        // CI stops at the first failing point; a whole sweep goes on and
        // counts them.
        if (HasFailure() && !every) return;
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != parts) {
            failed++;
            std::printf("cut %llu failed\n", static_cast<unsigned long long>(k));
            std::fflush(stdout);
        }
    }
    std::printf("%s: %llu cut points of %llu (seed %llu), %llu failed; %llu recoveries cut\n", v.name,
                static_cast<unsigned long long>(tried), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(failed),
                static_cast<unsigned long long>(g_recovery_cuts));
}

INSTANTIATE_TEST_SUITE_P(Variants, HostPowerCut, ::testing::Range(0, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(VARIANTS[i.param].name); });

}  // namespace
