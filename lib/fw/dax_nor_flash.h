// The card's 32 MiB parallel NOR flash (16-bit words) behind the three NOR
// registers of the control window: bus cycles, the flash command set (read
// array, identifier, status, clear status, block erase and unlock, buffered
// program), the part's block layout, program-and-verify with retries and
// progress, and the whole-chip erase. Addresses are byte addresses.
//
// Writes are kept to the regions the system uses (dax_nor_region_check):
// outside them the flash is protected, and a range must not leave its region
// or run past the part. Every status poll ends after a time-out.
#pragma once
#include "lib/core/dax_register.h"
#include "lib/fw/dax_fw_progress.h"

#include <cstdint>

enum : uint32_t {
    DAX_NOR_BYTES = 32u << 20,
    DAX_NOR_FPGA_DEFAULT = 0x800000,
    DAX_NOR_FPGA_LARGE = 0x1000000,
    DAX_NOR_VERSION_RECORD = 0x1DC0000,
    DAX_NOR_LEB_BACKUP = 0x1DE0000,
    DAX_NOR_LEB_BACKUP_BYTES = 0x20000,
    DAX_NOR_OPTROM_DEFAULT = 0x1E00000,
    DAX_NOR_LAYOUT_ENTRIES = 260,
    DAX_NOR_ERASE_TIMEOUT_MS = 10000,
    DAX_NOR_PROGRAM_TIMEOUT_MS = 1000,
};

struct dax_nor_layout_entry {
    uint32_t start;  // byte address
    uint32_t size;  // 16-bit words
};

// Regions of the flash that writes may target.
enum dax_nor_region : uint32_t {
    DAX_NOR_REGION_FPGA,  // [0x800000, 0x1DC0000): both FPGA image places
    DAX_NOR_REGION_VERSION,  // [0x1DC0000, 0x1DE0000): the firmware version record
    DAX_NOR_REGION_LEB_BACKUP,  // [0x1DE0000, 0x1E00000)
    DAX_NOR_REGION_OPTROM,  // anywhere in the part outside the three above
    DAX_NOR_REGION_NONE,
};
// The region that holds byte `address` (OPTROM above the LEB backup, NONE below the FPGA image).
dax_nor_region dax_nor_region_of(uint32_t address);
// 0 when [address, address + length) is not empty, lies in the part and in
// `region` only; -1 after a message on standard error otherwise.
int dax_nor_region_check(dax_nor_region region, uint32_t address, uint32_t length);

void dax_nor_window_on(dax_register_context* context);
void dax_nor_idle(dax_register_context* context);
uint16_t dax_nor_bus_read(dax_register_context* context);
void dax_nor_bus_write(dax_register_context* context, uint16_t word);
void dax_nor_control_repeat(dax_register_context* context, uint32_t value, uint32_t count);
uint16_t dax_nor_read_word(dax_register_context* context, uint32_t address);
uint16_t dax_nor_read_id(dax_register_context* context);
// A new table of 260 entries (the last {0, 0}) for the device code, or null
// after "Error: Unknown flash part." for any other code. Freed with delete[].
dax_nor_layout_entry* dax_nor_layout(uint16_t device_code);
int dax_nor_unlock_block(dax_register_context* context, uint32_t block_address);
int dax_nor_erase_block(dax_register_context* context, uint32_t block_address);
int dax_nor_program_buffer(dax_register_context* context, const uint16_t* words, uint32_t count, uint32_t block_address,
                           uint32_t start_address);
int dax_nor_program_range(dax_register_context* context, const uint16_t* words, uint32_t start_address, uint32_t count);
int dax_nor_erase_chip(dax_register_context* context);
// Programs `length` bytes (little-endian words; an odd last byte is paired
// with 0xFF) at `target` (all ones: the FPGA image's place by length) and
// verifies them. The region is the target's own. 0, 1 on a verify mismatch,
// -1 on other failures (a refused range included).
int dax_nor_program_verify(dax_register_context* context, const uint8_t* data, uint32_t length, uint32_t target,
                           const dax_nor_progress* progress);
// The same for a caller that names its region (the option ROM's target comes
// from outside and must not reach the other regions).
int dax_nor_program_verify_region(dax_register_context* context, dax_nor_region region, const uint8_t* data,
                                  uint32_t length, uint32_t target, const dax_nor_progress* progress);
// The target an all-ones address stands for.
uint32_t dax_nor_fpga_target(uint32_t length);
// "nor_read_sema": created once per process (later calls do nothing); 0 or -1.
int dax_nor_sema_init();
void* dax_nor_sema();
