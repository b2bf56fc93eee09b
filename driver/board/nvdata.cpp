// NV data: the block's byte layout, the live record of a pipeline, the
// update rules with their spacing and table thinning, and the start-up scan
// of the erase-block openers.
#include "driver/board/nvdata.h"

#include <algorithm>
#include <cstring>

#include "talvex/le_bytes.h"
#include "driver/board/lebmap.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/board/upgrade.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/readpath.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// An opener as the NV data keeps it: the log's record, host order.
struct opener_image {
    // Fields read through field() are kept in host order, but the NV block at
    // PELLIX_NVDATA_OPENER_OFFSET keeps its little-endian bytes, so pellix_nvdata_decode and the
    // checks work on it directly.
    uint8_t bytes[PELLIX_NVDATA_OPENER_BYTES];
};

// Reads a value of type T at a byte offset. The copy through memcpy allows offsets that are not
// aligned for T. T must have the width that was stored there, since nothing checks it.
template <class T>
T field(const uint8_t* opener, uint32_t at)
{
    T v;
    std::memcpy(&v, opener + at, sizeof v);
    return v;
}

template <class T>
void set_field(uint8_t* opener, uint32_t at, T v)
{
    std::memcpy(opener + at, &v, sizeof v);
}

// The Unix epoch as a count of 100 ns ticks, the unit that unix_now divides down to seconds.
constexpr uint64_t kEpochDelta = 116444736000000000ull;
// The tables start at fixed places in the block; the static assertions at the end of
// pellix_nvdata_encode tie these offsets to the table capacities and entry sizes.
constexpr uint32_t kUsageOffset = 136;
constexpr uint32_t kTempHeaderOffset = 13856;
constexpr uint32_t kTempOffset = 13864;
constexpr uint32_t kTrailerOffset = 16024;
// Usage samples at least this far apart, temperature samples likewise (s).
constexpr int64_t kUsageSpacing = 56;
constexpr int64_t kTempSpacing = 26;

// Turns the system time into Unix seconds. A clock at or before the epoch gives 0 instead of
// wrapping below zero; a time of kEpochDelta + 25000000 gives 2.
uint64_t unix_now()
{
    const uint64_t t = kvkl_system_time();
    return t > kEpochDelta ? (t - kEpochDelta) / 10000000u : 0;
}

uint64_t uptime_s() { return kvkl_time_us() / 1000000u; }

// The block's scalar fields: offset, field, width in bits.
#define PELLIX_NVDATA_FIELDS(X) \
    X(0, magic, 32)             \
    X(4, update_count, 64)      \
    X(12, created, 64)          \
    X(20, updated, 64)          \
    X(28, phys_written, 64)     \
    X(36, logical_written, 64)  \
    X(44, phys_read, 64)        \
    X(52, logical_read, 64)     \
    X(60, powered_on, 32)       \
    X(64, governor, 32)         \
    X(68, target_date, 64)      \
    X(76, start_date, 64)       \
    X(84, word84, 32)           \
    X(128, usage_cap, 16)       \
    X(130, usage_size, 16)      \
    X(132, usage_count, 16)     \
    X(13856, temp_cap, 16)      \
    X(13858, temp_size, 16)     \
    X(13860, temp_count, 16)    \
    X(16024, trailing_magic, 32)

// Picks the little-endian read by bit width at compile time. A width other than 16 or 32 is read
// as 64 bits, so a new entry in PELLIX_NVDATA_FIELDS must use one of these three.
template <int W>
uint64_t get(const uint8_t* p)
{
    if constexpr (W == 16)
        return le::get16(p);
    else if constexpr (W == 32)
        return le::get32(p);
    else
        return le::get64(p);
}

// The counterpart of get: the value arrives as 64 bits and is cut to the field's width.
template <int W>
void put(uint8_t* p, uint64_t v)
{
    if constexpr (W == 16)
        le::put16(p, uint16_t(v));
    else if constexpr (W == 32)
        le::put32(p, uint32_t(v));
    else
        le::put64(p, v);
}

// The low byte of a magic word is the format version and the upper 24 bits are the signature, so
// magic_ok can accept a block of any version and leave the version to its caller.
uint32_t version_of(uint32_t magic) { return magic & 0xFF; }

bool magic_ok(uint32_t magic) { return (magic & 0xFFFFFF00u) == PELLIX_NVDATA_MAGIC; }

// Holds only when both ends of the block carry today's signature and version. load_block rewrites
// both words when it takes in an older block, so that a converted record passes this test.
bool current(const pellix_nvdata_block* b)
{
    const uint32_t m = PELLIX_NVDATA_MAGIC | PELLIX_NVDATA_VERSION;
    return b->magic == m && b->trailing_magic == m;
}

// Writes the capacities and entry sizes along with the zeroed entries, because they are part of
// the encoded block and readers check them.
void empty_tables(pellix_nvdata_block* b)
{
    b->usage_cap = PELLIX_NVDATA_USAGE_CAP;
    b->usage_size = PELLIX_NVDATA_USAGE_ENTRY;
    b->usage_count = 0;
    std::memset(b->usage, 0, sizeof b->usage);
    b->temp_cap = PELLIX_NVDATA_TEMP_CAP;
    b->temp_size = PELLIX_NVDATA_TEMP_ENTRY;
    b->temp_count = 0;
    std::memset(b->temp, 0, sizeof b->temp);
}

// The sum is made in int so that two int8_t values cannot overflow. The division rounds toward
// zero: 40 and 41 give 40, -3 and 0 give -1.
int8_t mean(int8_t a, int8_t b) { return int8_t((int(a) + int(b)) / 2); }

// Thins a full table to about three quarters and returns its new count: in
// the first three quarters, a sample that `absorb` takes into the one kept
// before it at the threshold goes; the threshold starts at 600 s and grows
// fivefold a pass, so it outgrows any gap of 32-bit times and the passes end.
template <typename E, typename Absorb>
uint32_t thin(E* table, uint32_t count, uint32_t cap, Absorb absorb)
{
    // With a cap of 8 and samples at 0, 100, 200, 1000 and later, the usage rule drops 100 and 200
    // at the 600 s threshold. That meets the goal of 8 / 4 = 2, so the rest is copied down and the
    // new count is 6.
    count = std::min(count, cap);
    // A table with room left is returned untouched, so callers can thin before each append at
    // little cost.
    if (count < cap) return count;
    int64_t threshold = 600;
    uint32_t dropped = 0;
    while (dropped < cap / 4) {
        // The walk covers the oldest three quarters of what is left, worked out again each pass;
        // the newest samples keep their full resolution.
        const uint32_t walk = count * 3 / 4;
        // The first entry always stays, as it is what later ones are compared with or merged into.
        // `last` is the index of the entry most recently kept, not of the one before i.
        uint32_t kept = 1, last = 0;
        for (uint32_t i = 1; i < count; i++) {
            // Once enough samples have gone, the loop still runs to the end, because the remaining
            // entries must move down over the gaps.
            const bool walking = i < walk && dropped < cap / 4;
            if (walking && absorb(table[last], table[i], threshold)) {
                dropped++;
                continue;
            }
            // Compacts in place. kept never exceeds i, so no entry is overwritten before it has
            // been read.
            table[kept] = table[i];
            last = kept++;
        }
        // Clears the vacated tail. pellix_nvdata_encode writes the whole table and not just the
        // counted entries, so leftovers would otherwise reach the media.
        for (uint32_t i = kept; i < count; i++) table[i] = {};
        count = kept;
        // The threshold stops growing at about 2^40, far beyond any 32-bit time, which keeps the
        // multiplication from overflowing.
        threshold = threshold < (int64_t(1) << 40) ? threshold * 5 : threshold;
    }
    return count;
}

