// The control dispatcher: gates and the switch on the exact number.
#include "driver/control/control_ioctl.h"

#include <atomic>
#include <cerrno>

#include "driver/board/board_chan.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_print.h"
#include "talvex/ioctl.h"

const uint32_t vkl_ioctl_lock_mode_list[23] = {
    0x4010686e, 0x40016860, 0x8080683f, 0x8010689d, 0x44206826, 0x80046800, 0x80086817, 0x80106810,
    0x80186820, 0x80206821, 0x80286862, 0x80586861, 0xc028682f, 0xc0286830, 0x84006816, 0x84286832,
    0xc0086833, 0xc0286815, 0xc050681c, 0xc058681f, 0xc1186866, 0xc388681b, 0xd0006831,
};

const uint32_t vkl_ioctl_minimal_mode_list[38] = {
    0x44206826, 0x40016860, 0x4008683a, 0x4010686e, 0x84006816, 0x80186820, 0x80086835, 0x50e06837,
    0x80046800, 0x80086817, 0x80106810, 0x8010681d, 0x8010681e, 0x8010689d, 0x80386819, 0x80186892,
    0x80206821, 0x80286862, 0x80586861, 0x8080683f, 0xc02877fb, 0xc02877fc, 0xc018682c, 0x84286832,
    0xc0086811, 0xc0086833, 0xc0286815, 0xc028682d, 0xc028682e, 0xc028682f, 0xc0286830, 0xc2086812,
    0xc058681f, 0xc0f06801, 0xc1186866, 0xc388681b, 0xe2c06836, 0xd0006831,
};

bool vkl_ioctl_allowed_in_lock_mode(uint32_t number)
{
    for (uint32_t n : vkl_ioctl_lock_mode_list)
        if (n == number) return true;
    return false;
}

bool vkl_ioctl_allowed_in_minimal_mode(const pellix_pipeline* pipe, uint32_t number)
{
    if (!pipe || !(pipe->pellix_minimal_mode_reason & PELLIX_MINIMAL_MODE)) return true;
    for (uint32_t n : vkl_ioctl_minimal_mode_list)
        if (n == number) return true;
    return false;
}

int vkl_ctl_answer_enotty(void*, pellix_pipeline*, pellix_pipeline*, nand_dev*) { return -ENOTTY; }
int vkl_ctl_answer_einval(void*, pellix_pipeline*, pellix_pipeline*, nand_dev*) { return -EINVAL; }
int vkl_ctl_answer_eperm(void*, pellix_pipeline*, pellix_pipeline*, nand_dev*) { return -EPERM; }

int control_ioctl(nand_dev* channel, uint32_t number, void* user)
{
    if (!channel) {
        kvkl_print("control_ioctl() nand_dev is NULL\n", KVKL_LOG_VERBOSE);
        return -EINVAL;
    }
    auto* pipe = static_cast<pellix_pipeline*>(channel->pipeline);
    const char* name = pipe && pipe->name[0] ? pipe->name : "kcd??";
    pellix_pipeline* ctrl = pipe && pipe->ctrl ? pipe->ctrl : pipe;
    nand_dev* dev = pipe && pipe->channels[0] ? pipe->channels[0] : channel;

    if (pellix_board_chan_view(dev).ioctl_lock_count.load() != 0 && !vkl_ioctl_allowed_in_lock_mode(number)) {
        kvkl_print("%s: IOCTL 0x%x unsupported in lock mode\n", KVKL_LOG_VERBOSE, name, number);
        return -EINVAL;
    }
    if (!vkl_ioctl_allowed_in_minimal_mode(pipe, number)) {
        kvkl_print("%s: IOCTL 0x%x unsupported in minimal mode\n", KVKL_LOG_VERBOSE, name, number);
        return -EINVAL;
    }
    switch (number) {
#define VKL_CTL_CASE(NAME, dir, nr, size, number, served, server)                                    \
    case VARKEL_IOCTL_##NAME:                                                                        \
        return server(user, pipe, ctrl, dev);
#define X VKL_CTL_CASE
#include "talvex/ioctl_catalogue.def"
#undef X
#undef VKL_CTL_CASE
    default:
        return -ENOTTY;
    }
}
