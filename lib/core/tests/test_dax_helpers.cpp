// The helper functions over tables of cases, and the thread helpers over the
// named semaphores of os/win32: two processes take turns on one semaphore.
// Inode numbers of the lock files may exceed 32 bits in the 32-bit build.
#define _FILE_OFFSET_BITS 64
#include "lib/core/dax_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using dax::helper_functions;

// Each table row is one case, and the value streamed after a check names the row that failed.
TEST(Helpers, PcieLinkArithmetic)
{
    struct Link {
        uint32_t generation;
        bool known;
        uint32_t index;
        float rate;
    } links[] = {
        {0, false, 0, 0.0f}, {1, true, 0, 2.5f}, {2, true, 1, 5.0f}, {3, true, 2, 8.0f}, {4, false, 0, 0.0f},
    };
    for (const Link& l : links) {
        // 77 is a marker no row expects as an index: generations 0 and 4 must return false and
        // leave the caller's variable as it was.
        uint32_t index = 77;
        EXPECT_EQ(helper_functions::link_generation_to_speed_index(l.generation, &index), l.known) << l.generation;
        EXPECT_EQ(index, l.known ? l.index : 77u) << l.generation;
        if (l.known) {
            EXPECT_EQ(helper_functions::speed_index_to_transfer_rate(l.index), l.rate);
        }
    }
    // 2 is the last index with a rate; the one past it answers 0 instead of reading on.
    EXPECT_EQ(helper_functions::speed_index_to_transfer_rate(3), 0.0f);

    // Indexes 0 and 1 give 250 and 500 per lane. Index 2 loses 2 bits in 130 to encoding: 8 GT/s *
    // 128/130 / 8 is 984.615 per lane, so 4 lanes give 3938.46 and 16 give 15753.85. An index
    // without a rate, or zero lanes, gives 0.
    struct Bandwidth {
        uint32_t index;
        uint8_t lanes;
        float mbps;
    } widths[] = {
        {0, 1, 250.0f},      {0, 4, 1000.0f}, {1, 8, 4000.0f}, {2, 4, 3938.4616f},
        {2, 16, 15753.846f}, {3, 4, 0.0f},    {2, 0, 0.0f},
    };
    // The tolerance absorbs float rounding of the 128/130 factor. The unary plus prints the lane
    // count as a number, since a uint8_t would be streamed as a character.
    for (const Bandwidth& b : widths)
        EXPECT_NEAR(helper_functions::link_bandwidth(b.index, b.lanes), b.mbps, 0.01f) << b.index << "x" << +b.lanes;

    // The answer is 2 when the available bandwidth reaches the required one, 1 when it reaches at
    // least half, and 0 below that: against 500, 250 still gives 1 but 249.9 gives 0. Equal values
    // count as enough, even 0 against 0.
    struct Compatibility {
        float available, required;
        uint32_t answer;
    } compat[] = {
        {500.0f, 500.0f, 2}, {3938.46f, 1000.0f, 2}, {250.0f, 500.0f, 1}, {249.9f, 500.0f, 0}, {0.0f, 0.0f, 2},
    };
    for (const Compatibility& c : compat)
        EXPECT_EQ(helper_functions::bandwidth_compatibility(c.available, c.required), c.answer) << c.available;

    // Selectors count from 1, so selector 4 reads bit 3 (0x08) and selector 3 reads bit 2 (0x04).
    // Selectors 0 and 5 lie outside the range and give 0 even when the value has all bits set.
    struct Flag {
        uint8_t value;
        uint32_t selector, bit;
    } flags[] = {{0x01, 1, 1}, {0x01, 2, 0}, {0x08, 4, 1}, {0xFF, 5, 0}, {0xFF, 0, 0}, {0x04, 3, 1}};
    for (const Flag& f : flags) EXPECT_EQ(helper_functions::flag_bit(f.value, f.selector), f.bit) << f.selector;
    EXPECT_FLOAT_EQ(helper_functions::milli_units(12500), 12.5f);
}

