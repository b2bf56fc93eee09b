#include "driver/tests/rig/sim_chan.h"

#include "driver/board/board_mgmt.h"
#include "driver/board/nvdata.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/geometry.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "driver/channel/chan_layers.h"
#include "driver/channel/pellix_issue.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/channel/tests/support/chan_layers_double.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_wq.h"
#include "os/kernel/clock.h"
#include "os/kernel/device_clock.h"
#include "os/kernel/dma.h"
#include "os/kernel/irql.h"
#include "sim/card_image.h"
#include "sim/ini.h"

using namespace std::chrono_literals;

// The interrupt path: the card raises, an interrupt thread runs the drain
// routine at dispatch level, as the deferred call of the interrupt would.
// A raise while the thread runs only marks it pending: the thread takes the
// mark before each drain, so a raise after that start is drained again.
// Only a sleeping thread is woken, through the lock: the thread announces
// `sleeping` under the lock before its last look at `pending`, a raise sets
// `pending` before it looks at `sleeping` (both sequentially consistent),
// so one sees the other. (No spinning before the sleep: on the zero-latency
// card a quicker start only makes smaller drains, each with its own mask and
// acknowledge writes into the card, which the ringing thread then waits for.)
// The thread is a driver thread of the clock's (the drain is driver work),
// blocked while it waits; a raise it has not taken yet is the path's work
// (idle()), so that virtual time waits for the drain.
struct sim_irq_path final : talvex::hw::InterruptSink {
    std::mutex lock;
    std::condition_variable cv;
    std::atomic<uint32_t> pending{0};
    std::atomic<bool> sleeping{false};
    std::atomic<bool> stop{false};
    std::atomic<nand_dev*> dev{nullptr};
    std::atomic<uint64_t> raised{0};
    bool on_raising_thread = false;  // set before the card is connected
    std::thread thread;

    sim_irq_path() : thread([this] { run(); }) {}
    ~sim_irq_path() override
    {
        {
            std::lock_guard<std::mutex> g(lock);
            stop = true;
        }
        cv.notify_all();
        thread.join();
    }
    static void drain_here(void* arg)
    {
        auto* path = static_cast<sim_irq_path*>(arg);
        if (nand_dev* d = path->dev.load()) {
            kvkl_irql_t old = kvkl_raise_irql(KVKL_DISPATCH_LEVEL);
            pellix_process_interrupts(d);
            kvkl_lower_irql(old);
        }
    }
    void raise(unsigned) override
    {
        raised++;
        if (on_raising_thread) {
            talvex::kern::irql_below_dispatch(drain_here, this);
            return;
        }
        pending.store(1);
        if (sleeping.load()) {
            // Through the lock (the thread is then inside its wait), but
            // notified after it: a thread woken while the lock is held wakes
            // only to sleep again on the lock.
            {
                std::lock_guard<std::mutex> g(lock);
            }
            cv.notify_all();
        }
    }
    bool idle_wait()
    {
        talvex::kern::clock_thread_blocked_begin();
        std::unique_lock<std::mutex> g(lock);
        sleeping.store(true);
        while (!stop.load() && !pending.load()) cv.wait(g);
        sleeping.store(false);
        g.unlock();
        talvex::kern::clock_thread_blocked_end();
        return !stop.load();
    }
    // No raise waits for the drain (the thread counts as running from its
    // wake-up until it sleeps again); `epoch` moves on with every raise.
    bool idle(uint64_t* epoch) const
    {
        *epoch = raised.load();
        return pending.load() == 0;
    }
    void run()
    {
        talvex::kern::clock_driver_entry driver;
        while (!stop.load()) {
            if (!pending.exchange(0)) {
                if (!idle_wait()) return;
                continue;
            }
            drain_here(this);
        }
    }
};

namespace {

// The rig's cards, for the clock's idle check.
std::mutex g_chans_lock;
std::vector<sim_chan*> g_chans;

uint32_t bar_read(void* ctx, uint64_t off) { return static_cast<talvex::sim::Card*>(ctx)->mmio_read32(off); }
void bar_write(void* ctx, uint64_t off, uint32_t v) { static_cast<talvex::sim::Card*>(ctx)->mmio_write32(off, v); }

void record_done(pellix_request* head, kvkl_list_entry*)
{
    auto& log = sim_dones();
    {
        std::lock_guard<std::mutex> g(log.lock);
        log.done.push_back({head, head->status, uint32_t(reinterpret_cast<uintptr_t>(head->private_data)),
                            vkl_cpu_wq_current(), head->members});
    }
    log.cv.notify_all();
}

}  // namespace

