// Virtual storage units of a cache-formatted card: up to 64 numbered
// units, each a window of the logical space (id x the maximum unit size on)
// with its UUID, type, reserves and a running count of its mapped sectors.
// Each unit is described by one descriptor sector at a fixed system address
// (slot k at VKL_VSU_DESCRIPTOR_BASE + k), so the units survive detach and
// attach. The manager exists while a cache-formatted card is attached.
//
// Locking: the manager's fast mutex guards the table, every unit's state and
// counts and the sum of reserves. Descriptor writes and the discard that
// cleans a new unit run outside it; the unit's state (creating, deleting)
// marks it meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/platform/services/kvkl_sync.h"

struct vkl_bdev;
struct kinfo_node;

constexpr uint32_t VKL_VSU_MAX = 64;
constexpr uint64_t VKL_VSU_DESCRIPTOR_BASE = 0xFFFFFFFAF5C000ull;
constexpr uint32_t VKL_VSU_MAGIC = 0x75090C49;
constexpr uint32_t VKL_VSU_VERSION = 2;
constexpr uint32_t VKL_VSU_DESCRIPTOR_SIZE = 144;
constexpr uint32_t VKL_VSU_EXPORT_BYTES = 104;
constexpr uint64_t VKL_VSU_BASE_NONE = ~0ull;

enum vkl_vsu_state : uint32_t {
    VKL_VSU_ACTIVE = 1,
    VKL_VSU_DELETED = 2,
    VKL_VSU_CREATING = 3,
    VKL_VSU_DELETING = 4,
};

// The type UUIDs as stored; 1 and 2 also name the old table's types.
extern const uint8_t vkl_vsu_type1[16];
extern const uint8_t vkl_vsu_type2[16];
extern const uint8_t vkl_vsu_type3[16];

struct vkl_vsu {
    uint32_t id;
    uint32_t state;  // vkl_vsu_state
    uint8_t type[16];
    uint8_t uuid[16];
    uint32_t sector_size;
    uint64_t logical_base;
    uint64_t logical_length;
    uint64_t min_reserve;
    uint64_t max_allowance;
    uint64_t descriptor_addr;
    uint64_t used;
    uint64_t evicted;
    uint8_t extension[32];
    kinfo_node* info;
    vkl_bdev* owner;
};

struct vkl_vsu_table_entry {
    uint64_t base;
    vkl_vsu* unit;
};

struct vkl_vsu_manager {
    kvkl_fast_mutex mutex;
    vkl_bdev* bdev;
    uint64_t reserved_sum;  // minimum reserves of the units in the table
    uint64_t max_unit_sectors;
    uint32_t count;
    vkl_vsu_table_entry table[VKL_VSU_MAX];  // ascending base
    kinfo_node* info;  // "VSU"
    bool migrated;
};

// Descriptor sector layout (the rest of the sector is zero).
struct vkl_vsu_descriptor {
    uint32_t magic;
    uint32_t version;
    uint32_t size;
    uint32_t rsvd12;
    uint32_t sector_size;
    uint32_t rsvd20;
    uint64_t rsvd24;
    uint8_t extension[32];
    uint8_t type[16];
    uint8_t uuid[16];
    uint64_t logical_base;
    uint64_t logical_length;
    uint64_t min_reserve;
    uint64_t max_allowance;
    uint64_t used;
    uint64_t rsvd136;
};
static_assert(sizeof(vkl_vsu_descriptor) == VKL_VSU_DESCRIPTOR_SIZE);
static_assert(offsetof(vkl_vsu_descriptor, type) == 64 && offsetof(vkl_vsu_descriptor, used) == 128);

// What the creator asks for (the storage-unit create request's record).
struct vkl_vsu_create_request {
    uint32_t flags;  // must be 0
    uint8_t uuid[16];
    uint8_t type[16];
    uint32_t sector_size;  // 0: the device's
    uint64_t logical_base;  // in: VKL_VSU_BASE_NONE or a wish; out: the assigned base
    uint64_t logical_length;  // 0: the maximum unit size
    uint64_t min_reserve;
    uint64_t max_allowance;
};

// The export record handed to the caching client (at least 104 bytes).
struct vkl_vsu_export {
    uint32_t rsvd0;
    uint8_t uuid[16];
    uint8_t type[16];
    uint32_t sector_size;
    uint64_t logical_base;
    uint64_t logical_length;
    uint64_t min_reserve;
    uint64_t max_allowance;
    uint8_t rsvd72[32];
};
static_assert(sizeof(vkl_vsu_export) == VKL_VSU_EXPORT_BYTES && offsetof(vkl_vsu_export, logical_base) == 40);

int vkl_vsu_manager_init(vkl_bdev* bdev);
void vkl_vsu_manager_fini(vkl_bdev* bdev);

int vkl_vsu_create(vkl_bdev* bdev, vkl_vsu_create_request* request, vkl_vsu** out);
int vkl_vsu_delete(vkl_vsu* unit);
int vkl_vsu_trim(vkl_vsu* unit);
int vkl_vsu_find_by_id(vkl_bdev* bdev, uint32_t id, vkl_vsu** out);
// A copy of the active unit `id`, taken in the same hold of the manager's
// mutex as the lookup: a delete comes wholly before it (-ENOENT) or after.
int vkl_vsu_copy_by_id(vkl_bdev* bdev, uint32_t id, vkl_vsu* out);
int vkl_vsu_find_by_uuid(vkl_bdev* bdev, const uint8_t uuid[16], vkl_vsu** out);
uint32_t vkl_vsu_get_id(vkl_vsu* unit);
uint64_t vkl_vsu_get_evicted(vkl_vsu* unit, uint64_t* out);
int vkl_vsu_export_info(vkl_vsu* unit, void* record, uint32_t length);
bool vkl_vsu_enough_reserved(vkl_bdev* bdev, uint64_t lba);
// The unit's used count, read under the mutex.
uint64_t vkl_vsu_used(vkl_vsu* unit);

// Table and descriptor helpers.
int vkl_vsu_alloc(vkl_vsu_manager* m, vkl_vsu_create_request* request, vkl_vsu** out);
void vkl_vsu_table_insert(vkl_vsu_manager* m, vkl_vsu* unit);
void vkl_vsu_free(vkl_vsu_manager* m, vkl_vsu* unit);
int vkl_vsu_persist(vkl_vsu* unit);
int vkl_vsu_persist_all(vkl_vsu_manager* m);
int vkl_vsu_table_load(vkl_vsu_manager* m);
int vkl_vsu_table_migrate(vkl_vsu_manager* m);
int vkl_vsu_mark_rescanned(vkl_bdev* bdev);
int vkl_vsu_info_nodes(vkl_vsu_manager* m, kinfo_node* device_dir);
int vkl_vsu_info_node(vkl_vsu* unit);
// Removes "VSU" and every unit's directory (the device's directory goes at
// detach before the manager); units created later get none.
void vkl_vsu_info_remove(vkl_vsu_manager* m);
int vkl_vsu_handle_info(void* value, uint32_t op, struct kinfo_access* rd, struct kinfo_access* wr);
int vkl_vsu_used_info(void* value, uint32_t op, struct kinfo_access* rd, struct kinfo_access* wr);

// UUID as text: the 16 stored bytes as hex pairs grouped 4-2-2-2-6 (37 bytes with the NUL).
void vkl_vsu_uuid_text(const uint8_t uuid[16], char (&text)[37]);
