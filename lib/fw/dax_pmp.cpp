/*
 * Speaks a small framed request-and-answer protocol to other nodes through the card's mailbox
 * registers. Requests go out through request(), which encodes and sends one frame and then polls
 * in wait(); that feeds incoming bytes to a parser, which hands finished frames to deliver().
 * deliver() and command() leave the outcome in the endpoint's result slot, and the public calls
 * retry until it is the one they asked for. Bytes are taken in only during a wait, apart from the
 * drain on opening, so queries from other nodes are answered only then. dax_pmp_open must come
 * first, since it obtains the endpoint's own address, on which the path calls depend.
 */
#include "lib/fw/dax_pmp.h"

#include "lib/fw/dax_fw_clock.h"
#include "lib/fw/dax_prog.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

enum : uint8_t { START0 = 0x43, START1 = 0x21, VERSION = 1 };
enum : uint8_t { PORT_ECHO = 1, PORT_COMMAND = 3, PORT_DATA = 6, PORT_ACK = 7 };
enum : uint8_t { FLAG_RESPONSE = 1, FLAG_NO_ADDRESS = 2 };
// No outcome may be 0, because wait() keeps polling while the result slot is 0.
enum : int { RESULT_ADDRESS = 1, RESULT_ACK = 2, RESULT_DATA = 3, RESULT_BAD = -1, RESULT_TIMEOUT = -2 };
// 250000 microseconds, which wait() turns into 250 ms.
constexpr dax_pmp_time kDefaultTimeout{0, 250000};
// Address of length 1 holding the byte 0. for_me() accepts it even before an address is assigned,
// and send() uses it as the source until then.
constexpr uint8_t kNeighbour[9] = {1, 0};

// One's complement sum of little-endian byte pairs, with the carry folded back at each step and
// the result inverted. For 43 21 01 the sum is 0x0043 + 0x2100 + 0x0001 = 0x2144, so the checksum
// is 0xDEBB. An odd last byte counts as a low byte.
uint16_t checksum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += (i & 1) ? uint32_t(p[i]) << 8 : p[i];
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// An address is a length byte, 1 to 8, followed by that many bytes. The range check is what keeps
// the copies in dax_pmp_encode within nine bytes.
bool valid_address(const uint8_t* a) { return a && a[0] >= 1 && a[0] <= DAX_PMP_ADDRESS_MAX; }

// A received frame with the doubled bytes already undone. The header holds flags, source port and
// destination port, in that order.
struct frame {
    uint8_t dst[9], src[9], header[3];
    uint8_t payload[DAX_PMP_PAYLOAD_MAX];
    uint32_t length;
};

}  // namespace

struct dax_pmp_endpoint {
    explicit dax_pmp_endpoint(dax_register_context* context) : c(context) {}
    dax_register_context* c;
    // Number of the latest write. An acknowledgement counts only if it carries this number.
    uint8_t seq = 0;
    // Outcome of the current wait: 0 while nothing has arrived, otherwise one of the RESULT
    // values.
    int result = 0;
    // The last data answer, including its 8-byte prefix. The next wait() sets its length to 0, so
    // callers copy what they need before another request.
    uint8_t message[DAX_PMP_PAYLOAD_MAX] = {};
    uint32_t message_length = 0;
    // Assigned address, length byte first; a length of 0 means none has been assigned yet.
    uint8_t own[9] = {};
    // Receive state.
    std::vector<uint8_t> rx;
    bool escape = false;
    dax_pmp_counters counters{};

    void drain()
    {
        // Bounded: a mailbox that never empties is left as it is.
        for (int i = 0; i < 4096 && !(dax_prog_read(c, DAX_PROG_MBOX_STATUS) & 1); ++i)
            (void)dax_prog_read(c, DAX_PROG_MBOX_DATA);
    }

    bool send(const uint8_t* dst, const uint8_t* header, const uint8_t* payload, uint32_t length)
    {
        // Room for the worst case, in which every byte after the first is 0x43 and is sent twice.
        uint8_t wire[2 * DAX_PMP_FRAME_MAX];
        const int n = dax_pmp_encode(dst, own[0] ? own : kNeighbour, header, payload, length, wire);
        if (n < 0) {
            ++counters.refused;
            return false;
        }
        // The host's side of the mailbox: each byte waits for room, for a while.
        for (int i = 0; i < n; ++i) {
            // The limit is renewed for each byte, so a long frame may take more than 250 ms in
            // all. On a time-out the bytes already written stay in the mailbox and the frame is
            // not counted as sent.
            const uint64_t deadline = dax_fw_clock_ms() + 250;
            while (dax_prog_read(c, DAX_PROG_MBOX_STATUS) & 8) {
                if (dax_fw_clock_ms() > deadline) return false;
                dax_fw_busy_wait_us(50);
            }
            dax_prog_write(c, DAX_PROG_MBOX_DATA, wire[i]);
        }
        ++counters.sent;
        return true;
    }

