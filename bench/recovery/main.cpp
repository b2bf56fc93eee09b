// Attach recovery on the simulated card: the unclean rescan (through the
// closing indexes, and entry by entry) beside the time to read only each
// used EB's opener and closing index on the same card, the clean attach (the
// checkpoint loaded) beside the rescan of the same log, and the rescan's peak
// memory (the driver's pages in use) beside the reverse map's share for the
// sectors written plus what the rebuilt metadata keeps; and the checkpoint
// the clean stop writes, beside the rescan. The times beside each other are
// medians of rounds (three of the indexed rescan and of the openers and
// indexes, five of the clean attach): a single run on a shared machine
// swings by a half, more than the figures differ.
//
// Lines: the default card's full geometry (4,096 erase blocks, each the
// part's 128 pages on every bank, the map sized for its default formatted
// capacity of 320 GB in 512-byte sectors) nearly empty (4 MiB written) and
// holding 10 % of its erase blocks (about 40 GB written in runs at random
// over the whole capacity), then the small card with a log filling most of
// its erase blocks. The log on flash is real, written through the channel's
// append path: the 10 % line's card image takes about 42 GB of the temporary
// directory while it runs (the line is skipped, saying so, where there is
// not room for it).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/channel/geometry.h"
#include "driver/tests/rig/log_sim.h"
#include "driver/log/vkl_checkpoint.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_recover.h"
#include "driver/log/vkl_logfile.h"
#include "driver/log/vkl_scan.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_mem.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

constexpr int ROUNDS = 3, CLEAN_ROUNDS = 5;

