// Virtual storage units: the table, creation and deletion, descriptors as
// system sectors, the migration of the older table kept in the persistent
// parameter store, accounting of mapped sectors, and the recount at attach.
#include "driver/blockdev/vkl_vsu.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/blockdev/vkl_pps.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "talvex/le_bytes.h"

// The known unit types. A loaded descriptor may carry any of the three, migration maps the older
// table's types 1 and 2 to the first two, and vkl_vsu_create accepts only the second.
const uint8_t vkl_vsu_type1[16] = {0x91, 0x7e, 0x7d, 0xbf, 0x06, 0x4b, 0x42, 0x22,
                                   0xa2, 0x6e, 0xf5, 0x7e, 0x21, 0xd7, 0x5a, 0x11};
const uint8_t vkl_vsu_type2[16] = {0x67, 0x19, 0x16, 0xda, 0x78, 0xa9, 0x4e, 0xdf,
                                   0x80, 0x57, 0x50, 0x48, 0x05, 0x8b, 0xe0, 0xae};
const uint8_t vkl_vsu_type3[16] = {0xe8, 0x13, 0xa2, 0x62, 0xbb, 0xfa, 0x44, 0xcc,
                                   0x9a, 0xb0, 0x29, 0x10, 0xf9, 0x85, 0x7a, 0x3c};

namespace {

constexpr uint32_t VSU_TAG = 0x5553564B;  // "KVSU"
// The older table's client and key, and the rescan marker's client.
constexpr uint8_t OLD_TABLE_CLIENT[16] = {0x0d, 0x06, 0x0e, 0x71, 0x06, 0xa6, 0x49, 0xda,
                                          0x91, 0xed, 0x65, 0x7b, 0x46, 0xbe, 0x72, 0xd1};
constexpr uint8_t RESCAN_MARKER_CLIENT[16] = {0x38, 0x47, 0x95, 0xc8, 0xf1, 0xb9, 0x59, 0x4f,
                                              0xc2, 0x8c, 0xa1, 0x26, 0x04, 0x3f, 0xba, 0x87};
constexpr uint32_t OLD_TABLE_VERSION = 3;
// Layout of the older table: a 16-byte head with the version at offset 0 and the entry count at 4,
// then 56-byte entries. An entry holds its in-use word at 0, type at 4, UUID at 8, length at 24,
// minimum reserve at 32, maximum allowance at 40 and used count at 48. The fields are read as
// little-endian.
constexpr uint32_t OLD_TABLE_HEAD = 16;
constexpr uint32_t OLD_TABLE_ENTRY = 56;

// A descriptor whose type is all zeros stands for a deleted unit: vkl_vsu_persist writes it for a
// unit being deleted, and vkl_vsu_table_load skips it.
const uint8_t k_zero_uuid[16] = {};

bool uuid_eq(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 16) == 0; }
bool type_known(const uint8_t* t)
{
    return uuid_eq(t, vkl_vsu_type1) || uuid_eq(t, vkl_vsu_type2) || uuid_eq(t, vkl_vsu_type3);
}

// Null until vkl_vsu_manager_init has succeeded and again once vkl_vsu_manager_fini has begun to
// tear down. Callers must handle that case, most of them with -ENXIO.
vkl_vsu_manager* manager_of(vkl_bdev* bdev) { return bdev ? bdev->vsu : nullptr; }
const char* name_of(vkl_vsu_manager* m) { return vkl_bdev_name(m->bdev); }

// Asks the metadata map, not the unit table, whether a descriptor sector is mapped. That way a
// slot counts as taken even when no unit in memory belongs to it, as after a failed creation.
bool slot_taken(vkl_bdev* bdev, uint64_t addr)
{
    struct cb {
        // A mapped sector stops the walk with -EAGAIN, which the caller sees as a nonzero result.
        // An empty one lets the walk end with 0.
        static int mapped(lrbtree_range*, void*, uint64_t, lrbtree_entry_rec*) { return -EAGAIN; }
        static int empty(lrbtree_range*, void*) { return 0; }
    };
    static const vkl_mdtree_range_callbacks k = {cb::mapped, cb::empty, nullptr};
    int rc = vkl_mdtree_enumerate(bdev->mdtree, lrbtree_range{addr, 1}, &k, nullptr, 0);
    // An error leaves the slot alone: it may hold a unit.
    return rc != 0 && rc != -ENOENT;
}

// The unit whose window holds `lba`, or the first whose end lies above it.
vkl_vsu* candidate(vkl_vsu_manager* m, uint64_t lba)
{
    // The table is sorted by base and the windows do not overlap, so the first unit that ends
    // above `lba` is the right one. The unit may still start above `lba` when that lies in a gap,
    // so callers compare with logical_base themselves.
    for (uint32_t i = 0; i < m->count; i++) {
        vkl_vsu* u = m->table[i].unit;
        if (u->logical_base + u->logical_length > lba) return u;
    }
    return nullptr;
}

// Closes the gap so that the table stays dense and sorted. With 5 records and the unit at index 1,
// the 3 records behind it move down and the old last place is cleared. The record's reserve is not
// taken out of reserved_sum here; undo_create does that.
void table_remove(vkl_vsu_manager* m, vkl_vsu* unit)
{
    for (uint32_t i = 0; i < m->count; i++) {
        if (m->table[i].unit != unit) continue;
        std::memmove(&m->table[i], &m->table[i + 1], (m->count - i - 1) * sizeof m->table[0]);
        m->count--;
        m->table[m->count] = {};
        return;
    }
}

