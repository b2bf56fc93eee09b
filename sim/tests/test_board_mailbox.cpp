// The management processor's mailbox and message protocol from the host's
// side: frames with stuffed bytes and their checksum, resynchronisation after
// garbage, identify, and the item exchanges the node tree serves.
#include <gtest/gtest.h>

#include "sim/board/mid.h"
#include "sim/tests/support/board_rig.h"
#include "talvex/card_consts.h"
#include "talvex/le_bytes.h"

namespace talvex::sim::test {
namespace {

using board::SmpFrame;
using board::SmpReceiver;

// The frame before stuffing, with its checksum, laid out by hand.
std::vector<uint8_t> raw_frame(const std::vector<uint8_t>& dst, const std::vector<uint8_t>& src,
                               const std::vector<uint8_t>& payload, uint8_t flags = 0, uint8_t sport = 4,
                               uint8_t dport = 3)
{
    // The fixed head is 0x43, 0x21 and version 1. Each address follows its own length byte, and
    // flags, the two ports and the payload length close the header. Lengths are cut to one byte,
    // so no field may reach 256 bytes.
    std::vector<uint8_t> r{0x43, 0x21, 1, uint8_t(dst.size())};
    r.insert(r.end(), dst.begin(), dst.end());
    r.push_back(uint8_t(src.size()));
    r.insert(r.end(), src.begin(), src.end());
    r.insert(r.end(), {flags, sport, dport, uint8_t(payload.size())});
    r.insert(r.end(), payload.begin(), payload.end());
    // A one's-complement sum over 16-bit words, even offsets giving the low byte; an odd last byte
    // counts as a word with a zero high byte. The fold below has to loop: 0x1FFFF becomes 0xFFFF +
    // 1 = 0x10000, which needs a second pass to reach 1.
    uint32_t sum = 0;
    for (size_t i = 0; i < r.size(); i++) sum += i % 2 ? uint32_t(r[i]) << 8 : r[i];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The complement goes out low byte first, the same byte order as the sum. For the identify
    // request from {0} to {0} with ports 3 and 3 the sum is 0x664F, so the raw frame ends in 0xB0,
    // 0x99.
    uint16_t c = uint16_t(~sum);
    r.push_back(uint8_t(c));
    r.push_back(uint8_t(c >> 8));
    return r;
}

// Doubles every 0x43 except the one that opens the frame, so a single 0x43 on the wire can mean a
// new start. It has to run on the finished raw frame, because length and checksum bytes need
// doubling as well, and the checksum is taken before stuffing.
std::vector<uint8_t> stuffed(const std::vector<uint8_t>& raw)
{
    std::vector<uint8_t> w;
    for (size_t i = 0; i < raw.size(); i++) {
        w.push_back(raw[i]);
        if (i && raw[i] == 0x43) w.push_back(0x43);
    }
    return w;
}

// The caller owns the receiver, and its state carries over from byte to byte. Frames come back in
// the order they complete; a dropped frame adds nothing, so the callers check the count.
std::vector<SmpFrame> feed(SmpReceiver& rx, const std::vector<uint8_t>& wire)
{
    std::vector<SmpFrame> out;
    for (uint8_t b : wire)
        if (auto f = rx.feed(b)) out.push_back(*f);
    return out;
}

// The encoder is held against the frame built by hand before its output goes through the receiver.
// A mistake that encoder and receiver shared would pass a round trip but fail this comparison.
TEST(SmpFrames, StuffedBytesAndChecksumOnTheWire)
{
    std::vector<uint8_t> payload{9, 0, 0x40, 7, 0x43, 0x43, 0, 0};
    SmpFrame f{{1, 1}, {1, 1, 1}, 0, 4, 3, payload};
    std::vector<uint8_t> raw = raw_frame(f.dst, f.src, payload);
    std::vector<uint8_t> wire = board::smp_encode(f);
    EXPECT_EQ(wire, stuffed(raw));
    // The payload's 0x43 0x43 travels as four 0x43.
    std::vector<uint8_t> four{0x43, 0x43, 0x43, 0x43};
    EXPECT_NE(std::search(wire.begin(), wire.end(), four.begin(), four.end()), wire.end());
    SmpReceiver rx;
    auto got = feed(rx, wire);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, payload);
    EXPECT_EQ(got[0].dst, f.dst);
    EXPECT_EQ(got[0].src, f.src);

