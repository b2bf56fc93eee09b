// The player on the card's JTAG registers.
#include "lib/fw/dax_prog.h"
#include "lib/fw/dax_xsvf.h"

namespace {
// The player hands the context back untyped, so both functions cast it; it must be the
// dax_register_context that dax_xsvf_play put into the pins.
struct register_pins {
    static void set(void* c, uint32_t reg, uint32_t v)
    {
        dax_prog_write(static_cast<dax_register_context*>(c), reg, v);
    }
    static uint32_t tdo(void* c) { return dax_prog_read(static_cast<dax_register_context*>(c), DAX_PROG_JTAG_TDO); }
};

}  // namespace

uint32_t dax_xsvf_play(const uint8_t* image, dax_register_context* context, uint32_t length,
                       const dax_nor_progress* progress)
{
    // A local is enough, since the player that keeps its address is gone before this returns.
    const dax_jtag_pins pins{context, register_pins::set, register_pins::tdo};
    return dax_xsvf_play_pins(image, length, &pins, progress);
}

uint32_t dax_xsvf_program(const uint8_t* image, dax_register_context* context, uint32_t length,
                          const dax_nor_progress* progress)
{
    dax_prog_write(context, DAX_PROG_JTAG_ENABLE, 1);
    dax_prog_write(context, DAX_PROG_JTAG_TMS, 1);
    const uint32_t r = dax_xsvf_play(image, context, length, progress);
    // Reached after a failed play too, so the port does not stay enabled.
    dax_prog_write(context, DAX_PROG_JTAG_ENABLE, 0);
    return r;
}
