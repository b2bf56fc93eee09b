// Control requests served by board management: the information tree's
// request and the two PCIe link records.
#include <cerrno>
#include <cstring>

#include "driver/board/board_mgmt.h"
#include "driver/control/control_ioctl.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/kvkl_print.h"
#include "driver/platform/kvkl_thread.h"
#include "driver/platform/pellix_fdo.h"
#include "talvex/ioctl_pcie.h"

namespace {

// The card's PCI function, or null when the bus is not enumerated.
const pci_dev* card_location(pellix_pipeline* pipe)
{
    if (!pipe || pipe->bus_lost || !pipe->fdo)
        return nullptr;
    return &pipe->fdo->pdev;
}

} // namespace

int vkl_ioctl_info_query(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev*)
{
    varkel_ioctl_info_proc rec;
    if (kvkl_copy_from_user(&rec, user, sizeof rec))
        return -EFAULT;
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
    if (!loc || pellix_pcie_link_info(loc, &info) != 0)
        return -ENOTTY;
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
    if (!loc || pellix_pcie_error_status(loc, &bits) != 0)
        return -ENOTTY;
    varkel_ioctl_pcie_link r{};
    r.bus = loc->bus;
    r.device = loc->device;
    r.function = loc->function;
    r.error_bits = bits;
    return kvkl_copy_to_user(user, &r, sizeof r) ? -EFAULT : 0;
}
