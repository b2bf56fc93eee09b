// 4 KiB random writes and reads per second through the block layer (block
// requests, write reservation, append, metadata map, validity bitmap, read
// rounds) on the zero-latency simulated card with the default card's NAND
// geometry, at 1, 32 and 128 in flight, with the power-cut flush armed and
// not, beside the same transfers as bare channel requests (8-packet appends
// at the append point, 8-packet reads at the addresses they went to) and the
// card's own rate for the block layer's work: the time the simulator spent
// in the register accesses of that pass (where a doorbell carries out the
// commands it announces), summed over threads. Each figure comes with the
// process's CPU time per operation. Writes are plain, and with FUA on a
// channel that keeps FUA strictly: without the power-cut flush such a write
// waits for its page's program (a deadline of 2 ms for a partly filled page).
//
// The card carries out doorbells inline (the writer's thread replays the
// ring) and posted (the card's thread does): TALVEX_BENCH_DOORBELLS lists
// the models to run, one card each, in that order (default "inline,posted";
// "inline" or "posted" alone); each figure is printed beside the other
// model's. With posted doorbells the card column counts the host's side of
// the register accesses only (a doorbell returns at once, a read waits for
// the posted work); the card threads' time is in the CPU time per operation.
//
// TALVEX_BENCH_OPS sets the operations per figure and round (default 2000;
// a twentieth of it for FUA writes one at a time without the power-cut
// flush, each of which pads a page).
//
// For a profile of one kind of pass: TALVEX_BENCH_PROFILE=<kind>,<depth>,<pcf>
// (kind: writes, fua or reads; pcf: 0 or 1) with TALVEX_BENCH_PERF_CTL naming
// the control FIFO of `perf record --control=fifo:... -D -1`: the events are
// enabled only around the block-layer passes of that kind. For more samples,
// TALVEX_BENCH_PROFILE_REPEAT=<n> runs a profiled read pass n more times
// before its measured run (reads only: they use no log space). At the end
// the bench prints each thread's CPU time per read over the profiled read
// passes, summed over the doorbell models run (profile one model at a time;
// TALVEX_BENCH_PERF_CTL=/dev/null gives that table without a profile).
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/support/io_window.h"
#include "driver/tests/rig/bdev_rig.h"
#include "driver/channel/geometry.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/channel/worker.h"
#include "driver/log/vkl_eb.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/clock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t SS = 512, IO = 4096, SECTORS = IO / SS, MAX_DEPTH = 128;

io_window<MAX_DEPTH> g_win;
nand_dev* g_dev;  // whose worker rounds are counted

uint64_t now_ns()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Voluntary context switches of the whole process: a thread that sleeps
// (for a lock, a wake-up, a completion) switches once.
uint64_t switches()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return uint64_t(ru.ru_nvcsw);
}

uint64_t cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// ---- time spent in the card ----

struct card_hooks {
    void* ctx;
    uint32_t (*read32)(void*, uint64_t);
    void (*write32)(void*, uint64_t, uint32_t);
};
card_hooks g_card;
std::atomic<uint64_t> g_card_ns{0};

uint32_t timed_read(void* ctx, uint64_t off)
{
    uint64_t t0 = now_ns();
    uint32_t v = g_card.read32(ctx, off);
    g_card_ns.fetch_add(now_ns() - t0, std::memory_order_relaxed);
    return v;
}

void timed_write(void* ctx, uint64_t off, uint32_t v)
{
    uint64_t t0 = now_ns();
    g_card.write32(ctx, off, v);
    g_card_ns.fetch_add(now_ns() - t0, std::memory_order_relaxed);
}

// One measured pass: operations, wall time, process CPU time, card time,
// channel worker rounds, the process's voluntary context switches.
struct pass {
    uint64_t ops = 0;
    double wall = 0, cpu = 0, card = 0, rounds = 0, sleeps = 0;
    void add(const pass& o)
    {
        ops += o.ops;
        rounds += o.rounds;
        sleeps += o.sleeps;
        wall += o.wall;
        cpu += o.cpu;
        card += o.card;
    }
    double rate() const { return wall > 0 ? double(ops) / wall : 0; }
    double cpu_us() const { return ops ? cpu * 1e6 / double(ops) : 0; }
    double card_rate() const { return card > 0 ? double(ops) / card : 0; }
    double rounds_per_op() const { return ops ? rounds / double(ops) : 0; }
    double sleeps_per_op() const { return ops ? sleeps / double(ops) : 0; }
};

