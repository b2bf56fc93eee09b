// Requests the dispatcher answers itself whose work needs no layer beyond the
// channel: counts, versions, the append LEB.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "driver/board/lebmap.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/control/control_ioctl.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/ioctl_records.h"

namespace {

int copy_out(void* user, const void* src, size_t len) { return kvkl_copy_to_user(user, src, len) ? -EFAULT : 0; }

// A channel without a pipeline stands alone and counts as one, the same rule vkl_ctl_channel_ok
// applies to channel numbers.
uint32_t channel_count(const pellix_pipeline* pipe) { return pipe ? pipe->channel_count : 1; }

}  // namespace

int vkl_ctl_get_channel_count(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev*)
{
    const uint32_t n = channel_count(pipe);
    return copy_out(user, &n, sizeof n);
}

int vkl_ctl_get_api_version(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev*)
{
    const varkel_ioctl_api_version v{VARKEL_IOCTL_API_MAJOR, VARKEL_IOCTL_API_MINOR};
    return copy_out(user, &v, sizeof v);
}

int vkl_ctl_get_driver_version_string(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev*)
{
    // Only the text and its terminating zero: the rest of the buffer is the caller's.
    return copy_out(user, kinfo_version_text, std::strlen(kinfo_version_text) + 1);
}

int vkl_ctl_get_reserved_1e(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev*)
{
    // All 16 bytes are written, so the caller's buffer never keeps its old contents in this range.
    const uint8_t zeros[16] = {};
    return copy_out(user, zeros, sizeof zeros);
}

int vkl_ctl_get_param_count(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev*)
{
    // The second value is the room the names take at VARKEL_PARAM_NAME_LEN bytes each, so a caller
    // can size a buffer from this answer: 10 parameters need 10 times that length.
    const varkel_ioctl_param_count c{kvkl_param_count, kvkl_param_count * VARKEL_PARAM_NAME_LEN};
    return copy_out(user, &c, sizeof c);
}

int vkl_ctl_get_append_leb(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    // Only the LEB part of the append point is answered, narrowed to 16 bits, and exactly two
    // bytes reach the caller's buffer. It is a snapshot: writing that goes on can move the append
    // point before the caller looks at it.
    const uint16_t leb = static_cast<uint16_t>(pellix_addr_leb(pellix_append_point(dev)));
    return copy_out(user, &leb, sizeof leb);
}