    // A frame whose checksum holds a 0x43 has it doubled too.
    bool seen = false;
    // Stepping v moves the low half of the sum by one each time. The first hit is v = 0x69: the
    // sum is 0x6A53 + 0x69 = 0x6ABC, its complement 0x9543, and the frame ends in 0x43, 0x95.
    for (unsigned v = 0; v < 256 && !seen; v++) {
        std::vector<uint8_t> p{1, 0, 0x40, uint8_t(v), 0, 0, 0, 0};
        std::vector<uint8_t> r = raw_frame({1}, {1, 1, 1}, p);
        if (r[r.size() - 2] != 0x43 && r[r.size() - 1] != 0x43) continue;
        seen = true;
        std::vector<uint8_t> w = board::smp_encode({{1}, {1, 1, 1}, 0, 4, 3, p});
        EXPECT_EQ(w, stuffed(r));
        // One 0x43 lies past the start byte, the checksum's own, so 23 raw bytes become 24.
        EXPECT_EQ(w.size(), r.size() + 1);
        auto g = feed(rx, w);
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(g[0].payload, p);
    }
    EXPECT_TRUE(seen);
}

TEST(SmpFrames, ReceiverDropsBadFramesAndResynchronises)
{
    std::vector<uint8_t> p{0, 0, 0x40, 0, 0, 0, 0, 0};
    std::vector<uint8_t> good = stuffed(raw_frame({0}, {0}, p, 0, 3, 3));
    std::vector<uint8_t> bad_sum = good;
    // The last byte is the high half of the checksum. The rest of the frame stays well formed, so
    // the sum is the sole reason to drop it.
    bad_sum[good.size() - 1] ^= 0x01;
    std::vector<uint8_t> bad_version = good;
    bad_version[2] = 2;
    // Nine of the 21 bytes end just after the source port. The receiver is then still waiting for
    // the rest of the header when the next frame starts.
    std::vector<uint8_t> cut(good.begin(), good.begin() + 9);  // a frame broken off
    std::vector<uint8_t> big_payload(72, 0x11);
    // Both addresses have 8 bytes and the payload 72: 4 + 8 + 1 + 8 + 4 + 72 + 2 = 99 bytes before
    // stuffing. One more byte in an address or the payload is what the encoder refuses at the end
    // of this test.
    std::vector<uint8_t> max_frame =
        stuffed(raw_frame({1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}, big_payload));
    std::vector<uint8_t> over = raw_frame({1}, {1}, std::vector<uint8_t>(73, 0x11));

    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> parts;
        size_t frames;
        size_t last_payload;
    } cases[] = {
        {"garbage, then a frame", {{0x00, 0x21, 0xFF, 0x43, 0x00, 0x7E}, good}, 1, 8},
        {"a frame cut off, then a frame", {cut, good}, 1, 8},
        {"two cut frames, then a frame", {cut, cut, good}, 1, 8},
        {"bad checksum, then a frame", {bad_sum, good}, 1, 8},
        {"bad version, then a frame", {bad_version, good}, 1, 8},
        {"largest frame: 99 bytes", {max_frame}, 1, 72},
        {"payload of 73 bytes, then a frame", {over, good}, 1, 8},
    };
    for (const Case& c : cases) {
        SmpReceiver rx;
        std::vector<uint8_t> wire;
        // The parts run together without a gap, so the receiver has to find the good frame from
        // the bytes alone.
        for (const auto& part : c.parts) wire.insert(wire.end(), part.begin(), part.end());
        auto got = feed(rx, wire);
        ASSERT_EQ(got.size(), c.frames) << c.what;
        EXPECT_EQ(got.back().payload.size(), c.last_payload) << c.what;
    }
    // An empty vector is the encoder's answer to a frame beyond the limits; there are no partial
    // frames to send.
    EXPECT_EQ(board::smp_encode({{1}, {1}, 0, 4, 3, std::vector<uint8_t>(73, 0)}).size(), 0u) << "no 73-byte payload";
    EXPECT_EQ(board::smp_encode({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1}, 0, 4, 3, {0}}).size(), 0u) << "no 9-byte address";
    SmpReceiver rx;
    feed(rx, bad_sum);
    EXPECT_EQ(rx.counters().checksum_errors, 1u);
}

