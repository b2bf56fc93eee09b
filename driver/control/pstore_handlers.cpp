// Persistent-store requests: the attached block device's key/value store,
// reached through the store's own operations. Every request answers ENODEV
// while the card is detached.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "driver/board/pellix_pipeline.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/channel/nand_dev.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/ctl_bdev.h"
#include "driver/blockdev/vkl_pps.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/ioctl_pstore.h"

namespace {

// Folds a nonzero result of the user copy into -EFAULT and anything else into 0. Callers can then
// write "c ? c : rc", where a failed copy outranks the result of the store operation itself.
int copy_out(void* user, const void* src, size_t len) { return kvkl_copy_to_user(user, src, len) ? -EFAULT : 0; }

// The order client, part1, part2, part3 is the order of the words in the store's key. Read, write
// and delete all build their keys here, so a value written by one request is found by the others.
vkl_pps_key key_of(const varkel_pstore_key& k) { return vkl_pps_key{{k.client, k.part1, k.part2, k.part3}}; }

// The largest value the store can hold: no caller's size asks for more
// memory than this.
uint64_t store_limit(vkl_bdev* bdev)
{
    // Held in 64 bits so the product below is not cut short. With 8 sectors of 512 bytes, and a
    // cap of at least 8, the limit is 4096; a store of no sectors gives 0, which lets only empty
    // values through.
    const uint64_t s = vkl_bdev_pps_sector_size(bdev);
    return std::min<uint64_t>(vkl_bdev_pps_sectors(bdev), VKL_PPS_WRITE_MAX_SECTORS) * s;
}

// Lets a unique_ptr give kvkl_zalloc memory back through kvkl_free, so the early returns in read
// and write need no cleanup of their own.
struct kvkl_free_deleter {
    void operator()(void* p) const { kvkl_free(p); }
};

// The first/next-key operations on the caller's 40-byte enumeration record.
int enumerate(void* user, nand_dev* dev, int (*op)(vkl_bdev*, vkl_pps_enum*))
{
    const vkl_ctl_bdev_ref ref(dev);
    vkl_bdev* bdev = ref.get();
    if (!bdev) return -ENODEV;
    // The caller's bytes are copied straight into the store's own record, with no translation
    // field by field. These checks stop the build if the two layouts drift apart.
    static_assert(sizeof(vkl_pps_enum) == sizeof(varkel_ioctl_pstore_handle_value));
    static_assert(offsetof(vkl_pps_enum, out_client) == offsetof(varkel_ioctl_pstore_handle_value, found));
    static_assert(offsetof(vkl_pps_enum, out_length) == offsetof(varkel_ioctl_pstore_handle_value, value_size));
    static_assert(offsetof(vkl_pps_enum, cursor) == offsetof(varkel_ioctl_pstore_handle_value, cursor));
    vkl_pps_enum rec;
    if (kvkl_copy_from_user(&rec, user, sizeof rec)) return -EFAULT;
    // The record goes back to the caller whether or not the operation succeeded, and the
    // operation's result is returned only when that copy works.
    const int rc = op(bdev, &rec);
    const int c = copy_out(user, &rec, sizeof rec);
    return c ? c : rc;
}

}  // namespace

int vkl_ioctl_pps_info(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    const vkl_ctl_bdev_ref ref(dev);
    vkl_bdev* bdev = ref.get();
    if (!bdev) return -ENODEV;
    // Zeroed first because the record is also copied out on failure: the caller then reads version
    // 0 and no entries.
    varkel_ioctl_pstore_info info{};
    uint32_t entries = 0;
    int rc = vkl_pps_index_entries(bdev, &entries);
    if (rc == 0) {
        info.version = VARKEL_PSTORE_VERSION;
        info.sector_size = vkl_bdev_sector_size(bdev);
        info.entries = entries;
        info.inline_max = VARKEL_PSTORE_INLINE_MAX;
    } else {
        // The index's own error is replaced by one of two answers: ENOENT when the device has
        // store sectors but no readable index, ENXIO when it has no store sectors at all.
        rc = vkl_bdev_pps_sectors(bdev) ? -ENOENT : -ENXIO;
    }
    const int c = copy_out(user, &info, sizeof info);
    return c ? c : rc;
}

int vkl_ctl_pstore_create(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    // Copied in before the device is looked up, so a bad pointer answers EFAULT even with no block
    // device. Read and write check in the opposite order.
    varkel_ioctl_pstore_create rec;
    if (kvkl_copy_from_user(&rec, user, sizeof rec)) return -EFAULT;
    const vkl_ctl_bdev_ref ref(dev);
    vkl_bdev* bdev = ref.get();
    if (!bdev) return -ENODEV;
    return vkl_pps_create(bdev, &rec);
}

