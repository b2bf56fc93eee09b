// The library's transport and control-device access end to end: the library
// calls os/win32, which talks over the real control socket (os/host's
// CtlSocket) to a small driver double that completes each request with the
// driver's own errno-to-NTSTATUS mapping. The double answers versions and
// results as each case needs, and records every number it receives per
// connection.
#include "driver/platform/services/kvkl_errno.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_error.h"
#include "lib/core/dax_ioctl.h"
#include "os/host/ctl_socket.h"
#include "os/win32/win32.h"
#include "talvex/ioctl_records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using talvex::host::CtlHandler;
using talvex::host::CtlRequest;
using talvex::host::CtlSocket;
using talvex::host::PeerMemory;
using talvex::host::PeerPolicy;

struct DriverDouble : CtlHandler {
    struct File {
        std::vector<uint32_t> numbers;
    };
    // Held while the list or a connection's numbers change and while numbers() copies them.
    std::mutex lock;
    std::vector<File*> files;
    uint32_t api_major = 61, api_minor = 3;
    bool has_driver_version = true;
    bool has_product_info = true;
    // Answers both version requests, and differs on purpose from the 3.1.7 in the numeric fields,
    // so a test can tell which of the two a message was built from.
    const char* text = "3.2.8.1350 halvorn@092208b77190";

    uint32_t open(const std::string&, void** file) override
    {
        std::lock_guard<std::mutex> g(lock);
        // Connections are kept in the order they were opened, so the newest is at files.size() -
        // 1.
        files.push_back(new File);
        *file = files.back();
        return 0;
    }
    // The File outlives its connection so that its numbers can still be read after a close. The
    // destructor frees them all.
    void close(void*) override {}
    ~DriverDouble() override
    {
        for (File* f : files) delete f;
    }
    std::vector<uint32_t> numbers(size_t connection)
    {
        std::lock_guard<std::mutex> g(lock);
        return files.at(connection)->numbers;
    }

    int serve(uint32_t number, uint64_t user, PeerMemory& mem)
    {
        // Gives the result in the driver's form: 0 when the bytes reached the caller's memory,
        // -EFAULT when they did not.
        auto out = [&](const void* p, size_t n) { return mem.write(user, p, n) ? 0 : -EFAULT; };
        switch (number) {
        case VARKEL_IOCTL_ECHO: {  // the case's result, as the caller put it in the record
            int32_t result;
            if (!mem.read(user, &result, sizeof result)) return -EFAULT;
            return result;
        }
        case VARKEL_IOCTL_GET_API_VERSION: {
            varkel_ioctl_api_version v{api_major, api_minor};
            return out(&v, sizeof v);
        }
        case VARKEL_IOCTL_GET_PRODUCT_INFO: {
            if (!has_product_info) return -ENOTTY;
            // The caller's record is read first and then written back whole, so fields not set
            // here return as they were sent.
            varkel_ioctl_product_info p;
            if (!mem.read(user, &p, sizeof p)) return -EFAULT;
            p.kind = VARKEL_PRODUCT_KIND_CONTROL_DEVICE;
            p.api_major = api_major;
            p.api_minor = api_minor;
            return out(&p, sizeof p);
        }
        case VARKEL_IOCTL_GET_DRIVER_VERSION: {
            if (!has_driver_version) return -ENOTTY;
            varkel_ioctl_driver_version v{};
            v.state = 1;
            v.api_major = api_major;
            v.api_minor = api_minor;
            v.major = 3;
            v.minor = 1;
            v.micro = 7;
            v.build = 1350;
            std::snprintf(v.text, sizeof v.text, "%s", text);
            return out(&v, sizeof v);
        }
        // Writes just the text and its terminator, and leaves the rest of the caller's buffer as
        // it was.
        case VARKEL_IOCTL_GET_DRIVER_VERSION_STRING: return out(text, std::strlen(text) + 1);
        case VARKEL_IOCTL_GET_CHANNEL_COUNT: {
            uint32_t one = 1;
            return out(&one, sizeof one);
        }
        case VARKEL_IOCTL_GET_CHANNEL_INFO: {
            varkel_ioctl_channel_info c;
            if (!mem.read(user, &c, sizeof c)) return -EFAULT;
            if (c.channel != 0) return -EINVAL;
            // A different step per byte, cut to eight bits, makes a shifted or shortened copy
            // visible. DeviceAndChannelRecords computes the same pattern, so the two must change
            // together.
            for (uint32_t i = 0; i < sizeof c.geometry; ++i) c.geometry[i] = static_cast<uint8_t>(i * 7);
            return out(&c, sizeof c);
        }
        default: return -ENOTTY;
        }
    }