// Usage samples closer than the threshold to the one kept before them go.
void thin_usage(pellix_nvdata_block* b)
{
    // Distances run from the last kept sample, not from a dropped neighbour. At 600 s, samples at
    // 0, 500 and 900 lose 500 but keep 900, so a dense run still leaves a sample about every
    // threshold.
    b->usage_count =
        uint16_t(thin(b->usage, b->usage_count, PELLIX_NVDATA_USAGE_CAP,
                      [](const pellix_nvdata_usage_entry& k, const pellix_nvdata_usage_entry& e, int64_t threshold) {
                          // Both times are widened to signed 64 bits, so a sample with an earlier
                          // time gives a negative gap and is dropped, where an unsigned difference
                          // would wrap to a huge one.
                          return int64_t(e.seconds) - int64_t(k.seconds) < threshold;
                      }));
}

// Temperature samples merge into the one kept before them while the two
// cover less than the threshold.
void thin_temp(pellix_nvdata_block* b)
{
    b->temp_count =
        uint16_t(thin(b->temp, b->temp_count, PELLIX_NVDATA_TEMP_CAP,
                      [](pellix_nvdata_temp_entry& k, const pellix_nvdata_temp_entry& e, int64_t threshold) {
                          // Two samples covering 26 s and 30 s merge into one of 56 s. Samples
                          // that together reach the threshold stay apart, and the later one
                          // becomes the next to merge into.
                          if (int64_t(k.covered) + int64_t(e.covered) >= threshold) return false;
                          // A sample's time is the end of its span, so the merged sample takes the
                          // later end and the sum of both spans.
                          k.seconds = e.seconds;
                          k.covered += e.covered;
                          k.ctrl_max = std::max(k.ctrl_max, e.ctrl_max);
                          k.low_max = std::max(k.low_max, e.low_max);
                          // The mean is taken of the two means without weighting them by the time
                          // they cover: 30 merged with 34 gives 32, and then with 40 gives 36. The
                          // maxima lose nothing in a merge.
                          k.ctrl_mean = mean(k.ctrl_mean, e.ctrl_mean);
                          k.low_mean = mean(k.low_mean, e.low_mean);
                          return true;
                      }));
}

// Whether a table takes a sample at `t`: when it is empty, over-full (then
// emptied, with `error` set) or its last sample is at least `spacing` older.
template <typename E>
bool sample_due(const E* table, uint16_t& count, uint32_t cap, uint32_t t, int64_t spacing, bool& error)
{
    // The count is checked before it is used as an index. Emptying the table here also lets the
    // caller append at once.
    if (count > cap) {
        error = true;
        count = 0;
        return true;
    }
    // With a spacing of 56 and a last sample at 1000, a time of 1055 is too early and 1056 is due.
    // A clock that has gone back gives a negative gap and adds nothing, which keeps the table
    // ordered by time.
    return count == 0 || int64_t(t) - int64_t(table[count - 1].seconds) >= spacing;
}

// The NV data deals with the first channel alone: its blocks are scanned and its byte counters
// feed the record. The result is null for a missing pipeline or one without channels.
nand_dev* channel_of(pellix_pipeline* pipe) { return pipe && pipe->channel_count ? pipe->channels[0] : nullptr; }

// The acquire load pairs with the release stores in pellix_nvdata_init and pellix_nvdata_free, so
// whoever sees the pointer also sees the zeroed record and its initialised lock.
pellix_nvdata* record_of(pellix_pipeline* pipe)
{
    // The board's monitor thread looks for the record while post-registration makes it.
    return pipe ? static_cast<pellix_nvdata*>(__atomic_load_n(&pipe->nv_data, __ATOMIC_ACQUIRE)) : nullptr;
}

// The pointer is published before the block is filled, so a record that exists may not be usable
// yet. The acquire load pairs with the store at the end of pellix_nvdata_init.
bool is_ready(const pellix_nvdata* rec) { return rec && __atomic_load_n(&rec->ready, __ATOMIC_ACQUIRE); }

uint64_t lifespan_s(pellix_pipeline* pipe)
{
    // The card's rated life in days, as seconds: 365 days give 31536000. A rating of 0 falls back
    // to the default lifespan.
    const uint32_t days = pipe->mid.lifespan_days;
    return days ? uint64_t(days) * 86400 : PELLIX_NVDATA_DEFAULT_LIFESPAN;
}

void default_dates(pellix_pipeline* pipe, pellix_nvdata_block* b)
{
    // Fills in only dates that are still zero, so loaded dates survive. The start date must come
    // first because the target date is worked out from it.
    if (!b->start_date) b->start_date = unix_now();
    if (!b->target_date) b->target_date = b->start_date + lifespan_s(pipe);
}

// Counters from the channel and the data client (NV lock held).
void refresh_counters(pellix_nvdata* rec, nand_dev* dev)
{
    pellix_nvdata_block* b = &rec->block;
    // The channel's counters already hold lifetime totals after pellix_nvdata_init, so they
    // replace the block's values and are not added to them. A null dev leaves the physical
    // counters alone.
    if (dev) {
        b->phys_written = pellix_count_get(dev->bytes_appended);
        b->phys_read = pellix_count_get(dev->bytes_read);
    }
    if (rec->logical_written && rec->logical_read) {
        // The lock order is the record's lock first, then the client's.
        // pellix_nvdata_resync_counters takes them in the same order, and new code must do so too
        // or the two could deadlock.
        if (rec->client_lock) kvkl_spin_lock(rec->client_lock);
        b->logical_written = *rec->logical_written;
        b->logical_read = *rec->logical_read;
        if (rec->client_lock) kvkl_spin_unlock(rec->client_lock);
        // Time powered on is the stored total plus the uptime since the client attached. With
        // powered_base 5000, uptime_base 40 and an uptime of 100 s the result is 5060. Without a
        // client the stored value stands.
        b->powered_on = uint32_t(uptime_s() - rec->uptime_base + rec->powered_base);
    }
}

