// The XSVF player on arbitrary images, against a TAP-less pin level that
// answers TDO from the input's own bits: no image may read past its end,
// overflow a buffer or loop without end.
#include "lib/fw/dax_fw_clock.h"
#include "lib/fw/dax_xsvf.h"

#include <cstddef>
#include <cstdio>
#include <unistd.h>

namespace {
struct pins_state {
    uint32_t seed = 1;
};
void set(void*, uint32_t, uint32_t) {}
uint32_t tdo(void* c)
{
    auto* s = static_cast<pins_state*>(c);
    s->seed = s->seed * 1103515245u + 12345u;
    return s->seed >> 16 & 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        dax_fw_clock_set_virtual(true);  // waits in images pass at once
        (void)!freopen("/dev/null", "w", stdout);
        return true;
    }();
    (void)once;
    pins_state s;
    const dax_jtag_pins pins{&s, set, tdo};
    (void)dax_xsvf_play_pins(data, static_cast<uint32_t>(size), &pins, nullptr);
    return 0;
}
