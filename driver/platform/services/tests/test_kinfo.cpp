// Information tree: nodes, paths, listing, removal and the request record
// with its list, query, read and write answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_thread.h"
#include "os/kernel/eventlog.h"

namespace {

// Drives the information tree through its request call and compares the return code, the record
// and the caller's data with known variables. The fixture builds a "test" directory holding
// values, texts and a sequence that point at its own members. The request helper fills a record
// and chooses how caller memory is reached; zero size, type and mode make a query, an empty path
// asks for the list of paths, and a mode reads or writes. Later tests replace the memory access to
// count copies and inject faults, exercise the formatter alone, and race requests against removal.
constexpr uint32_t RW = 0644;
constexpr uint32_t RO = 0444;

int show_hello(kinfo_show_ctx* out, void* ctx)
{
    kinfo_printf(out, "hello %s\n", static_cast<const char*>(ctx));
    return 0;
}

// Fails without writing any output; a read of the "bad" node must then answer this same code.
int show_fails(kinfo_show_ctx*, void*) { return -5; }

// A sequence of three records: "rec 0\n" ... "rec 2\n".
struct Seq {
    // Counted so that a test can check that each start was paired with a stop, however many passes
    // a read takes.
    int starts = 0;
    int stops = 0;
    int records[3] = {0, 1, 2};
};
// Begins at the given position and returns null at 3 or above, which ends the sequence before any
// record is shown.
void* seq_start(kinfo_show_ctx*, void* ctx, uint64_t* pos)
{
    auto* s = static_cast<Seq*>(ctx);
    s->starts++;
    return *pos < 3 ? &s->records[*pos] : nullptr;
}
// Moves the position itself before it looks up the record. From 0 it goes to 1 and 2, and at 3 it
// returns null, so three records are shown.
void* seq_next(kinfo_show_ctx*, void* ctx, void*, uint64_t* pos)
{
    ++*pos;
    return *pos < 3 ? &static_cast<Seq*>(ctx)->records[*pos] : nullptr;
}
void seq_stop(kinfo_show_ctx*, void* ctx, void*) { static_cast<Seq*>(ctx)->stops++; }
int seq_show(kinfo_show_ctx* out, void*, void* rec)
{
    kinfo_printf(out, "rec %d\n", *static_cast<int*>(rec));
    return 0;
}
const kinfo_seq_ops seq_ops = {seq_start, seq_next, seq_stop, seq_show};

// Accessor that stores twice the written value and refuses 13 with a positive 7.
int doubling(void* value, uint32_t op, kinfo_access* rd, kinfo_access* wr)
{
    auto* v = static_cast<uint32_t*>(value);
    if (op == KINFO_ACCESS_READ) {
        // A read hands back the stored value as it is; the doubling happens on writes alone, so
        // writing 21 and reading gives 42, not 84.
        memcpy(rd->buf, v, 4);
        return 0;
    }
    uint32_t in;
    memcpy(&in, wr->buf, 4);
    // Refused before anything is stored. The request turns the positive 7 into -7, and the old
    // value stays.
    if (in == 13) return 7;
    *v = in * 2;
    return 0;
}

// The nodes point straight at these members, so a test can read the variable to see what a write
// did and set it to prepare a read.
class Tree : public ::testing::Test {
protected:
    int32_t i32 = -5;
    uint32_t u32ro = 77;
    uint64_t u64 = 0x1122334455667788ull;
    char str[16] = "abc";
    uint32_t acc = 3;
    Seq seq;
    kinfo_node* dir = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(kinfo_root_init(), 0);
        ASSERT_NE(kinfo_root, nullptr);
        ASSERT_EQ(kinfo_mkdir(kinfo_root, "test", &dir), 0);
        // The order in which the nodes are made here is the order in which the listing test
        // expects their paths.
        ASSERT_EQ(kinfo_create_value_node(dir, "i32", KINFO_TYPE_INT32, RW, &i32, 4, nullptr, nullptr), 0);
        ASSERT_EQ(kinfo_create_value_node(dir, "u32ro", KINFO_TYPE_UINT32, RO, &u32ro, 4, nullptr, nullptr), 0);
        ASSERT_EQ(kinfo_create_value_node(dir, "u64", KINFO_TYPE_UINT64, RW, &u64, 8, nullptr, nullptr), 0);
        ASSERT_EQ(kinfo_create_value_node(dir, "str", KINFO_TYPE_STRING, RW, str, sizeof str, nullptr, nullptr), 0);
        ASSERT_EQ(kinfo_create_value_node(dir, "acc", KINFO_TYPE_UINT32, RW, &acc, 4, doubling, nullptr), 0);
        // The context is an untyped, writable pointer, hence the cast; the show function only
        // reads the text.
        ASSERT_EQ(kinfo_create_show_node(dir, "txt", nullptr, show_hello, const_cast<char*>("tree")), 0);
        ASSERT_EQ(kinfo_create_show_node(dir, "bad", nullptr, show_fails, nullptr), 0);
        ASSERT_EQ(kinfo_create_seq_node(dir, "seq", &seq_ops, &seq), 0);
        kinfo_node* sub = nullptr;
        ASSERT_EQ(kinfo_mkdir(dir, "sub", &sub), 0);
    }
    void TearDown() override
    {
        // The nodes refer to members of the fixture, so they have to be gone before the fixture is
        // destroyed. The test directory goes first, then the root with what is left.
        kinfo_remove_tree(&dir);
        kinfo_remove_tree(&kinfo_root);
    }
};

