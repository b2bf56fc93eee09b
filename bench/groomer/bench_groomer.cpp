// Write amplification (flash bytes appended / host bytes written) under
// uniform random 4 KiB overwrites of the whole formatted capacity, measured
// after the drive has been filled twice, at four spare levels (formatted
// sizes of 72, 67, 62 and 55 % of the raw packets), beside ideal greedy
// garbage collection's amplification for the same erase blocks, packets per
// erase block and formatted size: a model that always empties the erase
// block with the fewest valid packets, driven by the same kind of traffic
// in the same run. Also the host write rate with the groomer running
// against the rate on the empty drive.
//
// TALVEX_BENCH_GROOM_PASSES (default 1) sets how many times the capacity is
// overwritten in the measured phase; TALVEX_BENCH_GROOM_LEVELS (default 4)
// how many of the spare levels run, the largest spare first.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench/support/io_window.h"
#include "driver/blockdev/tests/support/bdev_rig.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/kvkl_mem.h"
#include "os/kernel/clock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t SS = 512, IO = 4096, SECTORS = IO / SS, DEPTH = 16;

io_window<DEPTH> g_win;
// The log being measured: the ticker samples its erased EBs.
std::atomic<vkl_log*> g_measured{nullptr};
std::atomic<uint64_t> g_erased_sum{0}, g_erased_samples{0};

void bio_done(vkl_bio*, uint64_t, int status) { g_win.done(status); }