    // Drops a partly received frame; the next byte must then be a start byte.
    void restart()
    {
        rx.clear();
        escape = false;
    }

    // The expected frame length once the header bytes are in, else 0.
    size_t expected() const
    {
        size_t at = 3;
        if (rx.size() <= at) return 0;
        const size_t d = rx[at];
        at += 1 + d;
        if (rx.size() <= at) return 0;
        const size_t s = rx[at];
        at += 1 + s + 3;
        if (rx.size() <= at) return 0;
        return at + 1 + rx[at] + 2;
    }

    // One wire byte; a complete frame is delivered at once.
    void feed(uint8_t b)
    {
        // Past the first byte, a 0x43 is held back until its successor is known: a second 0x43
        // makes it one data byte, and 0x21 marks a new frame. This lets the parser find its place
        // again in the middle of a broken frame.
        if (!rx.empty()) {
            if (escape) {
                escape = false;
                if (b != START0) {
                    // A lone 0x43 then 0x21 starts a new frame; anything else abandons it.
                    restart();
                    if (b == START1) rx = {START0, START1};
                    return;
                }
            } else if (b == START0) {
                escape = true;
                return;
            }
        }
        rx.push_back(b);
        const size_t n = rx.size();
        if (n == 1 && b != START0) return restart(), void(++counters.bad_start);
        if (n == 2 && b != START1) return restart(), void(++counters.bad_start);
        if (n == 3 && b != VERSION) return restart(), void(++counters.bad_version);
        // Field lengths: addresses 1 to 8, payload 1 to 72.
        const size_t dlen = n > 4 ? rx[3] : 0;
        // Stays 0 until the source length byte is behind us, so the checks below look at each
        // length byte just once, when it arrives.
        const size_t slen = n > 5 + dlen ? rx[4 + dlen] : 0;
        // With one-byte addresses, the lengths are checked at n = 4, 6 and 11. Rejecting them here
        // keeps the copies out of rx within the arrays of the frame.
        const bool bad_field = (n == 4 && (b < 1 || b > DAX_PMP_ADDRESS_MAX)) ||
                               (n == 5 + dlen && n > 4 && (b < 1 || b > DAX_PMP_ADDRESS_MAX)) ||
                               (n > 5 + dlen && n == 9 + dlen + slen && (b < 1 || b > DAX_PMP_PAYLOAD_MAX));
        if (bad_field) return restart(), void(++counters.length_errors);
        if (n >= DAX_PMP_FRAME_MAX + 1) return restart(), void(++counters.length_errors);
        const size_t want = expected();
        if (!want || n < want) return;
        // The checksum travels low byte first and covers everything before it, start bytes
        // included.
        const uint16_t got = uint16_t(rx[n - 2] | rx[n - 1] << 8);
        if (got != checksum(rx.data(), n - 2)) return restart(), void(++counters.checksum_errors);
        ++counters.frames;
        frame f{};
        size_t at = 3;
        std::memcpy(f.dst, &rx[at], 1 + rx[at]);
        at += 1 + rx[at];
        std::memcpy(f.src, &rx[at], 1 + rx[at]);
        at += 1 + rx[at];
        std::memcpy(f.header, &rx[at], 3);
        at += 3;
        f.length = rx[at];
        std::memcpy(f.payload, &rx[at + 1], f.length);
        // The frame has been copied out, so the buffer can be emptied for the next one before this
        // one is acted on.
        restart();
        deliver(f);
    }

    // Needs an exact match of length and bytes, or the neighbour address, which is accepted at any
    // time.
    bool for_me(const uint8_t* dst) const
    {
        if (dst[0] == 1 && dst[1] == 0) return true;
        return own[0] && dst[0] == own[0] && std::memcmp(dst + 1, own + 1, own[0]) == 0;
    }