// A caller's block: besides the format's rule, the tables must be this
// format's, hold no more than they can, and run forward in time.
bool caller_block_ok(const uint8_t* bytes, const pellix_nvdata_block* b)
{
    // The trailer is compared with the header because a full match also proves the trailer's
    // signature and version, which pellix_nvdata_validate does not insist on.
    if (!pellix_nvdata_validate(bytes) || version_of(b->magic) < 3 || b->magic != b->trailing_magic) return false;
    if (b->usage_cap != PELLIX_NVDATA_USAGE_CAP || b->usage_size != PELLIX_NVDATA_USAGE_ENTRY ||
        b->temp_cap != PELLIX_NVDATA_TEMP_CAP || b->temp_size != PELLIX_NVDATA_TEMP_ENTRY ||
        b->usage_count > PELLIX_NVDATA_USAGE_CAP || b->temp_count > PELLIX_NVDATA_TEMP_CAP)
        return false;
    if (b->updated < b->created) return false;
    // Equal times are accepted; only a step back is refused. The range searches rely on this
    // order. A table with no entry or one passes without a comparison.
    for (uint32_t i = 1; i < b->usage_count; i++)
        if (b->usage[i].seconds < b->usage[i - 1].seconds) return false;
    for (uint32_t i = 1; i < b->temp_count; i++)
        if (b->temp[i].seconds < b->temp[i - 1].seconds) return false;
    return true;
}

}  // namespace

// ---- the block's bytes --------------------------------------------------------------

void pellix_nvdata_decode(const uint8_t in[PELLIX_NVDATA_BYTES], pellix_nvdata_block* b)
{
    // Clears the structure first, so that nothing left over from an earlier use shows in it.
    std::memset(b, 0, sizeof(*b));
// Each entry of the field list expands to one read, converted to the member's own type. Decoding
// and encoding share the list, so a field added there is handled by both.
#define X(off, field, w) b->field = decltype(b->field)(get<w>(in + (off)));
    PELLIX_NVDATA_FIELDS(X)
#undef X
    b->ctrl_temp = int8_t(in[126]);
    b->low_temp = int8_t(in[127]);
    for (uint32_t i = 0; i < PELLIX_NVDATA_USAGE_CAP; i++) {
        const uint8_t* p = in + kUsageOffset + i * PELLIX_NVDATA_USAGE_ENTRY;
        // The values are in the order of the entry's members: time, physical read, logical
        // written, physical written. pellix_nvdata_encode and pellix_nvdata_update use the same
        // order.
        b->usage[i] = {le::get32(p), le::get64(p + 4), le::get64(p + 12), le::get64(p + 20)};
    }
    for (uint32_t i = 0; i < PELLIX_NVDATA_TEMP_CAP; i++) {
        const uint8_t* p = in + kTempOffset + i * PELLIX_NVDATA_TEMP_ENTRY;
        b->temp[i] = {le::get32(p), le::get32(p + 4), int8_t(p[8]), int8_t(p[9]), int8_t(p[10]), int8_t(p[11])};
    }
}

// Writes the whole block in little-endian form. It neither checks the record nor takes a lock, so
// the caller must hold the record's lock when it passes the live block.
void pellix_nvdata_encode(const pellix_nvdata_block* b, uint8_t out[PELLIX_NVDATA_BYTES])
{
    // Bytes that belong to no field, such as 88 to 125, go out as zero and not as whatever the
    // buffer held.
    std::memset(out, 0, PELLIX_NVDATA_BYTES);
#define X(off, field, w) put<w>(out + (off), uint64_t(b->field));
    PELLIX_NVDATA_FIELDS(X)
#undef X
    out[126] = uint8_t(b->ctrl_temp);
    out[127] = uint8_t(b->low_temp);
    for (uint32_t i = 0; i < PELLIX_NVDATA_USAGE_CAP; i++) {
        uint8_t* p = out + kUsageOffset + i * PELLIX_NVDATA_USAGE_ENTRY;
        le::put32(p, b->usage[i].seconds);
        le::put64(p + 4, b->usage[i].phys_read);
        le::put64(p + 12, b->usage[i].logical_written);
        le::put64(p + 20, b->usage[i].phys_written);
    }
    for (uint32_t i = 0; i < PELLIX_NVDATA_TEMP_CAP; i++) {
        uint8_t* p = out + kTempOffset + i * PELLIX_NVDATA_TEMP_ENTRY;
        le::put32(p, b->temp[i].seconds);
        le::put32(p + 4, b->temp[i].covered);
        p[8] = uint8_t(b->temp[i].ctrl_max);
        p[9] = uint8_t(b->temp[i].ctrl_mean);
        p[10] = uint8_t(b->temp[i].low_max);
        p[11] = uint8_t(b->temp[i].low_mean);
    }
    // The usage table must end exactly where the temperature header begins: 136 plus 13720 bytes
    // is 13856. The temperature table must end at the trailer, 13864 plus 2160 being 16024, and
    // with the 4-byte trailer the block is 16028 bytes. A change to a capacity or entry size
    // breaks the build here.
    static_assert(kTempHeaderOffset == kUsageOffset + PELLIX_NVDATA_USAGE_CAP * PELLIX_NVDATA_USAGE_ENTRY);
    static_assert(kTempOffset + PELLIX_NVDATA_TEMP_CAP * PELLIX_NVDATA_TEMP_ENTRY == kTrailerOffset);
    static_assert(kTrailerOffset + 4 == PELLIX_NVDATA_BYTES);
}

// Starts a record at update count 1 with empty tables and both magic words set. The dates stay
// zero, which is how default_dates knows to fill them in.
void pellix_nvdata_fresh(pellix_nvdata_block* b, uint64_t now, uint64_t phys_written, uint64_t phys_read)
{
    std::memset(b, 0, sizeof(*b));
    b->magic = b->trailing_magic = PELLIX_NVDATA_MAGIC | PELLIX_NVDATA_VERSION;
    b->update_count = 1;
    b->created = b->updated = now;
    b->phys_written = phys_written;
    b->phys_read = phys_read;
    b->word84 = 128;
    empty_tables(b);
}

// Returns 1 for a block that may be used and 0 otherwise, working on the raw bytes before anything
// is decoded.
int pellix_nvdata_validate(const uint8_t* block)
{
    const uint32_t magic = le::get32(block);
    // The scan picks the highest update count, so a count of all ones would beat every other
    // block; it is refused here.
    if (!magic_ok(magic) || le::get64(block + 4) == UINT64_MAX) return 0;
    const uint32_t version = version_of(magic);
    // The offsets are those of the four byte counters. Logical bytes read, at 52, is checked only
    // from version 3 on.
    for (uint32_t off : {28u, 36u, 44u, 52u}) {
        if (off == 52 && version < 3) break;
        if (le::get64(block + off) > PELLIX_NVDATA_MAX_BYTES) return 0;
    }
    if (version >= 4 && le::get32(block + 64) > 15) return 0;
    const uint32_t trailer = le::get32(block + kTrailerOffset);
    // The table counts are checked only when header and trailer both say version 3 or later.
    // Otherwise the block passes on its counters alone, and candidate decides whether the scan may
    // use it.
    if (version >= 3 && magic_ok(trailer) && version_of(trailer) >= 3) {
        // A count beyond what the table holds would run off its end.
        const uint32_t ucap = std::min<uint32_t>(le::get16(block + 128), PELLIX_NVDATA_USAGE_CAP);
        // The limit is the smaller of the block's own capacity and this format's, so a block that
        // claims a larger table still cannot pass with more entries than the space holds.
        const uint32_t tcap = std::min<uint32_t>(le::get16(block + kTempHeaderOffset), PELLIX_NVDATA_TEMP_CAP);
        if (le::get16(block + 132) > ucap || le::get16(block + kTempHeaderOffset + 4) > tcap) return 0;
    }
    return 1;
}

