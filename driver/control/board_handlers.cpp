// Control requests served by board management: the information tree's
// request, the two PCIe link records and the manufacturing information's
// read and virtual-controller configuration.
#include <cerrno>
#include <cstring>

#include "driver/board/board_mgmt.h"
#include "driver/board/mid.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/nand_dev.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/ctl_common.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/platform/services/pci_dev.h"
#include "talvex/ioctl_mid.h"
#include "talvex/ioctl_pcie.h"

namespace {

// The card's PCI function, or null when the bus is not enumerated.
const pci_dev* card_location(pellix_pipeline* pipe)
{
    if (!pipe || pipe->bus_lost) return nullptr;
    return pipe->binding.pdev;
}

}  // namespace

int vkl_ioctl_info_query(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev*)
{
    varkel_ioctl_info_proc rec;
    if (kvkl_copy_from_user(&rec, user, sizeof rec)) return -EFAULT;
    int rc = info_ioctl_proc(&rec, static_cast<char*>(user) + sizeof rec, rec.size);
    if (rc) {
        kvkl_print("error from info_ioctl_proc %d\n", KVKL_LOG_VERBOSE, rc);
        return rc;
    }
    return kvkl_copy_to_user(user, &rec, sizeof rec) ? -EFAULT : 0;
}

int vkl_ioctl_get_pcie_caps(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    const pci_dev* loc = card_location(pipe);
    pellix_pcie_link info{};
    if (!loc || pellix_pcie_link_info(loc, &info) != 0) return -ENOTTY;
    varkel_ioctl_pcie_caps r{};
    r.bus = loc->bus;
    r.device = loc->device;
    r.function = loc->function;
    r.error_bits = info.error_bits;
    r.max_link_speed = info.max_speed;
    r.max_link_width = info.max_width;
    r.link_speed = info.cur_speed;
    r.link_width = info.cur_width;
    r.slot_power_mw = info.slot_power_mw;
    return kvkl_copy_to_user(user, &r, sizeof r) ? -EFAULT : 0;
}

int vkl_ioctl_get_pcie_link(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    const pci_dev* loc = card_location(pipe);
    uint32_t bits = 0;
    if (!loc || pellix_pcie_error_status(loc, &bits) != 0) return -ENOTTY;
    varkel_ioctl_pcie_link r{};
    r.bus = loc->bus;
    r.device = loc->device;
    r.function = loc->function;
    r.error_bits = bits;
    return kvkl_copy_to_user(user, &r, sizeof r) ? -EFAULT : 0;
}

// The card's management channel: its master pipeline's (the one whose
// management processor and MID cache a split card's controllers share).
static nand_dev* management_channel(nand_dev* dev) { return dev->master ? dev->master : dev; }

int vkl_ioctl_mid_read(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_mid rec;
    if (kvkl_copy_from_user(&rec, user, sizeof rec)) return -EFAULT;
    nand_dev* mdev = management_channel(dev);
    if (rec.vc_selector != VARKEL_MID_READ) {
        // The configuration's failure (1) is answered as a failure, never as
        // a success the caller would take for a rewritten MID.
        // It rewrites the MID: only while nobody else uses the channel.
        struct Ctx {
            nand_dev* mdev;
            bool multiple;
            uint32_t controllers;
        } ctx{mdev, rec.vc_selector == VARKEL_MID_VC_MULTIPLE, rec.vc_argument};
        return vkl_ctl_run_exclusive(
            dev,
            [](void* c, nand_dev*) {
                auto* x = static_cast<Ctx*>(c);
                return pellix_mid_configure_virtual_controller(x->mdev, x->multiple, x->controllers) ? -EIO : 0;
            },
            &ctx);
    }
    if (rec.reserved) return -EINVAL;
    pellix_mid_addr addr;
    static_assert(sizeof addr == sizeof rec.location);
    std::memcpy(&addr, rec.location, sizeof addr);
    if (addr.via_smp && addr.len_or_addr > sizeof addr.path) return -EINVAL;  // a path longer than a location holds
    auto* mp = static_cast<pellix_pipeline*>(mdev->pipeline);
    pellix_mid_record* r = nullptr;
    if (!mp || pellix_mid_read(mdev, &addr, &r) != 0) return -EFAULT;
    // Copied under the cache's lock: a configuration may empty the cache.
    int rc = -EFAULT;
    kvkl_fast_mutex_lock(&mp->mid_cache.lock);
    if (pellix_mid_cache_find(&mp->mid_cache, &addr, &r) == 0) {
        std::memcpy(rec.data, r->header, sizeof r->header);
        std::memcpy(rec.data + sizeof r->header, r->block, sizeof r->block);
        rc = 0;
    }
    kvkl_fast_mutex_unlock(&mp->mid_cache.lock);
    if (rc == 0 && kvkl_copy_to_user(user, &rec, sizeof rec)) rc = -EFAULT;
    return rc;
}