// The sign runs opposite to strcmp: 1 means b is the newer version, -1 means a is.
TEST(Helpers, FirmwareVersionComparison)
{
    // The fifth number of a version is its kind, and 0xFFFFFFFF there marks an unknown version,
    // which loses to a known one. With the mask, 0x40000005 and 5 compare equal if both are kind
    // 2; without it the high bit counts and a is newer.
    struct Case {
        dax_firmware_version a, b;
        bool mask;
        int answer;
    } cases[] = {
        {{1, 2, 3, 4, 0}, {1, 2, 3, 5, 0}, false, 1},
        {{1, 2, 3, 5, 0}, {1, 2, 3, 4, 0}, false, -1},
        {{1, 2, 3, 4, 0}, {1, 2, 3, 4, 0}, false, 0},
        {{1, 9, 9, 9, 0}, {2, 0, 0, 0, 0}, false, 1},  // major decides first
        {{1, 3, 0, 0, 1}, {1, 2, 9, 9, 1}, false, -1},  // then minor
        {{1, 2, 4, 0, 0}, {1, 2, 3, 9, 0}, false, -1},  // then micro
        {{1, 2, 3, 4, 0}, {0, 0, 0, 0, 0xFFFFFFFF}, false, -1},  // b unknown
        {{1, 2, 3, 4, 0xFFFFFFFF}, {0, 0, 0, 0, 0}, false, 1},  // a unknown
        {{0, 0, 0, 0, 0xFFFFFFFF}, {0, 0, 0, 0, 0xFFFFFFFF}, false, -1},  // b's mark first
        {{9, 9, 9, 0x40000005, 2}, {0, 0, 0, 5, 2}, true, 0},  // kind 2: masked revisions only
        {{9, 9, 9, 0x40000005, 2}, {0, 0, 0, 5, 2}, false, -1},
        {{0, 0, 0, 5, 0}, {9, 9, 9, 4, 2}, false, -1},  // either kind 2: revisions only
        {{0, 0, 0, 4, 2}, {0, 0, 0, 0x40000005, 0}, true, 1},
        {{0, 0, 0, 0x40000004, 0}, {0, 0, 0, 5, 0}, true, -1},  // no mask outside kind 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a.major << "." << c.a.minor << "." << c.a.micro << "." << c.a.revision
                                          << "/" << c.a.kind << " against " << c.b.major << "." << c.b.minor << "."
                                          << c.b.micro << "." << c.b.revision << "/" << c.b.kind);
        EXPECT_EQ(helper_functions::compare_firmware_versions(c.a, c.b, c.mask), c.answer);
        // The overload taking separate fields must agree with the one taking records on every row.
        EXPECT_EQ(helper_functions::compare_firmware_versions(c.a.major, c.a.minor, c.a.micro, c.a.revision, c.a.kind,
                                                              c.b.major, c.b.minor, c.b.micro, c.b.revision, c.b.kind,
                                                              c.mask),
                  c.answer);
    }
}

TEST(Helpers, Texts)
{
    // The return value and the text are separate answers: kinds 17 and 1000 have a position but an
    // empty text, while kinds 0, 6 and 16 return false and leave the string alone. For kind 4,
    // positions from 4 up are the upper row counted from 0 again, so 5 reads "1 Upper" while 3
    // reads "3 Lower".
    struct Position {
        uint32_t kind;
        uint16_t position;
        bool has;
        const char* text;
    } positions[] = {
        {0, 1, false, ""},         {6, 0, false, ""},       {16, 3, false, ""},       {1, 7, true, "7 Center"},
        {15, 0, true, "0 Center"}, {2, 0, true, "0 Upper"}, {14, 1, true, "1 Lower"}, {3, 2, true, "Unknown"},
        {4, 5, true, "1 Upper"},   {5, 4, true, "0 Upper"}, {4, 3, true, "3 Lower"},  {17, 2, true, ""},
        {1000, 0, true, ""},
    };
    for (const Position& p : positions) {
        std::string text = "untouched";
        EXPECT_EQ(helper_functions::position_text(p.kind, p.position, &text), p.has) << p.kind;
        EXPECT_EQ(text, p.has ? p.text : "untouched") << p.kind << "/" << p.position;
    }

    // Bus and device are two lowercase hex digits with a leading zero, the function a single
    // digit: bus 10 becomes 0a.
    EXPECT_EQ(helper_functions::pci_address_text(10, 0, 0), "0a:00.0");
    EXPECT_EQ(helper_functions::pci_address_text(0xFF, 0x1F, 7), "ff:1f.7");
    const uint8_t bytes[] = {0x00, 0x0A, 0xBC, 0xFF};
    EXPECT_EQ(helper_functions::hex_text(bytes, 4), "000abcff");
    EXPECT_EQ(helper_functions::hex_text(bytes, 0), "");

    uint32_t value = 99;
    EXPECT_TRUE(helper_functions::board_kind_index(15, &value));
    EXPECT_EQ(value, 15u);
    // 15 is the last kind accepted; 16 is refused and the 15 from the call before stays in place.
    EXPECT_FALSE(helper_functions::board_kind_index(16, &value));
    EXPECT_EQ(value, 15u);
}