sim_done_log& sim_dones()
{
    static sim_done_log log;
    return log;
}

bool sim_done_log::wait_for(size_t n, int seconds)
{
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return done.size() >= n; });
}

std::vector<uint32_t> sim_done_log::tags()
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<uint32_t> t;
    for (auto& d : done) t.push_back(d.tag);
    return t;
}

size_t sim_done_log::size()
{
    std::lock_guard<std::mutex> g(lock);
    return done.size();
}

sim_chan* sim_chan_create(const sim_chan_cfg& cfg)
{
    auto* sc = new sim_chan;
    sc->keep_root = cfg.keep_root;
    std::string dir, error;
    if (!cfg.reopen_root.empty()) {
        sc->root = cfg.reopen_root;
        dir = sc->root + "/cards/c0";
    } else {
        std::string tmpl = (std::filesystem::temp_directory_path() / "talvex-chan-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        sc->root = tmpl;
        dir = sc->root + "/cards/c0";
        if (talvex::sim::card_image_create_variant(dir, "small", cfg.variant, "", error) != 0)
            throw std::runtime_error(error);
    }
    if (cfg.reopen_root.empty() && (!cfg.nand.empty() || !cfg.card.empty())) {
        talvex::sim::Ini ini;
        if (!talvex::sim::ini_load(dir + "/card.ini", ini, error)) throw std::runtime_error(error);
        for (auto& [k, v] : cfg.nand) ini.section("nand").set(k, v);
        for (auto& [k, v] : cfg.card) {
            auto dot = k.find('.');
            if (dot == std::string::npos)
                ini.section("card").set(k, v);
            else
                ini.section(k.substr(0, dot)).set(k.substr(dot + 1), v);
        }
        if (!talvex::sim::ini_save(dir + "/card.ini", ini, error)) throw std::runtime_error(error);
        if (!cfg.nand.empty())
            for (const char* f : {"nand.blocks", "nand.pages", "nand.data"}) std::filesystem::remove(dir + "/" + f);
    }
    if (cfg.prepare && cfg.reopen_root.empty()) cfg.prepare(dir);
    talvex::sim::DoorbellModel doorbells = cfg.doorbells;
    if (const char* e = std::getenv("TALVEX_SIM_DOORBELLS"))
        doorbells =
            !strcmp(e, "posted") ? talvex::sim::DoorbellModel::posted : talvex::sim::DoorbellModel::replay_inline;
    sc->card = talvex::sim::Card::open(
        dir, {0, 1, 0, 0}, talvex::hw::InterruptMode::msi, error, talvex::sim::card_modules(),
        cfg.busy_timing ? talvex::sim::TimingModel::busy : talvex::sim::TimingModel::zero, doorbells);
    if (!sc->card) throw std::runtime_error(error);
    if (cfg.busy_timing) sc->card->set_clock(&talvex::kern::device_clock());
    sc->irq = std::make_unique<sim_irq_path>();
    sc->irq->on_raising_thread = cfg.irq_on_raising_thread;
    sc->card->connect(&talvex::kern::dma_map(), sc->irq.get());
    {
        std::lock_guard<std::mutex> g(g_chans_lock);
        g_chans.push_back(sc);
    }

    {
        std::lock_guard<std::mutex> g(sim_dones().lock);
        sim_dones().done.clear();
    }
    nand_dev* dev = new nand_dev();
    sc->dev = dev;
    strcpy(dev->name, "kcd0");
    sc->pipe = new pellix_pipeline();
    strcpy(sc->pipe->name, dev->name);
    sc->pipe->channel_count = 1;
    sc->pipe->channels[0] = dev;
    sc->pipe->ctrl = sc->pipe;
    // The card's master pipeline, as controller start makes it: channel
    // bring-up then runs board management on it (supplies, set-points,
    // throttle, power monitor, thermal, lifetime extender, the "%s-smp"
    // monitor thread), reading the simulated board.
    sc->pipe->master = sc->pipe;
    sc->pipe->master_dev = dev;
    dev->master = dev;
    dev->regs = {sc->card.get(),
                 bar_read,
                 bar_write,
                 talvex::sim::bar_register_page[0],
                 talvex::sim::bar_write_engine[0],
                 talvex::sim::bar_read_engine[0],
                 talvex::sim::bar_completion[0]};
    dev->max_requests = cfg.max_requests;
    // What the small card's manufacturing information says: one plane, the
    // factory's 32 erase blocks.
    pellix_setup_inputs_default(&dev->setup_in);
    dev->setup_in.two_plane = 0;
    dev->setup_in.leb_range_num = 32;
    test_validate_defaults();
    {
        // The calls the doubles log are one card's: each card starts the
        // log anew (a sweep makes thousands of cards in one process).
        std::lock_guard<std::mutex> g(chan_doubles().lock);
        chan_doubles().log.clear();
    }
    chan_doubles().real_lebmap = cfg.lebmap;
    kvkl_param_PELLIX_LOAD_EB_MAP = cfg.lebmap ? 1 : 0;
    if (cfg.before_init) cfg.before_init(sc);
    if (!cfg.init) return sc;
    sc->init_rc = pellix_channel_init(dev, sc->pipe);
    if (sc->init_rc) return sc;
    sc->irq->dev = dev;
    if (cfg.start) sc->start_rc = pellix_channel_start(dev);
    // Operations take no time until the test sets the operation-time
    // registers (new-page read, program, erase) itself.
    if (cfg.busy_timing)
        for (uint32_t reg : {144u, 148u, 152u}) sc->card->mmio_write32(0x8000 + reg, 0);
    return sc;
}

void sim_chan_detach_irq(sim_chan* sc)
{
    if (sc->irq) sc->irq->dev = nullptr;
}

void sim_chan_release(sim_chan* sc)
{
    {
        std::lock_guard<std::mutex> g(g_chans_lock);
        std::erase(g_chans, sc);
    }
    if (sc->irq) sc->irq->dev = nullptr;
    // What controller stop does after the channel: the monitor thread is
    // gone (a channel stop ends it; a test that never stopped ends it here),
    // then the NV data a test loaded and the board record go.
    if (sc->dev && sc->pipe && (pellix_chan_flags(sc->dev) & PELLIX_CF_SMP_WORKER)) smp_thread_stop(sc->pipe);
    pellix_nvdata_free(sc->pipe);
    pellix_board_release(sc->pipe);
    if (sc->card) sc->card->connect(nullptr, nullptr);
    sc->irq.reset();
    sc->card.reset();
    delete sc->dev;
    delete sc->pipe;
    std::error_code ec;
    if (!sc->keep_root) std::filesystem::remove_all(sc->root, ec);
    delete sc;
}

void sim_chan_destroy(sim_chan* sc)
{
    nand_dev* dev = sc->dev;
    if (!sc->init_rc && !sc->stopped && dev->init_marks & PELLIX_INIT_RINGS) {
        pellix_channel_quiesce(dev, false);
        sc->irq->dev = nullptr;
        EXPECT_EQ(pellix_channel_stop(dev), 0);
    }
    sim_chan_release(sc);
}

// ---------------------------------------------------------------------------

pellix_request* sim_request(nand_dev* dev, int32_t type, uint32_t leb, uint32_t tag)
{
    varkel_ioctx* ctx = pellix_request_get(dev, 0);
    if (!ctx) return nullptr;
    pellix_request* r = ctx->request;
    r->type = type;
    r->addr = uint64_t(leb) << 32;
    r->callback = record_done;
    r->private_data = reinterpret_cast<void*>(uintptr_t(tag));
    return r;
}

pellix_request* sim_member(nand_dev* dev, pellix_request* head, int32_t type, uint32_t leb)
{
    pellix_request* group = head;
    pellix_request* r = pellix_request_get_bare(dev, 0, &group);
    if (!r) return nullptr;
    r->type = type;
    r->addr = uint64_t(leb) << 32;
    return r;
}

// Entries in the channel list and every processor record, each under its
// lock (the pool lock first).
static uint32_t free_entries(nand_dev* dev, std::atomic<uint32_t> nand_dev::*shared,
                             uint32_t pellix_percpu_pool::*cached)
{
    kvkl_spin_lock(&dev->pool_lock);
    uint32_t n = pellix_count_get(dev->*shared);
    for (uint32_t i = 0; i < dev->percpu_count; i++) {
        pellix_percpu_pool* p = &dev->percpu_pools[i];
        kvkl_spin_lock(&p->lock);
        n += p->*cached;
        kvkl_spin_unlock(&p->lock);
    }
    kvkl_spin_unlock(&dev->pool_lock);
    return n;
}

uint32_t sim_free_requests(nand_dev* dev)
{
    return free_entries(dev, &nand_dev::free_request_count, &pellix_percpu_pool::request_count);
}

uint32_t sim_free_ioctx(nand_dev* dev)
{
    return free_entries(dev, &nand_dev::free_ioctx_count, &pellix_percpu_pool::ioctx_count);
}

void sim_set_log_ops(nand_dev* dev, const vkl_log_chan_ops* ops)
{
    kvkl_spin_lock(&dev->issue_lock);
    dev->log_ops = ops;
    kvkl_spin_unlock(&dev->issue_lock);
}

bool sim_devices_idle(uint64_t* epoch)
{
    std::lock_guard<std::mutex> g(g_chans_lock);
    bool idle = true;
    uint64_t sum = 0;
    for (sim_chan* sc : g_chans) {
        uint64_t e = 0;
        idle = sc->card->idle(&e) && idle;
        sum += e;
        idle = sc->irq->idle(&e) && idle;
        sum += e;
    }
    *epoch = sum;
    return idle;
}

namespace {
thread_local uint32_t t_test_waits = 0;
}

rig_test_wait::rig_test_wait()
{
    if (t_test_waits++ == 0) talvex::kern::clock_thread_blocked_begin();
}

rig_test_wait::~rig_test_wait()
{
    if (--t_test_waits == 0) talvex::kern::clock_thread_blocked_end();
}

bool sim_wait(const std::function<bool()>& pred, int seconds)
{
    rig_test_wait waiting;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool sim_worker_passes(nand_dev* dev, uint64_t passes, int seconds)
{
    uint64_t start = dev->worker_passes.load();
    return sim_wait([&] { return dev->worker_passes.load() >= start + passes; }, seconds);
}

bool sim_take_drain_guard(nand_dev* dev)
{
    return sim_wait([&] {
        kvkl_spin_lock(&dev->intr_lock);
        const bool free = !dev->in_drain;
        if (free) dev->in_drain = 1;
        kvkl_spin_unlock(&dev->intr_lock);
        return free;
    });
}

bool sim_give_drain_guard(nand_dev* dev)
{
    kvkl_spin_lock(&dev->intr_lock);
    const bool asked = dev->in_drain == 2;
    dev->in_drain = 0;
    kvkl_spin_unlock(&dev->intr_lock);
    return asked;
}

void sim_full_map_install(nand_dev* dev, sim_full_map& m)
{
    m.recs.assign(dev->num_erase_blocks, pellix_lebmap_leb_record{});
    uint32_t all = (1u << dev->total_pads) - 1;
    for (auto& r : m.recs)
        for (uint32_t b = 0; b < dev->banks; b++) {
            r.pad_mask[b][0] = r.combined_mask[b] = all;
            r.parity_pad[b] = dev->total_pads - 1;
            r.data_mask[b] = all & ~(1u << r.parity_pad[b]);
            uint32_t raw = dev->pad_page_bytes * uint32_t(std::popcount(r.data_mask[b]));
            raw = raw / dev->ecc_chunk_size_raw * dev->ecc_chunk_size_raw;
            r.raw_page_bytes[b] = raw;
            r.payload_page_bytes[b] = raw / dev->ecc_chunk_size_raw * dev->ecc_chunk_size;
            r.plane_split[b][0] = raw;
        }
    m.recs[0].role = m.recs[1].role = PELLIX_LEB_ROLE_MAP_COPY;
    m.map.banks = dev->banks;
    m.map.planes = 1;
    m.map.pads_per_bank = dev->total_pads;
    m.map.chips_per_bank = dev->total_pads;
    m.map.blocks = dev->num_erase_blocks;
    m.map.copy_leb[0] = 0;
    m.map.copy_leb[1] = 1;
    // As the map's allocation sets it: capacities recomputed later (an
    // identity record, a block marked for whole-word plane splits) agree.
    m.map.read_align = dev->word_bytes ? dev->word_bytes : 8;
    m.map.lebs = m.recs.data();
    dev->lebmap = &m.map;
    // Payload sizes cached from the map before are stale.
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++)
        if (pellix_eb_info* ebi = pellix_eb_info_get(dev, e)) ebi->payload_bytes = ebi->payload_bytes2 = 0;
}