// ---- live record ------------------------------------------------------------------------

int pellix_nvdata_init(pellix_pipeline* pipe)
{
    const char* name = pipe->name;
    auto* rec = static_cast<pellix_nvdata*>(kvkl_zalloc(sizeof(pellix_nvdata), KVKL_TAG_VALUE));
    if (!rec) {
        kvkl_print("%s: Failed to allocate memory for NV data\n", KVKL_LOG_ERROR, name);
        return -ENOMEM;
    }
    kvkl_spin_lock_init(&rec->lock);
    // The pointer has to be stored before the scan, since pellix_nvdata_read finds the record
    // through the pipeline. `ready` is still 0, so functions that test it keep off the unfilled
    // block.
    __atomic_store_n(&pipe->nv_data, static_cast<void*>(rec), __ATOMIC_RELEASE);
    nand_dev* dev = channel_of(pipe);
    // A card that still carries the older data format (its old map waits
    // for the upgrade) keeps its NV data in the older erase-block headers,
    // which the upgrade reads; so does a card of the old layout on which no
    // NV data of today's format is found.
    const bool old_media = dev && dev->lebmap && dev->lebmap->old_map_pending;
    // The error code stands for no block of today's format and leads on to the search of the older
    // headers. Since the scan is skipped for old media, openers_scanned stays 0 as well.
    int rc = old_media ? -ENOENT : pellix_nvdata_read(pipe);
    pellix_upgrade_nv old{};
    const bool from_old =
        rc && dev && (old_media || pipe->mid.old_format) && pellix_upgrade_scan_nvdata(dev, &old) == 0;
    kvkl_spin_lock(&rec->lock);
    pellix_nvdata_block* b = &rec->block;
    if (from_old) {
        // Builds a complete block of today's format first and then lays the older values over it,
        // so that the tables, magic words and other fields are well formed.
        pellix_nvdata_fresh(b, unix_now(), 0, 0);
        b->created = old.created;
        b->updated = old.updated;
        b->phys_written = old.phys_written;
        b->logical_written = old.logical_written;
        b->phys_read = old.phys_read;
        b->logical_read = old.logical_read;
        b->target_date = old.target_date;
        b->start_date = old.start_date;
        // From here the older data counts as loaded and takes the same path as a block found by
        // the scan.
        rc = 0;
    }
    if (rc) {
        // The lock is dropped while the messages are printed and taken again before the block is
        // written.
        kvkl_spin_unlock(&rec->lock);
        if (!rec->quiet) kvkl_print("%s: No NV data available\n", KVKL_LOG_ERROR, name);
        kvkl_print("%s: Init NV data\n", KVKL_LOG_VERBOSE, name);
        kvkl_spin_lock(&rec->lock);
        pellix_nvdata_fresh(b, unix_now(), dev ? pellix_count_get(dev->bytes_appended) : 0,
                            dev ? pellix_count_get(dev->bytes_read) : 0);
    } else {
        // Raises the count above the one loaded from the media, so that the next opener stamped
        // wins over it in a later scan.
        b->update_count++;
        if (dev) {
            // The channel has counted since it came up, so its figures are added to the stored
            // totals and the sums are put back into it. With 1000 stored and 30 counted, both
            // sides then hold 1030, and refresh_counters can later copy the channel's value as it
            // is.
            b->phys_written += pellix_count_get(dev->bytes_appended);
            b->phys_read += pellix_count_get(dev->bytes_read);
            pellix_count_set(dev->bytes_appended, b->phys_written);
            pellix_count_set(dev->bytes_read, b->phys_read);
        }
    }
    default_dates(pipe, b);
    // Comes last, after the block and its dates are complete, because is_ready lets other threads
    // use the record from this store on.
    __atomic_store_n(&rec->ready, uint8_t(1), __ATOMIC_RELEASE);
    kvkl_spin_unlock(&rec->lock);
    return 0;
}

void pellix_nvdata_free(pellix_pipeline* pipe)
{
    pellix_nvdata* rec = record_of(pipe);
    if (!rec) return;
    // Clearing the pointer comes before the lock is destroyed and the memory freed, so that later
    // lookups get null and return early.
    __atomic_store_n(&pipe->nv_data, static_cast<void*>(nullptr), __ATOMIC_RELEASE);
    kvkl_spin_lock_destroy(&rec->lock);
    kvkl_free(rec);
}

// Brings the live block up to date and adds history samples when they are due. Temperatures and
// counters are refreshed first because the samples are built from them. Nothing is written to the
// media here; that takes pellix_nvdata_stamp_header.
int pellix_nvdata_update(void* pipeline, int format_flag)
{
    auto* pipe = static_cast<pellix_pipeline*>(pipeline);
    pellix_nvdata* rec = record_of(pipe);
    if (!is_ready(rec)) return -ENOENT;
    const char* name = pipe->name;
    kvkl_spin_lock(&rec->lock);
    pellix_nvdata_block* b = &rec->block;
    // The temperatures, the previous ones kept for the mean.
    const int8_t prev_ctrl = b->ctrl_temp, prev_low = b->low_temp;
    b->ctrl_temp = rec->sample_ctrl;
    b->low_temp = rec->sample_low;
    // A format marks a loaded record formatted; the counters are read again
    // from the channel and its client.
    if (format_flag && (b->governor & PELLIX_NVGOV_LOADED)) b->governor |= PELLIX_NVGOV_FORMATTED;
    refresh_counters(rec, channel_of(pipe));
    // A usage sample when one is due.
    const uint64_t now = unix_now();
    b->updated = now;
    // History times are seconds since the record was created, held in 32 bits. A clock at or
    // before the creation time gives 0, and a very large distance stops at UINT32_MAX instead of
    // wrapping.
    const uint32_t t = now > b->created ? uint32_t(std::min<uint64_t>(now - b->created, UINT32_MAX)) : 0;
    bool usage_error = false, temp_error = false;
    if (sample_due(b->usage, b->usage_count, PELLIX_NVDATA_USAGE_CAP, t, kUsageSpacing, usage_error)) {
        // Must run before the append. sample_due has ruled out an over-full table, and thinning a
        // full one frees at least a quarter, so the write at usage_count stays in bounds.
        thin_usage(b);
        b->usage[b->usage_count++] = {t, b->phys_read, b->logical_written, b->phys_written};
    }
    // A temperature sample when one is due.
    if (sample_due(b->temp, b->temp_count, PELLIX_NVDATA_TEMP_CAP, t, kTempSpacing, temp_error)) {
        thin_temp(b);
        // The span since the previous sample: with the last one at 1000 and t at 1030 it is 30.
        // The first sample covers everything since creation. The min keeps the difference from
        // going below zero.
        const uint32_t covered = b->temp_count ? t - std::min(t, b->temp[b->temp_count - 1].seconds) : t;
        b->temp[b->temp_count++] = {t,
                                    covered,
                                    std::max(prev_ctrl, b->ctrl_temp),
                                    mean(prev_ctrl, b->ctrl_temp),
                                    std::max(prev_low, b->low_temp),
                                    mean(prev_low, b->low_temp)};
    }
    kvkl_spin_unlock(&rec->lock);
    // The errors were only noted under the lock and are printed after it is released.
    if (usage_error) kvkl_print("%s: Error, detected too many entries in usage table.\n", KVKL_LOG_ERROR, name);
    if (temp_error)
        kvkl_print("%s: Error, detected too many entries in temperature history table.\n", KVKL_LOG_ERROR, name);
    return 0;
}

