#include "driver/platform/services/kvkl_errno.h"

#include "driver/platform/services/kvkl_print.h"

const kvkl_errno_entry kvkl_errno_table[] = {
#define KVKL_X_ERRNO_ROW(num, name, msg) {num, #name, msg},
    TALVEX_ERRNO_ROWS(KVKL_X_ERRNO_ROW)
#undef KVKL_X_ERRNO_ROW
};

// The driver writes its error numbers by their <cerrno> names: each must be
// the number the table (and every peer translating it) gives that name.
namespace {
constexpr int ENONE = 0;
constexpr int EUNKNOWN = -1;
#define KVKL_X_ERRNO_SAME(num, name, msg) static_assert((name) == (num), #name);
TALVEX_ERRNO_ROWS(KVKL_X_ERRNO_SAME)
#undef KVKL_X_ERRNO_SAME
}  // namespace

const uint32_t kvkl_errno_table_rows = sizeof(kvkl_errno_table) / sizeof(kvkl_errno_table[0]);

int kvkl_errno_lookup(int result)
{
    const int64_t e = result >= 0 ? 0 : -static_cast<int64_t>(result);
    for (uint32_t i = 0; i + 1 < kvkl_errno_table_rows; i++)
        if (kvkl_errno_table[i].number == e) return static_cast<int>(i);
    kvkl_print("Unable to find translation for errno %d\n", KVKL_LOG_ERROR, static_cast<int>(e));
    return static_cast<int>(kvkl_errno_table_rows - 1);
}

NTSTATUS kvkl_errno_to_ntstatus(int result, uint32_t* byte_count, int pass_through)
{
    return static_cast<NTSTATUS>(talvex::errno_to_ntstatus(result, byte_count, pass_through != 0));
}

int kvkl_ntstatus_to_errno(NTSTATUS status) { return talvex::ntstatus_to_errno(static_cast<uint32_t>(status)); }
