// SMP message protocol: frames, the receive state machine, routing, the
// command service, and the driver's requests over the mailbox.
#include "driver/board/smp_msg.h"

#include <cstring>

#include "driver/board/board_chan.h"
#include "driver/board/card_regs.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/channel.h"
#include "driver/channel/hw_setup.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// Opens a frame and is doubled wherever else it occurs, so 0x43 followed by 0x21 can only be a
// frame start.
constexpr uint8_t kStuff = 0x43;
constexpr uint8_t kMarker2 = 0x21;
// Requests name kPortReply as their source port; because an answer swaps the ports, it arrives
// there.
constexpr uint8_t kPortEcho = 1, kPortCommand = 3, kPortReply = 4;
// One past the last parsing state: a whole, verified frame sits in rx_buf.
constexpr uint32_t kRxComplete = 10;

// Ones' complement addition: the carry out of 16 bits is added back at the bottom, so 0xFFFF + 2 =
// 0x10001 becomes 2. One fold is enough because both operands fit in 16 bits.
void sum_add(uint32_t* sum, uint32_t word)
{
    uint32_t s = *sum + word;
    *sum = (s & 0xFFFF) + (s >> 16);
}

}  // namespace

// Bytes at even positions form the low half of a word and those at odd positions the high half,
// and the sum is inverted. For 43 21 01 that is 0x0043 + 0x2100 + 0x0001 = 0x2144, giving 0xDEBB.
// rx_store builds the same sum byte by byte.
uint16_t smp_msg_checksum(const uint8_t* bytes, uint32_t length)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum_add(&sum, (i & 1) ? uint32_t(bytes[i]) << 8 : bytes[i]);
    return uint16_t(~sum);
}

// Wipes the whole link, so lock, output and callbacks must be set after this call, as smp_msg_init
// does.
void smp_link_init(smp_link* link, uint8_t number, smp_own_address* own)
{
    std::memset(link, 0, sizeof *link);
    link->number = number;
    link->own = own;
}

// ---------------------------------------------------------------------------
// Sending

int smp_msg_send(smp_link* link, const smp_addr* dst, const smp_addr* src, const uint8_t header[3],
                 const uint8_t* payload, uint32_t length)
{
    if (link->lock) kvkl_spin_lock(link->lock);
    int rc = 0;
    // A link holds one outgoing frame at a time. The result tells the refusals apart: 1 busy, 2
    // bad address length, 3 bad payload length; each is also counted.
    if (link->tx_busy)
        rc = 1;
    else if (dst->len < 1 || dst->len > SMP_ADDR_MAX || src->len < 1 || src->len > SMP_ADDR_MAX)
        rc = 2;
    else if (length < 1 || length > SMP_PAYLOAD_MAX)
        rc = 3;
    if (rc) {
        link->counters.send_refused++;
        if (link->lock) kvkl_spin_unlock(link->lock);
        return rc;
    }
    link->tx_busy = 1;
    // Layout: start marker, version, destination and source each behind a length byte, three
    // header bytes, payload length, payload, checksum. One-byte addresses and 8 payload bytes make
    // 3 + 2 + 2 + 3 + 1 + 8 + 2 = 21 bytes.
    uint8_t* b = link->tx_buf;
    uint32_t n = 0;
    b[n++] = kStuff;
    b[n++] = kMarker2;
    b[n++] = 1;
    b[n++] = dst->len;
    std::memcpy(b + n, dst->bytes, dst->len);
    n += dst->len;
    b[n++] = src->len;
    std::memcpy(b + n, src->bytes, src->len);
    n += src->len;
    std::memcpy(b + n, header, 3);
    n += 3;
    b[n++] = uint8_t(length);
    std::memcpy(b + n, payload, length);
    n += length;
    // Covers everything from the start marker on, before any byte is doubled, and goes out low
    // byte first.
    uint16_t c = smp_msg_checksum(b, n);
    b[n++] = uint8_t(c);
    b[n++] = uint8_t(c >> 8);
    link->tx_len = n;
    link->tx_pos = 0;
    link->tx_stuffed = 0;
    // Sends what the output takes now. The rest stays in tx_buf for later smp_msg_transmit calls,
    // so a return of 0 means accepted, not yet fully sent.
    smp_msg_transmit(link);
    if (link->lock) kvkl_spin_unlock(link->lock);
    return 0;
}

