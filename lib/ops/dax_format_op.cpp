// The low-level format of one card: parameters as attributes in ten groups
// (some the caller's, some worked out, some asked of the driver), a
// validation, and a run that sends the format request and follows the
// driver's progress until the format has finished.
#include "lib/core/dax_pstore.h"
#include "lib/core/dax_requests.h"
#include "lib/fw/dax_leb_backup.h"
#include "lib/fw/dax_nor_flash.h"
#include "lib/ops/dax_op_common.h"
#include "os/win32/win32.h"
#include "talvex/ioctl_channel.h"
#include "talvex/ioctl_format.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace dax {

namespace {

// The driver's first capacity class: a card at or below it has none of its own.
constexpr uint64_t kFirstCapacityClass = 80000000000ull;

// Fields of the channel information the reserve estimate reads.
enum : size_t {
    CI_LEB_COUNT = 8,
    CI_EB_BYTES = 64,
    CI_MULTIPLIER = 112,
    CI_SECTOR_SIZE = 128,
    CI_CHUNK = 160,
    CI_THRESHOLD = 176,
    CI_RESERVE_SHARE = 188,
};

// Index types 0 and 1 pass through and anything higher becomes 2. The query and the format request
// both use it, so the driver is asked about the same level it is later told to format with.
uint8_t rescan_level(uint64_t eb_index_type) { return eb_index_type == 0 ? 0 : eb_index_type == 1 ? 1 : 2; }

// Rounds up: 10000 bytes in sectors of 4096 give 3. b must not be 0, which the callers check
// first.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

dax_error_code tvx_format_handle::create(tvx_format_handle** out, dax_error_record* err, handle_identity* card)
{
    *out = nullptr;
    auto* h = new (std::nothrow) tvx_format_handle();
    if (!h) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    if (dax_error_code code = copy_card(&h->device, err, card)) {
        delete h;
        return code;
    }
    h->put_u8_value(DAX_ATTR_TVX_FORMAT_ATOMIC_WRITES_AVAILABLE, 0);
    h->put_u8_value(DAX_ATTR_TVX_FORMAT_CREATE_PSTORE, 0);
    h->put_u64_value(DAX_ATTR_TVX_FORMAT_EB_INDEX_TYPE, 1);
    h->put_u8_value(DAX_ATTR_TVX_FORMAT_FORCE, 0);
    h->put_u32_value(DAX_ATTR_TVX_FORMAT_MAX_SECTOR_SIZE_BYTES, 4096);
    h->put_u32_value(DAX_ATTR_TVX_FORMAT_MIN_SECTOR_SIZE_BYTES, 512);
    h->put_u8_value(DAX_ATTR_TVX_FORMAT_POWER_OF_TWO_SECTOR_SIZE, 1);
    h->put_u64_value(DAX_ATTR_TVX_FORMAT_PSTORE_RESERVED_BYTES, 0);
    h->put_u8_value(DAX_ATTR_TVX_FORMAT_PTRIM_AVAILABLE, 0);
    h->put_u8_value(DAX_ATTR_INTERNAL_139, 0);
    h->put_u32_value(DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_BYTES, 0);
    h->put_u64_value(DAX_ATTR_TVX_FORMAT_SIZE_MODE, 10);
    h->put_u8_value(DAX_ATTR_TVX_FORMAT_SIZE_PCT, 100);
    h->put_u64_value(DAX_ATTR_TVX_FORMAT_TARGET, 0);
    // These groups need no load. The percentage (group 5) is the default of 100 set above; the
    // size in bytes and the driver's figures are worked out when they are first required.
    h->set_group_loaded(1, true);
    h->set_group_loaded(3, true);
    h->set_group_loaded(5, true);
    // The restore of a changed controller layout reads the backup under it.
    (void)dax_nor_sema_init();
    *out = h;
    return 0;
}

tvx_format_handle::~tvx_format_handle()
{
    finish_steps();
    delete device;
}

// This and the two below give 0 when the read fails, so a caller that must tell 0 from a missing
// value requires the attribute first.
uint8_t tvx_format_handle::u8(dax_attribute_id id) const
{
    uint8_t v = 0;
    (void)get_u8_value(id, &v);
    return v;
}
uint32_t tvx_format_handle::u32(dax_attribute_id id) const
{
    uint32_t v = 0;
    (void)get_u32_value(id, &v);
    return v;
}
uint64_t tvx_format_handle::u64(dax_attribute_id id) const
{
    uint64_t v = 0;
    (void)get_u64_value(id, &v);
    return v;
}

// Of the two sizes one is the caller's and the other is derived from it. Only the derived one is
// dropped: the bytes (4) when the percentage leads, the percentage (5) when the bytes do.
void tvx_format_handle::invalidate_size_group() { invalidate(size_by_percent ? 4 : 5); }

dax_error_code tvx_format_handle::set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err)
{
    // What was checked before may no longer hold, so the next validate goes through all of it
    // again.
    validated = false;
    switch (id) {
    case DAX_ATTR_TVX_FORMAT_ATOMIC_WRITES_AVAILABLE:
    case DAX_ATTR_TVX_FORMAT_CREATE_PSTORE:
    case DAX_ATTR_TVX_FORMAT_FORCE:
    case DAX_ATTR_TVX_FORMAT_PTRIM_AVAILABLE:
    case DAX_ATTR_INTERNAL_139: put_u8_value(id, value); return 0;
    case DAX_ATTR_TVX_FORMAT_SIZE_PCT:
        size_by_percent = true;
        put_u8_value(id, value);
        invalidate(4);
        set_group_loaded(5, true);
        return 0;
    default: return handle_base::set_u8_attribute(id, value, err);
    }
}

