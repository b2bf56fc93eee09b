// The card layer as the card device binding calls it: the register windows,
// and pipeline records on the card's mapped BAR.
#include "driver/board/pellix_card_bind.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "driver/board/pellix_card.h"
#include "driver/channel/channel.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_io.h"

namespace {

// The window probe and windowed reads share one lock across every card.
std::mutex g_window_lock;

}  // namespace

// Pipeline 0 gets one register layout and every other index gets the second. The BAR must already
// be mapped, because the function finishes by touching the hardware to decide whether reads of the
// register page have to go through the address/data window.
void vkl_setup_window(kvkl_reg_window* w, uintptr_t bar, uint32_t pipeline_index)
{
    std::memset(w, 0, sizeof *w);
    w->base = bar;
    if (pipeline_index == 0) {
        w->reg_page = bar + 0x8000;
        w->region[0] = bar;
        w->region[1] = bar + 0x2000;
        w->region[2] = bar + 0x4000;
    } else {
        w->reg_page = bar + 0x10000;
        w->region[0] = bar + 0x200;
        w->region[1] = bar + 0x2100;
        w->region[2] = bar + 0x4100;
    }
    // The probe writes the same window address register that windowed reads use, so without the
    // lock it could redirect a read in progress.
    std::lock_guard<std::mutex> g(g_window_lock);
    kvkl_writel(0xFFC, w->reg_page + PELLIX_REG_WINDOW_ADDR);
    kvkl_mb();
    w->windowed = kvkl_readl(w->reg_page + PELLIX_REG_VERSION) == PELLIX_MAGIC_CAFE;
}

// The address must lie at or above reg_page, since only its offset from there is written: reg_page
// + 0x40 selects 0x40. A windowed read sleeps, so the caller must be able to block.
uint32_t kvkl_read_csr(uintptr_t addr, const kvkl_reg_window* w)
{
    if (!w->windowed) return kvkl_readl(addr);
    // Selecting the address and fetching the data must stay one unit, or another thread's select
    // would change which register is returned. The lock is held through the sleep, so windowed
    // reads on all cards queue behind each other.
    std::lock_guard<std::mutex> g(g_window_lock);
    kvkl_writel(static_cast<uint32_t>(addr - w->reg_page), w->reg_page + PELLIX_REG_WINDOW_ADDR);
    kvkl_mb();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return kvkl_readl(w->reg_page + PELLIX_REG_WINDOW_DATA);
}

// ---------------------------------------------------------------------------
// The binding's table