// Continues at tx_pos, so it can be called again until the frame is out. Returns 1 when the output
// is full and 3 when nothing is left to send.
int smp_msg_transmit(smp_link* link)
{
    if (!link->tx_busy) return 3;
    while (link->tx_pos < link->tx_len) {
        uint8_t byte = link->tx_buf[link->tx_pos];
        if (!link->output || link->output(link->output_ctx, &byte, 1) == 0) return 1;
        // Each 0x43 except the opening one goes out twice. tx_stuffed remembers that the first
        // copy is gone, so even if the output fills up between the two, the next call sends just
        // the second.
        if (byte == kStuff && link->tx_pos != 0 && !link->tx_stuffed) {
            link->tx_stuffed = 1;
            continue;
        }
        link->tx_stuffed = 0;
        link->tx_pos++;
    }
    link->counters.sent++;
    link->tx_busy = 0;
    link->tx_len = link->tx_pos = 0;
    link->tx_stuffed = 0;
    return 3;
}

// ---------------------------------------------------------------------------
// Receiving

void smp_msg_rx_reset(smp_link* link)
{
    link->rx_state = 0;
    link->rx_n = 0;
    link->rx_left = 0;
    link->rx_sum = 0;
    link->rx_escape = 0;
}

namespace {

// Drops the frame being received. A stored 0x43 at its end begins the next frame.
void rx_abort(smp_link* link)
{
    // The byte that broke the frame may itself be a start byte, so it is kept as byte 0 of a new
    // frame, with the sum a first byte would have given.
    bool restart = link->rx_n > 0 && link->rx_buf[link->rx_n - 1] == kStuff;
    smp_msg_rx_reset(link);
    if (restart) {
        link->rx_buf[0] = kStuff;
        link->rx_n = 1;
        link->rx_sum = kStuff;
    }
}

void rx_store(smp_link* link, uint8_t b)
{
    link->rx_buf[link->rx_n++] = b;
    // rx_n has already moved on, so an odd count means an even position and thus the low half.
    // Checksum bytes, stored in state 9, stay out of the sum.
    if (link->rx_state != 9) sum_add(&link->rx_sum, (link->rx_n & 1) ? b : uint32_t(b) << 8);
}

// The state step for the byte just stored; false when the frame was aborted.
bool rx_step(smp_link* link, uint8_t b)
{
    // States in frame order: 0 start marker, 1 version, 2 and 4 address lengths, 3 and 5 address
    // bytes, 6 header, 7 payload length, 8 payload, 9 checksum. rx_left counts the bytes still due
    // in the current field.
    switch (link->rx_state) {
    case 0:
        if (b != (link->rx_n == 1 ? kStuff : kMarker2)) {
            link->counters.start_errors++;
            return false;
        }
        if (link->rx_n == 2) link->rx_state = 1;
        return true;
    case 1:
        if (b != 1) {
            link->counters.version_errors++;
            return false;
        }
        link->rx_state = 2;
        return true;
    case 2:
    case 4:
        // This limit is what later allows the addresses to be copied into an smp_addr without
        // another check.
        if (b < 1 || b > SMP_ADDR_MAX) {
            link->counters.length_errors++;
            return false;
        }
        link->rx_left = b;
        // The offset points at the length byte, so in a parsed frame dst[0], src[0] and payload[0]
        // are lengths and the data starts at index 1.
        if (link->rx_state == 2)
            link->rx_dst = link->rx_n - 1;
        else
            link->rx_src = link->rx_n - 1;
        link->rx_state++;
        return true;
    case 3:
    case 5:
        if (--link->rx_left == 0) {
            if (link->rx_state == 3) {
                link->rx_state = 4;
            } else {
                link->rx_left = 3;
                // The header has no length byte; it starts at the next byte to be stored.
                link->rx_header = link->rx_n;
                link->rx_state = 6;
            }
        }
        return true;
    case 6:
        if (--link->rx_left == 0) link->rx_state = 7;
        return true;
    case 7:
        if (b < 1 || b > SMP_PAYLOAD_MAX) {
            link->counters.length_errors++;
            return false;
        }
        link->rx_payload = link->rx_n - 1;
        link->rx_left = b;
        link->rx_state = 8;
        return true;
    case 8:
        if (--link->rx_left == 0) {
            link->rx_left = 2;
            link->rx_state = 9;
        }
        return true;
    case 9:
        if (--link->rx_left == 0) {
            // rx_sum stopped growing before these two bytes, so its inverse must equal them, low
            // byte first.
            uint16_t got = uint16_t(link->rx_buf[link->rx_n - 2] | link->rx_buf[link->rx_n - 1] << 8);
            if (got != uint16_t(~link->rx_sum)) {
                link->counters.checksum_errors++;
                return false;
            }
            link->counters.received++;
            link->rx_state = kRxComplete;
        }
        return true;
    default: return false;
    }
}

}  // namespace

