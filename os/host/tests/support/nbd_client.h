// A raw NBD client for the front end's tests: the handshake and its options,
// simple requests and replies, byte by byte as the tests need them.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/host/nbd_wire.h"

namespace talvex::test {

using namespace talvex::nbd;

// Speaks the client side of the NBD protocol over one blocking socket, Unix or loopback TCP. A
// test connects by constructing it, runs open() (greeting, then OPT_GO), and can then exchange
// commands through call(), read() and write(). The smaller steps are public too, so a test can
// stop halfway or send a malformed message. Everything goes through the exact-length send() and
// recv(), and nothing is buffered between calls, so each message must be read to its end before
// the next is expected.
class Client {
public:
    // A failed connect is only recorded in ok_, so a test checks connected() before going on.
    explicit Client(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        guard();
    }
    explicit Client(uint16_t tcp_port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(tcp_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        guard();
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return ok_; }
    // Lent for direct socket calls; the destructor still closes it.
    int fd() const { return fd_; }

    bool send(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        while (n) {
            // MSG_NOSIGNAL turns a write to a connection the server has closed into an error
            // return; without it SIGPIPE would kill the test process.
            const ssize_t r = ::send(fd_, b, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            b += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool send(const std::vector<uint8_t>& v) { return send(v.data(), v.size()); }
    // Fills all n bytes or returns false, be it for end of stream, an error or the guard timeout.
    // Bytes read before a failure are gone from the stream.
    bool recv(void* p, size_t n)
    {
        auto* b = static_cast<uint8_t*>(p);
        while (n) {
            const ssize_t r = ::recv(fd_, b, n, 0);
            if (r <= 0) return false;
            b += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // The server closed the connection (after whatever it still sent).
    bool closed()
    {
        uint8_t buf[65536];
        for (;;) {
            const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            // A server that closes with our bytes still unread can produce a reset instead of an
            // orderly end, so both count as closed.
            if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
            if (r < 0) return false;  // the guard timeout: still open
        }
    }

    // The server's greeting, then the client flags.
    bool hello(uint32_t flags = kClientFixedNewstyle | kClientNoZeroes)
    {
        // Two 8-byte magics and the server's 2-byte handshake flags, which are consumed but not
        // examined.
        uint8_t h[18];
        if (!recv(h, sizeof h) || get64(h) != kInitMagic || get64(h + 8) != kOptMagic) return false;
        uint8_t f[4];
        put32(f, flags);
        return send(f, 4);
    }
    // len_field goes out as given, whatever data holds, so a test can announce 100 bytes and send
    // 4. The overload below announces the true size.
    bool option(uint32_t opt, const std::vector<uint8_t>& data, uint32_t len_field)
    {
        std::vector<uint8_t> b(16);
        put64(b.data(), kOptMagic);
        put32(b.data() + 8, opt);
        put32(b.data() + 12, len_field);
        b.insert(b.end(), data.begin(), data.end());
        return send(b);
    }
    bool option(uint32_t opt, const std::vector<uint8_t>& data = {})
    {
        return option(opt, data, static_cast<uint32_t>(data.size()));
    }
    struct Reply {
        uint32_t option = 0, type = 0;
        std::vector<uint8_t> data;
    };
    // Reads header and payload together, leaving the stream at the next reply. False means a
    // broken connection or a wrong magic.
    bool reply(Reply& r)
    {
        uint8_t h[20];
        if (!recv(h, sizeof h) || get64(h) != kReplyMagic) return false;
        r.option = get32(h + 8);
        r.type = get32(h + 12);
        r.data.resize(get32(h + 16));
        return r.data.empty() || recv(r.data.data(), r.data.size());
    }
    // Name length, name, info count, then the info types. For name "a" and one info that is 4 + 1
    // + 2 + 2 = 9 bytes, with the count at offset 5 and the info at 7.
    static std::vector<uint8_t> go_data(const std::string& name, std::vector<uint16_t> infos = {})
    {
        std::vector<uint8_t> d(4 + name.size() + 2 + 2 * infos.size());
        put32(d.data(), static_cast<uint32_t>(name.size()));
        std::memcpy(d.data() + 4, name.data(), name.size());
        put16(d.data() + 4 + name.size(), static_cast<uint16_t>(infos.size()));
        for (size_t i = 0; i < infos.size(); ++i) put16(d.data() + 6 + name.size() + 2 * i, infos[i]);
        return d;
    }
    // OPT_GO; the final reply type (REP_ACK on success) and the export's size and flags.
    uint32_t go(const std::string& name = "")
    {
        if (!option(OPT_GO, go_data(name))) return 0;
        Reply r;
        while (reply(r)) {
            // An export info is 12 bytes: type at 0, size at 2, flags at 10. Other infos are
            // skipped, since the server may send several before its final reply.
            if (r.type == REP_INFO && r.data.size() == 12 && get16(r.data.data()) == INFO_EXPORT) {
                size = get64(r.data.data() + 2);
                flags = get16(r.data.data() + 10);
            }
            if (r.type != REP_INFO) return r.type;
        }
        // 0 also stands for a failed send or a lost connection.
        return 0;
    }
    bool open(const std::string& name = "") { return hello() && go(name) == REP_ACK; }

    // length and payload_len are independent, so the header can promise more or less than what is
    // sent.
    bool request(uint16_t type, uint64_t cookie, uint64_t offset, uint32_t length, uint16_t cmd_flags = 0,
                 const void* payload = nullptr, uint32_t payload_len = 0)
    {
        uint8_t h[kRequestSize];
        encode_request(Request{cmd_flags, type, cookie, offset, length}, h);
        return send(h, sizeof h) && (!payload_len || send(payload, payload_len));
    }
    // A simple reply: error and cookie; false when the connection ended.
    bool simple(uint32_t& error, uint64_t& cookie)
    {
        uint8_t h[kSimpleReplySize];
        if (!recv(h, sizeof h) || get32(h) != kSimpleReplyMagic) return false;
        error = get32(h + 4);
        cookie = get64(h + 8);
        return true;
    }
    // One command and its reply; `error` is UINT32_MAX when the connection ended.
    uint32_t call(uint16_t type, uint64_t offset, uint32_t length, uint16_t cmd_flags = 0,
                  const std::vector<uint8_t>& payload = {}, std::vector<uint8_t>* read = nullptr)
    {
        // The cookie is incremented first, so the first call uses 1. Only one command is in flight
        // here, and a reply carrying another cookie is reported as UINT32_MAX too.
        if (!request(type, ++cookie_, offset, length, cmd_flags, payload.data(), static_cast<uint32_t>(payload.size())))
            return UINT32_MAX;
        uint32_t error;
        uint64_t cookie;
        if (!simple(error, cookie) || cookie != cookie_) return UINT32_MAX;
        // Data follows only a successful read. It is received even when the caller passes no
        // `read`, or the next reply would be parsed from the middle of it.
        if (type == CMD_READ && error == NBD_OK) {
            std::vector<uint8_t> d(length);
            if (!recv(d.data(), length)) return UINT32_MAX;
            if (read) *read = std::move(d);
        }
        return error;
    }
    uint32_t write(uint64_t offset, const std::vector<uint8_t>& data, uint16_t cmd_flags = 0)
    {
        return call(CMD_WRITE, offset, static_cast<uint32_t>(data.size()), cmd_flags, data);
    }
    std::vector<uint8_t> read(uint64_t offset, uint32_t length)
    {
        std::vector<uint8_t> d;
        // A failed read is recorded as a test failure and yields an empty vector; the test carries
        // on.
        EXPECT_EQ(call(CMD_READ, offset, length, 0, {}, &d), NBD_OK);
        return d;
    }

    // Both are set by go() from the export info and stay zero until one arrives.
    uint64_t size = 0;
    uint16_t flags = 0;

private:
    // Only so that a server fault fails the test instead of hanging it.
    void guard()
    {
        // The 60 seconds limit each wait in recv, not a whole transfer.
        const timeval tv{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    int fd_ = -1;
    bool ok_ = false;
    uint64_t cookie_ = 0;
};

}  // namespace talvex::test