    void deliver(frame& f)
    {
        // The host is a leaf: what is not for it has nowhere to go.
        if (!for_me(f.dst)) return;
        switch (f.header[2]) {
        case PORT_ECHO: {
            // The ports are swapped so that the echo returns to the port it came from.
            const uint8_t h[3] = {f.header[0], f.header[2], f.header[1]};
            (void)send(f.src, h, f.payload, f.length);
            break;
        }
        case PORT_COMMAND: command(f); break;
        case PORT_DATA:
            if (f.length < 8) break;
            // payload[2] is the number of data bytes claimed after the 8-byte prefix. An answer
            // that claims more than it carries ends the wait as RESULT_BAD, and the caller's loop
            // tries again.
            if (f.length < 8u + f.payload[2]) {
                ++counters.bad_answers;
                result = RESULT_BAD;
                break;
            }
            std::memcpy(message, f.payload, f.length);
            message_length = f.length;
            result = RESULT_DATA;
            break;
        case PORT_ACK:
            if (f.length < 8) break;
            if (f.length < 8u + f.payload[2]) {
                ++counters.bad_answers;
                result = RESULT_BAD;
            } else if ((f.header[0] & FLAG_RESPONSE) && f.payload[3] == seq) {
                result = RESULT_ACK;
            }
            break;
        default: break;
        }
    }

    // Bit 0 of p[1] tells an answer from a query. An answer of type 0 assigns this endpoint's
    // address; queries of types 0 and 3 get a reply, and other types are ignored.
    void command(frame& f)
    {
        uint8_t* p = f.payload;
        if (f.length >= 3 && (p[1] & 1) && p[2] + 8u > f.length) return;
        if (f.length < 8) return;
        const uint8_t h[3] = {0, f.header[2], f.header[1]};
        if (p[0] == 0) {
            if (p[1] & 1) {
                // An address assignment: its length byte must fit the 8-byte
                // address and the frame must hold the bytes it names.
                const uint8_t len = f.length > 8 ? p[8] : 0;
                // A two-byte address needs p[2] = 3, p[8] = 2 and a payload of at least 11 bytes.
                if (!(f.header[0] & FLAG_NO_ADDRESS) && p[2] == len + 1 && len >= 1 && len <= DAX_PMP_ADDRESS_MAX &&
                    f.length >= 9u + len) {
                    std::memcpy(own, p + 8, 1 + len);
                    // An assignment that arrives during another request ends that wait too. The
                    // request then fails, and the caller's loop sends it again.
                    result = RESULT_ADDRESS;
                } else {
                    ++counters.bad_answers;
                }
                return;
            }
            // A query: answered with the asker's address (a leaf has no links).
            uint8_t reply[8] = {0, uint8_t(p[1] | 1), 0, 0, 0, 0, 0, 0};
            // The flag says that the endpoint has no address yet; command() refuses an assignment
            // that carries the same flag.
            uint8_t rh[3] = {uint8_t(h[0] | FLAG_RESPONSE | (own[0] ? 0 : FLAG_NO_ADDRESS)), h[1], h[2]};
            (void)send(f.src, rh, reply, 8);
        } else if (p[0] == 3 && !(p[1] & 1)) {
            // Bytes 3 to 7, the sequence number and address of a request, go back unchanged, with
            // a data length of 0.
            uint8_t reply[8] = {3, uint8_t(p[1] | 1), 0, p[3], p[4], p[5], p[6], p[7]};
            const uint8_t rh[3] = {FLAG_RESPONSE, h[1], h[2]};
            (void)send(f.src, rh, reply, 8);
        }
    }

    // Receives until the result slot is set or the deadline passes.
    int wait(const dax_pmp_time* t)
    {
        const dax_pmp_time d = t ? *t : kDefaultTimeout;
        result = 0;
        message_length = 0;
        // Negative parts count as 0, and microseconds are rounded down to whole milliseconds.
        const uint64_t deadline =
            dax_fw_clock_ms() + uint64_t(std::max(d.seconds, 0)) * 1000 + uint64_t(std::max(d.microseconds, 0)) / 1000;
        uint32_t pause = 20;
        while (result == 0) {
            const uint32_t status = dax_prog_read(c, DAX_PROG_MBOX_STATUS);
            if (status & 1) {
                // The clock is checked only when the mailbox is empty, so bytes already waiting
                // are read even with a timeout of 0.
                if (dax_fw_clock_ms() > deadline) return RESULT_TIMEOUT;
                dax_fw_busy_wait_us(pause);
                // The pause doubles from 20 to 1280 microseconds and then stays at 2000, which
                // spares the bus during a long wait.
                pause = std::min<uint32_t>(pause * 2, 2000);
                continue;
            }
            // Stops as soon as a result is set, leaving the bytes of any following frame in the
            // mailbox for the next wait.
            for (int i = 0; i < int(DAX_PMP_FRAME_MAX) && result == 0; ++i) {
                if (dax_prog_read(c, DAX_PROG_MBOX_STATUS) & 1) break;
                feed(static_cast<uint8_t>(dax_prog_read(c, DAX_PROG_MBOX_DATA)));
            }
        }
        return result;
    }