struct Req {
    varkel_ioctl_info_proc rec;
    std::vector<char> data;
    int rc = 0;
    // Stops at the first NUL or at the end of the data, so it gives just the first path of a
    // listing.
    std::string text() const { return std::string(data.data(), strnlen(data.data(), data.size())); }
};

// The data length equals the claimed size unless a test passes its own, which makes the record
// claim more than the buffer holds.
Req request(const char* path, uint32_t size, uint32_t type, uint32_t mode, uint64_t value = 0,
            const std::string& data = "", size_t data_len = SIZE_MAX)
{
    Req r;
    memset(&r.rec, 0, sizeof r.rec);
    // The record was zeroed and one byte is held back, so a path that is too long is cut but still
    // ends in NUL.
    strncpy(r.rec.path, path, sizeof r.rec.path - 1);
    r.rec.size = size;
    r.rec.type = type;
    r.rec.mode = mode;
    r.rec.value = value;
    // The extra zero byte is outside the size passed to the request. It ends a text that fills its
    // buffer exactly, such as "hel" read with size 3.
    r.data.assign(size + 1, 0);
    memcpy(r.data.data(), data.data(), std::min(data.size(), r.data.size()));
    // The caller is this process unless a test installed another caller.
    const kvkl_user_accessor* prev = kvkl_set_user_accessor(nullptr);
    // Installing an accessor returns the previous one, so null is installed first to learn what
    // was there. A test's own accessor is then put back in use, and the in-process one serves only
    // when there was none.
    kvkl_set_user_accessor(prev ? prev : kvkl_in_process_user_accessor());
    r.rc = info_ioctl_proc(&r.rec, r.data.data(), data_len == SIZE_MAX ? size : data_len);
    kvkl_set_user_accessor(prev);
    return r;
}