dax_error_code tvx_format_handle::set_u32_attribute(dax_attribute_id id, uint32_t value, dax_error_record* err)
{
    validated = false;
    if (id != DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_BYTES) return handle_base::set_u32_attribute(id, value, err);
    put_u32_value(id, value);
    // The most the card can hold, the reserve and the derived size all depend on the sector size,
    // so each must be worked out again.
    invalidate(6);
    invalidate(8);
    invalidate_size_group();
    // The caller's size stands: the query must not replace it.
    set_group_loaded(9, true);
    return 0;
}

dax_error_code tvx_format_handle::set_u64_attribute(dax_attribute_id id, uint64_t value, dax_error_record* err)
{
    switch (id) {
    case DAX_ATTR_TVX_FORMAT_EB_INDEX_TYPE:
    case DAX_ATTR_TVX_FORMAT_PSTORE_RESERVED_BYTES:
        validated = false;
        put_u64_value(id, value);
        return 0;
    case DAX_ATTR_TVX_FORMAT_SIZE_BYTES:
        // Checked before anything is changed, so after a refusal the earlier size still stands. A
        // GB is 1000000000 bytes here: 500000000 comes to 0.5 and is refused.
        if (static_cast<float>(value) / 1e9f < 1.0f) return dax_set_errorf(DAX_ERR_FORMAT_SIZE_TOO_SMALL, err, 1, "GB");
        validated = false;
        // The bytes lead from here on. Group 6 is kept, because the driver's maximum does not
        // depend on the size asked for.
        size_by_percent = false;
        put_u64_value(id, value);
        invalidate(5);
        invalidate(8);
        set_group_loaded(4, true);
        return 0;
    case DAX_ATTR_TVX_FORMAT_SIZE_MODE:
    case DAX_ATTR_TVX_FORMAT_TARGET:
        validated = false;
        put_u64_value(id, value);
        // The target goes into the driver's query and the size mode picks which of its answers is
        // the maximum, so a change of either makes the maximum, and what follows from it, stale.
        invalidate(6);
        invalidate(8);
        invalidate_size_group();
        return 0;
    default: validated = false; return handle_base::set_u64_attribute(id, value, err);
    }
}