int vkl_ioctl_pps_read(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    const vkl_ctl_bdev_ref ref(dev);
    vkl_bdev* bdev = ref.get();
    if (!bdev) return -ENODEV;
    varkel_ioctl_pstore_value h;
    if (kvkl_copy_from_user(&h, user, sizeof h)) return -EFAULT;
    // A buffer larger than any value the store holds is used up to that size.
    const uint32_t room = uint32_t(std::min<uint64_t>(h.buffer_size, store_limit(bdev)));
    std::unique_ptr<uint8_t, kvkl_free_deleter> buf;
    // With no room the buffer stays null and the lookup is still made, which lets a caller ask for
    // a value's size alone.
    if (room) {
        buf.reset(static_cast<uint8_t*>(kvkl_zalloc(room, KVKL_TAG_VALUE)));
        if (!buf) return -ENOMEM;
    }
    const vkl_pps_key key = key_of(h.key);
    uint32_t length = 0;
    const int rc = vkl_pps_get(bdev, &key, buf.get(), room, &length);
    // Set whatever the lookup answered, and copied out ahead of the value, so a caller whose
    // buffer is too small learns the length. With room for 16 bytes and a reported length of 40,
    // value_size becomes 40 and no value bytes follow.
    h.value_size = length;
    if (kvkl_copy_to_user(user, &h, sizeof h)) return -EFAULT;
    // The length must fit in room before it is used to read from buf, which holds no more than
    // room bytes.
    if (rc == 0 && length <= room && length &&
        kvkl_copy_to_user(static_cast<char*>(user) + VARKEL_PSTORE_VALUE_OFFSET, buf.get(), length))
        return -EFAULT;
    return rc;
}

int vkl_ioctl_pps_write(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    const vkl_ctl_bdev_ref ref(dev);
    vkl_bdev* bdev = ref.get();
    if (!bdev) return -ENODEV;
    varkel_ioctl_pstore_value h;
    if (kvkl_copy_from_user(&h, user, sizeof h)) return -EFAULT;
    // An oversized write is refused before any memory is asked for. A read clamps its size
    // instead, since cutting a value short here would store something the caller never sent.
    if (h.value_size > store_limit(bdev)) return -EINVAL;
    // At least one byte is allocated, so an empty value still has a buffer and a null pointer
    // means only that memory ran out.
    std::unique_ptr<uint8_t, kvkl_free_deleter> buf(
        static_cast<uint8_t*>(kvkl_zalloc(h.value_size ? h.value_size : 1, KVKL_TAG_VALUE)));
    if (!buf) return -ENOMEM;
    // The length comes from the header already copied into h, so the allocation, this copy and the
    // store call all use the one number that was checked.
    if (kvkl_copy_from_user(buf.get(), static_cast<char*>(user) + VARKEL_PSTORE_VALUE_OFFSET, h.value_size))
        return -EFAULT;
    const vkl_pps_key key = key_of(h.key);
    return vkl_pps_set(bdev, &key, buf.get(), h.value_size);
}

int vkl_ctl_pstore_delete_value(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_pstore_delete rec;
    if (kvkl_copy_from_user(&rec, user, sizeof rec)) return -EFAULT;
    const vkl_ctl_bdev_ref ref(dev);
    vkl_bdev* bdev = ref.get();
    if (!bdev) return -ENODEV;
    const vkl_pps_key key = key_of(rec.key);
    return vkl_pps_delete(bdev, &key);
}

int vkl_ioctl_pps_first_key(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    return enumerate(user, dev, vkl_pps_enum_first);
}

int vkl_ioctl_pps_next_key(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    // No position is kept between calls: the cursor travels in the caller's record, which has to
    // come back as the previous call left it.
    return enumerate(user, dev, vkl_pps_enum_next);
}

int vkl_ioctl_pps_open(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_pstore_client rec;
    if (kvkl_copy_from_user(&rec, user, sizeof rec)) return -EFAULT;
    const vkl_ctl_bdev_ref ref(dev);
    vkl_bdev* bdev = ref.get();
    if (!bdev) return -ENODEV;
    int rc;
    // Starts as the caller's number because the UUID and DELETE operations do not write id; the
    // assignment after the switch then puts the same number back.
    uint32_t id = rec.client;
    switch (rec.operation) {
    case VARKEL_PSTORE_CLIENT_UUID: rc = vkl_pps_client_get(bdev, rec.client, rec.uuid); break;
    case VARKEL_PSTORE_CLIENT_LOOKUP: rc = vkl_pps_client_lookup(bdev, rec.uuid, &id); break;
    case VARKEL_PSTORE_CLIENT_OPEN: rc = vkl_pps_client_open(bdev, rec.uuid, &id); break;
    case VARKEL_PSTORE_CLIENT_DELETE: rc = vkl_pps_client_close(bdev, rec.client); break;
    // Leaves before the copy-out, so an unknown operation does not touch the caller's record.
    default: return -EINVAL;
    }
    // A failed lookup or open keeps the client number the caller sent.
    if (rc == 0) rec.client = uint16_t(id);
    const int c = copy_out(user, &rec, sizeof rec);
    return c ? c : rc;
}
