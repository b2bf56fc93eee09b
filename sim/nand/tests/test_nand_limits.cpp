// Every hardware queue depth the driver must respect: at the depth nothing is
// reported, one entry beyond it is reported as a driver fault.
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

#include "sim/nand/tests/support/rig.h"

using namespace nandtest;

namespace {

struct LimitCase {
    const char* name;
    uint32_t depth;
    const char* words;  // in the fault message
    std::function<void(Rig&, uint32_t)> fill;  // queues n entries that stay unfinished
};

void stall(Rig& rig) { rig.ch().faults().stalled_banks.insert(0); }

const LimitCase cases[] = {
    {"bank_commands", fifo_bank_commands, "command FIFO",
     [](Rig& rig, uint32_t n) {
         stall(rig);
         std::vector<RingEntry> r;
         for (uint32_t i = 0; i < n; i++) r.push_back({bank_word(0, 11, false), 400});
         rig.replay(r);
     }},
    {"bank_params", fifo_bank_params, "parameter FIFO",
     [](Rig& rig, uint32_t n) {
         std::vector<RingEntry> r;
         for (uint32_t i = 0; i < n; i++) add_bus_bytes(r, 0, {0});
         rig.replay(r);
     }},
    {"eq_rows", fifo_eq_rows, "equalization row",
     [](Rig& rig, uint32_t n) {
         std::vector<RingEntry> r;
         for (uint32_t i = 0; i < n; i++) r.push_back({1, 6176});
         rig.replay(r);
     }},
    {"packetizer", fifo_packetizer, "packetizer command FIFO",
     [](Rig& rig, uint32_t n) {
         std::vector<RingEntry> r;
         for (uint32_t i = 0; i < n; i++) r.push_back({length_cmd(0, 1, 1, false), 768});
         rig.replay(r);
     }},
    {"depacketizer", fifo_depacketizer, "depacketizer command FIFO",
     [](Rig& rig, uint32_t n) {
         std::vector<RingEntry> r;
         for (uint32_t i = 0; i < n; i++) r.push_back({length_cmd(0, 1, 1, false), 832});
         rig.replay(r);
     }},
    {"flush_pages", fifo_flush_pages, "write-buffer pages",
     [](Rig& rig, uint32_t n) {
         std::vector<RingEntry> r;
         for (uint32_t i = 0; i < n; i++)
             add_program(r, rig.geo(), 0, {{row_of(1, i % 128, rig.geo().page_bits), rig.geo().plane_raw, 0x7F, 7}});
         rig.replay(r);
     }},
    {"write_descriptors", fifo_write_descriptors, "write DMA descriptor",
     [](Rig& rig, uint32_t n) {
         for (uint32_t i = 0; i < n; i++) rig.dma(std::vector<uint8_t>(8, 1));
     }},
    {"reads_in_flight", 128, "reads in flight",
     [](Rig& rig, uint32_t n) {
         rig.ch().faults().stalled_banks = {0, 1};
         std::vector<RingEntry> r;
         for (uint32_t i = 0; i < n; i++) add_read(r, rig.geo(), i % 2, 0, 0, rig.geo().raw_chunk, 0x7F);
         rig.replay(r);
     }},
};

class NandLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(NandLimits, DepthIsEnforced)
{
    const LimitCase& c = GetParam();
    {
        Rig rig;
        c.fill(rig, c.depth);
        EXPECT_TRUE(rig.ctx().faults.empty()) << rig.ctx().faults[0];
    }
    Rig rig;
    c.fill(rig, c.depth + 1);
    ASSERT_FALSE(rig.ctx().faults.empty());
    EXPECT_NE(rig.ctx().faults[0].find(c.words), std::string::npos) << rig.ctx().faults[0];
}

INSTANTIATE_TEST_SUITE_P(Queues, NandLimits, ::testing::ValuesIn(cases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(NandLimits, StalledBankKeepsRingOrderOfReadData)
{
    // Bank 0 stalls; a later read from bank 1 must not overtake it.
    Rig rig;
    const Geo& g = rig.geo();
    for (uint32_t bank : {0u, 1u}) {
        std::vector<RingEntry> r;
        add_program(r, g, bank, {{row_of(2, 0, g.page_bits), g.plane_raw, 0x7F, 7}});
        add_raw(r, g.plane_payload, false);
        rig.replay(r);
        rig.dma(pattern(g.plane_payload, 10 + bank));
        r.clear();
        add_flush(r);
        rig.replay(r);
    }
    rig.ch().faults().stalled_banks.insert(0);
    std::vector<RingEntry> r;
    add_read(r, g, 0, row_of(2, 0, g.page_bits), 0, g.raw_chunk, 0x7F);
    add_read(r, g, 1, row_of(2, 0, g.page_bits), 0, g.raw_chunk, 0x7F);
    add_depkt(r, 0, 2, g.chunk);
    rig.ctx().read_data.clear();
    rig.replay(r);
    EXPECT_TRUE(rig.ctx().read_data.empty());
    rig.ch().release_bank(0);
    auto a = pattern(g.plane_payload, 10), b = pattern(g.plane_payload, 11);
    std::vector<uint8_t> want(a.begin(), a.begin() + g.chunk);
    want.insert(want.end(), b.begin(), b.begin() + g.chunk);
    EXPECT_EQ(rig.ctx().read_data, want);
}

// Busy timing: each bank runs one operation at a time for the time of its
// operation-time register, measured on the host's clock; the channel asks
// the host to wake it when the next operation ends, and nothing happens
// before.
TEST(NandLimits, BusyTimingEndsOperationsOnTheHostClock)
{
    Rig rig("small");
    const Geo& g = rig.geo();
    FakePipeline& c = rig.ctx();
    c.timing_model = TimingModel::busy;
    c.clock_ns = 5000;  // the host's clock does not start at 0
    c.write(4660, 100000000, WriteOrigin::mmio);  // 100 MHz: 10 ns per tick
    c.write(144, 5000, WriteOrigin::mmio);  // read 50 us
    c.write(148, 20000, WriteOrigin::mmio);  // program 200 us
    c.write(152, 100000, WriteOrigin::mmio);  // erase 1 ms
    std::vector<RingEntry> r;
    add_erase(r, 0, row_of(3, 0, g.page_bits));
    add_program(r, g, 0, {{row_of(3, 0, g.page_bits), g.plane_raw, 0x7F, 7}});
    add_raw(r, g.plane_payload, false, 1);
    add_flush(r);
    add_erase(r, 1, row_of(4, 0, g.page_bits));
    rig.replay(r);
    EXPECT_TRUE(rig.take_records().empty());
    ASSERT_FALSE(c.wakes.empty());
    EXPECT_EQ(*std::min_element(c.wakes.begin(), c.wakes.end()), 1005000u);
    rig.clock_to(1004999);
    EXPECT_TRUE(rig.take_records().empty());
    c.wakes.clear();
    rig.clock_to(1005000);  // both erases done; bank 0's program starts now
    auto recs = rig.take_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].header, 0x20u | 1u << 8);
    EXPECT_EQ(recs[1].header, 0x21u | 1u << 8);
    EXPECT_EQ(c.wakes, std::vector<uint64_t>{1205000u});
    EXPECT_FALSE(rig.ch().array().programmed(0, 3, 0, 0));
    // A late wake: the program ended at its own time, not at the wake's.
    rig.clock_to(1300000);
    recs = rig.take_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].header, 0x20u | 2u << 8);
    EXPECT_TRUE(rig.ch().array().programmed(0, 3, 0, 0));

    // A read takes 50 us from when it reaches the idle bank: its data waits.
    rig.ctx().read_data.clear();
    c.wakes.clear();
    r.clear();
    add_read(r, g, 0, row_of(3, 0, g.page_bits), 0, g.raw_chunk, 0x7F);
    add_depkt(r, 0, 1, g.chunk);
    rig.replay(r);
    EXPECT_TRUE(rig.ctx().read_data.empty());
    EXPECT_EQ(c.wakes, std::vector<uint64_t>{1350000u});
    rig.clock_to(1349999);
    EXPECT_TRUE(rig.ctx().read_data.empty());
    rig.clock_to(1350000);
    EXPECT_EQ(rig.ctx().read_data, std::vector<uint8_t>(g.chunk, 0));

    // A throttled program register slows the next program down.
    c.write(148, 40000, WriteOrigin::mmio);  // 400 us
    c.wakes.clear();
    r.clear();
    add_program(r, g, 0, {{row_of(3, 1, g.page_bits), g.plane_raw, 0x7F, 7}});
    add_raw(r, g.plane_payload, false, 1);
    add_flush(r);
    rig.replay(r);
    EXPECT_EQ(c.wakes, std::vector<uint64_t>{1750000u});
    rig.clock_to(1749999);
    EXPECT_TRUE(rig.take_records().empty());
    rig.clock_to(1750000);
    EXPECT_EQ(rig.take_records().size(), 1u);
}

}  // namespace