dax_error_code tvx_format_handle::load_attribute_group(uint16_t group, dax_error_record* err)
{
    switch (group) {
    case 2:
        put_u32_value(DAX_ATTR_TVX_FORMAT_MIN_SECTOR_SIZE_BYTES, 512);
        put_u32_value(DAX_ATTR_TVX_FORMAT_MAX_SECTOR_SIZE_BYTES, 4096);
        put_u8_value(DAX_ATTR_TVX_FORMAT_POWER_OF_TWO_SECTOR_SIZE, 1);
        return record_group_result(group, 0, err);
    case 3: return record_group_result(group, 0, err);
    case 4: {
        if (!size_by_percent) return 0;
        // Groups 4 and 5 are each derived from the other, so one of them must be there first;
        // without this check neither would have anything to start from.
        if (!group_recorded(5)) return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "size percentage not loaded");
        if (!group_recorded(6))
            if (dax_error_code code = load_attribute_group(6, err)) return code;
        const uint64_t max = u64(DAX_ATTR_TVX_FORMAT_MAX_SIZE_BYTES);
        const uint8_t pct = u8(DAX_ATTR_TVX_FORMAT_SIZE_PCT);
        // 80 percent of 1200000000000 gives 960000000000. At 100 the maximum is taken as it is.
        put_u64_value(DAX_ATTR_TVX_FORMAT_SIZE_BYTES, pct == 100 ? max : pct * max / 100);
        return record_group_result(group, 0, err);
    }
    case 5: {
        if (size_by_percent) return 0;
        if (!group_recorded(4)) return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "size in bytes not loaded");
        if (!group_recorded(6))
            if (dax_error_code code = load_attribute_group(6, err)) return code;
        const uint64_t max = u64(DAX_ATTR_TVX_FORMAT_MAX_SIZE_BYTES);
        // A card without capacity has no percentage of it.
        if (max == 0) return record_group_result(group, dax_set_error(DAX_ERR_GEOMETRY_UNAVAILABLE, err), err);
        put_u8_value(DAX_ATTR_TVX_FORMAT_SIZE_PCT,
                     static_cast<uint8_t>(u64(DAX_ATTR_TVX_FORMAT_SIZE_BYTES) * 100 / max));
        return record_group_result(group, 0, err);
    }
    case 6:
    case 7:
    case 9: return load_query(group, err);
    case 8: return load_reserve(err);
    case 10: return load_multiplier(err);
    default: return 0;
    }
}

dax_error_code tvx_format_handle::load_query(uint16_t group, dax_error_record* err)
{
    // Read before the next line marks group 9 as loaded; after that, a sector size given by the
    // caller could not be told from one still to be filled in.
    const bool sector_size_given = group_recorded(9);
    set_group_loaded(9, true);
    varkel_ioctl_format q{};
    q.sector_size = u32(DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_BYTES);
    q.kind = u64(DAX_ATTR_TVX_FORMAT_TARGET) == 1 ? 2 : 1;
    // Most of the request is reached by byte offset, and the same record carries the answer back:
    // the two sizes at 24 and 40, the overformat flag at 48.
    auto* bytes = reinterpret_cast<uint8_t*>(&q);
    bytes[8] = rescan_level(u64(DAX_ATTR_TVX_FORMAT_EB_INDEX_TYPE));
    const uint8_t pstore = u8(DAX_ATTR_TVX_FORMAT_CREATE_PSTORE);
    bytes[9] = pstore;
    if (pstore) varkel_format_put64(&q, 16, u64(DAX_ATTR_TVX_FORMAT_PSTORE_RESERVED_BYTES));
    bytes[49] = u8(DAX_ATTR_TVX_FORMAT_PTRIM_AVAILABLE);
    dax_error_code code = device->open(err);
    bool explained = false;
    // validate shows this text when an attribute is missing, so one left by an earlier query must
    // not stay.
    capacity_refusal.clear();
    if (code == 0) {
        const int rc = dax_format_query(os_handle(device), &q);
        uint64_t physical = 0;
        if (rc == -EINVAL && card_u64(device, DAX_ATTR_PHYSICAL_SIZE_BYTES, &physical) && physical > 0 &&
            physical <= kFirstCapacityClass) {
            // The driver knows no capacity class for a card this small: say
            // so, and which parameter gives it one.
            char why[256];
            std::snprintf(
                why, sizeof why,
                "The card's %" PRIu64
                " bytes lie below the first capacity class (80000 million bytes): set the "
                "driver parameter FORMAT_CAPACITY_CLASS_MB to the class to format it for, in millions of bytes "
                "(vkl-config -s FORMAT_CAPACITY_CLASS_MB 300)",
                physical);
            code = dax_set_errorf(DAX_ERR_MISSING_REQUIRED, err, "capacity class", why);
            explained = true;
            capacity_refusal = why;
        } else if (rc < 0) {
            code = dax_errno_to_error(rc, err);
        } else {
            put_u8_value(DAX_ATTR_TVX_FORMAT_DISALLOW_OVERFORMAT, bytes[48]);
            // A size the caller gave stands, even if the driver answers another; a missing one or
            // a 0 is replaced.
            if (!sector_size_given || u32(DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_BYTES) == 0)
                put_u32_value(DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_BYTES, q.sector_size);
            if (pstore) put_u64_value(DAX_ATTR_TVX_FORMAT_PSTORE_RESERVED_BYTES, varkel_format_get64(&q, 16));
            const uint64_t physical = varkel_format_get64(&q, 24), standard = varkel_format_get64(&q, 40);
            // Mode 11 takes the larger of the two: with physical 1600000000000 and standard
            // 1200000000000 it allows the first, other modes the second.
            put_u64_value(DAX_ATTR_TVX_FORMAT_MAX_SIZE_BYTES,
                          u64(DAX_ATTR_TVX_FORMAT_SIZE_MODE) == 11 ? std::max(physical, standard) : standard);
        }
        device->close(nullptr);
    }
    set_group_loaded(7, true);
    if (group == 7) return 0;
    // The explanation stays (the plain code's text would replace it).
    if (explained && err) {
        const dax_error_record kept = *err;
        record_group_result(group, code, err);
        return dax_copy_error(err, &kept);
    }
    return record_group_result(group, code, err);
}