TEST_F(Tree, RequestTable)
{
    struct Case {
        const char* what;
        const char* path;
        uint32_t size, type, mode;
        uint64_t value;
        std::string data;
        int rc;
    };
    // Some rows show which check comes first. Both mode bits on a read-only node give -22 rather
    // than -13, so the mode is judged before the permission. Reading the 16-byte string with size
    // 8 fails although "abc" would fit, because the size must cover the whole field.
    const Case cases[] = {
        {"query u64", ".varkel.test.u64", 0, 0, 0, 0, "", 0},
        {"read u64", ".varkel.test.u64", 8, KINFO_TYPE_UINT64, KINFO_MODE_READ, 0, "", 0},
        {"read u64 too small", ".varkel.test.u64", 4, KINFO_TYPE_UINT64, KINFO_MODE_READ, 0, "", -12},
        {"write u64 too large", ".varkel.test.u64", 16, KINFO_TYPE_UINT64, KINFO_MODE_WRITE, 1, "", -12},
        {"wrong type", ".varkel.test.i32", 4, KINFO_TYPE_UINT32, KINFO_MODE_READ, 0, "", -22},
        {"type 0", ".varkel.test.i32", 4, 0, KINFO_MODE_READ, 0, "", -22},
        {"mode 0", ".varkel.test.i32", 4, KINFO_TYPE_INT32, 0, 0, "", -22},
        {"write read-only", ".varkel.test.u32ro", 4, KINFO_TYPE_UINT32, KINFO_MODE_WRITE, 1, "", -13},
        {"read and write bits", ".varkel.test.u32ro", 4, KINFO_TYPE_UINT32, KINFO_MODE_READ | KINFO_MODE_WRITE, 1, "",
         -22},
        {"write text", ".varkel.test.txt", 4, KINFO_TYPE_TEXT, KINFO_MODE_WRITE, 0, "", -13},
        {"unknown path", ".varkel.test.nope", 4, KINFO_TYPE_INT32, KINFO_MODE_READ, 0, "", -2},
        {"unknown root", ".other.test.i32", 0, 0, 0, 0, "", -2},
        {"path below a value", ".varkel.test.i32.x", 0, 0, 0, 0, "", -2},
        {"read string too small", ".varkel.test.str", 8, KINFO_TYPE_STRING, KINFO_MODE_READ, 0, "", -12},
        {"write string too large", ".varkel.test.str", 17, KINFO_TYPE_STRING, KINFO_MODE_WRITE, 0, "0123456789abcdef",
         -12},
        {"write string without NUL", ".varkel.test.str", 4, KINFO_TYPE_STRING, KINFO_MODE_WRITE, 0, "wxyz", -22},
        {"directory", ".varkel.test.sub", 4, KINFO_TYPE_DIR, KINFO_MODE_READ, 0, "", -5},
        {"text without output", ".varkel.test.bad", 16, KINFO_TYPE_TEXT, KINFO_MODE_READ, 0, "", -5},
        {"accessor's positive result", ".varkel.test.acc", 4, KINFO_TYPE_UINT32, KINFO_MODE_WRITE, 13, "", -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Req r = request(c.path, c.size, c.type, c.mode, c.value, c.data);
        // All rows run on one tree, so a refused write that did change something would also show
        // in the checks after the loop.
        EXPECT_EQ(r.rc, c.rc);
    }
    // Refused writes changed nothing.
    EXPECT_EQ(u32ro, 77u);
    EXPECT_EQ(u64, 0x1122334455667788ull);
    EXPECT_STREQ(str, "abc");
    EXPECT_EQ(acc, 3u);
}

TEST_F(Tree, QueryReportsSizeTypeAndMode)
{
    struct Case {
        const char* path;
        uint32_t size, type, mode;
    };
    // The string reports the 16 bytes of its field, not the length of its text. The last row shows
    // that a path may lack its leading dot and may repeat dots between names.
    const Case cases[] = {
        {".varkel.test.i32", 4, KINFO_TYPE_INT32, RW},   {".varkel.test.u32ro", 4, KINFO_TYPE_UINT32, RO},
        {".varkel.test.u64", 8, KINFO_TYPE_UINT64, RW},  {".varkel.test.str", 16, KINFO_TYPE_STRING, RW},
        {".varkel.test.txt", 0, KINFO_TYPE_TEXT, RO},  // texts have no size of their own
        {".varkel.test.seq", 0, KINFO_TYPE_SEQFILE, RO}, {"varkel..test...i32", 4, KINFO_TYPE_INT32, RW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Req r = request(c.path, 0, 0, 0);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.rec.size, c.size);
        EXPECT_EQ(r.rec.type, c.type);
        EXPECT_EQ(r.rec.mode, c.mode);
    }
}

TEST_F(Tree, ReadsAndWritesValues)
{
    Req r = request(".varkel.test.u64", 8, KINFO_TYPE_UINT64, KINFO_MODE_READ);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.rec.value, 0x1122334455667788ull);

    // The value travels as an unsigned number: 0xFFFFFFF9 stored in 32 bits is -7.
    r = request(".varkel.test.i32", 4, KINFO_TYPE_INT32, KINFO_MODE_WRITE, 0xFFFFFFF9u);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(i32, -7);
    r = request(".varkel.test.i32", 4, KINFO_TYPE_INT32, KINFO_MODE_READ);
    // Compared as 32 bits, because just the lower half matters for a 4-byte value.
    EXPECT_EQ(static_cast<uint32_t>(r.rec.value), 0xFFFFFFF9u);

    // Through the accessor.
    r = request(".varkel.test.acc", 4, KINFO_TYPE_UINT32, KINFO_MODE_WRITE, 21);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(acc, 42u);
    r = request(".varkel.test.acc", 4, KINFO_TYPE_UINT32, KINFO_MODE_READ);
    EXPECT_EQ(r.rec.value, 42u);

    // Strings: a shorter write leaves no tail of the old value.
    strcpy(str, "abcdefghijk");
    // Built with an explicit length so that the NUL is part of the 4 bytes; without it the write
    // would be refused.
    r = request(".varkel.test.str", 4, KINFO_TYPE_STRING, KINFO_MODE_WRITE, 0, std::string("xyz\0", 4));
    ASSERT_EQ(r.rc, 0);
    EXPECT_STREQ(str, "xyz");
    // This byte held 'f' before the write, so a zero here shows that the rest of the field was
    // cleared and not just cut off by the new NUL.
    EXPECT_EQ(str[5], 0);
    r = request(".varkel.test.str", 16, KINFO_TYPE_STRING, KINFO_MODE_READ);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.text(), "xyz");
}