int pellix_nvdata_stamp_header(void* pipeline, void* opener, int refresh)
{
    auto* pipe = static_cast<pellix_pipeline*>(pipeline);
    pellix_nvdata* rec = record_of(pipe);
    auto* o = static_cast<uint8_t*>(opener);
    if (!is_ready(rec) || !o) return -ENOENT;
    kvkl_spin_lock(&rec->lock);
    // Openers of formats before 4 are left as they are, without an NV block.
    if (field<uint16_t>(o, PELLIX_OPENER_FORMAT_VERSION) >= 4)
        pellix_nvdata_encode(&rec->block, o + PELLIX_NVDATA_OPENER_OFFSET);
    // The copy is made after encoding, so the kept opener includes the block just stamped. Unlike
    // in the scan, the sequence is taken without comparison, as the caller says this opener is the
    // current one.
    if (refresh) {
        std::memcpy(rec->opener, o, PELLIX_NVDATA_OPENER_BYTES);
        rec->sequence = field<uint64_t>(o, PELLIX_OPENER_SEQUENCE);
        rec->have_sequence = 1;
    }
    // Raised after encoding, so each stamped opener carries its own count: if this one holds 7,
    // the next holds 8, and the scan can tell which is newer.
    rec->block.update_count++;
    kvkl_spin_unlock(&rec->lock);
    return 0;
}

int pellix_nvdata_snapshot(pellix_pipeline* pipe, uint8_t out[PELLIX_NVDATA_BYTES])
{
    pellix_nvdata* rec = record_of(pipe);
    if (!is_ready(rec)) return -ENOENT;
    // pellix_nvdata_update takes the record's lock itself, so it has to run before the lock is
    // taken here.
    pellix_nvdata_update(pipe, 0);
    kvkl_spin_lock(&rec->lock);
    // If the block does not carry today's version at both ends, `out` is not written.
    int rc = current(&rec->block) ? 0 : -ENOENT;
    if (rc == 0) pellix_nvdata_encode(&rec->block, out);
    kvkl_spin_unlock(&rec->lock);
    return rc;
}

int pellix_nvdata_history_set(pellix_pipeline* pipe, const uint8_t block[PELLIX_NVDATA_BYTES])
{
    // The decoded block is about 16 KB, so it goes on the heap and not on a kernel stack. It is
    // also checked there, before the record's lock is taken.
    auto* b = static_cast<pellix_nvdata_block*>(kvkl_malloc(sizeof(pellix_nvdata_block), KVKL_TAG_VALUE));
    if (!b) return -ENOMEM;
    pellix_nvdata_decode(block, b);
    int rc = 0;
    pellix_nvdata* rec = record_of(pipe);
    // The block is checked before the record, so a malformed block gives -EINVAL even when there
    // is no record to put it in.
    if (!caller_block_ok(block, b)) {
        rc = -EINVAL;
    } else if (!is_ready(rec)) {
        kvkl_print("%s: active history buffer null, skipped setting the new data.\n", KVKL_LOG_ERROR,
                   pipe ? pipe->name : "kcd??");
        rc = -EFAULT;
    } else {
        kvkl_spin_lock(&rec->lock);
        rec->block = *b;
        if (nand_dev* dev = channel_of(pipe)) {
            // The channel must take over the new totals, or the next refresh_counters would put
            // its old counts back into the block.
            pellix_count_set(dev->bytes_appended, b->phys_written);
            pellix_count_set(dev->bytes_read, b->phys_read);
        }
        kvkl_spin_unlock(&rec->lock);
    }
    kvkl_free(b);
    return rc;
}

int pellix_nvdata_get_lifetime_info(pellix_pipeline* pipe, pellix_nvdata_lifetime* out)
{
    pellix_nvdata* rec = record_of(pipe);
    if (!is_ready(rec)) return -1;
    kvkl_spin_lock(&rec->lock);
    int rc = -1;
    if (current(&rec->block)) {
        // Refreshes the totals so the caller sees current figures, but adds no history sample and
        // leaves the update time alone.
        refresh_counters(rec, channel_of(pipe));
        const pellix_nvdata_block* b = &rec->block;
        *out = {b->created,      b->phys_written, b->logical_written, b->phys_read,
                b->logical_read, b->powered_on,   b->target_date,     b->start_date};
        rc = 0;
    }
    kvkl_spin_unlock(&rec->lock);
    return rc;
}

void pellix_nvdata_resync_counters(pellix_pipeline* pipe, uint64_t* logical_written, uint64_t* logical_read,
                                   kvkl_spinlock* lock)
{
    pellix_nvdata* rec = record_of(pipe);
    // Both counters are required, while the lock is optional. The pointers are kept and read on
    // each refresh, so they must stay valid until pellix_nvdata_client_gone.
    if (!rec || !logical_written || !logical_read) return;
    kvkl_spin_lock(&rec->lock);
    // The client's counters are set from the record before their addresses are kept.
    // refresh_counters copies them back over the block, so counters starting at zero would wipe
    // the lifetime totals.
    if (lock) kvkl_spin_lock(lock);
    *logical_written = rec->block.logical_written;
    *logical_read = rec->block.logical_read;
    if (lock) kvkl_spin_unlock(lock);
    rec->logical_written = logical_written;
    rec->logical_read = logical_read;
    rec->client_lock = lock;
    // Together with uptime_base this fixes the point from which refresh_counters counts powered-on
    // time.
    rec->powered_base = rec->block.powered_on;
    rec->uptime_base = uptime_s();
    kvkl_spin_unlock(&rec->lock);
}

void pellix_nvdata_client_gone(pellix_pipeline* pipe)
{
    pellix_nvdata* rec = record_of(pipe);
    if (!rec) return;
    kvkl_spin_lock(&rec->lock);
    // Takes the client's last values while its counters can still be read. The null device limits
    // this to the client's figures. Afterwards the logical totals and the powered-on time stay
    // where they are until another client attaches.
    refresh_counters(rec, nullptr);
    rec->logical_written = rec->logical_read = nullptr;
    rec->client_lock = nullptr;
    kvkl_spin_unlock(&rec->lock);
}

void pellix_nvdata_note_temperatures(pellix_pipeline* pipe, int controller, int lowest)
{
    pellix_nvdata* rec = record_of(pipe);
    if (!rec) return;
    // Limits readings to what int8_t can hold, so 200 is kept as 127 and does not wrap to a
    // negative temperature.
    auto clamp8 = [](int v) { return int8_t(std::clamp(v, -128, 127)); };
    kvkl_spin_lock(&rec->lock);
    // The readings are only parked here; the next pellix_nvdata_update moves them into the block.
    rec->sample_ctrl = clamp8(controller);
    rec->sample_low = clamp8(lowest);
    kvkl_spin_unlock(&rec->lock);
}