dax_error_code tvx_format_handle::load_multiplier(dax_error_record* err)
{
    uint32_t multiplier = 0;
    dax_error_code code = device->open(err);
    if (code == 0) {
        if (dax_channel_record* ch = dax_channel_open(device->device())) {
            multiplier = channel_info_u32(ch, CI_MULTIPLIER);
            dax_channel_close(ch);
        } else {
            code = dax_errno_to_error(errno ? errno : EIO, err);
        }
        device->close(nullptr);
    }
    // Written even after a failure, as 0; the error recorded with the group tells the two cases
    // apart. validate takes a true 0 as no constraint.
    put_u32_value(DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_MULTIPLIER, multiplier);
    return record_group_result(10, code, err);
}

// Estimates the reserve in percent from counts of sectors: the card's packets f, the room u left
// after deductions and the need m give (f - m) / (u - m) * 100. The card counts in the sectors of
// its stored format, so a size in smaller new sectors is converted to those first.
dax_error_code tvx_format_handle::load_reserve(dax_error_record* err)
{
    if (dax_error_code code = require_attribute(DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_BYTES, err))
        return record_group_result(8, code, err);
    if (dax_error_code code = require_attribute(DAX_ATTR_TVX_FORMAT_SIZE_BYTES, err))
        return record_group_result(8, code, err);
    const uint64_t s = u32(DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_BYTES), z = u64(DAX_ATTR_TVX_FORMAT_SIZE_BYTES);
    const uint64_t index_type = u64(DAX_ATTR_TVX_FORMAT_EB_INDEX_TYPE);
    if (s == 0) return record_group_result(8, dax_set_error(DAX_ERR_GEOMETRY_UNAVAILABLE, err), err);
    uint64_t n = static_cast<uint64_t>(static_cast<float>(z) / static_cast<float>(s));
    uint32_t d = 0;
    uint64_t physical = 0;
    // A card that was never formatted has no sector size of its own yet: the
    // estimate then counts in the new format's sectors (D = 0).
    if (!card_u32(device, DAX_ATTR_SECTOR_SIZE_BYTES, &d)) d = 0;
    if (!card_u64(device, DAX_ATTR_PHYSICAL_SIZE_BYTES, &physical))
        return record_group_result(8, dax_set_errorf(DAX_ERR_MISSING_REQUIRED, err, "physical_size_bytes", ""), err);
    // The card counts in its own larger sectors: with d 4096 and s 512, 800000000 new sectors
    // become 100000000. The test on d / s keeps a zero out of the division.
    if (d != 0 && d != s && s != 0 && d / s != 0)
        n = static_cast<uint32_t>(static_cast<float>(n) / static_cast<float>(d / s));
    dax_error_code code = device->open(err);
    if (code) return record_group_result(8, code, err);
    // The whole record: the driver answers all of it.
    varkel_ioctl_channel_info info{};
    uint64_t status[2] = {};
    int rc = dax_get_channel_info(os_handle(device), &info);
    if (rc >= 0) rc = dax_device_status(os_handle(device), status);
    device->close(nullptr);
    if (rc < 0) return record_group_result(8, dax_errno_to_error(rc, err), err);
    const uint32_t base = d ? d : channel_info_u32(info, CI_SECTOR_SIZE);
    // A card that names neither its own sector size nor a default packs the
    // new format's sectors.
    const uint32_t p = (base ? base : static_cast<uint32_t>(s)) + channel_info_u32(info, CI_MULTIPLIER);
    const uint32_t c = channel_info_u32(info, CI_CHUNK);
    // Figures the estimate divides by: a card that gives none has no estimate.
    if (p == 0 || c == 0) return record_group_result(8, dax_set_error(DAX_ERR_GEOMETRY_UNAVAILABLE, err), err);
    // Two amounts that come off CI_EB_BYTES below. With c 4096 the first is (5 + 1) * 4096 =
    // 24576; with p 4112 the second is 3 * 4112 = 12336.
    const uint32_t a = static_cast<uint32_t>((ceil_div(16584, c) + 1) * c);
    const uint32_t h = static_cast<uint32_t>(ceil_div(10016, p) * p);
    const uint32_t eb = channel_info_u32(info, CI_EB_BYTES);
    // What is left, in units of p: 1048576 bytes less 12336 and 24576 hold 246 of 4112. A value
    // too small for both deductions gives 0 instead of wrapping round.
    const uint32_t q = eb > h + a ? (eb - h - a) / p : 0;
    const uint64_t q3 = q > 3 ? q - 3 : 0;
    const uint64_t l = channel_info_u32(info, CI_LEB_COUNT) & 0xFFFFu;
    const uint64_t r = channel_info_u32(info, CI_RESERVE_SHARE), t = channel_info_u32(info, CI_THRESHOLD);
    // Shares are in ten-thousandths. With r 1000, l 1000 and q3 243 the room is 9000 * 1000 * 243
    // / 10000 = 218700, and taking off 2 * 243 leaves u at 218214. Both guards stop at 0 rather
    // than wrap.
    const uint64_t u64_room = (r < 10000 ? (10000 - r) : 0) * l * q3 / 10000;
    const uint64_t u = u64_room > 2 * q3 ? u64_room - 2 * q3 : 0;
    // Index type 1, and any above 2, costs 8 bytes for each sector, rounded up to whole sectors: n
    // 100000 at 4096 gives 196.
    const uint64_t i = index_type != 0 && index_type != 2 ? ceil_div(8 * n, d ? d : s) : 0;
    // The need, with t ten-thousandths on top: n 100000, i 196 and t 500 give 10500 * 100196 /
    // 10000 = 105205.
    const uint64_t m = (t + 10000) * (n + i) / 10000;
    // A card that holds no format yet counts no packets (the driver counts in
    // the stored format's sectors): its LEBs' packets at the new sector size.
    const uint64_t f = status[0] ? status[0] : l * q;
    // Stays 0 when u equals m, where the formula would divide by 0. With f 150000, u 218214 and m
    // 105205 it gives 44795 / 113009, about 39.6 percent.
    float reserve = 0.0f;
    if (u != m) reserve = static_cast<float>(static_cast<int64_t>(f - m)) / static_cast<float>(u - m) * 100.0f;
    // Written this way round, the test also turns a result that is not a number into 0. validate
    // refuses exactly 0 as too little reserve.
    if (!(reserve > 0.0f)) reserve = 0.0f;
    if (reserve > 100.0f) reserve = 100.0f;
    put_float_value(DAX_ATTR_TVX_FORMAT_RESULTING_RESERVE_SPACE, reserve);
    return record_group_result(8, 0, err);
}