TEST_F(Tree, ReadsTextsAndSequences)
{
    Req r = request(".varkel.version", 64, KINFO_TYPE_TEXT, KINFO_MODE_READ);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.text(), "3.2.8.1350 halvorn@092208b77190\n");
    // A short size gets the start of the text.
    r = request(".varkel.test.txt", 3, KINFO_TYPE_TEXT, KINFO_MODE_READ);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.text(), "hel");
    // The size is larger than the 18 characters of the three records, and the answer ends after
    // the last one.
    r = request(".varkel.test.seq", 100, KINFO_TYPE_SEQFILE, KINFO_MODE_READ);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.text(), "rec 0\nrec 1\nrec 2\n");
    // Compares the two counters with each other and not with 1, since a read may go through the
    // sequence more than once.
    EXPECT_EQ(seq.starts, seq.stops);
}

TEST_F(Tree, ListsEveryValueNodePath)
{
    // With an empty path and size 0 the request only measures: it answers the length that the full
    // list needs.
    Req q = request("", 0, 0, 0);
    ASSERT_EQ(q.rc, 0);
    EXPECT_EQ(q.rec.type, KINFO_TYPE_STRING);
    EXPECT_EQ(q.rec.mode, KINFO_MODE_READ);
    // The empty directory "sub" is absent, since directories are not listed themselves. The
    // version text comes first because it was there before the fixture added its nodes.
    const std::vector<std::string> want = {".varkel.version",  ".varkel.test.i32", ".varkel.test.u32ro",
                                           ".varkel.test.u64", ".varkel.test.str", ".varkel.test.acc",
                                           ".varkel.test.txt", ".varkel.test.bad", ".varkel.test.seq"};
    size_t total = 0;
    // Each path counts with its NUL; ".varkel.version" takes 15 + 1 = 16 bytes.
    for (auto& w : want) total += w.size() + 1;
    ASSERT_EQ(q.rec.size, total);
    Req r = request("", q.rec.size, 0, 0);
    ASSERT_EQ(r.rc, 0);
    std::vector<std::string> got;
    // The paths lie back to back, each ended by a NUL. The step uses the path just added, so it is
    // taken after the loop body has run.
    for (size_t pos = 0; pos < r.rec.size; pos += got.back().size() + 1) got.emplace_back(r.data.data() + pos);
    EXPECT_EQ(got, want);
    // Every listed path can be queried as it is (the failing text answers
    // its error only when read).
    for (auto& p : got) EXPECT_EQ(request(p.c_str(), 0, 0, 0).rc, 0) << p;
    // A short buffer gets what fits and the full length.
    Req s = request("", 10, 0, 0);
    ASSERT_EQ(s.rc, 0);
    // The full length comes back even when the list was cut, so a caller can try again with enough
    // room.
    EXPECT_EQ(s.rec.size, total);
    EXPECT_EQ(std::string(s.data.data(), 10), ".varkel.ve");
}

