// Write amplification (flash bytes written / host bytes written) under
// uniform random 4 KiB overwrites of the whole formatted capacity, measured
// after the drive has been filled twice, at four spare levels (formatted
// sizes of 93, 87.5, 80 and 72 % of the raw packets), beside ideal greedy
// garbage collection's amplification for the same erase blocks, packets per
// erase block and formatted size: a model that always empties the erase
// block with the fewest valid packets, driven by the same kind of traffic
// in the same run. Also the host write rate with the groomer running
// against the rate on the empty drive.
//
// The card has the small card's pages and erase blocks but more of them
// (1024 by default), so that the free space held by design (the runway of
// five EBs and the metadata room that host writes leave, the groomer's water
// marks above it) is the share of the spare it is on a real card rather than
// most of it.
//
// A second table splits what the groomer writes beyond the model keeping the
// runway free: the model keeping as many EBs free as the groomer does (the
// metadata room and the water marks), the room the log's own packets take in every EB (index
// chunks, erase notes, LEB records, pads and the unfilled end: the model then
// has fewer data packets per EB), the log's own writes themselves (openers,
// closers, index chunks, notes and records, pads), and what is left: copies
// beyond the greedy model's for the same free EBs and data packets per EB.
//
// Environment:
//   TALVEX_BENCH_GROOM_BLOCKS  erase blocks of the card (default 1024)
//   TALVEX_BENCH_GROOM_PASSES  times the capacity is overwritten in the
//                              measured phase (default 1)
//   TALVEX_BENCH_GROOM_LEVELS  how many of the spare levels run, the largest
//                              spare first (default 4)
//   TALVEX_BENCH_GROOM_FORMATS formatted sizes to run instead, in percent of
//                              the raw packets, comma separated (e.g. "93,80")
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/io_window.h"
#include "driver/tests/rig/bdev_rig.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/clock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t SS = 512, IO = 4096, SECTORS = IO / SS, DEPTH = 16;
// What every reclaim appends besides copies: two erase notes and the LEB
// record, a packet each.
constexpr uint32_t RECLAIM_PACKETS = 3;

io_window<DEPTH> g_win;
// The log being measured: the ticker samples its erased EBs.
std::atomic<vkl_log*> g_measured{nullptr};
std::atomic<uint64_t> g_erased_sum{0}, g_erased_samples{0};
// The same sampled right after each reclaim (the ticker's first look once
// the groomer's erased-EB counter moved).
std::atomic<uint64_t> g_reclaim_sum{0}, g_reclaim_samples{0};

std::atomic<uint64_t> g_submitted{0}, g_completed{0};

void bio_done(vkl_bio*, uint64_t, int status)
{
    g_completed++;
    g_win.done(status);
}

// What the free space looks like when the host's writes stop moving: the
// groomer found nothing worth copying while writers wait for room.
void report_stall(vkl_log* log, const char* name)
{
    const uint32_t per_eb = log->packets_per_eb;
    uint64_t valid = 0;
    uint32_t closed = 0, full = 0;
    for (uint32_t eb = log->first_eb; eb < uint32_t(log->first_eb) + log->eb_count; eb++) {
        const vkl_log_eb* e = &log->ebs[eb];
        if (e->member != VKL_EB_IN_CHAIN) continue;
        closed++;
        const uint32_t v = __atomic_load_n(&e->valid_packets, __ATOMIC_ACQUIRE);
        valid += v;
        full += v + per_eb / 100 >= per_eb;
    }
    const uint64_t md =
        uint64_t(vkl_mdcache_blocks(log)) * ((4096 + log->geometry.sector_bytes - 1) / log->geometry.sector_bytes);
    std::fprintf(stderr,
                 "%s: host writes stalled: %u erased EBs (%llu packets), write room needs 5 EBs + %llu metadata "
                 "packets; %u EBs in the chain hold %llu valid packets (%.1f %% of their packets, %u of them 99 %% "
                 "full); groomer enabled %u urgent %u paused %u; capacity %llu sectors, %llu packets per EB\n",
                 name, log->erased_count.load(std::memory_order_acquire),
                 (unsigned long long)log->erased_packets.load(std::memory_order_acquire), (unsigned long long)md,
                 closed, (unsigned long long)valid, closed ? 100.0 * double(valid) / (double(closed) * per_eb) : 0.0,
                 full, log->groomer ? log->groomer.load()->enabled : 0, log->groomer ? log->groomer.load()->urgent : 0,
                 log->groomer ? log->groomer.load()->paused : 0, (unsigned long long)log->params.capacity,
                 (unsigned long long)per_eb);
}