    // Sends to the command port; `sport` is where the answer comes back, and so decides which case
    // of deliver() handles it. Any outcome other than `want` counts as failure.
    bool request(const uint8_t* dst, uint8_t sport, const uint8_t* payload, uint32_t length, int want)
    {
        const uint8_t h[3] = {0, sport, PORT_COMMAND};
        if (!send(dst, h, payload, length)) return false;
        const int r = wait(&kDefaultTimeout);
        // After a time-out, half a frame may remain; it must not run into the answer to the next
        // attempt.
        restart();
        return r == want;
    }
};

// Returns the number of wire bytes, -2 for a bad address or -3 for a bad payload length. `out`
// must hold twice DAX_PMP_FRAME_MAX.
int dax_pmp_encode(const uint8_t* dst, const uint8_t* src, const uint8_t header[3], const uint8_t* payload,
                   uint32_t length, uint8_t* out)
{
    if (!valid_address(dst) || !valid_address(src)) return -2;
    if (length == 0 || length > DAX_PMP_PAYLOAD_MAX) return -3;
    uint8_t f[DAX_PMP_FRAME_MAX];
    size_t n = 0;
    f[n++] = START0;
    f[n++] = START1;
    f[n++] = VERSION;
    std::memcpy(f + n, dst, 1 + dst[0]);
    n += 1 + dst[0];
    std::memcpy(f + n, src, 1 + src[0]);
    n += 1 + src[0];
    std::memcpy(f + n, header, 3);
    n += 3;
    f[n++] = static_cast<uint8_t>(length);
    std::memcpy(f + n, payload, length);
    n += length;
    const uint16_t sum = checksum(f, n);
    f[n++] = static_cast<uint8_t>(sum);
    f[n++] = static_cast<uint8_t>(sum >> 8);
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
        out[w++] = f[i];
        // Doubling comes last, so the length byte and checksum describe the undoubled frame. The
        // first byte stays single because it is the real start mark.
        if (i > 0 && f[i] == START0) out[w++] = START0;
    }
    return static_cast<int>(w);
}

// Returns an endpoint only once an address has been assigned, and null when memory or all the
// attempts run out. The caller releases it with dax_pmp_close.
dax_pmp_endpoint* dax_pmp_open(dax_register_context* c)
{
    auto* ep = new (std::nothrow) dax_pmp_endpoint(c);
    if (!ep) return nullptr;
    // Bytes left from earlier traffic would otherwise be parsed ahead of the first answer.
    ep->drain();
    const uint8_t hello[8] = {0, 0, 64, 0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < DAX_PMP_ATTEMPTS; ++i)
        if (ep->request(kNeighbour, PORT_COMMAND, hello, 8, RESULT_ADDRESS)) return ep;
    delete ep;
    return nullptr;
}

void dax_pmp_close(dax_pmp_endpoint* ep) { delete ep; }

// Unlike request(), this keeps a partly received frame after a time-out, so a later wait can
// complete it.
int dax_pmp_wait(dax_pmp_endpoint* ep, const dax_pmp_time* t) { return ep->wait(t); }

// Copies the message with its 8-byte prefix, cut to `size` without an error. Returns the bytes
// copied, or -1 if the wait ended in anything but data.
int dax_pmp_take_data(dax_pmp_endpoint* ep, uint8_t* out, uint32_t size, const dax_pmp_time* t)
{
    if (ep->wait(t) != RESULT_DATA) return -1;
    const uint32_t n = std::min(size, ep->message_length);
    std::memcpy(out, ep->message, n);
    ep->restart();
    return static_cast<int>(n);
}

