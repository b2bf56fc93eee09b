// The file-backed registry: typed values, keys, atomic updates across
// processes, and crashes in the middle of an update.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <fstream>

#include "os/kernel/eventlog.h"
#include "os/kernel/registry.h"
#include "support/temp_root.h"

namespace kern = talvex::kern;
using kern::testing::KernelTest;

namespace {

class Registry : public KernelTest {};

TEST_F(Registry, TypedValuesRoundTrip)
{
    const std::string key = kern::REG_PARAMETERS_KEY;
    ASSERT_EQ(kern::reg_set_dword(key, "AUTO_ATTACH", 0xDEADBEEF), 0);
    ASSERT_EQ(kern::reg_set_qword(key, "Big", 0x0123456789ABCDEFull), 0);
    ASSERT_EQ(kern::reg_set_sz(key, "Text", "with spaces, \"quotes\" and\nnewline"), 0);
    ASSERT_EQ(kern::reg_set_multi_sz(key, "List", {"a", "bc", "d e"}), 0);
    const uint8_t bin[] = {0, 1, 0xFF, 0x20, 0x0A};
    ASSERT_EQ(kern::reg_set_binary(key, "Blob", bin, sizeof bin), 0);
    ASSERT_EQ(kern::reg_set_binary(key, "Empty", nullptr, 0), 0);

    uint32_t d = 0;
    uint64_t q = 0;
    std::string s;
    std::vector<std::string> l;
    std::vector<uint8_t> b;
    EXPECT_EQ(kern::reg_get_dword(key, "AUTO_ATTACH", &d), 0);
    EXPECT_EQ(d, 0xDEADBEEFu);
    EXPECT_EQ(kern::reg_get_qword(key, "Big", &q), 0);
    EXPECT_EQ(q, 0x0123456789ABCDEFull);
    EXPECT_EQ(kern::reg_get_sz(key, "Text", &s), 0);
    EXPECT_EQ(s, "with spaces, \"quotes\" and\nnewline");
    EXPECT_EQ(kern::reg_get_multi_sz(key, "List", &l), 0);
    EXPECT_EQ(l, (std::vector<std::string>{"a", "bc", "d e"}));
    EXPECT_EQ(kern::reg_get_binary(key, "Blob", &b), 0);
    EXPECT_EQ(b, std::vector<uint8_t>(bin, bin + sizeof bin));
    EXPECT_EQ(kern::reg_get_binary(key, "Empty", &b), 0);
    EXPECT_TRUE(b.empty());

    // Wrong type, missing value, missing key.
    EXPECT_EQ(kern::reg_get_dword(key, "Text", &d), -22);
    EXPECT_EQ(kern::reg_get_dword(key, "Nope", &d), -2);
    EXPECT_EQ(kern::reg_get_dword("SYSTEM/Nowhere", "X", &d), -2);

    // The Windows form of the service path names the same key.
    EXPECT_EQ(kern::reg_get_dword("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\talvex_dax\\Parameters",
                                  "AUTO_ATTACH", &d),
              0);

    EXPECT_EQ(kern::reg_delete_value(key, "AUTO_ATTACH"), 0);
    EXPECT_EQ(kern::reg_get_dword(key, "AUTO_ATTACH", &d), -2);
    EXPECT_EQ(kern::reg_delete_value(key, "AUTO_ATTACH"), -2);
}

TEST_F(Registry, KeysNestAndPathsCannotEscapeTheStore)
{
    ASSERT_EQ(kern::reg_create_key(std::string(kern::REG_SERVICE_KEY) + "/Parameters/Device0"), 0);
    std::vector<std::string> subs;
    ASSERT_EQ(kern::reg_list_subkeys(kern::REG_SERVICE_KEY, &subs), 0);
    EXPECT_EQ(subs, std::vector<std::string>{"Parameters"});
    EXPECT_TRUE(kern::reg_key_exists(kern::REG_PARAMETERS_KEY));
    for (const char* bad : {"../etc", "SYSTEM/../../x", "A/./B", ".hidden", ""}) {
        EXPECT_EQ(kern::reg_normalize_key(bad), "") << bad;
        EXPECT_EQ(kern::reg_set_dword(bad, "v", 1), -22) << bad;
    }
    EXPECT_EQ(kern::reg_delete_key(kern::REG_SERVICE_KEY), 0);
    EXPECT_FALSE(kern::reg_key_exists(kern::REG_PARAMETERS_KEY));
}

TEST_F(Registry, ConcurrentWritersInTwoProcessesLoseNothing)
{
    const std::string key = "SOFTWARE/Talvex/Counters";
    constexpr int N = 100;
    // The key's lock file as an older host left it (0644): both writers find
    // it to replace at once, and still exclude each other.
    ASSERT_EQ(kern::reg_create_key(key), 0);
    const int old = ::open((root_ + "/registry/" + key + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(old, 0);
    ASSERT_EQ(::fchmod(old, 0644), 0);
    ::close(old);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    const char* who = child == 0 ? "child" : "parent";
    for (int i = 0; i < N; i++) {
        // Every update is a read-modify-write: one shared counter and one
        // value per writer and step.
        int rc = kern::reg_update(key, [&](kern::RegValues& v) {
            uint32_t n = 0;
            auto it = v.find("count");
            if (it != v.end()) std::memcpy(&n, it->second.data.data(), 4);
            n++;
            kern::RegValue c;
            c.type = kern::RegType::dword;
            c.data.resize(4);
            std::memcpy(c.data.data(), &n, 4);
            v["count"] = c;
            kern::RegValue mark;
            mark.type = kern::RegType::sz;
            std::string text = std::string(who) + std::to_string(i);
            mark.data.assign(text.begin(), text.end());
            v[text] = mark;
            return true;
        });
        if (rc != 0) {
            if (child == 0) _exit(1);
            FAIL() << "update failed: " << rc;
        }
    }
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    uint32_t count = 0;
    ASSERT_EQ(kern::reg_get_dword(key, "count", &count), 0);
    EXPECT_EQ(count, 2u * N);
    kern::RegValues all;
    ASSERT_EQ(kern::reg_read_values(key, &all), 0);
    EXPECT_EQ(all.size(), 2u * N + 1);
}

// A key's lock: its file is its owner's alone, a descriptor that may only
// read it holds up no writer (whatever lock it takes, also one opened while an
// older host left the file readable, or on a file of another user's), and a
// writer that holds it makes the next update give up after the bound instead of hanging.
TEST_F(Registry, OnlyWritersHoldAKeysLockAndNoUpdateWaitsWithoutBound)
{
    const std::string key = "SOFTWARE/Talvex/Locked";
    ASSERT_EQ(kern::reg_set_dword(key, "A", 1), 0);
    const std::string lock = root_ + "/registry/" + key + "/.lock";
    struct stat st;
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    kern::reg_test_lock_wait_ms(200);
    enum Lock { flock_ex, write_ofd, read_posix, read_ofd };
    const struct {
        const char* holder;
        mode_t left;  // the mode the file had when the holder opened it
        bool another_user;  // the file is another user's (root only)
        int flags;
        Lock lock;
        int update;
    } cases[] = {
        {"a reader's flock", 0600, false, O_RDONLY, flock_ex, 0},
        {"a reader's write lock (refused)", 0600, false, O_RDONLY, write_ofd, 0},
        {"a reader's POSIX read lock, the file left 0644", 0644, false, O_RDONLY, read_posix, 0},
        {"a reader's OFD read lock, the file left 0644", 0644, false, O_RDONLY, read_ofd, 0},
        {"another user's write lock on a file of its own", 0600, true, O_RDWR, write_ofd, 0},
        {"a writer's write lock", 0600, false, O_RDWR, write_ofd, -EBUSY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder);
        if (c.another_user && geteuid() != 0) {
            std::printf("skipped row \"%s\": needs another user: run as root\n", c.holder);
            continue;
        }
        ASSERT_EQ(::chmod(lock.c_str(), c.left), 0);
        if (c.another_user) {
            ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
        }
        const int fd = ::open(lock.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (c.lock == flock_ex) {
            ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        } else {
            struct flock l {};
            l.l_type = c.lock == write_ofd ? F_WRLCK : F_RDLCK;
            EXPECT_EQ(::fcntl(fd, c.lock == read_posix ? F_SETLK : F_OFD_SETLK, &l) == 0,
                      c.lock != write_ofd || c.flags == O_RDWR);
        }
        // The update runs beside the holder; a hung one is let go by closing it.
        auto update = std::async(std::launch::async, [&] { return kern::reg_set_dword(key, "B", 2); });
        const bool ended = update.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        ::close(fd);
        EXPECT_TRUE(ended) << "the update waits for the holder";
        EXPECT_EQ(update.get(), c.update);
        // The lock file is the store's owner's alone again.
        ASSERT_EQ(::stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    kern::reg_test_lock_wait_ms(-1);
}

TEST_F(Registry, CrashMidWriteLeavesTheOldFileWhole)
{
    const std::string key = kern::REG_PARAMETERS_KEY;
    ASSERT_EQ(kern::reg_set_dword(key, "Old", 1), 0);
    for (long cut : {0L, 5L, 30L, 60L}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            kern::reg_test_crash_after_bytes(cut);
            kern::reg_set_sz(key, "New", std::string(200, 'x'));
            _exit(0);  // not reached: the update ends the process
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 99);
        kern::RegValues v;
        ASSERT_EQ(kern::reg_read_values(key, &v), 0) << "cut after " << cut;
        EXPECT_EQ(v.size(), 1u);
        EXPECT_TRUE(v.count("Old"));
    }
    // The next update in a live process succeeds over the debris.
    ASSERT_EQ(kern::reg_set_dword(key, "New", 2), 0);
    kern::RegValues v;
    ASSERT_EQ(kern::reg_read_values(key, &v), 0);
    EXPECT_EQ(v.size(), 2u);
}

TEST_F(Registry, DamagedValueFileIsRefusedNotMisread)
{
    const std::string key = "SOFTWARE/Talvex/Damaged";
    ASSERT_EQ(kern::reg_set_dword(key, "A", 1), 0);
    ASSERT_EQ(kern::reg_set_dword(key, "B", 2), 0);
    const std::string file = root_ + "/registry/" + key + "/values";
    std::string text;
    {
        std::ifstream in(file);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    struct Case {
        const char* name;
        std::string content;
        unsigned line;  // the line the system log names
    } cases[] = {
        {"cut inside the second value", text.substr(0, text.find('\n', text.find('\n') + 1) + 5), 3},
        {"missing final newline", text.substr(0, text.size() - 1), 4},
        {"flipped data digit",
         [&] {
             std::string t = text;
             t[t.find(" 4 ") + 3] ^= 1;
             return t;
         }(),
         4},
        {"bad header", "talvex-registry 9\n" + text.substr(text.find('\n') + 1), 1},
        {"garbage", "\x01\x02\x03", 1},
    };
    for (const Case& c : cases) {
        {
            std::ofstream out(file, std::ios::trunc);
            out << c.content;
        }
        const size_t before = kern::eventlog_read().size();
        kern::RegValues v;
        EXPECT_EQ(kern::reg_read_values(key, &v), -5) << c.name;
        uint32_t d;
        EXPECT_EQ(kern::reg_get_dword(key, "A", &d), -5) << c.name;
        EXPECT_EQ(kern::reg_set_dword(key, "C", 3), -5) << c.name << ": an update never builds on a damaged file";
        // One event for the damage, however often it is read, naming the key and line.
        const auto events = kern::eventlog_read();
        ASSERT_EQ(events.size(), before + 1) << c.name;
        const kern::EventRecord& e = events.back();
        EXPECT_EQ(e.level, 2u) << c.name;
        const std::vector<std::pair<std::string, std::string>> data = {{"Key", key}, {"Line", std::to_string(c.line)}};
        EXPECT_EQ(e.data, data) << c.name << ": " << e.message;
    }
}

}  // namespace
