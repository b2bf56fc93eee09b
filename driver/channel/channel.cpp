// The channel's life: initialisation and its undo, start, drain, quiesce,
// stop, failure, reset, the command-ring doorbell's caller and the card's
// hardware-reset check.
#include "driver/channel/channel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "driver/channel/chan_hooks.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/flush.h"
#include "driver/channel/readpath.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/retire.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_steps.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

constexpr uint32_t REG_PCI_COUNTERS = 5132;
constexpr uint32_t DRAIN_TRIES = 800;
constexpr int64_t STOP_WAIT_US = 100000;
constexpr uint64_t STOP_WARN_US = 30000000;

void mark(nand_dev* dev, uint32_t m) { dev->init_marks |= m; }
bool has(const nand_dev* dev, uint32_t m) { return (dev->init_marks & m) != 0; }

bool is_master(const nand_dev* dev) { return !dev->master || dev->master == dev; }

void counters_clear(nand_dev* dev)
{
    dev->chan_flags = 0;
    dev->fail_defer = 0;
    dev->last_state.store(0xffffffffu, std::memory_order_relaxed);
    dev->progress_time.store(kvkl_time_us());
    dev->comp_index.store(0, std::memory_order_relaxed);
    dev->comp_clean = 0;
    dev->in_drain = 0;
    dev->empty_drains = 0;
    pellix_count_set(dev->drains, 0);
    dev->dma_reads_done.store(0, std::memory_order_relaxed);
    dev->pkt_done.store(0, std::memory_order_relaxed);
    dev->rber_done.store(0xffffffffu, std::memory_order_relaxed);
    dev->rber_expected = dev->rber_offset = 0;
    dev->last_chunk_report = 0xffffffffu;
    dev->upset_rearm_time = 0;
    dev->upsets_single = dev->upsets_fatal = dev->upsets_multi = 0;
    for (auto& t : dev->command_completion_tag) t.store(0, std::memory_order_relaxed);
    for (auto& t : dev->bank_tag) t = 0;
    dev->pkt_serial = dev->depkt_serial = dev->chunk_serial = 0;
    dev->dma_write_serial = dev->dma_read_serial = dev->rber_serial = 0;
    dev->hwcmd_index = dev->hwcmd_posted = 0;
    dev->worker_passes = 0;
    dev->pci_snapshot_slot = 0;
    dev->pci_snapshot_time = 0;
    dev->rate_passes = dev->rate_done = dev->completion_rate = 0;
    dev->lost_bus_check = 1;
    dev->worker_running = 0;
    dev->worker_wake_fn = pellix_worker_wake_now;
    dev->ecc_strength = 100;
    if (!dev->master) dev->master = dev;
}

