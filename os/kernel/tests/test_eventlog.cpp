// The JSON-lines system event log and the debugger output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "os/kernel/eventlog.h"
#include "support/temp_root.h"

namespace kern = talvex::kern;
using kern::testing::VirtualKernelTest;

namespace {

class EventLog : public VirtualKernelTest {};

TEST_F(EventLog, RecordsReadBackWithEveryField)
{
    kern::EventRecord r;
    r.provider = "Varkel_Event_Provider";
    r.event_id = 6;
    r.level = 2;
    r.message = "kcd0: \"quoted\" \\ tab\t newline\n ctrl\x01 end";
    r.data = {{"EventString", r.message}, {"Task", "2"}};
    ASSERT_EQ(kern::eventlog_write(r), 0);
    r.event_id = 4;
    r.message = "second";
    r.data.clear();
    ASSERT_EQ(kern::eventlog_write(r), 0);

    auto recs = kern::eventlog_read();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].provider, "Varkel_Event_Provider");
    EXPECT_EQ(recs[0].event_id, 6u);
    EXPECT_EQ(recs[0].level, 2u);
    EXPECT_EQ(recs[0].message, "kcd0: \"quoted\" \\ tab\t newline\n ctrl\x01 end");
    ASSERT_EQ(recs[0].data.size(), 2u);
    EXPECT_EQ(recs[0].data[0].second, recs[0].message);
    EXPECT_EQ(recs[1].message, "second");
    // Time comes from the kernel clock, as UTC text.
    EXPECT_EQ(recs[0].time.size(), 27u);
    EXPECT_EQ(recs[0].time.back(), 'Z');

    // One JSON object per line.
    std::ifstream in(kern::eventlog_path());
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        lines++;
        EXPECT_EQ(line.front(), '{');
        EXPECT_EQ(line.back(), '}');
    }
    EXPECT_EQ(lines, 2);
}

TEST_F(EventLog, ConcurrentProcessesAppendWholeLines)
{
    constexpr int N = 200;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    for (int i = 0; i < N; i++) {
        kern::EventRecord r;
        r.provider = child == 0 ? "child" : "parent";
        r.event_id = static_cast<uint32_t>(i);
        r.level = 4;
        r.message = std::string(300, 'm');
        kern::eventlog_write(r);
    }
    if (child == 0) _exit(0);
    int st = 0;
    waitpid(child, &st, 0);
    auto recs = kern::eventlog_read();
    EXPECT_EQ(recs.size(), 2u * N);
}

// A reader of the log (the admin group's members may read it) holds up no
// record, whatever lock it takes on its read-only descriptor.
TEST_F(EventLog, NoLockOfAReaderHoldsUpAWriter)
{
    kern::EventRecord r;
    r.provider = "p";
    ASSERT_EQ(kern::eventlog_write(r), 0);
    const struct {
        const char* lock;
        int flock_op;  // flock's, else an fcntl read lock of this command
        int fcntl_cmd;
    } cases[] = {
        {"flock shared", LOCK_SH, 0},
        {"flock exclusive", LOCK_EX, 0},
        {"POSIX read lock", 0, F_SETLK},
        {"OFD read lock", 0, F_OFD_SETLK},
    };
    size_t records = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lock);
        const int fd = ::open(kern::eventlog_path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (c.flock_op) {
            ASSERT_EQ(::flock(fd, c.flock_op | LOCK_NB), 0);
        } else {
            struct flock l {};
            l.l_type = F_RDLCK;
            ASSERT_EQ(::fcntl(fd, c.fcntl_cmd, &l), 0);
        }
        // The record is written beside the holder; the bound only guards
        // against a hang (a held-up writer is let go by closing the holder).
        auto write = std::async(std::launch::async, [&] { return kern::eventlog_write(r); });
        const bool ended = write.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        ::close(fd);
        EXPECT_TRUE(ended) << "the record waits for the reader";
        EXPECT_EQ(write.get(), 0);
        records++;
    }
    EXPECT_EQ(kern::eventlog_read().size(), records);
}

TEST_F(EventLog, JsonQuoting)
{
    EXPECT_EQ(kern::json_quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(kern::json_quote(std::string("\x1f", 1)), "\"\\u001f\"");
}

// Text from clients may be any bytes: every line stays valid UTF-8 JSON,
// well-formed characters kept, each stray byte replaced by U+FFFD.
TEST_F(EventLog, BytesThatAreNotUtf8BecomeReplacementCharacters)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"a\xff"
         "b",
         "\"a\\ufffdb\""},  // never a UTF-8 byte
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},  // overlong '/'
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // past U+10FFFF
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},  // cut short at the end
        {"\xe2\x82x", "\"\\ufffd\\ufffdx\""},  // cut short before ASCII
        {"\x80", "\"\\ufffd\""},  // a lone continuation
    };
    for (const auto& c : cases) EXPECT_EQ(kern::json_quote(c.in), c.out) << c.out;
    kern::EventRecord r;
    r.provider = "p";
    r.message = "bad \xfe\xff end";
    r.data = {{"k\xc3", "v\xe2\x82\xac"}};
    ASSERT_EQ(kern::eventlog_write(r), 0);
    auto recs = kern::eventlog_read();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, "bad \xef\xbf\xbd\xef\xbf\xbd end");
    ASSERT_EQ(recs[0].data.size(), 1u);
    EXPECT_EQ(recs[0].data[0].first, "k\xef\xbf\xbd");
    EXPECT_EQ(recs[0].data[0].second, "v\xe2\x82\xac");
}

