// The control dispatcher: gates and the switch on the exact number.
#include "driver/control/control_ioctl.h"

#include <atomic>
#include <cerrno>

#include "driver/board/board_chan.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_print.h"
#include "talvex/ioctl.h"

namespace {

// What each gate lets through: the catalogue's two columns, and the entry's
// own portable requests, which pass the same gates before the entry serves
// them. A number outside this table is refused by both.
struct gate_row {
    uint32_t number;
    bool locked;  // served while a caller holds the IOCTL lock
    bool minimal;  // served while the pipeline runs in minimal mode
};
constexpr bool kGate_SERVED = true;
constexpr bool kGate_REFUSED = false;

constexpr gate_row kGates[] = {
#define VKL_CTL_GATE(NAME, dir, nr, size, number, served, server, locked, minimal, dispatcher) \
    {VARKEL_IOCTL_##NAME, kGate_##locked, kGate_##minimal},
#define X VKL_CTL_GATE
#include "talvex/ioctl_catalogue.def"
#undef X
#undef VKL_CTL_GATE
    {VARKEL_IOCTL_READ_PCI_CONFIG, false, true},
    {VARKEL_IOCTL_WRITE_PCI_CONFIG, false, true},
};

const gate_row* gate_of(uint32_t number)
{
    for (const gate_row& g : kGates)
        if (g.number == number) return &g;
    return nullptr;
}

}  // namespace

bool vkl_ioctl_allowed_in_lock_mode(uint32_t number)
{
    const gate_row* g = gate_of(number);
    return g && g->locked;
}

bool vkl_ioctl_allowed_in_minimal_mode(const pellix_pipeline* pipe, uint32_t number)
{
    if (!pipe || !(pipe->pellix_minimal_mode_reason & PELLIX_MINIMAL_MODE)) return true;
    const gate_row* g = gate_of(number);
    return g && g->minimal;
}

int vkl_ctl_answer_enotty(void*, pellix_pipeline*, pellix_pipeline*, nand_dev*) { return -ENOTTY; }
int vkl_ctl_answer_einval(void*, pellix_pipeline*, pellix_pipeline*, nand_dev*) { return -EINVAL; }
int vkl_ctl_answer_eperm(void*, pellix_pipeline*, pellix_pipeline*, nand_dev*) { return -EPERM; }

int control_ioctl_gate(nand_dev* channel, uint32_t number)
{
    if (!channel) {
        kvkl_print("control_ioctl() nand_dev is NULL\n", KVKL_LOG_VERBOSE);
        return -EINVAL;
    }
    auto* pipe = static_cast<pellix_pipeline*>(channel->pipeline);
    const char* name = pipe && pipe->name[0] ? pipe->name : "kcd??";
    nand_dev* dev = pipe && pipe->channels[0] ? pipe->channels[0] : channel;

    if (pellix_board_chan_view(dev).ioctl_lock_count.load() != 0 && !vkl_ioctl_allowed_in_lock_mode(number)) {
        kvkl_print("%s: IOCTL 0x%x unsupported in lock mode\n", KVKL_LOG_VERBOSE, name, number);
        return -EINVAL;
    }
    if (!vkl_ioctl_allowed_in_minimal_mode(pipe, number)) {
        kvkl_print("%s: IOCTL 0x%x unsupported in minimal mode\n", KVKL_LOG_VERBOSE, name, number);
        return -EINVAL;
    }
    return 0;
}

int control_ioctl(nand_dev* channel, uint32_t number, void* user)
{
    if (int rc = control_ioctl_gate(channel, number)) return rc;
    auto* pipe = static_cast<pellix_pipeline*>(channel->pipeline);
    pellix_pipeline* ctrl = pipe && pipe->ctrl ? pipe->ctrl : pipe;
    nand_dev* dev = pipe && pipe->channels[0] ? pipe->channels[0] : channel;

    // Only the catalogue's CHANNEL rows: the entry sends the others elsewhere.
    switch (number) {
#define VKL_CTL_CASE_CHANNEL(NAME, server) \
    case VARKEL_IOCTL_##NAME:              \
        return server(user, pipe, ctrl, dev);
#define VKL_CTL_CASE_CHECKER(NAME, server)
#define VKL_CTL_CASE(NAME, dir, nr, size, number, served, server, locked, minimal, dispatcher) \
    VKL_CTL_CASE_##dispatcher(NAME, server)
#define X VKL_CTL_CASE
#include "talvex/ioctl_catalogue.def"
#undef X
#undef VKL_CTL_CASE
#undef VKL_CTL_CASE_CHECKER
#undef VKL_CTL_CASE_CHANNEL
    default: return -ENOTTY;
    }
}