TEST_F(Tree, DataAreaIsBoundedByTheRealBuffer)
{
    // The record claims more than the caller's buffer has behind it.
    EXPECT_EQ(request("", 64, 0, 0, 0, "", 8).rc, -22);
    // One byte short is already refused: the record claims 16 and the buffer has 15. The check
    // covers reads, writes and texts alike.
    EXPECT_EQ(request(".varkel.test.str", 16, KINFO_TYPE_STRING, KINFO_MODE_READ, 0, "", 15).rc, -22);
    EXPECT_EQ(request(".varkel.test.str", 16, KINFO_TYPE_STRING, KINFO_MODE_WRITE, 0, "", 4).rc, -22);
    EXPECT_EQ(request(".varkel.version", 64, KINFO_TYPE_TEXT, KINFO_MODE_READ, 0, "", 63).rc, -22);
    // Integers travel in the record: no data area needed.
    EXPECT_EQ(request(".varkel.test.u64", 8, KINFO_TYPE_UINT64, KINFO_MODE_READ, 0, "", 0).rc, 0);
    // A path that fills its field without NUL is refused.
    varkel_ioctl_info_proc rec;
    memset(&rec, 'v', sizeof rec.path);
    rec.size = 0;
    // The path field has no NUL at all, and the request must answer with an error instead of
    // reading on past the field.
    EXPECT_EQ(info_ioctl_proc(&rec, nullptr, 0), -22);
}

TEST_F(Tree, LinkRefusesDuplicatesAndRemovalTakesTheSubtree)
{
    // The name is already taken in this directory, so the second node is refused whatever function
    // it carries.
    EXPECT_EQ(kinfo_create_show_node(dir, "txt", nullptr, show_hello, nullptr), -17);
    EXPECT_EQ(kinfo_mkdir(dir, "sub", nullptr), -17);
    // A node without a parent directory is refused as an invalid argument.
    EXPECT_EQ(kinfo_create_show_node(nullptr, "x", nullptr, show_hello, nullptr), -22);
    // A deeper subtree: sub2/{a, deeper/{b}} with a sibling after it.
    kinfo_node* sub2 = nullptr;
    kinfo_node* deeper = nullptr;
    ASSERT_EQ(kinfo_mkdir(dir, "sub2", &sub2), 0);
    ASSERT_EQ(kinfo_create_value_node(sub2, "a", KINFO_TYPE_INT32, RO, &i32, 4, nullptr, nullptr), 0);
    ASSERT_EQ(kinfo_mkdir(sub2, "deeper", &deeper), 0);
    ASSERT_EQ(kinfo_create_value_node(deeper, "b", KINFO_TYPE_INT32, RO, &i32, 4, nullptr, nullptr), 0);
    ASSERT_EQ(kinfo_create_value_node(dir, "after", KINFO_TYPE_INT32, RO, &i32, 4, nullptr, nullptr), 0);
    // Proves that the deep path could be reached, so that the -2 after the removal means
    // something.
    EXPECT_EQ(request(".varkel.test.sub2.deeper.b", 0, 0, 0).rc, 0);
    // Takes the directory with everything below it and sets the caller's pointer to null, so that
    // no stale node is left in the variable.
    kinfo_remove_tree(&sub2);
    EXPECT_EQ(sub2, nullptr);
    EXPECT_EQ(request(".varkel.test.sub2.deeper.b", 0, 0, 0).rc, -2);
    EXPECT_EQ(request(".varkel.test.sub2", 0, 0, 0).rc, -2);
    Req r = request("", 4096, 0, 0);
    // Built with the length, because the listing contains a NUL after each path and would
    // otherwise end at the first.
    std::string all(r.data.data(), r.rec.size);
    EXPECT_EQ(all.find("sub2"), std::string::npos);
    // The sibling was added after the removed directory; finding it shows that the rest of the
    // list is still linked.
    EXPECT_NE(all.find(".varkel.test.after"), std::string::npos);
    // The name is free again.
    ASSERT_EQ(kinfo_mkdir(dir, "sub2", &sub2), 0);
}