TEST(Helpers, ProgressIsCappedForTheCallbackOnly)
{
    struct Seen {
        void* context = nullptr;
        void* argument = nullptr;
        uint16_t percent = 0;
        int calls = 0;
    } seen;
    // The lambda captures nothing, so its results travel through the context pointer, which also
    // shows that context and argument arrive unswapped.
    auto callback = [](void* context, uint16_t percent, void* argument) {
        auto* s = static_cast<Seen*>(context);
        s->context = context;
        s->argument = argument;
        s->percent = percent;
        ++s->calls;
    };
    int argument = 0;
    for (uint16_t given : {0, 50, 100, 130}) {
        // The return value keeps what was given, 130 included, while the callback sees at most
        // 100.
        EXPECT_EQ(helper_functions::report_progress(callback, &seen, &argument, given), given);
        EXPECT_EQ(seen.percent, given > 100 ? 100 : given);
        EXPECT_EQ(seen.argument, &argument);
    }
    EXPECT_EQ(seen.calls, 4);
    // Without a callback the call is skipped, yet the uncapped value still comes back.
    EXPECT_EQ(helper_functions::report_progress(nullptr, &seen, &argument, 130), 130);
    EXPECT_EQ(seen.calls, 4);
}

// Every test gets its own root directory, so semaphore names, which become lock files under
// run/locks, cannot meet those of another test or run.
class Semaphores : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/talvex-sema-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The root must be set before the first semaphore is created; forked children inherit it.
        setenv("TALVEX_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        const std::string cmd = "rm -rf '" + root_ + "'";
        (void)!std::system(cmd.c_str());
    }
    // True once some process waits for the lock file of `name` (the kernel
    // lists blocked requests in /proc/locks with "->").
    bool someone_waits_for(const std::string& name)
    {
        struct stat st;
        // No lock file yet means nobody can be waiting on it.
        if (stat((root_ + "/run/locks/" + name).c_str(), &st) != 0) return false;
        std::ifstream locks("/proc/locks");
        std::string line;
        std::ostringstream inode;
        // The inode is the last part of the device field in /proc/locks. The colon before and the
        // space after keep inode 12 from matching 112 or 120.
        inode << ":" << st.st_ino << " ";
        while (std::getline(locks, line))
            if (line.find("->") != std::string::npos && line.find(inode.str()) != std::string::npos) return true;
        return false;
    }
    std::string root_;
};

