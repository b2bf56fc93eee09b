// Entry points of driver layers that are not built yet, as the driver's entry,
// its control device and the channel's start call them. This is a fallback
// library linked after the driver: the linker takes a definition from here
// only when the driver library has none. Until a layer lands the driver loads
// and starts its channels without it, and each stand-in below says what is
// left out: no block device, no caching client.
#include <cerrno>

#include "driver/blockdev/vkl_attach.h"
#include "driver/blockdev/vkl_bdev.h"
#include "driver/blockdev/vkl_bio.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log_lowlevel.h"
#include "driver/log/vkl_log_owner.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/platform/kvkl_driver_deps.h"

#define TALVEX_LATER __attribute__((weak))