template <typename F>
pass measure(uint64_t ops, F body)
{
    pass p;
    p.ops = ops;
    g_card_ns.store(0);
    const uint64_t rounds0 = g_dev->worker_passes, s0 = switches();
    uint64_t w0 = now_ns(), c0 = cpu_ns();
    body();
    g_win.drain();
    p.wall = double(now_ns() - w0) / 1e9;
    p.cpu = double(cpu_ns() - c0) / 1e9;
    p.card = double(g_card_ns.load()) / 1e9;
    p.rounds = double(g_dev->worker_passes - rounds0);
    p.sleeps = double(switches() - s0);
    return p;
}

// ---- profiling one kind of pass ----

struct profile_sel {
    int kind = -1, pcf = -1;
    uint32_t depth = 0;
    int fd = -1;
    unsigned repeat = 0;
    void parse()
    {
        const char* sel = std::getenv("TALVEX_BENCH_PROFILE");
        const char* ctl = std::getenv("TALVEX_BENCH_PERF_CTL");
        if (!sel || !ctl) return;
        char name[16] = {};
        unsigned d = 0;
        int p = 0;
        if (std::sscanf(sel, "%15[a-zA-Z],%u,%d", name, &d, &p) != 3) return;
        kind = !std::strcmp(name, "writes") ? 0 : !std::strcmp(name, "fua") ? 1 : !std::strcmp(name, "reads") ? 2 : -1;
        depth = d;
        pcf = p;
        fd = kind < 0 ? -1 : open(ctl, O_WRONLY);
        if (const char* r = std::getenv("TALVEX_BENCH_PROFILE_REPEAT")) repeat = unsigned(std::strtoul(r, nullptr, 10));
    }
    bool wanted(int k, uint32_t d, int p) const { return fd >= 0 && k == kind && d == depth && p == pcf; }
    void send(const char* cmd) const
    {
        if (fd >= 0 && write(fd, cmd, std::strlen(cmd)) < 0) std::perror("perf control");
    }
};
profile_sel g_profile;

// On-CPU nanoseconds of each thread of the process, by thread id.
std::map<int, std::pair<std::string, uint64_t>> thread_times()
{
    std::map<int, std::pair<std::string, uint64_t>> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0) continue;
        char path[64], name[64] = {};
        unsigned long long ns = 0;
        std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
        if (FILE* f = std::fopen(path, "r")) {
            if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
            std::fclose(f);
        }
        std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
        if (FILE* f = std::fopen(path, "r")) {
            if (!std::fgets(name, sizeof name, f)) name[0] = 0;
            std::fclose(f);
        }
        name[std::strcspn(name, "\n")] = 0;
        out[tid] = {name, ns};
    }
    closedir(d);
    return out;
}

// Per-thread CPU time summed over the profiled passes.
struct thread_account {
    std::map<int, std::pair<std::string, uint64_t>> start, total;
    uint64_t ops = 0;
    void begin() { start = thread_times(); }
    void end(uint64_t n)
    {
        ops += n;
        for (auto& [tid, v] : thread_times()) {
            auto it = start.find(tid);
            const uint64_t before = it == start.end() ? 0 : it->second.second;
            total[tid].first = v.first;
            total[tid].second += v.second - before;
        }
    }
    void print() const
    {
        if (!ops) return;
        std::printf("profiled passes, CPU time per operation by thread (%llu operations):\n",
                    static_cast<unsigned long long>(ops));
        for (auto& [tid, v] : total)
            if (v.second)
                std::printf("  %-16s %6d %7.2f us\n", v.first.c_str(), tid, double(v.second) / 1e3 / double(ops));
    }
};
thread_account g_threads;

// ---- through the block layer ----

void bio_done(vkl_bio*, uint64_t, int status) { g_win.done(status); }

pass block_pass(bdev_rig* rig, uint8_t cmd, uint32_t flags, const std::vector<uint64_t>& lbas, void* buffer)
{
    return measure(lbas.size(), [&] {
        for (uint64_t lba : lbas) {
            g_win.take();
            vkl_bio* bio = vkl_bio_alloc(rig->bdev);
            bio->cmd = cmd;
            bio->flags = flags;
            bio->start_sector = lba;
            bio->offset = lba * SS;
            bio->size = IO;
            bio->callback = bio_done;
            kvkl_sgl_map_buffer(bio->sgl, buffer, IO);
            vkl_bio_request(bio)->sgl = bio->sgl;
            if (vkl_bio_submit_or_complete(bio) == -ENOSPC) std::fprintf(stderr, "no room\n");
        }
    });
}

// ---- bare channel requests ----

// Where each bare append went: {flash address, first sector}.
std::vector<std::pair<uint64_t, uint64_t>> g_raw;
std::mutex g_raw_lock;

void raw_done(pellix_request* req, kvkl_list_entry*)
{
    if (req->type == PELLIX_REQ_APPEND) {
        std::lock_guard<std::mutex> g(g_raw_lock);
        g_raw.emplace_back(req->addr, req->packet_addr);
    }
    g_win.done(req->status);
}

