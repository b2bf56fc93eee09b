// The progress record of the programming paths (caller-owned, optional): the
// callback gets the context, a percentage of at most 100 and the argument. The
// NOR path reads the interval as microseconds, the boot-loader path as
// milliseconds; the JTAG player reports per command.
#pragma once
#include <cstdint>

struct dax_nor_progress {
    void* context;
    void (*callback)(void* context, uint16_t percent, void* argument);
    uint32_t interval;
    void* argument;
};

inline void dax_fw_progress_report(const dax_nor_progress* p, uint32_t percent)
{
    if (p && p->callback) p->callback(p->context, static_cast<uint16_t>(percent > 100 ? 100 : percent), p->argument);
}