namespace {

// Register hooks of a pipeline's channel on the mapped BAR (offsets from the BAR start).
struct bar_ctx {
    uintptr_t bar;
    uintptr_t reg_page;
    uint8_t windowed;
    kvkl_reg_window window;
};

uint32_t bar_read(void* ctx, uint64_t off)
{
    auto* c = static_cast<bar_ctx*>(ctx);
    uintptr_t a = c->bar + uintptr_t(off);
    // Only the 0x8000 bytes from reg_page go through the window. For pipeline 0 on a windowed
    // card, offset 0x8010 is read through it, while 0x2000 is read directly.
    if (c->windowed && a >= c->reg_page && a < c->reg_page + 0x8000) return kvkl_read_csr(a, &c->window);
    return kvkl_readl(a);
}

void bar_write(void* ctx, uint64_t off, uint32_t v)
{
    // Writes go straight to the BAR even when the card is windowed.
    kvkl_writel(v, static_cast<bar_ctx*>(ctx)->bar + uintptr_t(off));
}

// The pipeline owns its single channel device, and pipeline_free releases both. The append point
// starts at PELLIX_LEB_NONE, so no block is selected yet.
pellix_pipeline* pipeline_alloc()
{
    auto* pipe = new pellix_pipeline();
    pipe->channels[0] = new nand_dev();
    pipe->channels[0]->pipeline = pipe;
    pellix_append_point_set(pipe->channels[0], pellix_addr_make(PELLIX_LEB_NONE, 0));
    return pipe;
}

void pipeline_free(pellix_pipeline* pipe)
{
    if (!pipe) return;
    nand_dev* dev = pipe->channels[0];
    // The register context is reachable only through the device, so it has to go first.
    if (dev && dev->regs.ctx) delete static_cast<bar_ctx*>(dev->regs.ctx);
    delete dev;
    delete pipe;
}

void pipeline_setup(pellix_pipeline* pipe, uint32_t index, const pellix_binding* binding, uintptr_t bar, uint32_t,
                    const kvkl_reg_window* w, uint16_t numa_node, const char* label)
{
    std::snprintf(pipe->name, sizeof pipe->name, "%s", label);
    pipe->index = index;
    pipe->binding = *binding;
    pipe->numa_node = numa_node;
    nand_dev* dev = pipe->channels[0];
    std::snprintf(dev->name, sizeof dev->name, "%s", label);
    // A repeated setup reuses the existing context, so nothing leaks and the pointer held in regs
    // stays valid.
    auto* c = dev->regs.ctx ? static_cast<bar_ctx*>(dev->regs.ctx) : new bar_ctx();
    c->bar = bar;
    c->reg_page = w->reg_page;
    c->windowed = w->windowed;
    // The window is copied, so the caller's structure need not outlive this call.
    c->window = *w;
    // The hooks take offsets from the BAR, so the absolute addresses are converted back: for
    // pipeline 0 they become 0x8000, 0, 0x2000 and 0x4000.
    dev->regs = {c,
                 bar_read,
                 bar_write,
                 uint32_t(w->reg_page - bar),
                 uint32_t(w->region[0] - bar),
                 uint32_t(w->region[1] - bar),
                 uint32_t(w->region[2] - bar)};
    pipe->reg_page = w->reg_page;
    pipe->windowed = w->windowed;
}

// A pipeline in minimal mode has no channel to quiesce.
void channel_quiesce(pellix_pipeline* p)
{
    nand_dev* dev = p->channels[0];
    // A device whose start never set PELLIX_INIT_STARTED is left alone.
    if (!pellix_in_minimal_mode(p) && dev && (dev->init_marks & PELLIX_INIT_STARTED))
        pellix_card_channel().quiesce(dev, false);
}

void process_interrupts(pellix_pipeline* p)
{
    nand_dev* dev = p->channels[0];
    if (!pellix_in_minimal_mode(p) && dev) pellix_card_channel().process_interrupts(dev);
}

int interrupt_pending(pellix_pipeline* p)
{
    // Minimal mode reports nothing pending without calling the channel.
    return pellix_in_minimal_mode(p) ? 0 : pellix_card_channel().interrupt_pending(p->channels[0]);
}

}  // namespace

// Entries that reach the channel look up pellix_card_channel() on each call, so a table installed
// by a test takes effect at once. The serial text points into the pipeline and lives only as long
// as it does; an empty serial reads as "0".
const pellix_card_layer_ops pellix_card_layer_default = {
    .pipeline_alloc = pipeline_alloc,
    .pipeline_free = pipeline_free,
    .pipeline_setup = pipeline_setup,
    .check_hw_reset = [](pellix_card* card) { pellix_card_channel().check_hw_reset(card); },
    .start_controller = pellix_start_controller,
    .post_register = pellix_post_register,
    .stop_controller = pellix_stop_controller,
    .channel_quiesce = channel_quiesce,
    .process_interrupts = process_interrupts,
    .in_minimal_mode = [](pellix_pipeline* p) { return pellix_in_minimal_mode(p) ? 1 : 0; },
    .serial_text = [](pellix_pipeline* p) -> const char* { return p->adapter_serial[0] ? p->adapter_serial : "0"; },
    .channel = [](pellix_pipeline* p) { return p->channels[0]; },
    .interrupt_pending = interrupt_pending,
};