TEST(SmpMailbox, IdentifyGivesTheHostItsAddress)
{
    BoardRig rig;
    MailboxClient mb(*rig.card);
    EXPECT_NE(rig.reg(4128) & 1, 0u) << "nothing to read";
    // The host has no address yet, so the request goes from {0} to {0}, with port 3 at both ends
    // instead of the 4 to 3 of the item requests.
    mb.send_raw(stuffed(raw_frame({0}, {0}, {0, 0, 0x40, 0, 0, 0, 0, 0}, 0, 3, 3)));
    auto frames = mb.receive();
    ASSERT_EQ(frames.size(), 1u);
    const SmpFrame& r = frames[0];
    EXPECT_EQ(r.flags & 1, 1) << "a response";
    EXPECT_EQ(r.flags & 2, 0) << "the node has an address";
    EXPECT_EQ(r.sport, 3);
    EXPECT_EQ(r.dport, 3);
    ASSERT_GE(r.payload.size(), 8u);
    EXPECT_EQ(r.payload[1] & 1, 1);
    EXPECT_EQ(r.payload[2], r.payload[8] + 1) << "data length = first data byte + 1";
    // Eight bytes of message header and the first data byte come before the address. With the
    // three address bytes expected here the data length is 4 and the first data byte 3.
    std::vector<uint8_t> addr(r.payload.begin() + 9, r.payload.end());
    EXPECT_EQ(addr, (std::vector<uint8_t>{1, 1, 1})) << "the controller node [1, 1], host on its link 1";

    // Garbage and a broken-off frame in the mailbox cost nothing but themselves.
    std::vector<uint8_t> identify = stuffed(raw_frame({0}, {0}, {0, 0, 0x40, 5, 0, 0, 0, 0}, 0, 3, 3));
    // The closing 0x43 meets the start byte of the cut frame sent next, and the two look like one
    // stuffed pair. The complete frame after them must still be found, and it alone is answered.
    mb.send_raw({0x13, 0x43, 0x99, 0x00, 0x43});
    mb.send_raw(std::vector<uint8_t>(identify.begin(), identify.begin() + 7));
    mb.send_raw(identify);
    auto again = mb.receive();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(again[0].payload.begin() + 9, again[0].payload.end()), addr);
}

// The payload opens with an 8-byte message header: command, write flag, data length, a tag that
// the reply repeats, and a 32-bit argument with its low byte first. No reply and a reply without
// data both give an empty vector, so a test that needs a reply checks the optional itself.
std::vector<uint8_t> data_of(const std::optional<SmpFrame>& f)
{
    if (!f || f->payload.size() < 8) return {};
    return std::vector<uint8_t>(f->payload.begin() + 8, f->payload.end());
}

// 5-byte entries {id, u32 value}.
std::map<uint8_t, uint32_t> entries(const std::vector<uint8_t>& d)
{
    // A tail shorter than 5 bytes is ignored, and a repeated id keeps its last value. Looking up a
    // missing id with [] yields 0.
    std::map<uint8_t, uint32_t> m;
    for (size_t i = 0; i + 5 <= d.size(); i += 5) m[d[i]] = le::get32(&d[i + 1]);
    return m;
}

