// Persistent parameter store (see vkl_pps.h).
#include "driver/blockdev/vkl_pps.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "talvex/le_bytes.h"

// Entries go to flash and come back by plain memcpy, so these offsets are the stored format as
// well as the one in memory. The value starts at byte 14, which is not a multiple of 8, so 64-bit
// numbers in it are read and written through le::get64 and le::put64.
static_assert(offsetof(vkl_pps_entry, length) == 8);
static_assert(offsetof(vkl_pps_entry, kind) == 12);
static_assert(offsetof(vkl_pps_entry, value) == 14);
// The enumeration record is filled here and handed back by the caller for the next step, so its
// offsets have to stay the same on both sides.
static_assert(offsetof(vkl_pps_enum, out_client) == 8);
static_assert(offsetof(vkl_pps_enum, out_part_c) == 14);
static_assert(offsetof(vkl_pps_enum, out_length) == 16);
static_assert(offsetof(vkl_pps_enum, position) == 20);
static_assert(offsetof(vkl_pps_enum, cursor) == 24);
static_assert(offsetof(vkl_pps_enum, range_end) == 32);

namespace {

constexpr uint32_t PPS_TAG = kvkl_tag("VPPS");

// One run of free sectors. The list is sorted by start, its runs do not overlap, and runs that
// touch are joined on release. A run whose count drops to zero is unlinked.
struct pps_extent {
    pps_extent* next;
    uint64_t start;
    uint64_t count;
};

// The parameter index in memory: an array of entries in strictly ascending key order, searched by
// bisection. The store's own system entries and the client registrations sit in the same array as
// the values, and count includes them.
struct pps_index {
    uint32_t version;
    // Guards the entries, count and capacity. Code that holds both locks takes the device's store
    // mutex first and this one second.
    kvkl_fast_mutex lock;
    uint32_t count;
    uint32_t capacity;  // entries
    uint32_t bytes;  // allocated
    uint32_t body_bytes;  // 24: an entry past its key
    uint32_t sector_size;
    vkl_pps_entry* entries;
};

}  // namespace

// State of one device's store. The region holds index copy 0, then index copy 1, then the sectors
// of the values. Sector numbers here are device sectors, not offsets into the region.
struct vkl_pps_store {
    uint32_t format;
    uint64_t region_start;
    uint64_t region_size;
    // Set once the index and the free list are complete. While it is 0, ready_store returns null
    // and the public operations refuse to work on the store.
    uint8_t ready;
    // The next index write goes to the other copy, so the last good one stays on flash while its
    // successor is written.
    uint32_t current;  // copy written last
    // Sequence number for the next index write. It moves on only after a write succeeds, and
    // attach uses it to tell which copy is newer.
    uint64_t next_sequence;
    uint64_t copy_start[2];
    // Size of each copy, equal to the distance between the two starts. The values begin at
    // region_start + 2 * copy_sectors.
    uint64_t copy_sectors;
    pps_index* index;
    pps_extent* free_list;
    // Sum of the counts of the free runs. A request no larger than this can still fail, because a
    // value needs one unbroken run.
    uint64_t free_sectors;
    uint32_t sector_size;
    vkl_bdev* bdev;
};