// Appends of `lbas` (durable ones as a strict FUA write asks), or reads of
// `places` (then `lbas` is ignored).
pass raw_pass(bdev_rig* rig, int32_t type, bool durable, const std::vector<uint64_t>& lbas,
              const std::vector<std::pair<uint64_t, uint64_t>>& places, void* buffer)
{
    const size_t count = type == PELLIX_REQ_READ ? places.size() : lbas.size();
    nand_dev* dev = rig->dev;
    const pellix_log_layout layout = append_layout(dev);
    return measure(count, [&] {
        for (size_t i = 0; i < count; i++) {
            g_win.take();
            varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
            pellix_request* req = ctx->request;
            req->type = type;
            req->data_format = PELLIX_FMT_PACKETS;
            req->length = IO;
            req->log_layout = layout;
            req->opcode = 0x90;
            if (type == PELLIX_REQ_READ) {
                req->addr = places[i].first;
                req->packet_addr = places[i].second;
            } else {
                req->packet_addr = lbas[i];
                if (durable && dev->powercut_flush) {
                    req->sync_class = 3;
                } else if (durable) {
                    req->flags |= PELLIX_RF_FLUSH;
                    req->sync_class = 1;
                }
            }
            req->callback = raw_done;
            kvkl_sgl_map_buffer(req->sgl, buffer, IO);
            varkel_make_request(req);
        }
    });
}

// Arms or disarms the power-cut flush as channel start does.
void set_powercut_flush(nand_dev* dev, bool on)
{
    dev->powercut_flush = on;
    pellix_reg_write(dev, PELLIX_REG_PCF_ENABLE, on ? 0xffffffffu : 0);
    pellix_reg_write(dev, PELLIX_REG_PCF_CONTROL, on ? 1 : 0);
}

enum { W_PLAIN, W_FUA, W_READ, W_KINDS };
const char* const kind_names[W_KINDS] = {"writes", "FUA writes", "reads"};
constexpr uint32_t depths[] = {1, 32, 128};
constexpr uint32_t NDEPTHS = sizeof depths / sizeof depths[0];
constexpr int ROUNDS = 2;

struct cell {
    pass block, raw;
};

struct model_run {
    talvex::sim::DoorbellModel model;
    const char* name;
    cell cells[2][NDEPTHS][W_KINDS];
    uint64_t erased = 0;
};

// Every figure on a fresh card whose doorbells follow `run.model`.
bool run_model(model_run& run, uint64_t per)
{
    // The default card's NAND (fewer erase blocks: the runs fit in them).
    sim_chan_cfg card;
    card.nand = {{"part", "2C 88 01 A7 A9"}, {"banks", "4"},    {"banks_wired", "4"},        {"pads", "25"},
                 {"data_pads", "24"},        {"blocks", "256"}, {"dry_run_bytes", "1728000"}};
    card.doorbells = run.model;
    bdev_rig_cfg cfg;
    cfg.pages = 256;
    cfg.card = &card;
    bdev_rig* rig = bdev_rig_create(cfg);
    if (rig->rc) {
        std::fprintf(stderr, "card set-up failed at %s: %d\n", rig->failed_step.c_str(), rig->rc);
        return false;
    }
    // Real time: flush deadlines pass as they would.
    talvex::kern::clock_set_virtual(false);
    nand_dev* dev = rig->dev;
    g_dev = dev;
    dev->strict_sync = 1;
    g_card = {dev->regs.ctx, dev->regs.read32, dev->regs.write32};
    dev->regs.read32 = timed_read;
    dev->regs.write32 = timed_write;

    void* buffer = kvkl_zalloc(IO, KVKL_TAG_KOBJ);
    std::memset(buffer, 0x5A, IO);

    const uint64_t span = rig->log->params.capacity / SECTORS;
    std::mt19937_64 rnd(7);
    auto random_lbas = [&] {
        std::vector<uint64_t> v(per);
        for (auto& l : v) l = rnd() % span * SECTORS;
        return v;
    };

    // Every configuration runs in each of the rounds, block layer and bare
    // channel back to back, so that neither meets a fuller log or a warmer
    // cache than the other.
    auto& cells = run.cells;
    for (int r = 0; r < ROUNDS; r++)
        for (int pcf = 0; pcf < 2; pcf++) {
            set_powercut_flush(dev, pcf);
            for (uint32_t d = 0; d < NDEPTHS; d++) {
                g_win.limit = depths[d];
                std::vector<uint64_t> lbas = random_lbas();
                cell* c = cells[pcf][d];
                for (int k : {W_FUA, W_PLAIN}) {
                    std::vector<uint64_t> part(lbas);
                    if (k == W_FUA && !pcf && depths[d] == 1) part.resize(std::max<size_t>(1, part.size() / 20));
                    const bool prof = g_profile.wanted(k, depths[d], pcf);
                    if (prof) g_profile.send("enable\n");
                    c[k].block.add(
                        block_pass(rig, VKL_BIO_WRITE, k == W_FUA ? uint32_t(VKL_BIO_FUA) : 0u, part, buffer));
                    if (prof) g_profile.send("disable\n");
                    g_raw.clear();
                    c[k].raw.add(raw_pass(rig, PELLIX_REQ_APPEND, k == W_FUA, part, {}, buffer));
                }
                // Bare reads do not follow the chain: only appends whole in one block.
                std::vector<std::pair<uint64_t, uint64_t>> places;
                for (auto& p : g_raw) {
                    const uint32_t eb = pellix_addr_leb(p.first);
                    const uint64_t end =
                        pellix_addr_offset(p.first) + uint64_t(SECTORS) * rig->log->geometry.packet_bytes;
                    if (end <= vkl_eb_closer_offset(dev, uint16_t(eb))) places.push_back(p);
                }
                std::shuffle(places.begin(), places.end(), rnd);
                std::shuffle(lbas.begin(), lbas.end(), rnd);
                const bool prof = g_profile.wanted(W_READ, depths[d], pcf);
                if (prof) {
                    g_profile.send("enable\n");
                    g_threads.begin();
                    for (unsigned i = 0; i < g_profile.repeat; i++) block_pass(rig, VKL_BIO_READ, 0, lbas, buffer);
                }
                c[W_READ].block.add(block_pass(rig, VKL_BIO_READ, 0, lbas, buffer));
                if (prof) {
                    g_threads.end(lbas.size() * (g_profile.repeat + 1));
                    g_profile.send("disable\n");
                }
                c[W_READ].raw.add(raw_pass(rig, PELLIX_REQ_READ, false, {}, places, buffer));
            }
        }
    set_powercut_flush(dev, false);
    run.erased = rig->log->erased_packets;
    dev->regs.read32 = g_card.read32;
    dev->regs.write32 = g_card.write32;
    kvkl_free(buffer);
    bdev_rig_destroy(rig);
    return true;
}

}  // namespace