// Checks the descriptor of the adapter node {1} and of the controller node {1, 1} field by field,
// then repeats the flag check on a card without a power monitor.
TEST(SmpMailbox, NodeDescriptorsDescribeTheTree)
{
    BoardRig rig;
    MailboxClient mb(*rig.card);
    struct Case {
        std::vector<uint8_t> node;
        uint8_t kind;
        uint32_t flags;
    } cases[] = {
        {{1},
         2,
         card::smp_flag_power_list | card::smp_flag_temp_list | card::smp_flag_power_node | card::smp_flag_fan_list |
             card::smp_flag_endurance},
        {{1, 1}, 0, card::smp_flag_temp_list | card::smp_flag_led_node},
    };
    // The expected mask comes from the card's own EEPROM, so the test holds for whatever module
    // the rig is built with. If several NAND records were present the last would count, and a mask
    // left at 0 stops the test.
    auto mid = board::mid_parse(rig.board().eeprom(0xA0));
    uint8_t module_mask = 0;
    for (auto& s : mid)
        if (s.type == board::mid_nand) module_mask = uint8_t(s.number(15));
    ASSERT_NE(module_mask, 0);
    for (const Case& c : cases) {
        auto r = mb.request(c.node, card::smp_cmd_descriptor, 0);
        ASSERT_TRUE(r);
        // 39 is the 8-byte header plus a descriptor of 31 bytes, with no padding behind it.
        EXPECT_EQ(r->payload.size(), 8u + card::smp_desc_bytes) << "payload exactly 39";
        auto d = data_of(r);
        EXPECT_EQ(d[card::smp_desc_kind], c.kind);
        EXPECT_EQ(le::get32(&d[card::smp_desc_flags]), c.flags);
        EXPECT_EQ(d[card::smp_desc_node], c.node.size());
        EXPECT_EQ(d[card::smp_desc_subnodes], 1) << "holds its own EEPROM";
        // The version is stored low byte first, which puts the major number in the last of its
        // four bytes.
        EXPECT_EQ(d[card::smp_desc_app_version + 3], 1) << "major of the application version";
        if (c.kind == 0) {
            EXPECT_EQ(d[card::smp_desc_nand_mask], module_mask) << "matches MID NAND tag 15";
        }
    }
    // An adapter without a power monitor is no power node.
    BoardRig bare("small", "no-external-power");
    MailboxClient mb2(*bare.card);
    auto d = data_of(mb2.request({1}, card::smp_cmd_descriptor, 0));
    ASSERT_EQ(d.size(), card::smp_desc_bytes);
    EXPECT_EQ(le::get32(&d[card::smp_desc_flags]) & card::smp_flag_power_node, 0u);
    EXPECT_TRUE(data_of(mb2.request({1}, 32, 0)).empty()) << "no power limit item";

    auto kids = mb.request({1, 1}, 3, 0);
    EXPECT_EQ(data_of(kids), (std::vector<uint8_t>{1, 0}));
    auto reset = mb.request({1, 1}, 5, 0);
    ASSERT_TRUE(reset);
    EXPECT_GE(reset->payload.size(), 8u);
}

TEST(SmpMailbox, MidThroughTheNodeTreeInChunks)
{
    BoardRig rig;
    MailboxClient mb(*rig.card);
    std::vector<uint8_t> block;
    // Sixteen reads of 64 bytes cover the 1024-byte EEPROM, with the argument as byte offset.
    // Every chunk must be full, since a shorter one means the end to a reader.
    for (uint32_t off = 0; off < 1024; off += 64) {
        auto d = data_of(mb.request({1, 1}, 7, off));
        ASSERT_EQ(d.size(), 64u) << off;
        block.insert(block.end(), d.begin(), d.end());
    }
    EXPECT_EQ(block, rig.board().eeprom(0xA0));
    EXPECT_TRUE(data_of(mb.request({1, 1}, 7, 1024)).empty()) << "a short reply ends a chunked read";
    // This sets the top byte of the argument to 1 and leaves the offset at 0, so the empty answer
    // is not due to the offset.
    EXPECT_TRUE(data_of(mb.request({1, 1}, 7, 1u << 24)).empty()) << "no sub-node EEPROM";
    // Written back (the virtual-controller rewrite does this).
    auto ack = mb.request({1, 1}, 7, 64, {0xDE, 0xAD}, true);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->payload[1] & 1, 1);
    // A write acknowledgement carries no data of its own, so its length is 0 although two bytes
    // were written.
    EXPECT_EQ(ack->payload[2], 0);
    EXPECT_EQ(rig.board().eeprom(0xA0)[64], 0xDE);
    EXPECT_EQ(rig.board().eeprom(0xA0)[65], 0xAD);
    // The adapter node serves the adapter EEPROM (blank on a new card).
    EXPECT_EQ(data_of(mb.request({1}, 7, 0)), std::vector<uint8_t>(64, 0xFF));
}