namespace {

// One routine serves three calls: a positive `set` turns the bypass on, zero turns it off and a
// negative value asks for it. The setters return 1 on success. The query returns the flag's bit,
// so its result should be tested for nonzero. A record that is missing, not ready or not current
// gives 0 in each case.
int governor(pellix_pipeline* pipe, int set)
{
    pellix_nvdata* rec = record_of(pipe);
    if (!is_ready(rec)) return 0;
    kvkl_spin_lock(&rec->lock);
    int rc = 0;
    if (current(&rec->block)) {
        if (set > 0)
            rec->block.governor |= PELLIX_NVGOV_BYPASS;
        else if (set == 0)
            rec->block.governor &= ~PELLIX_NVGOV_BYPASS;
        rc = set >= 0 ? 1 : int(rec->block.governor & PELLIX_NVGOV_BYPASS);
    }
    kvkl_spin_unlock(&rec->lock);
    return rc;
}

}  // namespace

int pellix_nvdata_set_governor_bypass(pellix_pipeline* pipe) { return governor(pipe, 1); }

int pellix_nvdata_clear_governor_bypass(pellix_pipeline* pipe) { return governor(pipe, 0); }

int pellix_nvdata_governor_bypass(pellix_pipeline* pipe) { return governor(pipe, -1); }

int pellix_nvdata_set_target_date(pellix_pipeline* pipe, uint64_t date)
{
    pellix_nvdata* rec = record_of(pipe);
    if (!is_ready(rec)) return 0;
    const uint64_t now = unix_now();
    kvkl_spin_lock(&rec->lock);
    pellix_nvdata_block* b = &rec->block;
    int rc = 0;
    // A date of 0 asks for the default target, the start date plus the rated life. It needs a
    // start date that lies in the past.
    if (date == 0) {
        if (b->start_date && b->start_date < now) {
            b->target_date = b->start_date + lifespan_s(pipe);
            rc = 1;
        }
    } else if (date > b->start_date && date > now && date < now + PELLIX_NVDATA_MAX_TARGET_AHEAD) {
        b->target_date = date;
        rc = 1;
    }
    // rc is 1 only if the target date was changed; a refused date leaves the old one in place.
    kvkl_spin_unlock(&rec->lock);
    return rc;
}

// ---- history ------------------------------------------------------------------------------

int pellix_nvdata_usage_range(const pellix_nvdata_block* b, int64_t* start, int64_t* end, int64_t base,
                              uint32_t* remaining, pellix_nvdata_element* elements, uint32_t max, int kind)
{
    // Takes no lock itself, so a caller that passes the live block must hold the record's lock, as
    // pellix_nvdata_history_get does.
    const uint32_t count = std::min<uint32_t>(b->usage_count, PELLIX_NVDATA_USAGE_CAP);
    if (!start || !end || *start > *end || count == 0) return -ERANGE;
    if (kind < PELLIX_NVUSAGE_PHYS_READ || kind > PELLIX_NVUSAGE_LOGICAL_WRITTEN) return -ERANGE;
    // Callers speak in absolute times and the table in seconds since `base`, so the limits are
    // shifted before the search. A start of 0 stands for the first sample's time, an end of 0 for
    // the last one's.
    const int64_t rs = *start ? *start - base : int64_t(b->usage[0].seconds);
    const int64_t re = *end ? *end - base : int64_t(b->usage[count - 1].seconds);
    // A value of count means not found, as no valid index reaches it; it also ends each loop at
    // the first hit.
    uint32_t first = count, last = count;
    for (uint32_t i = 0; i < count && first == count; i++)
        if (int64_t(b->usage[i].seconds) >= rs) first = i;
    for (uint32_t i = count; i-- > 0 && last == count;)
        if (int64_t(b->usage[i].seconds) <= re) last = i;
    // A range that falls between two samples ends here. With samples at 100 and 200 and a range of
    // 120 to 180, first is 1 and last is 0.
    if (first == count || last == count || last < first) return -ERANGE;
    *start = int64_t(b->usage[first].seconds) + base;
    *end = int64_t(b->usage[last].seconds) + base;
    const uint32_t in_range = last - first + 1;
    const uint32_t n = std::min(in_range, max);
    for (uint32_t i = 0; i < n && elements; i++) {
        const pellix_nvdata_usage_entry& u = b->usage[first + i];
        elements[i].time = uint64_t(int64_t(u.seconds) + base);
        elements[i].counter = kind == PELLIX_NVUSAGE_PHYS_READ      ? u.phys_read
                              : kind == PELLIX_NVUSAGE_PHYS_WRITTEN ? u.phys_written
                                                                    : u.logical_written;
    }
    // Without an element buffer nothing counts as returned, so `remaining` is the size of the
    // whole range. pellix_nvdata_history_get uses this to count samples.
    const uint32_t returned = elements ? n : 0;
    if (remaining) *remaining = in_range - returned;
    // Lets the caller continue: with 10 samples in range and room for 4, it returns 4, sets
    // remaining to 6 and moves the start to the fifth sample's time.
    if (returned < in_range) *start = int64_t(b->usage[first + returned].seconds) + base;
    return int(returned);
}

int pellix_nvdata_temp_range(const pellix_nvdata_block* b, int64_t* start, int64_t* end, uint32_t* total,
                             uint32_t* first_out, uint32_t* last_out)
{
    const uint32_t count = std::min<uint32_t>(b->temp_count, PELLIX_NVDATA_TEMP_CAP);
    // The total is set before the other checks, so the caller gets it even when no sample falls in
    // the range.
    if (total) *total = count;
    if (!count || !start || !end || *start > *end) return 0;
    const int64_t created = int64_t(b->created);
    const pellix_nvdata_temp_entry* t = b->temp;
    // A temperature sample stands for the span that ends at its time, so an open start is the
    // beginning of the first span, held at 0 or later.
    const int64_t rs = *start ? *start - created : std::max<int64_t>(int64_t(t[0].seconds) - t[0].covered, 0);
    const int64_t re = *end ? *end - created : int64_t(t[count - 1].seconds);
    uint32_t first = count, last = count;
    // A sample is taken only if its whole span lies in the range. One ending at 1030 and covering
    // 30 s begins at 1000, so a range starting at 1010 leaves it out.
    for (uint32_t i = 0; i < count && first == count; i++)
        if (int64_t(t[i].seconds) - int64_t(t[i].covered) >= rs) first = i;
    for (uint32_t i = count; i-- > 0 && last == count;)
        if (int64_t(t[i].seconds) <= re) last = i;
    if (first == count || last == count || last < first) return 0;
    *start = int64_t(t[first].seconds) - int64_t(t[first].covered) + created;
    *end = int64_t(t[last].seconds) + created;
    if (first_out) *first_out = first;
    if (last_out) *last_out = last;
    // The indices are inclusive, hence the added 1. When nothing matches the function returns 0,
    // and the times and indices are left as the caller passed them.
    return int(last - first + 1);
}

