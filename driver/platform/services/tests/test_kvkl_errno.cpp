// Error numbers and their NTSTATUS translation.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/platform/services/kvkl_errno.h"

namespace {

// The macro is expanded over the table's own row list, so a new row is checked here without an
// edit. Each number must survive the trip to NTSTATUS and back, which fails as soon as two numbers
// share one status, since the way back can give just one of them.
TEST(KvklErrno, EveryTranslatedNumberComesBack){
// The last check repeats the translation with 1 as third argument: a number that has a row must
// get that row's status with either value.
#define ROW(num, st, name)                                                                         \
    {                                                                                              \
        NTSTATUS s = kvkl_errno_to_ntstatus(-(num), nullptr, 0);                                   \
        EXPECT_EQ(static_cast<uint32_t>(s), st) << #name;                                          \
        EXPECT_EQ(kvkl_ntstatus_to_errno(s), -(num)) << #name;                                     \
        EXPECT_EQ(static_cast<uint32_t>(kvkl_errno_to_ntstatus(-(num), nullptr, 1)), st) << #name; \
    }
    TALVEX_ERRNO_NTSTATUS_ROWS(ROW)
#undef ROW
}

TEST(KvklErrno, PassThroughKeepsEveryOtherNumber)
{
    // With the third argument 1, numbers without a row travel inside the status, so the whole
    // range 1 to 4096 must come back unchanged.
    for (int e = 1; e <= 4096; e++) {
        NTSTATUS s = kvkl_errno_to_ntstatus(-e, nullptr, 1);
        EXPECT_EQ(kvkl_ntstatus_to_errno(s), -e) << e;
    }
    // 28 is 0x1C, carried in the low bits: 0xC0014000 + 0x1C = 0xC001401C.
    EXPECT_EQ(static_cast<uint32_t>(kvkl_errno_to_ntstatus(-28, nullptr, 1)), 0xC001401Cu);
    // With 0 as third argument the same number collapses to the general status, which comes back
    // as -22, so the original number is lost.
    EXPECT_EQ(static_cast<uint32_t>(kvkl_errno_to_ntstatus(-28, nullptr, 0)), 0xC0000122u);
    // 4097 is one past the range that can be carried, so it gets the general status even with 1.
    EXPECT_EQ(static_cast<uint32_t>(kvkl_errno_to_ntstatus(-4097, nullptr, 1)), 0xC0000122u);
    EXPECT_EQ(kvkl_ntstatus_to_errno(static_cast<NTSTATUS>(0xC0000122u)), -22);
}

TEST(KvklErrno, ResultsAtOrAboveZeroAreSuccessWithByteCount)
{
    // Starts at a value neither call should produce, so a missing write shows. The second call
    // must also write its 0 over the earlier 100.
    uint32_t bytes = 7;
    EXPECT_EQ(kvkl_errno_to_ntstatus(100, &bytes, 0), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 100u);
    EXPECT_EQ(kvkl_errno_to_ntstatus(0, &bytes, 0), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(kvkl_ntstatus_to_errno(STATUS_SUCCESS), 0);
}

TEST(KvklErrno, IncomingStatusesWithoutOwnRow)
{
    // The last two rows sit just outside the carried range: 0xC0014000 would mean number 0 and
    // 0xC0015001 number 4097, so both fall back to -22.
    struct Case {
        uint32_t status;
        int expect;
    } cases[] = {{0xC000009Du, -6},  {0xC021000Bu, -6},  {0xC00000E5u, -5},  {0xC0000185u, -5},
                 {0xC0000001u, -22}, {0x80000005u, -22}, {0xC0014000u, -22}, {0xC0015001u, -22}};
    for (const Case& c : cases)
        EXPECT_EQ(kvkl_ntstatus_to_errno(static_cast<NTSTATUS>(c.status)), c.expect) << std::hex << c.status;
}

TEST(KvklErrno, TableLookup)
{
    // Zero and positive values are not errors and give row 0.
    EXPECT_EQ(kvkl_errno_lookup(0), 0);
    EXPECT_EQ(kvkl_errno_lookup(5), 0);
    int i = kvkl_errno_lookup(-22);
    EXPECT_EQ(kvkl_errno_table[i].number, 22);
    EXPECT_STREQ(kvkl_errno_table[i].name, "EINVAL");
    EXPECT_STREQ(kvkl_errno_table[i].message, "Invalid argument");
    i = kvkl_errno_lookup(-1027);
    EXPECT_STREQ(kvkl_errno_table[i].name, "EECC_VALIDATION_FAIL");
    // Unknown numbers (15 and 26 have no row) give the final row.
    for (int unknown : {-15, -26, -999}) {
        i = kvkl_errno_lookup(unknown);
        // The last row is the catch-all, so a new row has to go before it.
        EXPECT_EQ(static_cast<uint32_t>(i), kvkl_errno_table_rows - 1);
        EXPECT_STREQ(kvkl_errno_table[i].name, "EUNKNOWN");
    }
}

}  // namespace
