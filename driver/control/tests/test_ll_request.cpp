// The low-level request's ECC option on a simulated card, sent through the
// control dispatcher as the control device passes it: the channel's own mode
// finds a chunk with more wrong bits than the code corrects uncorrectable; an
// explicit mode is the request's alone, so mode 2 (ECC check bypassed, and
// every value above 3 with it) returns the bytes as stored while the requests
// before and after it keep the channel's mode.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/blockdev/varkel_control.h"
#include "driver/board/lebmap.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/pellix_request.h"
#include "driver/tests/rig/lebmap_card.h"
#include "driver/tests/rig/ll_call.h"
#include "driver/platform/services/kvkl_thread.h"
#include "sim/nand/channel.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_ll.h"

namespace {

struct LowLevelRequest : ::testing::Test {
    const kvkl_user_accessor* prev = nullptr;
    void SetUp() override { prev = kvkl_set_user_accessor(kvkl_in_process_user_accessor()); }
    void TearDown() override { kvkl_set_user_accessor(prev); }
};

// One request: its header, then `data` (in and out).
int ll(nand_dev* dev, uint32_t type, uint32_t mode, uint32_t ecc, uint32_t leb, uint32_t offset,
       std::vector<uint8_t>& data)
{
    talvex::testing::ll_call c(talvex::testing::ll_header(type, mode, leb, offset, uint32_t(data.size()), ecc), data);
    const int rc = control_ioctl(dev, VARKEL_IOCTL_LL_REQUEST, c.record());
    c.give_back(data);
    return rc;
}

TEST_F(LowLevelRequest, AnExplicitEccModeIsTheRequestsOwn)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    const uint32_t leb = 20;
    ASSERT_LT(leb, dev->num_erase_blocks);
    ASSERT_FALSE(pellix_leb_is_map_copy(dev, leb));
    const uint32_t page = pellix_page_payload_bytes(dev, leb, 0);
    const uint32_t c = dev->ecc_chunk_size, rc = dev->ecc_chunk_size_raw;
    ASSERT_GE(page, 3 * c);

    std::vector<uint8_t> none;
    ASSERT_EQ(ll(dev, PELLIX_REQ_ERASE, VARKEL_LL_MODE_ERASE, VARKEL_LL_ECC_DEFAULT, leb, 0, none), 0);
    std::vector<uint8_t> data(page);
    for (uint32_t i = 0; i < page; i++) data[i] = uint8_t(i * 7 + 3);
    std::vector<uint8_t> in = data;
    ASSERT_EQ(ll(dev, PELLIX_REQ_PAGE_PROGRAM, VARKEL_LL_MODE_PLAIN, VARKEL_LL_ECC_DEFAULT, leb, 0, in), 0);
    // A program with an explicit mode writes as any other.
    in = data;
    ASSERT_EQ(ll(dev, PELLIX_REQ_PAGE_PROGRAM, VARKEL_LL_MODE_PLAIN, 2, leb, page, in), 0);
    std::vector<uint8_t> back(page);
    EXPECT_EQ(ll(dev, PELLIX_REQ_READ, VARKEL_LL_MODE_PLAIN, VARKEL_LL_ECC_DEFAULT, leb, page, back), 0);
    EXPECT_EQ(back, data);

    // Chunk 1 of page 0 (bank 0) reads with 60 wrong bits, all in its data.
    std::vector<uint32_t> bits;
    for (uint32_t i = 0; i < 60; i++) bits.push_back(i * 97);
    card.nand()->faults().chunk_errors.push_back(
        {0, pellix_row_address(dev, leb, 0, 0, 0, PELLIX_MASK_ALL, 0), rc, bits, -1, 0});
    std::vector<uint8_t> stored(data.begin(), data.begin() + 3 * c);
    for (uint32_t p : bits) stored[c + p / 8] ^= uint8_t(1u << (p % 8));

    struct Case {
        const char* name;
        uint32_t ecc;
        int rc;
    };
    const Case cases[] = {
        {"the channel's mode", VARKEL_LL_ECC_DEFAULT, PELLIX_EUECC},
        {"mode 0 checks", 0, PELLIX_EUECC},
        {"mode 1 checks", 1, PELLIX_EUECC},
        {"mode 2 bypasses the check", 2, 0},
        {"the channel's mode after mode 2", VARKEL_LL_ECC_DEFAULT, PELLIX_EUECC},
        {"7 acts as 2", 7, 0},
        {"0xFFFFFFFF acts as 2", 0xFFFFFFFFu, 0},
        {"the channel's mode at the end", VARKEL_LL_ECC_DEFAULT, PELLIX_EUECC},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> got(3 * c, 0xA5);
        EXPECT_EQ(ll(dev, PELLIX_REQ_READ, VARKEL_LL_MODE_PLAIN, k.ecc, leb, 0, got), k.rc);
        if (k.rc == 0) {
            EXPECT_EQ(got, stored) << "the bytes as stored, uncorrected";
        }
    }
    // The chunks beside it were never in doubt.
    std::vector<uint8_t> first(c);
    EXPECT_EQ(ll(dev, PELLIX_REQ_READ, VARKEL_LL_MODE_PLAIN, VARKEL_LL_ECC_DEFAULT, leb, 0, first), 0);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
}

}  // namespace
