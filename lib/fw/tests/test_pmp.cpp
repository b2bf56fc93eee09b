// PMP over the simulated card's mailbox: framing, the hello, node
// information and discovery, tables, resets, and read answers that claim
// more data than they carry.
#include "lib/fw/dax_pmp.h"
#include "lib/fw/tests/support/fw_card.h"

#include <gtest/gtest.h>

using namespace talvex::test;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new fw_environment);

TEST(PmpFrames, StuffingChecksumAndLimits)
{
    const uint8_t dst[9] = {1, 0}, src[9] = {3, 1, 1, 1}, header[3] = {0, 6, 3};
    uint8_t payload[72];
    for (int i = 0; i < 72; ++i) payload[i] = uint8_t(i == 5 ? 0x43 : i);
    uint8_t out[200];
    const int n = dax_pmp_encode(dst, src, header, payload, 8, out);
    // 2 + 1 + 2 + 4 + 3 + 1 + 8 + 2 bytes, the payload's 0x43 twice (and a checksum byte's, if any).
    ASSERT_GE(n, 24);
    EXPECT_EQ(out[0], 0x43);
    EXPECT_EQ(out[1], 0x21);
    int doubled = 0;
    for (int i = 1; i + 1 < n; ++i)
        if (out[i] == 0x43 && out[i + 1] == 0x43) ++doubled, ++i;
    EXPECT_EQ(n, 23 + doubled);
    // The largest frame: two 8-byte addresses and 72 payload bytes.
    const uint8_t a8[9] = {8, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_GT(dax_pmp_encode(a8, a8, header, payload, 72, out), 98);
    EXPECT_EQ(dax_pmp_encode(a8, a8, header, payload, 73, out), -3);
    EXPECT_EQ(dax_pmp_encode(a8, a8, header, payload, 0, out), -3);
    const uint8_t a0[9] = {0}, a9[10] = {9, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(dax_pmp_encode(a0, a8, header, payload, 8, out), -2);
    EXPECT_EQ(dax_pmp_encode(a8, a9, header, payload, 8, out), -2);
}

TEST(PmpMailbox, TheHostGetsItsAddressAndFindsTheNodes)
{
    fw_card card(0);
    dax_pmp_endpoint* ep = dax_pmp_open(&card.ctx);
    ASSERT_NE(ep, nullptr);
    uint8_t own[9];
    ASSERT_EQ(dax_pmp_own_address(ep, own), 1);
    EXPECT_EQ(std::vector<uint8_t>(own, own + 4), (std::vector<uint8_t>{3, 1, 1, 1}));
    uint8_t address[9], info[31];
    ASSERT_EQ(dax_pmp_find_node(ep, 0, address, info), 0);  // the controller, the host's parent
    EXPECT_EQ(std::vector<uint8_t>(address, address + 3), (std::vector<uint8_t>{2, 1, 1}));
    EXPECT_EQ(info[1], 0);
    ASSERT_EQ(dax_pmp_find_node(ep, 2, address, info), 0);  // the adapter at the root
    EXPECT_EQ(std::vector<uint8_t>(address, address + 2), (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(dax_pmp_find_node(ep, 4, address, info), -1);
    // The adapter's power list (command 8) in pieces of at most 64 bytes.
    uint8_t table[640] = {};
    const uint8_t adapter[9] = {1, 1};
    const int n = dax_pmp_read_table(ep, adapter, 8, table);
    EXPECT_EQ(n % 5, 0);
    EXPECT_GE(n, 15);
    EXPECT_EQ(table[0], 29);
    EXPECT_EQ(dax_pmp_reset_node(ep, adapter), 0);
    EXPECT_EQ(dax_pmp_reset_path(ep), 0);
    // A write nobody serves is not acknowledged: 12 attempts, then -1.
    const uint8_t nowhere[9] = {3, 1, 1, 7};
    const uint8_t data[2] = {1, 2};
    EXPECT_EQ(dax_pmp_write(ep, nowhere, 18, 0x800000, data, 2), -1);
    EXPECT_EQ(dax_pmp_link_counters(ep).checksum_errors, 0u);
    dax_pmp_close(ep);
}

TEST(PmpMailbox, ReadAnswersClaimingMoreThanTheyCarryAreRefusedAndRetried)
{
    fw_card card(1);
    dax_pmp_endpoint* ep = dax_pmp_open(&card.ctx);
    ASSERT_NE(ep, nullptr);
    // The first two answers claim 200 data bytes in a 39-byte payload.
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    const uint8_t ctrl[9] = {2, 1, 1};
    EXPECT_EQ(dax_pmp_read(ep, ctrl, 1, 0, out), 31);
    EXPECT_EQ(dax_pmp_link_counters(ep).bad_answers, 2u);
    EXPECT_EQ(out[1], 0);  // kind: the controller
    uint8_t info[31];
    EXPECT_EQ(dax_pmp_get_info(ep, ctrl, info), 0);
    dax_pmp_close(ep);
}

}  // namespace