    uint32_t ioctl(void* file, const CtlRequest& req, PeerMemory& mem, uint64_t* information) override
    {
        // The request number is put together from the control code and the input length, so an
        // entry in the log also proves that the right length crossed the socket.
        const uint32_t number = varkel_ioctl_rebuild(req.code, req.in_len);
        {
            // Logged before it is served, so refused requests are recorded too. The lock is
            // released before serve() runs.
            std::lock_guard<std::mutex> g(lock);
            static_cast<File*>(file)->numbers.push_back(number);
        }
        // The caller's record may arrive as either buffer. The output buffer is preferred, and a
        // request that has none falls back to the input buffer.
        const int result = serve(number, req.out_buffer ? req.out_buffer : req.in_buffer, mem);
        uint32_t bytes = 0;
        // A result of 0 or more becomes a success with that number as its byte count: 24 leaves
        // here as information 24 and is what dax_ioctl returns. A negative result becomes an error
        // status, with information set to 0.
        const NTSTATUS st = kvkl_errno_to_ntstatus(result, &bytes, 1);
        *information = result >= 0 ? bytes : 0;
        return static_cast<uint32_t>(st);
    }
};

class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/talvex-dax-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/run").c_str(), 0755), 0);
        // Has to be set before a device is opened: it makes \\.\kcd0 resolve to the socket under
        // this test's own directory.
        setenv("TALVEX_ROOT", root_.c_str(), 1);
        PeerPolicy policy;
        // Client and server are the same process here, so the policy is given the process's own
        // user id.
        policy.host_uid = getuid();
        socket_ = std::make_unique<CtlSocket>(root_ + "/run/kcd0", policy, &driver_);
        ASSERT_EQ(socket_->start(), 0);
    }
    void TearDown() override
    {
        // The server stops before the directory that holds its socket is removed.
        socket_->stop();
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
    }
    dax_os_handle open0()
    {
        dax_os_handle h = dax_device_open_path("\\\\.\\kcd0");
        // EXPECT does not end the test, so after a failed open the caller still gets -1.
        EXPECT_NE(h, -1);
        return h;
    }
    // Within the fixture this name hides the POSIX close. Library handles are numbers and must be
    // turned back into native ones for CloseHandle.
    static void close(dax_os_handle h) { CloseHandle(dax_os_handle_to_native(h)); }

    std::string root_;
    // Declared before socket_, and so destroyed after it: the socket holds a pointer to this
    // handler.
    DriverDouble driver_;
    std::unique_ptr<CtlSocket> socket_;
};

// Every row of the driver's error table, both directions: the driver's status,
// the Win32 error the caller sees, and the error number the library restores.
TEST_F(Transport, ErrorNumbersCrossTheSocketAndComeBack)
{
    // Errors without a status of their own are carried in the status itself: 3 becomes 0xC0014000
    // + 3, the caller sees the low 16 bits, 0x4003, and the library takes 3 back out. That works
    // up to 4095. The status for 4096 still has this form but is restored as 5, and from 4097 on a
    // single fixed status is used, also restored as 5.
    const struct {
        int result;
        uint32_t ntstatus;
        uint32_t win32;
        int restored;  // dax_ioctl's result is its negation
    } rows[] = {
        {-1, 0xC0000183, 1117, 1},         {-2, 0xC0000225, 1168, 2},
        {-5, 0xC0000184, 22, 5},           {-6, 0xC000000E, 2, 6},
        {-9, 0xC0000014, 1785, 9},         {-11, 0xC00000B5, 121, 11},
        {-12, 0xC000009A, 1450, 12},       {-13, 0xC0000022, 5, 13},
        {-14, 0xC0000005, 998, 14},        {-16, 0x80000011, 170, 16},
        {-22, 0xC00000FA, 87, 22},         {-25, 0xC0000010, 1, 25},
        {-30, 0xC00000A2, 19, 30},         {-3, 0xC0014003, 0x4003, 3},
        {-1024, 0xC0014400, 0x4400, 1024}, {-4095, 0xC0014FFF, 0x4FFF, 4095},
        {-4096, 0xC0015000, 0x5000, 5},    {-4097, 0xC0000122, 1210, 5},
        {-100000, 0xC0000122, 1210, 5},
    };
    dax_os_handle h = open0();
    for (const auto& row : rows) {
        uint32_t bytes = 0;
        // The mapping is first checked directly, so that a wrong table entry can be told from a
        // fault on the way through the socket.
        EXPECT_EQ(static_cast<uint32_t>(kvkl_errno_to_ntstatus(row.result, &bytes, 1)), row.ntstatus) << row.result;
        int32_t record[8] = {row.result};
        DWORD got = 7;
        EXPECT_FALSE(DeviceIoControl(dax_os_handle_to_native(h), varkel_ioctl_ctl_code(VARKEL_IOCTL_ECHO), record,
                                     sizeof record, record, sizeof record, &got, nullptr));
        // The last error has to be read before another call can replace it. These are Win32 codes:
        // the 22 in the row for -5 is not the errno 22.
        EXPECT_EQ(GetLastError(), row.win32) << row.result;
        errno = 0;
        // The same record can be sent again because the echo request never writes to it, so its
        // first word still holds the row's result.
        EXPECT_EQ(dax_ioctl(h, VARKEL_IOCTL_ECHO, record), -row.restored) << row.result;
        EXPECT_EQ(errno, row.restored) << row.result;
    }
    // Refused before the driver: a handle that is not open.
    uint32_t word = 0;
    errno = 0;
    EXPECT_EQ(dax_ioctl(4000000, VARKEL_IOCTL_GET_CHANNEL_COUNT, &word), -EBADF);
    EXPECT_EQ(errno, EBADF);
    // Successes are byte counts and leave errno alone.
    for (int result : {0, 24, 4096}) {
        int32_t record[8] = {result};
        // An arbitrary value that must survive the call. With 0 here, a library that clears errno
        // on success would pass unnoticed.
        errno = 77;
        EXPECT_EQ(dax_ioctl(h, VARKEL_IOCTL_ECHO, record), result);
        EXPECT_EQ(errno, 77);
    }
    close(h);
}