int rings_alloc(nand_dev* dev)
{
    dev->hwcmd_ring = static_cast<pellix_hwcmd_entry*>(kvkl_alloc_contig_buffer(&dev->hwcmd_ring_bus));
    if (!dev->hwcmd_ring) {
        kvkl_print("%s: failed to allocate hardware command queue\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        return -ENOMEM;
    }
    dev->comp_ring = static_cast<uint32_t*>(kvkl_alloc_contig_buffer(&dev->comp_ring_bus));
    if (!dev->comp_ring) {
        kvkl_print("%s: failed to allocate hardware completions queue\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        kvkl_free_contig_buffer(dev->hwcmd_ring);
        dev->hwcmd_ring = nullptr;
        dev->hwcmd_ring_bus = 0;
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < PELLIX_COMP_WORDS; i++) dev->comp_ring[i] = PELLIX_COMP_EMPTY;
    mark(dev, PELLIX_INIT_RINGS);
    return 0;
}

// Every flush record and every queued or in-flight request is gone.
bool idle(nand_dev* dev)
{
    return !dev->queued.load() && !dev->flush_q.count && !dev->rr_q.count && !pellix_inflight_count(dev);
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialisation

void pellix_channel_locks_init(nand_dev* dev)
{
    if (has(dev, PELLIX_INIT_LOCKS)) return;
    kvkl_spin_lock_init(&dev->intr_lock);
    kvkl_spin_lock_init(&dev->mask_lock);
    kvkl_spin_lock_init(&dev->worker_lock);
    kvkl_spin_lock_init(&dev->exit_lock);
    kvkl_spin_lock_init(&dev->last_append_lock);
    kvkl_spin_lock_init(&dev->leb_lock);
    kvkl_cv_init(&dev->worker_cv);
    kvkl_cv_init(&dev->exit_cv);
    kvkl_state_init(&dev->chan_state, PELLIX_CHAN_STARTING);
    kvkl_fast_mutex_init(&dev->user_mutex);
    kvkl_spin_lock_init(&dev->attach_lock);
    kvkl_cv_init(&dev->attach_cv);
    dev->attach_state = 1;
    // No append EB until a log or a format opens one (LEB 0 is a map copy).
    pellix_append_point_set(dev, pellix_addr_make(PELLIX_LEB_NONE, 0));
    mark(dev, PELLIX_INIT_LOCKS);
}

namespace {

// What the channel's initialisation, and its undo at a failure or a stop,
// works on.
struct init_job {
    nand_dev* dev;
    uint32_t* comp = nullptr;  // the completion ring, once taken from the drains
    bool no_lebmap = false;  // the LEB map could not be made: minimal mode
};

// A drain on the interrupt path may still run, and it reads the queues,
// pools and tables the undos free: the first undo waits for it to end and
// takes the completion ring away, so that later drains find no ring and
// return at once. The ring itself goes with the rings' undo.
void end_drains(init_job& j)
{
    nand_dev* dev = j.dev;
    if (!has(dev, PELLIX_INIT_RINGS) || j.comp) return;
    kvkl_spin_lock(&dev->intr_lock);
    while (dev->in_drain) {
        kvkl_spin_unlock(&dev->intr_lock);
        kvkl_delay_us(100);
        kvkl_spin_lock(&dev->intr_lock);
    }
    j.comp = dev->comp_ring;
    dev->comp_ring = nullptr;
    kvkl_spin_unlock(&dev->intr_lock);
}

// Each undo gives back what its step made, as far as its mark says (a stop
// after a quiesce finds the DMA engines stopped already), and clears the mark.
void undo_marked(init_job& j, uint32_t m, void (*give_back)(nand_dev*))
{
    end_drains(j);
    if (has(j.dev, m)) give_back(j.dev);
    j.dev->init_marks &= ~m;
}

int init_supplies(init_job& j) { return pellix_chan_board().fpga_voltage_check(j.dev) ? PELLIX_EHWFAIL : 0; }

// The locks live as long as the channel's record.
int init_locks(init_job& j)
{
    nand_dev* dev = j.dev;
    pellix_channel_locks_init(dev);
    counters_clear(dev);
    dev->init_marks = PELLIX_INIT_LOCKS;
    return 0;
}

int init_rings(init_job& j) { return rings_alloc(j.dev); }

void init_rings_undo(init_job& j, int)
{
    nand_dev* dev = j.dev;
    end_drains(j);
    if (has(dev, PELLIX_INIT_RINGS)) {
        kvkl_free_contig_buffer(dev->hwcmd_ring);
        kvkl_free_contig_buffer(j.comp);
        dev->hwcmd_ring = nullptr;  // the completion ring went under the interrupt lock
        dev->hwcmd_ring_bus = dev->comp_ring_bus = 0;
        j.comp = nullptr;
    }
    dev->init_marks &= ~PELLIX_INIT_RINGS;
}

// Set-points and the DMA engines on the rings.
int init_dma(init_job& j)
{
    nand_dev* dev = j.dev;
    pellix_chan_board().fpga_setpoints(dev);
    if (int rc = pellix_dma_engines_start(dev)) return rc;
    mark(dev, PELLIX_INIT_DMA);
    return 0;
}

void init_dma_undo(init_job& j, int) { undo_marked(j, PELLIX_INIT_DMA, pellix_dma_engines_stop); }

// Byte counters, append point, sync level, last completion: records only.
int init_counters(init_job& j)
{
    nand_dev* dev = j.dev;
    dev->pool_bytes = dev->pool_bytes_peak = 0;
    dev->last_append_addr = uint64_t(PELLIX_LEB_NONE) << 32;
    dev->last_completion_time.store(kvkl_time_us(), std::memory_order_relaxed);
    pellix_flush_init(dev);
    if (!dev->flush_ops) dev->flush_ops = &pellix_flush_default_ops;
    return 0;
}

int init_queues(init_job& j)
{
    nand_dev* dev = j.dev;
    if (!dev->max_requests) {
        int32_t n = std::atomic_ref<int32_t>(kvkl_param_PELLIX_NUM_REQUEST_STRUCTURES).load(std::memory_order_relaxed);
        dev->max_requests = uint32_t(n < 1024 ? 1024 : n > 16384 ? 16384 : n);
    }
    if (int rc = pellix_queues_init(dev)) {
        pellix_queues_free(dev);
        return rc;
    }
    mark(dev, PELLIX_INIT_QUEUES);
    return 0;
}

void init_queues_undo(init_job& j, int) { undo_marked(j, PELLIX_INIT_QUEUES, pellix_queues_free); }

// The channel's hardware set-up; then started, interrupts armed. The flash
// parameters it takes are given back at its failure too.
int init_hardware(init_job& j)
{
    nand_dev* dev = j.dev;
    pellix_chan_flags_set(dev, PELLIX_CF_WORKER_EXITED);
    if (int rc = pellix_channel_hw_init(dev); rc < 0) {
        if (dev->flash_params_held) {
            kvkl_param_channel_stop();
            dev->flash_params_held = 0;
        }
        return rc;
    }
    mark(dev, PELLIX_INIT_STARTED);
    pellix_chan_flags_set(dev, PELLIX_CF_INTR_ARMED);
    pellix_cb_write(dev, PELLIX_CB_MASK, 0);
    return 0;
}

void init_hardware_undo(init_job& j, int)
{
    nand_dev* dev = j.dev;
    end_drains(j);
    if (dev->flash_params_held) {
        kvkl_param_channel_stop();
        dev->flash_params_held = 0;
    }
    if (has(dev, PELLIX_INIT_STARTED)) {
        pellix_eq_free(dev);
        pellix_lwl_map_free(dev);
        pellix_ecc_decoder_free(dev);
        pellix_chan_flags_clear(dev, PELLIX_CF_INTR_ARMED);
    }
    dev->init_marks &= ~PELLIX_INIT_STARTED;
}

int init_eb_info(init_job& j)
{
    nand_dev* dev = j.dev;
    if (int rc = pellix_eb_info_init(dev)) return rc;
    mark(dev, PELLIX_INIT_EB_INFO);
    kvkl_state_set(&dev->chan_state, PELLIX_CHAN_STARTING, 0);
    return 0;
}

void init_eb_info_undo(init_job& j, int) { undo_marked(j, PELLIX_INIT_EB_INFO, pellix_eb_info_free); }

int init_pools(init_job& j)
{
    nand_dev* dev = j.dev;
    if (int rc = pellix_initialize_request_allocator(dev)) {
        kvkl_print("%s: pellix_initialize_request_allocator failed\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        return rc;
    }
    mark(dev, PELLIX_INIT_POOLS);
    return 0;
}

void init_pools_undo(init_job& j, int) { undo_marked(j, PELLIX_INIT_POOLS, pellix_request_allocator_free); }

int init_throttle(init_job& j)
{
    if (int rc = pellix_chan_board().throttle_stats_init(j.dev)) return rc;
    mark(j.dev, PELLIX_INIT_THROTTLE);
    return 0;
}

void init_throttle_undo(init_job& j, int)
{
    undo_marked(j, PELLIX_INIT_THROTTLE, [](nand_dev* dev) { pellix_chan_board().throttle_stats_free(dev); });
}

// Power monitor, thermal, lifetime extender: they live in the board's
// record, which goes with the controller.
int init_monitors(init_job& j)
{
    nand_dev* dev = j.dev;
    int rc;
    if ((rc = pellix_chan_board().powermon_init(dev)) || (rc = pellix_chan_board().thermal_init(dev)) ||
        (rc = pellix_chan_board().lifetime_init(dev)))
        return rc;
    if (is_master(dev)) {
        pellix_pci_status_snapshot_start(dev);
        pellix_reg_write(dev, REG_PCI_COUNTERS, 0x80000000u);
    }
    return 0;
}

// Resources, read-retry slots.
int init_read_retry(init_job& j)
{
    nand_dev* dev = j.dev;
    pellix_resources_init(dev, uint32_t(kvkl_param_READ_PIPE_DEPTH));
    if (int rc = pellix_rr_init(dev)) return rc;
    mark(dev, PELLIX_INIT_RR);
    return 0;
}

void init_read_retry_undo(init_job& j, int) { undo_marked(j, PELLIX_INIT_RR, pellix_rr_free); }

int init_buffer_tables(init_job& j)
{
    nand_dev* dev = j.dev;
    dev->dma_write_descriptors = pellix_dma_write_descriptors;
    if (int rc = pellix_ioc_tables_init(dev)) return rc;
    mark(dev, PELLIX_INIT_IOC);
    return 0;
}

void init_buffer_tables_undo(init_job& j, int) { undo_marked(j, PELLIX_INIT_IOC, pellix_ioc_tables_free); }

int init_soft_ecc(init_job& j)
{
    if (int rc = pellix_chan_board().soft_ecc_init(j.dev)) return rc;
    mark(j.dev, PELLIX_INIT_SOFT_ECC);
    return 0;
}

void init_soft_ecc_undo(init_job& j, int)
{
    undo_marked(j, PELLIX_INIT_SOFT_ECC, [](nand_dev* dev) { pellix_chan_board().soft_ecc_free(dev); });
}

// Without a LEB map the channel ends in minimal mode (pellix_channel_init).
int init_lebmap(init_job& j)
{
    nand_dev* dev = j.dev;
    if (pellix_chan_board().lebmap_alloc(dev)) {
        kvkl_print("%s MINIMAL MODE DRIVER: Failed to create LEB map\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        pellix_chan_board().minimal_reason(dev, PELLIX_MINIMAL_NO_LEBMAP);
        j.no_lebmap = true;
        return -ENOMEM;
    }
    mark(dev, PELLIX_INIT_LEBMAP);
    return 0;
}

void init_lebmap_undo(init_job& j, int)
{
    undo_marked(j, PELLIX_INIT_LEBMAP, [](nand_dev* dev) { pellix_chan_board().lebmap_free(dev); });
}

int init_running(init_job& j)
{
    nand_dev* dev = j.dev;
    uint32_t old = 0;
    if (kvkl_state_transition(&dev->chan_state, &old, PELLIX_CHAN_RUNNING, 1, PELLIX_CHAN_STARTING)) return 0;
    if (old == PELLIX_CHAN_FAILED) {
        kvkl_print("%s: channel failed during startup.\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        return -EIO;
    }
    kvkl_print("%s: channel in unexpected state during startup.\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
    return -EINVAL;
}

// The channel's initialisation. Its undo, run whole, is the channel's stop
// (pellix_channel_stop).
const kvkl_step<init_job> init_steps[] = {
    {"supplies", init_supplies, nullptr},  // checks only
    {"locks", init_locks, nullptr},
    {"rings", init_rings, init_rings_undo},
    {"DMA engines", init_dma, init_dma_undo},
    {"counters", init_counters, nullptr},
    {"queues", init_queues, init_queues_undo},
    {"hardware set-up", init_hardware, init_hardware_undo},
    {"EB info", init_eb_info, init_eb_info_undo},
    {"request pools", init_pools, init_pools_undo},
    {"throttle statistics", init_throttle, init_throttle_undo},
    {"monitors", init_monitors, nullptr},
    {"read retry", init_read_retry, init_read_retry_undo},
    {"buffer tables", init_buffer_tables, init_buffer_tables_undo},
    {"software ECC", init_soft_ecc, init_soft_ecc_undo},
    {"LEB map", init_lebmap, init_lebmap_undo},
    {"running", init_running, nullptr},  // the last step: nothing after it fails
};

constexpr const char* INIT_TABLE = "channel initialisation";

// Undoes the whole initialisation, as far as its marks say.
void init_undo(nand_dev* dev)
{
    init_job j{dev};
    kvkl_steps_undo(init_steps, std::size(init_steps), j, 0, INIT_TABLE, pellix_dev_name(dev));
    dev->init_marks &= PELLIX_INIT_LOCKS;
}

}  // namespace

int pellix_channel_init(nand_dev* dev, void* pipeline)
{
    dev->pipeline = pipeline;
    dev->channel_reset = pellix_channel_reset;
    init_job j{dev};
    const int rc = kvkl_steps_run(init_steps, j, INIT_TABLE, pellix_dev_name(dev));
    if (rc && j.no_lebmap) kvkl_state_set(&dev->chan_state, PELLIX_CHAN_MINIMAL, 0);
    return rc;
}

// ---------------------------------------------------------------------------
// Start

int pellix_channel_start(nand_dev* dev)
{
    if (is_master(dev)) {
        int rc = pellix_chan_board().smp_worker_start(dev);
        if (rc) return rc;
    }
    pellix_chan_flags_clear(dev, PELLIX_CF_WORKER_EXITED);
    if (kvkl_create_thread(pellix_channel_worker, dev, static_cast<pellix_pipeline*>(dev->pipeline), "%s-worker",
                           pellix_dev_name(dev))) {
        pellix_chan_flags_set(dev, PELLIX_CF_WORKER_EXITED);
        kvkl_print("%s: failed to start the channel worker\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        return -ENOMEM;
    }
    dev->worker_running = 1;
    kvkl_spin_lock(&dev->intr_lock);
    uint32_t defer = dev->fail_defer.exchange(0);
    kvkl_spin_unlock(&dev->intr_lock);
    if (defer & 2) {
        kvkl_print("%s: %s\n", KVKL_LOG_ERROR, pellix_dev_name(dev),
                   "Failing Channel due to error interrupt during initialization.");
        if (defer & 4) pellix_dump_diagnostics(dev);
        pellix_fail_channel(dev);
        return PELLIX_ESTARTFAIL;
    }
    int rc = pellix_dma_self_check(dev);
    if (rc) return rc;
    if (kvkl_param_BYPASS_ECC) {
        kvkl_print("%s: ECC bypass mode, disabling LEB map and attach.\n", KVKL_LOG_VERBOSE, pellix_dev_name(dev));
        kvkl_param_PELLIX_LOAD_EB_MAP = 0;
        dev->attach_disabled = 1;
    }
    // A channel without a usable map still starts (attach stays disabled),
    // so that it can be formatted or given a map; only a channel that failed
    // during the load fails the start.
    if (kvkl_param_PELLIX_LOAD_EB_MAP && pellix_channel_load_lebmap(dev) == PELLIX_ESTARTFAIL) return PELLIX_ESTARTFAIL;
    if (dev->powercut_flush) {
        pellix_reg_write(dev, PELLIX_REG_PCF_ENABLE, 0xffffffffu);
        pellix_reg_write(dev, PELLIX_REG_PCF_CONTROL, 1);
    }
    return 0;
}

int pellix_channel_load_lebmap(nand_dev* dev)
{
    const char* name = pellix_dev_name(dev);
    if (!dev->ctrl_gen2) {
        int rc = pellix_chan_board().lebmap_detect_vc_transition(dev);
        if (rc == PELLIX_ESPLIT) dev->vc_transition_pending = 1;
        if (rc) {
            dev->attach_disabled = 1;
            return rc;
        }
    }
    bool upgrade = false;
    int rc = pellix_chan_board().lebmap_load(dev, &upgrade);
    if (upgrade) {
        kvkl_print("%s: Upgrade: attach disabled.\n", KVKL_LOG_VERBOSE, name);
        dev->attach_disabled = 1;
        // The old map was handed to the upgrade: the channel runs without a
        // map until the format writes the preserved one.
        if (rc == -EINVAL) return 0;
    }
    if (rc == PELLIX_ESTARTFAIL) {
        pellix_fail_channel(dev);
        return rc;
    }
    if (rc == -ENOENT || rc == PELLIX_EUECC) {
        kvkl_print("%s: Unable to read LEB map.  Disabling attach.\n", KVKL_LOG_ERROR, name);
        dev->attach_disabled = 1;
        return rc;
    }
    if (rc) return rc;
    if (pellix_chan_flash().erase_count_recover(dev)) {
        kvkl_print("%s: Adaptive initialization problem.\n", KVKL_LOG_ERROR, name);
        dev->attach_disabled = 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Drain, quiesce, stop

void pellix_channel_drain(nand_dev* dev)
{
    bool timed_out = true;
    for (uint32_t i = 0; i < DRAIN_TRIES; i++) {
        if (pellix_channel_failed(dev) || idle(dev)) {
            timed_out = false;
            break;
        }
        kvkl_msleep(10);
        // Quiesce stops the worker before it drains: once the worker is gone
        // the drain completes requests itself, or nothing would retire them.
        bool worker_gone = (pellix_chan_flags(dev) & PELLIX_CF_WORKER_EXITED) != 0;
        pellix_worker_round(dev, worker_gone);
    }
    if (timed_out) return;
    kvkl_spin_lock(&dev->issue_lock);
    pellix_depkt_leftover_discard(dev);
    if (dev->flush_ops && dev->flush_ops->flush_step) dev->flush_ops->flush_step(dev);
    pellix_hwcmd_ring_flush(dev);
    kvkl_spin_unlock(&dev->issue_lock);
    if (dev->flush_ops && dev->flush_ops->wait_all) dev->flush_ops->wait_all(dev);
}

void pellix_channel_quiesce(nand_dev* dev, bool minimal)
{
    // A running format ends first, while the worker still completes its
    // requests: the format thread's last ones would wait for ever once the
    // stop flag has sent the worker away.
    pellix_chan_flash().format_abort(dev);
    pellix_chan_flags_set(dev, PELLIX_CF_STOP);
    if (!minimal && !pellix_channel_failed(dev)) pellix_channel_drain(dev);
    pellix_reg_write(dev, PELLIX_REG_INTR_MASK, 0xffffffffu);
    pellix_reg_write(dev, PELLIX_REG_INTR_MASK2, 0xffffffffu);
    pellix_dma_engines_stop(dev);
    dev->init_marks &= ~PELLIX_INIT_DMA;
    pellix_cb_write(dev, PELLIX_CB_KICK, 1);
}

int pellix_channel_stop(nand_dev* dev)
{
    // Everything stop frees, and the record itself once the card goes, is
    // used by the worker until it has left: there is no giving up on it. A
    // worker that does not leave (a stuck card) holds the removal, with one
    // warning saying which thread it waits for. The flag is read under the
    // exit lock: once the stop holds that lock and sees the flag, the worker
    // has released the lock and no longer touches the record.
    if (!(pellix_chan_flags(dev) & PELLIX_CF_WORKER_EXITED)) pellix_chan_flags_set(dev, PELLIX_CF_STOP);
    const uint64_t since = kvkl_time_us();
    bool warned = false;
    kvkl_spin_lock(&dev->exit_lock);
    while (!(pellix_chan_flags(dev) & PELLIX_CF_WORKER_EXITED)) {
        kvkl_spin_unlock(&dev->exit_lock);
        if (!warned && kvkl_time_us() - since >= STOP_WARN_US) {
            warned = true;
            kvkl_print("%s: Timed out waiting for WORKER1 to exit; still waiting for thread %s-worker\n", KVKL_LOG_WARN,
                       pellix_dev_name(dev), pellix_dev_name(dev));
        }
        pellix_worker_wake(dev);
        kvkl_spin_lock(&dev->exit_lock);
        if (!(pellix_chan_flags(dev) & PELLIX_CF_WORKER_EXITED))
            kvkl_cv_wait(&dev->exit_cv, &dev->exit_lock, STOP_WAIT_US, 0);
    }
    kvkl_spin_unlock(&dev->exit_lock);
    dev->worker_running = 0;
    if (is_master(dev)) pellix_chan_board().smp_worker_stop(dev);
    init_undo(dev);
    return 0;
}

// ---------------------------------------------------------------------------
// Failure and reset

void pellix_fail_channel_dump(nand_dev* dev, bool diagnostics)
{
    uint32_t defer = dev->fail_defer.load();
    if (defer & 1) {
        kvkl_print("%s: queueing channel failure.\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        dev->fail_defer.fetch_or(diagnostics ? 6 : 2);
        return;
    }
    if (!diagnostics) {
        pellix_fail_channel(dev);
        return;
    }
    uint32_t old = 0;
    kvkl_state_transition(&dev->chan_state, &old, PELLIX_CHAN_FAILED, 0);
    if (old == PELLIX_CHAN_FAILED) return;
    dev->failures++;
    kvkl_print("%s: %s\n", KVKL_LOG_ERROR, pellix_dev_name(dev), "Failing channel.");
    pellix_dump_diagnostics(dev);
    pellix_worker_wake(dev);
}

int pellix_channel_reset(nand_dev* dev)
{
    if (!pellix_channel_failed(dev)) pellix_channel_drain(dev);
    // No flush still in the ring will be reported after the set-up.
    pellix_append_point_set(dev, pellix_addr_make(PELLIX_LEB_NONE, 0));
    pellix_flush_reset(dev);
    pellix_ecc_tables_free(dev);
    int rc = pellix_channel_hw_init(dev);
    if (rc < 0) {
        pellix_fail_channel_dump(dev, true);
        return rc;
    }
    kvkl_state_set(&dev->chan_state, PELLIX_CHAN_RUNNING, 0);
    pellix_worker_wake(dev);
    return 0;
}

// ---------------------------------------------------------------------------
// Hardware reset check of a card

namespace {

constexpr uint32_t REG_TOOLS = 4708;
constexpr uint32_t REG_VC_MODE = 252;
constexpr uint32_t TOOLS_IDLE = 0xCAFECAFEu;

void card_write(pellix_card_reset* c, uint32_t reg, uint32_t v)
{
    c->regs.write32(c->regs.ctx, uint64_t(c->regs.page_base) + reg, v);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void card_cb_write(pellix_card_reset* c, uint32_t reg, uint32_t v)
{
    c->regs.write32(c->regs.ctx, uint64_t(c->regs.comp_base) + reg, v);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

uint32_t card_read(pellix_card_reset* c, uint32_t reg)
{
    if (!c->windowed) return c->regs.read32(c->regs.ctx, uint64_t(c->regs.page_base) + reg);
    card_write(c, PELLIX_REG_WINDOW_ADDR, reg);
    return c->regs.read32(c->regs.ctx, uint64_t(c->regs.page_base) + PELLIX_REG_WINDOW_DATA);
}

}  // namespace

void pellix_check_hw_reset(pellix_card_reset* c)
{
    const char* name = c->name ? c->name : "kcd??";
    if (c->clear_pcie_errors) c->clear_pcie_errors(c->ctx);
    uint32_t tools = card_read(c, REG_TOOLS);
    // All ones is a card that no longer answers, not a tool at work.
    if (tools != TOOLS_IDLE && tools != 0 && tools != 0xffffffffu) {
        kvkl_print("%s: waiting for userspace tool(s)\n", KVKL_LOG_VERBOSE, name);
        while ((tools = card_read(c, REG_TOOLS)) != 0 && tools != 0xffffffffu) kvkl_delay_us(10000);
        kvkl_print("%s: done waiting for userspace tool(s)\n", KVKL_LOG_VERBOSE, name);
    }
    if (card_read(c, PELLIX_REG_PCUT_STATUS) & 1) {
        kvkl_print("%s: incomplete reset detected - flushing.\n", KVKL_LOG_VERBOSE, name);
        card_write(c, PELLIX_REG_PCUT_TRIGGER, 1);
        kvkl_delay_us(10000);
        card_write(c, PELLIX_REG_PCUT_TRIGGER, 0);
    }
    card_write(c, PELLIX_REG_RESET, 0xffffffffu);
    card_write(c, PELLIX_REG_RESET, 0);
    kvkl_delay_us(10000);
    card_write(c, PELLIX_REG_PCF_CONTROL, 0);
    card_write(c, PELLIX_REG_RESET, 1);
    card_cb_write(c, PELLIX_CB_RESET, 0x80000000u);
    card_cb_write(c, PELLIX_CB_RESET, 0);
    card_cb_write(c, PELLIX_CB_RX_BUFFER, kvkl_param_USE_LARGE_PCIE_RX_BUFFER ? 0 : 0x800000);
    card_cb_write(c, PELLIX_CB_COMMON, 3);
    card_write(c, PELLIX_REG_RESET, 0);
    kvkl_delay_us(10000);
    if (!c->virtual_ctrl && !c->removing) card_write(c, REG_VC_MODE, 0);
}