// The caller's memory as a remote client would serve it: each copy is a round
// trip that may fault. While it is answered the tree must be free for others
// (here: a request made from inside the round trip), and a fault changes nothing.
struct RemoteCaller {
    bool fault = false;
    int copies = 0;
    // Starts at 1, a result that no check expects, so a copy that never made its inner request
    // cannot pass as a success.
    int nested_rc = 1;
    // A query that needs no caller memory, so it does not lead to another copy and cannot recurse.
    static int nested()
    {
        varkel_ioctl_info_proc q;
        memset(&q, 0, sizeof q);
        strcpy(q.path, ".varkel.version");
        return info_ioctl_proc(&q, nullptr, 0);
    }
    static int read(void* ctx, void* dst, uint64_t addr, size_t len)
    {
        auto* c = static_cast<RemoteCaller*>(ctx);
        c->copies++;
        // Made before the fault is decided, so failing copies test the free tree as well.
        c->nested_rc = nested();
        // A nonzero result reports the fault, and nothing has been copied by then.
        if (c->fault) return 1;
        memcpy(dst, reinterpret_cast<const void*>(addr), len);
        return 0;
    }
    static int write(void* ctx, uint64_t addr, const void* src, size_t len)
    {
        auto* c = static_cast<RemoteCaller*>(ctx);
        c->copies++;
        c->nested_rc = nested();
        if (c->fault) return 1;
        memcpy(reinterpret_cast<void*>(addr), src, len);
        return 0;
    }
};

