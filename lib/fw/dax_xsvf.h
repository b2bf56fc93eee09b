// The XSVF player: plays an FPGA programming image in the compact binary
// Serial Vector Format from memory over the card's JTAG pins (one register
// write per pin change). Every command's operands are checked against the
// image's length, so a truncated or crafted image ends the play with an error
// and is never read past its end.
#pragma once
#include "lib/core/dax_register.h"
#include "lib/fw/dax_fw_progress.h"

#include <cstdint>

enum : uint32_t {
    DAX_XSVF_OK = 0,
    DAX_XSVF_ERROR_UNKNOWN = 1,  // also: the image ends inside a command
    DAX_XSVF_ERROR_TDOMISMATCH = 2,
    DAX_XSVF_ERROR_MAXRETRIES = 3,
    DAX_XSVF_ERROR_ILLEGALCMD = 4,
    DAX_XSVF_ERROR_ILLEGALSTATE = 5,
    DAX_XSVF_ERROR_DATAOVERFLOW = 6,
    DAX_XSVF_MAX_LEN = 7000,
};

// The text printed for an error code (codes above 6 print code 1's).
const char* xsvf_error_text(uint32_t code);

// Plays the image; the caller has the JTAG port enabled. Returns the error
// code (0 on success); on failure the code's text and the failing command's
// number are printed on standard output.
uint32_t dax_xsvf_play(const uint8_t* image, dax_register_context* context, uint32_t length,
                       const dax_nor_progress* progress);
// Enables the port (0x800 and 0x808 set), plays, disables it (0x800 cleared).
uint32_t dax_xsvf_program(const uint8_t* image, dax_register_context* context, uint32_t length,
                          const dax_nor_progress* progress);

// The pin level the player drives, for tests and the fuzz target: one
// function per pin change and the TDO read. Null members use the registers.
struct dax_jtag_pins {
    void* context;
    void (*set)(void* context, uint32_t reg, uint32_t value);
    uint32_t (*tdo)(void* context);
};
uint32_t dax_xsvf_play_pins(const uint8_t* image, uint32_t length, const dax_jtag_pins* pins,
                            const dax_nor_progress* progress);
