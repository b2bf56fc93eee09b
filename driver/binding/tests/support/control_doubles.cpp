// Doubles of the block data path's control entry points that the control
// device's entry calls, for test programs of this folder while that layer is
// not built. Weak, so that the layer's own definitions win once it exists.
#include <cerrno>
#include <cstdint>

#include "driver/blockdev/varkel_control.h"
#include "driver/blockdev/vkl_bdev.h"
#include "driver/control/control_ioctl.h"

__attribute__((weak)) int control_ioctl(nand_dev*, uint32_t, void*) { return -ENOTTY; }
__attribute__((weak)) int control_ioctl_gate(nand_dev*, uint32_t) { return 0; }
__attribute__((weak)) int vkl_cache_client_dispatch(vkl_bdev*, uint32_t, void*) { return 0; }
__attribute__((weak)) int vkl_bdev_detach(vkl_bdev*, uint32_t) { return 0; }
