// The direct NAND bus (READ ID, READ STATUS, GET/SET FEATURES, vendor bytes),
// the interface clock's configuration port and the bank reset probe, driven
// with the register words the driver writes.
#include <gtest/gtest.h>

#include "sim/nand/tests/support/rig.h"

using namespace nandtest;

namespace {

// Drives bus cycles by hand through register 6020. Register 6016 must hold 1 first, and a
// transaction runs cmd, addr, then either data bytes or a strobe before each byte read with pad.
struct Bus {
    FakePipeline& c;
    void word(uint32_t w)
    {
        c.write(6020, w | 1, WriteOrigin::mmio);  // write enable low ...
        c.write(6020, w, WriteOrigin::mmio);  // ... and high: latched
    }
    // The bank field in bits 28 and up is one-based, the byte sits in bits 16-23, and bit 5 marks
    // a command, bit 4 an address, neither a data byte: cmd(0, 0x90) sends 0x10900120.
    void cmd(uint32_t bank, uint8_t b) { word((bank + 1) << 28 | uint32_t(b) << 16 | 0x100 | 0x20); }
    void addr(uint32_t bank, uint8_t b) { word((bank + 1) << 28 | uint32_t(b) << 16 | 0x100 | 0x10); }
    void data(uint32_t bank, uint8_t b) { word((bank + 1) << 28 | uint32_t(b) << 16 | 0x100); }
    // The strobe words carry no bank, so the bank addressed by the preceding cycles is the one
    // that answers.
    void strobe()
    {
        for (int i = 0; i < 3; i++) c.write(6020, 0x100 | 2, WriteOrigin::mmio);  // held for timing
        for (int i = 0; i < 3; i++) c.write(6020, 0x100, WriteOrigin::mmio);
    }
    // Each 32-bit register from 6024 on holds four pads, lowest pad in the lowest byte: pad 5 is
    // bits 8-15 of 6028.
    uint8_t pad(uint32_t p) { return uint8_t(c.read(6024 + 4 * (p / 4)) >> (8 * (p % 4))); }
};

TEST(NandBus, ReadIdAndStatusPerPad)
{
    Rig rig;
    auto& f = rig.ch().faults();
    f.absent_pads.insert({0, 5});
    f.write_protected.insert({0, 6});
    const uint8_t* pid = rig.ch().config().part->id;
    f.id_override[{0, 2}] = {pid[0], pid[1], pid[2], pid[3], 0x00, 0, 0, 0};
    Bus bus{rig.ctx()};
    rig.ctx().write(6016, 1, WriteOrigin::mmio);
    bus.cmd(0, 0x90);
    bus.addr(0, 0x00);
    const uint8_t* id = rig.ch().config().part->id;
    const uint8_t want[8] = {id[0], id[1], id[2], id[3], id[4], 0, 0, 0};
    for (int i = 0; i < 8; i++) {
        bus.strobe();
        EXPECT_EQ(bus.pad(0), want[i]) << "byte " << i;
        EXPECT_EQ(bus.pad(7), want[i]);
        EXPECT_EQ(bus.pad(5), 0x00);  // absent
        // The override differs from the real ID in byte 4 alone, so only that byte may deviate.
        EXPECT_EQ(bus.pad(2), i == 4 ? 0x00 : want[i]);
        EXPECT_EQ(bus.pad(8), 0x00);  // no such pad
    }
    bus.cmd(0, 0x70);
    bus.strobe();
    EXPECT_EQ(bus.pad(0), 0xE0);
    // 0x60 is 0xE0 without bit 7, the status bit that a write-protected chip clears.
    EXPECT_EQ(bus.pad(6), 0x60);
    EXPECT_EQ(bus.pad(5), 0x00);
    // Bank 1 answers for itself; a bank that is not there answers nothing.
    bus.cmd(1, 0x90);
    bus.addr(1, 0x00);
    bus.strobe();
    // Pad 5 is absent on bank 0 only, so an ID byte here shows that faults are keyed by bank as
    // well as pad.
    EXPECT_EQ(bus.pad(5), 0x2C);
    bus.cmd(2, 0x90);
    bus.addr(2, 0x00);
    bus.strobe();
    EXPECT_EQ(bus.pad(0), 0x00);
    rig.ctx().write(6016, 0, WriteOrigin::mmio);
    EXPECT_TRUE(rig.ctx().faults.empty());
    bus.cmd(0, 0x70);
    EXPECT_FALSE(rig.ctx().faults.empty());  // bus disabled
}

TEST(NandBus, FeaturesRoundTripPerBankAndPad)
{
    Rig rig;
    Bus bus{rig.ctx()};
    rig.ctx().write(6016, 1, WriteOrigin::mmio);
    for (uint32_t bank = 0; bank < 2; bank++) {  // "banks 1 to the physical bank count"
        bus.cmd(bank, 0xEF);
        bus.addr(bank, 0x91);
        for (uint8_t b : {2, 0, 0, 0}) bus.data(bank, b);
    }
    bus.cmd(0, 0xEF);
    bus.addr(0, 0x01);
    for (uint8_t b : {0x14, 0, 0, 0}) bus.data(0, b);
    // Takes the first of the feature's four bytes, then strobes three more times so the transfer
    // is complete before the next command.
    auto get = [&](uint32_t bank, uint8_t feature, uint32_t pad) {
        bus.cmd(bank, 0xEE);
        bus.addr(bank, feature);
        bus.strobe();
        uint8_t v = bus.pad(pad);
        for (int i = 0; i < 3; i++) bus.strobe();
        return v;
    };
    EXPECT_EQ(get(0, 0x91, 0), 2);
    EXPECT_EQ(get(1, 0x91, 7), 2);
    EXPECT_EQ(get(0, 0x01, 3), 0x14);
    EXPECT_EQ(get(1, 0x01, 3), 0x00);  // set on bank 0 only
    EXPECT_EQ(get(0, 0x92, 0), 0x00);  // never set
    // Vendor command bytes are plain command cycles.
    bus.cmd(0, 0x5C);
    bus.cmd(0, 0xC5);
    EXPECT_TRUE(rig.ctx().faults.empty());
}

TEST(NandBus, ClockPortLocksAfterResetUnlessInjected)
{
    for (bool never : {false, true}) {
        Rig rig;
        rig.ch().faults().drp_never_locks = never;
        FakePipeline& c = rig.ctx();
        c.write(5632, 0x41, WriteOrigin::mmio);
        // Bit 23 is the reset, kept set by every port write in the loop below; bit 17 of 5644, the
        // lock, must stay low meanwhile.
        c.write(5640, 0x800000, WriteOrigin::mmio);
        EXPECT_FALSE(c.read(5644) >> 17 & 1);
        for (uint32_t a : {0x28u, 0x0Au, 0x0Bu}) {
            c.write(5640, ((a & 0x7F) | 0x180) << 16, WriteOrigin::mmio);  // read pulse
            c.write(5640, ((a & 0x7F) | 0x80) << 16, WriteOrigin::mmio);
            ASSERT_TRUE(c.read(5644) >> 16 & 1);
            // Replaces the low byte and keeps bits 8-15; for 0x28 the new low byte is 0x68. The
            // 0xFFFF mask drops the status bits, which would otherwise spill into the address
            // field at bit 16.
            uint32_t nv = ((c.read(5644) & ~0xFFu) | (0x40 + a)) & 0xFFFF;
            c.write(5640, ((a | 0x380) << 16) | nv, WriteOrigin::mmio);
            c.write(5640, ((a | 0x80) << 16) | nv, WriteOrigin::mmio);
            // Pulses a fresh read, so the comparison sees what the port stored.
            c.write(5640, ((a & 0x7F) | 0x180) << 16, WriteOrigin::mmio);
            EXPECT_EQ(c.read(5644) & 0xFFFF, nv);
        }
        // Clearing bit 23 releases the reset, and only now may the lock appear.
        c.write(5640, 0, WriteOrigin::mmio);
        EXPECT_EQ((c.read(5644) >> 17 & 1) != 0, !never);
    }
}

TEST(NandBus, BankResetReportsAbsentPadsAndAbsentBanksNeverComplete)
{
    Rig rig;
    rig.ch().faults().absent_pads.insert({1, 6});
    std::vector<RingEntry> ring;
    for (uint32_t bank = 0; bank < 4; bank++) {
        ring.push_back({0xFFFFFFFF, 404});
        // The bank field is zero-based here, unlike in the direct bus words.
        ring.push_back({bank << 28 | 0x7CFFFF2, 400});
    }
    rig.replay(ring);
    auto recs = rig.take_records();
    ASSERT_EQ(recs.size(), 3u);  // banks 2 and 3 are not there
    // The low byte is the record type and the rest its value, so this is type 0x20 with value 1.
    EXPECT_EQ(recs[0].header, 0x20u | 1u << 8);
    // Bank 1 posts this extra status record before its completion, because one of its pads did not
    // answer as ready.
    EXPECT_EQ(recs[1].header, 0x11u);
    EXPECT_EQ(recs[1].payload[0], 1u);
    EXPECT_EQ(recs[1].payload[2], 0xE000E0E0u);  // pads 4-7: pad 6 reads 0x00
    EXPECT_EQ(recs[2].header, 0x21u | 1u << 8);
    // Both counters are indexed by four bytes a bank, so offset 8 is bank 2.
    EXPECT_EQ(rig.ctx().read(512 + 8), 1u);  // submitted to bank 2 ...
    EXPECT_EQ(rig.ctx().read(8), 0u);  // ... and never completed
    // Pad status groups: all good unless injected.
    rig.ctx().write(4152, 0, WriteOrigin::mmio);
    EXPECT_EQ(rig.ctx().read(4152), 0xFFFFFFFFu);
    rig.ch().faults().failed_pad_groups = 0x2;
    // Group 1 clears bit 1, and the injected fault shows without another write to 4152.
    EXPECT_EQ(rig.ctx().read(4152), 0xFFFFFFFDu);
}

}  // namespace
