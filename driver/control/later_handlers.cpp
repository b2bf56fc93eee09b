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
