// Power cuts at the Nth NAND operation, with and without the power-cut
// flush, and the card image found after reopening: torn or untouched
// programs, interrupted erases, the flushed write buffer padded with 0xF3
// after its last whole item; the write buffer kept across a controller reset.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "sim/nand/tests/support/rig.h"

using namespace nandtest;

namespace {

constexpr uint32_t packet = 520;

void open_page(Rig& rig, uint32_t bank, uint32_t row)
{
    std::vector<RingEntry> r;
    add_program(r, rig.geo(), bank, {{row, rig.geo().plane_raw, 0x7F, 7}});
    rig.replay(r);
}

std::vector<uint8_t> fill_page(Rig& rig, uint32_t bank, uint32_t row, uint32_t seed, bool flush = true)
{
    open_page(rig, bank, row);
    std::vector<RingEntry> r;
    add_raw(r, rig.geo().plane_payload, false);
    rig.replay(r);
    auto d = pattern(rig.geo().plane_payload, seed);
    rig.dma(d);
    if (flush) {
        r.clear();
        add_flush(r);
        rig.replay(r);
    }
    return d;
}

std::vector<uint8_t> read_page(Rig& rig, uint32_t bank, uint32_t row)
{
    rig.ctx().read_data.clear();
    std::vector<RingEntry> r;
    add_read(r, rig.geo(), bank, row, 0, rig.geo().plane_raw, 0x7F);
    add_depkt_bytes(r, 0, rig.geo().plane_payload);
    rig.replay(r);
    // Uncorrectable chunks: the driver finds nothing and ends the handshake.
    for (int i = 0; i < 64 && !rig.records_of(0x0F).empty() && rig.ctx().read_data.size() < rig.geo().plane_payload;
         i++)
        rig.ctx().write(1024, 0xFFFFFFFF, WriteOrigin::mmio);
    return rig.ctx().read_data;
}

struct CutCase {
    const char* name;
    CutInFlight in_flight;
    const char* torn_reads;
};

class NandPowerCutProgram : public ::testing::TestWithParam<CutCase> {};

TEST_P(NandPowerCutProgram, SecondProgramCutWithoutFlush)
{
    const CutCase& c = GetParam();
    Rig rig("small", {{"torn_reads", c.torn_reads}});
    const Geo& g = rig.geo();
    uint32_t a = row_of(3, 0, g.page_bits), b = row_of(3, 1, g.page_bits), open_row = row_of(3, 2, g.page_bits);
    auto& f = rig.ch().faults();
    f.cut_at_op = 2;
    f.cut_in_flight = c.in_flight;
    f.cut_flush = 0;
    auto da = fill_page(rig, 0, a, 1);
    auto db = fill_page(rig, 0, b, 2);
    EXPECT_FALSE(rig.ch().powered());
    EXPECT_EQ(rig.records_of(0x20).size(), 1u);  // the cut program never completes
    fill_page(rig, 0, open_row, 3, false);  // ignored: no power

    rig.reopen();
    NandArray& arr = rig.ch().array();
    EXPECT_TRUE(arr.programmed(0, 3, 0, 0));
    EXPECT_FALSE(arr.torn(0, 3, 0, 0));
    EXPECT_FALSE(arr.programmed(0, 3, 2, 0));
    EXPECT_EQ(read_page(rig, 0, a), da);
    bool torn = c.in_flight == CutInFlight::torn;
    for (uint32_t pad = 0; pad < 8; pad++) {
        EXPECT_EQ(arr.programmed(0, 3, 1, pad), torn);
        EXPECT_EQ(arr.torn(0, 3, 1, pad), torn);
    }
    rig.take_records();
    auto got = read_page(rig, 0, b);
    if (!torn || std::string(c.torn_reads) == "erased") {
        EXPECT_EQ(got, std::vector<uint8_t>(g.plane_payload, 0xFF));
        EXPECT_TRUE(rig.records_of(0x0F).empty());
    } else {
        EXPECT_EQ(rig.records_of(0x0F).size(), g.plane_raw / g.raw_chunk);
        EXPECT_NE(got, db);
    }
    // An erase makes the block whole again.
    std::vector<RingEntry> r;
    add_erase(r, 0, b);
    rig.replay(r);
    EXPECT_FALSE(arr.torn(0, 3, 1, 0));
    EXPECT_FALSE(arr.programmed(0, 3, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Cuts, NandPowerCutProgram,
                         ::testing::Values(CutCase{"torn_garbage", CutInFlight::torn, "garbage"},
                                           CutCase{"torn_erased", CutInFlight::torn, "erased"},
                                           CutCase{"clean", CutInFlight::clean, "garbage"}),
                         [](const auto& i) { return std::string(i.param.name); });

// An erase cut off does not count; the block's pages that held data are
// torn, all of them or (a part whose erase had not reached it yet) all but
// the first, which reads as programmed; erased pages stay erased.
TEST(NandPowerCut, InterruptedEraseLeavesDataTornAndCountUnchanged)
{
    for (CutInFlight how : {CutInFlight::torn, CutInFlight::torn_first_page_kept}) {
        const bool first_kept = how == CutInFlight::torn_first_page_kept;
        SCOPED_TRACE(first_kept ? "first page kept" : "torn");
        Rig rig;
        const Geo& g = rig.geo();
        const uint32_t row0 = row_of(5, 0, g.page_bits), row1 = row_of(5, 1, g.page_bits);
        std::vector<RingEntry> r;
        add_erase(r, 1, row0);
        rig.replay(r);
        auto d0 = fill_page(rig, 1, row0, 4);
        fill_page(rig, 1, row1, 5);
        auto& f = rig.ch().faults();
        f.cut_at_op = 4;  // erase, two programs, this erase
        f.cut_in_flight = how;
        f.cut_flush = 0;
        r.clear();
        add_erase(r, 1, row0);
        rig.replay(r);
        EXPECT_FALSE(rig.ch().powered());
        rig.reopen();
        NandArray& arr = rig.ch().array();
        EXPECT_EQ(arr.erase_count(1, 5), 1u);
        EXPECT_TRUE(arr.programmed(1, 5, 0, 3));
        EXPECT_EQ(arr.torn(1, 5, 0, 3), !first_kept);
        EXPECT_TRUE(arr.torn(1, 5, 1, 3));
        EXPECT_FALSE(arr.programmed(1, 5, 2, 3));  // erased pages stay erased
        rig.take_records();
        auto got = read_page(rig, 1, row0);
        EXPECT_EQ(rig.records_of(0x0F).empty(), first_kept);
        if (first_kept) {
            EXPECT_EQ(got, d0);
        }
        rig.take_records();
        read_page(rig, 1, row1);
        EXPECT_FALSE(rig.records_of(0x0F).empty());
    }
}

TEST(NandPowerCut, FlushProgramsWriteBufferAndPadsAfterLastWholeItem)
{
    Rig rig;
    const Geo& g = rig.geo();
    rig.ctx().write(3088, 1, WriteOrigin::mmio);  // power-cut flush armed
    uint32_t full = row_of(2, 0, g.page_bits), part = row_of(2, 0, g.page_bits);
    // Bank 0: a full page whose flush waits on a stalled bank.
    rig.ch().faults().stalled_banks.insert(0);
    auto dfull = fill_page(rig, 0, full, 5);
    // Bank 1: 10 whole packets and half of the 11th.
    open_page(rig, 1, part);
    std::vector<RingEntry> r;
    add_packetize(r, 0x90, 7000, 11, packet, false);
    rig.replay(r);
    auto sectors = pattern(11 * 512, 6);
    rig.dma(std::vector<uint8_t>(sectors.begin(), sectors.begin() + 10 * 512 + 256));
    // Power goes at the next NAND operation (an erase on bank 1): it runs,
    // then the buffer is flushed.
    rig.ch().faults().cut_at_op = 1;
    r.clear();
    add_erase(r, 1, row_of(9, 0, g.page_bits));
    rig.replay(r);
    EXPECT_FALSE(rig.ch().powered());
    EXPECT_TRUE(rig.records_of(0x20).empty());

    rig.reopen();
    EXPECT_EQ(rig.ch().array().erase_count(1, 9), 1u);
    EXPECT_EQ(read_page(rig, 0, full), dfull);
    // The partial page: 10 packets, then 0xF3 to the end of the page.
    rig.ctx().read_data.clear();
    r.clear();
    add_read(r, g, 1, part, 0, g.plane_raw, 0x7F);
    add_depkt(r, 2, 10, packet, 0x90, 7000);
    add_depkt_bytes(r, 0, g.plane_payload - 10 * packet);
    rig.replay(r);
    auto got = rig.ctx().read_data;
    ASSERT_EQ(got.size(), 10 * 512 + g.plane_payload - 10 * packet);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 10 * 512, sectors.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 10 * 512, got.end(), [](uint8_t b) { return b == 0xF3; }));
    EXPECT_TRUE(rig.records_of(0x2C).empty());
    EXPECT_FALSE(rig.ch().array().programmed(1, 2, 1, 0));  // untouched pages stay erased
}

TEST(NandPowerCut, ControllerResetKeepsWriteBufferUntilFlushTrigger)
{
    Rig rig;
    const Geo& g = rig.geo();
    uint32_t row = row_of(4, 4, g.page_bits);
    open_page(rig, 0, row);
    std::vector<RingEntry> r;
    add_raw(r, 8192, false);
    rig.replay(r);
    auto d = pattern(8192, 8);
    rig.dma(d);
    EXPECT_EQ(rig.ctx().read(3208) & 1, 0u);
    rig.ch().controller_reset();
    EXPECT_EQ(rig.ctx().read(3208) & 1, 1u);
    EXPECT_FALSE(rig.ch().array().programmed(0, 4, 4, 0));
    rig.ctx().write(3204, 1, WriteOrigin::mmio);
    rig.ctx().write(3204, 0, WriteOrigin::mmio);
    EXPECT_EQ(rig.ctx().read(3208) & 1, 0u);
    auto got = read_page(rig, 0, row);
    ASSERT_EQ(got.size(), g.plane_payload);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 8192, got.end(), [](uint8_t b) { return b == 0xF3; }));
}

}  // namespace