TEST_F(Transport, EnottyIsFollowedByExactlyOneProductInformationRequest)
{
    const uint32_t unknown = VARKEL_IOC(VARKEL_IOC_READ, VARKEL_IOCTL_TYPE, 0x42, 8);
    // The length is part of the request number, so a different length makes a different number,
    // which the double refuses like any unknown one.
    const uint32_t wrong_length = VARKEL_IOC(VARKEL_IOC_READ, VARKEL_IOCTL_TYPE, 0x17, 12);
    // When the product request is refused as well, that second ENOTTY must not set off another
    // one, and the caller still gets the error of its own request.
    for (bool product_known : {true, false}) {
        driver_.has_product_info = product_known;
        dax_os_handle h = open0();
        const size_t conn = driver_.files.size() - 1;
        uint8_t buf[64] = {};
        EXPECT_EQ(dax_ioctl_request(h, unknown, buf), -ENOTTY);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_EQ(dax_ioctl_request(h, wrong_length, buf), -ENOTTY);
        int32_t einval[8] = {-EINVAL};
        EXPECT_EQ(dax_ioctl_request(h, VARKEL_IOCTL_ECHO, einval), -EINVAL);
        uint32_t count = 0;
        EXPECT_EQ(dax_ioctl_request(h, VARKEL_IOCTL_GET_CHANNEL_COUNT, &count), 0);
        EXPECT_EQ(count, 1u);
        // Only the two requests refused with ENOTTY have a product request behind them. The EINVAL
        // and the success each stand alone, six numbers in all.
        const std::vector<uint32_t> want = {unknown,           VARKEL_IOCTL_GET_PRODUCT_INFO,
                                            wrong_length,      VARKEL_IOCTL_GET_PRODUCT_INFO,
                                            VARKEL_IOCTL_ECHO, VARKEL_IOCTL_GET_CHANNEL_COUNT};
        EXPECT_EQ(driver_.numbers(conn), want);
        close(h);
    }
    // A request of size 0 travels with zero lengths.
    dax_os_handle h = open0();
    // The plain dax_ioctl does not ask for product information after an ENOTTY, so the log holds
    // this single number. Only dax_ioctl_request adds the second request.
    EXPECT_EQ(dax_ioctl(h, VARKEL_IOCTL_RESET_LEB_MAP, nullptr), -ENOTTY);
    EXPECT_EQ(driver_.numbers(driver_.files.size() - 1), std::vector<uint32_t>{VARKEL_IOCTL_RESET_LEB_MAP});
    close(h);
}