// Writes at most DAX_PMP_DATA_MAX bytes and returns the number acknowledged, so a longer request
// comes back short. Returns -1 when no attempt is acknowledged.
int dax_pmp_write(dax_pmp_endpoint* ep, const uint8_t* dst, uint8_t type, uint32_t address, const uint8_t* data,
                  uint32_t length)
{
    length = std::min<uint32_t>(length, DAX_PMP_DATA_MAX);
    uint8_t p[8 + DAX_PMP_DATA_MAX];
    // Raised once per write, not per attempt: a late acknowledgement of the first try also settles
    // a retry. The number wraps from 255 to 0.
    ++ep->seq;
    p[0] = type, p[1] = 1, p[2] = static_cast<uint8_t>(length), p[3] = ep->seq;
    // Low byte first: 0x00012345 is sent as 45 23 01 00.
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(address >> (8 * i));
    std::memcpy(p + 8, data, length);
    for (uint32_t i = 0; i < DAX_PMP_ATTEMPTS; ++i)
        if (ep->request(dst, PORT_ACK, p, 8 + length, RESULT_ACK)) return static_cast<int>(length);
    return -1;
}

// Returns the bytes acknowledged before the first failure. 150 bytes go as 64, 64 and 22; if the
// last piece fails, the result is 128.
int dax_pmp_write_block(dax_pmp_endpoint* ep, const uint8_t* dst, uint8_t type, uint32_t address, const uint8_t* data,
                        uint32_t length)
{
    uint32_t done = 0;
    while (done < length) {
        const uint32_t n = std::min<uint32_t>(DAX_PMP_DATA_MAX, length - done);
        if (dax_pmp_write(ep, dst, type, address + done, data + done, n) != int(n)) break;
        done += n;
    }
    return static_cast<int>(done);
}

// `out` needs room for 64 bytes whatever the answer's size. Returns the bytes received, which may
// be 0, or -1.
int dax_pmp_read(dax_pmp_endpoint* ep, const uint8_t* dst, uint8_t type, uint32_t address, uint8_t* out)
{
    const uint8_t p[8] = {
        type, 0, 64, 0, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16), uint8_t(address >> 24)};
    for (uint32_t i = 0; i < DAX_PMP_ATTEMPTS; ++i) {
        if (!ep->request(dst, PORT_DATA, p, 8, RESULT_DATA)) continue;
        // The data the answer claims, no more than it carries and no more than 64.
        const uint32_t carried = ep->message_length - 8;
        const uint32_t n = std::min<uint32_t>({carried, ep->message[2], DAX_PMP_DATA_MAX});
        std::memcpy(out, ep->message + 8, n);
        return static_cast<int>(n);
    }
    return -1;
}

// Returns the bytes read; the rest of `out` is left untouched.
int dax_pmp_read_table(dax_pmp_endpoint* ep, const uint8_t* dst, uint8_t type, uint8_t out[DAX_PMP_TABLE_BYTES])
{
    uint32_t got = 0;
    while (got < DAX_PMP_TABLE_BYTES) {
        // A read may deliver a full 64 bytes, more than the table has left, so it goes through a
        // local buffer and is trimmed.
        uint8_t piece[DAX_PMP_DATA_MAX];
        const int n = dax_pmp_read(ep, dst, type, got, piece);
        if (n <= 0) break;
        const uint32_t take = std::min<uint32_t>(uint32_t(n), DAX_PMP_TABLE_BYTES - got);
        std::memcpy(out + got, piece, take);
        got += take;
        // A short piece marks the end of the table.
        if (n < int(DAX_PMP_DATA_MAX)) break;
    }
    return static_cast<int>(got);
}

int dax_pmp_get_info(dax_pmp_endpoint* ep, const uint8_t* dst, uint8_t out[DAX_PMP_INFO_BYTES])
{
    const uint8_t p[8] = {1, 0, 64, 0, 0, 0, 0, 0};
    for (int i = 0; i < 2; ++i) {
        if (!ep->request(ep->own[0] ? dst : kNeighbour, PORT_DATA, p, 8, RESULT_DATA)) continue;
        // Only an answer of exactly the expected size is accepted, so `out` is written whole or
        // not at all.
        if (ep->message_length != 8 + DAX_PMP_INFO_BYTES) continue;
        std::memcpy(out, ep->message + 8, DAX_PMP_INFO_BYTES);
        return 0;
    }
    return -1;
}

// Success means that the answer repeats the 1 sent in byte 3. Without an address of its own, the
// endpoint asks its neighbour instead of `dst`.
int dax_pmp_reset_node(dax_pmp_endpoint* ep, const uint8_t* dst)
{
    const uint8_t p[8] = {5, 0, 64, 1, 0, 0, 0, 0};
    for (int i = 0; i < 2; ++i)
        if (ep->request(ep->own[0] ? dst : kNeighbour, PORT_DATA, p, 8, RESULT_DATA) && ep->message_length >= 8 &&
            ep->message[3] == 1)
            return 0;
    return -1;
}