void free_all(vkl_vsu_manager* m)
{
    for (uint32_t i = 0; i < m->count; i++) {
        // The information nodes point into the unit's own fields, so they must be gone before its
        // memory is. The units' directories also go before the parent directory that holds them.
        kinfo_remove_tree(&m->table[i].unit->info);
        kvkl_free(m->table[i].unit);
    }
    kinfo_remove_tree(&m->info);
    kvkl_fast_mutex_destroy(&m->mutex);
    kvkl_free(m);
}

// Adds up the lengths of the mapped ranges into the uint64_t behind `ctx`. Returning 0 keeps the
// walk going to the end of the window.
int count_mapped(lrbtree_range* range, void* ctx, uint64_t, lrbtree_entry_rec*)
{
    *static_cast<uint64_t*>(ctx) += range->length;
    return 0;
}
int skip_empty(lrbtree_range*, void*) { return 0; }
const vkl_mdtree_range_callbacks k_count = {count_mapped, skip_empty, nullptr};

// Undoes a creation that failed after its record entered the table.
void undo_create(vkl_vsu_manager* m, vkl_vsu* unit)
{
    // The record leaves the table under the mutex and is freed only afterwards, so a walk of the
    // table cannot meet a freed unit. The descriptor slot is not given back.
    kvkl_fast_mutex_lock(&m->mutex);
    m->reserved_sum -= unit->min_reserve;
    table_remove(m, unit);
    kvkl_fast_mutex_unlock(&m->mutex);
    vkl_vsu_free(m, unit);
}

}  // namespace

