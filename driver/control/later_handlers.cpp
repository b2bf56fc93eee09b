// Handlers of the request families that are not built yet, and dispatcher
// actions whose work lies in layers not built yet. Each answers as a number
// without a handler does (ENOTTY), so the request goes on to the
// device-control entry's fall-backs. The issue that builds a family defines
// its handlers in its own files and deletes their lines here.
#include <cerrno>

#include "driver/control/control_ioctl.h"

#define VKL_CTL_LATER(name)                                                                            \
    int name(void*, pellix_pipeline*, pellix_pipeline*, nand_dev*) { return -ENOTTY; }

VKL_CTL_LATER(vkl_ioctl_get_mapped_ranges) // VARKEL_IOCTL_GET_MAPPED_RANGES
// The storage-unit requests wait for the storage units (driver/blockdev/vkl_vsu.h).
#ifndef TALVEX_HAVE_VSU
VKL_CTL_LATER(vkl_ioctl_vsu_create) // VARKEL_IOCTL_VSU_CREATE
VKL_CTL_LATER(vkl_ctl_vsu_delete) // VARKEL_IOCTL_VSU_DELETE
VKL_CTL_LATER(vkl_ioctl_vsu_info) // VARKEL_IOCTL_VSU_GET_INFO
VKL_CTL_LATER(vkl_ioctl_vsu_list) // VARKEL_IOCTL_VSU_LIST
VKL_CTL_LATER(vkl_ioctl_vsu_trim) // VARKEL_IOCTL_VSU_TRIM
VKL_CTL_LATER(vkl_ioctl_vsu_status) // VARKEL_IOCTL_VSU_STATUS
#endif