dax_error_code tvx_format_handle::validate(dax_error_record* err)
{
    // prepare calls this too, so a handle that has passed and was not changed since skips the
    // whole round, queries included.
    if (validated) return 0;
    if (device->require_state(TVX_STATE_DETACHED, nullptr) != 0) {
        uint64_t state = 0;
        (void)device->get_u64_value(DAX_ATTR_TVX_STATE, &state);
        if (state == TVX_STATE_MINIMAL || state == TVX_STATE_FAILED || state == TVX_STATE_SHUTDOWN)
            return dax_set_error(DAX_ERR_INVALID_DEVICE_STATE, err);
        return dax_set_error(DAX_ERR_NOT_DETACHED, err);
    }
    // A missing one ends the loop with its error, so the reads after it find real values and not
    // the 0 that stands for a failed read.
    static const dax_attribute_id required[] = {
        DAX_ATTR_TVX_FORMAT_MIN_SECTOR_SIZE_BYTES,
        DAX_ATTR_TVX_FORMAT_MAX_SECTOR_SIZE_BYTES,
        DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_BYTES,
        DAX_ATTR_TVX_FORMAT_POWER_OF_TWO_SECTOR_SIZE,
        DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_MULTIPLIER,
        DAX_ATTR_TVX_FORMAT_SIZE_MODE,
        DAX_ATTR_TVX_FORMAT_DISALLOW_OVERFORMAT,
        DAX_ATTR_TVX_FORMAT_MAX_SIZE_BYTES,
        DAX_ATTR_TVX_FORMAT_SIZE_BYTES,
        DAX_ATTR_TVX_FORMAT_FORCE,
        DAX_ATTR_TVX_FORMAT_RESULTING_RESERVE_SPACE,
        DAX_ATTR_TVX_FORMAT_ATOMIC_WRITES_AVAILABLE,
        DAX_ATTR_TVX_FORMAT_PTRIM_AVAILABLE,
        DAX_ATTR_TVX_FORMAT_EB_INDEX_TYPE,
    };
    for (dax_attribute_id id : required)
        if (dax_error_code code = require_attribute(id, err)) {
            // A card without a capacity class lacks every size the query
            // gives: its message opens with the reason, not the first of them.
            if (!capacity_refusal.empty() && err)
                std::snprintf(err->message, sizeof err->message, "%s.", capacity_refusal.c_str());
            return code;
        }
    const uint32_t s = u32(DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_BYTES);
    const uint32_t lo = u32(DAX_ATTR_TVX_FORMAT_MIN_SECTOR_SIZE_BYTES),
                   hi = u32(DAX_ATTR_TVX_FORMAT_MAX_SECTOR_SIZE_BYTES);
    if (s < lo || s > hi) return dax_set_errorf(DAX_ERR_SECTOR_SIZE_OUT_OF_RANGE, err, s, lo, hi);
    // A power of two has a single bit set: 4096 & 4095 is 0 and passes, 520 & 519 is 512 and is
    // refused.
    if (u8(DAX_ATTR_TVX_FORMAT_POWER_OF_TWO_SECTOR_SIZE) && (s & (s - 1)) != 0)
        return dax_set_errorf(DAX_ERR_SECTOR_SIZE_NOT_POWER_OF_TWO, err, s);
    const uint32_t multiplier = u32(DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_MULTIPLIER);
    // A card that names no multiplier constrains nothing.
    if (multiplier != 0 && s % multiplier != 0)
        return dax_set_errorf(DAX_ERR_SECTOR_SIZE_MULTIPLIER, err, s, multiplier);
    const uint64_t size = u64(DAX_ATTR_TVX_FORMAT_SIZE_BYTES), max = u64(DAX_ATTR_TVX_FORMAT_MAX_SIZE_BYTES);
    if (size > max)
        return dax_set_errorf(DAX_ERR_FORMAT_SIZE_TOO_LARGE, err, static_cast<double>(static_cast<float>(size) / 1e9f),
                              "GB", static_cast<double>(static_cast<float>(max) / 1e9f), "GB");
    if (size == 0) return dax_set_error(DAX_ERR_FORMAT_SIZE_ZERO, err);
    uint8_t flag = 0;
    // The LEB map is not asked for while an upgrade is in progress. Otherwise only a map known to
    // be absent refuses the format; an attribute that cannot be read does not.
    if (!(card_u8(device, DAX_ATTR_UPGRADE_IN_PROGRESS, &flag) && flag))
        if (card_u8(device, DAX_ATTR_LEB_MAP_PRESENT, &flag) && flag == 0)
            return dax_set_error(DAX_ERR_NO_PERSISTENT_LEB_MAP, err);
    if (card_u8(device, DAX_ATTR_NV_DATA_SCAN_SKIPPED, &flag) && flag && !u8(DAX_ATTR_TVX_FORMAT_FORCE))
        return dax_set_error(DAX_ERR_NV_DATA_SCAN_SKIPPED, err);
    float reserve = 0;
    (void)get_float_value(DAX_ATTR_TVX_FORMAT_RESULTING_RESERVE_SPACE, &reserve);
    if (reserve == 0.0f) return dax_set_error(DAX_ERR_INSUFFICIENT_RESERVE_SPACE, err);
    if ((u8(DAX_ATTR_TVX_FORMAT_PTRIM_AVAILABLE) || u8(DAX_ATTR_TVX_FORMAT_ATOMIC_WRITES_AVAILABLE)) &&
        u64(DAX_ATTR_TVX_FORMAT_EB_INDEX_TYPE) == 0)
        return dax_set_error(DAX_ERR_FAST_RESCAN_REQUIRED, err);
    validated = true;
    return 0;
}

