// The channel as the card layer calls it: controller start and stop, and the
// card binding's interrupt path and hardware preparation.
#include "driver/board/pellix_card.h"

#include <atomic>

#include "driver/board/board_mgmt.h"
#include "driver/board/pellix_card_bind.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/channel.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_io.h"
#include "driver/platform/services/kvkl_sync.h"

namespace {

// A completion waits at the ring's read index of a channel whose interrupts
// are armed. The ring goes away under the interrupt lock when the channel
// stops, so it is looked at under that lock; the index belongs to a drain
// that may run meanwhile (it moves it atomically).
int interrupt_pending(nand_dev* dev)
{
    if (!dev || !(pellix_chan_flags(dev) & PELLIX_CF_INTR_ARMED)) return 0;
    kvkl_spin_lock_dpc(&dev->intr_lock);
    int pending = 0;
    if (dev->comp_ring)
        pending = __atomic_load_n(&dev->comp_ring[dev->comp_index.load(std::memory_order_relaxed) & PELLIX_COMP_MASK],
                                  __ATOMIC_ACQUIRE) != PELLIX_COMP_EMPTY;
    kvkl_spin_unlock_dpc(&dev->intr_lock);
    return pending;
}

// The card's registers before any channel exists: the card window's register
// page and completion block, read as plain words (the check reads through the
// window register itself when the card is windowed).
uint32_t card_read(void* ctx, uint64_t off) { return kvkl_readl(static_cast<const kvkl_reg_window*>(ctx)->base + off); }
void card_write(void* ctx, uint64_t off, uint32_t v)
{
    kvkl_writel(v, static_cast<const kvkl_reg_window*>(ctx)->base + off);
}

void check_hw_reset(pellix_card* card)
{
    kvkl_reg_window* w = &card->window;
    pellix_card_reset r{};
    r.name = card->name;
    r.regs = {w,
              card_read,
              card_write,
              uint32_t(w->reg_page - w->base),
              uint32_t(w->region[0] - w->base),
              uint32_t(w->region[1] - w->base),
              uint32_t(w->region[2] - w->base)};
    r.windowed = w->windowed != 0;
    // Both pipelines of a split card share the card's one function: the card
    // record is never a virtual controller's.
    r.virtual_ctrl = false;
    r.removing = false;
    // Errors the card latched before (or while it was away) are cleared first.
    r.clear_pcie_errors = [](void* ctx) { pellix_pcie_clear_errors(static_cast<const pci_dev*>(ctx)); };
    r.ctx = card->pdev;
    pellix_check_hw_reset(&r);
}

}  // namespace

namespace {

const pellix_channel_entry channel_own = {
    .init = pellix_channel_init,
    .start = pellix_channel_start,
    .quiesce = pellix_channel_quiesce,
    .stop = pellix_channel_stop,
    .interrupt_pending = interrupt_pending,
    .process_interrupts = pellix_process_interrupts,
    .check_hw_reset = check_hw_reset,
    .print_firmware_info = pellix_print_firmware_info,
};

std::atomic<const pellix_channel_entry*> g_channel{&channel_own};

}  // namespace

const pellix_channel_entry& pellix_card_channel() { return *g_channel.load(std::memory_order_acquire); }

void pellix_card_channel_install_for_test(const pellix_channel_entry* entry)
{
    g_channel.store(entry ? entry : &channel_own, std::memory_order_release);
}