int main()
{
    const char* ops_env = std::getenv("TALVEX_BENCH_OPS");
    const uint64_t per = ops_env ? std::strtoull(ops_env, nullptr, 10) : 2000;
    g_profile.parse();

    std::vector<model_run> runs;
    const char* models_env = std::getenv("TALVEX_BENCH_DOORBELLS");
    std::string models = models_env ? models_env : "inline,posted";
    for (size_t at = 0; at <= models.size();) {
        size_t end = models.find(',', at);
        if (end == std::string::npos) end = models.size();
        const std::string m = models.substr(at, end - at);
        if (m == "inline" || m == "posted") {
            runs.emplace_back();
            runs.back().model =
                m == "posted" ? talvex::sim::DoorbellModel::posted : talvex::sim::DoorbellModel::replay_inline;
            runs.back().name = m == "posted" ? "posted" : "inline";
        } else {
            std::fprintf(stderr, "TALVEX_BENCH_DOORBELLS: %s is neither inline nor posted\n", m.c_str());
            return 2;
        }
        at = end + 1;
    }
    for (model_run& run : runs)
        if (!run_model(run, per)) return 1;

    std::printf(
        "4 KiB random I/O, %llu operations per figure; rate, CPU time per operation; card: the simulator's "
        "own rate for the block layer's work; sleeps: voluntary context switches of the process\n",
        static_cast<unsigned long long>(per * ROUNDS));
    for (const model_run& run : runs)
        std::printf("(doorbells %s: log %llu packets still erased)\n", run.name,
                    static_cast<unsigned long long>(run.erased));
    for (int pcf = 0; pcf < 2; pcf++)
        for (int k = 0; k < W_KINDS; k++)
            for (uint32_t d = 0; d < NDEPTHS; d++)
                for (const model_run& run : runs) {
                    const cell& c = run.cells[pcf][d][k];
                    std::printf(
                        "power-cut flush %-3s %-10s %3u in flight, doorbells %-6s: block layer %7.0f/s %6.1f "
                        "us/op | bare channel %7.0f/s %6.1f us/op (%.2fx) | card %8.0f/s | worker rounds/op "
                        "%.1f | sleeps/op %.1f\n",
                        pcf ? "on" : "off", kind_names[k], depths[d], run.name, c.block.rate(), c.block.cpu_us(),
                        c.raw.rate(), c.raw.cpu_us(), c.block.rate() / c.raw.rate(), c.block.card_rate(),
                        c.block.rounds_per_op(), c.block.sleeps_per_op());
                }
    g_threads.print();
    std::printf("(%llu failed)\n", static_cast<unsigned long long>(g_win.errors));
    return g_win.errors ? 1 : 0;
}
