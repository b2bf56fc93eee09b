// The card layer as the card device binding calls it: pipeline records on the
// card's mapped BAR, and the driver-load and unload entries.
#include <cstdio>
#include <cstring>

#include "driver/board/pellix_card.h"
#include "driver/channel/chan_hooks.h"
#include "driver/channel/channel.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/platform/services/kvkl_wq.h"
#include "driver/platform/binding/pellix_fdo.h"

// The card layer's globals, the request engine's caches and the per-processor
// completion queues with their threads; a failure undoes what was done.
int pellix_global_init(void)
{
    int rc = pellix_card_globals_init();
    if (rc)
        return rc;
    rc = pellix_request_caches_init();
    if (rc)
        goto out_globals;
    rc = vkl_cpu_wq_init();
    if (rc)
        goto out_caches;
    // A host test may have put its own card layer in place.
    if (!pellix_card_layer.pipeline_alloc)
        pellix_card_layer_install();
    return 0;

out_caches:
    pellix_request_caches_exit();
out_globals:
    pellix_card_globals_exit();
    return rc;
}

void pellix_global_exit(void)
{
    pellix_card_globals_exit();
    vkl_cpu_wq_exit();
    pellix_request_caches_exit();
    if (pellix_card_layer.start_controller == pellix_start_controller)
        pellix_card_layer = {};
    pellix_board_hooks_install(nullptr);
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
    if (c->windowed && a >= c->reg_page && a < c->reg_page + 0x8000)
        return kvkl_read_csr(a, &c->window);
    return kvkl_readl(a);
}

void bar_write(void* ctx, uint64_t off, uint32_t v) { kvkl_writel(v, static_cast<bar_ctx*>(ctx)->bar + uintptr_t(off)); }

pellix_pipeline* pipeline_alloc()
{
    auto* pipe = new pellix_pipeline();
    pipe->channels[0] = new nand_dev();
    pipe->channels[0]->pipeline = pipe;
    pipe->channels[0]->append_point = pellix_addr_make(PELLIX_LEB_NONE, 0);
    return pipe;
}

void pipeline_free(pellix_pipeline* pipe)
{
    if (!pipe)
        return;
    nand_dev* dev = pipe->channels[0];
    if (dev && dev->regs.ctx)
        delete static_cast<bar_ctx*>(dev->regs.ctx);
    delete dev;
    delete pipe;
}

void pipeline_setup(pellix_pipeline* pipe, uint32_t index, pci_dev*, FDO_CONTEXT* fdo, uintptr_t bar, uint32_t,
                    const kvkl_reg_window* w, uint16_t numa_node, const char* label)
{
    std::snprintf(pipe->name, sizeof pipe->name, "%s", label);
    pipe->index = index;
    pipe->fdo = fdo;
    pipe->numa_node = numa_node;
    nand_dev* dev = pipe->channels[0];
    std::snprintf(dev->name, sizeof dev->name, "%s", label);
    auto* c = dev->regs.ctx ? static_cast<bar_ctx*>(dev->regs.ctx) : new bar_ctx();
    c->bar = bar;
    c->reg_page = w->reg_page;
    c->windowed = w->windowed;
    c->window = *w;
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

} // namespace

void pellix_card_layer_install(void)
{
    pellix_card_layer.pipeline_alloc = pipeline_alloc;
    pellix_card_layer.pipeline_free = pipeline_free;
    pellix_card_layer.pipeline_setup = pipeline_setup;
    pellix_card_layer.start_controller = pellix_start_controller;
    pellix_card_layer.post_register = pellix_post_register;
    pellix_card_layer.stop_controller = pellix_stop_controller;
    pellix_card_layer.in_minimal_mode = [](pellix_pipeline* p) { return pellix_in_minimal_mode(p) ? 1 : 0; };
    pellix_card_layer.serial_text = [](pellix_pipeline* p) -> const char* {
        return p->adapter_serial[0] ? p->adapter_serial : "0";
    };
    pellix_card_layer.channel = [](pellix_pipeline* p) { return p->channels[0]; };
    // The channel's parts, when the channel is linked in. A pipeline in minimal
    // mode has no channel to quiesce; the channel's stop frees what the binding
    // would free afterwards, so that step stays empty.
    if (pellix_card_channel.check_hw_reset)
        pellix_card_layer.check_hw_reset = pellix_card_channel.check_hw_reset;
    if (pellix_card_channel.quiesce)
        pellix_card_layer.channel_quiesce = [](pellix_pipeline* p) {
            nand_dev* dev = p->channels[0];
            if (!pellix_in_minimal_mode(p) && dev && (dev->init_marks & PELLIX_INIT_STARTED))
                pellix_card_channel.quiesce(dev, false);
        };
    if (pellix_card_channel.process_interrupts)
        pellix_card_layer.process_interrupts = [](pellix_pipeline* p) {
            nand_dev* dev = p->channels[0];
            if (!pellix_in_minimal_mode(p) && dev)
                pellix_card_channel.process_interrupts(dev);
        };
    if (pellix_card_channel.interrupt_pending)
        pellix_card_layer.interrupt_pending = [](pellix_pipeline* p) {
            return pellix_in_minimal_mode(p) ? 0 : pellix_card_channel.interrupt_pending(p->channels[0]);
        };
}
