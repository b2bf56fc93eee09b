// The disk front end on the wire, driven by a raw client over its Unix and TCP
// sockets with a memory-backed disk child behind it: the handshake and its
// malformed forms, malformed requests (table), disconnects mid-request, random
// bytes, many requests in flight on several connections, byte ranges that do
// not fall on sectors, a short write kept behind a large one, FLUSH/FUA/TRIM
// reaching the disk, the access rule, and an export removed under open
// connections.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "os/host/nbd_wire.h"
#include "os/host/tests/support/nbd_client.h"
#include "os/host/tests/support/nbd_fixture.h"

namespace {

using namespace talvex::nbd;
using talvex::test::ServedDisk;

constexpr uint64_t kSectors = 131072;  // 64 MiB: more than one maximum payload

using talvex::test::Client;

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

class NbdProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        disk_.start(kSectors);
        witness_ = std::make_unique<Client>(disk_.socket());
        ASSERT_TRUE(witness_->open());
    }
    void TearDown() override
    {
        witness_.reset();
        disk_.stop();
    }
    // Another client keeps working: a write and its read-back at the disk's end.
    void witness_works()
    {
        const auto data = pattern(700, ++witness_round_);
        const uint64_t at = disk_.mem->size() - 4096 + witness_round_ % 7;
        ASSERT_EQ(witness_->write(at, data), NBD_OK);
        EXPECT_EQ(witness_->read(at, 700), data);
    }
    std::vector<uint8_t> on_disk(uint64_t at, size_t n) const
    {
        return std::vector<uint8_t>(disk_.mem->bytes() + at, disk_.mem->bytes() + at + n);
    }

    ServedDisk disk_;
    std::unique_ptr<Client> witness_;
    uint32_t witness_round_ = 0;
};

TEST_F(NbdProtocol, HandshakeAnswersEveryOptionAndTheExportInformation)
{
    Client c(disk_.socket());
    ASSERT_TRUE(c.hello());
    // OPT_LIST: the one export by name.
    ASSERT_TRUE(c.option(OPT_LIST));
    Client::Reply r;
    ASSERT_TRUE(c.reply(r));
    ASSERT_EQ(r.type, REP_SERVER);
    ASSERT_EQ(r.data.size(), 8u);
    EXPECT_EQ(std::string(r.data.begin() + 4, r.data.end()), "kcd3");
    ASSERT_TRUE(c.reply(r));
    EXPECT_EQ(r.type, REP_ACK);
    // OPT_INFO with the name requested: export, name and block sizes, then ACK.
    ASSERT_TRUE(c.option(OPT_INFO, Client::go_data("kcd3", {INFO_NAME, INFO_BLOCK_SIZE})));
    std::map<uint16_t, std::vector<uint8_t>> infos;
    while (c.reply(r) && r.type == REP_INFO) infos[get16(r.data.data())] = r.data;
    EXPECT_EQ(r.type, REP_ACK);
    ASSERT_EQ(infos.count(INFO_EXPORT), 1u);
    EXPECT_EQ(get64(infos[INFO_EXPORT].data() + 2), kSectors * 512);
    const uint16_t f = get16(infos[INFO_EXPORT].data() + 10);
    EXPECT_EQ(f & (kHasFlags | kSendFlush | kSendFua | kSendTrim | kCanMultiConn),
              kHasFlags | kSendFlush | kSendFua | kSendTrim | kCanMultiConn);
    EXPECT_EQ(std::string(infos[INFO_NAME].begin() + 2, infos[INFO_NAME].end()), "kcd3");
    ASSERT_EQ(infos[INFO_BLOCK_SIZE].size(), 14u);
    EXPECT_EQ(get32(infos[INFO_BLOCK_SIZE].data() + 2), 1u);  // any byte range is served
    EXPECT_EQ(get32(infos[INFO_BLOCK_SIZE].data() + 10), kMaxPayload);
    // OPT_GO by the default name, then a command.
    ASSERT_EQ(c.go(""), REP_ACK);
    EXPECT_EQ(c.size, kSectors * 512);
    EXPECT_EQ(c.call(CMD_FLUSH, 0, 0), NBD_OK);

    // Old clients: OPT_EXPORT_NAME, answered with size and flags (and the
    // zeroes unless the client declined them).
    for (uint32_t flags : {kClientFixedNewstyle | kClientNoZeroes, kClientFixedNewstyle}) {
        Client o(disk_.socket());
        ASSERT_TRUE(o.hello(flags));
        ASSERT_TRUE(o.option(OPT_EXPORT_NAME, {'k', 'c', 'd', '3'}));
        std::vector<uint8_t> a(flags & kClientNoZeroes ? 10 : 134);
        ASSERT_TRUE(o.recv(a.data(), a.size()));
        EXPECT_EQ(get64(a.data()), kSectors * 512);
        EXPECT_EQ(std::count(a.begin() + 10, a.end(), 0), static_cast<long>(a.size() - 10));
        EXPECT_EQ(o.read(5, 3).size(), 3u);
    }
}