// Resets the nodes named by the leading parts of the own address, shortest first, and then the
// one-byte part once more. A four-byte address gives lengths 1, 2 and 1 again. With one or two
// bytes the loop does nothing and only the last reset is sent. Returns 0 even if nodes do not
// answer; -1 means no address.
int dax_pmp_reset_path(dax_pmp_endpoint* ep)
{
    const uint8_t len = ep->own[0];
    if (!len) return -1;
    for (uint8_t k = 1; k + 2 <= len; ++k) {
        uint8_t prefix[9] = {k};
        std::memcpy(prefix + 1, ep->own + 1, k);
        (void)dax_pmp_reset_node(ep, prefix);
        // Blocks for three seconds after each reset before the next one is sent.
        dax_fw_sleep_ms(3000);
    }
    const uint8_t first[9] = {1, ep->own[1]};
    (void)dax_pmp_reset_node(ep, first);
    dax_fw_sleep_ms(3000);
    return 0;
}

// Asks the nodes on the own address's path, longest prefix first, and stops at the first whose
// second info byte equals `kind`. A four-byte address is tried at lengths 3, 2 and 1; a one-byte
// address has no prefix and gives -1. The outputs are written only on success.
int dax_pmp_find_node(dax_pmp_endpoint* ep, uint8_t kind, uint8_t address[9], uint8_t info[DAX_PMP_INFO_BYTES])
{
    const uint8_t len = ep->own[0];
    if (!len) return -1;
    for (uint8_t k = static_cast<uint8_t>(len - 1); k >= 1; --k) {
        uint8_t prefix[9] = {k};
        std::memcpy(prefix + 1, ep->own + 1, k);
        const uint8_t* to = (k == 1 && prefix[1] == 0) ? kNeighbour : prefix;
        uint8_t got[DAX_PMP_INFO_BYTES];
        if (dax_pmp_get_info(ep, to, got) == 0 && got[1] == kind) {
            std::memcpy(address, prefix, 9);
            std::memcpy(info, got, DAX_PMP_INFO_BYTES);
            return 0;
        }
    }
    return -1;
}

// Copies all nine bytes, length first, and returns 1 if an address is assigned, else 0.
int dax_pmp_own_address(dax_pmp_endpoint* ep, uint8_t out[9])
{
    std::memcpy(out, ep->own, 9);
    return ep->own[0] ? 1 : 0;
}

dax_pmp_counters dax_pmp_link_counters(dax_pmp_endpoint* ep) { return ep->counters; }

// For 100 bytes the second piece holds 36 from the image and 28 of 0xFF. A failure returns -1 at
// once, with the earlier pieces already written.
int dax_pmp_mcu_program_pages(dax_pmp_endpoint* ep, const uint8_t* dst, const uint8_t* data, uint32_t length,
                              uint32_t target)
{
    // Whole 64-byte pieces; the last is filled with the erased state, never read past the image.
    for (uint32_t at = 0; at < length; at += DAX_PMP_DATA_MAX) {
        uint8_t piece[DAX_PMP_DATA_MAX];
        const uint32_t n = std::min<uint32_t>(DAX_PMP_DATA_MAX, length - at);
        std::memset(piece, 0xFF, sizeof piece);
        std::memcpy(piece, data + at, n);
        if (dax_pmp_write_block(ep, dst, 18, target + at, piece, DAX_PMP_DATA_MAX) != int(DAX_PMP_DATA_MAX)) return -1;
    }
    return 0;
}

// Each write must be acknowledged before the next goes out, which keeps the steps in order. A
// failure returns -1 at once and leaves the earlier steps done.
int dax_pmp_mcu_program_fuses(dax_pmp_endpoint* ep, const uint8_t* dst, const uint8_t* data, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t v[2] = {0, data[i]};
        if (dax_pmp_write(ep, dst, 19, DAX_MCU_FUSES + i, v, 2) != 2) return -1;
    }
    const uint8_t erase[2] = {2, 0}, begin[2] = {1, 0}, usig[2] = {4, 0x18};
    if (dax_pmp_write(ep, dst, 19, 0, erase, 2) != 2 || dax_pmp_write(ep, dst, 19, 0, begin, 2) != 2) return -1;
    dax_fw_sleep_ms(100);
    if (dax_pmp_write(ep, dst, 19, DAX_MCU_USIG, usig, 2) != 2) return -1;
    dax_fw_sleep_ms(100);
    return 0;
}