TEST_F(Transport, VersionChecksAndTheirMessages)
{
    // The major number must equal 61 and the minor must be at least 3: 61.9 passes, while 61.2 and
    // 62.0 do not. The driver line of the message uses the numeric record, 3.1.7, when there is
    // one, and otherwise the full version text, uncut.
    const struct {
        uint32_t major, minor;
        bool driver_record;
        int answer;
        const char* message;
    } rows[] = {
        {61, 2, true, 1,
         "Error: API version mismatch between vkl-test and the Varkel driver.\n"
         "\tvkl-test: expected v61.3, found v61.2\n"
         "\t    Driver: expected v3.2.8, found v3.1.7\n"},
        {62, 0, true, 1,
         "Error: API version mismatch between vkl-test and the Varkel driver.\n"
         "\tvkl-test: expected v61.3, found v62.0\n"
         "\t    Driver: expected v3.2.8, found v3.1.7\n"},
        {62, 0, false, 1,
         "Error: API version mismatch between vkl-test and the Varkel driver.\n"
         "\tvkl-test: expected v61.3, found v62.0\n"
         "\t    Driver: expected v3.2.8, found v3.2.8.1350 halvorn@092208b77190\n"},
        {61, 3, true, 0, ""},
        {61, 9, false, 0, ""},
    };
    for (const auto& row : rows) {
        driver_.api_major = row.major;
        driver_.api_minor = row.minor;
        driver_.has_driver_version = row.driver_record;
        dax_version_record rec;
        // The record is optional. A caller that wants just the answer passes null.
        EXPECT_EQ(dax_query_driver_version("/dev/kcd0", nullptr), row.answer);
        EXPECT_EQ(dax_query_driver_version_by_index(0, &rec), row.answer);
        EXPECT_EQ(rec.compatible, row.answer == 0);
        EXPECT_EQ(rec.api_major, row.major);
        EXPECT_EQ(rec.api_minor, row.minor);
        // Without the numeric record the query still succeeds and fills the text, but marks the
        // numbers as unknown.
        EXPECT_EQ(rec.numbers_known, row.driver_record ? 1 : 0);
        EXPECT_STREQ(rec.text, driver_.text);

        dax_os_handle h = open0();
        uint32_t major = 9, minor = 9;
        // Starts as the opposite of the expected answer, so the check fails if the call leaves it
        // unwritten.
        bool compatible = !row.answer;
        // A mismatch is not a failure of this call. It returns 0 whenever the version could be
        // read and gives the verdict through the flag.
        EXPECT_EQ(dax_get_ioctl_api_version(h, &major, &minor, &compatible), 0);
        EXPECT_EQ(major, row.major);
        EXPECT_EQ(minor, row.minor);
        EXPECT_EQ(compatible, row.answer == 0);
        EXPECT_EQ(dax_check_ioctl_api(h), row.answer == 0);
        close(h);

        testing::internal::CaptureStderr();
        // Returns -1 for a mismatch, where the query functions return 1 for the same state.
        const int r = dax_report_version_mismatch("\\\\.\\kcd0", "vkl-test", &rec);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message);
        EXPECT_EQ(r, row.answer ? -1 : 0);
    }
    // No device there: 5, and no message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dax_report_version_mismatch_by_index(7, "vkl-test", nullptr), 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    dax_report_incompatible_program("vkl-test");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: This version of vkl-test is not compatible with the running driver.\n"
              "Please install a vkl-test that matches the driver's version.\n"
              "vkl-test version: 3.2.8\n"
              "DAX driver version: 3.2.8\n");
}

TEST_F(Transport, AHostThatGoesAwayIsAnIoError)
{
    dax_os_handle h = open0();
    // The client's handle stays open while its connection is gone, so the next request fails in
    // transport and not as a bad handle.
    socket_->stop();  // ends every connection
    uint32_t word = 0;
    errno = 0;
    EXPECT_EQ(dax_ioctl(h, VARKEL_IOCTL_GET_CHANNEL_COUNT, &word), -EIO);
    EXPECT_EQ(errno, EIO);
    close(h);
    // A stopped socket must be able to start again on the same path. TearDown then has a running
    // server to stop.
    ASSERT_EQ(socket_->start(), 0);
}