// Lines of the log as a reader meets them: the writer's own, one cut short
// by a crash (a newer record then follows on the same line), one without its
// end, and lines of other shapes. Only whole records of the writer's shape count.
TEST_F(EventLog, LinesThatAreNoWholeRecordAreSkipped)
{
    const std::string head = "{\"time\":\"t\",\"provider\":\"p\",\"event_id\":7,\"level\":3,\"message\":\"m\",";
    const std::string good = head + "\"data\":{}}\n";
    const struct {
        std::string text;
        size_t records;
    } cases[] = {
        {good + good, 2},
        {" { \"level\" : 3 , \"event_id\" : 7 } \r\n", 1},  // any order, spaces, members missing
        {head + "\"data\":{}} trailing\n", 1},  // text after the object is let be
        {head + "\"data\":{}} // note\n", 1},
        {head + "\"data\":{\"a\"" + good + good, 1},  // cut short by a crash, the next record after it
        {good + head + "\"data\":{}}", 1},  // the last line, without its end
        {"\n" + good, 1},
        {"not json\n", 0},
        {"[1]\n", 0},
        {head + "\"data\":{},}\n", 0},  // a trailing comma
        {"{\"level\":-1}\n", 0},
        {"{\"level\":-0}\n", 0},
        {"{\"level\":1.0}\n", 0},
        {"{\"level\":4294967296}\n", 0},
        {"{\"level\":\"3\"}\n", 0},
        {"{\"task\":\"2\"}\n", 0},  // a member of no record
        {"{\"data\":{\"a\":1}}\n", 0},
        {"\xef\xbb\xbf{\"level\":3}\n", 0},  // a byte-order mark
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(kern::eventlog_path(), std::ios::binary | std::ios::trunc) << c.text;
        EXPECT_EQ(kern::eventlog_read().size(), c.records);
    }
    // The data keep the line's order, not their names'; a name inside a value is no member.
    std::ofstream(kern::eventlog_path(), std::ios::binary | std::ios::trunc)
        << head << "\"data\":{\"Zeta\":\"1\",\"Alpha\":\"2 \\\"Zeta\\\":\",\"Mid\":\"\"}}\n";
    const auto recs = kern::eventlog_read();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].event_id, 7u);
    EXPECT_EQ(recs[0].level, 3u);
    using item = std::pair<std::string, std::string>;
    EXPECT_EQ(recs[0].data, (std::vector<item>{{"Zeta", "1"}, {"Alpha", "2 \"Zeta\":"}, {"Mid", ""}}));
}

// The log is bounded: past its bound it moves to System.jsonl.1 and starts
// again, whole lines only, the newest records kept.
TEST_F(EventLog, AFullLogMovesAsideAndStartsAgain)
{
    kern::eventlog_set_max_bytes(2000);
    for (uint32_t i = 0; i < 40; i++) {
        kern::EventRecord r;
        r.provider = "p";
        r.event_id = i;
        r.message = std::string(100, 'x');
        ASSERT_EQ(kern::eventlog_write(r), 0);
    }
    kern::eventlog_set_max_bytes(0);
    const auto size = [](const std::string& path) {
        std::ifstream f(path, std::ios::ate | std::ios::binary);
        return f ? static_cast<long>(f.tellg()) : -1L;
    };
    EXPECT_LE(size(kern::eventlog_path()), 2000);
    EXPECT_GT(size(kern::eventlog_path() + ".1"), 1500);
    EXPECT_LE(size(kern::eventlog_path() + ".1"), 2000);
    auto recs = kern::eventlog_read();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().event_id, 39u);
    for (size_t k = 1; k < recs.size(); k++) EXPECT_EQ(recs[k].event_id, recs[k - 1].event_id + 1);
}

// The log is the admin group's to read (0640), as the writer's own files
// would not be: a log made before the group was set gets it at the next record.
TEST_F(EventLog, TheLogIsTheAdminGroupsToRead)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another group";
    const group* users = getgrnam("users");
    if (!users) GTEST_SKIP() << "no group 'users' to make the admin group";
    kern::EventRecord r;
    r.provider = "p";
    ASSERT_EQ(kern::eventlog_write(r), 0);
    struct stat st;
    ASSERT_EQ(::stat(kern::eventlog_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, getegid());
    kern::eventlog_set_group(static_cast<int>(users->gr_gid));
    ASSERT_EQ(kern::eventlog_write(r), 0);
    kern::eventlog_set_group(-1);
    ASSERT_EQ(::stat(kern::eventlog_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, users->gr_gid);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(EventLog, DebuggerOutputGoesToTheDebugLogFileOneMessageALine)
{
    const std::string f = root_ + "/debug.log";
    kern::debugger_set_log_file(f);
    kern::debugger_write("line one\n");
    kern::debugger_write("no newline of its own");
    kern::debugger_write("");
    kern::debugger_write("line two\n");
    kern::debugger_set_log_file("");
    kern::debugger_write("not in the file\n");
    std::ifstream in(f);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "line one\nno newline of its own\nline two\n");
}

}  // namespace
