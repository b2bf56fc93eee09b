// How much of a caller's buffer a control request may touch: its record, and
// for the requests whose record is a header of more in the same buffer, what
// the header names. The client answers the host's memory copies inside these
// ranges alone, so that a server that is not the driver reads and writes no
// other memory of the caller's.
#include "os/win32/win32.h"

#include "talvex/ioctl.h"
#include "talvex/ioctl_history.h"
#include "talvex/ioctl_info.h"
#include "talvex/ioctl_lebmap.h"
#include "talvex/ioctl_ll.h"
#include "talvex/ioctl_media.h"
#include "talvex/ioctl_param.h"
#include "talvex/ioctl_pstore.h"

#include <cstring>

namespace {

// A request's further bytes: `base` + the u32 at `count_at` (when not
// kNoCount) x `unit`; `words64`: the count is of bits kept in 64-bit words.
constexpr uint32_t kNoCount = ~0u;
struct Tail {
    uint32_t number;
    uint64_t base;
    uint32_t count_at;
    uint64_t unit;
    bool words64;
};

constexpr Tail kTails[] = {
    {VARKEL_IOCTL_LL_REQUEST, VARKEL_LL_HEADER_BYTES, offsetof(varkel_ioctl_ll_request, length), 1, false},
    {VARKEL_IOCTL_QUERY_MEL, 0, 0, 1, false},  // the log in place of its size word
    {VARKEL_IOCTL_GET_HISTORY, sizeof(varkel_ioctl_history), offsetof(varkel_ioctl_history, capacity),
     sizeof(varkel_ioctl_history_entry), false},
    {VARKEL_IOCTL_GET_PARAM_NAMES, sizeof(varkel_ioctl_param_names), offsetof(varkel_ioctl_param_names, size), 1,
     false},
    {VARKEL_IOCTL_INFO_PROC, sizeof(varkel_ioctl_info_proc), offsetof(varkel_ioctl_info_proc, size), 1, false},
    {VARKEL_IOCTL_GET_MAPPED_RANGES, 2 * sizeof(varkel_mapped_range), offsetof(varkel_ioctl_mapped_ranges, capacity),
     sizeof(varkel_mapped_range), false},
    {VARKEL_IOCTL_GET_ERASE_COUNTS, sizeof(varkel_ioctl_leb_list), offsetof(varkel_ioctl_leb_list, capacity), 4, false},
    {VARKEL_IOCTL_GET_LEB_RECORDS, sizeof(varkel_ioctl_leb_list), offsetof(varkel_ioctl_leb_list, capacity),
     4 * VARKEL_LEB_RECORD_WORDS, false},
    {VARKEL_IOCTL_LOAD_BLOCK_TABLE, VARKEL_BLOCK_TABLE_BYTES, kNoCount, 0, false},
    {VARKEL_IOCTL_DUMP_REGISTERS, sizeof(uint32_t), kNoCount, 0, false},  // its flags, though its number declares none
    {VARKEL_IOCTL_PSTORE_WRITE_RAW, VARKEL_PSTORE_VALUE_OFFSET, offsetof(varkel_ioctl_pstore_value, value_size), 1,
     false},
    {VARKEL_IOCTL_PSTORE_READ_RAW, VARKEL_PSTORE_VALUE_OFFSET, offsetof(varkel_ioctl_pstore_value, buffer_size), 1,
     false},
    {VARKEL_IOCTL_CHECKER_BITMAP, sizeof(varkel_ioctl_checker_bitmap), offsetof(varkel_ioctl_checker_bitmap, bit_count),
     8, true},
};

}  // namespace

namespace talvex::win32 {

uint64_t request_extent(uint32_t code, uint32_t in_len, const void* record)
{
    if (!varkel_ioctl_code_is_portable(code, in_len)) return in_len;
    const uint32_t number = varkel_ioctl_rebuild(code, in_len);
    for (const Tail& t : kTails) {
        if (t.number != number) continue;
        uint64_t extent = t.base;
        if (t.count_at != kNoCount) {
            if (!record || uint64_t(t.count_at) + 4 > in_len) return in_len;
            uint32_t count;
            std::memcpy(&count, static_cast<const char*>(record) + t.count_at, 4);
            extent += (t.words64 ? (uint64_t(count) + 63) / 64 : count) * t.unit;
        }
        return extent > in_len ? extent : in_len;
    }
    return in_len;
}

}  // namespace talvex::win32