// Returns how many bytes were consumed. This is less than count only when a finished frame still
// occupies the buffer.
uint32_t smp_msg_receive(smp_link* link, const uint8_t* bytes, uint32_t count)
{
    uint32_t i = 0;
    for (; i < count; ++i) {
        // Delivery runs with the frame still in rx_buf, so bytes fed to this link from inside a
        // handler are refused rather than written over it.
        if (link->rx_state == kRxComplete) {
            link->counters.dropped++;
            return i;
        }
        uint8_t b = bytes[i];
        if (!link->rx_escape) {
            // A 0x43 within a frame is held back until the next byte shows whether it is doubled
            // data or a new start.
            if (b == kStuff && link->rx_n > 0) {
                link->rx_escape = 1;
                continue;
            }
        } else if (b == kStuff) {
            link->rx_escape = 0;
        } else {
            // A lone 0x43 inside a frame: the frame is broken. Followed by the
            // start marker's second byte it begins a new frame (resync).
            smp_msg_rx_reset(link);
            if (b == kMarker2) {
                rx_store(link, kStuff);
                rx_store(link, kMarker2);
                // Both marker bytes are stored without rx_step, so the state is moved on to the
                // version byte by hand.
                link->rx_state = 1;
            }
            continue;
        }
        rx_store(link, b);
        if (!rx_step(link, b)) {
            rx_abort(link);
            continue;
        }
        if (link->rx_state == kRxComplete) {
            // These pointers lead into rx_buf and are void after the reset below, so a handler
            // must copy what it wants to keep.
            smp_parsed f{link->rx_buf + link->rx_dst, link->rx_buf + link->rx_src, link->rx_buf + link->rx_header,
                         link->rx_buf + link->rx_payload};
            smp_msg_deliver(link, &f);
            smp_msg_rx_reset(link);
            continue;
        }
        // Stops a frame before the next store would pass SMP_FRAME_MAX.
        if (link->rx_n >= SMP_FRAME_MAX) {
            link->counters.length_errors++;
            rx_abort(link);
        }
    }
    return i;
}

// ---------------------------------------------------------------------------
// Routing and delivery

int smp_msg_route(const smp_own_address* own, const uint8_t* dst, smp_link** out)
{
    // Returns 0 for a frame meant for this node, 1 with the next link in *out, or -1 when there is
    // no way on.
    const uint8_t m = dst[0];
    const uint8_t* t = dst + 1;
    const uint8_t l = own->addr.len;
    // The one-byte address 0 means whoever receives the frame; smp_identify uses it before any
    // address is known.
    if (m == 1 && t[0] == 0) return 0;
    auto to_parent = [&] {
        if (!own->parent) return -1;
        *out = own->parent;
        return 1;
    };
    // Addresses are paths, so the own address must be a prefix of the destination. With own
    // address {5}, {5} is for this node, {5, 2} goes to child 2 and {7, 1} to the parent. While
    // the own address is empty, the prefix test passes for every destination.
    if (m < l || std::memcmp(t, own->addr.bytes, l) != 0) return to_parent();
    if (m == l) return 0;
    for (uint32_t i = 0; i < own->children && i < 8; ++i)
        if (own->child[i] && own->child[i]->number == t[l]) {
            *out = own->child[i];
            return 1;
        }
    return -1;
}

