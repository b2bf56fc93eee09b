// The driver-control utilities: number lists and bit sets, the program-name
// helper, microsecond waits and named semaphores shared by two processes.
#include "lib/core/dax_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Utilities, NumberListsAndBitSets)
{
    struct row {
        const char* text;
        int result;
        std::vector<uint32_t> set;
    };
    // Entries before a failing one stay set, so "1,64" fails but leaves bit 1. A range that
    // crosses the end sets nothing: "60-99" leaves 60 to 63 clear. A reversed range is empty, not
    // an error, and a lone number ending the text is refused where "7," is accepted.
    const row rows[] = {
        {"1,3-5", 0, {1, 3, 4, 5}},
        {"1,3", -EINVAL, {1}},
        {"2;4", -EINVAL, {}},
        {"", 0, {}},
        {"7,", 0, {7}},
        {"5-3", 0, {}},
        {"63", -EINVAL, {}},
        {"1,64", -EINVAL, {1}},  // past the array
        {"60-99", -EINVAL, {}},
        {"99999999999999999999999", -EINVAL, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        uint32_t bits[2] = {};
        EXPECT_EQ(dax_parse_number_list(bits, 2, r.text), r.result);
        std::vector<uint32_t> set;
        // Two words hold bits 0 to 63; going on to 79 also checks that a test past the array
        // answers false.
        for (uint32_t i = 0; i < 80; ++i)
            if (dax_bit_test(bits, 2, i)) set.push_back(i);
        EXPECT_EQ(set, r.set);
    }
}

TEST(Utilities, BasenameTextsAndWaits)
{
    char a[] = "/usr/local/bin/vkl-status";
    EXPECT_STREQ(dax_path_basename(a), "vkl-status");
    char b[] = "C:\\tools\\vkl-format.exe";
    EXPECT_STREQ(dax_path_basename(b), "vkl-format.exe");
    char c[] = "plain";
    EXPECT_STREQ(dax_path_basename(c), "plain");
    EXPECT_LT(std::strlen(dax_win32_error_text(5)), 80u);
    EXPECT_NE(std::string(dax_win32_error_text(5)), "");
    EXPECT_EQ(dax_einval_stub(), -EINVAL);
    // A spin lasts at least its time (an upper bound would depend on the load).
    const uint64_t t0 = dax_performance_counter();
    dax_delay_us(500);
    // The counter runs in nanoseconds, so 500 us is 500,000 counts.
    EXPECT_GE(dax_performance_counter() - t0, 500'000u);
    dax_delay_us(0);
}

TEST(Utilities, NamedSemaphoreSharedByTwoProcesses)
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char root[] = "/tmp/talvex-util-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    // Set before the first open and inherited through fork, so both processes work with the same
    // root.
    setenv("TALVEX_ROOT", root, 1);
    HANDLE s = nullptr;
    ASSERT_EQ(dax_named_sema_open(&s, "vkl-util-test"), 0u);
    // Holding the count here is what makes the first child's trywait fail.
    ASSERT_EQ(dax_named_sema_wait(s), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE t = nullptr;
        // The child opens the semaphore by name instead of using the inherited handle. It leaves
        // with _exit, so it never runs the parent's remaining tests or exit handlers; status 2
        // means the open failed, 1 an unexpected count.
        if (dax_named_sema_open(&t, "vkl-util-test") != 0) _exit(2);
        const int rc = dax_named_sema_trywait(t);
        dax_named_sema_close(&t);
        _exit(rc == -1 ? 0 : 1);
    }
    int status = 0;
    // The child must finish before the release below, or it could find the count free.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process found the count free";
    EXPECT_EQ(dax_named_sema_release(s), 0);
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        HANDLE t = nullptr;
        if (dax_named_sema_open(&t, "vkl-util-test") != 0) _exit(2);
        const int rc = dax_named_sema_trywait(t);
        // Gives back the count this child took.
        if (rc == 0) dax_named_sema_release(t);
        dax_named_sema_close(&t);
        _exit(rc == 0 ? 0 : 1);
    }
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "released, the count is free again";
    dax_named_sema_close(&s);
    EXPECT_EQ(s, nullptr);
    (void)!std::system((std::string("rm -rf ") + root).c_str());
}

}  // namespace