TEST_F(Transport, DeviceAndChannelRecords)
{
    // Not 0, so the check below shows that a successful open writes the error variable too.
    int error = -1;
    dax_device_record* dev = dax_device_open("/dev/kcd0", &error);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(dev->channel_count, 1u);
    EXPECT_EQ(dax_check_control_device("\\\\.\\kcd0"), 0);
    dax_channel_record* ch = dax_channel_open(dev);
    ASSERT_NE(ch, nullptr);
    // Each open channel counts as a user of its device, and the device refuses to close while
    // there is one. The channel therefore has to be closed first.
    EXPECT_EQ(dev->users, 1);
    for (uint32_t i = 0; i < sizeof ch->geometry; ++i) ASSERT_EQ(ch->geometry[i], static_cast<uint8_t>(i * 7));
    errno = 0;
    EXPECT_EQ(dax_device_close(dev), -1);
    EXPECT_EQ(errno, EBUSY);
    // Still open: the handle keeps answering.
    uint32_t count = 0;
    EXPECT_EQ(dax_ioctl_request(dev->handle, VARKEL_IOCTL_GET_CHANNEL_COUNT, &count), 0);
    EXPECT_EQ(dax_channel_close(ch), 0);
    EXPECT_EQ(dax_device_close(dev), 0);
    errno = 0;
    EXPECT_EQ(dax_device_close(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(dax_device_open_by_index(3, &error), nullptr);
    EXPECT_EQ(error, ENXIO);
    // This variant takes no error argument and reports through errno instead.
    EXPECT_EQ(dax_device_open_errno("/dev/ttyS0"), nullptr);  // opened unchanged: not a control device
    EXPECT_EQ(errno, ENXIO);
    // The prefix has 8 characters, so the whole path has 300. It is refused for its length, before
    // the question of whether such a device exists.
    const std::string too_long = "/dev/kcd" + std::string(292, '0');
    EXPECT_EQ(dax_device_open(too_long.c_str(), &error), nullptr);
    EXPECT_EQ(error, E2BIG);

    char text[DAX_VERSION_TEXT_SHORT];
    dax_os_handle h = dax_device_open_path("\\\\.\\kcd0");
    EXPECT_EQ(dax_read_version_text(h, text), 0);
    EXPECT_STREQ(text, driver_.text);
    varkel_ioctl_driver_version v;
    EXPECT_EQ(dax_read_driver_version(h, &v), 0);
    EXPECT_EQ(v.build, 1350u);
    CloseHandle(dax_os_handle_to_native(h));
    driver_.has_driver_version = false;
    // The record is written even though the call fails: its text becomes a fixed notice that a
    // caller can print without checking the result.
    EXPECT_EQ(dax_read_driver_version_path("/dev/kcd0", &v), -1);
    EXPECT_STREQ(v.text, "No version info provided");
}

TEST(DevicePaths, TranslationAndFormatting)
{
    char buf[DAX_DEVICE_PATH_LEN];
    dax_control_device_path(12, buf);
    EXPECT_STREQ(buf, "\\\\.\\kcd12");
    dax_format_device_path(0, buf);
    EXPECT_STREQ(buf, "\\\\.\\kcd0");
    // The limit applies to the translated path, which may have 260 characters. The prefix \\.\kcd
    // has 7, so 253 digits fit and 254 do not, whichever form came in. Only the prefix is
    // replaced, so "/1" stays as it is. EINVAL marks a name that is no control device.
    const struct {
        std::string in;
        int result;
        const char* out;
    } rows[] = {
        {"/dev/kcd3", 0, "\\\\.\\kcd3"},
        {"/dev/kcd1/1", 0, "\\\\.\\kcd1/1"},
        {"\\\\.\\kcd7", 0, "\\\\.\\kcd7"},
        {"COM1", EINVAL, nullptr},
        {"/dev/ttyS0", EINVAL, nullptr},
        {"/dev/kcd" + std::string(253, '9'), 0, nullptr},
        {"/dev/kcd" + std::string(254, '9'), E2BIG, nullptr},
        {"\\\\.\\kcd" + std::string(253, '9'), 0, nullptr},
        {"\\\\.\\kcd" + std::string(254, '9'), E2BIG, nullptr},
    };
    for (const auto& row : rows) {
        char out[DAX_PATH_MAX + 1] = {};
        EXPECT_EQ(dax_translate_device_path(out, row.in.c_str()), row.result) << row.in;
        // The rows without an expected path check the result alone.
        if (row.out) {
            EXPECT_STREQ(out, row.out);
        }
    }
    const struct {
        const char* in;
        // The text is cut at its third dot, and shorter texts stay whole. The parts need not be
        // digits: "a.b.c.d.e" becomes "a.b.c".
        const char* out;
    } cuts[] = {{"3.2.8.1350 halvorn", "3.2.8"}, {"3.2.8", "3.2.8"}, {"3.2", "3.2"}, {"", ""}, {"a.b.c.d.e", "a.b.c"}};
    for (const auto& c : cuts) {
        char t[64];
        // The cut is made in place, so each case is first copied into a writable buffer.
        std::snprintf(t, sizeof t, "%s", c.in);
        dax_cut_after_two_dots(t);
        EXPECT_STREQ(t, c.out);
    }
}

}  // namespace
