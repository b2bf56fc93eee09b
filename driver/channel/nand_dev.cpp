// Small channel-record services shared by the request engine.
#include "driver/channel/nand_dev.h"

#include <atomic>

#include "driver/platform/services/kvkl_print.h"

// Wraps the channel record's shared state: flag changes are atomic and return the previous word,
// register offsets become BAR offsets passed to the hooks, and failing a channel changes its state
// before waking the worker.
uint32_t pellix_chan_flags_set(nand_dev* dev, uint32_t bits) { return dev->chan_flags.fetch_or(bits); }

uint32_t pellix_chan_flags_clear(nand_dev* dev, uint32_t bits) { return dev->chan_flags.fetch_and(~bits); }

uint32_t pellix_chan_flags(const nand_dev* dev) { return dev->chan_flags.load(); }

bool pellix_channel_failed(const nand_dev* dev) { return kvkl_state_get(&dev->chan_state) == PELLIX_CHAN_FAILED; }

const char* pellix_dev_name(const nand_dev* dev) { return dev && dev->name[0] ? dev->name : "kcd??"; }

void pellix_reg_write(nand_dev* dev, uint32_t page_reg, uint32_t value)
{
    // With page_base 0x8000, register 400 (0x190) goes out as BAR offset 0x8190.
    if (dev->regs.write32) dev->regs.write32(dev->regs.ctx, uint64_t(dev->regs.page_base) + page_reg, value);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

uint32_t pellix_reg_read(nand_dev* dev, uint32_t page_reg)
{
    // Without a read hook the result is all ones, so a caller sees every bit set, not zero.
    return dev->regs.read32 ? dev->regs.read32(dev->regs.ctx, uint64_t(dev->regs.page_base) + page_reg) : 0xffffffffu;
}

void pellix_fail_channel(nand_dev* dev)
{
    uint32_t defer = dev->fail_defer.load();
    // While bit 0 is set, the failure is only recorded in bit 1: chan_state stays unchanged and
    // the worker is not woken.
    if (defer & 1) {
        kvkl_print("%s: queueing channel failure.\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        dev->fail_defer.fetch_or(2);
        return;
    }
    uint32_t old = 0;
    kvkl_state_transition(&dev->chan_state, &old, PELLIX_CHAN_FAILED, 0);
    if (old != PELLIX_CHAN_FAILED) {
        dev->failures++;
        kvkl_print("%s: Failing channel.\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        pellix_worker_wake(dev);
    }
}

void pellix_worker_wake(nand_dev* dev)
{
    if (dev->worker_wake_fn) dev->worker_wake_fn(dev);
}