namespace {

// Runs `work` in a child process over the rig's card image, kills the child
// with SIGKILL once the work is done, and reopens the image (a kill is a
// power cut).
void killed_after(Rig& rig, const std::function<void(Rig&)>& work)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        work(rig);
        char c = 'D';
        if (::write(fds[1], &c, 1) != 1) _exit(2);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status));
    rig.reopen();
}

// Four whole packets and part of a fifth into an open page of bank 1.
void half_page(Rig& rig, uint32_t page, uint32_t seed)
{
    open_page(rig, 1, row_of(3, page, rig.geo().page_bits));
    std::vector<RingEntry> r;
    add_packetize(r, 0x90, 7000, 5, packet, false);
    rig.replay(r);
    rig.dma(pattern(4 * 512 + 100, seed));
}

// A kill finds a partly filled write-buffer page: the capacitor flushes it
// (whole items, then 0xF3) only where the flush was armed and the capacitor
// charged at the moment of the kill. Disarming, a flat capacitor, a
// controller reset (which clears the write-path control) and a restart
// (3088 reads 0 at power-on) all leave nothing armed.
TEST(NandPowerCut, KillFlushesOnlyWhatTheArmingAndTheCapacitorSay)
{
    struct Case {
        const char* name;
        void (*before_kill)(Rig&);
        bool flushed;
    };
    const Case cases[] = {
        {"armed", [](Rig&) {}, true},
        {"disarmed", [](Rig& r) { r.ctx().write(3088, 0, WriteOrigin::mmio); }, false},
        {"capacitor flat", [](Rig& r) { power_cut_capacitor(r.ctx())->set(false); }, false},
        {"capacitor flat then charged again",
         [](Rig& r) {
             power_cut_capacitor(r.ctx())->set(false);
             power_cut_capacitor(r.ctx())->set(true);
         },
         true},
        {"controller reset", [](Rig& r) { r.ch().controller_reset(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        killed_after(rig, [&](Rig& r) {
            r.ctx().write(3088, 1, WriteOrigin::mmio);
            half_page(r, 1, 8);
            c.before_kill(r);
        });
        EXPECT_EQ(rig.ch().array().programmed(1, 3, 1, 0), c.flushed);
        if (c.flushed) {
            auto got = read_page(rig, 1, row_of(3, 1, rig.geo().page_bits));
            auto sectors = pattern(4 * 512, 8);
            ASSERT_EQ(got.size(), rig.geo().plane_payload);
            EXPECT_EQ(got[4 * packet - 1], sectors[4 * 512 - 1]);
            EXPECT_TRUE(std::all_of(got.begin() + 4 * packet, got.end(), [](uint8_t b) { return b == 0xF3; }));
        }
    }
    SCOPED_TRACE("killed again after a restart, not armed since");
    Rig rig;
    killed_after(rig, [](Rig& r) {
        r.ctx().write(3088, 1, WriteOrigin::mmio);
        half_page(r, 1, 8);
    });
    EXPECT_TRUE(rig.ch().array().programmed(1, 3, 1, 0));
    killed_after(rig, [](Rig& r) { half_page(r, 2, 9); });
    EXPECT_FALSE(rig.ch().array().programmed(1, 3, 2, 0));
}

}  // namespace
