// Library start and stop: the driver probe's answers, start and stop not
// counted (twice in a row: the first stop stops; from two threads at once,
// serialised, which the ThreadSanitizer build checks), and what stop releases.
#include "lib/api/dax_api.h"
#include "lib/core/tests/support/host_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

talvex::test::host_process g_host;

class StartStop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string reason;
        ASSERT_TRUE(g_host.start_machine({{"small", "", "SS-0"}}, &reason)) << reason;
    }
    static void TearDownTestSuite() { EXPECT_TRUE(g_host.stop()); }
};

TEST_F(StartStop, WithoutAControlDeviceTheDriverIsNotLoaded)
{
    char empty[] = "/tmp/dax-no-driver-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    setenv("TALVEX_ROOT", empty, 1);
    dax_error_record err{};
    EXPECT_EQ(dax_init(0, &err), DAX_ERR_DRIVER_NOT_LOADED);
    EXPECT_STREQ(err.message, "The driver is not loaded.");
    EXPECT_EQ(dax_is_driver_loaded(), 0);
    dax_fini();
    EXPECT_EQ(dax_init(0, nullptr), DAX_ERR_DRIVER_NOT_LOADED);
    dax_fini();
    setenv("TALVEX_ROOT", g_host.root().c_str(), 1);
    rmdir(empty);
    EXPECT_EQ(dax_is_driver_loaded(), 1);
}

TEST_F(StartStop, TwiceInARowAndStoppedOnceMore)
{
    for (int round = 0; round < 2; ++round) {
        dax_error_record err{};
        err.code = 77;
        ASSERT_EQ(dax_init(DAX_ACCESS_CODE, &err), 0u) << err.message;
        EXPECT_EQ(err.code, 0u);
        ASSERT_EQ(dax_init(DAX_ACCESS_CODE, nullptr), 0u);
        dax_handle* card = nullptr;
        ASSERT_EQ(dax_tvx_create_by_index(0, &card, &err), 0u) << err.message;
        // A restricted card row, served under the access code until the
        // stop: the first, as starts are not counted.
        EXPECT_EQ(dax_has_total_leb_count(card, &err), 1) << err.message;
        dax_fini();
        EXPECT_EQ(dax_total_leb_count(card, &err), 0u);
        EXPECT_EQ(err.code, DAX_ERR_METHOD_NOT_SUPPORTED) << "the kind's tables are released";
        dax_handle* again = nullptr;
        ASSERT_EQ(dax_tvx_create_by_copy(card, &again, &err), 0u);
        EXPECT_EQ(dax_total_leb_count(card, &err), 0u);
        EXPECT_EQ(err.code, DAX_ERR_NOT_AVAILABLE);
        EXPECT_STREQ(err.message, "total_leb_count is not available.");
        dax_destroy(&again, nullptr);
        dax_destroy(&card, nullptr);
        dax_fini();  // a stop too many changes nothing
    }
}

// The card handles' "prealloc_sema" (a lock file the library holds open) is
// closed by the stop, and opened again by the next card handle.
size_t open_lock_files(const std::string& name)
{
    size_t n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.size() >= name.size() && target.compare(target.size() - name.size(), name.size(), name) == 0)
            ++n;
    }
    return n;
}

TEST_F(StartStop, StopClosesTheSemaphoreOfTheCardHandles)
{
    const std::string lock = "/run/locks/prealloc_sema";
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(dax_init(0, nullptr), 0u);
        dax_handle* card = nullptr;
        ASSERT_EQ(dax_tvx_create_by_index(0, &card, nullptr), 0u);
        EXPECT_EQ(open_lock_files(lock), 1u);
        dax_destroy(&card, nullptr);
        dax_fini();
        EXPECT_EQ(open_lock_files(lock), 0u);
    }
}

TEST_F(StartStop, TwoThreadsAtOnce)
{
    auto user = [] {
        for (int i = 0; i < 3; ++i) {
            dax_error_record err{};
            EXPECT_EQ(dax_init(0, &err), 0u) << err.message;
            dax_fini();
        }
    };
    std::thread a(user), b(user);
    a.join();
    b.join();
    // The last stop has stopped the library.
    dax_handle* card = nullptr;
    ASSERT_EQ(dax_tvx_create_by_index(0, &card, nullptr), 0u);
    dax_fini();
    dax_error_record err{};
    EXPECT_EQ(dax_tvx_state(card, &err), 0u);
    EXPECT_EQ(err.code, DAX_ERR_METHOD_NOT_SUPPORTED);
    dax_destroy(&card, nullptr);
}

int g_runs = 0;
void count_run() { ++g_runs; }

TEST_F(StartStop, CleanupsRunInOrderAtStopAndTwiceWhenRegisteredTwice)
{
    g_runs = 0;
    ASSERT_EQ(dax_init(0, nullptr), 0u);
    dax_register_cleanup(count_run);
    dax_register_cleanup(count_run);
    dax_fini();
    EXPECT_EQ(g_runs, 2);
    dax_fini();
    EXPECT_EQ(g_runs, 2);
}

}  // namespace