namespace {

// Strict checks reported as driver faults: commands only the ring may send,
// written directly, are ignored; ring writes to read-only registers change
// nothing; rows outside the part's blocks (small card: one LUN of 4096
// blocks) are refused (the command completes having done nothing).
TEST(NandStrict, RingOnlyReadOnlyAndRowChecks)
{
    struct Case {
        const char* name;
        void (*act)(Rig&);
        const char* fault;
    };
    const Case cases[] = {
        {"flush written directly", [](Rig& r) { r.ctx().write(3340, 0x37, WriteOrigin::mmio); },
         "through the ring only"},
        {"bank command written directly", [](Rig& r) { r.ctx().write(400, bank_word(0, 11, true), WriteOrigin::mmio); },
         "through the ring only"},
        {"packetizer command written directly",
         [](Rig& r) { r.ctx().write(768, length_cmd(1, 1, 8, true), WriteOrigin::mmio); }, "through the ring only"},
        {"ring write to the data-pad count", [](Rig& r) { r.ctx().write(212, 3, WriteOrigin::ring); }, "read-only"},
        {"ring write to a bank's completed tag", [](Rig& r) { r.ctx().write(4, 9, WriteOrigin::ring); }, "read-only"},
        {"erase past the part's blocks",
         [](Rig& r) {
             std::vector<RingEntry> ring;
             add_erase(ring, 0, row_of(4096, 0, r.geo().page_bits));
             r.replay(ring);
         },
         "outside the part"},
        {"read past the part's blocks",
         [](Rig& r) {
             std::vector<RingEntry> ring;
             add_read(ring, r.geo(), 0, row_of(5000, 0, r.geo().page_bits), 0, r.geo().raw_chunk, 0x7F);
             add_depkt_bytes(ring, 0, r.geo().chunk);
             r.replay(ring);
             EXPECT_EQ(r.ctx().read_data.size(), r.geo().chunk) << "the stream keeps its length";
         },
         "outside the part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.act(rig);
        ASSERT_EQ(rig.ctx().faults.size(), 1u);
        EXPECT_NE(rig.ctx().faults[0].find(c.fault), std::string::npos) << rig.ctx().faults[0];
        EXPECT_EQ(rig.ctx().read(212), rig.geo().data_pads);
        if (std::string(c.fault) != "outside the part") {
            EXPECT_EQ(rig.ctx().read(0) | rig.ctx().read(4), 0u);
            EXPECT_TRUE(rig.take_records().empty()) << "nothing ran";
        }
        EXPECT_EQ(rig.ch().array().erase_count(0, 4096), 0u);
    }
}

}  // namespace