// Values are set on the board and read back through the lists of the node that owns them; the
// writes then go the other way and are checked on the board.
TEST(SmpMailbox, SensorListsPowerLimitLedsAndEndurance)
{
    BoardRig rig;
    MailboxClient mb(*rig.card);
    board::Board& b = rig.board();
    // Millivolts and milliamperes, returned under ids 29 and 30.
    b.set_power(12100, 1500);
    b.set_external_power(0);
    // Temperatures are in tenths of a degree: 412 is 41.2 C.
    b.set_board_temperature(412);
    b.set_nand_temperature(1, 555);
    b.set_fan(4321);
    b.set_reading(board::Reading::die, 45000);  // junction from the die code

    auto power = entries(data_of(mb.request({1}, 8, 0)));
    EXPECT_EQ(power[29], 12100u);
    EXPECT_EQ(power[30], 1500u);
    EXPECT_LT(power[31], 9000u) << "no external power";
    auto temps_adapter = entries(data_of(mb.request({1}, 9, 0)));
    EXPECT_EQ(temps_adapter[0x80], 412u);
    auto temps_ctrl = entries(data_of(mb.request({1, 1}, 9, 0)));
    EXPECT_EQ(temps_ctrl[0x8A], 555u);
    EXPECT_EQ(int32_t(temps_ctrl[0x8C]), 729) << "72.9 C, computed without 32-bit overflow";
    EXPECT_EQ(entries(data_of(mb.request({1}, 34, 0)))[0], 4321u);
    EXPECT_TRUE(data_of(mb.request({1, 1}, 8, 0)).empty()) << "the controller node has no power list";

    auto limit = data_of(mb.request({1}, 32, 0));
    ASSERT_EQ(limit.size(), 8u);
    // The item holds two 32-bit values, the limit and a second one 100 mW below it. The write that
    // follows keeps to this: 0x6098 is 24,728 and 0x6034 is 24,628.
    EXPECT_EQ(le::get32(&limit[4]), le::get32(&limit[0]) - 100);
    ASSERT_TRUE(mb.request({1}, 32, 0, {0x98, 0x60, 0, 0, 0x34, 0x60, 0, 0}, true));  // 24,728 mW
    EXPECT_EQ(b.power_limit_mw(), 24728u);
    EXPECT_EQ(le::get32(data_of(mb.request({1}, 32, 0)).data()), 24728u);

    // The argument selects the LED by bit and the data byte is its state. The fourth LED is not
    // written and must stay 0.
    for (unsigned led = 0; led < 3; led++)
        ASSERT_TRUE(mb.request({1, 1}, 10, 1u << led, {uint8_t(led + 1)}, true)) << led;
    EXPECT_EQ(b.led_states(), (std::array<uint8_t, 4>{1, 2, 3, 0}));

    std::vector<uint8_t> report{0x00, 0x10, 0, 0, 0, 0, 0, 0, 97, 5};  // 4 KiB written, 97 %, byte 5
    ASSERT_TRUE(mb.request({1}, 43, 0, report, true));
    EXPECT_EQ(b.endurance_report(), report);
}

// Nothing comes back for these requests, not even an error frame, so a host has to rely on a
// timeout. The cases share one board, and the last request shows that none of them blocked the
// mailbox.
TEST(SmpMailbox, MalformedAndMisroutedRequestsGetNoReply)
{
    BoardRig rig;
    MailboxClient mb(*rig.card);
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
    } cases[] = {
        {"write shorter than its data length", stuffed(raw_frame({1, 1}, {1, 1, 1}, {10, 1, 4, 9, 1, 0, 0, 0, 1}))},
        {"unknown command", stuffed(raw_frame({1, 1}, {1, 1, 1}, {77, 0, 0x40, 9, 0, 0, 0, 0}))},
        {"no such node", stuffed(raw_frame({1, 1, 5}, {1, 1, 1}, {1, 0, 0x40, 9, 0, 0, 0, 0}))},
        {"not the command port", stuffed(raw_frame({1, 1}, {1, 1, 1}, {1, 0, 0x40, 9, 0, 0, 0, 0}, 0, 4, 2))},
        {"bad checksum",
         [] {
             // The same request with a correct checksum would be served, so the flipped bit is the
             // one thing that stops it.
             auto w = stuffed(raw_frame({1, 1}, {1, 1, 1}, {1, 0, 0x40, 9, 0, 0, 0, 0}));
             w.back() ^= 0x10;
             return w;
         }()},
    };
    for (const Case& c : cases) {
        mb.send_raw(c.wire);
        EXPECT_TRUE(mb.receive().empty()) << c.what;
    }
    EXPECT_TRUE(mb.request({1, 1}, 1, 0)) << "the mailbox still answers";
}

