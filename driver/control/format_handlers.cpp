// The format requests: the capacity query, the format itself (it starts the
// format thread and returns the format's id in the record) and the stored
// format's description from the NV data.
#include <cerrno>
#include <cstring>

#include "driver/board/nvdata.h"
#include "driver/control/control_ioctl.h"
#include "driver/log/vkl_format.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/ioctl_format.h"

int vkl_ctl_format_query(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_format r;
    if (kvkl_copy_from_user(&r, user, sizeof r)) return -EFAULT;
    const int rc = vkl_format_compute_capacity(dev, &r);
    if (rc < 0) return rc;
    return kvkl_copy_to_user(user, &r, sizeof r) ? -EFAULT : 0;
}

int vkl_ctl_format(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_format r;
    if (kvkl_copy_from_user(&r, user, sizeof r)) return -EFAULT;
    // A refused format leaves the caller's record as it was.
    const int rc = vkl_format_start(dev, &r);
    if (rc < 0) return rc;
    return kvkl_copy_to_user(user, &r, sizeof r) ? -EFAULT : 0;
}

int vkl_ioctl_get_format_info(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    pellix_format_info info;
    int rc = pipe ? pellix_get_format_info(pipe, &info) : -1;
    varkel_ioctl_format_info r{};
    if (rc == 0 && info.header_version == 0) rc = -1;  // no opener was ever loaded into the NV record
    if (rc == 0) {
        r.version = info.header_version;
        r.index_type = info.flags[4];
        r.persistent_trim = info.flags[5];
        r.layout_kind = info.flags[2] ? 2 : 1;
        std::memcpy(r.volume_id, info.volume_id, sizeof r.volume_id);
        r.sector_size = info.sector_size;
        r.sector_count = info.capacity;
        r.atomic_writes = info.flags[6];
    }
    if (kvkl_copy_to_user(user, &r, sizeof r)) return -EFAULT;
    return rc;
}