dax_error_code tvx_format_handle::prepare(dax_error_record* err)
{
    if (dax_error_code code = validate(err)) return code;
    static const dax_attribute_id required[] = {DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_BYTES, DAX_ATTR_TVX_FORMAT_SIZE_BYTES,
                                                DAX_ATTR_TVX_FORMAT_TARGET, DAX_ATTR_TVX_FORMAT_FORCE};
    for (dax_attribute_id id : required)
        if (dax_error_code code = require_attribute(id, err)) {
            // A card without a capacity class lacks every size the query
            // gives: its message opens with the reason, not the first of them.
            if (!capacity_refusal.empty() && err)
                std::snprintf(err->message, sizeof err->message, "%s.", capacity_refusal.c_str());
            return code;
        }
    if (u8(DAX_ATTR_TVX_FORMAT_CREATE_PSTORE))
        if (dax_error_code code = require_attribute(DAX_ATTR_TVX_FORMAT_PSTORE_RESERVED_BYTES, err)) return code;
    // The last step, because the loads above open and close the device for themselves. This open
    // stays for run and is given back by cleanup.
    return device->open(err);
}

// Takes the error with either sign, since it serves both return codes and the result field of the
// driver's status. EAGAIN and EBUSY have their own meaning for a format; the rest are treated as
// plain errno values.
dax_error_code tvx_format_handle::run_error(int result, dax_error_record* err)
{
    const int magnitude = result < 0 ? -result : result;
    if (magnitude == EAGAIN) return dax_set_error(DAX_ERR_NO_PERSISTENT_LEB_MAP, err);
    if (magnitude == EBUSY) return dax_set_error(DAX_ERR_NOT_DETACHED, err);
    return dax_errno_to_error(magnitude, err);
}

