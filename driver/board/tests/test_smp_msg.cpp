// The message protocol's framing and receive state machine, on two links
// wired back to back (no mailbox): stuffing, limits, and random and truncated
// byte streams that must never disturb later good frames.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "driver/board/smp_msg.h"

namespace {

struct port_log {
    std::vector<std::vector<uint8_t>> payloads;
};

void record(smp_link*, const smp_parsed* f, void* ctx, uint8_t)
{
    auto* log = static_cast<port_log*>(ctx);
    log->payloads.emplace_back(f->payload + 1, f->payload + 1 + f->payload[0]);
}

uint32_t capture(void* ctx, const uint8_t* bytes, uint32_t n)
{
    auto* wire = static_cast<std::vector<uint8_t>*>(ctx);
    wire->insert(wire->end(), bytes, bytes + n);
    return n;
}

struct fixture {
    smp_own_address own{};
    smp_port_entry ports[SMP_PORTS]{};
    smp_link tx{}, rx{};
    std::vector<uint8_t> wire;
    port_log log;
    fixture()
    {
        own.addr = {3, {1, 1, 1}};
        own.ports = ports;
        ports[0] = {4, &log, record};
        smp_link_init(&tx, 1, nullptr);
        tx.output = capture;
        tx.output_ctx = &wire;
        smp_link_init(&rx, 255, &own);
    }
    // A frame to the receiver's own address on port 4.
    std::vector<uint8_t> frame(const std::vector<uint8_t>& payload, smp_addr dst = {3, {1, 1, 1}},
                               smp_addr src = {2, {1, 1}})
    {
        wire.clear();
        uint8_t h[3] = {1, 3, 4};
        EXPECT_EQ(smp_msg_send(&tx, &dst, &src, h, payload.data(), uint32_t(payload.size())), 0);
        return wire;
    }
};

TEST(SmpMsg, StuffingAndLimits)
{
    fixture f;
    // Two 0x43 in the payload go out as four and come back as two.
    std::vector<uint8_t> p = {0x43, 0x43, 7};
    auto bytes = f.frame(p);
    size_t count43 = 0;
    for (size_t i = 1; i < bytes.size(); ++i) count43 += bytes[i] == 0x43;
    EXPECT_GE(count43, 4u);
    smp_msg_receive(&f.rx, bytes.data(), uint32_t(bytes.size()));
    ASSERT_EQ(f.log.payloads.size(), 1u);
    EXPECT_EQ(f.log.payloads[0], p);

    // Payloads chosen so the checksum bytes themselves hold 0x43: try until one does.
    for (uint8_t v = 0; v < 255; ++v) {
        auto b = f.frame({v, 0x10});
        if (b[b.size() - 1] != 0x43 && b[b.size() - 2] != 0x43) continue;
        size_t before = f.log.payloads.size();
        smp_msg_receive(&f.rx, b.data(), uint32_t(b.size()));
        ASSERT_EQ(f.log.payloads.size(), before + 1);
        break;
    }

    // 72 bytes with two 8-byte addresses: a 99-byte frame, accepted.
    smp_addr a8 = {8, {1, 1, 1, 1, 1, 1, 1, 1}};
    f.own.addr = a8;
    auto big = f.frame(std::vector<uint8_t>(72, 0x11), a8, a8);
    EXPECT_EQ(big.size(), 99u);
    smp_msg_receive(&f.rx, big.data(), uint32_t(big.size()));
    EXPECT_EQ(f.log.payloads.back().size(), 72u);
    // 73 bytes, or an address of 9 or 0 bytes, are refused by the sender.
    uint8_t h[3] = {0, 3, 4};
    std::vector<uint8_t> p73(73, 1);
    EXPECT_EQ(smp_msg_send(&f.tx, &a8, &a8, h, p73.data(), 73), 3);
    smp_addr bad = {9, {}};
    EXPECT_EQ(smp_msg_send(&f.tx, &bad, &a8, h, p73.data(), 1), 2);
    EXPECT_EQ(f.tx.counters.send_refused, 2u);
}

TEST(SmpMsg, DamagedFramesAreCountedAndDropped)
{
    fixture f;
    auto good = f.frame({1, 2, 3});
    struct row {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t smp_counters::*counter;
    };
    auto bad_version = good;
    bad_version[2] = 2;
    auto bad_len = good;
    bad_len[3] = 9;
    auto bad_sum = good;
    bad_sum[good.size() - 3] ^= 1;
    auto bad_start = good;
    bad_start[1] = 0x22;
    std::vector<row> rows = {
        {"version", bad_version, &smp_counters::version_errors},
        {"address length", bad_len, &smp_counters::length_errors},
        {"checksum", bad_sum, &smp_counters::checksum_errors},
        {"start marker", bad_start, &smp_counters::start_errors},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        uint32_t before = f.rx.counters.*r.counter;
        size_t delivered = f.log.payloads.size();
        smp_msg_receive(&f.rx, r.bytes.data(), uint32_t(r.bytes.size()));
        EXPECT_GT(f.rx.counters.*r.counter, before);
        EXPECT_EQ(f.log.payloads.size(), delivered);
        // The good frame right after is received whole.
        smp_msg_receive(&f.rx, good.data(), uint32_t(good.size()));
        ASSERT_EQ(f.log.payloads.size(), delivered + 1);
        EXPECT_EQ(f.log.payloads.back(), (std::vector<uint8_t>{1, 2, 3}));
    }
}

// Random bytes, truncated frames and frames with random damage, fed in random
// pieces (the sanitizers catch any access outside the link's buffers); every
// intact frame that follows a broken one on a fresh start marker is received.
TEST(SmpMsg, RandomAndTruncatedStreams)
{
    fixture f;
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> stream;
        uint32_t kind = rng() % 4;
        std::vector<uint8_t> payload(1 + rng() % 72);
        for (auto& b : payload) b = uint8_t(rng() % 4 == 0 ? 0x43 : rng());
        auto fr = f.frame(payload);
        if (kind == 0) {
            stream.resize(rng() % 200);
            for (auto& b : stream) b = uint8_t(rng() % 3 == 0 ? 0x43 : rng() % 5 == 0 ? 0x21 : rng());
        } else if (kind == 1) {
            stream.assign(fr.begin(), fr.begin() + long(rng() % fr.size()));
        } else if (kind == 2) {
            stream = fr;
            stream[rng() % stream.size()] = uint8_t(rng());
        } else {
            stream = fr;
        }
        for (size_t at = 0; at < stream.size();) {
            size_t n = 1 + rng() % 16;
            if (at + n > stream.size()) n = stream.size() - at;
            smp_msg_receive(&f.rx, stream.data() + at, uint32_t(n));
            at += n;
        }
        ASSERT_LE(f.rx.rx_n, uint32_t(SMP_FRAME_MAX));
        // A clean frame after the noise: at most the noise's tail swallows it
        // when the noise ended inside an escape or a frame; the next one gets through.
        size_t before = f.log.payloads.size();
        auto clean = f.frame({9, 8, 7});
        smp_msg_receive(&f.rx, clean.data(), uint32_t(clean.size()));
        smp_msg_receive(&f.rx, clean.data(), uint32_t(clean.size()));
        ASSERT_GE(f.log.payloads.size(), before + 1) << "round " << round;
        EXPECT_EQ(f.log.payloads.back(), (std::vector<uint8_t>{9, 8, 7}));
    }
}

TEST(SmpMsg, Routing)
{
    smp_link parent{}, child{};
    smp_link_init(&parent, 0, nullptr);
    smp_link_init(&child, 2, nullptr);
    smp_own_address own{};
    own.addr = {2, {1, 1}};
    own.parent = &parent;
    own.children = 1;
    own.child[0] = &child;
    struct row {
        std::vector<uint8_t> dst;
        int result;
        smp_link* out;
    };
    std::vector<row> rows = {
        {{1, 0}, 0, nullptr},  // the local address
        {{2, 1, 1}, 0, nullptr},  // own address
        {{1, 1}, 1, &parent},  // shorter
        {{2, 1, 2}, 1, &parent},  // another branch
        {{3, 1, 1, 2}, 1, &child},  // below, through link 2
        {{3, 1, 1, 5}, -1, nullptr},  // below, no such link
    };
    for (auto& r : rows) {
        smp_link* out = nullptr;
        EXPECT_EQ(smp_msg_route(&own, r.dst.data(), &out), r.result);
        if (r.result == 1) {
            EXPECT_EQ(out, r.out);
        }
    }
}

}  // namespace