// Malformed or refused handshakes: a reply (and the connection stays usable)
// or a closed connection, never more.
TEST_F(NbdProtocol, MalformedHandshakesGetAnErrorOrAClosedConnection)
{
    auto raw_option = [](uint64_t magic, uint32_t opt, uint32_t len) {
        std::vector<uint8_t> b(16);
        put64(b.data(), magic);
        put32(b.data() + 8, opt);
        put32(b.data() + 12, len);
        return b;
    };
    auto with = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<uint8_t> go_past = Client::go_data("x");
    put32(go_past.data(), 100);  // name longer than the option
    std::vector<uint8_t> go_count = Client::go_data("");
    put16(go_count.data() + 4, 5);  // five information requests announced, none there
    const uint32_t kClosed = 0;
    struct Case {
        const char* name;
        uint32_t client_flags;
        std::vector<uint8_t> bytes;
        uint32_t reply;  // option reply type, or kClosed
    } cases[] = {
        {"unknown client flags", 0x80000001u, {}, kClosed},
        {"bad option magic", 1, raw_option(0x1122334455667788ull, OPT_GO, 0), kClosed},
        {"option longer than any option", 1, raw_option(kOptMagic, OPT_GO, 1u << 30), kClosed},
        {"unknown option", 1, with(raw_option(kOptMagic, 0x4242, 3), {1, 2, 3}), REP_ERR_UNSUP},
        {"STARTTLS", 1, raw_option(kOptMagic, OPT_STARTTLS, 0), REP_ERR_UNSUP},
        {"structured replies", 1, raw_option(kOptMagic, 8, 0), REP_ERR_UNSUP},
        {"LIST with data", 1, with(raw_option(kOptMagic, OPT_LIST, 2), {0, 0}), REP_ERR_INVALID},
        {"GO name past the option", 1, with(raw_option(kOptMagic, OPT_GO, 7), go_past), REP_ERR_INVALID},
        {"GO requests past the option", 1, with(raw_option(kOptMagic, OPT_GO, 6), go_count), REP_ERR_INVALID},
        {"GO too short", 1, with(raw_option(kOptMagic, OPT_GO, 3), {0, 0, 0}), REP_ERR_INVALID},
        {"INFO of an unknown export", 1, with(raw_option(kOptMagic, OPT_INFO, 10), Client::go_data("nope")),
         REP_ERR_UNKNOWN},
        {"GO to an unknown export", 1, with(raw_option(kOptMagic, OPT_GO, 10), Client::go_data("nope")),
         REP_ERR_UNKNOWN},
        {"EXPORT_NAME of an unknown export", 1, with(raw_option(kOptMagic, OPT_EXPORT_NAME, 2), {'n', 'o'}), kClosed},
        {"ABORT", 1, raw_option(kOptMagic, OPT_ABORT, 0), REP_ACK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(disk_.socket());
        ASSERT_TRUE(c.hello(k.client_flags));
        ASSERT_TRUE(c.send(k.bytes));
        if (k.reply == kClosed) {
            EXPECT_TRUE(c.closed());
        } else {
            Client::Reply r;
            ASSERT_TRUE(c.reply(r));
            EXPECT_EQ(r.type, k.reply);
            if (std::string(k.name) == "ABORT") {
                EXPECT_TRUE(c.closed());
            } else {
                ASSERT_EQ(c.go(), REP_ACK);
                EXPECT_EQ(c.call(CMD_FLUSH, 0, 0), NBD_OK);
            }
        }
        witness_works();
    }
}

// Requests the export cannot serve: an error reply and the connection goes on,
// or, where the stream cannot be trusted any more, a closed connection.
TEST_F(NbdProtocol, MalformedRequestsGetAnErrorOrAClosedConnection)
{
    const uint64_t size = kSectors * 512;
    const uint32_t kClosed = UINT32_MAX;
    struct Case {
        const char* name;
        uint32_t magic;
        uint16_t type, flags;
        uint64_t offset;
        uint32_t length;
        uint32_t payload;  // bytes sent after the header
        uint32_t expect;  // error, or kClosed
    } cases[] = {
        {"unknown command", kRequestMagic, 9, 0, 0, 512, 0, NBD_EINVAL},
        {"write zeroes, not offered", kRequestMagic, 6, 0, 0, 512, 0, NBD_EINVAL},
        {"block status, not offered", kRequestMagic, 7, 0, 0, 512, 0, NBD_EINVAL},
        {"unknown command flag", kRequestMagic, CMD_READ, 1u << 7, 0, 512, 0, NBD_EINVAL},
        {"read past the end", kRequestMagic, CMD_READ, 0, size - 4, 8, 0, NBD_EINVAL},
        {"read from past the end", kRequestMagic, CMD_READ, 0, size + 512, 1, 0, NBD_EINVAL},
        {"read with a wrapping offset", kRequestMagic, CMD_READ, 0, UINT64_MAX - 1, 4, 0, NBD_EINVAL},
        {"read over the maximum", kRequestMagic, CMD_READ, 0, 0, kMaxPayload + 1, 0, NBD_EINVAL},
        {"write past the end", kRequestMagic, CMD_WRITE, 0, size - 2, 4, 4, NBD_ENOSPC},
        {"write with a wrapping offset", kRequestMagic, CMD_WRITE, 0, UINT64_MAX, 16, 16, NBD_ENOSPC},
        {"trim past the end", kRequestMagic, CMD_TRIM, 0, size - 512, 1024, 0, NBD_EINVAL},
        {"zero-length read", kRequestMagic, CMD_READ, 0, 512, 0, 0, NBD_OK},
        {"zero-length write", kRequestMagic, CMD_WRITE, 0, 512, 0, 0, NBD_OK},
        {"write over the maximum", kRequestMagic, CMD_WRITE, 0, 0, kMaxPayload + 1, 0, kClosed},
        {"bad request magic", 0x12345678u, CMD_READ, 0, 0, 512, 0, kClosed},
        {"reply magic as a request", kSimpleReplyMagic, CMD_READ, 0, 0, 512, 0, kClosed},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const uint64_t writes = disk_.mem->writes;
        Client c(disk_.socket());
        ASSERT_TRUE(c.open());
        uint8_t h[kRequestSize];
        encode_request(Request{k.flags, k.type, 77, k.offset, k.length}, h);
        put32(h, k.magic);
        ASSERT_TRUE(c.send(h, sizeof h));
        const std::vector<uint8_t> payload(k.payload, 0xEE);
        ASSERT_TRUE(c.send(payload));
        if (k.expect == kClosed) {
            EXPECT_TRUE(c.closed());
        } else {
            uint32_t error;
            uint64_t cookie;
            ASSERT_TRUE(c.simple(error, cookie));
            EXPECT_EQ(error, k.expect);
            EXPECT_EQ(cookie, 77u);
            // The stream is still in step: the next command is answered.
            EXPECT_EQ(c.read(size - 512, 512).size(), 512u);
        }
        EXPECT_EQ(disk_.mem->writes, writes);  // nothing refused reached the disk
        witness_works();
    }
    EXPECT_EQ(disk_.mem->refused, 0u);
}

TEST_F(NbdProtocol, ClientsThatDisconnectMidRequestLeaveTheDiskUntouched)
{
    const uint64_t at = 1 << 20;
    const uint64_t writes = disk_.mem->writes;
    struct Case {
        const char* name;
        size_t header_bytes;  // of the write's header
        size_t payload_bytes;  // of its 65,536 bytes
    } cases[] = {{"inside the header", 11, 0},
                 {"before the payload", kRequestSize, 0},
                 {"inside the payload", kRequestSize, 40000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        {
            Client c(disk_.socket());
            ASSERT_TRUE(c.open());
            uint8_t h[kRequestSize];
            encode_request(Request{0, CMD_WRITE, 1, at, 65536}, h);
            ASSERT_TRUE(c.send(h, k.header_bytes));
            ASSERT_TRUE(c.send(std::vector<uint8_t>(k.payload_bytes, 0xAB)));
        }
        witness_works();
    }
    // In the middle of the handshake too.
    {
        Client c(disk_.socket());
        ASSERT_TRUE(c.hello());
        ASSERT_TRUE(c.send(std::vector<uint8_t>{0x49, 0x48, 0x41}));
    }
    witness_works();
    EXPECT_EQ(disk_.mem->writes, writes + 4);  // the witness's only
    EXPECT_EQ(on_disk(at, 65536), std::vector<uint8_t>(65536, 0));
}

// Deterministic random streams, from the first byte and after a valid OPT_GO:
// each connection ends (the client stops sending) and the server stays up.
TEST_F(NbdProtocol, RandomBytesNeverBringTheServerDown)
{
    std::mt19937 rng(20261213);
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        Client c(disk_.socket());
        ASSERT_TRUE(c.connected());
        if (i % 2) {
            ASSERT_TRUE(c.open());
        }
        std::vector<uint8_t> junk(rng() % 4096);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        if (i % 4 == 1 && junk.size() >= 4) put32(junk.data(), kRequestMagic);  // get past the magic
        c.send(junk);  // the server may have closed already
        ::shutdown(c.fd(), SHUT_WR);
        EXPECT_TRUE(c.closed());
        if (i % 10 == 9) witness_works();
    }
    witness_works();
}

// Many commands in flight per connection on several connections at once, with
// byte ranges on and off sector boundaries; the data read back is the data
// written.
TEST_F(NbdProtocol, ManyRequestsInFlightOnSeveralConnections)
{
    constexpr int kConnections = 4, kWrites = 150;
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kConnections);
    for (int t = 0; t < kConnections; ++t) {
        threads.emplace_back([&, t] {
            // Odd connections over the Unix socket, even ones over TCP.
            auto me =
                t % 2 ? std::make_unique<Client>(disk_.socket()) : std::make_unique<Client>(disk_.server.tcp_port());
            if (!me->open(t % 2 ? "" : "kcd3")) {
                failures[t] = "open";
                return;
            }
            // This connection's region: 4 MiB from 4 MiB * (t + 1).
            const uint64_t base = (4ull << 20) * (t + 1);
            std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;
            std::mt19937 rng(t);
            for (int i = 0; i < kWrites; ++i) {
                const uint64_t off = base + static_cast<uint64_t>(i) * 20000 + (i % 3 ? rng() % 511 : 0);
                const uint32_t len = i % 5 == 0 ? 4096 : 1 + rng() % 19000;
                writes.emplace_back(off, pattern(len, static_cast<uint32_t>(t * 1000 + i)));
            }
            // All writes in flight, then all reads: a read is sent only once
            // every write is answered (commands in flight have no order).
            for (int pass = 0; pass < 2; ++pass) {
                const uint16_t type = pass ? CMD_READ : CMD_WRITE;
                for (int i = 0; i < kWrites; ++i) {
                    auto& [off, data] = writes[i];
                    const uint32_t len = static_cast<uint32_t>(data.size());
                    if (!me->request(type, i, off, len, !pass && i % 7 == 0 ? kCmdFlagFua : 0,
                                     pass ? nullptr : data.data(), pass ? 0 : len)) {
                        failures[t] = "send";
                        return;
                    }
                }
                for (int n = 0; n < kWrites; ++n) {
                    uint32_t error;
                    uint64_t cookie;
                    if (!me->simple(error, cookie) || error || cookie >= kWrites) {
                        failures[t] = "reply " + std::to_string(n) + " error " + std::to_string(error);
                        return;
                    }
                    if (!pass) continue;
                    std::vector<uint8_t> d(writes[cookie].second.size());
                    if (!me->recv(d.data(), d.size()) || d != writes[cookie].second) {
                        failures[t] = "data of read " + std::to_string(cookie);
                        return;
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kConnections; ++t) EXPECT_EQ(failures[t], "") << "connection " << t;
    EXPECT_EQ(disk_.mem->refused, 0u);
}

// Pipelined writes of a few bytes each that share sectors: each lands, none
// is lost to another's read-modify-write.
TEST_F(NbdProtocol, SmallWritesSharingSectorsAllLand)
{
    Client c(disk_.socket());
    ASSERT_TRUE(c.open());
    constexpr int kWrites = 200;
    const uint64_t base = 3000;
    std::vector<uint8_t> expect(kWrites * 7);
    for (int i = 0; i < kWrites; ++i) {
        const auto d = pattern(7, static_cast<uint32_t>(i + 1));
        std::copy(d.begin(), d.end(), expect.begin() + i * 7);
        ASSERT_TRUE(c.request(CMD_WRITE, i, base + i * 7, 7, 0, d.data(), 7));
    }
    for (int i = 0; i < kWrites; ++i) {
        uint32_t error;
        uint64_t cookie;
        ASSERT_TRUE(c.simple(error, cookie));
        EXPECT_EQ(error, NBD_OK);
    }
    EXPECT_EQ(on_disk(base, expect.size()), expect);
    EXPECT_EQ(c.read(base, static_cast<uint32_t>(expect.size())), expect);
}

// Pipelined pairs of a large write (handed to the session's submitting
// thread) and a short write inside it read right after: the disk, completing
// each request as it is submitted, takes them in the order they were sent,
// so the short write's bytes are what stays.
TEST_F(NbdProtocol, AShortWriteBehindALargeOneReachesTheDiskAfterIt)
{
    ServedDisk ordered;
    ordered.number = 4;
    ordered.start(kSectors, 512, 0);
    Client c(ordered.socket());
    ASSERT_TRUE(c.open());
    constexpr int kPairs = 24;
    constexpr uint32_t kLarge = 96 * 1024, kShort = 4096;
    std::vector<std::vector<uint8_t>> shorts;
    for (int i = 0; i < kPairs; ++i) {
        const uint64_t at = uint64_t(i) * kLarge;
        const auto large = pattern(kLarge, 100 + i);
        shorts.push_back(pattern(kShort, 500 + i));
        ASSERT_TRUE(c.request(CMD_WRITE, 2 * i, at, kLarge, 0, large.data(), kLarge));
        ASSERT_TRUE(c.request(CMD_WRITE, 2 * i + 1, at + 512 * (i % 5), kShort, 0, shorts.back().data(), kShort));
    }
    for (int n = 0; n < 2 * kPairs; ++n) {
        uint32_t error;
        uint64_t cookie;
        ASSERT_TRUE(c.simple(error, cookie));
        EXPECT_EQ(error, NBD_OK);
    }
    for (int i = 0; i < kPairs; ++i) {
        const uint64_t at = uint64_t(i) * kLarge + 512 * (i % 5);
        EXPECT_EQ(std::vector<uint8_t>(ordered.mem->bytes() + at, ordered.mem->bytes() + at + kShort), shorts[i])
            << "pair " << i;
    }
    ordered.stop();
    witness_works();
}

// NBD_CMD_DISC: what was sent before it is done and answered, then the
// connection closes; nothing after it is read.
TEST_F(NbdProtocol, DisconnectAnswersWhatIsInFlightThenCloses)
{
    Client c(disk_.socket());
    ASSERT_TRUE(c.open());
    disk_.mem->hold();
    const auto data = pattern(8192, 11);
    ASSERT_TRUE(c.request(CMD_WRITE, 1, 65536, 8192, 0, data.data(), 8192));
    ASSERT_TRUE(c.request(CMD_WRITE, 2, 131072 + 3, 100, 0, data.data(), 100));
    disk_.mem->wait_held(2);  // the aligned write, and the edge sectors of the other
    ASSERT_TRUE(c.request(CMD_DISC, 3, 0, 0));
    ASSERT_TRUE(c.request(CMD_WRITE, 4, 0, 512, 0, data.data(), 512));  // after DISC: never read
    disk_.mem->release();
    std::set<uint64_t> answered;
    uint32_t e;
    uint64_t cookie;
    while (c.simple(e, cookie)) {
        EXPECT_EQ(e, NBD_OK);
        answered.insert(cookie);
    }
    EXPECT_EQ(answered, (std::set<uint64_t>{1, 2}));
    EXPECT_EQ(on_disk(65536, 8192), data);
    EXPECT_EQ(on_disk(131072 + 3, 100), std::vector<uint8_t>(data.begin(), data.begin() + 100));
    EXPECT_EQ(on_disk(0, 512), std::vector<uint8_t>(512, 0));
    witness_works();
}

TEST_F(NbdProtocol, FlushFuaAndTrimReachTheDisk)
{
    Client c(disk_.socket());
    ASSERT_TRUE(c.open());
    const auto data = pattern(16384, 5);
    ASSERT_EQ(c.write(0, data), NBD_OK);

    const uint64_t flushes = disk_.mem->flushes;
    EXPECT_EQ(c.call(CMD_FLUSH, 0, 0), NBD_OK);
    EXPECT_EQ(disk_.mem->flushes, flushes + 1);
    // FUA: the write's WRITE(16)s carry forced unit access (the edge
    // sectors' reads of an unaligned one do not), and no synchronisation
    // of the whole cache follows.
    const uint64_t fua = disk_.mem->fua_writes, writes = disk_.mem->writes;
    EXPECT_EQ(c.write(100, pattern(10, 6), kCmdFlagFua), NBD_OK);
    EXPECT_EQ(c.write(4096, pattern(4096, 7), kCmdFlagFua), NBD_OK);
    EXPECT_EQ(c.write(8192, pattern(4096, 8)), NBD_OK);
    EXPECT_EQ(disk_.mem->fua_writes, fua + 2);
    EXPECT_EQ(disk_.mem->writes, writes + 3);
    EXPECT_EQ(disk_.mem->flushes, flushes + 1);
    EXPECT_EQ(c.write(0, data), NBD_OK);

    // Trim: only the whole sectors inside the range, the bytes around it stay.
    struct Case {
        uint64_t offset;
        uint32_t length;
        uint64_t first, end;  // bytes the disk trims
    } cases[] = {{100, 5000, 512, 4608}, {1024, 1024, 1024, 2048}, {9000, 300, 0, 0}, {8192, 8192, 8192, 16384}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.offset);
        ASSERT_EQ(c.write(0, data), NBD_OK);
        const uint64_t trims = disk_.mem->trims;
        EXPECT_EQ(c.call(CMD_TRIM, k.offset, k.length), NBD_OK);
        EXPECT_EQ(disk_.mem->trims, trims + (k.end > k.first ? 1 : 0));
        auto want = data;
        std::fill(want.begin() + static_cast<long>(k.first), want.begin() + static_cast<long>(k.end), 0);
        EXPECT_EQ(on_disk(0, data.size()), want);
    }
    const uint64_t f = disk_.mem->flushes;
    EXPECT_EQ(c.call(CMD_TRIM, 0, 4096, kCmdFlagFua), NBD_OK);
    EXPECT_EQ(disk_.mem->flushes, f + 1);
}

// Requests longer than the adapter's transfer limit are split; none reaches
// the disk longer than that, or with a partial sector.
TEST_F(NbdProtocol, LargeRequestsAreSplitAtTheTransferLimit)
{
    Client c(disk_.socket());
    ASSERT_TRUE(c.open());
    const auto data = pattern(kMaxPayload, 9);
    const uint64_t writes = disk_.mem->writes;
    ASSERT_EQ(c.write(4096, data), NBD_OK);
    EXPECT_EQ(disk_.mem->writes - writes, kMaxPayload / talvex::test::MemDisk::kMaxTransfer);
    EXPECT_EQ(c.read(4096, kMaxPayload), data);
    EXPECT_EQ(disk_.mem->refused, 0u);
}

TEST_F(NbdProtocol, SocketFollowsTheControlSocketAccessRule)
{
    struct stat st;
    ASSERT_EQ(::stat(disk_.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    if (geteuid() != 0) GTEST_SKIP() << "the peer check needs another user: run as root";
    // With the file mode opened up, the peer check alone refuses another user:
    // the connection closes before the greeting. (run/ is 0755 on a real root.)
    ASSERT_EQ(::chmod(disk_.dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(disk_.socket().c_str(), 0666), 0);
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
        Client c(disk_.socket());
        if (!c.connected()) _exit(4);
        uint8_t b;
        _exit(::recv(c.fd(), &b, 1, 0) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    witness_works();
}

TEST_F(NbdProtocol, TcpServesExportsByNameOnLoopback)
{
    ASSERT_NE(disk_.server.tcp_port(), 0);
    Client c(disk_.server.tcp_port());
    ASSERT_TRUE(c.hello());
    ASSERT_TRUE(c.option(OPT_LIST));
    Client::Reply r;
    ASSERT_TRUE(c.reply(r));
    EXPECT_EQ(std::string(r.data.begin() + 4, r.data.end()), "kcd3");
    ASSERT_TRUE(c.reply(r));
    EXPECT_EQ(c.go("kcd4"), REP_ERR_UNKNOWN);
    ASSERT_EQ(c.go("kcd3"), REP_ACK);
    EXPECT_EQ(c.write(77, pattern(33, 1)), NBD_OK);
    EXPECT_EQ(witness_->read(77, 33), pattern(33, 1));

    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"127.0.0.1:10809", true},    {"127.9.8.7:1", true},      {"[::1]:10809", true}, {"0.0.0.0:10809", false},
        {"192.168.1.1:10809", false}, {"[::]:10809", false},      {"127.0.0.1", false},  {"127.0.0.1:65536", false},
        {"127.0.0.1:x", false},       {"localhost:10809", false}, {":10809", false},     {"127.0.0.1:123456", false}};
    for (const Case& k : cases) {
        sockaddr_storage a;
        socklen_t len;
        std::string error;
        EXPECT_EQ(talvex::host::nbd_parse_tcp(k.text, a, len, error), k.ok) << k.text;
    }
}

// The child reported missing: commands in flight finish on the disk, later
// ones fail or find the connection closed, every connection to the export
// ends, its socket goes, other exports and the server stay.
TEST_F(NbdProtocol, RemovedExportEndsItsConnectionsWithoutLosingInFlightCommands)
{
    talvex::test::MemDisk other(4, 2048);
    std::string error;
    ASSERT_EQ(disk_.server.add(4, talvex::host::DiskBackend::open(other.disk(), error)), 0);
    struct Unserve {
        talvex::host::NbdServer& s;
        ~Unserve() { s.remove(4); }  // before `other` goes
    } unserve{disk_.server};

    Client unix_client(disk_.socket());
    ASSERT_TRUE(unix_client.open());
    Client tcp_client(disk_.server.tcp_port());
    ASSERT_TRUE(tcp_client.open("kcd3"));
    Client handshaking(disk_.socket());
    ASSERT_TRUE(handshaking.hello());

    disk_.mem->hold();
    const auto data = pattern(4096, 3);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(unix_client.request(CMD_WRITE, i, 8192 * i, 4096, 0, data.data(), 4096));
    ASSERT_TRUE(tcp_client.request(CMD_READ, 9, 0, 512));
    disk_.mem->wait_held(5);

    std::thread remover([&] { EXPECT_TRUE(disk_.server.remove(3)); });
    disk_.mem->release();
    // Held commands were in flight: each is answered (done, or refused once the
    // export is going) before the connection closes.
    for (int i = 0; i < 4; ++i) {
        uint32_t e;
        uint64_t cookie;
        ASSERT_TRUE(unix_client.simple(e, cookie));
        EXPECT_TRUE(e == NBD_OK || e == NBD_ESHUTDOWN) << e;
    }
    uint32_t e;
    uint64_t cookie;
    ASSERT_TRUE(tcp_client.simple(e, cookie));
    if (e == NBD_OK) {
        std::vector<uint8_t> d(512);
        ASSERT_TRUE(tcp_client.recv(d.data(), 512));
    }
    // Anything sent now is refused, or served when it came before the export
    // began to go, or finds the connection closed.
    unix_client.request(CMD_READ, 99, 0, 512);
    if (unix_client.simple(e, cookie)) {
        EXPECT_TRUE(e == NBD_OK || e == NBD_ESHUTDOWN) << e;
    }
    EXPECT_TRUE(unix_client.closed());
    EXPECT_TRUE(tcp_client.closed());
    EXPECT_TRUE(handshaking.closed());
    remover.join();
    witness_.reset();  // it was a client of the removed export

    struct stat st;
    EXPECT_NE(::stat(disk_.socket().c_str(), &st), 0);
    EXPECT_EQ(disk_.server.exports(), std::vector<unsigned>{4});
    EXPECT_FALSE(Client(disk_.socket()).connected());
    Client again(disk_.server.tcp_port());
    ASSERT_TRUE(again.hello());
    EXPECT_EQ(again.go("kcd3"), REP_ERR_UNKNOWN);
    ASSERT_EQ(again.go(""), REP_ACK);  // the one export left
    EXPECT_EQ(again.write(0, data), NBD_OK);
    EXPECT_EQ(std::vector<uint8_t>(other.bytes(), other.bytes() + 4096), data);
}

}  // namespace