void smp_msg_deliver(smp_link* link, const smp_parsed* f)
{
    smp_own_address* own = link->own;
    if (!own) return;
    smp_link* out = nullptr;
    int r = smp_msg_route(own, f->dst, &out);
    // A frame is not sent back over the link it came from.
    if (r == 1 && out && out != link) {
        smp_addr d{}, s{};
        d.len = f->dst[0];
        std::memcpy(d.bytes, f->dst + 1, d.len);
        s.len = f->src[0];
        std::memcpy(s.bytes, f->src + 1, s.len);
        // Header and payload pass on unchanged; smp_msg_send builds a new frame with its own
        // checksum and may refuse it if that link is busy.
        smp_msg_send(out, &d, &s, f->header, f->payload + 1, f->payload[0]);
        return;
    }
    if (r != 0 || !own->ports) return;
    for (uint32_t i = 0; i < SMP_PORTS; ++i) {
        smp_port_entry& e = own->ports[i];
        // header[2] is the destination port, header[1] the source port and header[0] the flags.
        // The first matching entry takes the frame.
        if (e.handler && e.port == f->header[2]) {
            e.handler(link, f, e.ctx, e.port);
            return;
        }
    }
}

int smp_command_install(smp_command_entry* table, uint8_t command, smp_cmd_fn fn, void* ctx)
{
    for (uint32_t i = 0; i < SMP_COMMANDS; ++i)
        if (table[i].command == 255) {
            table[i] = {command, ctx, fn};
            return 0;
        }
    return -1;
}

