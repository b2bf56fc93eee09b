// Programming the management processor (SMP) through its boot loader over
// I2C: restart the application (0x88, or 0x8C for the base code) into its
// boot loader (0x8A, 0x8E), learn the page size, send the image page by page,
// close and leave. Also the small queries the update plan makes (running
// version, update status).
#pragma once
#include "lib/core/dax_register.h"
#include "lib/fw/dax_fw_progress.h"

#include <cstdint>

enum : uint32_t {
    DAX_SMP_APP = 0x88,
    DAX_SMP_BOOT = 0x8A,
    DAX_SMP_BASE_APP = 0x8C,
    DAX_SMP_BASE_BOOT = 0x8E,
    DAX_SMP_ERROR_UNREACHABLE = 16,
    DAX_SMP_ERROR_STEP = 18,
    DAX_SMP_MAX_PAGE = 512,
};

bool dax_smp_answers(dax_register_context* context, uint8_t address);
bool dax_smp_in_boot_loader(dax_register_context* context, uint8_t app, uint8_t boot);
uint32_t dax_smp_read_version(dax_register_context* context);
bool dax_smp_read_nibbles(dax_register_context* context, uint8_t* low, uint8_t* high);
int dax_smp_enter_boot_loader(dax_register_context* context, uint8_t app, uint8_t boot);
int dax_smp_wait_ready(dax_register_context* context, uint8_t boot);
// 0 on success, -1 with *error 16 (boot loader not reached) or 18 (a step
// failed). A null image runs the restart sequence without pages. The
// progress interval is in milliseconds here.
int dax_smp_program(dax_register_context* context, const uint8_t* image, uint32_t length,
                    const dax_nor_progress* progress, uint32_t* error, uint8_t app, uint8_t boot);
