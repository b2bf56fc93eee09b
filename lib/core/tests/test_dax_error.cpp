// The error record, the fixed texts and registered ranges, placeholder
// removal, driver error numbers, the exception boundary, and the transport's
// Win32 error map.
#include "lib/core/dax_error.h"
#include "lib/core/dax_ioctl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <typeinfo>

namespace {

// Fills the whole message, up to its last character, with x and sets the code to 999, so that a
// call that writes too little, or nothing, shows up.
dax_error_record dirty()
{
    dax_error_record r;
    r.code = 999;
    std::memset(r.message, 'x', sizeof r.message - 1);
    r.message[sizeof r.message - 1] = '\0';
    return r;
}

TEST(DaxError, FixedTextsPlaceholderRemovalAndFormatting)
{
    // dax_set_error has no arguments to fill in: code 4 keeps its %u and code 17 its %s, while
    // code 12 reads with the name's place closed up.
    struct Case {
        dax_error_code code;
        const char* stored;  // by dax_set_error
    } cases[] = {
        {0, ""},
        {11, "Internal failure."},
        {12, "Missing required to perform function.."},
        {4, "Invalid attribute %u specified for object."},
        {17, "%s is not available."},
        {39,
         "Proposed format size %.3fytes is larger than the default size %.3fytes.  Try again, specifying a valid "
         "format size."},
        {74, "The device is not properly configured.  No PPS found on this device."},
        {61, "Critical Error (T1). Please contact customer service."},
        {100, "FW Version programming failure."},
        {101, "Unrecognized internal error."},
    };
    for (const Case& c : cases) {
        dax_error_record r = dirty();
        EXPECT_EQ(dax_set_error(c.code, &r), c.code);
        EXPECT_EQ(r.code, c.code);
        EXPECT_STREQ(r.message, c.stored) << c.code;
    }
    // The record is optional: with null the code still comes back, so callers can return the
    // call's result directly.
    EXPECT_EQ(dax_set_error(29, nullptr), 29u);

    dax_error_record r = dirty();
    EXPECT_EQ(dax_set_errorf(87, &r, 4242, 3), 87u);
    EXPECT_STREQ(r.message, "The pid:4242 currently holds a lock on the device in slot 3.");
    EXPECT_EQ(dax_set_errorf_internal(11, &r, "disk went away"), 11u);
    EXPECT_STREQ(r.message, "Internal failure. disk went away");
    // A formatted message longer than the record is cut to fit.
    const std::string longtext(3000, 'y');
    dax_set_errorf(11, &r, longtext.c_str());
    EXPECT_EQ(std::strlen(r.message), DAX_ERROR_MESSAGE_LEN - 1);

    dax_error_record copy = dirty();
    EXPECT_EQ(dax_copy_error(&copy, &r), 11u);
    EXPECT_STREQ(copy.message, r.message);
    EXPECT_EQ(dax_copy_error(nullptr, &r), 11u);
    EXPECT_EQ(dax_copy_error(nullptr, nullptr), 0u);
}

// The callbacks ignore the code they get, so the text alone tells which range answered.
const char* range_a(dax_error_code) { return "from range A"; }
const char* range_b(dax_error_code) { return "from range B"; }
const char* range_c(dax_error_code) { return "from range C"; }

// The registered ranges last beyond the calls, so the steps here build on one another: the slot
// numbers 0 and 1 hold if nothing was registered earlier in the process.
TEST(DaxError, MessageRangesPickTheLargestBaseAtOrBelowTheCode)
{
    EXPECT_STREQ(dax_error_message(1500), "Unrecognized internal error.");
    EXPECT_EQ(dax_register_error_messages(1000, range_a), 0);
    EXPECT_EQ(dax_register_error_messages(2000, range_b), 1);
    EXPECT_STREQ(dax_error_message(1500), "from range A");
    // Both 1000 and 2000 lie at or below 2500; the larger base wins.
    EXPECT_STREQ(dax_error_message(2500), "from range B");
    EXPECT_STREQ(dax_error_message(999), "Unrecognized internal error.");
    EXPECT_STREQ(dax_error_message(100), "FW Version programming failure.");
    // The same base again replaces its callback in its slot.
    EXPECT_EQ(dax_register_error_messages_internal(1000, range_c), 0);
    EXPECT_STREQ(dax_error_message(1500), "from range C");
    // A range without a callback is refused: neither a new one nor a replacement.
    EXPECT_EQ(dax_register_error_messages(1000, nullptr), 20);
    EXPECT_EQ(dax_register_error_messages(3000, nullptr), 20);
    EXPECT_STREQ(dax_error_message(1500), "from range C");
    EXPECT_STREQ(dax_error_message(3500), "from range B");
    // Slots 0 and 1 are taken, so bases 10002 to 10019 fill slots 2 to 19. A successful
    // registration returns its slot, which leaves 20, one past the last, to mean refused.
    for (int i = 2; i < 20; ++i) EXPECT_EQ(dax_register_error_messages(10000 + i, range_a), i);
    EXPECT_EQ(dax_register_error_messages(50000, range_b), 20);  // full: nothing changes
    // The nearest base below is 10019, with range_a; had 50000 been stored, range B would answer.
    EXPECT_STREQ(dax_error_message(60000), "from range A");
    dax_error_record r = dirty();
    dax_set_error(1999, &r);
    EXPECT_STREQ(r.message, "from range C");
}

TEST(DaxError, DriverErrorNumbersBecomeCodes)
{
    // The sign does not matter: 22 and -22 both give 36. 110 and 1024 both fall to 11, and so does
    // the smallest int, which has no positive counterpart it could be negated to.
    const struct {
        int error;
        dax_error_code code;
    } rows[] = {{1, 25},  {2, 2},  {4, 23},  {5, 35},   {6, 2},    {12, 6},    {13, 3},
                {16, 32}, {19, 2}, {22, 36}, {-22, 36}, {110, 11}, {1024, 11}, {-2147483647 - 1, 11}};
    for (const auto& row : rows) {
        dax_error_record r = dirty();
        EXPECT_EQ(dax_errno_to_error(row.error, &r), row.code) << row.error;
        EXPECT_EQ(r.code, row.code);
    }
    dax_error_record r = dirty();
    // Zero is no error and writes nothing, so after it the record still describes an earlier call.
    EXPECT_EQ(dax_errno_to_error(0, &r), 0u);
    EXPECT_EQ(r.code, 999u);  // untouched
    dax_errno_to_error(22, &r);
    EXPECT_STREQ(r.message, "Invalid input.");
    dax_errno_to_error(110, &r);
    EXPECT_STREQ(r.message, "Internal failure.");
}

TEST(DaxError, ExceptionsBecomeCodesAtTheBoundary)
{
    dax_error_record r = dirty();
    // The lambdas name their return type because a body that just throws would be deduced to
    // return void.
    EXPECT_EQ(dax_error_boundary(&r, []() -> dax_error_code { throw std::bad_alloc(); }), 6u);
    EXPECT_STREQ(r.message, "Out of memory.");
    EXPECT_EQ(dax_error_boundary(&r, []() -> dax_error_code { throw std::bad_cast(); }), 1u);
    EXPECT_STREQ(r.message, "Invalid handle.");
    EXPECT_EQ(dax_error_boundary(&r, []() -> dax_error_code { throw std::runtime_error("no cluster"); }), 11u);
    EXPECT_STREQ(r.message, "Internal failure. no cluster");
    // Something thrown that is no std::exception has no text to add; the record is still
    // rewritten, or "no cluster" would be left in it.
    EXPECT_EQ(dax_error_boundary(&r, []() -> dax_error_code { throw 5; }), 11u);
    EXPECT_STREQ(r.message, "Internal failure.");
    EXPECT_EQ(dax_error_boundary(nullptr, []() -> dax_error_code { throw std::bad_alloc(); }), 6u);
    EXPECT_EQ(dax_error_boundary(&r, []() -> dax_error_code { return 0; }), 0u);
}

TEST(DaxTransport, Win32ErrorsMapBackToErrorNumbers)
{
    // Several codes share one error number. Codes from 0x4000 carry the number itself: 0x4000 +
    // 1024 gives 1024 and 0x4FFF gives 0xFFF, while 0x5000 lies outside and becomes EIO.
    const struct {
        uint32_t win32;
        int error;
    } rows[] = {{0, 0},         {1, ENOTTY},           {2, ENXIO},      {5, EACCES},   {6, EBADF},   {1785, EBADF},
                {8, ENOMEM},    {1450, ENOMEM},        {13, EFAULT},    {998, EFAULT}, {19, EROFS},  {22, EIO},
                {38, EFBIG},    {87, EINVAL},          {121, EAGAIN},   {122, E2BIG},  {170, EBUSY}, {1117, EPERM},
                {1168, ENOENT}, {0x4000 + 1024, 1024}, {0x4FFF, 0xFFF}, {0x5000, EIO}, {1210, EIO},  {31, EIO}};
    for (const auto& row : rows) {
        // A value no row expects: even the row for 0 has to write errno, setting it to 0.
        errno = 12345;
        EXPECT_EQ(dax_win32_error_to_errno(row.win32), -row.error) << row.win32;
        EXPECT_EQ(errno, row.error) << row.win32;
    }
}

TEST(DaxTransport, InterfaceVersionRule)
{
    // The major number must be equal, so 62.0 fails as 60.9 does; the minor number may be 3 or
    // higher.
    EXPECT_FALSE(dax_api_compatible(61, 2));
    EXPECT_FALSE(dax_api_compatible(62, 0));
    EXPECT_FALSE(dax_api_compatible(60, 9));
    EXPECT_TRUE(dax_api_compatible(61, 3));
    EXPECT_TRUE(dax_api_compatible(61, 9));
}

}  // namespace
