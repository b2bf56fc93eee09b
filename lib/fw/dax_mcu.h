// Programming the management processor's microcontrollers from the archive's
// SMPCTRL and SMPADAPT images: the controller's directly over the PDI port
// (0x880 control and status, 0x884 data; XMEGA PDI instructions and NVM
// controller), the adapter's through PMP requests to the controller. The
// cross-process lock "ctrl_adapt_pdi_lock" keeps two programmers apart.
//
// Image (dax_mcu_image): a 132-byte header of little-endian 32-bit words
// {format 1, unused, section count below 10, then type, offset, length per
// section}, then the sections' data. Offsets and lengths are checked against
// the image (without 32-bit overflow) and against the target's memory; fuse
// bytes that would lock the part are refused.
#pragma once
#include "lib/core/dax_register.h"
#include "lib/fw/dax_fw_progress.h"

#include <cstdint>

struct dax_pmp_time {
    int32_t seconds;
    int32_t microseconds;
};

enum : uint32_t {
    DAX_MCU_HEADER_BYTES = 132,
    DAX_MCU_MAX_SECTIONS = 10,
    DAX_MCU_PAGE_BYTES = 512,
    DAX_MCU_ERROR = 18,
    DAX_MCU_APP = 0x800000,
    DAX_MCU_BOOT = 0x820000,
    DAX_MCU_USIG = 0x8E0400,
    DAX_MCU_FUSES = 0x8F0020,
    DAX_MCU_FUSE_COUNT = 8,
    DAX_MCU_LOCK_FUSE = 7,
};

struct dax_mcu_section {
    uint32_t type, offset, length;
};

// Checks the header and the sections: 0 with the sections in programming
// order (the fuse section first) and their count, -1 after a message.
int dax_mcu_image_sections(const uint8_t* image, uint32_t length, dax_mcu_section out[DAX_MCU_MAX_SECTIONS],
                           uint32_t* count);

int dax_pdi_lock_create();
void dax_pdi_lock_destroy();
int dax_pdi_available(dax_register_context* context);

// The PDI session, for the programmers and for reading memories back.
int dax_pdi_enter(dax_register_context* context);
void dax_pdi_leave(dax_register_context* context);
// Reads `n` bytes at `address` with the read command of its space; the bytes read.
uint32_t dax_pdi_read_nvm(dax_register_context* context, uint32_t address, uint8_t* out, uint32_t n);

// Progress callback of the common driver: (record, bytes done this step).
using dax_mcu_progress_fn = void (*)(const dax_nor_progress* progress, uint32_t bytes);

int dax_mcu_program_image(dax_register_context* context, const uint8_t* destination, const uint8_t* image,
                          uint32_t length, bool with_progress, const dax_nor_progress* progress,
                          const dax_pmp_time* interval);
int dax_smp_program_controller(dax_register_context* context, const uint8_t* image, uint32_t length,
                               const dax_nor_progress* progress, uint32_t* error, dax_pmp_time* interval);
int dax_smp_program_adapter(dax_register_context* context, const uint8_t* image, uint32_t length,
                            const dax_nor_progress* progress, uint32_t* error, dax_pmp_time* interval);
