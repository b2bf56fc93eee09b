// The block-device requests: attach, detach, whether a detach may start,
// the write mode and trim. Requests that use the device hold a reference on
// it, so that a detach running meanwhile waits for them instead of freeing
// it under them.
#include <cerrno>
#include <cstring>

#include "driver/blockdev/vkl_attach.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/nand_dev.h"
#include "driver/control/control_ioctl.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// A request can come without a pipeline; the log line then carries the device's own name instead
// of dereferencing null.
const char* pipe_name(pellix_pipeline* pipe, nand_dev* dev) { return pipe ? pipe->name : pellix_dev_name(dev); }

}  // namespace

int vkl_ctl_attach(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    // The mode is read before the device is touched, so an unreadable user pointer returns -EFAULT
    // with no attach tried.
    uint32_t mode = 0;
    if (kvkl_copy_from_user(&mode, user, sizeof mode)) return -EFAULT;
    // Without a pipeline the card number passed on is 0.
    const uint32_t number = pipe ? pipe->card_number : 0;
    return vkl_bdev_attach(dev, number, mode);
}

int vkl_ioctl_detach(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    uint32_t flags = 0;
    if (kvkl_copy_from_user(&flags, user, sizeof flags)) return -EFAULT;
    const int rc = vkl_bdev_detach_channel(dev, flags);
    // -EINVAL is only logged here; like every other result it still goes back to the caller.
    if (rc == -EINVAL) kvkl_print("%s: vkl-blk not attached\n", KVKL_LOG_VERBOSE, pipe_name(pipe, dev));
    return rc;
}

int vkl_ctl_detach_prepare(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    const int ready = vkl_bdev_detach_ready(dev);
    // A negative value is an error and leaves the user's word unwritten. Otherwise the value is
    // the answer: 1 is stored through `user` as a 32-bit 1, while the call itself returns 0.
    if (ready < 0) return ready;
    const uint32_t answer = uint32_t(ready);
    return kvkl_copy_to_user(user, &answer, sizeof answer) ? -EFAULT : 0;
}

int vkl_ctl_set_write_mode(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    // All 40 bytes must be readable, though only the first two words are used.
    uint32_t rec[10];
    if (kvkl_copy_from_user(rec, user, sizeof rec)) return -EFAULT;
    int why = 0;
    vkl_bdev* bdev = vkl_bdev_get(dev, &why);
    if (!bdev) {
        kvkl_print("Cannot set reduced-write mode: device not attached.\n", KVKL_LOG_VERBOSE);
        return -EINVAL;
    }
    const int rc = vkl_bdev_set_write_mode(bdev, rec[0], rec[1]);
    // Drops the reference only after the last use of `bdev`; a return added above must drop it
    // too.
    vkl_bdev_put(bdev);
    return rc;
}

int vkl_ctl_trim(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    int why = 0;
    vkl_bdev* bdev = vkl_bdev_get(dev, &why);
    if (!bdev) {
        kvkl_print("%s: Invalid request for TRIM. Pellix is not attached.\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        return -EINVAL;
    }
    // `user` is passed on uncopied, so its layout is not checked here.
    const int rc = vkl_bdev_ioctl_trim(bdev, user);
    vkl_bdev_put(bdev);
    return rc;
}