namespace {

// The message state belongs to the master pipeline and is shared by the others, so it may be null
// here.
smp_state* state_of(pellix_pipeline* pipe)
{
    pellix_pipeline* mp = pipe->master ? pipe->master : pipe;
    return mp->smp;
}

// Until smp_identify has stored an address, frames carry the default address {0} as their source.
const smp_addr* own_or_default(smp_state* st) { return st->own.addr.len ? &st->own.addr : &st->default_addr; }

// Reply to a frame: ports swapped, to its source, from the own address.
void reply(smp_link* link, const smp_parsed* f, smp_state* st, uint8_t hflags, const uint8_t* payload, uint32_t n)
{
    if (f->src[0] > SMP_ADDR_MAX) return;
    smp_addr d{};
    d.len = f->src[0];
    std::memcpy(d.bytes, f->src + 1, d.len);
    uint8_t h[3] = {hflags, f->header[2], f->header[1]};
    smp_msg_send(link, &d, own_or_default(st), h, payload, n);
}

void port_echo(smp_link* link, const smp_parsed* f, void* ctx, uint8_t)
{
    auto* st = static_cast<smp_state*>(ctx);
    reply(link, f, st, f->header[0], f->payload + 1, f->payload[0]);
}

void port_command(smp_link* link, const smp_parsed* f, void* ctx, uint8_t)
{
    auto* st = static_cast<smp_state*>(ctx);
    const uint8_t p = f->payload[0];
    const uint8_t* pl = f->payload + 1;
    // A command starts with eight bytes: command, flags, data length, sequence and a four-byte
    // offset. Shorter payloads are ignored.
    if (p < 8) return;
    // Flag bit 0 says data follows; a data length of 64 then needs a payload of at least 72 bytes.
    if ((pl[1] & 1) && p < 8u + pl[2]) return;
    for (uint32_t i = 0; i < SMP_COMMANDS; ++i)
        if (st->commands[i].command == pl[0] && st->commands[i].handler) {
            st->commands[i].handler(link, f, st->commands[i].ctx);
            return;
        }
}

void cmd_identify(smp_link* link, const smp_parsed* f, void* ctx)
{
    auto* st = static_cast<smp_state*>(ctx);
    const uint8_t p = f->payload[0];
    const uint8_t* pl = f->payload + 1;
    // One handler serves both directions: a clear bit 0 is a question to this node, a set bit is
    // the answer to its own question.
    if (!(pl[1] & 1)) {
        // Bytes 2-7 of the answer are cleared (the requester's sequence too).
        uint8_t out[8 + 2 + SMP_ADDR_MAX] = {pl[0], uint8_t(pl[1] | 1), 0, 0, 0, 0, 0, 0};
        uint8_t hflags = 0;
        uint32_t n = 8;
        const smp_addr& a = st->own.addr;
        // The asker is given this node's address extended by the number of the link it asked on.
        // Own address {5} and link 2 give the data 2, 5, 2, so out[2] is 3 and n is 11.
        if (a.len) {
            out[8] = uint8_t(a.len + 1);
            std::memcpy(out + 9, a.bytes, a.len);
            out[9 + a.len] = link->number;
            out[2] = uint8_t(a.len + 2);
            n = 8u + a.len + 2u;
        } else {
            hflags |= 2;
        }
        reply(link, f, st, hflags, out, n);
        return;
    }
    // The other side has no address yet; nothing is stored and the request stays open, so
    // smp_identify asks again.
    if (f->header[0] & 2) {
        if (link->no_address) link->no_address(link->identify_ctx);
        return;
    }
    // The data (a length byte and the address) must lie inside the payload.
    const uint8_t dlen = pl[2];
    if (8u + dlen > p || dlen < 2) return;
    const uint8_t alen = pl[8];
    // The two lengths must agree: an address of 2 bytes needs a data length of 3.
    if (dlen != alen + 1u || alen < 1 || alen > SMP_ADDR_MAX) return;
    st->own.addr.len = alen;
    std::memcpy(st->own.addr.bytes, pl + 9, alen);
    if (link->identify_done) link->identify_done(link->identify_ctx);
}

void cmd_children(smp_link* link, const smp_parsed* f, void* ctx)
{
    auto* st = static_cast<smp_state*>(ctx);
    const uint8_t* pl = f->payload + 1;
    if (pl[1] & 1) return;
    // Sequence and offset are copied back so that the asker can match the answer to its request.
    uint8_t out[8 + 16] = {pl[0], uint8_t(pl[1] | 1), 0, pl[3], pl[4], pl[5], pl[6], pl[7]};
    uint32_t n = 8;
    // Two bytes per child and at most 8 children fill exactly the 16 data bytes reserved in out.
    for (uint32_t i = 0; i < st->own.children && i < 8; ++i) {
        out[n++] = st->own.child[i]->number;
        out[n++] = 0;
    }
    out[2] = uint8_t(n - 8);
    reply(link, f, st, 1, out, n);
}

void port_reply(smp_link*, const smp_parsed* f, void* ctx, uint8_t)
{
    auto* req = static_cast<smp_msg_request*>(ctx);
    const uint8_t p = f->payload[0];
    const uint8_t* pl = f->payload + 1;
    // Only the device the request was sent to may answer it.
    if (p < 8 || f->src[0] != req->dst.len || std::memcmp(f->src + 1, req->dst.bytes, req->dst.len) != 0) return;
    // Drops late answers that belong to an earlier request.
    if (pl[3] != req->sequence || pl[0] != req->command) return;
    // Request states: 0 idle, 1 identify, 2 read and 3 write waiting, 4 answered. A write needs
    // only an answer with flag bit 0 set, a read also its data.
    if (req->state == 2) {
        // The data length is checked against the frame and the reply buffer.
        const uint32_t dlen = pl[2];
        if (8u + dlen > p || dlen > SMP_REPLY_MAX) return;
        req->reply_len = dlen;
        std::memcpy(req->reply, pl + 8, dlen);
        req->state = 4;
    } else if (req->state == 3 && (pl[1] & 1)) {
        req->state = 4;
    }
}

// State 4 is what smp_mailbox_exchange looks for to end its wait.
void identify_done(void* ctx) { static_cast<smp_state*>(ctx)->request.state = 4; }

uint32_t mailbox_output(void* ctx, const uint8_t* bytes, uint32_t count)
{
    auto* st = static_cast<smp_state*>(ctx);
    uint32_t n = 0;
    // The status is read before each byte, so a full mailbox ends the loop and the count returned
    // tells the sender where to go on.
    while (n < count && !(pellix_reg_read(st->dev, SMP_MBOX_STATUS) & SMP_MBOX_TX_FULL))
        pellix_reg_write(st->dev, SMP_MBOX_DATA, bytes[n++]);
    return n;
}

// Shared by all cards; it keeps each window address write together with the data read that follows
// it.
kvkl_spinlock g_indirect_lock = {PTHREAD_MUTEX_INITIALIZER, 0};

uint8_t mailbox_read_byte(smp_state* st)
{
    if (!st->indirect_read) return uint8_t(pellix_reg_read(st->dev, SMP_MBOX_DATA));
    kvkl_spin_lock(&g_indirect_lock);
    pellix_reg_write(st->dev, PELLIX_REG_WINDOW_ADDR, SMP_MBOX_DATA);
    kvkl_delay_us(50);
    uint8_t b = uint8_t(pellix_reg_read(st->dev, PELLIX_REG_WINDOW_DATA));
    kvkl_spin_unlock(&g_indirect_lock);
    return b;
}

// Received bytes, at most one frame's worth per call; true when there were any.
bool pump(smp_state* st)
{
    uint8_t buf[SMP_FRAME_MAX];
    uint32_t n = 0;
    while (n < SMP_FRAME_MAX && !(pellix_reg_read(st->dev, SMP_MBOX_STATUS) & SMP_MBOX_RX_EMPTY))
        buf[n++] = mailbox_read_byte(st);
    uint32_t done = 0;
    while (done < n) {
        uint32_t took = smp_msg_receive(&st->link, buf + done, n - done);
        done += took;
        // A finished frame left in the link would block all further bytes, so it is discarded.
        if (st->link.rx_state == kRxComplete) smp_msg_rx_reset(&st->link);
        // If nothing was taken, one byte is skipped so that the loop always ends.
        if (!took && done < n) ++done;
    }
    return n > 0;
}

bool locked(smp_state* st)
{
    // A hook in the state, when set, replaces the test of the channel's IOCTL lock count.
    if (st->locked) return st->locked(st->dev);
    return pellix_board_chan_view(st->dev).ioctl_lock_count.load(std::memory_order_acquire) != 0;
}

int send_request(smp_state* st, const smp_addr* dst, uint8_t sport, uint8_t dport, const uint8_t* payload, uint32_t n)
{
    uint8_t h[3] = {0, sport, dport};
    return smp_msg_send(&st->link, dst, own_or_default(st), h, payload, n);
}

}  // namespace

