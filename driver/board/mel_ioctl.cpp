// The media event log's two control requests: adding an event and reading
// the whole log.
#include <cerrno>
#include <cstring>

#include "talvex/le_bytes.h"
#include "driver/board/mel.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_thread.h"

int vkl_ctl_add_mel_event(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_mel_event ev;
    if (kvkl_copy_from_user(&ev, user, sizeof ev)) return -EFAULT;
    const int rc = pellix_mel_ecc_event(dev, &ev);
    // Pad errors come back with the bit that marks them as reported by management.
    if (ev.type == PELLIX_MEL_EVENT_PAD_ERRORS && kvkl_copy_to_user(user, &ev, sizeof ev)) return -EFAULT;
    return rc;
}

int pellix_mel_ioctl_read(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    if (!dev || !dev->lebmap) return -EINVAL;
    uint8_t head[4];
    if (kvkl_copy_from_user(head, user, sizeof head)) return -EFAULT;
    const uint32_t size = le::get32(head);
    const char* serial = pipe ? pipe->mid.board_serial : nullptr;
    // The log may grow between sizing it and reading it: try again then.
    for (int attempt = 0; attempt < 4; attempt++) {
        const uint64_t total = pellix_mel_query_bytes(dev);
        if (size < total) {
            uint8_t need[4];
            le::put32(need, uint32_t(total + 4096 < UINT32_MAX ? total + 4096 : UINT32_MAX));
            return kvkl_copy_to_user(user, need, sizeof need) ? -EFAULT : -ENOSPC;
        }
        auto* buf = static_cast<uint8_t*>(kvkl_malloc(size_t(total), KVKL_TAG_VALUE));
        if (!buf) return -ENOMEM;
        int rc = pellix_mel_query(dev, serial, buf, uint32_t(total));
        if (rc == 0) rc = kvkl_copy_to_user(user, buf, size_t(total)) ? -EFAULT : 0;
        kvkl_free(buf);
        if (rc != -ENOSPC) return rc;
    }
    return -EAGAIN;
}
