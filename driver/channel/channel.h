// The channel's life: initialisation at controller start (undone step by
// step on failure), start of the worker after registration, drain, quiesce,
// stop, failure (deferred before start) and reset.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

// The register window: a register beyond the mapped page is read by writing
// its offset to ADDR and reading DATA (offsets in the register page).
enum : uint32_t {
    PELLIX_REG_WINDOW_ADDR = 0xFFC,
    PELLIX_REG_WINDOW_DATA = 0x3C,
};

// The firmware's identity in the register page, printed by the channel and
// checked by the card layer at start (the controller's kind also chooses the
// channel's set-up); the reset control, which the card's reset check drives
// and the card layer pulses (bit 29) for a pipeline that starts in minimal
// mode; the power-cut registers the reset check finishes a cut with.
enum : uint32_t {
    PELLIX_REG_RESET = 0x84,
    PELLIX_REG_FW_REVISION = 0xD0,  // running firmware; 105900 or the magic: the extension has it
    PELLIX_REG_PCUT_TRIGGER = 0xC84,  // cut bits 0-1 (a pulse of bit 0 flushes an unfinished cut), parity injection 2-9
    PELLIX_REG_PCUT_STATUS = 0xC88,  // bit 0: a cut was not finished
    PELLIX_REG_KIND = 0x1200,  // controller kind in bits 0-6
    PELLIX_REG_VERSION = 0x1208,  // controller version: major bits 20-29, minor 10-19, micro 0-9
    PELLIX_REG_FW_EXT = 0x120C,  // firmware version extension (all ones: the bus is lost)
    PELLIX_REG_VCS_UID = 0x1210,  // five words, printed last first
};
// Controller kinds (PELLIX_REG_KIND bits 0-6): the older one, and the one
// with the pipeline count register and the firmware-information block.
constexpr uint32_t PELLIX_KIND_MASK = 0x7F;
constexpr uint32_t PELLIX_KIND_2 = 2;
constexpr uint32_t PELLIX_KIND_3 = 3;
// What a register reads that the card does not implement.
constexpr uint32_t PELLIX_MAGIC_CAFE = 0xCAFECAFEu;

// What initialisation has built, in order (init_marks); undone in reverse.
enum : uint32_t {
    PELLIX_INIT_LOCKS = 1u << 0,
    PELLIX_INIT_RINGS = 1u << 1,
    PELLIX_INIT_DMA = 1u << 2,
    PELLIX_INIT_QUEUES = 1u << 3,
    PELLIX_INIT_STARTED = 1u << 4,
    PELLIX_INIT_EB_INFO = 1u << 5,
    PELLIX_INIT_POOLS = 1u << 6,
    PELLIX_INIT_THROTTLE = 1u << 7,
    PELLIX_INIT_RR = 1u << 8,
    PELLIX_INIT_IOC = 1u << 9,
    PELLIX_INIT_SOFT_ECC = 1u << 10,
    PELLIX_INIT_LEBMAP = 1u << 11,
};

// Minimal-mode reason of a pipeline without an LEB map.
enum : uint32_t { PELLIX_MINIMAL_NO_LEBMAP = 0x21 };

// The channel's locks, events and attach state, set once; the first step of
// pellix_channel_init, also taken alone by a channel record that never meets
// a card (the control device's fuzz target and catalogue test).
void pellix_channel_locks_init(nand_dev* dev);
int pellix_channel_init(nand_dev* dev, void* pipeline);
int pellix_channel_start(nand_dev* dev);
int pellix_channel_load_lebmap(nand_dev* dev);
void pellix_channel_drain(nand_dev* dev);
void pellix_channel_quiesce(nand_dev* dev, bool minimal);
// Waits, without a bound, for the worker to leave, then frees the channel's
// records; 0. A worker still there after 30 s is warned about once.
int pellix_channel_stop(nand_dev* dev);
void pellix_fail_channel_dump(nand_dev* dev, bool diagnostics);
int pellix_channel_reset(nand_dev* dev);

// The card's registers before any channel exists.
struct pellix_card_reset {
    const char* name;
    pellix_regs regs;  // page_base: the register page of the card
    bool windowed;  // register reads go through the window register
    bool virtual_ctrl;
    bool removing;
    void (*clear_pcie_errors)(void* ctx);
    void* ctx;
};
void pellix_check_hw_reset(pellix_card_reset* card);