TEST_F(Semaphores, TwoProcessesTakeTurns)
{
    HANDLE sem = CreateSemaphoreA(nullptr, 1, 0x7FFFFFFF, "prealloc_sema");
    ASSERT_NE(sem, nullptr);
    // Taken before the fork, so the child cannot win the first turn.
    ASSERT_EQ(dax::thread_helpers::wait(sem, true, nullptr), 0u);
    const std::string log = root_ + "/order";

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child leaves through _exit on each path, so it never returns into the test runner; its
    // distinct exit codes tell the parent which step failed.
    const pid_t child = fork();
    if (child == 0) {
        // The child opens the same name and must wait for the parent's release.
        HANDLE mine = CreateSemaphoreA(nullptr, 1, 1, "prealloc_sema");
        if (mine == nullptr) _exit(2);
        (void)!write(ready[1], "w", 1);
        if (dax::thread_helpers::wait(mine, true, nullptr) != 0) _exit(3);
        // Read while holding the semaphore: the parent's line must already be there, and nothing
        // else.
        std::ifstream in(log);
        std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The temporary stream closes at the end of the statement, so the line is in the file
        // before the release.
        std::ofstream(log, std::ios::app) << "child\n";
        if (dax::thread_helpers::release(mine) != 0) _exit(4);
        CloseHandle(mine);
        _exit(seen == "parent\n" ? 0 : 5);
    }
    // With the parent's write end closed, the read below ends with 0 if the child dies early,
    // instead of blocking forever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Wait until the child is blocked on the lock; the deadline only ends a
    // broken run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The byte from the pipe only says that the child has its handle, not that it is blocked yet,
    // so the kernel's lock list is polled.
    while (!someone_waits_for("prealloc_sema")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never waited";
        int status;
        // With WNOHANG, 0 means the child is still running; its pid would mean it exited without
        // waiting for its turn.
        ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "the child went past the held semaphore";
        std::this_thread::yield();
    }
    // Written before the release, since afterwards the child may read the file at once.
    std::ofstream(log, std::ios::app) << "parent\n";
    EXPECT_EQ(dax::thread_helpers::release(sem), 0u);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(log);
    std::string order((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(order, "parent\nchild\n");
    EXPECT_TRUE(CloseHandle(sem));
}

TEST_F(Semaphores, AHolderThatDiesReleasesIt)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        HANDLE mine = CreateSemaphoreA(nullptr, 1, 1, "held");
        if (mine == nullptr || WaitForSingleObject(mine, INFINITE) != WAIT_OBJECT_0) _exit(2);
        (void)!write(ready[1], "h", 1);
        // The child keeps the semaphore until it is killed. SIGKILL runs none of its code, so the
        // release has to come from the system.
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    HANDLE sem = CreateSemaphoreA(nullptr, 1, 1, "held");
    ASSERT_NE(sem, nullptr);
    // A zero timeout only polls, which proves that the child holds the count.
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    kill(child, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The wait succeeds as an ordinary one; the holder's death is not reported as a separate
    // result.
    EXPECT_EQ(WaitForSingleObject(sem, INFINITE), WAIT_OBJECT_0);
    // One count: a second wait of this process finds it taken.
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
    EXPECT_TRUE(CloseHandle(sem));
}

TEST_F(Semaphores, Refusals)
{
    // Not created: 13; a wait that fails: 14; a release that fails: 14 without a record.
    dax_error_record rec{};
    // The second argument says whether the semaphore was created. With false the answer is the
    // initialization error; with true the null handle goes on to a wait, which fails and sets the
    // last error checked below.
    EXPECT_EQ(dax::thread_helpers::wait(nullptr, false, &rec), DAX_ERR_INIT_FAILED);
    EXPECT_STREQ(rec.message, "Initialization failed.");
    EXPECT_EQ(dax::thread_helpers::wait(nullptr, true, &rec), DAX_ERR_SYNC_FAILED);
    EXPECT_STREQ(rec.message, "Synchronization failed.");
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(dax::thread_helpers::release(nullptr), DAX_ERR_SYNC_FAILED);

    HANDLE sem = CreateSemaphoreA(nullptr, 1, 1, "once");
    ASSERT_NE(sem, nullptr);
    // The count already stands at its maximum of 1, so one more post would exceed it.
    EXPECT_EQ(dax::thread_helpers::release(sem), DAX_ERR_SYNC_FAILED);  // nothing taken
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_TRUE(CloseHandle(sem));
    // A closed handle is recognised and refused on a second close.
    EXPECT_FALSE(CloseHandle(sem));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Names turn into file names, so separators, a leading dot, an empty name and null are
    // refused. The last row has a valid name but an initial count of 0, which gives a different
    // error.
    struct Bad {
        const char* name;
        LONG initial;
        DWORD error;
    } bad[] = {
        {"../escape", 1, ERROR_INVALID_NAME}, {"a/b", 1, ERROR_INVALID_NAME},   {"", 1, ERROR_INVALID_NAME},
        {".hidden", 1, ERROR_INVALID_NAME},   {nullptr, 1, ERROR_INVALID_NAME}, {"taken", 0, ERROR_INVALID_PARAMETER},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(CreateSemaphoreA(nullptr, b.initial, 1, b.name), nullptr) << (b.name ? b.name : "(null)");
        EXPECT_EQ(GetLastError(), b.error);
    }
}

}  // namespace
