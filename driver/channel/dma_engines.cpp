// The DMA engines' start and stop (kept apart from the descriptor code: only
// the channel's life cycle needs them).
#include "driver/channel/dma_desc.h"
#include "driver/channel/worker.h"
#include "driver/platform/services/kvkl_thread.h"

// Hands the card the bus addresses of the host's command ring and completion ring, switches its
// DMA engines on, and later brings them to rest. Ring addresses and sizes are written before the
// start values, since a started engine may use them at once. The dma_running flag links the two
// halves: start sets it last, and stop does nothing without it.
static void engine_write(nand_dev* dev, uint32_t base, uint32_t reg, uint32_t value)
{
    dev->regs.write32(dev->regs.ctx, base + reg, value);
}

static uint32_t engine_read(nand_dev* dev, uint32_t base, uint32_t reg)
{
    return dev->regs.read32(dev->regs.ctx, base + reg);
}

int pellix_dma_engines_on(nand_dev* dev)
{
    uint32_t w = dev->regs.wengine_base, r = dev->regs.rengine_base;
    dev->dma_stats[0] = dev->dma_stats[1] = pellix_dma_stats{};
    engine_write(dev, w, PELLIX_DMA_REG_RING_LO, uint32_t(dev->hwcmd_ring_bus));
    engine_write(dev, w, PELLIX_DMA_REG_RING_HI, uint32_t(dev->hwcmd_ring_bus >> 32));
    engine_write(dev, w, PELLIX_DMA_REG_RING_SIZE, PELLIX_DMA_RING_BYTES);
    pellix_cb_write(dev, PELLIX_CB_ADDR_LO, uint32_t(dev->comp_ring_bus));
    pellix_cb_write(dev, PELLIX_CB_ADDR_HI, uint32_t(dev->comp_ring_bus >> 32));
    pellix_cb_write(dev, PELLIX_CB_SIZE, PELLIX_DMA_RING_BYTES);
    engine_write(dev, w, PELLIX_DMA_REG_CONTROL, PELLIX_DMA_CONTROL_START);
    engine_write(dev, w, PELLIX_DMA_REG_FETCH_CONTROL, PELLIX_DMA_CONTROL_START);
    engine_write(dev, r, PELLIX_DMA_REG_CONTROL, PELLIX_DMA_CONTROL_START);
    pellix_cb_write(dev, PELLIX_CB_ENABLE, 1);
    pellix_cb_write(dev, PELLIX_CB_MASK, 1);
    dev->dma_running = 1;
    return 0;
}

// Waits (at most 10 x 10 ms) while any of `bits` reads back set.
static void engine_wait_clear(nand_dev* dev, uint32_t base, uint32_t reg, uint32_t bits)
{
    // A timeout is not reported; the caller goes on with its next write either way.
    for (int i = 0; i < 10 && (engine_read(dev, base, reg) & bits); i++) kvkl_msleep(10);
}

void pellix_dma_engines_off(nand_dev* dev)
{
    if (!dev->dma_running) return;
    const struct {
        uint32_t base, reg;
    } engines[] = {
        {dev->regs.wengine_base, PELLIX_DMA_REG_CONTROL},
        {dev->regs.wengine_base, PELLIX_DMA_REG_FETCH_CONTROL},
        {dev->regs.rengine_base, PELLIX_DMA_REG_CONTROL},
    };
    for (const auto& e : engines) {
        // With ctrl_gen2 set, the stop and reset handshake is left out and the register is just
        // cleared.
        if (!dev->ctrl_gen2) {
            engine_write(dev, e.base, e.reg, PELLIX_DMA_CONTROL_STOP);
            // Bits 9 and 10 are the ones engine_lines in dumps.cpp prints as Stop and Running; bit
            // 23, awaited after the reset, is the bit PELLIX_DMA_CONTROL_RESET sets.
            engine_wait_clear(dev, e.base, e.reg, (1u << 9) | (1u << 10));
            engine_write(dev, e.base, e.reg, PELLIX_DMA_CONTROL_RESET);
            engine_wait_clear(dev, e.base, e.reg, 1u << 23);
        }
        engine_write(dev, e.base, e.reg, 0);
    }
    pellix_cb_write(dev, PELLIX_CB_MASK, 1);
    pellix_cb_write(dev, PELLIX_CB_ENABLE, 0);
    dev->dma_running = 0;
}