TEST(SmpMailbox, ManagementProcessorFaultsAndPause)
{
    BoardRig rig;
    MailboxClient mb(*rig.card);
    board::Board& b = rig.board();
    EXPECT_NE(rig.reg(4108) & 0x80000000u, 0u) << "mailbox running";
    rig.set_reg(4108, 0);
    EXPECT_EQ(rig.reg(4108) & 0x80000000u, 0u) << "paused";
    // Sent without waiting for the answer, because none can come before the processor runs again.
    // The tag 42 ties the late reply to this request.
    mb.send(SmpFrame{{1, 1}, mb.address, 0, 4, 3, {1, 0, 0x40, 42, 0, 0, 0, 0}});
    EXPECT_TRUE(mb.receive().empty()) << "nothing is served while paused";
    rig.set_reg(4108, 1);
    auto after = mb.receive();
    ASSERT_EQ(after.size(), 1u) << "the request waited in the mailbox";
    EXPECT_EQ(after[0].payload[3], 42);

    b.set_smp_fault(board::DeviceFault::silent);
    EXPECT_FALSE(mb.request({1, 1}, 1, 0));
    // A silent processor also drops the running bit, so the host can notice the fault without
    // sending anything.
    EXPECT_EQ(rig.reg(4108) & 0x80000000u, 0u);
    b.set_smp_fault(board::DeviceFault::garbage);
    mb.send(SmpFrame{{1, 1}, mb.address, 0, 4, 3, {1, 0, 0x40, 43, 0, 0, 0, 0}});
    // The raw bytes are drained first to show that something arrives; the next request shows that
    // the same fault gives no valid frame.
    EXPECT_FALSE(mb.drain_raw().empty()) << "bytes come back";
    b.set_smp_fault(board::DeviceFault::garbage);
    EXPECT_FALSE(mb.request({1, 1}, 1, 0)) << "but no frame decodes";
    b.set_smp_fault(board::DeviceFault::none);
    b.set_smp_mode(board::SmpMode::boot);
    EXPECT_FALSE(mb.request({1, 1}, 1, 0)) << "the boot loader does not serve the mailbox";
    b.set_smp_mode(board::SmpMode::run);
    EXPECT_TRUE(mb.request({1, 1}, 1, 0));
}

// A reply whose data length claims more than it carries: only the claim
// changes, the frame still decodes (checksum right), and only as many replies
// as asked for carry it.
TEST(SmpMailbox, RepliesClaimingAnotherDataLength)
{
    BoardRig rig;
    MailboxClient mb(*rig.card);
    board::Board& b = rig.board();
    // Taken before a fault is set, as the reference for the data of the altered replies.
    const std::vector<uint8_t> descriptor = data_of(mb.request({1, 1}, card::smp_cmd_descriptor, 0));
    ASSERT_EQ(descriptor.size(), card::smp_desc_bytes);
    // An honest length is 31. The claims are the largest a byte can hold, one more than the 64
    // bytes of a full chunk, and one more than the data really there.
    struct Case {
        uint8_t claimed;
        unsigned replies;
    } cases[] = {{255, 1}, {65, 2}, {uint8_t(card::smp_desc_bytes + 1), 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.claimed));
        b.set_smp_reply_claim(c.claimed, c.replies);
        for (unsigned i = 0; i < c.replies; i++) {
            auto r = mb.request({1, 1}, card::smp_cmd_descriptor, 0);
            ASSERT_TRUE(r) << "reply " << i << " still decodes";
            EXPECT_EQ(r->payload[2], c.claimed);
            EXPECT_EQ(data_of(r), descriptor) << "the data itself is unchanged";
        }
        // One request beyond the count must get the true length again, which shows that the fault
        // counts replies and ends by itself.
        auto next = mb.request({1, 1}, card::smp_cmd_descriptor, 0);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->payload[2], card::smp_desc_bytes) << "the fault wore off";
    }
    // A write acknowledgement is a reply too.
    b.set_smp_reply_claim(200, 1);
    // Without the fault the length of an acknowledgement is 0, so here 200 is claimed for no data
    // at all.
    auto ack = mb.request({1, 1}, 5, 0, {}, true);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->payload[2], 200);
}

}  // namespace
}  // namespace talvex::sim::test