int pellix_nvdata_history_get(pellix_pipeline* pipe, pellix_nvdata_history_query* q)
{
    pellix_nvdata* rec = record_of(pipe);
    if (!is_ready(rec)) return -ENOENT;
    if (q->type < 1 || q->type > 5) {
        kvkl_print("%s: Unknown history type %d\n", KVKL_LOG_ERROR, pipe->name, int(q->type));
        return -EINVAL;
    }
    kvkl_spin_lock(&rec->lock);
    const pellix_nvdata_block* b = &rec->block;
    // Types 1 to 3 are answered from the usage table and types 4 and 5 from the temperature table.
    // Only counts and times are returned, no samples.
    if (q->type <= 3) {
        int64_t s = q->start, e = q->end;
        uint32_t remaining = 0;
        const int r =
            pellix_nvdata_usage_range(b, &s, &e, int64_t(b->created), &remaining, nullptr, 0, PELLIX_NVUSAGE_PHYS_READ);
        // An empty range is no error for the query: the count becomes 0, start and end keep the
        // caller's values and the call still succeeds.
        q->count = r < 0 ? 0 : remaining;
        if (r >= 0) {
            q->start = s;
            q->end = e;
        }
        if (q->total) q->total = std::min<uint32_t>(b->usage_count, PELLIX_NVDATA_USAGE_CAP);
    } else {
        int64_t s = q->start, e = q->end;
        uint32_t total = 0;
        const int r = pellix_nvdata_temp_range(b, &s, &e, &total, nullptr, nullptr);
        q->count = uint32_t(r);
        if (r > 0) {
            q->start = s;
            q->end = e;
        }
        q->total = total;
    }
    kvkl_spin_unlock(&rec->lock);
    return 0;
}

int pellix_get_format_info(pellix_pipeline* pipe, pellix_format_info* out)
{
    // Cleared before anything can fail, so the caller has defined contents even when -1 is
    // returned.
    std::memset(out, 0, sizeof(*out));
    pellix_nvdata* rec = record_of(pipe);
    if (!rec) return -1;
    kvkl_spin_lock(&rec->lock);
    const uint8_t* o = rec->opener;
    const uint16_t format_version = field<uint16_t>(o, PELLIX_OPENER_FORMAT_VERSION);
    int rc = 0;
    if (format_version == 0xFFFF) {
        rc = -1;
    } else {
        out->header_version = format_version;
        // Capacity and sector size are reported from format version 4 on; for older openers they
        // stay 0.
        if (format_version >= 4) {
            out->capacity = field<uint64_t>(o, PELLIX_OPENER_CAPACITY);
            out->sector_size = field<uint32_t>(o, PELLIX_OPENER_SECTOR_SIZE);
        }
        out->volume_id[0] = field<uint64_t>(o, PELLIX_OPENER_VOLUME_ID);
        out->volume_id[1] = field<uint64_t>(o, PELLIX_OPENER_VOLUME_ID + 8);
        // The first two flags come from the live block's governor word, the rest from the kept
        // opener.
        const uint32_t gov = rec->block.governor;
        const uint8_t format_flags = o[PELLIX_OPENER_FORMAT_FLAGS], features = o[PELLIX_OPENER_FEATURES];
        const uint8_t flags[7] = {uint8_t((gov >> 2) & 1),       uint8_t((gov >> 1) & 1),
                                  uint8_t(format_flags & 1),     uint8_t((format_flags >> 2) & 1),
                                  o[PELLIX_OPENER_RESCAN_LEVEL], uint8_t(features & 1),
                                  uint8_t((features >> 1) & 1)};
        std::memcpy(out->flags, flags, sizeof flags);
    }
    kvkl_spin_unlock(&rec->lock);
    return rc;
}

bool pellix_nvdata_known_unformatted(pellix_pipeline* pipe)
{
    pellix_nvdata* rec = record_of(pipe);
    if (!is_ready(rec)) return false;
    kvkl_spin_lock(&rec->lock);
    // A format stamps its opener into the record (pellix_nvdata_stamp_header).
    const bool none = rec->openers_scanned && field<uint16_t>(rec->opener, PELLIX_OPENER_FORMAT_VERSION) == 0;
    kvkl_spin_unlock(&rec->lock);
    return none;
}

// ---- start-up scan -----------------------------------------------------------------------------

