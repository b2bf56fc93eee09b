// Registers of a pipeline's register page that the card layer, its binding
// and the control requests read and write (offsets in the page). The
// channel's own are named beside the channel's code (the firmware's identity,
// the controller's kind and the register window in channel/channel.h; channel/hw_setup.h,
// channel/worker.h, channel/hwcmd.h, channel/ecc_hw.h).
#pragma once
#include <cstdint>

#include "driver/channel/channel.h"

enum : uint32_t {
    PELLIX_REG_TEMPERATURE = 0x510,  // die temperature codes: current bits 0-15, highest bits 16-31
    PELLIX_REG_CORE_SUPPLY = 0x514,  // core supply code
    PELLIX_REG_AUX_SUPPLY = 0x518,  // auxiliary supply code
    PELLIX_REG_TEMP_ALARM = 0x51C,  // alarm code bits 0-15, 0xC7B4 in bits 16-31
    PELLIX_REG_CORE_EXTREMES = 0x55C,  // lowest code bits 0-15, highest (10 bits) bits 22-31
    PELLIX_REG_AUX_EXTREMES = 0x560,
    PELLIX_REG_WRITE_PATH_ARM = 0xC14,  // 1 before the write-path control's 1
    PELLIX_REG_BANK_TIMING0 = 0x1044,  // written 0 before the bank timing word
    PELLIX_REG_BANK_TIMING = 0x1048,  // fields A bits 0-14, C bit 15, B bits 16-30, D bit 31
    PELLIX_REG_BANK_TICKS = 0x104C,  // + 4 x bank: the bank's time in clock ticks
    PELLIX_REG_CTRL_ID = 0x122C,  // three words kept in the channel record at start
    PELLIX_REG_PIPELINES = 0x1240,  // pipeline count (kind 3), also the message protocol's version
    PELLIX_REG_FPGA_VERSION = 0x1258,  // version words the update tool writes
    PELLIX_REG_CTRL_MCU_VERSION = 0x125C,
    PELLIX_REG_ADAPTER_MCU_VERSION = 0x1260,
    PELLIX_REG_FPGA_REVISION = 0x1268,
    PELLIX_REG_NOR_ADDR = 0x1400,  // NOR window: word address
    PELLIX_REG_NOR_DATA = 0x1404,
    PELLIX_REG_NOR_CONTROL = 0x1408,  // strobes
};
// The capability register's (PELLIX_REG_CAPS) bit for a board that speaks the
// management message protocol.
constexpr uint32_t PELLIX_CAPS_MESSAGE_BOARD = 1u << 28;