int smp_msg_request_read(smp_link* link, const smp_addr* src, const smp_addr* dst, uint8_t command, uint8_t sequence,
                         uint32_t offset)
{
    // Byte 1 is 0 because no data follows. The offset goes low byte first: 0x1234 is sent as 34 12
    // 00 00.
    uint8_t p[8] = {command,
                    0,
                    0x40,
                    sequence,
                    uint8_t(offset),
                    uint8_t(offset >> 8),
                    uint8_t(offset >> 16),
                    uint8_t(offset >> 24)};
    uint8_t h[3] = {0, kPortReply, kPortCommand};
    return smp_msg_send(link, dst, src, h, p, 8);
}

int smp_mailbox_exchange(pellix_pipeline* pipe)
{
    smp_state* st = state_of(pipe);
    if (!st) return 0;
    // Thirteen passes, each followed by a 20 ms sleep, give an answer roughly 260 ms. Within a
    // pass the loop goes on while bytes move either way. Callers hold the mailbox mutex, since
    // request and link serve one exchange at a time.
    for (int pass = 0; pass < 13; ++pass) {
        for (;;) {
            // While the card is locked the mailbox is not touched, but the pass still counts
            // towards the limit.
            if (locked(st)) break;
            bool work = false;
            if (!(pellix_reg_read(st->dev, SMP_MBOX_STATUS) & SMP_MBOX_RX_EMPTY)) work |= pump(st);
            if (st->link.tx_busy && !(pellix_reg_read(st->dev, SMP_MBOX_STATUS) & SMP_MBOX_TX_FULL)) {
                uint32_t before = st->link.tx_pos;
                smp_msg_transmit(&st->link);
                // A finished frame sets tx_pos back to 0, which may equal before, so tx_busy is
                // tested as well.
                work |= st->link.tx_pos != before || !st->link.tx_busy;
            }
            if (st->request.state == 4) return 1;
            if (!work) break;
        }
        kvkl_msleep(20);
    }
    return 0;
}

int smp_identify(pellix_pipeline* pipe)
{
    smp_state* st = state_of(pipe);
    if (!st) return -1;
    kvkl_fast_mutex_lock(&st->mailbox_mutex);
    int rc = -1;
    st->request.state = 1;
    smp_addr local{1, {0}};
    // Twelve attempts of about 260 ms each, so an unanswered identify takes a little over three
    // seconds.
    for (int attempt = 0; attempt < 12; ++attempt) {
        uint8_t p[8] = {0, 0, 0x40, 0, 0, 0, 0, 0};
        // Gives up a frame left unsent by the previous attempt; smp_msg_send would otherwise
        // refuse the new one as busy.
        st->link.tx_busy = 0;
        // The source port is the command port too, because the answer is handled by cmd_identify
        // and not by port_reply.
        send_request(st, &local, kPortCommand, kPortCommand, p, 8);
        if (smp_mailbox_exchange(pipe)) {
            rc = 0;
            break;
        }
    }
    st->request.state = 0;
    kvkl_fast_mutex_unlock(&st->mailbox_mutex);
    return rc;
}