// Writes 36 characters and the terminator, which is why the buffer is exactly 37. The bytes are
// printed in array order, with no byte swapping in the first groups.
void vkl_vsu_uuid_text(const uint8_t u[16], char (&text)[37])
{
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

// ---- table -------------------------------------------------------------------

void vkl_vsu_table_insert(vkl_vsu_manager* m, vkl_vsu* unit)
{
    // Insertion also charges the unit's minimum reserve, so whoever removes or deletes a unit must
    // subtract it again. Once vkl_vsu_create can be running, the caller must hold the manager's
    // mutex.
    m->reserved_sum += unit->min_reserve;
    uint32_t at = 0;
    while (at < m->count && m->table[at].base <= unit->logical_base) at++;
    // Moves the records from the insertion point up by one. The table has room because a unit
    // occupies a descriptor slot of its own, and there are VKL_VSU_MAX slots.
    std::memmove(&m->table[at + 1], &m->table[at], (m->count - at) * sizeof m->table[0]);
    m->table[at] = {unit->logical_base, unit};
    m->count++;
}

// The unit must already be out of the table, since this neither searches for it nor adjusts
// reserved_sum.
void vkl_vsu_free(vkl_vsu_manager*, vkl_vsu* unit)
{
    if (!unit) return;
    kinfo_remove_tree(&unit->info);
    kvkl_free(unit);
}

// Checks the request, claims a free descriptor slot and enters a CREATING unit into the table. The
// caller holds the manager's mutex and must still trim the window, persist the descriptor and set
// the unit ACTIVE, or undo the creation.
int vkl_vsu_alloc(vkl_vsu_manager* m, vkl_vsu_create_request* req, vkl_vsu** out)
{
    vkl_bdev* bdev = m->bdev;
    for (uint32_t i = 0; i < m->count; i++) {
        vkl_vsu* u = m->table[i].unit;
        // Deleted units stay in the table until the manager is freed. The state test keeps their
        // UUIDs from blocking a new unit.
        if (u->state == VKL_VSU_ACTIVE && uuid_eq(u->uuid, req->uuid)) {
            kvkl_print("%s: Duplicate VSU ID\n", KVKL_LOG_VERBOSE, name_of(m));
            return -EEXIST;
        }
    }
    if (!type_known(req->type)) {
        char text[37];
        vkl_vsu_uuid_text(req->type, text);
        kvkl_print("%s: Unknown VSU type %s\n", KVKL_LOG_ERROR, name_of(m), text);
        return -EINVAL;
    }
    // The second test catches requests so large that the sum wraps. With 10 sectors reserved and a
    // request of 2^64 - 5, the sum wraps to 5 and passes the first test, but the request alone
    // exceeds the capacity.
    if (m->reserved_sum + req->min_reserve > bdev->log.params.capacity || req->min_reserve > bdev->log.params.capacity)
        return -EFBIG;
    uint32_t id = 0;
    while (id < VKL_VSU_MAX && slot_taken(bdev, VKL_VSU_DESCRIPTOR_BASE + id)) id++;
    if (id == VKL_VSU_MAX) return -ENOSPC;
    auto* unit = static_cast<vkl_vsu*>(kvkl_zalloc(sizeof(vkl_vsu), VSU_TAG));
    if (!unit) return -ENOMEM;
    // The slot stays taken from now on, whatever becomes of the unit.
    int64_t n = 0;
    // Claims the slot in the map before the unit exists anywhere else. A failure up to here only
    // has to free the memory, as nothing has entered the table or the reserve sum.
    int rc = vkl_mdtree_update(bdev->mdtree, lrbtree_range{VKL_VSU_DESCRIPTOR_BASE + id, 1}, 0, 0, &n, nullptr);
    if (rc) {
        kvkl_free(unit);
        return rc;
    }
    unit->id = id;
    unit->state = VKL_VSU_CREATING;
    std::memcpy(unit->type, req->type, 16);
    std::memcpy(unit->uuid, req->uuid, 16);
    unit->sector_size = req->sector_size;
    // The slot decides the window: unit n starts at n times max_unit_sectors. Whatever base the
    // request named is overwritten, so the caller can read the real one from the request.
    unit->logical_base = req->logical_base = uint64_t(id) * m->max_unit_sectors;
    unit->logical_length = req->logical_length;
    unit->min_reserve = req->min_reserve;
    unit->max_allowance = req->max_allowance;
    unit->descriptor_addr = VKL_VSU_DESCRIPTOR_BASE + id;
    unit->owner = bdev;
    vkl_vsu_table_insert(m, unit);
    *out = unit;
    return 0;
}

// ---- descriptors -------------------------------------------------------------

int vkl_vsu_persist(vkl_vsu* unit)
{
    vkl_bdev* bdev = unit->owner;
    const uint32_t ss = vkl_bdev_sector_size(bdev);
    // The descriptor has to fit into one sector, because a slot is exactly one sector.
    if (ss < sizeof(vkl_vsu_descriptor)) return -EINVAL;
    auto* sector = static_cast<uint8_t*>(kvkl_zalloc(ss, VSU_TAG));
    if (!sector) return -ENOMEM;
    vkl_vsu_descriptor d{};
    vkl_vsu_manager* m = bdev->vsu;
    // During migration the device has no manager yet and the unit is a local of the migrating
    // thread, so there is nothing to lock against.
    if (m) kvkl_fast_mutex_lock(&m->mutex);
    d.magic = VKL_VSU_MAGIC;
    d.version = VKL_VSU_VERSION;
    d.size = VKL_VSU_DESCRIPTOR_SIZE;
    d.sector_size = unit->sector_size;
    std::memcpy(d.extension, unit->extension, sizeof d.extension);
    // Writing a zero type is how a deletion becomes permanent. The rest of the descriptor stays
    // filled in, and the loader ignores it.
    std::memcpy(d.type, unit->state == VKL_VSU_DELETING ? k_zero_uuid : unit->type, 16);
    std::memcpy(d.uuid, unit->uuid, 16);
    d.logical_base = unit->logical_base;
    d.logical_length = unit->logical_length;
    d.min_reserve = unit->min_reserve;
    d.max_allowance = unit->max_allowance;
    d.used = unit->used;
    const uint64_t addr = unit->descriptor_addr;
    // The fields have been copied, so the mutex is released before the write and is not held
    // across device I/O.
    if (m) kvkl_fast_mutex_unlock(&m->mutex);
    std::memcpy(sector, &d, sizeof d);
    int rc = vkl_bdev_write_sectors_sync(bdev, addr, 1, sector);
    kvkl_free(sector);
    return rc;
}

// One failed write does not stop the others, so as many used counts as possible reach the card.
// The first error is the one returned.
int vkl_vsu_persist_all(vkl_vsu_manager* m)
{
    int first = 0;
    for (uint32_t i = 0; i < m->count; i++) {
        int rc = vkl_vsu_persist(m->table[i].unit);
        if (rc && !first) first = rc;
    }
    return first;
}

// Rebuilds the table from the descriptor slots. Some problems leave a unit out and turn the device
// read-only, while a corrupt descriptor ends the load with an error. Units inserted before such an
// error stay in the table for vkl_vsu_manager_init to free. No lock is taken because the manager
// is not published yet.
int vkl_vsu_table_load(vkl_vsu_manager* m)
{
    vkl_bdev* bdev = m->bdev;
    const char* name = name_of(m);
    const uint32_t ss = vkl_bdev_sector_size(bdev);
    if (ss < sizeof(vkl_vsu_descriptor)) return -EINVAL;
    auto* sector = static_cast<uint8_t*>(kvkl_zalloc(ss, VSU_TAG));
    if (!sector) return -ENOMEM;
    int rc = 0;
    for (uint32_t slot = 0; slot < VKL_VSU_MAX && rc == 0; slot++) {
        const uint64_t addr = VKL_VSU_DESCRIPTOR_BASE + slot;
        // A slot taken by a creation that never wrote its descriptor holds
        // no data: it stays taken, empty.
        if (!slot_taken(bdev, addr)) continue;
        // The buffer serves for all slots, so it is cleared to keep one slot's bytes out of the
        // next.
        std::memset(sector, 0, ss);
        rc = vkl_bdev_read_sectors_sync(bdev, addr, 1, sector);
        if (rc) break;
        vkl_vsu_descriptor d;
        std::memcpy(&d, sector, sizeof d);
        if (d.magic == 0) continue;
        if (d.magic != VKL_VSU_MAGIC) {
            kvkl_print("%s: Corrupt VSU descriptor block %llu: invalid magic\n", KVKL_LOG_ERROR, name,
                       static_cast<unsigned long long>(slot));
            rc = -EINVAL;
            break;
        }
        if (d.version != VKL_VSU_VERSION) {
            kvkl_print("%s: VSU descriptor too new (%d) for this software.  Attaching read-only\n", KVKL_LOG_VERBOSE,
                       name, int(d.version));
            // A descriptor of another version is still loaded, but its size field is not checked.
            // The later checks on type, sector size, UUID and range apply to it as well.
            vkl_bdev_set_read_only(bdev);
        } else if (d.size != VKL_VSU_DESCRIPTOR_SIZE) {
            kvkl_print("%s: Corrupt VSU descriptor block %llu: invalid size\n", KVKL_LOG_ERROR, name,
                       static_cast<unsigned long long>(slot));
            rc = -EINVAL;
            break;
        }
        // A deleted unit's slot. This test must come before type_known, which would refuse the
        // zero type and fail the whole load.
        if (uuid_eq(d.type, k_zero_uuid)) continue;
        if (!type_known(d.type)) {
            char text[37];
            vkl_vsu_uuid_text(d.type, text);
            kvkl_print("%s: Unknown VSU type %s in descriptor at %llu\n", KVKL_LOG_ERROR, name, text,
                       static_cast<unsigned long long>(addr));
            rc = -EINVAL;
            break;
        }
        if (d.sector_size != ss) {
            kvkl_print("%s: Differing VSU sector sizes not supported yet.  VSU: %d device: %d\n", KVKL_LOG_ERROR, name,
                       int(d.sector_size), int(ss));
            kvkl_print("%s: Not all VSUs may be available\n", KVKL_LOG_ERROR, name);
            vkl_bdev_set_read_only(bdev);
            continue;
        }
        bool duplicate = false;
        for (uint32_t i = 0; i < m->count; i++)
            duplicate |= m->table[i].unit->state == VKL_VSU_ACTIVE && uuid_eq(m->table[i].unit->uuid, d.uuid);
        // A window that leaves the unit's own slot, or one a loaded unit
        // already covers, cannot be trusted either.
        const uint64_t base = uint64_t(slot) * m->max_unit_sectors;
        if (duplicate) {
            kvkl_print("%s: Duplicate VSU ids found\n", KVKL_LOG_ERROR, name);
            kvkl_print("%s: Not all VSUs may be available\n", KVKL_LOG_ERROR, name);
            vkl_bdev_set_read_only(bdev);
            continue;
        }
        if (d.logical_base != base || d.logical_length > m->max_unit_sectors) {
            kvkl_print("%s: Corrupt VSU descriptor block %llu: invalid range\n", KVKL_LOG_ERROR, name,
                       static_cast<unsigned long long>(slot));
            rc = -EINVAL;
            break;
        }
        auto* unit = static_cast<vkl_vsu*>(kvkl_zalloc(sizeof(vkl_vsu), VSU_TAG));
        if (!unit) {
            rc = -ENOMEM;
            break;
        }
        unit->id = slot;
        unit->state = VKL_VSU_ACTIVE;
        std::memcpy(unit->type, d.type, 16);
        std::memcpy(unit->uuid, d.uuid, 16);
        std::memcpy(unit->extension, d.extension, sizeof d.extension);
        unit->sector_size = d.sector_size;
        unit->logical_base = d.logical_base;
        unit->logical_length = d.logical_length;
        unit->min_reserve = d.min_reserve;
        unit->max_allowance = d.max_allowance;
        // The stored count is a starting value. vkl_vsu_manager_init replaces it with a fresh
        // count unless the device was loaded clean and nothing was migrated.
        __atomic_store_n(&unit->used, d.used, __ATOMIC_RELAXED);
        unit->descriptor_addr = addr;
        unit->owner = bdev;
        vkl_vsu_table_insert(m, unit);
    }
    kvkl_free(sector);
    return rc;
}

// Turns the older table in the parameter store into descriptor sectors. It runs before
// vkl_vsu_table_load, which then finds the migrated units like any others.
int vkl_vsu_table_migrate(vkl_vsu_manager* m)
{
    vkl_bdev* bdev = m->bdev;
    const char* name = name_of(m);
    uint32_t client = 0;
    int rc = vkl_pps_client_lookup(bdev, OLD_TABLE_CLIENT, &client);
    // No store, or no such client: nothing to migrate.
    if (rc == -ENOENT || rc == -EEXIST) return 0;
    if (rc) return rc;
    const vkl_pps_key key{{uint16_t(client), 1, 0, 1}};
    uint32_t size = 0;
    // Asks for the size only: with no buffer, a stored value answers -EFBIG and sets `size`.
    rc = vkl_pps_get(bdev, &key, nullptr, 0, &size);
    if (rc == -ENOENT) return 0;
    if (rc == 0)
        size = 0;  // an empty value
    else if (rc != -EFBIG)
        return rc;
    // The smallest table accepted is a head and one entry, 72 bytes. This also ensures that the
    // head can be read from the buffer below.
    if (size < OLD_TABLE_HEAD + OLD_TABLE_ENTRY) return -EINVAL;
    auto* buf = static_cast<uint8_t*>(kvkl_zalloc(size, VSU_TAG));
    if (!buf) return -ENOMEM;
    rc = vkl_pps_get(bdev, &key, buf, size, &size);
    const uint32_t version = le::get32(buf), count = le::get32(buf + 4);
    // The count is limited and then checked against the real size before an entry is touched: 3
    // entries need 3 * 56 + 16 = 184 bytes.
    if (rc == 0 && (version != OLD_TABLE_VERSION || count > VKL_VSU_MAX ||
                    uint64_t(size) < uint64_t(count) * OLD_TABLE_ENTRY + OLD_TABLE_HEAD)) {
        kvkl_print("%s: Invalid PPS VSU table header\n", KVKL_LOG_ERROR, name);
        rc = -EINVAL;
    }
    for (uint32_t i = 0; rc == 0 && i < count; i++) {
        const uint8_t* e = buf + OLD_TABLE_HEAD + i * OLD_TABLE_ENTRY;
        // An entry that is not in use is skipped but keeps its index, so the units behind it still
        // get the slots and bases that go with their own positions.
        if (le::get32(e) != 1) continue;
        const uint32_t type = le::get32(e + 4);
        if (type != 1 && type != 2) {
            kvkl_print("%s: Unknown VSU type %d\n", KVKL_LOG_ERROR, name, int(type));
            rc = -EINVAL;
            break;
        }
        vkl_vsu unit{};
        unit.id = i;
        unit.state = VKL_VSU_ACTIVE;
        std::memcpy(unit.type, type == 1 ? vkl_vsu_type1 : vkl_vsu_type2, 16);
        std::memcpy(unit.uuid, e + 8, 16);
        unit.sector_size = vkl_bdev_sector_size(bdev);
        unit.logical_base = uint64_t(i) * m->max_unit_sectors;
        unit.logical_length = le::get64(e + 24);
        unit.min_reserve = le::get64(e + 32);
        unit.max_allowance = le::get64(e + 40);
        unit.used = le::get64(e + 48);
        unit.descriptor_addr = VKL_VSU_DESCRIPTOR_BASE + i;
        unit.owner = bdev;
        // The manager is not the device's yet: the write takes no lock.
        rc = vkl_vsu_persist(&unit);
        if (rc) kvkl_print("%s: Failed to persist VSU descriptor\n", KVKL_LOG_ERROR, name);
    }
    kvkl_free(buf);
    if (rc) return rc;
    // The old table goes only after the descriptors are written. If the migration fails midway,
    // the table is still there and the next attach repeats it, writing the same units to the same
    // slots.
    rc = vkl_pps_delete(bdev, &key);
    if (rc) {
        kvkl_print("%s: Failed to remove PPS VSU table\n", KVKL_LOG_ERROR, name);
        return rc;
    }
    // Makes vkl_vsu_manager_init recount the used sectors even after a clean load.
    m->migrated = true;
    return 0;
}

// ---- manager -----------------------------------------------------------------

int vkl_vsu_manager_init(vkl_bdev* bdev)
{
    auto* m = static_cast<vkl_vsu_manager*>(kvkl_zalloc(sizeof(vkl_vsu_manager), VSU_TAG));
    if (!m) return -ENOMEM;
    kvkl_fast_mutex_init(&m->mutex);
    m->bdev = bdev;
    const vkl_log_info& p = bdev->log.params;
    // Formats with a sparse address space divide 2^48 sectors among the units; others divide the
    // capacity.
    const uint64_t space = (p.cache_format || p.sparse_format) ? (1ull << 48) : p.capacity;
    // The mask rounds the share down to a multiple of 2^20 sectors. A quotient of 0x1234567, for
    // example, becomes 0x1200000.
    m->max_unit_sectors = (space / VKL_VSU_MAX) & 0x03FFFFFFFFF00000ull;
    int rc = vkl_vsu_table_migrate(m);
    if (!rc) rc = vkl_vsu_table_load(m);
    // The stored counts are kept only when the checkpoint was clean and no table was migrated. In
    // the other cases the map is walked for the active units.
    if (!rc && !((bdev->flags.load(std::memory_order_acquire) & VKL_BDEV_CLEAN_LOAD) && !m->migrated)) {
        // The stored counts may be stale: count again from the map.
        for (uint32_t i = 0; i < m->count && !rc; i++) {
            vkl_vsu* u = m->table[i].unit;
            if (u->state != VKL_VSU_ACTIVE) continue;
            uint64_t used = 0;
            rc = vkl_mdtree_enumerate(bdev->mdtree, lrbtree_range{u->logical_base, u->logical_length}, &k_count, &used,
                                      VKL_MDTREE_ENUM_COALESCE);
            // -ENOENT means that the map has nothing in the window, which is a count of 0 and not
            // a failure.
            if (rc == -ENOENT) rc = 0;
            __atomic_store_n(&u->used, used, __ATOMIC_RELAXED);
        }
    }
    if (rc) {
        free_all(m);
        return rc;
    }
    // Published once the table is complete. Until then the operations that look up the manager
    // through the device find none. It must also precede the information nodes, because
    // vkl_vsu_info_node finds the manager through the device.
    bdev->vsu = m;
    if (bdev->info_dir) vkl_vsu_info_nodes(m, bdev->info_dir);
    return 0;
}

void vkl_vsu_manager_fini(vkl_bdev* bdev)
{
    vkl_vsu_manager* m = bdev->vsu;
    if (!m) return;
    // The used counts stand for the next attach that loads a clean checkpoint.
    vkl_vsu_persist_all(m);
    // Cleared after the persist, which takes the mutex through this pointer, and before the memory
    // goes, so that later calls get -ENXIO.
    bdev->vsu = nullptr;
    free_all(m);
}

// ---- operations ----------------------------------------------------------------

int vkl_vsu_create(vkl_bdev* bdev, vkl_vsu_create_request* req, vkl_vsu** out)
{
    vkl_vsu_manager* m = manager_of(bdev);
    if (!m) return -ENXIO;
    if (req->flags) return -talvex::EVSU_UNKNOWN_FLAGS;
    const uint32_t ss = vkl_bdev_sector_size(bdev);
    if (req->sector_size == 0) req->sector_size = ss;
    if (req->logical_length == 0) req->logical_length = m->max_unit_sectors;
    if (!uuid_eq(req->type, vkl_vsu_type2) || req->sector_size != ss) return -EINVAL;
    if (req->logical_length > m->max_unit_sectors) {
        kvkl_print("%s: Attempt to create device of size %llu which is larger than the max VSU size of %llu\n",
                   KVKL_LOG_VERBOSE, name_of(m), static_cast<unsigned long long>(req->logical_length),
                   static_cast<unsigned long long>(m->max_unit_sectors));
        return -EFBIG;
    }
    vkl_vsu* unit = nullptr;
    kvkl_fast_mutex_lock(&m->mutex);
    int rc = 0;
    if (req->logical_base != VKL_VSU_BASE_NONE) {
        const uint64_t rb = req->logical_base, re = rb + req->logical_length;
        for (uint32_t i = 0; i < m->count && !rc; i++) {
            const vkl_vsu* u = m->table[i].unit;
            if (u->logical_base <= re && rb <= u->logical_base + u->logical_length) rc = -EINVAL;
        }
    }
    if (!rc) rc = vkl_vsu_alloc(m, req, &unit);
    kvkl_fast_mutex_unlock(&m->mutex);
    if (rc) return rc;
    // The window is trimmed before the descriptor is written, so a new unit is not recorded on the
    // card while old data is still mapped in it. Both steps run without the mutex, which
    // vkl_vsu_persist takes for itself.
    rc = vkl_vsu_trim(unit);
    if (rc) {
        kvkl_print("%s: Failed to clean VSU region\n", KVKL_LOG_VERBOSE, name_of(m));
        undo_create(m, unit);
        return rc;
    }
    rc = vkl_vsu_persist(unit);
    if (rc) {
        kvkl_print("%s: Failed to persist new VSU\n", KVKL_LOG_VERBOSE, name_of(m));
        undo_create(m, unit);
        return rc;
    }
    kvkl_fast_mutex_lock(&m->mutex);
    if (out) *out = unit;
    // A failure to make the nodes is ignored: the unit works without them.
    vkl_vsu_info_node(unit);
    unit->state = VKL_VSU_ACTIVE;
    kvkl_fast_mutex_unlock(&m->mutex);
    return 0;
}

// Deletes in two steps around the descriptor write. The record stays in the table until the
// manager is freed, so pointers handed out earlier remain readable. The unit's sectors are not
// discarded here.
int vkl_vsu_delete(vkl_vsu* unit)
{
    vkl_vsu_manager* m = unit ? manager_of(unit->owner) : nullptr;
    if (!m) return -ENXIO;
    kvkl_fast_mutex_lock(&m->mutex);
    if (unit->state != VKL_VSU_ACTIVE) {
        kvkl_fast_mutex_unlock(&m->mutex);
        return -ENOENT;
    }
    // From here lookups no longer find the unit and a second delete gets -ENOENT. The state also
    // makes vkl_vsu_persist write the zero type.
    unit->state = VKL_VSU_DELETING;
    kvkl_fast_mutex_unlock(&m->mutex);
    int rc = vkl_vsu_persist(unit);
    if (rc) return rc;
    kvkl_fast_mutex_lock(&m->mutex);
    // The reserve is released only once the deletion is on the card.
    m->reserved_sum -= unit->min_reserve;
    unit->state = VKL_VSU_DELETED;
    // vkl_vsu_manager_fini persists deleted units too, and by then the state is no longer
    // DELETING. Without the cleared type, that write would bring the unit back at the next attach.
    std::memset(unit->type, 0, sizeof unit->type);
    kvkl_fast_mutex_unlock(&m->mutex);
    kinfo_remove_tree(&unit->info);
    return 0;
}

int vkl_vsu_trim(vkl_vsu* unit)
{
    return vkl_bdev_discard(unit->owner, nullptr, unit->logical_base, unit->logical_length, nullptr, 0, 1);
}

namespace {

// The active unit `id`, or none; under the manager's mutex.
vkl_vsu* active_by_id(vkl_vsu_manager* m, uint32_t id)
{
    for (uint32_t i = 0; i < m->count; i++) {
        vkl_vsu* u = m->table[i].unit;
        if (u->id == id && u->state == VKL_VSU_ACTIVE) return u;
    }
    return nullptr;
}

}  // namespace

// Hands out the table's own unit, whose state may change as soon as the mutex is released. On
// failure `out` is left untouched.
int vkl_vsu_find_by_id(vkl_bdev* bdev, uint32_t id, vkl_vsu** out)
{
    vkl_vsu_manager* m = manager_of(bdev);
    if (!m) return -ENXIO;
    kvkl_fast_mutex_lock(&m->mutex);
    vkl_vsu* u = active_by_id(m, id);
    if (u) *out = u;
    kvkl_fast_mutex_unlock(&m->mutex);
    return u ? 0 : -ENOENT;
}

// Gives a snapshot taken under the mutex, for callers that need consistent fields. The copied
// `info` still belongs to the unit in the table and must not be removed through the copy.
int vkl_vsu_copy_by_id(vkl_bdev* bdev, uint32_t id, vkl_vsu* out)
{
    vkl_vsu_manager* m = manager_of(bdev);
    if (!m) return -ENXIO;
    kvkl_fast_mutex_lock(&m->mutex);
    const vkl_vsu* u = active_by_id(m, id);
    if (u) *out = *u;
    kvkl_fast_mutex_unlock(&m->mutex);
    return u ? 0 : -ENOENT;
}

int vkl_vsu_find_by_uuid(vkl_bdev* bdev, const uint8_t uuid[16], vkl_vsu** out)
{
    vkl_vsu_manager* m = manager_of(bdev);
    if (!m) return -ENXIO;
    int rc = -ENOENT;
    kvkl_fast_mutex_lock(&m->mutex);
    for (uint32_t i = 0; i < m->count; i++) {
        vkl_vsu* u = m->table[i].unit;
        if (u->state == VKL_VSU_ACTIVE && uuid_eq(u->uuid, uuid)) {
            *out = u;
            rc = 0;
            break;
        }
    }
    kvkl_fast_mutex_unlock(&m->mutex);
    return rc;
}

uint32_t vkl_vsu_get_id(vkl_vsu* unit) { return unit->id; }

uint64_t vkl_vsu_get_evicted(vkl_vsu* unit, uint64_t* out)
{
    vkl_vsu_manager* m = manager_of(unit->owner);
    if (m) kvkl_fast_mutex_lock(&m->mutex);
    // Unlike the used count, this field is updated with a plain addition, so the mutex is what
    // makes the read consistent.
    const uint64_t v = unit->evicted;
    if (m) kvkl_fast_mutex_unlock(&m->mutex);
    if (out) *out = v;
    return v;
}

uint64_t vkl_vsu_used(vkl_vsu* unit)
{
    vkl_vsu_manager* m = manager_of(unit->owner);
    if (m) kvkl_fast_mutex_lock(&m->mutex);
    const uint64_t v = unit->used;
    if (m) kvkl_fast_mutex_unlock(&m->mutex);
    return v;
}

int vkl_vsu_export_info(vkl_vsu* unit, void* record, uint32_t length)
{
    if (length < VKL_VSU_EXPORT_BYTES) return -E2BIG;
    // Zeroed first, so that bytes not set below do not carry stack contents to the caller.
    vkl_vsu_export e{};
    std::memcpy(e.uuid, unit->uuid, 16);
    std::memcpy(e.type, unit->type, 16);
    e.sector_size = unit->sector_size;
    e.logical_base = unit->logical_base;
    e.logical_length = unit->logical_length;
    e.min_reserve = unit->min_reserve;
    e.max_allowance = unit->max_allowance;
    std::memcpy(record, &e, sizeof e);
    return 0;
}

// Applies a change in mapped sectors to the unit holding `first`. System sectors and units that
// are not active are not accounted, and both give 0.
int vkl_vsu_account_sectors(vkl_vsu_manager* m, uint64_t first, uint64_t count, int64_t delta, uint32_t drop)
{
    if (!m) return -ENXIO;
    if (first >= VKL_SYSTEM_SECTOR_BASE) return 0;
    int rc = 0;
    kvkl_fast_mutex_lock(&m->mutex);
    vkl_vsu* u = candidate(m, first);
    if (u && u->state == VKL_VSU_ACTIVE) {
        // Compares with the distance to the window's end, so that first + count cannot overflow.
        // For a window of 1000 to 1100 and first 1090, a count of 10 fits and 11 gives -EINVAL.
        if (first < u->logical_base || count > u->logical_base + u->logical_length - first) {
            rc = -EINVAL;
        } else {
            // The cast lets one unsigned addition handle both signs: a delta of -8 adds 2^64 - 8,
            // which lowers the count by 8. With `drop` set, the same 8 sectors are added to
            // `evicted`.
            __atomic_fetch_add(&u->used, uint64_t(delta), __ATOMIC_RELAXED);
            if (drop && delta < 0) u->evicted += uint64_t(-delta);
        }
    }
    kvkl_fast_mutex_unlock(&m->mutex);
    return rc;
}

// Refuses a range that lies partly inside an active unit's window. One that is wholly inside or
// touches no window passes, as do system sectors and devices without a manager.
int vkl_vsu_check_range(vkl_vsu_manager* m, uint64_t first, uint64_t count)
{
    if (!m || first >= VKL_SYSTEM_SECTOR_BASE || count == 0) return 0;
    int rc = 0;
    kvkl_fast_mutex_lock(&m->mutex);
    // The range may start in a gap between windows and still reach one.
    for (uint32_t i = 0; i < m->count && !rc; i++) {
        const vkl_vsu* u = m->table[i].unit;
        if (u->state != VKL_VSU_ACTIVE) continue;
        const uint64_t ub = u->logical_base, ue = ub + u->logical_length;
        // Tests first + count > ub without forming the sum. For a window starting at 1000 and
        // first 990, a count of 10 does not touch it (990 > 990 is false), while 11 does (990 >
        // 989) and is then refused for starting below the window.
        const bool touches = first < ue && (count > ub || first > ub - count);
        if (touches && (first < ub || count > ue - first)) rc = -EINVAL;
    }
    kvkl_fast_mutex_unlock(&m->mutex);
    return rc;
}

// Tells whether the unit holding `lba` has at least its minimum reserve mapped. Sectors outside an
// active unit have no reserve to meet, so the answer is true.
bool vkl_vsu_enough_reserved(vkl_bdev* bdev, uint64_t lba)
{
    vkl_vsu_manager* m = manager_of(bdev);
    if (!m || lba >= VKL_SYSTEM_SECTOR_BASE) return true;
    bool enough = true;
    kvkl_fast_mutex_lock(&m->mutex);
    vkl_vsu* u = candidate(m, lba);
    if (u && u->state == VKL_VSU_ACTIVE && lba >= u->logical_base) enough = u->used >= u->min_reserve;
    kvkl_fast_mutex_unlock(&m->mutex);
    return enough;
}

// After a load that was not clean, stores the value 1 for each active unit under the marker's
// client id and the unit's own client id. It stops at the first store error.
int vkl_vsu_mark_rescanned(vkl_bdev* bdev)
{
    vkl_vsu_manager* m = manager_of(bdev);
    if (!m || (bdev->flags.load(std::memory_order_acquire) & VKL_BDEV_CLEAN_LOAD) || !vkl_pps_is_ready(bdev)) return 0;
    uint32_t marker = 0;
    int rc = vkl_pps_client_open(bdev, RESCAN_MARKER_CLIENT, &marker);
    if (rc) return rc;
    uint8_t uuids[VKL_VSU_MAX][16];
    uint32_t n = 0;
    // The UUIDs are copied out so that the store, which does its own locking and device I/O, is
    // called without the manager's mutex.
    kvkl_fast_mutex_lock(&m->mutex);
    for (uint32_t i = 0; i < m->count; i++)
        if (m->table[i].unit->state == VKL_VSU_ACTIVE) std::memcpy(uuids[n++], m->table[i].unit->uuid, 16);
    kvkl_fast_mutex_unlock(&m->mutex);
    const uint32_t one = 1;
    for (uint32_t i = 0; i < n && !rc; i++) {
        uint32_t client = 0;
        rc = vkl_pps_client_open(bdev, uuids[i], &client);
        if (rc) break;
        // The casts lose nothing, because client ids end at 65,530.
        const vkl_pps_key key{{uint16_t(marker), uint16_t(client), 0, 1}};
        rc = vkl_pps_set(bdev, &key, &one, sizeof one);
    }
    return rc;
}

// ---- information nodes ---------------------------------------------------------

int vkl_vsu_handle_info(void* value, uint32_t op, kinfo_access* rd, kinfo_access*)
{
    if (op != KINFO_ACCESS_READ || !rd || rd->length < 4) return -EINVAL;
    // The id is set before the unit enters the table and does not change afterwards, so no lock is
    // needed.
    const uint32_t id = static_cast<vkl_vsu*>(value)->id;
    std::memcpy(rd->buf, &id, 4);
    return 0;
}

// The used count moves under the manager's mutex, which is not taken under
// the info tree's (the nodes are made under the manager's): the node reads
// it atomically, as its writers store it.
int vkl_vsu_used_info(void* value, uint32_t op, kinfo_access* rd, kinfo_access*)
{
    if (op != KINFO_ACCESS_READ || !rd || rd->length < 8) return -EINVAL;
    const uint64_t used = __atomic_load_n(&static_cast<vkl_vsu*>(value)->used, __ATOMIC_RELAXED);
    std::memcpy(rd->buf, &used, 8);
    return 0;
}

// Makes the unit's directory, named by its UUID, and its value nodes. It does nothing when the
// directory exists or the manager has none to put it in. The callers hold the manager's mutex.
int vkl_vsu_info_node(vkl_vsu* unit)
{
    vkl_vsu_manager* m = manager_of(unit->owner);
    if (!m || !m->info || unit->info) return 0;
    char text[37];
    vkl_vsu_uuid_text(unit->uuid, text);
    int rc = kinfo_mkdir(m->info, text, &unit->info);
    if (rc) return rc;
    kinfo_create_value_node(unit->info, "phys_usage", KINFO_TYPE_UINT64, KINFO_MODE_RO_ALL, unit, 8, vkl_vsu_used_info,
                            nullptr);
    struct row {
        const char* name;
        uint64_t* value;
    };
    const row rows[] = {{"logical-base", &unit->logical_base},
                        {"logical-len", &unit->logical_length},
                        {"phys_min_reserved_sectors", &unit->min_reserve},
                        {"phys_max_allowed_sectors", &unit->max_allowance}};
    // These nodes have no handler and are given the address of the unit's field itself, so the
    // unit must outlive them.
    for (const row& r : rows)
        kinfo_create_value_node(unit->info, r.name, KINFO_TYPE_UINT64, KINFO_MODE_RO_ALL, r.value, 8, nullptr, nullptr);
    kinfo_create_value_node(unit->info, "handle", KINFO_TYPE_UINT32, KINFO_MODE_RO_ALL, unit, 4, vkl_vsu_handle_info,
                            nullptr);
    return 0;
}

int vkl_vsu_info_nodes(vkl_vsu_manager* m, kinfo_node* device_dir)
{
    // Under the mutex: a unit created meanwhile gets its directory once.
    kvkl_fast_mutex_lock(&m->mutex);
    int rc = m->info ? 0 : kinfo_mkdir(device_dir, "VSU", &m->info);
    for (uint32_t i = 0; !rc && i < m->count; i++)
        if (m->table[i].unit->state == VKL_VSU_ACTIVE) vkl_vsu_info_node(m->table[i].unit);
    kvkl_fast_mutex_unlock(&m->mutex);
    return rc;
}

void vkl_vsu_info_remove(vkl_vsu_manager* m)
{
    kvkl_fast_mutex_lock(&m->mutex);
    // The units' directories lie inside the manager's, so they are removed first, while their
    // parent still exists.
    for (uint32_t i = 0; i < m->count; i++) kinfo_remove_tree(&m->table[i].unit->info);
    kinfo_remove_tree(&m->info);
    kvkl_fast_mutex_unlock(&m->mutex);
}
