#include "driver/channel/tests/support/chan_layers_double.h"

#include <atomic>

#include "driver/board/board_channel.h"
#include "driver/board/lebmap.h"
#include "driver/channel/chan_hooks.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/dma_desc.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/readpath.h"
#include "driver/channel/readretry.h"
#include "driver/channel/channel.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/worker.h"
#include "driver/log/vkl_format.h"

chan_double_state& chan_doubles()
{
    static chan_double_state s;
    return s;
}

void chan_doubles_reset()
{
    auto& s = chan_doubles();
    std::lock_guard<std::mutex> g(s.lock);
    s.log.clear();
    s.fail.clear();
    s.fail_rc = -12;
    s.fail_channel_in.clear();
    s.real_lebmap = false;
    chan_doubles_install();
}

std::vector<std::string> chan_doubles_log()
{
    auto& s = chan_doubles();
    std::lock_guard<std::mutex> g(s.lock);
    return s.log;
}

static int call(nand_dev* dev, const char* name)
{
    auto& s = chan_doubles();
    bool fail_channel;
    int rc = 0;
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.log.push_back(name);
        if (s.fail == name) rc = s.fail_rc;
        fail_channel = s.fail_channel_in == name;
    }
    if (fail_channel && dev) kvkl_state_set(&dev->chan_state, PELLIX_CHAN_FAILED, 0);
    return rc;
}

// ---- DMA engines: program both rings and start, as the hardware expects -------
static void we(nand_dev* dev, uint32_t reg, uint32_t v)
{
    dev->regs.write32(dev->regs.ctx, dev->regs.wengine_base + reg, v);
}
static void re(nand_dev* dev, uint32_t reg, uint32_t v)
{
    dev->regs.write32(dev->regs.ctx, dev->regs.rengine_base + reg, v);
}

int pellix_dma_engines_start(nand_dev* dev)
{
    int rc = call(dev, "dma_start");
    if (rc) return rc;
    we(dev, 288, uint32_t(dev->hwcmd_ring_bus));
    we(dev, 292, uint32_t(dev->hwcmd_ring_bus >> 32));
    we(dev, 296, 0x100000);
    pellix_cb_write(dev, PELLIX_CB_ADDR_LO, uint32_t(dev->comp_ring_bus));
    pellix_cb_write(dev, PELLIX_CB_ADDR_HI, uint32_t(dev->comp_ring_bus >> 32));
    pellix_cb_write(dev, PELLIX_CB_SIZE, 0x100000);
    we(dev, 4, 0xF903);
    we(dev, 260, 0xF903);
    re(dev, 4, 0xF903);
    pellix_cb_write(dev, PELLIX_CB_ENABLE, 1);
    pellix_cb_write(dev, PELLIX_CB_MASK, 1);
    return 0;
}

void pellix_dma_engines_stop(nand_dev* dev)
{
    call(dev, "dma_stop");
    we(dev, 4, 0);
    we(dev, 260, 0);
    re(dev, 4, 0);
    pellix_cb_write(dev, PELLIX_CB_MASK, 1);
    pellix_cb_write(dev, PELLIX_CB_ENABLE, 0);
}

int pellix_ioc_tables_init(nand_dev* dev) { return call(dev, "ioc_init"); }
// The tables a test made go with the channel, as the real ones do: every
// pool block stays in the DMA map while allocated, so tables left behind
// are no leak to the sanitizer, only memory each card instance keeps.
void pellix_ioc_tables_free(nand_dev* dev)
{
    call(dev, "ioc_free");
    pellix_ioc_tables_destroy(dev);
}
// The real tables when a test made them (slots go back as requests complete).
bool pellix_ioc_release(nand_dev* dev, int table, int32_t slot) { return pellix_ioc_slot_release(dev, table, slot); }
void pellix_ecc_tables_free(nand_dev* dev)
{
    call(dev, "ecc_tables_free");
    pellix_ecc_decoder_free(dev);
}
int pellix_dma_self_check(nand_dev* dev) { return call(dev, "self_check"); }
void pellix_ecc_event(nand_dev* dev, uint32_t words)
{
    call(dev, "ecc_event");
    pellix_ecc_event_record(dev, dev->ecc_check_buffer, words);
}

// ---- read retry's slots: logged, then the real ones ------------------------------
int pellix_rr_init(nand_dev* dev)
{
    int rc = call(dev, "rr_init");
    return rc ? rc : pellix_rr_slots_alloc(dev);
}
void pellix_rr_free(nand_dev* dev)
{
    call(dev, "rr_free");
    pellix_rr_slots_free(dev);
}
void pellix_depkt_leftover_discard(nand_dev* dev) { pellix_depkt_discard_tail(dev); }
namespace {

// The map's allocation step of start-up, so that the life-cycle tests can
// make it fail. With `real_lebmap` set it builds the real map, which channel
// start-up then loads from the card.
int lebmap_alloc(nand_dev* dev)
{
    int rc = call(dev, "lebmap_init");
    if (rc || !chan_doubles().real_lebmap) return rc;
    rc = pellix_lebmap_create(dev);
    if (rc == 0) {
        std::lock_guard<std::mutex> g(chan_doubles().lock);
        chan_doubles().real_maps.insert(dev->lebmap);
    }
    return rc;
}
void lebmap_free(nand_dev* dev)
{
    call(dev, "lebmap_free");
    bool real;
    {
        std::lock_guard<std::mutex> g(chan_doubles().lock);
        real = chan_doubles().real_maps.erase(dev->lebmap) > 0;
    }
    if (real) pellix_lebmap_destroy(dev);
}
// The board as controller start installs it, but for the map's allocation.
const pellix_board_hooks& board_hooks()
{
    static const pellix_board_hooks t = [] {
        pellix_board_hooks h = pellix_board_channel_hooks;
        h.lebmap_alloc = lebmap_alloc;
        h.lebmap_free = lebmap_free;
        return h;
    }();
    return t;
}

}  // namespace

void chan_doubles_install()
{
    pellix_board_hooks_install(&board_hooks());
    // The log's own hooks (its erase-count recovery reads the card); the
    // groomer's come with a groomer set up on a log.
    pellix_flash_hooks_install(&vkl_flash_channel_hooks);
}

namespace {
// Every program that links the channel's test support runs its channels with
// these tables from the start.
[[maybe_unused]] const bool installed = (chan_doubles_install(), true);
}  // namespace
void varkel_ioctx_complete(varkel_ioctx* ctx) { varkel_ioctx_signal(ctx); }
