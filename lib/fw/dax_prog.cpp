/*
 * Gives the programming paths 32-bit control-window access through two small accessors, on which
 * the version lookup and the update flag's read-modify-write are built.
 */
#include "lib/fw/dax_prog.h"

uint32_t dax_prog_read(dax_register_context* c, uint32_t reg)
{
    uint32_t v = 0;
    (void)dax_window_read32(c, reg, &v);
    return v;
}

void dax_prog_write(dax_register_context* c, uint32_t reg, uint32_t value) { (void)dax_window_write32(c, reg, value); }

uint32_t dax_prog_read_register(uint32_t offset, dax_register_context* c)
{
    const uint32_t window = static_cast<uint32_t>(c->window - c->base);
    // Window-relative numbers are needed here: with the window at 0x1000, offset 0x10D0 becomes
    // register 0xD0; lower offsets are read directly.
    if (c->indirect && offset >= window) return dax_prog_read(c, offset - window);
    return dax_reg_read32(offset, static_cast<dax_os_handle>(c->os_handle));
}

uint32_t dax_prog_firmware_version(dax_register_context* c)
{
    const uint32_t v = dax_prog_read(c, DAX_PROG_FW_VERSION);
    // A second register of 7 gives 100007 here.
    if (v == 105900) return 100000 + dax_prog_read(c, DAX_PROG_FW_VERSION2);
    if (v == DAX_REG_MARKER) return dax_prog_read(c, DAX_PROG_FW_VERSION2);
    return v;
}

void dax_update_flag_set(dax_register_context* c)
{
    dax_prog_write(c, DAX_PROG_UPDATE_FLAG, dax_prog_read(c, DAX_PROG_UPDATE_FLAG) | 1u);
}

void dax_update_flag_clear(dax_register_context* c)
{
    dax_prog_write(c, DAX_PROG_UPDATE_FLAG, dax_prog_read(c, DAX_PROG_UPDATE_FLAG) & ~1u);
}