dax_error_code tvx_format_handle::run(dax_error_record* err)
{
    const uint32_t s = u32(DAX_ATTR_TVX_FORMAT_SECTOR_SIZE_BYTES);
    varkel_ioctl_format f{};
    f.sector_size = s;
    // The same mapping as in load_query, so the maximum that was checked belongs to the target
    // being formatted.
    f.kind = u64(DAX_ATTR_TVX_FORMAT_TARGET) == 1 ? 2 : 1;
    // The reserved bytes round up and the capacity rounds down: 10000 reserved bytes at 4096 take
    // 3 sectors, and the capacity does not exceed the size asked for. A sector size of 0 makes
    // both 0 and avoids the division.
    f.param = s ? static_cast<uint32_t>(ceil_div(u64(DAX_ATTR_TVX_FORMAT_PSTORE_RESERVED_BYTES), s)) : 0;
    f.capacity = s ? u64(DAX_ATTR_TVX_FORMAT_SIZE_BYTES) / s : 0;
    vkl_uuid_generate(reinterpret_cast<uint8_t*>(f.volume_id));
    f.options[0] = u8(DAX_ATTR_INTERNAL_139);
    f.options[1] = rescan_level(u64(DAX_ATTR_TVX_FORMAT_EB_INDEX_TYPE));
    f.options[2] = u8(DAX_ATTR_TVX_FORMAT_FORCE);
    f.options[5] = u64(DAX_ATTR_TVX_FORMAT_SIZE_MODE) == 12 ? 2 : 1;
    f.options[6] = u8(DAX_ATTR_TVX_FORMAT_PTRIM_AVAILABLE);
    f.options[7] = u8(DAX_ATTR_TVX_FORMAT_ATOMIC_WRITES_AVAILABLE);
    // A card that comes up after a controller split or merge gets what the
    // update kept of it (history, erase counts, event log) before its format.
    uint8_t upgrading = 0;
    uint16_t generation = 0;
    if (card_u8(device, DAX_ATTR_UPGRADE_IN_PROGRESS, &upgrading) && upgrading &&
        card_u16(device, DAX_ATTR_HARDWARE_GENERATION, &generation) && generation >= 2) {
        dax_error_code code = 0;
        // Only a failed controller change is tried again, up to five times in all. A controller
        // number other than 0 waits 1, 2, 3 and 4 seconds between tries, 10 in total; number 0
        // goes on at once.
        for (uint32_t attempt = 1; attempt <= 5; ++attempt) {
            code = restore_leb_backup(err);
            if (code != DAX_ERR_VIRTUAL_CONTROLLER_CHANGE_FAILED) break;
            uint16_t number = 0;
            if (attempt < 5 && card_u16(device, DAX_ATTR_VIRTUAL_CONTROLLER_NUMBER, &number) && number != 0)
                sleep_ms(1000 * attempt);
        }
        if (code) return code;
    }
    progress.store(0);
    dax_set_progress_phase("Formatting");
    const dax_os_handle handle = os_handle(device);
    if (int rc = dax_format(handle, &f); rc < 0) return run_error(rc, err);
    for (;;) {
        varkel_ioctl_status st{};
        if (int rc = dax_get_channel_status(handle, &st); rc < 0) return run_error(rc, err);
        if (st.owner_kind == 0) {
            // 100 is stored here alone: the range check below keeps out a driver figure of 100
            // while the work still goes on, and a 0 leaves the last value standing. A failed
            // format ends at 100 as well, since its result is checked afterwards.
            progress.store(100);
            if (st.format_result != 0) return run_error(st.format_result, err);
            break;
        }
        if (st.progress >= 1 && st.progress <= 99) progress.store(static_cast<uint8_t>(st.progress));
        sleep_ms(200);
    }
    // Attributes read before the format may still be cached; without the flush the reserve status
    // below could be the old one.
    device->flush_cache(nullptr);
    uint64_t reserve_status = 0;
    if (card_u64(device, DAX_ATTR_RESERVE_STATUS, &reserve_status) && reserve_status == 2)
        return dax_set_error(DAX_ERR_INSUFFICIENT_RESERVE_SPACE, err);
    return 0;
}