namespace {

// One read request (mailbox mutex held): the bytes copied.
uint32_t read_chunk(pellix_pipeline* pipe, smp_state* st, const smp_addr* dst, uint8_t command, uint32_t offset,
                    uint32_t length, uint8_t* buf)
{
    smp_msg_request& r = st->request;
    r.dst = *dst;
    r.command = command;
    // Raised once for all attempts, so a late answer to an earlier attempt of this same read still
    // counts.
    r.sequence++;
    for (int attempt = 0; attempt < 12; ++attempt) {
        r.state = 2;
        r.reply_len = 0;
        st->link.tx_busy = 0;
        smp_msg_request_read(&st->link, own_or_default(st), dst, command, r.sequence, offset);
        if (smp_mailbox_exchange(pipe)) {
            // The device may send less or more than was asked; no more than length bytes reach
            // buf.
            uint32_t n = r.reply_len < length ? r.reply_len : length;
            std::memcpy(buf, r.reply, n);
            r.state = 0;
            return n;
        }
    }
    r.state = 0;
    return 0;
}

bool write_chunk(pellix_pipeline* pipe, smp_state* st, const smp_addr* dst, uint8_t command, uint32_t offset,
                 uint32_t length, const uint8_t* buf)
{
    smp_msg_request& r = st->request;
    r.dst = *dst;
    r.command = command;
    uint8_t p[8 + SMP_REPLY_MAX];
    for (int attempt = 0; attempt < 12; ++attempt) {
        // Unlike a read, each attempt gets its own sequence, so only an answer to the latest one
        // confirms the write.
        r.sequence++;
        r.state = 3;
        p[0] = command;
        p[1] = 1;
        p[2] = uint8_t(length);
        p[3] = r.sequence;
        p[4] = uint8_t(offset);
        p[5] = uint8_t(offset >> 8);
        p[6] = uint8_t(offset >> 16);
        p[7] = uint8_t(offset >> 24);
        // Fits only because both callers keep length within SMP_REPLY_MAX.
        std::memcpy(p + 8, buf, length);
        st->link.tx_busy = 0;
        send_request(st, dst, kPortReply, kPortCommand, p, 8 + length);
        if (smp_mailbox_exchange(pipe)) {
            r.state = 0;
            return true;
        }
    }
    r.state = 0;
    return false;
}

// Callers turn a failed check into a result of 0 bytes without touching the mailbox.
bool request_ok(smp_state* st, const smp_addr* dst, uint32_t length, const void* buf)
{
    return st && buf && length && dst && dst->len >= 1 && dst->len <= SMP_ADDR_MAX;
}

}  // namespace

uint32_t smp_mailbox_read_once(pellix_pipeline* pipe, const smp_addr* dst, uint8_t command, uint32_t offset,
                               uint32_t length, uint8_t* buf)
{
    smp_state* st = state_of(pipe);
    if (!request_ok(st, dst, length, buf)) return 0;
    if (length > 255) length = 255;
    kvkl_fast_mutex_lock(&st->mailbox_mutex);
    uint32_t n = read_chunk(pipe, st, dst, command, offset, length, buf);
    kvkl_fast_mutex_unlock(&st->mailbox_mutex);
    return n;
}

uint32_t smp_mailbox_read(pellix_pipeline* pipe, const smp_addr* dst, uint8_t command, uint32_t offset, uint32_t length,
                          uint8_t* buf)
{
    smp_state* st = state_of(pipe);
    if (!request_ok(st, dst, length, buf)) return 0;
    // Held across all chunks, so no other request can slip in between them.
    kvkl_fast_mutex_lock(&st->mailbox_mutex);
    uint32_t total = 0;
    while (total < length) {
        uint32_t want = length - total < SMP_REPLY_MAX ? length - total : SMP_REPLY_MAX;
        uint32_t got = read_chunk(pipe, st, dst, command, offset + total, want, buf + total);
        total += got;
        // A short chunk means the data ended or the device stopped answering; the caller sees it
        // as a total below length.
        if (got < want) break;
    }
    kvkl_fast_mutex_unlock(&st->mailbox_mutex);
    return total;
}