namespace {

// Only blocks with the data role are scanned, leaving out those that hold a copy of the map.
bool usable(nand_dev* dev, uint32_t eb)
{
    const pellix_lebmap_leb_record* r = pellix_leb_record(dev, eb);
    return r && r->role == PELLIX_LEB_ROLE_DATA && !pellix_leb_is_map_copy(dev, eb);
}

// Reads the opener of `eb` into `buffer` (its opener area) and decodes what
// the NV data uses of it into *o: true for an opener of format version 4 on.
bool read_opener(nand_dev* dev, uint8_t* buffer, uint32_t eb, opener_image* image)
{
    const pellix_lebmap_leb_record* r = pellix_leb_record(dev, eb);
    // A block whose identity record is already known to be unreadable is skipped without another
    // read.
    if (!r || (r->flags & PELLIX_LEB_FLAG_MAC_UNREADABLE)) return false;
    // The identity record gives the block its layout; erased blocks have none
    // (one the erase counts' scan found erased is not read again).
    if (r->tag == 0 && ((r->flags & PELLIX_LEB_FLAG_SEEN_ERASED) || pellix_lebmap_read_mac(dev, buffer, eb) != 0))
        return false;
    const uint32_t c = dev->ecc_chunk_size;
    if (varkel_sync_read(dev, pellix_addr_make(eb, 0), buffer, pellix_opener_area_bytes(c), 0)) return false;
    // The opener's fields begin one ECC chunk into the area that was read.
    const uint8_t* raw = buffer + c;
    if (raw[0] != 0x84) return false;
    uint8_t* o = image->bytes;
    // Parts of the opener that are not copied below read as zero, and nothing from the previously
    // scanned block remains in the reused image.
    std::memset(o, 0, sizeof image->bytes);
    const uint16_t format_version = le::get16(raw + PELLIX_OPENER_FORMAT_VERSION);
    set_field(o, PELLIX_OPENER_FORMAT_VERSION, format_version);
    o[PELLIX_OPENER_RESCAN_LEVEL] = raw[PELLIX_OPENER_RESCAN_LEVEL];
    o[PELLIX_OPENER_FEATURES] = raw[PELLIX_OPENER_FEATURES];
    set_field(o, PELLIX_OPENER_VOLUME_ID, le::get64(raw + PELLIX_OPENER_VOLUME_ID));
    set_field(o, PELLIX_OPENER_VOLUME_ID + 8, le::get64(raw + PELLIX_OPENER_VOLUME_ID + 8));
    set_field(o, PELLIX_OPENER_SECTOR_SIZE, le::get32(raw + PELLIX_OPENER_SECTOR_SIZE));
    set_field(o, PELLIX_OPENER_CAPACITY, le::get64(raw + PELLIX_OPENER_CAPACITY));
    o[PELLIX_OPENER_FORMAT_FLAGS] = raw[PELLIX_OPENER_FORMAT_FLAGS];
    set_field(o, PELLIX_OPENER_SEQUENCE, le::get64(raw + PELLIX_OPENER_SEQUENCE));
    // Copied as raw bytes without conversion, because candidate, pellix_nvdata_validate and
    // pellix_nvdata_decode expect the little-endian form.
    std::memcpy(o + PELLIX_NVDATA_OPENER_OFFSET, raw + PELLIX_NVDATA_OPENER_OFFSET,
                PELLIX_NVDATA_OPENER_BYTES - PELLIX_NVDATA_OPENER_OFFSET);
    return format_version >= 4;
}

// Decides which versions load_block can take in. Version 1 is accepted on its header alone,
// version 2 is refused, and from version 3 on the trailer must also carry the signature and a
// version of at least 3.
bool candidate(const uint8_t* nv)
{
    const uint32_t m = le::get32(nv), tm = le::get32(nv + kTrailerOffset);
    if (!magic_ok(m)) return false;
    if (version_of(m) == 1) return true;
    return version_of(m) >= 3 && magic_ok(tm) && version_of(tm) >= 3;
}

// Reads the winner again and takes its block into the live record.
int load_block(pellix_pipeline* pipe, pellix_nvdata* rec, uint8_t* buffer, uint32_t eb)
{
    nand_dev* dev = channel_of(pipe);
    auto* o = static_cast<opener_image*>(kvkl_malloc(sizeof(opener_image), KVKL_TAG_VALUE));
    auto* b = static_cast<pellix_nvdata_block*>(kvkl_malloc(sizeof(pellix_nvdata_block), KVKL_TAG_VALUE));
    if (!o || !b) {
        kvkl_free(o);
        kvkl_free(b);
        return -ENOMEM;
    }
    // The scan keeps only the winner's block number, since its image buffer is reused for each
    // opener, so the contents are read once more.
    if (!read_opener(dev, buffer, eb, o)) {
        kvkl_print("%s: Error reading NV data\n", KVKL_LOG_ERROR, pipe->name);
        kvkl_free(o);
        kvkl_free(b);
        return -EIO;
    }
    const uint8_t* nv = o->bytes + PELLIX_NVDATA_OPENER_OFFSET;
    const uint32_t m = le::get32(nv), tm = le::get32(nv + kTrailerOffset);
    int rc = 0;
    if (version_of(m) == 1) {
        // Only the counters up to physical bytes read exist in version 1.
        uint8_t bytes[PELLIX_NVDATA_BYTES] = {};
        // Physical bytes read starts at 44 and is 8 bytes long, so 52 bytes cover it. The rest
        // stays zero, which makes default_dates fill in the dates later.
        std::memcpy(bytes, nv, 52);
        pellix_nvdata_decode(bytes, b);
        empty_tables(b);
        b->magic = b->trailing_magic = PELLIX_NVDATA_MAGIC | PELLIX_NVDATA_VERSION;
    } else if (version_of(m) >= 3 && version_of(tm) >= 3) {
        pellix_nvdata_decode(nv, b);
        // Clears the loaded flag carried over from the media, so that it does not count for this
        // start.
        b->governor &= ~PELLIX_NVGOV_LOADED;
        b->magic = b->trailing_magic = PELLIX_NVDATA_MAGIC | PELLIX_NVDATA_VERSION;
        // Older versions may say other capacities: this format's tables are fixed.
        b->usage_count = uint16_t(std::min<uint32_t>(b->usage_count, PELLIX_NVDATA_USAGE_CAP));
        b->temp_count = uint16_t(std::min<uint32_t>(b->temp_count, PELLIX_NVDATA_TEMP_CAP));
        b->usage_cap = PELLIX_NVDATA_USAGE_CAP;
        b->usage_size = PELLIX_NVDATA_USAGE_ENTRY;
        b->temp_cap = PELLIX_NVDATA_TEMP_CAP;
        b->temp_size = PELLIX_NVDATA_TEMP_ENTRY;
    } else {
        kvkl_print("%s: NV data version problem\n", KVKL_LOG_ERROR, pipe->name);
        rc = -ENOENT;
    }
    if (rc == 0) {
        // The lock is held only for the copy; reading and decoding are finished by then.
        kvkl_spin_lock(&rec->lock);
        rec->block = *b;
        kvkl_spin_unlock(&rec->lock);
    }
    kvkl_free(b);
    kvkl_free(o);
    return rc;
}

}  // namespace

int pellix_nvdata_read(pellix_pipeline* pipe)
{
    pellix_nvdata* rec = record_of(pipe);
    nand_dev* dev = channel_of(pipe);
    // Without a record, a channel or a map there is nothing to scan, and pellix_nvdata_init goes
    // on as if no data had been found.
    if (!rec || !dev || !dev->lebmap) return -ENOENT;
    if (dev->lebmap->is_new) {
        if (!rec->quiet)
            kvkl_print(
                "%s: No leb map for NV data scan. Be patient; expect several parity substitution "
                "messages.\n",
                KVKL_LOG_VERBOSE, pipe->name);
        pellix_lebmap_reset(dev);
    }
    auto* buffer = static_cast<uint8_t*>(kvkl_malloc(pellix_opener_area_bytes(dev->ecc_chunk_size), KVKL_TAG_VALUE));
    if (!buffer) return -ENOMEM;
    uint32_t last = 0;
    bool any = false;
    // A first pass over the map finds the last usable block, so that the reading pass below can
    // stop there.
    for (uint32_t eb = 0; eb < dev->lebmap->blocks; eb++)
        if (usable(dev, eb)) {
            last = eb;
            any = true;
        }
    auto* o = static_cast<opener_image*>(kvkl_malloc(sizeof(opener_image), KVKL_TAG_VALUE));
    if (!o) {
        kvkl_free(buffer);
        return -ENOMEM;
    }
    uint32_t winner = PELLIX_LEB_NONE;
    uint64_t best = 0;
    for (uint32_t eb = 0; any && eb <= last; eb++) {
        if (!usable(dev, eb) || !read_opener(dev, buffer, eb, o)) continue;
        const uint8_t* nv = o->bytes + PELLIX_NVDATA_OPENER_OFFSET;
        if (candidate(nv) && pellix_nvdata_validate(nv)) {
            const uint64_t count = le::get64(nv + 4);
            // The highest update count wins, and on a tie the lower block number stays: counts of
            // 7, 9 and 9 choose the second block.
            if (winner == PELLIX_LEB_NONE || count > best) {
                winner = eb;
                best = count;
            }
        }
        const uint64_t sequence = field<uint64_t>(o->bytes, PELLIX_OPENER_SEQUENCE);
        // The opener with the highest sequence is kept separately from the NV winner and may come
        // from another block. have_sequence lets the first opener in even if its sequence is 0,
        // and a sequence of all ones is passed over because nothing could follow it.
        if (sequence != UINT64_MAX && (!rec->have_sequence || sequence > rec->sequence)) {
            kvkl_spin_lock(&rec->lock);
            std::memcpy(rec->opener, o->bytes, sizeof o->bytes);
            rec->sequence = sequence;
            rec->have_sequence = 1;
            kvkl_spin_unlock(&rec->lock);
        }
    }
    kvkl_free(o);
    kvkl_spin_lock(&rec->lock);
    // Set even when no opener was found; pellix_nvdata_known_unformatted depends on exactly that
    // case.
    rec->openers_scanned = 1;
    kvkl_spin_unlock(&rec->lock);
    int rc = winner == PELLIX_LEB_NONE ? -ENOENT : load_block(pipe, rec, buffer, winner);
    kvkl_free(buffer);
    return rc;
}