TEST_F(Tree, CallerCopiesRunOutsideTheTreeAndFaultsChangeNothing)
{
    RemoteCaller caller;
    kvkl_user_accessor acc{RemoteCaller::read, RemoteCaller::write, &caller};
    // The request helper finds this accessor as the installed one and keeps it in use for every
    // call below.
    const kvkl_user_accessor* old = kvkl_set_user_accessor(&acc);
    struct Case {
        const char* what;
        const char* path;
        uint32_t size, type, mode;
        std::string data;
        int fault_rc;
    };
    // A fault while the listing is copied answers -12, unlike the other rows, which answer -14.
    const Case cases[] = {
        {"listing", "", 64, 0, 0, "", -12},
        {"text", ".varkel.test.txt", 32, KINFO_TYPE_TEXT, KINFO_MODE_READ, "", -14},
        {"string read", ".varkel.test.str", 16, KINFO_TYPE_STRING, KINFO_MODE_READ, "", -14},
        {"string write", ".varkel.test.str", 4, KINFO_TYPE_STRING, KINFO_MODE_WRITE, std::string("new\0", 4), -14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        caller = RemoteCaller{};
        Req ok = request(c.path, c.size, c.type, c.mode, 0, c.data);
        EXPECT_EQ(ok.rc, 0);
        // Exactly one round trip per request: the data is moved in one piece, not entry by entry.
        EXPECT_EQ(caller.copies, 1);
        EXPECT_EQ(caller.nested_rc, 0);
        caller.fault = true;
        // The good write before this stored "new", so the text is set back to tell whether the
        // faulty write changes it.
        strcpy(str, "abc");
        Req bad = request(c.path, c.size, c.type, c.mode, 0, c.data);
        EXPECT_EQ(bad.rc, c.fault_rc);
        EXPECT_STREQ(str, "abc");
    }
    // The accessor and its state are local to this test, so the old one is put back before they go
    // out of scope.
    kvkl_set_user_accessor(old);
}

// A string write's bytes are fetched only for a node that takes them: the
// caller's size (up to its whole buffer) never decides what is allocated or
// read from it before the node is found, its type and mode checked and its
// size known to hold them.
TEST_F(Tree, StringWritesFetchNothingBeforeTheNodeTakesThem)
{
    RemoteCaller caller;
    kvkl_user_accessor acc{RemoteCaller::read, RemoteCaller::write, &caller};
    const kvkl_user_accessor* old = kvkl_set_user_accessor(&acc);
    // A read-only node over the same storage as "str", so a write let through here would change
    // the text that is checked at the end.
    ASSERT_EQ(kinfo_create_value_node(dir, "strro", KINFO_TYPE_STRING, RO, str, sizeof str, nullptr, nullptr), 0);
    struct Case {
        const char* what;
        const char* path;
        uint32_t size;
        int rc;
        int copies;
    };
    // The helper really provides the 1,048,576 bytes, so the large rows pass the buffer check and
    // are refused because of the node itself.
    const Case cases[] = {
        {"no such node", ".varkel.test.nothing", 1u << 20, -2, 0},
        {"not a string", ".varkel.test.i32", 1u << 20, -22, 0},
        {"read-only", ".varkel.test.strro", 4, -13, 0},
        {"larger than the node", ".varkel.test.str", 1u << 20, -12, 0},
        {"fits", ".varkel.test.str", 4, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        caller = RemoteCaller{};
        Req r = request(c.path, c.size, KINFO_TYPE_STRING, KINFO_MODE_WRITE, 0, std::string("new\0", 4));
        EXPECT_EQ(r.rc, c.rc);
        // Zero copies means that the caller's memory was not read at all before the refusal; the
        // one accepted write reads it once.
        EXPECT_EQ(caller.copies, c.copies);
    }
    EXPECT_STREQ(str, "new");
    kvkl_set_user_accessor(old);
}

TEST(KinfoPrintf, MeasuresFitsAndCuts)
{
    // Without a buffer nothing is written, but the needed length still grows: "12-ab" counts 5.
    kinfo_show_ctx m{nullptr, nullptr, 0, 0, 0, 0};
    EXPECT_EQ(kinfo_printf(&m, "%d-%s", 12, "ab"), 5);
    EXPECT_EQ(m.needed, 5u);
    EXPECT_EQ(m.written, 0u);

    char buf[8];
    memset(buf, '#', sizeof buf);
    kinfo_show_ctx o{nullptr, buf, 8, 0, 0, 0};
    kinfo_printf(&o, "abc");
    kinfo_printf(&o, "defgh");  // exact fit: no room needed for a terminator
    EXPECT_EQ(o.written, 8u);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    // The buffer is full after 3 + 5 = 8 characters. Two more leave the written count at 8 and
    // raise the needed count to 10.
    kinfo_printf(&o, "ij");
    EXPECT_EQ(o.written, 8u);
    EXPECT_EQ(o.needed, 10u);

    char small[4];
    kinfo_show_ctx c{nullptr, small, 4, 0, 0, 0};
    // A text longer than the room is cut inside: 4 of the 6 characters are stored, and the full
    // length is still counted.
    kinfo_printf(&c, "123456");
    EXPECT_EQ(c.written, 4u);
    EXPECT_EQ(c.needed, 6u);
    EXPECT_EQ(std::string(small, 4), "1234");
}

}  // namespace

namespace {

// Requests from several threads while owners add and remove their subtrees:
// every answer is either a clean hit or "not found", never a stale node.
TEST(KinfoConcurrency, RequestsRaceWithSubtreeRemoval)
{
    ASSERT_EQ(kinfo_root_init(), 0);
    talvex::kern::debugger_mute_stderr(true);  // many "Cannot find node" lines
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // Declared before the threads and nodes that use it, and never changed, so any other number in
    // an answer is an error.
    uint32_t value = 9;
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                Req r = request(".varkel.card.stats.v", 4, KINFO_TYPE_UINT32, KINFO_MODE_READ);
                // A path that is missing or only partly built answers -2, which is expected here;
                // any other failure is counted.
                if (r.rc != 0 && r.rc != -2) bad++;
                if (r.rc == 0 && r.rec.value != 9) bad++;
                // The listing has no "not found" case: it must succeed in every state of the tree,
                // also when 512 bytes are too few for it.
                Req l = request("", 512, 0, 0);
                if (l.rc != 0) bad++;
            }
        });
    // Each round builds the subtree from the top, so readers can meet it at every stage, and the
    // value can be reached only after the third call.
    for (int i = 0; i < 300; i++) {
        kinfo_node* card = nullptr;
        kinfo_node* stats = nullptr;
        ASSERT_EQ(kinfo_mkdir(kinfo_root, "card", &card), 0);
        ASSERT_EQ(kinfo_mkdir(card, "stats", &stats), 0);
        ASSERT_EQ(kinfo_create_value_node(stats, "v", KINFO_TYPE_UINT32, RO, &value, 4, nullptr, nullptr), 0);
        ASSERT_EQ(kinfo_create_show_node(card, "t", nullptr, show_hello, const_cast<char*>("x")), 0);
        // Removal runs while the readers may be looking up or reading the very node that is being
        // taken away.
        kinfo_remove_tree(&card);
    }
    stop = true;
    // All readers must have ended before the root is removed, because their requests start from
    // it.
    for (auto& r : readers) r.join();
    talvex::kern::debugger_mute_stderr(false);
    EXPECT_EQ(bad.load(), 0);
    kinfo_remove_tree(&kinfo_root);
}

}  // namespace