dax_error_code tvx_format_handle::restore_leb_backup(dax_error_record* err)
{
    for (dax_attribute_id id : {DAX_ATTR_VIRTUAL_CONTROLLER_ACTIVE_COUNT, DAX_ATTR_VIRTUAL_CONTROLLER_NUMBER})
        if (dax_error_code code = device->require_attribute(id, err)) return code;
    uint8_t active = 0;
    uint16_t number = 0;
    (void)device->get_u8_value(DAX_ATTR_VIRTUAL_CONTROLLER_ACTIVE_COUNT, &active);
    (void)device->get_u16_value(DAX_ATTR_VIRTUAL_CONTROLLER_NUMBER, &number);
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[DAX_LEB_BACKUP_BYTES]);
    if (!image) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    if (dax_error_code code = device->open_register_access(err)) return code;
    // Closes the register access on each return from here on. It is set up after the open has
    // succeeded, so a failed open closes nothing.
    struct access_guard {
        tvx_handle* card;
        ~access_guard() { card->close_register_access(nullptr); }
    } guard{device};
    // create drops the result of setting the semaphore up, so a failure there comes to light here.
    HANDLE sema = static_cast<HANDLE>(dax_nor_sema());
    if (!sema) return dax_set_error(DAX_ERR_INIT_FAILED, err);
    // Waits without limit for another holder. The semaphore covers only the read of the image and
    // is given back before the restore.
    if (WaitForSingleObject(sema, INFINITE) != WAIT_OBJECT_0) return dax_set_error(DAX_ERR_SYNC_FAILED, err);
    (void)dax_leb_backup_read_nor(device->register_access(), image.get());
    (void)ReleaseSemaphore(sema, 1, nullptr);
    return dax_leb_backup_restore(device, err, image.get(), active >= 2, number);
}

dax_error_code tvx_format_handle::cleanup(dax_error_record* err) { return device->close(err); }

}  // namespace dax
