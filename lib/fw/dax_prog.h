// Register access of the firmware-programming paths (NOR, JTAG, I2C, PDI,
// mailbox): one 32-bit register of the card's control window per request,
// through the register-access context of the library's core. Single accesses
// are not checked: a refused read gives 0 and the protocols above notice
// wrong data or time-outs.
#pragma once
#include "lib/core/dax_register.h"

#include <cstdint>

// Control-window registers the programming paths use.
enum : uint32_t {
    DAX_PROG_MCU_RESET = 0x84,
    DAX_PROG_FPGA_HANDOVER = 0x88,
    DAX_PROG_FW_VERSION = 0xD0,
    DAX_PROG_JTAG_ENABLE = 0x800,
    DAX_PROG_JTAG_TCK = 0x804,
    DAX_PROG_JTAG_TMS = 0x808,
    DAX_PROG_JTAG_TDI = 0x80C,
    DAX_PROG_JTAG_TDO = 0x810,
    DAX_PROG_PDI_CONTROL = 0x880,
    DAX_PROG_PDI_DATA = 0x884,
    DAX_PROG_I2C = 0x1010,
    DAX_PROG_MBOX_DATA = 0x1018,
    DAX_PROG_MBOX_STATUS = 0x1020,
    DAX_PROG_KIND = 0x1200,
    DAX_PROG_FW_VERSION2 = 0x120C,
    DAX_PROG_UPDATE_FLAG = 0x1264,
    DAX_PROG_NOR_ADDRESS = 0x1400,
    DAX_PROG_NOR_DATA = 0x1404,
    DAX_PROG_NOR_CONTROL = 0x1408,
};

// Register `reg` of the control window: read through the indirect window when
// the context says so; writes always go directly.
uint32_t dax_prog_read(dax_register_context* context, uint32_t reg);
void dax_prog_write(dax_register_context* context, uint32_t reg, uint32_t value);
// A register by its full byte offset (the control-window offset plus its number).
uint32_t dax_prog_read_register(uint32_t offset, dax_register_context* context);
// The running firmware version: register 0xD0, with its two markers resolved
// through the second version register.
uint32_t dax_prog_firmware_version(dax_register_context* context);
void dax_update_flag_set(dax_register_context* context);
void dax_update_flag_clear(dax_register_context* context);
// The programming paths' trace point: does nothing.
template <typename... T>
inline void dax_fw_trace(const T&...)
{}