uint32_t smp_mailbox_write_once(pellix_pipeline* pipe, const smp_addr* dst, uint8_t command, uint32_t offset,
                                uint32_t length, const uint8_t* buf)
{
    smp_state* st = state_of(pipe);
    // A write that does not fit one frame is refused whole, not shortened.
    if (!request_ok(st, dst, length, buf) || length > SMP_REPLY_MAX) return 0;
    kvkl_fast_mutex_lock(&st->mailbox_mutex);
    bool ok = write_chunk(pipe, st, dst, command, offset, length, buf);
    kvkl_fast_mutex_unlock(&st->mailbox_mutex);
    return ok ? length : 0;
}

uint32_t smp_mailbox_write(pellix_pipeline* pipe, const smp_addr* dst, uint8_t command, uint32_t offset,
                           uint32_t length, const uint8_t* buf)
{
    smp_state* st = state_of(pipe);
    if (!request_ok(st, dst, length, buf)) return 0;
    kvkl_fast_mutex_lock(&st->mailbox_mutex);
    uint32_t total = 0;
    while (total < length) {
        uint32_t n = length - total < SMP_REPLY_MAX ? length - total : SMP_REPLY_MAX;
        // The first unconfirmed chunk ends the write, so the result counts only bytes the device
        // has confirmed.
        if (!write_chunk(pipe, st, dst, command, offset + total, n, buf + total)) break;
        total += n;
    }
    kvkl_fast_mutex_unlock(&st->mailbox_mutex);
    return total;
}

int smp_msg_init(nand_dev* dev, pellix_pipeline* pipe)
{
    auto* st = new smp_state();
    // Attached at once and kept even when a later step returns 1, so smp_msg_fini must be called
    // after a failure too.
    pipe->smp = st;
    st->dev = dev;
    kvkl_fast_mutex_init(&st->mailbox_mutex);
    kvkl_spin_lock_init(&st->link_lock);
    // The entries must be marked free before smp_command_install can find room.
    for (auto& c : st->commands) c = {255, nullptr, nullptr};
    st->ports[0] = {kPortEcho, st, port_echo};
    st->ports[1] = {kPortCommand, st, port_command};
    int rc = smp_command_install(st->commands, 0, cmd_identify, st);
    if (rc == 0) rc = smp_command_install(st->commands, 3, cmd_children, st);
    st->default_addr = {1, {0}};
    st->own.addr = {};
    st->own.ports = st->ports;
    smp_link_init(&st->link, 255, &st->own);
    // The mailbox is the way up: a frame for an unknown address goes to the parent, and one that
    // came in by the mailbox is dropped by smp_msg_deliver.
    st->own.parent = &st->link;
    st->own.children = 0;
    st->link.lock = &st->link_lock;
    st->link.output = mailbox_output;
    st->link.output_ctx = st;
    st->link.identify_done = identify_done;
    st->link.identify_ctx = st;
    // Ports 4 to 7 take entries 2 to 5, behind echo and command, and all feed the single pending
    // request.
    for (uint8_t p = 4; p <= 7; ++p) st->ports[p - 2] = {p, &st->request, port_reply};
    if (rc) {
        kvkl_print("%s: PMP failed to init kv handlers\n", KVKL_LOG_ERROR, pipe->name);
        return 1;
    }
    // A controller without a message board needs no address, so this is already success.
    if (!(pellix_reg_read(dev, PELLIX_REG_CAPS) & PELLIX_CAPS_MESSAGE_BOARD)) return 0;
    smp_identify(pipe);
    // Success is judged by whether an address was stored, not by the result of smp_identify.
    return st->own.addr.len ? 0 : 1;
}

void smp_msg_fini(pellix_pipeline* pipe)
{
    // Makes a second call harmless. No thread may still be using the mutex or the link when the
    // state is deleted.
    if (!pipe->smp) return;
    kvkl_fast_mutex_destroy(&pipe->smp->mailbox_mutex);
    kvkl_spin_lock_destroy(&pipe->smp->link_lock);
    delete pipe->smp;
    pipe->smp = nullptr;
}