uint64_t rss_bytes()
{
    std::ifstream f("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

// The driver's pages in use: those its chunk allocator has handed out (the
// metadata's blocks, the trees, the rescan's reverse map).
uint64_t driver_bytes()
{
    kvkl_chunk_info info{};
    kvkl_chunk_get_info(&info);
    const uint64_t pages = uint64_t(info.chunk_count) * (info.chunk_size / KVKL_PAGE_SIZE);
    return (pages > info.free_pages ? pages - info.free_pages : 0) * KVKL_PAGE_SIZE;
}

// The highest of the driver's pages in use while it lives, sampled every
// millisecond.
struct memory_peak {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> peak{0};
    std::thread t;
    memory_peak()
    {
        peak = driver_bytes();
        t = std::thread([this] {
            while (!stop) {
                uint64_t r = driver_bytes();
                if (r > peak) peak = r;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    uint64_t end()
    {
        stop = true;
        t.join();
        uint64_t r = driver_bytes();
        return r > peak ? r : peak.load();
    }
};

struct bench_life {
    log_sim& s;
    vkl_mdtree* map = nullptr;
    vkl_recover_target target{};
    bench_life(log_sim& sim, uint64_t lbas) : s(sim)
    {
        s.attach();
        vkl_mdtree_create(&map, &s.log, lbas, lbas);
        vkl_mdtree_set_invalidate(map, vkl_bdev_invalidate_packets, nullptr);
        target = {&s.log, map};
        s.dev->attach_state = 2;
    }
    ~bench_life()
    {
        vkl_mdtree_destroy(map);
        s.drop();
    }
};

// Fills the log until `ebs_left` erase blocks stay erased or `sectors` are
// written, with runs of 1-64 sectors at random over [0, lbas); then measures.
void measure(const char* label, log_sim& s, uint64_t lbas, uint32_t ebs_left, uint64_t sectors)
{
    uint64_t packets = 0;
    size_t ebs = 0;
    {
        bench_life l(s, lbas);
        vkl_mdtree_init_trees(l.map);
        vkl_vbm_create(&s.log.vbm, uint64_t(s.dev->num_erase_blocks) * s.log.md.bits_per_eb, &s.log);
        kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
        s.advance();
        std::mt19937 rng(3);
        while (s.log.erased_count > ebs_left && packets < sectors) {
            uint64_t lba = std::uniform_int_distribution<uint64_t>(0, lbas - 65)(rng);
            uint32_t n = 1 + rng() % 64;
            uint64_t at = s.append_data(lba, n, uint32_t(lba));
            uint16_t eb = uint16_t(pellix_addr_leb(at));
            uint32_t p = (pellix_addr_offset(at) - s.log.geometry.opener_bytes) / s.log.geometry.packet_bytes;
            uint32_t k = std::min(n, vkl_log_eb_packets(&s.log, eb) - p);
            vkl_mdtree_add(l.map, {lba, k}, vkl_log_position(s.log.positions_per_eb, eb, p), nullptr, nullptr);
            vkl_vbm_mark_range(&s.log, 1, eb, p, k);
            if (k < n) {
                uint16_t next = s.ebs[eb].next;
                vkl_mdtree_add(l.map, {lba + k, n - k}, vkl_log_position(s.log.positions_per_eb, next, 0), nullptr,
                               nullptr);
                vkl_vbm_mark_range(&s.log, 1, next, 0, n - k);
            }
            packets += n;
        }
        s.sync();
        ebs = s.chain().size();
    }

    // Openers and indexes only: each used EB's opener, then its closing
    // index read whole and walked (its runs handed to nobody).
    std::vector<double> header_rounds;
    for (int round = 0; round < ROUNDS; round++) {
        bench_life l(s, lbas);
        std::vector<uint8_t> buf(s.dev->page_size);
        vkl_log_file rd{};
        vkl_log_file_init(&rd, &s.log);
        static const vkl_log_scan_ops nothing{};
        vkl_log_scan_ctx ctx;
        vkl_log_scan_ctx_init(&ctx, &s.log, &rd, &nothing, nullptr);
        vkl_eb_index_state st{};
        auto t0 = std::chrono::steady_clock::now();
        for (uint16_t e : s.chain()) {
            vkl_eb_opener* o = nullptr;
            vkl_eb_opener_read(s.dev, buf.data(), e, &o, 0);
            vkl_eb_index_load(&ctx, e, &st, ~0ull, 0);
        }
        header_rounds.push_back(seconds_since(t0));
        vkl_eb_index_state_free(&st);
        vkl_log_file_free(&rd);
    }
    const double headers = median(header_rounds);
    // The unclean rescan of the whole log: entry by entry (fast-rescan
    // level 0, once) and through the closing indexes (level 1), the latter
    // with its memory watched in its first round, right after the level 0
    // one, and its checkpoint written after its last.
    std::vector<double> rescan_at[2];
    double stop = 0;
    uint64_t before = 0, peak = 0, kept = 0, rss_grown = 0;
    for (int round = 0; round <= ROUNDS; round++) {
        const uint32_t level = round == 0 ? 0 : 1;
        s.params.rescan_level = level;
        const bool watched = round == 1, last = round == ROUNDS;
        bench_life l(s, lbas);
        const uint64_t start = driver_bytes(), rss_before = rss_bytes();
        memory_peak watch;
        auto t0 = std::chrono::steady_clock::now();
        int r = vkl_log_recover(&l.target, VKL_ATTACH_FORCE_RESCAN);
        rescan_at[level].push_back(seconds_since(t0));
        const uint64_t top = watch.end();
        if (watched) {
            before = start;
            peak = top;
            kept = driver_bytes();
            rss_grown = rss_bytes() - std::min(rss_bytes(), rss_before);
        }
        if (r) std::printf("rescan at level %u failed: %d\n", level, r);
        if (last) {
            kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
            auto c0 = std::chrono::steady_clock::now();
            vkl_metadata_checkpoint(&l.target);
            stop = seconds_since(c0);
        }
    }
    const double rescan = median(rescan_at[1]), rescan_by_entry = median(rescan_at[0]);
    // The clean attach of the checkpoint just written.
    std::vector<double> clean_rounds;
    for (int round = 0; round < CLEAN_ROUNDS; round++) {
        bench_life l(s, lbas);
        auto t0 = std::chrono::steady_clock::now();
        int r = vkl_log_recover(&l.target, 0);
        clean_rounds.push_back(seconds_since(t0));
        if (r || s.dev->attach_state != 4)
            std::printf("clean attach failed: %d (attach state %u)\n", r, s.dev->attach_state.load());
    }
    const double clean = median(clean_rounds);
    const double mib = 1024.0 * 1024.0;
    const double grown = peak > before ? double(peak - before) : 0.0;
    const double metadata = kept > before ? double(kept - before) : 0.0;
    const double share = 4.0 * double(packets) + metadata;
    std::printf("-- %s: %zu erase blocks of %u in the log, %llu sectors written, map of %llu sectors\n", label, ebs,
                s.dev->num_erase_blocks, static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(lbas));
    std::printf(
        "unclean rescan through the closing indexes: %.2f ms; openers and indexes only: %.2f ms "
        "(rescan %.1fx)\n",
        rescan * 1e3, headers * 1e3, headers > 0 ? rescan / headers : 0.0);
    std::printf("unclean rescan entry by entry: %.2f ms (%.1fx the indexed rescan)\n", rescan_by_entry * 1e3,
                rescan > 0 ? rescan_by_entry / rescan : 0.0);
    std::printf("rounds (ms): indexed rescan");
    for (double x : rescan_at[1]) std::printf(" %.2f", x * 1e3);
    std::printf("; openers and indexes");
    for (double x : header_rounds) std::printf(" %.2f", x * 1e3);
    std::printf("; clean attach");
    for (double x : clean_rounds) std::printf(" %.2f", x * 1e3);
    std::printf("\n");
    std::printf("clean attach: %.2f ms; rescan: %.2f ms (clean attach %.1f %% of the rescan)\n", clean * 1e3,
                rescan * 1e3, rescan > 0 ? 100.0 * clean / rescan : 0.0);
    std::printf("checkpoint of the clean stop (submitted): %.2f ms (%.1f %% of the rescan)\n", stop * 1e3,
                rescan > 0 ? 100.0 * stop / rescan : 0.0);
    std::printf(
        "rescan memory: the driver's pages peak %.1f MiB above the start; reverse map's share for the "
        "sectors written %.1f MiB + metadata kept %.1f MiB = %.1f MiB (peak %.2fx); resident size grew "
        "%.1f MiB\n",
        grown / mib, 4.0 * double(packets) / mib, metadata / mib, share / mib, share > 0 ? grown / share : 0.0,
        double(rss_grown) / mib);
    std::fflush(stdout);
}

sim_chan_cfg default_card()
{
    sim_chan_cfg c;
    c.nand = {{"part", "2C 88 01 A7 A9"}, {"banks", "4"},     {"banks_wired", "4"},        {"pads", "25"},
              {"data_pads", "24"},        {"blocks", "4096"}, {"dry_run_bytes", "1728000"}};
    // Its manufacturing information's range of erase blocks: all 4,096.
    c.before_init = [](sim_chan* sc) { sc->dev->setup_in.leb_range_num = 4096; };
    return c;
}

// The default format's 320 GB in 512-byte sectors.
constexpr uint64_t DEFAULT_SECTORS = 320'000'000'000ull / 512;
// The card image of the 10 % line at its largest, with some room to spare.
constexpr uint64_t TENTH_IMAGE_BYTES = 45'000'000'000ull;

}  // namespace

int main(int argc, char** argv)
{
    // The driver's page chunks, as its device add sets them up.
    kvkl_chunk_init();
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "empty") {
        const sim_chan_cfg cfg = default_card();
        log_sim s(0, 1, &cfg);
        measure("default card, nearly empty (4 MiB)", s, DEFAULT_SECTORS, 0, 8192);
    }
    if (only.empty() || only == "tenth") {
        // Filling the file system would stop the benchmark half way, and
        // whatever else runs on the machine with it.
        std::error_code ec;
        const auto tmp = std::filesystem::temp_directory_path(ec);
        const auto room = std::filesystem::space(tmp, ec);
        if (ec || room.available < TENTH_IMAGE_BYTES) {
            std::printf(
                "-- default card, 10 %% of its erase blocks: skipped, its card image needs %.0f GB free in %s "
                "(%.0f GB free)\n",
                TENTH_IMAGE_BYTES / 1e9, tmp.c_str(), ec ? 0.0 : room.available / 1e9);
        } else {
            const sim_chan_cfg cfg = default_card();
            log_sim s(0, 1, &cfg);
            measure("default card, 10 % of its erase blocks", s, DEFAULT_SECTORS, s.dev->num_erase_blocks * 9 / 10,
                    ~0ull);
        }
    }
    if (only.empty() || only == "small") {
        log_sim s(16, 1);
        measure("small card, most erase blocks", s, 60000, 4, ~0ull);
    }
    return 0;
}