// Writes 4 KiB at each of `lbas`, DEPTH in flight; writes per second.
double write_pass(bdev_rig* rig, const std::vector<uint64_t>& lbas, void* buffer)
{
    const auto t0 = Clock::now();
    for (uint64_t lba : lbas) {
        g_win.take();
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
// packets holding `user` packets: random single-packet overwrites after two
// fills; a block is emptied (the one with the fewest valid packets) when
// the free blocks fall to `reserve`. Packets written / host packets.
struct greedy_result {
    double wa;            // packets written / host packets
    double victim_valid;  // mean valid share of the blocks it emptied
};

greedy_result greedy_model(uint32_t ebs, uint32_t per_eb, uint64_t user, uint32_t reserve, uint64_t writes,
                           uint64_t seed)
{
    uint64_t victims = 0, victim_valid = 0;
    bool measuring = false;
    std::vector<uint32_t> where(user, ~0u), valid(ebs, 0), fill(ebs, 0);
    std::vector<std::vector<uint64_t>> owner(ebs, std::vector<uint64_t>(per_eb, ~0ull));
    std::vector<uint32_t> free_ebs;
    for (uint32_t e = ebs; e-- > 1;)
        free_ebs.push_back(e);
    uint32_t open = 0;
    uint64_t flash = 0;
    auto put = [&](uint64_t page) {
        if (fill[open] == per_eb) {
            open = free_ebs.back();
            free_ebs.pop_back();
        }
        const uint32_t slot = fill[open]++;
        owner[open][slot] = page;
        where[page] = open * per_eb + slot;
        valid[open]++;
        flash++;
    };
    auto write = [&](uint64_t page) {
        if (where[page] != ~0u) {
            const uint32_t e = where[page] / per_eb;
            owner[e][where[page] % per_eb] = ~0ull;
            valid[e]--;
        }
        put(page);
        while (free_ebs.size() < reserve) {
            uint32_t victim = ~0u;
            for (uint32_t e = 0; e < ebs; e++)
                if (e != open && fill[e] == per_eb && (victim == ~0u || valid[e] < valid[victim]))
                    victim = e;
            if (victim == ~0u)
                break;
            if (measuring) {
                victims++;
                victim_valid += valid[victim];
            }
            for (uint32_t s = 0; s < per_eb; s++)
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
    std::mt19937_64 rnd(seed);
    for (uint64_t p = 0; p < user; p++)
        write(p);
    for (uint64_t p = 0; p < user; p++)
        write(rnd() % user);
    const uint64_t before = flash;
    measuring = true;
    for (uint64_t i = 0; i < writes; i++)
        write(rnd() % user);
    return {double(flash - before) / double(writes),
            victims ? double(victim_valid) / double(victims) / per_eb : 0.0};
}

struct level {
    const char* name;
    uint32_t percent_x10;  // formatted share of the raw packets, per mille
};

} // namespace

int main()
{
    // The virtual clock moves on by itself (1 ms per 200 µs): the groomer's
    // waits and the write reservation's end on it, also while a submission
    // waits for room.
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            if (vkl_log* measured = g_measured.load()) {
                g_erased_sum += __atomic_load_n(&measured->erased_count, __ATOMIC_ACQUIRE);
                g_erased_samples++;
            }
            talvex::kern::clock_advance_us(1000);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The small card has 32 EBs, of which the write reservation keeps five
    // and the metadata reserve about one free: a formatted size above some
    // 78 % of the raw packets cannot be filled at all. The four levels are
    // spread below that.
    const level levels[] = {{"72 %", 720}, {"67 %", 670}, {"62 %", 620}, {"55 %", 550}};
    const char* env = std::getenv("TALVEX_BENCH_GROOM_PASSES");
    const double passes = env && *env ? std::atof(env) : 1.0;
    void* buffer = kvkl_zalloc(IO, KVKL_TAG_KOBJ);
    std::memset(buffer, 0x5A, IO);
    int failed = 0;
    std::printf("%-8s %10s %10s %8s %14s %14s %8s %8s %8s %8s %8s %6s %10s %8s\n", "format", "groomer WA",
                "greedy WA", "ratio", "empty writes/s", "groomed /s", "copied", "other", "padding", "victim", "greedy",
                "erased",
                "greedy@held", "ratio");
    const char* lv = std::getenv("TALVEX_BENCH_GROOM_LEVELS");
    const size_t nlevels = std::min<size_t>(lv && *lv ? std::strtoul(lv, nullptr, 0) : 4, 4);
    for (size_t li = 0; li < nlevels; li++) {
        const level& l = levels[3 - li];
        bdev_rig_cfg cfg;
        cfg.pages = 16;
        bdev_rig* probe = bdev_rig_create(cfg);
        if (probe->rc) {
            std::fprintf(stderr, "card set-up failed at %s: %d\n", probe->failed_step.c_str(), probe->rc);
            return 1;
        }
        const uint64_t raw = vkl_log_total_packets(probe->dev, SS);
        bdev_rig_destroy(probe);
        cfg.capacity = raw * l.percent_x10 / 1000 / SECTORS * SECTORS;
        bdev_rig* rig = bdev_rig_create(cfg);
        if (rig->rc) {
            std::fprintf(stderr, "%s: card set-up failed at %s: %d\n", l.name, rig->failed_step.c_str(), rig->rc);
            failed = 1;
            continue;
        }
        vkl_log* log = rig->log;
        nand_dev* dev = rig->dev;
        const uint64_t span = log->params.capacity / SECTORS;
        std::mt19937_64 rnd(11);
        // The empty drive's rate: the first tenth of the first fill, before
        // the groomer has anything to do.
        std::vector<uint64_t> seq(span);
        for (uint64_t i = 0; i < span; i++)
            seq[i] = i * SECTORS;
        if (vkl_gc_start(log)) {
            std::fprintf(stderr, "%s: the groomer did not start\n", l.name);
            failed = 1;
        }
        std::fflush(nullptr);
        const double empty_rate = write_pass(rig, std::vector<uint64_t>(seq.begin(), seq.begin() + long(span / 10)), buffer);
        write_pass(rig, std::vector<uint64_t>(seq.begin() + long(span / 10), seq.end()), buffer);
        // The second fill: random overwrites of the whole capacity.
        std::vector<uint64_t> lbas(span);
        for (auto& x : lbas)
            x = rnd() % span * SECTORS;
        write_pass(rig, lbas, buffer);
        // Measured: `passes` x the capacity in random 4 KiB overwrites.
        lbas.resize(uint64_t(double(span) * passes));
        for (auto& x : lbas)
            x = rnd() % span * SECTORS;
        const uint64_t flash0 = __atomic_load_n(&dev->bytes_appended, __ATOMIC_ACQUIRE);
        const uint64_t copied0 = __atomic_load_n(&log->groom_bytes_copied, __ATOMIC_ACQUIRE);
        const uint64_t erased0 = __atomic_load_n(&log->groom_ebs_erased, __ATOMIC_ACQUIRE);
        const uint64_t pad0 = __atomic_load_n(&dev->flush_pad_bytes, __ATOMIC_ACQUIRE);
        g_erased_samples = 0;
        g_erased_sum = 0;
        g_measured.store(log);
        const double groomed_rate = write_pass(rig, lbas, buffer);
        g_measured.store(nullptr);
        const uint64_t pad = __atomic_load_n(&dev->flush_pad_bytes, __ATOMIC_ACQUIRE) - pad0;
        // The pads that complete partly written pages reach flash too: the
        // channel's appended bytes leave them out.
        const uint64_t flash = __atomic_load_n(&dev->bytes_appended, __ATOMIC_ACQUIRE) - flash0 + pad;
        const uint64_t copied = __atomic_load_n(&log->groom_bytes_copied, __ATOMIC_ACQUIRE) - copied0;
        const uint64_t erased = __atomic_load_n(&log->groom_ebs_erased, __ATOMIC_ACQUIRE) - erased0;
        const double host = double(lbas.size()) * SECTORS * log->geometry.packet_bytes;
        const double wa = double(flash) / host;
        // Where the flash bytes beyond the host's went: groom copies, the
        // padding that completes a partly written page when it must reach
        // flash (the first erase note of every reclaim), and everything
        // else the log writes (EB openers and closers, indexes, notes and
        // records).
        const double copied_share = double(copied) / host;
        const double pad_share = double(pad) / host;
        const double other_share = (double(flash) - host - double(copied) - double(pad)) / host;
        // The same log in the model: the EBs that hold data (not the LEB
        // map's), the packets the log puts in each and its sectors, the
        // groomer's runway of five EBs as the free reserve.
        uint32_t ebs = 0;
        for (uint32_t eb = log->first_eb; eb < uint32_t(log->first_eb) + log->eb_count; eb++) {
            const pellix_lebmap_leb_record* r = pellix_leb_record(dev, eb);
            if (r && r->role == 0 && !pellix_leb_is_map_copy(dev, eb))
                ebs++;
        }
        const uint32_t per_eb = uint32_t(log->packets_per_eb);
        // The mean valid share of the EBs the groomer emptied.
        const double victim = erased ? double(copied) / log->geometry.packet_bytes / double(erased) / double(per_eb)
                                     : 0.0;
        const uint64_t writes = uint64_t(double(log->params.capacity) * passes);
        const greedy_result greedy = greedy_model(ebs, per_eb, log->params.capacity, 5, writes, 3);
        // The same collector holding back as many EBs as the groomer did:
        // its erased EBs on average, and the one it empties.
        const double held = g_erased_samples ? double(g_erased_sum) / double(g_erased_samples) : 0.0;
        // The model keeps its reserve right after every collection; the
        // groomer's count is that high right after a reclaim and one lower
        // once the next EB is opened: its mean is about half an EB below.
        // Interpolated between the whole reserves around mean + 0.5.
        const double reserve = held + 0.5;
        const uint32_t below = uint32_t(reserve);
        const greedy_result held_lo = greedy_model(ebs, per_eb, log->params.capacity, below, writes, 3);
        const greedy_result held_hi = greedy_model(ebs, per_eb, log->params.capacity, below + 1, writes, 3);
        const double part = reserve - below;
        const greedy_result greedy_held{held_lo.wa + (held_hi.wa - held_lo.wa) * part,
                                        held_lo.victim_valid + (held_hi.victim_valid - held_lo.victim_valid) * part};
        std::printf("%-8s %10.3f %10.3f %8.3f %14.0f %14.0f %8.3f %8.3f %8.3f %8.3f %8.3f %6.2f %10.3f %8.3f%s\n",
                    l.name, wa, greedy.wa, wa / greedy.wa, empty_rate, groomed_rate, copied_share, other_share, pad_share,
                    victim,
                    greedy.victim_valid, held, greedy_held.wa, wa / greedy_held.wa,
                    g_win.errors ? "  (writes failed)" : "");
        std::fflush(nullptr);
        if (g_win.errors)
            failed = 1;
        g_win.errors = 0;
        bdev_rig_destroy(rig);
    }
    std::printf("(flash bytes written per host byte, in packets, padding included; greedy: an ideal greedy collector\n"
                " on the same data EBs keeping the groomer's runway of 5 free; copied: groom copies per host byte,\n"
                " other: the log's other writes per host byte (EB openers and closers, indexes, notes, records),\n"
                " padding: what fills partly written pages when they must reach flash; victim: the mean valid share\n"
                " of the EBs the groomer emptied, greedy: the same for the model; erased: the groomer's mean erased\n"
                " EBs while measured; greedy@held: the model keeping as many free as the groomer's erased EBs come\n"
                " to right after a reclaim (their mean + 0.5, interpolated), and the groomer's WA over it)\n");
    kvkl_free(buffer);
    stop = true;
    ticker.join();
    return failed;
}