namespace {

// Rounds up: 5000 bytes in sectors of 4096 give 9095 / 4096 = 2. Zero gives 0; b must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

uint16_t key_client(uint64_t key) { return static_cast<uint16_t>(key >> 48); }
// True for keys whose top 16 bits lie outside the client range, which is where the store keeps its
// own entries. Enumeration skips them.
bool internal_key(uint64_t key)
{
    uint32_t c = key_client(key);
    return c < VKL_PPS_CLIENT_FIRST || c > VKL_PPS_CLIENT_LAST;
}
// part[0] lands in the top 16 bits, part[1] in the next 16 and part[3] at the bottom. part[2] does
// not enter the key, so two keys that differ only there name the same value.
uint64_t make_key(const vkl_pps_key* k)
{
    return static_cast<uint64_t>(k->part[0]) << 48 | static_cast<uint64_t>(k->part[1]) << 32 | k->part[3];
}

// Builds a start or end marker: 8 bytes of fixed text followed by the sequence number. Both
// markers of one index write carry the same number, and probe_copy compares them.
vkl_pps_entry marker(uint64_t key, uint64_t text, uint64_t sequence)
{
    vkl_pps_entry e{};
    e.key = key;
    e.length = 16;
    e.kind = VKL_PPS_KIND_MARKER;
    le::put64(e.value, text);
    le::put64(e.value + 8, sequence);
    return e;
}

// ---- index -------------------------------------------------------------------

pps_index* index_new(uint32_t sector_size)
{
    auto* ix = static_cast<pps_index*>(kvkl_zalloc(sizeof(pps_index), PPS_TAG));
    if (!ix) return nullptr;
    ix->entries = static_cast<vkl_pps_entry*>(kvkl_zalloc(sector_size, PPS_TAG));
    if (!ix->entries) {
        kvkl_free(ix);
        return nullptr;
    }
    ix->version = VKL_PPS_INDEX_VERSION;
    kvkl_fast_mutex_init(&ix->lock);
    ix->bytes = sector_size;
    ix->capacity = sector_size / VKL_PPS_ENTRY_BYTES;
    ix->body_bytes = VKL_PPS_ENTRY_BYTES - 8;
    ix->sector_size = sector_size;
    return ix;
}

void index_free(pps_index* ix)
{
    if (!ix) return;
    kvkl_fast_mutex_destroy(&ix->lock);
    kvkl_free(ix->entries);
    kvkl_free(ix);
}

// First position whose key is not below `key` (caller holds the index lock).
uint32_t index_lower_bound(const pps_index* ix, uint64_t key)
{
    uint32_t lo = 0, hi = ix->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (ix->entries[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Copies the entry out under the lock, because a later index_put may move or free the array. `out`
// and `position` are untouched when the key is not found.
bool index_find(pps_index* ix, uint64_t key, vkl_pps_entry* out, uint32_t* position = nullptr)
{
    kvkl_fast_mutex_lock(&ix->lock);
    uint32_t p = index_lower_bound(ix, key);
    bool found = p < ix->count && ix->entries[p].key == key;
    if (found) {
        if (out) *out = ix->entries[p];
        if (position) *position = p;
    }
    kvkl_fast_mutex_unlock(&ix->lock);
    return found;
}

// Inserts or replaces; `replaced` receives the entry it replaced.
int index_put(pps_index* ix, const vkl_pps_entry& e, vkl_pps_entry* replaced, bool* had)
{
    kvkl_fast_mutex_lock(&ix->lock);
    uint32_t p = index_lower_bound(ix, e.key);
    *had = p < ix->count && ix->entries[p].key == e.key;
    if (*had) {
        if (replaced) *replaced = ix->entries[p];
        ix->entries[p] = e;
        kvkl_fast_mutex_unlock(&ix->lock);
        return 0;
    }
    // The array doubles when full, up to VKL_PPS_INDEX_MAX_BYTES: 4096 bytes become 8192, or 128
    // entries become 256. The larger array is allocated before the old one is freed, so a failed
    // allocation leaves the index as it was.
    if (ix->count == ix->capacity) {
        if (ix->bytes >= VKL_PPS_INDEX_MAX_BYTES) {
            kvkl_fast_mutex_unlock(&ix->lock);
            return -ENOMEM;
        }
        uint32_t bytes = ix->bytes * 2 > VKL_PPS_INDEX_MAX_BYTES ? VKL_PPS_INDEX_MAX_BYTES : ix->bytes * 2;
        auto* grown = static_cast<vkl_pps_entry*>(kvkl_zalloc(bytes, PPS_TAG));
        if (!grown) {
            kvkl_fast_mutex_unlock(&ix->lock);
            return -ENOMEM;
        }
        std::memcpy(grown, ix->entries, static_cast<size_t>(ix->count) * VKL_PPS_ENTRY_BYTES);
        kvkl_free(ix->entries);
        ix->entries = grown;
        ix->bytes = bytes;
        ix->capacity = bytes / VKL_PPS_ENTRY_BYTES;
    }
    // Opens a gap at p. Source and target overlap, hence memmove; with p == count nothing moves
    // and the entry is appended.
    std::memmove(&ix->entries[p + 1], &ix->entries[p], static_cast<size_t>(ix->count - p) * VKL_PPS_ENTRY_BYTES);
    ix->entries[p] = e;
    ix->count++;
    kvkl_fast_mutex_unlock(&ix->lock);
    return 0;
}

// The array does not shrink here. A caller can therefore put the removed entry straight back
// without an allocation, which is why the rollback paths ignore index_put's result.
bool index_remove(pps_index* ix, uint64_t key, vkl_pps_entry* removed)
{
    kvkl_fast_mutex_lock(&ix->lock);
    uint32_t p = index_lower_bound(ix, key);
    bool found = p < ix->count && ix->entries[p].key == key;
    if (found) {
        if (removed) *removed = ix->entries[p];
        std::memmove(&ix->entries[p], &ix->entries[p + 1],
                     static_cast<size_t>(ix->count - p - 1) * VKL_PPS_ENTRY_BYTES);
        ix->count--;
    }
    kvkl_fast_mutex_unlock(&ix->lock);
    return found;
}

// Puts back what index_put changed.
void index_undo_put(pps_index* ix, const vkl_pps_entry& put, const vkl_pps_entry& replaced, bool had)
{
    bool ignored;
    if (had)
        index_put(ix, replaced, nullptr, &ignored);
    else
        index_remove(ix, put.key, nullptr);
}

// ---- free sectors ------------------------------------------------------------

void extents_free(vkl_pps_store* s)
{
    while (s->free_list) {
        pps_extent* next = s->free_list->next;
        kvkl_free(s->free_list);
        s->free_list = next;
    }
    s->free_sectors = 0;
}

// Makes the whole region one free run. The caller must then reserve both index copies, and on
// attach the sectors of each stored value, before anything is allocated.
int extents_reset(vkl_pps_store* s)
{
    extents_free(s);
    auto* e = static_cast<pps_extent*>(kvkl_zalloc(sizeof(pps_extent), PPS_TAG));
    if (!e) return -ENOMEM;
    e->start = s->region_start;
    e->count = s->region_size;
    s->free_list = e;
    s->free_sectors = s->region_size;
    return 0;
}

// Takes [start, start + count) out of the free runs; -EIO unless all of it is free.
int extents_reserve(vkl_pps_store* s, uint64_t start, uint64_t count)
{
    if (count == 0) return 0;
    for (pps_extent** link = &s->free_list; *link; link = &(*link)->next) {
        pps_extent* e = *link;
        if (start < e->start || start - e->start >= e->count) continue;
        // Touching runs are joined, so a request that reaches past the end of this run must
        // include a sector that is not free.
        if (count > e->count - (start - e->start)) return -EIO;
        // Splits the run around the request. Taking 20 sectors at 110 from a run of 50 at 100
        // gives tail_start 130 and tail 20: the run keeps 10 sectors at 100 and a new run holds 20
        // at 130.
        uint64_t tail_start = start + count, tail = e->start + e->count - tail_start;
        e->count = start - e->start;
        if (tail) {
            // The request began at the start of the run, so the existing node can hold the tail
            // and no allocation is needed.
            if (e->count == 0) {
                e->start = tail_start;
                e->count = tail;
            } else {
                auto* t = static_cast<pps_extent*>(kvkl_zalloc(sizeof(pps_extent), PPS_TAG));
                if (!t) return -ENOMEM;
                t->start = tail_start;
                t->count = tail;
                t->next = e->next;
                e->next = t;
            }
        } else if (e->count == 0) {
            *link = e->next;
            kvkl_free(e);
        }
        s->free_sectors -= count;
        return 0;
    }
    return -EIO;
}

// First fit, from the top of the first run that holds `count`.
bool extents_alloc(vkl_pps_store* s, uint64_t count, uint64_t* first)
{
    for (pps_extent** link = &s->free_list; *link; link = &(*link)->next) {
        pps_extent* e = *link;
        if (e->count < count) continue;
        e->count -= count;
        *first = e->start + e->count;
        if (e->count == 0) {
            *link = e->next;
            kvkl_free(e);
        }
        s->free_sectors -= count;
        return true;
    }
    return false;
}

// Gives sectors back and joins them with the neighbours they touch. A count of zero does nothing,
// which lets vkl_pps_set call this for inline values too.
void extents_release(vkl_pps_store* s, uint64_t start, uint64_t count)
{
    if (count == 0) return;
    pps_extent** link = &s->free_list;
    pps_extent* prev = nullptr;
    // Afterwards `prev` is the last run below `start`, and `link` is the pointer where a new run
    // belongs, whether that is the list head or a next field.
    while (*link && (*link)->start < start) {
        prev = *link;
        link = &(*link)->next;
    }
    pps_extent* next = *link;
    s->free_sectors += count;
    if (prev && prev->start + prev->count == start) {
        prev->count += count;
        // The released sectors may close the gap between two runs. With runs of 10 at 100 and 20
        // at 115, releasing 5 at 110 leaves one run of 35 at 100, and the second node is freed.
        if (next && prev->start + prev->count == next->start) {
            prev->count += next->count;
            prev->next = next->next;
            kvkl_free(next);
        }
        return;
    }
    if (next && start + count == next->start) {
        next->start = start;
        next->count += count;
        return;
    }
    auto* e = static_cast<pps_extent*>(kvkl_zalloc(sizeof(pps_extent), PPS_TAG));
    if (!e) {  // the sectors stay unused until the next attach rebuilds the list
        s->free_sectors -= count;
        return;
    }
    e->start = start;
    e->count = count;
    e->next = next;
    *link = e;
}

// A partly filled last sector counts as whole. Allocation, reservation on attach and release all
// use this formula, so they agree on a value's size from its length alone.
uint64_t value_sectors(const vkl_pps_store* s, uint32_t length) { return ceil_div(length, s->sector_size); }
// Only meaningful for entries of kind VKL_PPS_KIND_SECTORS, whose value field holds the first
// device sector of the data.
uint64_t value_first(const vkl_pps_entry& e) { return le::get64(e.value); }

// ---- sector access -----------------------------------------------------------

// Raw access stays inside the store's region.
bool in_region(const vkl_pps_store* s, uint64_t first, uint64_t count)
{
    return first >= s->region_start && first - s->region_start <= s->region_size &&
           count <= s->region_size - (first - s->region_start);
}

// Whole sectors go straight into the buffer; a partial last sector goes through a bounce buffer so
// that no byte past `length` is written. For 5000 bytes in 4096-byte sectors, one sector is read
// directly and 904 bytes are copied.
int read_sectors(vkl_pps_store* s, uint64_t first, uint32_t length, void* buffer, uint32_t buffer_size)
{
    if (!buffer) return -EINVAL;
    if (length > buffer_size) return -E2BIG;
    uint32_t S = s->sector_size;
    uint32_t whole = length / S, rest = length % S;
    if (!in_region(s, first, ceil_div(length, S))) return -EINVAL;
    if (whole) {
        int rc = vkl_bdev_read_sectors_sync(s->bdev, first, whole, buffer);
        if (rc) return rc;
    }
    if (rest) {
        auto* bounce = static_cast<uint8_t*>(kvkl_malloc(S, PPS_TAG));
        if (!bounce) return -ENOMEM;
        int rc = vkl_bdev_read_sectors_sync(s->bdev, first + whole, 1, bounce);
        if (!rc) std::memcpy(static_cast<uint8_t*>(buffer) + static_cast<size_t>(whole) * S, bounce, rest);
        kvkl_free(bounce);
        if (rc) return rc;
    }
    return 0;
}

// The counterpart of read_sectors. The sector limit is tested against whole sectors only, so a
// partial one may follow the maximum. The two parts are separate writes, and a failure of the
// second leaves the first on the device.
int write_sectors(vkl_pps_store* s, uint64_t first, const void* data, uint32_t length)
{
    uint32_t S = s->sector_size;
    uint32_t whole = length / S, rest = length % S;
    if (whole > VKL_PPS_WRITE_MAX_SECTORS) {
        kvkl_print("%s Attempt to write %u sectors to the PPS. Max is %u sectors.\n", KVKL_LOG_ERROR,
                   vkl_bdev_name(s->bdev), whole, VKL_PPS_WRITE_MAX_SECTORS);
        return -EINVAL;
    }
    if (length && !data) return -EINVAL;
    if (!in_region(s, first, ceil_div(length, S))) return -EINVAL;
    if (whole) {
        int rc = vkl_bdev_write_sectors_sync(s->bdev, first, whole, data);
        if (rc) return rc;
    }
    if (rest) {
        // Zeroed, so the rest of the last sector is written as zeros and not as old heap contents.
        auto* bounce = static_cast<uint8_t*>(kvkl_zalloc(S, PPS_TAG));
        if (!bounce) return -ENOMEM;
        std::memcpy(bounce, static_cast<const uint8_t*>(data) + static_cast<size_t>(whole) * S, rest);
        int rc = vkl_bdev_write_sectors_sync(s->bdev, first + whole, 1, bounce);
        kvkl_free(bounce);
        if (rc) return rc;
    }
    return 0;
}

// ---- index copies ------------------------------------------------------------

void set_system_entry(pps_index* ix, const vkl_pps_entry& e)
{
    bool had;
    index_put(ix, e, nullptr, &had);  // present since creation: never grows
}

// Writes the index to the copy that is not current and then makes that copy current. The caller
// holds the store mutex, except where nobody else can use the store. On failure `current` and
// `next_sequence` keep their values, so the previous copy on flash still counts and a retry aims
// at the same target with the same number.
int write_index_locked(vkl_pps_store* s)
{
    pps_index* ix = s->index;
    uint32_t S = s->sector_size;
    // The system entries set below replace existing ones, so this count stays right for the image.
    kvkl_fast_mutex_lock(&ix->lock);
    uint32_t count = ix->count;
    kvkl_fast_mutex_unlock(&ix->lock);
    uint64_t bytes = VKL_PPS_HEADER_BYTES + static_cast<uint64_t>(count) * VKL_PPS_ENTRY_BYTES;
    uint64_t sectors = ceil_div(bytes, S);
    if (sectors > s->copy_sectors) return -ENOSPC;

    vkl_pps_entry count_entry{};
    count_entry.key = VKL_PPS_KEY_COUNT;
    count_entry.length = 4;
    count_entry.kind = VKL_PPS_KIND_INLINE;
    std::memcpy(count_entry.value, &count, 4);
    set_system_entry(ix, count_entry);
    set_system_entry(ix, marker(VKL_PPS_KEY_START, VKL_PPS_START_TEXT, s->next_sequence));
    set_system_entry(ix, marker(VKL_PPS_KEY_END, VKL_PPS_END_TEXT, s->next_sequence));

    // The image is padded with zeros from the last entry to the end of its last sector.
    auto* image = static_cast<uint8_t*>(kvkl_zalloc(sectors * S, PPS_TAG));
    if (!image) return -ENOMEM;
    std::memcpy(image, &VKL_PPS_FORMAT, 4);
    std::memcpy(image + 4, &VKL_PPS_INDEX_VERSION, 4);
    kvkl_fast_mutex_lock(&ix->lock);
    std::memcpy(image + VKL_PPS_HEADER_BYTES, ix->entries, static_cast<size_t>(count) * VKL_PPS_ENTRY_BYTES);
    kvkl_fast_mutex_unlock(&ix->lock);
    // With `current` at 1 the write goes to copy 0, and the other way round.
    uint32_t target = (s->current + 1) % 2;
    int rc = write_sectors(s, s->copy_start[target], image, static_cast<uint32_t>(sectors * S));
    kvkl_free(image);
    if (rc) return rc;
    s->next_sequence++;
    s->current = target;
    return 0;
}

// What one copy says about itself. The other fields can be filled in while `valid` is false, and
// attach relies on that for copy1.
struct copy_probe {
    bool valid = false;
    uint64_t sequence = 0;
    uint64_t copy1 = 0;
    uint32_t count = 0;
};

bool marker_ok(const vkl_pps_entry& e, uint64_t key, uint64_t text)
{
    return e.key == key && e.kind == VKL_PPS_KIND_MARKER && e.length == 16 && le::get64(e.value) == text;
}

// Reads a copy's first and last sectors and checks its markers.
copy_probe probe_copy(vkl_pps_store* s, uint64_t start, uint64_t copy_sectors, uint8_t* sector)
{
    copy_probe p;
    uint32_t S = s->sector_size;
    if (!in_region(s, start, 1) || vkl_bdev_read_sectors_sync(s->bdev, start, 1, sector)) return p;
    if (le::get32(sector) != VKL_PPS_FORMAT || le::get32(sector + 4) != VKL_PPS_INDEX_VERSION) return p;
    bool have_start = false, have_count = false;
    // Only the first sector is searched for the start marker, copy 1's address and the entry
    // count, so their keys must sort near the front of the index.
    for (uint32_t off = VKL_PPS_HEADER_BYTES; off + VKL_PPS_ENTRY_BYTES <= S; off += VKL_PPS_ENTRY_BYTES) {
        vkl_pps_entry e;
        std::memcpy(&e, sector + off, sizeof e);
        if (marker_ok(e, VKL_PPS_KEY_START, VKL_PPS_START_TEXT)) {
            p.sequence = le::get64(e.value + 8);
            have_start = true;
        } else if (e.key == VKL_PPS_KEY_COPY1 && e.kind == VKL_PPS_KIND_SECTOR_ADDR) {
            p.copy1 = le::get64(e.value);
        } else if (e.key == VKL_PPS_KEY_COUNT && e.kind == VKL_PPS_KIND_INLINE && e.length == 4) {
            p.count = le::get32(e.value);
            have_count = true;
        }
    }
    // Four system entries at least; the whole image inside the copy.
    if (!have_start || !have_count || p.count < 4) return p;
    // Byte offset just past the last entry, worked out in 64 bits. The count comes from flash and
    // is checked against the index limit and the copy's size before it is used to choose a sector.
    uint64_t end = VKL_PPS_HEADER_BYTES + static_cast<uint64_t>(p.count) * VKL_PPS_ENTRY_BYTES;
    if (p.count > VKL_PPS_INDEX_MAX_BYTES / VKL_PPS_ENTRY_BYTES || ceil_div(end, S) > copy_sectors) return p;
    uint64_t last = (end - 1) / S;
    // The buffer is reused, which is fine because the fields needed from the first sector are
    // already in p. When the image fits in one sector, the end marker is in the buffer already.
    if (last && vkl_bdev_read_sectors_sync(s->bdev, start + last, 1, sector)) return p;
    vkl_pps_entry e;
    // The end marker is the last entry. If the image ends at byte 4160 with 4096-byte sectors, the
    // last sector is 1 and the marker lies at 4128 % 4096 = 32.
    std::memcpy(&e, sector + (end - VKL_PPS_ENTRY_BYTES) % S, sizeof e);
    // Different numbers in the two markers mean that the first and last sectors come from
    // different index writes, so the copy is rejected.
    p.valid = marker_ok(e, VKL_PPS_KEY_END, VKL_PPS_END_TEXT) && le::get64(e.value + 8) == p.sequence;
    return p;
}

// Loads the chosen copy whole and rebuilds the free runs from it.
int load_copy(vkl_pps_store* s, uint32_t copy, uint32_t count)
{
    uint32_t S = s->sector_size;
    uint64_t bytes = VKL_PPS_HEADER_BYTES + static_cast<uint64_t>(count) * VKL_PPS_ENTRY_BYTES;
    uint32_t sectors = static_cast<uint32_t>(ceil_div(bytes, S));
    auto* image = static_cast<uint8_t*>(kvkl_malloc(static_cast<size_t>(sectors) * S, PPS_TAG));
    if (!image) return -ENOMEM;
    int rc = vkl_bdev_read_sectors_sync(s->bdev, s->copy_start[copy], sectors, image);
    if (!rc && (le::get32(image) != VKL_PPS_FORMAT || le::get32(image + 4) != VKL_PPS_INDEX_VERSION)) rc = -ENOEXEC;
    uint64_t data_start = s->region_start + 2 * s->copy_sectors;
    for (uint32_t i = 0; !rc && i < count; i++) {
        vkl_pps_entry e;
        std::memcpy(&e, image + VKL_PPS_HEADER_BYTES + static_cast<size_t>(i) * VKL_PPS_ENTRY_BYTES, sizeof e);
        // Keys strictly ascending; lengths that fit their kind; values inside the data area.
        bool ok = i == 0 || e.key > s->index->entries[s->index->count - 1].key;
        // An entry of an unknown kind fails the load. Values in sectors get no length test here;
        // their range is checked after the insert.
        if (e.kind == VKL_PPS_KIND_INLINE)
            ok = ok && e.length <= VKL_PPS_INLINE_MAX;
        else if (e.kind == VKL_PPS_KIND_MARKER || e.kind == VKL_PPS_KIND_UUID)
            ok = ok && e.length == 16;
        else if (e.kind == VKL_PPS_KIND_SECTOR_ADDR)
            ok = ok && e.length == 8;
        else if (e.kind != VKL_PPS_KIND_SECTORS)
            ok = false;
        if (!ok) {
            rc = -EIO;
            break;
        }
        bool had;
        rc = index_put(s->index, e, nullptr, &had);
        if (!rc && e.kind == VKL_PPS_KIND_SECTORS) {
            // The range tests come first, so extents_reserve sees only ranges inside the data
            // area. It then also rejects a value that overlaps an earlier one.
            uint64_t first = value_first(e), n = value_sectors(s, e.length);
            rc = first < data_start || !in_region(s, first, n) ? -EIO : extents_reserve(s, first, n);
        }
    }
    kvkl_free(image);
    if (rc == -EIO || rc == -ENOEXEC)
        kvkl_print("%s: PPS index copy %u is damaged.\n", KVKL_LOG_ERROR, vkl_bdev_name(s->bdev), copy);
    return rc;
}

void store_free(vkl_pps_store* s)
{
    if (!s) return;
    extents_free(s);
    index_free(s->index);
    kvkl_free(s);
}

vkl_pps_store* ready_store(vkl_bdev* bdev)
{
    vkl_pps_store* s = bdev ? *vkl_bdev_pps_slot(bdev) : nullptr;
    // An empty free list is a full store, not a missing one.
    return s && s->ready && s->index ? s : nullptr;
}

// Holds the device's store mutex for one operation on a ready store.
class locked_store {
public:
    explicit locked_store(vkl_bdev* bdev) : bdev_(bdev)
    {
        // With a null device no lock is taken and get() returns null, so callers need only one
        // test for both a missing device and a store that is not ready.
        if (!bdev) return;
        kvkl_fast_mutex_lock(vkl_bdev_pps_mutex(bdev));
        store_ = ready_store(bdev);
    }
    ~locked_store()
    {
        if (bdev_) kvkl_fast_mutex_unlock(vkl_bdev_pps_mutex(bdev_));
    }
    // A copy would unlock the same mutex a second time in its destructor.
    locked_store(const locked_store&) = delete;
    locked_store& operator=(const locked_store&) = delete;
    vkl_pps_store* get() const { return store_; }

private:
    vkl_bdev* bdev_;
    vkl_pps_store* store_ = nullptr;
};

uint64_t default_copy_sectors(uint32_t S) { return ceil_div(VKL_PPS_DEFAULT_COPY_BYTES, S); }

// Client-id registrations: [CLIENT + 0, CLIENT + 65536).
int client_find(vkl_pps_store* s, const uint8_t uuid[16], uint32_t* id)
{
    pps_index* ix = s->index;
    uint32_t last = VKL_PPS_CLIENT_FIRST - 1;
    int rc = -ENOENT;
    kvkl_fast_mutex_lock(&ix->lock);
    for (uint32_t p = index_lower_bound(ix, VKL_PPS_KEY_CLIENT); p < ix->count; p++) {
        const vkl_pps_entry& e = ix->entries[p];
        if (e.key >= VKL_PPS_KEY_CLIENT + 0x10000) break;
        if (e.kind != VKL_PPS_KIND_UUID) continue;
        last = static_cast<uint32_t>(e.key - VKL_PPS_KEY_CLIENT);
        if (std::memcmp(e.value, uuid, 16) == 0) {
            rc = 0;
            break;
        }
    }
    kvkl_fast_mutex_unlock(&ix->lock);
    *id = last;
    return rc;
}

bool client_value_key(const vkl_pps_key* key)
{
    return key && key->part[0] >= VKL_PPS_CLIENT_FIRST && key->part[0] <= VKL_PPS_CLIENT_LAST;
}

}  // namespace

// ---- attach and detach -------------------------------------------------------

int vkl_pps_attach(vkl_bdev* bdev)
{
    vkl_pps_store** slot = vkl_bdev_pps_slot(bdev);
    if (*slot) return -EINVAL;
    uint64_t region = vkl_bdev_pps_sectors(bdev);
    // A device without a parameter region attaches successfully but gets no store; later
    // operations on it return -EEXIST.
    if (region == 0) return 0;
    uint32_t S = vkl_bdev_pps_sector_size(bdev);
    // Sectors must hold a whole number of entries, since both the index capacity and the scan in
    // probe_copy divide a sector into entries.
    if (S < 512 || S % VKL_PPS_ENTRY_BYTES) return -EINVAL;

    auto* s = static_cast<vkl_pps_store*>(kvkl_zalloc(sizeof(vkl_pps_store), PPS_TAG));
    if (!s) return -ENOMEM;
    s->format = VKL_PPS_FORMAT;
    s->region_start = VKL_PPS_REGION_START;
    s->region_size = region;
    s->next_sequence = 1;
    s->sector_size = S;
    s->bdev = bdev;
    s->index = index_new(S);
    if (!s->index) {
        store_free(s);
        return -ENOMEM;
    }
    *slot = s;

    auto* sector = static_cast<uint8_t*>(kvkl_malloc(S, PPS_TAG));
    if (!sector) {
        vkl_pps_detach(bdev);
        return -ENOMEM;
    }
    // Copy 1 lies where copy 0's first sector says when that sector is whole
    // (a store created with larger copies), else at the default place.
    uint64_t copy1 = s->region_start + default_copy_sectors(S);
    // Copy 0's real size is not known yet, so half the region serves as its upper limit; the loop
    // below tests again with the real size.
    copy_probe p0 = probe_copy(s, s->region_start, region / 2, sector);
    // p0.copy1 is used even if copy 0 failed a later check, such as its end marker, because copy 1
    // must still be found in that case. The range test keeps room for two copies in the region.
    if (p0.copy1 > s->region_start && p0.copy1 - s->region_start <= region / 2) copy1 = p0.copy1;
    uint64_t copy_sectors = copy1 - s->region_start;
    copy_probe p1 = probe_copy(s, copy1, copy_sectors, sector);
    for (copy_probe* p : {&p0, &p1})
        p->valid = p->valid && p->copy1 == copy1 &&
                   ceil_div(VKL_PPS_HEADER_BYTES + uint64_t{p->count} * VKL_PPS_ENTRY_BYTES, S) <= copy_sectors;
    kvkl_free(sector);

    if (!p0.valid && !p1.valid) {
        kvkl_print("%s: No PPS found. Creating new.\n", KVKL_LOG_VERBOSE, vkl_bdev_name(bdev));
        // vkl_pps_create takes the store mutex itself, so it must not be held here. It also needs
        // the store to be in the slot already.
        int rc = vkl_pps_create(bdev, nullptr);
        if (rc) vkl_pps_detach(bdev);
        return rc;
    }
    // The higher sequence wins and copy 0 wins a tie. With 8 in copy 0 and 9 in copy 1, copy 1 is
    // loaded, the next write goes to copy 0, and it carries number 10.
    uint32_t copy = p1.valid && (!p0.valid || p1.sequence > p0.sequence) ? 1 : 0;
    const copy_probe& chosen = copy ? p1 : p0;
    kvkl_print("%s: Found valid PPS in copy %d.\n", KVKL_LOG_VERBOSE, vkl_bdev_name(bdev), static_cast<int>(copy));
    s->current = copy;
    s->next_sequence = chosen.sequence + 1;
    s->copy_start[0] = s->region_start;
    s->copy_start[1] = copy1;
    s->copy_sectors = copy_sectors;
    // The order matters: the whole region becomes free, then the copies are taken out, then
    // load_copy takes out each value's sectors.
    int rc = extents_reset(s);
    if (!rc) rc = extents_reserve(s, s->region_start, 2 * copy_sectors);
    if (!rc) rc = load_copy(s, copy, chosen.count);
    if (rc) {
        vkl_pps_detach(bdev);
        return rc;
    }
    s->ready = 1;
    return 0;
}

// Waits for a running operation through the store mutex, then frees the store and clears the slot.
// Calling it with an empty slot is allowed.
void vkl_pps_detach(vkl_bdev* bdev)
{
    kvkl_fast_mutex* m = vkl_bdev_pps_mutex(bdev);
    kvkl_fast_mutex_lock(m);
    vkl_pps_store** slot = vkl_bdev_pps_slot(bdev);
    store_free(*slot);
    *slot = nullptr;
    kvkl_fast_mutex_unlock(m);
}

bool vkl_pps_is_ready(vkl_bdev* bdev)
{
    locked_store s(bdev);
    return s.get() != nullptr;
}

// Replaces the content of an attached store with an empty index; earlier values are no longer
// reachable. If the mutex is busy it returns -EAGAIN rather than waiting. A failure after the lock
// is taken leaves the store not ready.
int vkl_pps_create(vkl_bdev* bdev, const void* request)
{
    vkl_pps_store* s = bdev ? *vkl_bdev_pps_slot(bdev) : nullptr;
    if (!s) return -EINVAL;
    if (s->region_size == 0) return -ENXIO;
    kvkl_fast_mutex* m = vkl_bdev_pps_mutex(bdev);
    if (!kvkl_fast_mutex_trylock(m)) return -EAGAIN;
    s->ready = 0;
    uint32_t S = s->sector_size;
    // The copy size in bytes is a little-endian 32-bit number at offset 8 of the request. No
    // request, or a size up to 128, selects the default.
    uint32_t size = request ? le::get32(static_cast<const uint8_t*>(request) + 8) : 0;
    // Adding a full S gives an exact multiple one extra sector: with 4096-byte sectors, 5000 bytes
    // take 2 sectors and 8192 bytes take 3.
    uint64_t copy_sectors = size <= 128 ? default_copy_sectors(S) : (static_cast<uint64_t>(size) + S) / S;
    int rc = 0;
    uint8_t* zero = nullptr;
    pps_index* ix = nullptr;
    if (2 * copy_sectors > s->region_size) rc = -ENOSPC;
    if (!rc && !(ix = index_new(S))) rc = -ENOMEM;
    if (!rc) {
        index_free(s->index);
        s->index = ix;
        s->copy_start[0] = s->region_start;
        s->copy_start[1] = s->region_start + copy_sectors;
        s->copy_sectors = copy_sectors;
        zero = static_cast<uint8_t*>(kvkl_zalloc(S, PPS_TAG));
        // Clears the first sector of copy 1. An old index left there could carry a higher sequence
        // than the new copy 0 and be chosen at the next attach.
        rc = zero ? vkl_bdev_write_sectors_sync(bdev, s->copy_start[1], 1, zero) : -ENOMEM;
        kvkl_free(zero);
    }
    if (!rc) {
        vkl_pps_entry copy1{};
        copy1.key = VKL_PPS_KEY_COPY1;
        copy1.length = 8;
        copy1.kind = VKL_PPS_KIND_SECTOR_ADDR;
        le::put64(copy1.value, s->copy_start[1]);
        // Only holds the place: write_index_locked replaces this entry with the real count and
        // kind before anything reaches flash. Creating all four system entries now means that
        // later updates of them never have to grow the index.
        vkl_pps_entry count{};
        count.key = VKL_PPS_KEY_COUNT;
        count.length = 4;
        bool had;
        index_put(ix, marker(VKL_PPS_KEY_START, VKL_PPS_START_TEXT, 1), nullptr, &had);
        index_put(ix, copy1, nullptr, &had);
        index_put(ix, marker(VKL_PPS_KEY_END, VKL_PPS_END_TEXT, 1), nullptr, &had);
        index_put(ix, count, nullptr, &had);
        // The first index write then goes to copy 0.
        s->current = 1;
        // The markers above carry 1 only in memory; the first image written has sequence 2.
        s->next_sequence = 2;
        rc = extents_reset(s);
        if (!rc) rc = extents_reserve(s, s->region_start, 2 * copy_sectors);
    }
    if (!rc) {
        s->ready = 1;
        rc = write_index_locked(s);
    }
    if (rc)
        s->ready = 0;
    else
        kvkl_print("%s Persistent parameter store created.\n", KVKL_LOG_VERBOSE, vkl_bdev_name(bdev));
    kvkl_fast_mutex_unlock(m);
    return rc;
}

int vkl_pps_write_index(vkl_bdev* bdev)
{
    locked_store s(bdev);
    return s.get() ? write_index_locked(s.get()) : -EEXIST;
}

// ---- clients -----------------------------------------------------------------

int vkl_pps_client_lookup(vkl_bdev* bdev, const uint8_t uuid[16], uint32_t* id)
{
    locked_store s(bdev);
    if (!s.get()) return -EEXIST;
    if (!uuid || !id) return -EINVAL;
    return client_find(s.get(), uuid, id);
}

int vkl_pps_client_get(vkl_bdev* bdev, uint32_t id, uint8_t uuid[16])
{
    locked_store s(bdev);
    if (!s.get()) return -EEXIST;
    if (!uuid) return -EINVAL;
    if (id < VKL_PPS_CLIENT_FIRST || id > VKL_PPS_CLIENT_LAST) return -ENOENT;
    vkl_pps_entry e;
    if (!index_find(s.get()->index, VKL_PPS_KEY_CLIENT + id, &e) || e.kind != VKL_PPS_KIND_UUID) return -ENOENT;
    std::memcpy(uuid, e.value, 16);
    return 0;
}

// The number includes the four system entries and the client registrations, so a new store reports
// 4, not 0.
int vkl_pps_index_entries(vkl_bdev* bdev, uint32_t* count)
{
    locked_store s(bdev);
    if (!s.get()) return -EEXIST;
    pps_index* ix = s.get()->index;
    kvkl_fast_mutex_lock(&ix->lock);
    *count = ix->count;
    kvkl_fast_mutex_unlock(&ix->lock);
    return 0;
}

// Returns the existing id for a known uuid, otherwise registers the next one. A known uuid also
// causes an index write, whose result is returned after `*id` has been set.
int vkl_pps_client_open(vkl_bdev* bdev, const uint8_t uuid[16], uint32_t* id)
{
    locked_store s(bdev);
    if (!s.get()) return -EEXIST;
    if (!uuid || !id) return -EINVAL;
    uint32_t found;
    if (client_find(s.get(), uuid, &found) == 0) {
        *id = found;
        return write_index_locked(s.get());
    }
    // One past the highest id in use; gaps are not filled. With 6, 7 and 9 registered the next is
    // 10, and if 9 is closed first, the next is 8.
    uint32_t next = found + 1;
    if (next > VKL_PPS_CLIENT_LAST) {
        kvkl_print("PPS: Out of client-id handles.\n", KVKL_LOG_ERROR);
        return -EMFILE;
    }
    vkl_pps_entry e{};
    e.key = VKL_PPS_KEY_CLIENT + next;
    e.length = 16;
    e.kind = VKL_PPS_KIND_UUID;
    std::memcpy(e.value, uuid, 16);
    bool had;
    int rc = index_put(s.get()->index, e, nullptr, &had);
    if (rc) return rc;
    rc = write_index_locked(s.get());
    if (rc) {
        // Flash does not have the registration, so memory must drop it too; `*id` stays unset.
        index_remove(s.get()->index, e.key, nullptr);
        return rc;
    }
    *id = next;
    return 0;
}

// Removes the registration only. Values stored under this client id remain in the index. If the
// index write fails, the registration is put back.
int vkl_pps_client_close(vkl_bdev* bdev, uint32_t id)
{
    locked_store s(bdev);
    if (!s.get()) return -EEXIST;
    if (id < VKL_PPS_CLIENT_FIRST || id > VKL_PPS_CLIENT_LAST) return -ENOENT;
    vkl_pps_entry old;
    if (!index_remove(s.get()->index, VKL_PPS_KEY_CLIENT + id, &old)) return -ENOENT;
    int rc = write_index_locked(s.get());
    if (rc) {
        bool had;
        index_put(s.get()->index, old, nullptr, &had);
    }
    return rc;
}

// ---- values ------------------------------------------------------------------

int vkl_pps_get(vkl_bdev* bdev, const vkl_pps_key* key, void* buffer, uint32_t buffer_size, uint32_t* length)
{
    locked_store s(bdev);
    if (!s.get()) return -EEXIST;
    // The store's own entries (markers, client registrations) are not values.
    if (!client_value_key(key)) return -EINVAL;
    vkl_pps_entry e;
    if (!index_find(s.get()->index, make_key(key), &e)) return -ENOENT;
    // Set before the size test, so a caller can learn the length of a value from a call that
    // returns -EFBIG because its buffer is too small.
    if (length) *length = e.length;
    if (e.length > buffer_size) return -EFBIG;
    if (e.length && !buffer) return -EINVAL;
    // Short values lie in the entry itself; for VKL_PPS_KIND_SECTORS the entry holds only the
    // address of the first sector.
    if (e.kind != VKL_PPS_KIND_SECTORS) {
        std::memcpy(buffer, e.value, e.length < VKL_PPS_INLINE_MAX ? e.length : VKL_PPS_INLINE_MAX);
        return 0;
    }
    return read_sectors(s.get(), value_first(e), e.length, buffer, buffer_size);
}

// Stores a value in three steps: the data goes to fresh sectors, the index that names them is
// written, and only then are the old value's sectors freed. Until the index write succeeds, the
// index on flash still points at intact old data. Replacing a large value therefore needs free
// space for the new one beside the old.
int vkl_pps_set(vkl_bdev* bdev, const vkl_pps_key* key, const void* data, uint32_t length)
{
    locked_store s(bdev);
    vkl_pps_store* st = s.get();
    if (!st) return -EEXIST;
    // The store's own entries (client ids below 6 or above 65,530) are not values.
    if (!client_value_key(key) || (length && !data)) return -EINVAL;
    vkl_pps_entry e{};
    e.key = make_key(key);
    e.length = length;
    uint64_t first = 0, n = 0;
    if (length <= VKL_PPS_INLINE_MAX) {
        e.kind = VKL_PPS_KIND_INLINE;
        if (length) std::memcpy(e.value, data, length);
    } else {
        n = value_sectors(st, length);
        // -EFBIG means there are too few free sectors in total; -ENOSPC means there are enough,
        // but not in one run.
        if (n > st->free_sectors) return -EFBIG;
        if (!extents_alloc(st, n, &first)) return -ENOSPC;
        int rc = write_sectors(st, first, data, length);
        if (rc) {
            extents_release(st, first, n);
            return rc;
        }
        e.kind = VKL_PPS_KIND_SECTORS;
        le::put64(e.value, first);
    }
    vkl_pps_entry old;
    bool had = false;
    int rc = index_put(st->index, e, &old, &had);
    if (!rc) {
        rc = write_index_locked(st);
        // A failed index write leaves the store as it was: memory agrees with flash.
        if (rc) index_undo_put(st->index, e, old, had);
    }
    if (rc) {
        // For an inline value n is 0 and this does nothing.
        extents_release(st, first, n);
        return rc;
    }
    // `old` is filled in only when `had` is true, so the order of this test matters.
    if (had && old.kind == VKL_PPS_KIND_SECTORS) extents_release(st, value_first(old), value_sectors(st, old.length));
    return 0;
}

// The sectors are released only after the index without the value is on flash. Released earlier,
// they could be given to a new value while the stored index still named them.
int vkl_pps_delete(vkl_bdev* bdev, const vkl_pps_key* key)
{
    locked_store s(bdev);
    vkl_pps_store* st = s.get();
    if (!st) return -EEXIST;
    if (!client_value_key(key)) return -EINVAL;
    vkl_pps_entry old;
    if (!index_remove(st->index, make_key(key), &old)) return -ENOENT;
    int rc = write_index_locked(st);
    if (rc) {
        // The index on flash still names the value: keep it and its sectors.
        bool had;
        index_put(st->index, old, nullptr, &had);
        return rc;
    }
    if (old.kind == VKL_PPS_KIND_SECTORS) extents_release(st, value_first(old), value_sectors(st, old.length));
    return 0;
}

// ---- enumeration -------------------------------------------------------------

namespace {

// The scope's first key and the end of its range ("to the end" for key 0).
bool enum_range(const vkl_pps_enum* r, uint64_t* from, uint64_t* end)
{
    uint64_t key;
    switch (r->scope) {
    case VKL_PPS_ENUM_CLIENTS:
    case VKL_PPS_ENUM_ALL: key = 0; break;
    case VKL_PPS_ENUM_CLIENT:
    case VKL_PPS_ENUM_CLIENT_ALL: key = static_cast<uint64_t>(r->client) << 48; break;
    case VKL_PPS_ENUM_CLIENT_B:
        key = static_cast<uint64_t>(r->client) << 48 | static_cast<uint64_t>(r->part_b) << 32;
        break;
    default: return false;
    }
    // k is the number of zero groups at the bottom. Client 7 with part_b 0 has k = 3 and so covers
    // the whole client, and a client of 0 gives key 0 and covers everything.
    uint32_t k = 0;
    while (k < 4 && ((key >> (16 * k)) & 0xFFFF) == 0) k++;
    *from = key;
    *end = k >= 4 ? ~0ull : key + (1ull << (16 * k));
    return true;
}

// Reports the first client entry in [from, end) and returns 0. When there is none it returns
// -ENOENT and leaves the record as it was.
int enum_from(vkl_pps_store* s, vkl_pps_enum* r, uint64_t from, uint64_t end)
{
    pps_index* ix = s->index;
    int rc = -ENOENT;
    kvkl_fast_mutex_lock(&ix->lock);
    for (uint32_t p = index_lower_bound(ix, from); p < ix->count && ix->entries[p].key < end; p++) {
        const vkl_pps_entry& e = ix->entries[p];
        if (internal_key(e.key)) continue;
        r->out_client = static_cast<uint16_t>(e.key >> 48);
        r->out_part_b = static_cast<uint16_t>(e.key >> 32);
        r->out_ignored = static_cast<uint16_t>(e.key >> 16);
        r->out_part_c = static_cast<uint16_t>(e.key);
        r->out_length = e.length;
        r->position = p;
        // The cursor is a key, not a position, so entries added or removed between two calls do
        // not shift where the walk goes on.
        r->cursor = e.key;
        r->range_end = end;
        rc = 0;
        break;
    }
    kvkl_fast_mutex_unlock(&ix->lock);
    return rc;
}

}  // namespace

int vkl_pps_enum_first(vkl_bdev* bdev, vkl_pps_enum* request)
{
    locked_store s(bdev);
    if (!s.get()) return -EEXIST;
    if (!request) return -EINVAL;
    uint64_t from, end;
    if (!enum_range(request, &from, &end)) return -ENOENT;
    return enum_from(s.get(), request, from, end);
}

// Continues after the entry in `cursor`, so a caller passes back the record that the previous call
// filled. How far it jumps depends on the scope.
int vkl_pps_enum_next(vkl_bdev* bdev, vkl_pps_enum* request)
{
    locked_store s(bdev);
    if (!s.get()) return -EEXIST;
    if (!request) return -EINVAL;
    // The range comes from the scope again: the record's saved words are the caller's.
    uint64_t scope_from, end;
    if (!enum_range(request, &scope_from, &end)) return -ENOENT;
    uint64_t c = request->cursor, from;
    // One result per client: from any key of client 7 the search goes on at 8 << 48. At 0xFFFF the
    // step would wrap to 0 and start the walk again, so it ends there.
    if (request->scope == VKL_PPS_ENUM_CLIENTS) {
        if ((c >> 48) == 0xFFFF) return -ENOENT;
        from = ((c >> 48) + 1) << 48;
    } else if (request->scope == VKL_PPS_ENUM_CLIENT) {
        if ((c >> 32) == 0xFFFFFFFF) return -ENOENT;
        from = ((c >> 32) + 1) << 32;
    } else {
        if (c == ~0ull) return -ENOENT;
        from = c + 1;
    }
    // A cursor below the scope, such as a zeroed one, starts at the scope's first key.
    if (from < scope_from) from = scope_from;
    return enum_from(s.get(), request, from, end);
}

// ---- raw sectors -------------------------------------------------------------

int vkl_pps_read_sectors(vkl_bdev* bdev, uint64_t first_sector, uint32_t length, void* buffer, uint32_t buffer_size)
{
    locked_store s(bdev);
    if (!s.get()) return -EEXIST;
    return read_sectors(s.get(), first_sector, length, buffer, buffer_size);
}

// Takes the same units as vkl_pps_read_sectors. The sectors go out as given, without touching the
// index or the free list, and a partial last sector is filled up with zeros.
int vkl_pps_write_sectors(vkl_bdev* bdev, uint64_t first_sector, const void* data, uint32_t length)
{
    locked_store s(bdev);
    if (!s.get()) return -EEXIST;
    return write_sectors(s.get(), first_sector, data, length);
}
