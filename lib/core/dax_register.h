// Register access through the driver: each access is one control request
// naming an offset of the card's register space. A context binds accesses to
// one open control device and hides how the card's window is reached: directly,
// or (when the window answers a marker) through its address register and data
// register. An indirect access is two requests; a machine-wide named semaphore
// keeps them together against every other process of the library.
#pragma once
#include "lib/core/dax_device.h"

#include <cstdint>

enum : uint32_t {
    DAX_REG_WINDOW = 0x8000,
    DAX_REG_WINDOW_ADDRESS = 0xFFC,     // the window's address register
    DAX_REG_WINDOW_DATA = 0x3C,         // its data register
    DAX_REG_WINDOW_PROBE = 0x1208,      // answers the marker when the window is indirect
    DAX_REG_MARKER = 0xCAFECAFE,
    DAX_REG_SPACE_SIZE = 0x10000,
    DAX_REG_WIDTH_32 = 2,
};

struct dax_register_context {
    uint64_t base;          // subtracted from the window offset
    uint64_t window;
    uint64_t second_base;
    uint64_t region2;
    uint64_t region3;
    uint64_t os_handle;
    uint8_t indirect;       // 1: through the window's address and data registers
    uint32_t size;
    dax_device_record* device;
    uint32_t owns_record;   // 1: the context closes the device record
};

// Fills a context for a device record the caller keeps, then probes the window.
// 0, or the negated errno of a failed probe read.
int dax_register_context_init(dax_device_record* device, dax_register_context* context);
// Finds the card whose PCI bus is `bus` and fills the context with its opened
// record (owns_record left as the caller set it). 0, or -1 with a message.
int dax_register_context_open_by_bus(uint16_t bus, dax_register_context* context);
void dax_register_context_close(dax_register_context* context);

// One register request. The read's value is 0 when it failed; the checked form
// tells a failure (the negated errno) from a register that reads 0.
uint32_t dax_reg_read32(uint32_t offset, dax_os_handle handle);
int dax_reg_read32_checked(uint32_t offset, dax_os_handle handle, uint32_t* value);
// The request's result (bytes or 0), or the negated errno.
int dax_reg_write32(uint32_t value, uint32_t offset, dax_os_handle handle);

// Register R of the window, as every user of a context reaches it. 0 or the
// negated errno; a failed read leaves *value 0.
int dax_window_read32(dax_register_context* context, uint32_t reg, uint32_t* value);
int dax_window_write32(dax_register_context* context, uint32_t reg, uint32_t value);
// A window register written directly in both modes (the NOR control registers).
int dax_window_write32_direct(dax_register_context* context, uint32_t reg, uint32_t value);

// NOR flash behind the window: `bytes` / 2 words from byte address `address`
// into `words` (room for `word_count`). The bytes read, or the negated errno of
// the first failed request.
enum : uint32_t { DAX_NOR_ADDRESS_REG = 0x1400, DAX_NOR_ENABLE_REG = 0x1408, DAX_NOR_READ_ARRAY = 0xFF };
int dax_nor_read(dax_register_context* context, uint32_t address, uint32_t bytes, uint16_t* words, uint32_t word_count);