// Writes 4 KiB at each of `lbas`, DEPTH in flight; writes per second.
double write_pass(bdev_rig* rig, const std::vector<uint64_t>& lbas, void* buffer)
{
    const auto t0 = Clock::now();
    for (uint64_t lba : lbas) {
        g_win.take();
        g_submitted++;

        vkl_bio* bio = vkl_bio_alloc(rig->bdev);
        bio->cmd = VKL_BIO_WRITE;
        bio->start_sector = lba;
        bio->offset = lba * SS;
        bio->size = IO;
        bio->callback = bio_done;
        kvkl_sgl_map_buffer(bio->sgl, buffer, IO);
        vkl_bio_request(bio)->sgl = bio->sgl;
        vkl_bio_submit_or_complete(bio);
    }
    g_win.drain();
    return double(lbas.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Ideal greedy garbage collection on `ebs` erase blocks of `per_eb`
// packets holding `user` packets: random overwrites of `unit` packets after
// two fills; a block is emptied (the one with the fewest valid packets) when
// the free blocks fall to `reserve`. `dead`: packets of every block that
// hold no data (a fraction spread over the blocks). Packets written / host
// packets.
struct greedy_result {
    double wa;  // packets written / host packets
    double victim_valid;  // mean valid share of the blocks it emptied
};

greedy_result greedy_model(uint32_t ebs, uint32_t per_eb, uint64_t user, uint32_t reserve, uint64_t writes,
                           uint64_t seed, double dead = 0.0, uint32_t unit = SECTORS)
{
    uint64_t victims = 0, victim_valid = 0;
    bool measuring = false;
    std::vector<uint32_t> valid(ebs, 0), fill(ebs, 0), cap(ebs, per_eb);
    std::vector<uint64_t> where(user, ~0ull);
    std::vector<std::vector<uint64_t>> owner(ebs, std::vector<uint64_t>(per_eb, ~0ull));
    std::vector<uint32_t> free_ebs;
    for (uint32_t e = ebs; e-- > 1;) free_ebs.push_back(e);
    double dead_due = 0.0;
    auto open_eb = [&](uint32_t e) {
        dead_due += dead;
        const uint32_t d = std::min(uint32_t(dead_due), per_eb - 1);
        dead_due -= d;
        cap[e] = per_eb - d;
    };
    uint32_t open = 0;
    open_eb(open);
    uint64_t flash = 0;
    auto put = [&](uint64_t page) {
        if (fill[open] == cap[open]) {
            open = free_ebs.back();
            free_ebs.pop_back();
            open_eb(open);
        }
        const uint32_t slot = fill[open]++;
        owner[open][slot] = page;
        where[page] = uint64_t(open) * per_eb + slot;
        valid[open]++;
        flash++;
    };
    auto write = [&](uint64_t page) {
        if (where[page] != ~0ull) {
            const uint32_t e = uint32_t(where[page] / per_eb);
            owner[e][where[page] % per_eb] = ~0ull;
            valid[e]--;
        }
        put(page);
        while (free_ebs.size() < reserve) {
            uint32_t victim = ~0u;
            for (uint32_t e = 0; e < ebs; e++)
                if (e != open && fill[e] == cap[e] && (victim == ~0u || valid[e] < valid[victim])) victim = e;
            if (victim == ~0u) break;
            if (measuring) {
                victims++;
                victim_valid += valid[victim];
            }
            for (uint32_t s = 0; s < cap[victim]; s++)
                if (owner[victim][s] != ~0ull) {
                    const uint64_t p = owner[victim][s];
                    owner[victim][s] = ~0ull;
                    valid[victim]--;
                    put(p);
                }
            fill[victim] = 0;
            free_ebs.insert(free_ebs.begin(), victim);
        }
    };
    // Filled as the drive is: every sector in order, then as many random
    // overwrites (a random first fill would leave about a seventh of the
    // sectors never written, and the model that much emptier).
    // The host writes `unit` packets at a time (4 KiB of 512-byte
    // sectors), side by side: they are replaced together.
    std::mt19937_64 rnd(seed);
    const uint64_t units = user / unit;
    auto write_unit = [&](uint64_t u) {
        for (uint32_t k = 0; k < unit; k++) write(u * unit + k);
    };
    for (uint64_t u = 0; u < units; u++) write_unit(u);
    for (uint64_t u = 0; u < units; u++) write_unit(rnd() % units);
    const uint64_t before = flash;
    measuring = true;
    for (uint64_t i = 0; i < writes / unit; i++) write_unit(rnd() % units);
    return {double(flash - before) / double(writes / unit * unit),
            victims ? double(victim_valid) / double(victims) / per_eb : 0.0};
}

// The model keeping `reserve` EBs free, interpolated between the whole
// reserves around it.
greedy_result greedy_at(uint32_t ebs, uint32_t per_eb, uint64_t user, double reserve, uint64_t writes,
                        double dead = 0.0)
{
    const uint32_t below = uint32_t(reserve);
    const double part = reserve - below;
    const greedy_result lo = greedy_model(ebs, per_eb, user, below, writes, 3, dead);
    if (part == 0.0) return lo;
    const greedy_result hi = greedy_model(ebs, per_eb, user, below + 1, writes, 3, dead);
    return {lo.wa + (hi.wa - lo.wa) * part, lo.victim_valid + (hi.victim_valid - lo.victim_valid) * part};
}

uint64_t counter(const uint64_t& c) { return __atomic_load_n(&c, __ATOMIC_ACQUIRE); }
uint64_t counter(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_acquire); }

struct level {
    std::string name;
    uint32_t per_10000;  // formatted share of the raw packets
};

// One level's figures, kept for the second table.
struct split {
    std::string name;
    double wa, greedy, marks, room, own, pad, left, data_ratio, dead, own_opener, own_notes, own_rest, unfilled,
        greedy_after, greedy_room, greedy_packets, greedy_nopad;
};

double load_now()
{
    double l[1] = {0.0};
    return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

}  // namespace

int main()
{
    // The virtual clock moves on by itself (1 ms per 200 µs): the groomer's
    // waits and the write reservation's end on it, also while a submission
    // waits for room.
    std::atomic<bool> stop{false};
    std::atomic<vkl_log*> running{nullptr};
    std::atomic<const char*> running_name{nullptr};
    std::string running_root;  // set before `running`
    std::thread ticker([&] {
        uint64_t seen = 0, last_reclaims = 0;
        vkl_log* last_log = nullptr;
        auto moved = Clock::now();
        while (!stop) {
            // Writes that stop completing for a minute never will: say why
            // and end the run.
            if (vkl_log* watched = running.load()) {
                if (g_completed != seen || g_submitted == seen) {
                    seen = g_completed;
                    moved = Clock::now();
                } else if (Clock::now() - moved > std::chrono::seconds(60)) {
                    report_stall(watched, running_name.load());
                    std::fflush(nullptr);
                    // The card image goes with the run (the stuck writers
                    // keep the device from being torn down).
                    std::error_code ec;
                    std::filesystem::remove_all(running_root, ec);
                    std::_Exit(1);
                }
            }
            if (vkl_log* measured = g_measured.load()) {
                const uint32_t now = measured->erased_count.load(std::memory_order_acquire);
                g_erased_sum += now;
                g_erased_samples++;
                const uint64_t reclaims = measured->groom_ebs_erased.load(std::memory_order_acquire);
                if (measured != last_log) {
                    last_log = measured;
                    last_reclaims = reclaims;
                } else if (reclaims != last_reclaims) {
                    last_reclaims = reclaims;
                    g_reclaim_sum += now;
                    g_reclaim_samples++;
                }
            }
            talvex::kern::clock_advance_us(1000);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<level> levels = {{"72 %", 7200}, {"80 %", 8000}, {"87.5 %", 8750}, {"93 %", 9300}};
    const char* lv = std::getenv("TALVEX_BENCH_GROOM_LEVELS");
    levels.resize(std::min<size_t>(lv && *lv ? std::strtoul(lv, nullptr, 0) : 4, 4));
    if (const char* fm = std::getenv("TALVEX_BENCH_GROOM_FORMATS"); fm && *fm) {
        levels.clear();
        for (const char* p = fm; *p;) {
            char* end = nullptr;
            const double pc = std::strtod(p, &end);
            if (end == p || pc <= 0 || pc >= 100) {
                std::fprintf(stderr, "TALVEX_BENCH_GROOM_FORMATS: bad size at '%s'\n", p);
                return 2;
            }
            levels.push_back({std::string(p, size_t(end - p)) + " %", uint32_t(std::lround(pc * 100))});
            p = *end == ',' ? end + 1 : end;
        }
    }
    const char* env = std::getenv("TALVEX_BENCH_GROOM_PASSES");
    const double passes = env && *env ? std::atof(env) : 1.0;
    const char* bl = std::getenv("TALVEX_BENCH_GROOM_BLOCKS");
    const uint32_t blocks = bl && *bl ? uint32_t(std::strtoul(bl, nullptr, 0)) : 1024;
    sim_chan_cfg card;
    // The NAND array's blocks, and the range of them the channel may use
    // (the small card's manufacturing information gives 32).
    card.nand = {{"blocks", std::to_string(blocks)}};
    card.before_init = [blocks](sim_chan* sc) { sc->dev->setup_in.leb_range_num = blocks; };

    void* buffer = kvkl_zalloc(IO, KVKL_TAG_KOBJ);
    std::memset(buffer, 0x5A, IO);
    int failed = 0;
    std::vector<split> splits;
    std::printf("card: %u erase blocks of the small card's geometry, %.2f pass(es) measured\n", blocks, passes);
    std::printf("%-8s %8s %8s %6s %11s %10s %7s %7s %7s %7s %7s %6s %6s %6s %11s %7s %6s %5s\n", "format", "groomer",
                "greedy", "ratio", "empty wr/s", "groomed/s", "copied", "other", "padding", "victim", "greedy",
                "erased", "runway", "high", "greedy@held", "ratio", "after", "load");
    for (const level& l : levels) {
        bdev_rig_cfg cfg;
        cfg.pages = 16;
        cfg.card = &card;
        bdev_rig* probe = bdev_rig_create(cfg);
        if (probe->rc) {
            std::fprintf(stderr, "card set-up failed at %s: %d\n", probe->failed_step.c_str(), probe->rc);
            failed = 1;
            break;
        }
        const uint64_t raw = vkl_log_total_packets(probe->dev, SS);
        if (probe->dev->num_erase_blocks != blocks) {
            std::fprintf(stderr, "the card has %u erase blocks, not %u\n", probe->dev->num_erase_blocks, blocks);
            bdev_rig_destroy(probe);
            failed = 1;
            break;
        }
        bdev_rig_destroy(probe);
        cfg.capacity = raw * l.per_10000 / 10000 / SECTORS * SECTORS;
        bdev_rig* rig = bdev_rig_create(cfg);
        if (rig->rc) {
            std::fprintf(stderr, "%s: card set-up failed at %s: %d\n", l.name.c_str(), rig->failed_step.c_str(),
                         rig->rc);
            failed = 1;
            bdev_rig_destroy(rig);
            continue;
        }
        vkl_log* log = rig->log;
        nand_dev* dev = rig->dev;
        const uint64_t span = log->params.capacity / SECTORS;
        running_name.store(l.name.c_str());
        running_root = rig->ac->sc->root;
        running.store(log);
        std::mt19937_64 rnd(11);
        // The empty drive's rate: the first tenth of the first fill, before
        // the groomer has anything to do.
        std::vector<uint64_t> seq(span);
        for (uint64_t i = 0; i < span; i++) seq[i] = i * SECTORS;
        if (vkl_gc_start(log)) {
            std::fprintf(stderr, "%s: the groomer did not start\n", l.name.c_str());
            failed = 1;
        }
        std::fflush(nullptr);
        const double empty_rate =
            write_pass(rig, std::vector<uint64_t>(seq.begin(), seq.begin() + long(span / 10)), buffer);
        write_pass(rig, std::vector<uint64_t>(seq.begin() + long(span / 10), seq.end()), buffer);
        // The second fill: random overwrites of the whole capacity.
        std::vector<uint64_t> lbas(span);
        for (auto& x : lbas) x = rnd() % span * SECTORS;
        write_pass(rig, lbas, buffer);
        // Measured: `passes` x the capacity in random 4 KiB overwrites.
        lbas.resize(uint64_t(double(span) * passes));
        for (auto& x : lbas) x = rnd() % span * SECTORS;
        const uint64_t flash0 = pellix_count_get(dev->bytes_appended);
        const uint64_t copied0 = counter(log->groom_bytes_copied);
        const uint64_t erased0 = counter(log->groom_ebs_erased);
        const uint64_t pad0 = counter(dev->flush_pad_bytes);
        const uint64_t seq0 = counter(log->highest_sequence);
        g_erased_samples = 0;
        g_erased_sum = 0;
        g_reclaim_sum = 0;
        g_reclaim_samples = 0;
        g_measured.store(log);
        const double groomed_rate = write_pass(rig, lbas, buffer);
        g_measured.store(nullptr);
        const double load = load_now();
        const uint64_t pad = counter(dev->flush_pad_bytes) - pad0;
        // The pads that complete partly written pages reach flash too: the
        // channel's appended bytes leave them out.
        const uint64_t flash = pellix_count_get(dev->bytes_appended) - flash0 + pad;
        const uint64_t copied = counter(log->groom_bytes_copied) - copied0;
        const uint64_t erased = counter(log->groom_ebs_erased) - erased0;
        const uint64_t opened = (counter(log->highest_sequence) - seq0) / VKL_EB_SEQUENCE_STEP;
        const uint32_t pkt = log->geometry.packet_bytes;
        const double host = double(lbas.size()) * SECTORS * pkt;
        const double wa = double(flash) / host;
        // Where the flash bytes beyond the host's went: groom copies, the
        // padding that completes a partly written page when it must reach
        // flash, and everything else the log writes: EB openers (one per EB
        // opened), closers (one per EB closed, unless its last page was
        // already padded), index chunks, erase notes and LEB records.
        const double copied_share = double(copied) / host;
        const double pad_share = double(pad) / host;
        const double other_share = (double(flash) - host - double(copied) - double(pad)) / host;
        const double opener_share = double(opened) * dev->eb_header_bytes / host;
        const double notes_share = double(erased) * RECLAIM_PACKETS * pkt / host;
        // The same log in the model: the EBs that hold data (not the LEB
        // map's), the packets the log puts in each and its sectors, the
        // groomer's runway of five EBs as the free reserve.
        uint32_t ebs = 0;
        for (uint32_t eb = log->first_eb; eb < uint32_t(log->first_eb) + log->eb_count; eb++) {
            const pellix_lebmap_leb_record* r = pellix_leb_record(dev, eb);
            if (r && r->role == 0 && !pellix_leb_is_map_copy(dev, eb)) ebs++;
        }
        const uint32_t per_eb = uint32_t(log->packets_per_eb);
        // The EBs opened hold this much: what no append counted is the
        // end of an EB no append fitted in (and closers left out).
        const double eb_bytes = double(per_eb) * pkt + dev->eb_header_bytes + dev->eb_footer_bytes;
        const double unfilled_share = std::max(0.0, double(opened) * eb_bytes - double(flash)) / host;
        // The packets of an EB between its opener and closer that hold no
        // data (index chunks, notes, records, pads, the unfilled end): the
        // EBs the log opened less the data packets written.
        const double data_packets = double(lbas.size()) * SECTORS + double(copied) / pkt;
        const double dead = opened ? std::max(0.0, per_eb - data_packets / double(opened)) : 0.0;
        // The mean valid share of the EBs the groomer emptied.
        const double victim = erased ? double(copied) / pkt / double(erased) / double(per_eb) : 0.0;
        const uint64_t writes = uint64_t(double(log->params.capacity) * passes);
        const uint64_t user = log->params.capacity;
        const greedy_result greedy = greedy_model(ebs, per_eb, user, 5, writes, 3);
        // The model as it was first written: single-packet overwrites.
        const greedy_result greedy_packets = greedy_model(ebs, per_eb, user, 5, writes, 3, 0.0, 1);
        // The free-space control's marks: the groomer grooms while the free
        // packets are at or below the high one.
        const uint64_t runway = counter(log->runway_ebs) * counter(log->runway_eb_packets) + 5ull * per_eb;
        const uint64_t high = runway + log->groomer.load()->low_water_delta + log->groomer.load()->high_water_delta;
        // The same collector holding back as many EBs as the groomer did:
        // its erased EBs on average. The model keeps its reserve right
        // after every collection; the groomer's count is that high right
        // after a reclaim and one lower once the next EB is opened: its
        // mean is about half an EB below. Interpolated between the whole
        // reserves around mean + 0.5.
        const double held = g_erased_samples ? double(g_erased_sum) / double(g_erased_samples) : 0.0;
        const greedy_result greedy_held = greedy_at(ebs, per_eb, user, held + 0.5, writes);
        // The erased EBs right after a reclaim, measured: the model's
        // reserve as it is defined. While the host waits for room the
        // count stays low for long, which pulls the mean over time down
        // where the host writes little.
        const double after = g_reclaim_samples ? double(g_reclaim_sum) / double(g_reclaim_samples) : held + 0.5;
        const greedy_result greedy_after = greedy_at(ebs, per_eb, user, after, writes);
        // And with as few data packets per EB as the log left room for;
        // and as it would be without the pads.
        const greedy_result greedy_room = greedy_at(ebs, per_eb, user, after, writes, dead);
        const double pad_packets = opened ? double(pad) / pkt / double(opened) : 0.0;
        const greedy_result greedy_nopad =
            greedy_at(ebs, per_eb, user, after, writes, std::max(0.0, dead - pad_packets));
        std::printf(
            "%-8s %8.3f %8.3f %6.3f %11.0f %10.0f %7.3f %7.3f %7.3f %7.3f %7.3f %6.2f %6.2f %6.2f %11.3f %7.3f "
            "%6.2f %5.1f%s\n",
            l.name.c_str(), wa, greedy.wa, wa / greedy.wa, empty_rate, groomed_rate, copied_share, other_share,
            pad_share, victim, greedy.victim_valid, held, double(runway) / per_eb, double(high) / per_eb,
            greedy_held.wa, wa / greedy_held.wa, after, load, g_win.errors ? "  (writes failed)" : "");
        std::fflush(nullptr);
        splits.push_back({l.name, wa, greedy.wa, greedy_after.wa - greedy.wa, greedy_room.wa - greedy_after.wa,
                          other_share, pad_share, 1.0 + copied_share - greedy_room.wa,
                          (1.0 + copied_share) / greedy_room.wa, dead, opener_share, notes_share,
                          other_share - opener_share - notes_share, unfilled_share, greedy_after.wa, greedy_room.wa,
                          greedy_packets.wa, greedy_nopad.wa});
        if (g_win.errors) failed = 1;
        g_win.errors = 0;
        running.store(nullptr);
        bdev_rig_destroy(rig);
    }
    std::printf(
        "(flash bytes written per host byte, in packets, padding included; greedy: an ideal greedy collector\n"
        " on the same data EBs keeping the groomer's runway of 5 free; copied: groom copies per host byte,\n"
        " other: the log's other writes per host byte (EB openers and closers, index chunks, notes, records),\n"
        " padding: what fills partly written pages when they must reach flash; victim: the mean valid share\n"
        " of the EBs the groomer emptied, greedy: the same for the model; erased: the groomer's mean erased\n"
        " EBs while measured; runway: the free EBs host writes leave (5 and the metadata room), high: the\n"
        " groomer's high water mark, in EBs; greedy@held: the model keeping as many free\n"
        " as the groomer's erased EBs come to right after a reclaim (their mean + 0.5, interpolated), and the\n"
        " groomer's WA over it; after: the erased EBs measured right after each reclaim; load: the 1-minute\n"
        " load average after the measured phase)\n\n");
    std::printf("%-8s %7s %7s %7s | %7s %7s %7s %7s %7s | %7s %7s %7s %7s | %6s %7s %7s %7s | %7s %8s\n", "format",
                "WA", "g/pkt", "greedy", "marks", "room", "own", "padding", "left", "opener", "cl+idx", "notes",
                "unfill", "dead", "g@after", "g@room", "g@nopad", "WA/gr", "data/g@r");
    for (const split& s : splits)
        std::printf(
            "%-8s %7.3f %7.3f %7.3f | %7.3f %7.3f %7.3f %7.3f %7.3f | %7.3f %7.3f %7.3f %7.3f | %6.1f %7.3f "
            "%7.3f %7.3f | %6.1f%% %7.1f%%\n",
            s.name.c_str(), s.wa, s.greedy_packets, s.greedy, s.marks, s.room, s.own, s.pad, s.left, s.own_opener,
            s.own_rest, s.own_notes, s.unfilled, s.dead, s.greedy_after, s.greedy_room, s.greedy_nopad,
            (s.wa / s.greedy - 1) * 100, (s.data_ratio - 1) * 100);
    std::printf(
        "(WA = greedy + marks + room + own + padding + left, per host byte. greedy: the theory, the model\n"
        " keeping the runway of 5 EBs free, its host writing 8 packets (4 KiB) at a time as the bench's does\n"
        " (g/pkt: the same writing single packets); marks: the model keeping as many free as the groomer had\n"
        " right after its reclaims (g@after: the runway's metadata room and the water marks, by design) less\n"
        " the theory; room: the model with that reserve and only the data packets per EB the log left room\n"
        " for (g@room; dead: packets per EB that hold no data: index chunks, notes, records, pads, the\n"
        " unfilled end) less g@after; own: the log's own writes (opener: one per EB opened; notes: two erase\n"
        " notes and an LEB record per reclaim; cl+idx: the rest, closers and index chunks); padding: pages\n"
        " padded to reach flash; left: host and copies beyond g@room, what the design does not explain.\n"
        " unfill: EB space no append counted (not in WA); g@nopad: g@room without the room the pads took.\n"
        " WA/gr: WA over the theory; data/g@r: host and copies over g@room)\n");
    kvkl_free(buffer);
    stop = true;
    ticker.join();
    return failed;
}
