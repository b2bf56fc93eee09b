// Storage-unit requests: the attached cache-formatted card's virtual storage
// units, reached through the storage-unit manager. Every request answers
// ENODEV while the card is detached.
#include <cerrno>
#include <cstring>

#include "driver/board/pellix_pipeline.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/blockdev/vkl_vsu.h"
#include "driver/channel/nand_dev.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/ctl_bdev.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/ioctl_pstore.h"

namespace {

// Each handler takes a vkl_ctl_bdev_ref on the channel first and keeps it in scope until it
// returns, so the block device stays held across the user copies and the manager calls. It then
// copies the caller's fixed-size record in, works on that local copy and, where there is an
// answer, sends the whole record back through copy_out. Delete and trim need only an id and a
// result code, so they share on_unit. Errors from the unit lookups and from create pass to the
// caller unchanged.
int copy_out(void* user, const void* src, size_t len) { return kvkl_copy_to_user(user, src, len) ? -EFAULT : 0; }

// The request's type number of a unit's type UUID: 1, 2, or 0 for neither.
uint32_t type_number(const uint8_t type[16])
{
    if (std::memcmp(type, vkl_vsu_type1, 16) == 0) return 1;
    if (std::memcmp(type, vkl_vsu_type2, 16) == 0) return 2;
    // No match is a value and not an error here; the info request turns it into its own error
    // code.
    return 0;
}

// Runs `op` on the unit of the caller's id record (its low 32 bits), with
// the block device held.
int on_unit(void* user, nand_dev* dev, int (*op)(vkl_vsu*))
{
    // The unit pointer found below is used only while this reference lives, so the reference must
    // stay in scope until op has returned.
    const vkl_ctl_bdev_ref ref(dev);
    if (!ref) return -ENODEV;
    varkel_ioctl_vsu_id rec;
    if (kvkl_copy_from_user(&rec, user, sizeof rec)) return -EFAULT;
    vkl_vsu* unit = nullptr;
    if (int rc = vkl_vsu_find_by_id(ref.get(), rec.id, &unit)) return rc;
    return op(unit);
}

}  // namespace

int vkl_ioctl_vsu_create(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    const vkl_ctl_bdev_ref ref(dev);
    vkl_bdev* bdev = ref.get();
    if (!bdev) return -ENODEV;
    varkel_ioctl_vsu_create rec;
    if (kvkl_copy_from_user(&rec, user, sizeof rec)) return -EFAULT;
    vkl_vsu_create_request req{};
    std::memcpy(req.uuid, rec.uuid, sizeof req.uuid);
    // Only 1 and 2 map to a type UUID; another number, such as 3, is refused before the manager is
    // called.
    if (rec.type == 1)
        std::memcpy(req.type, vkl_vsu_type1, sizeof req.type);
    else if (rec.type == 2)
        std::memcpy(req.type, vkl_vsu_type2, sizeof req.type);
    else
        return -EINVAL;
    req.sector_size = rec.sector_size;
    req.logical_base = VKL_VSU_BASE_NONE;
    req.logical_length = rec.sectors;
    req.min_reserve = rec.min_usable;
    req.max_allowance = rec.max_usable;
    vkl_vsu* unit = nullptr;
    if (int rc = vkl_vsu_create(bdev, &req, &unit)) return rc;
    // The id exists only once the unit does. The other fields still hold what the caller sent, so
    // the record goes back with just the id changed.
    rec.id = vkl_vsu_get_id(unit);
    return copy_out(user, &rec, sizeof rec);
}

int vkl_ctl_vsu_delete(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    return on_unit(user, dev, vkl_vsu_delete);
}

int vkl_ioctl_vsu_trim(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    return on_unit(user, dev, vkl_vsu_trim);
}

int vkl_ioctl_vsu_info(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    const vkl_ctl_bdev_ref ref(dev);
    vkl_bdev* bdev = ref.get();
    if (!bdev) return -ENODEV;
    varkel_ioctl_vsu_info rec;
    if (kvkl_copy_from_user(&rec, user, sizeof rec)) return -EFAULT;
    // A copy: a delete that comes meanwhile does not turn the answer into
    // a unit without type.
    vkl_vsu unit;
    if (int rc = vkl_vsu_copy_by_id(bdev, rec.id, &unit)) return rc;
    rec.type = type_number(unit.type);
    std::memcpy(rec.uuid, unit.uuid, sizeof rec.uuid);
    rec.sectors = unit.logical_length;
    rec.sector_size = unit.sector_size;
    // The record began as the caller's bytes, so this field has to be cleared explicitly or those
    // bytes would be returned in it.
    std::memset(rec.zero, 0, sizeof rec.zero);
    rec.min_reserve = unit.min_reserve;
    rec.max_allowed = unit.max_allowance;
    rec.base = unit.logical_base;
    // Checked before copy_out, so the caller's record stays as it was when the type has no number.
    if (!rec.type) return -talvex::EVSU_TYPE_UNNAMED;  // a type this request cannot name
    return copy_out(user, &rec, sizeof rec);
}

int vkl_ioctl_vsu_list(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    const vkl_ctl_bdev_ref ref(dev);
    vkl_bdev* bdev = ref.get();
    if (!bdev) return -ENODEV;
    varkel_ioctl_vsu_list rec;
    if (kvkl_copy_from_user(&rec, user, sizeof rec)) return -EFAULT;
    vkl_vsu_manager* m = bdev->vsu;
    if (!m) return -ENXIO;
    const bool from = rec.mode == VARKEL_VSU_LIST_FROM;
    // In the other mode the position is ignored, so this end marker ends only a continued listing.
    if (from && rec.position == ~0ull) return -ENOENT;
    bool found = false;
    // The table and its units are read under the manager's mutex. What the answer needs is put in
    // rec, so no unit pointer is used after the unlock and the user copy runs without the mutex.
    kvkl_fast_mutex_lock(&m->mutex);
    for (uint32_t i = 0; i < m->count && i < VKL_VSU_MAX; i++) {
        const vkl_vsu* u = m->table[i].unit;
        if (!u || u->state != VKL_VSU_ACTIVE || (from && u->logical_base < rec.position)) continue;
        rec.id = u->id;
        // The position is the end of this unit: base 128 and length 64 give 192. Sent back with
        // VARKEL_VSU_LIST_FROM, it passes over units whose base is below 192, this one included.
        rec.position = u->logical_base + u->logical_length;
        found = true;
        break;
    }
    kvkl_fast_mutex_unlock(&m->mutex);
    if (!found) return -ENOENT;
    return copy_out(user, &rec, sizeof rec);
}

int vkl_ioctl_vsu_status(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    const vkl_ctl_bdev_ref ref(dev);
    vkl_bdev* bdev = ref.get();
    if (!bdev) return -ENODEV;
    varkel_ioctl_vsu_status rec;
    if (kvkl_copy_from_user(&rec, user, sizeof rec)) return -EFAULT;
    // As in the info request, the answer comes from a copy of the unit, not from a pointer into
    // the table.
    vkl_vsu unit;
    if (int rc = vkl_vsu_copy_by_id(bdev, rec.id, &unit)) return rc;
    rec.used = unit.used;
    return copy_out(user, &rec, sizeof rec);
}
