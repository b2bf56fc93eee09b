// The status and name mappings of the Win32 layer: a driver result travels as
// an NTSTATUS and reaches the caller as the Win32 error of the table; device
// names lead to the right control socket and opened-name suffix.
#include "os/win32/win32.h"
#include "talvex/ntstatus.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(StatusMapping, DriverResultsReachTheCallerAsTheirWin32Errors)
{
    struct Case {
        int32_t result;
        DWORD error;
    } cases[] = {
        {-1, 1117},  {-2, 1168},   {-5, 22},      {-6, 2},         {-9, 1785},      {-11, 121},
        {-12, 1450}, {-13, 5},     {-14, 998},    {-16, 170},      {-22, 87},       {-25, 1},
        {-30, 19},   {-3, 0x4003}, {-28, 0x401C}, {-1024, 0x4400}, {-4096, 0x5000}, {-4097, 1210},
    };
    for (const Case& c : cases) {
        const uint32_t st = talvex::errno_to_ntstatus(c.result, nullptr, true);
        EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(st)), c.error) << c.result;
    }
    EXPECT_EQ(RtlNtStatusToDosError(0), 0u);
    EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC00000A3u)), 21u);  // device not ready
    EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC0FFEE00u)), ERROR_MR_MID_NOT_FOUND);
}

TEST(DeviceNames, LeadToTheControlSocketAndSuffix)
{
    setenv("TALVEX_ROOT", "/srv/tvx", 1);
    struct Case {
        const char* name;
        bool ok;
        const char* socket;
        const char* suffix;
    } cases[] = {
        {"\\\\.\\kcd0", true, "/srv/tvx/run/kcd0", ""},
        {"\\\\.\\kcd12\\1", true, "/srv/tvx/run/kcd12", "\\1"},
        {"/dev/kcd3", true, "/srv/tvx/run/kcd3", ""},
        {"/dev/kcd3/1", true, "/srv/tvx/run/kcd3", "/1"},
        {"\\\\.\\kcd", false, "", ""},
        {"\\\\.\\kcdx", false, "", ""},
        {"\\\\.\\kcd1x", false, "", ""},
        {"\\\\.\\kcd123456", false, "", ""},
        {"\\\\.\\qblk0", false, "", ""},
        {"/dev/kcd1/../../etc", true, "/srv/tvx/run/kcd1", "/../../etc"},  // the suffix only selects a pipeline
        {"relative", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string sock, suffix;
        EXPECT_EQ(talvex::win32::device_socket_path(c.name, &sock, &suffix), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(sock, c.socket) << c.name;
            EXPECT_EQ(suffix, c.suffix) << c.name;
        }
    }
    unsetenv("TALVEX_ROOT");
    std::string sock, suffix;
    ASSERT_TRUE(talvex::win32::device_socket_path("\\\\.\\kcd0", &sock, &suffix));
    EXPECT_EQ(sock, "/var/lib/talvex/run/kcd0");
    EXPECT_EQ(CreateFileA("relative", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    DWORD got;
    EXPECT_FALSE(
        DeviceIoControl(reinterpret_cast<HANDLE>(uintptr_t{0x1234}), 0, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Whom a control client trusts with its memory, by the server's user and the
// sockets' directory: an administrator's client root's host in root's
// directory alone; another client (user 1000) also its own host in its own
// directory, never another user's.
TEST(ServerTrust, AnAdministratorsClientTrustsRootsHostInRootsDirectoryAlone)
{
    auto dir = [](uid_t uid, gid_t gid, mode_t mode) {
        struct stat st {};
        st.st_uid = uid;
        st.st_gid = gid;
        st.st_mode = S_IFDIR | mode;
        return st;
    };
    const uid_t client = 1000;
    const struct {
        const char* what;
        uid_t server;
        struct stat dir;
        bool plain, admin;  // trusted by a plain client, by an administrator's
    } cases[] = {
        {"root's host in root's run/", 0, dir(0, 0, 0755), true, true},
        {"root's host in a user's directory", 0, dir(1000, 1000, 0755), true, false},
        {"root's host in a directory all may write", 0, dir(0, 0, 01777), true, false},
        {"root's host in a directory a user group may write", 0, dir(0, 100, 0775), true, false},
        {"the client's own host in its own directory", 1000, dir(1000, 1000, 0755), true, false},
        {"the client's own host in another's directory", 1000, dir(1001, 1001, 0755), false, false},
        {"another user's host in that user's directory", 1001, dir(1001, 1001, 0755), false, false},
        {"another user's host in the client's directory", 1001, dir(1000, 1000, 0755), false, false},
        {"a user's host in root's directory", 1001, dir(0, 0, 0755), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(talvex::win32::server_trusted(false, client, c.server, c.dir), c.plain) << c.what;
        EXPECT_EQ(talvex::win32::server_trusted(true, client, c.server, c.dir), c.admin) << c.what;
    }
    struct stat file = dir(0, 0, 0644);
    file.st_mode = S_IFREG | 0644;
    EXPECT_FALSE(talvex::win32::server_trusted(false, client, 0, file));
}

}  // namespace
