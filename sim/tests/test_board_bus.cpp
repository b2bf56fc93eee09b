// The board's two-wire bus driven bit by bit through register 4112, as the
// hardware description defines it: START/STOP, acknowledges, clock
// stretching, and the devices behind it (MID EEPROMs, selector, temperature
// sensor, LED controller, power monitor, adapter power controller, the
// management processor in run mode and in its boot loader).
#include <gtest/gtest.h>

#include "sim/board/mid.h"
#include "sim/tests/support/board_rig.h"

namespace talvex::sim::test {
namespace {

using board::DeviceFault;

// Byte i of the 1,024-byte EEPROM at base: device base + ((i >> 7) & 0xFE), register i & 0xFF.
uint8_t ee_dev(uint8_t base, uint32_t i) { return uint8_t(base + ((i >> 7) & 0xFE)); }

// ee_dev() picks one of four device addresses for a byte offset: for byte 300, (300 >> 7) & 0xFE =
// 2, so device 0xAA, register 44. The value written there is 300 * 7 + 3 = 2103, which is 0x37
// after the cast to a byte.
TEST(BoardBus, EepromWriteAndReadRoundTripBitByBit)
{
    BoardRig rig;
    TwiHost host(*rig.card);
    // Offsets in each of the four device pages, register 0 and 255 included.
    const uint32_t offsets[] = {0, 1, 255, 256, 300, 511, 512, 767, 768, 1023};
    for (uint32_t i : offsets) ASSERT_TRUE(host.write_reg(ee_dev(0xA8, i), uint8_t(i & 0xFF), uint8_t(i * 7 + 3))) << i;
    for (uint32_t i : offsets) {
        auto v = host.read_reg(ee_dev(0xA8, i), uint8_t(i & 0xFF));
        ASSERT_TRUE(v) << i;
        EXPECT_EQ(*v, uint8_t(i * 7 + 3)) << i;
    }
    // A 256-byte block read with a repeated START returns the page in order.
    uint8_t page[256];
    ASSERT_TRUE(host.read_block(ee_dev(0xA8, 256), 0, page, sizeof page));
    EXPECT_EQ(page[0], uint8_t(256 * 7 + 3));
    // The block starts at byte 256, so index 44 is byte 300 and index 255 is byte 511, both
    // written above. Index 1 is byte 257, which is not in the offset list.
    EXPECT_EQ(page[44], uint8_t(300 * 7 + 3));
    EXPECT_EQ(page[255], uint8_t(511 * 7 + 3));
    EXPECT_EQ(page[1], 0xFF) << "untouched bytes of a blank adapter EEPROM";

    // The written bytes are in the card image: a restarted card still has them.
    rig.card.reset();
    // The first card is destroyed before its directory is opened again, so the value read below
    // has to come from the image. `host` still refers to the destroyed card, which is why a new
    // TwiHost is needed.
    std::string error;
    rig.card = Card::open(rig.dir, hw::PciLocation{0, 1, 0, 0}, hw::InterruptMode::msi, error);
    ASSERT_TRUE(rig.card) << error;
    TwiHost again(*rig.card);
    EXPECT_EQ(again.read_reg(ee_dev(0xA8, 300), 44).value_or(0), uint8_t(300 * 7 + 3));
}

TEST(BoardBus, ControllerEepromHoldsTheFactoryMidOverTheBus)
{
    BoardRig rig;
    TwiHost host(*rig.card);
    // The 1,024 bytes are put together from four devices, 0xA0, 0xA2, 0xA4 and 0xA6, with 256
    // bytes each. They are compared with the board's own copy first, then parsed, so a parse
    // failure can be told apart from a bus failure.
    std::vector<uint8_t> block(1024);
    for (uint32_t dev = 0; dev < 4; dev++)
        ASSERT_TRUE(host.read_block(uint8_t(0xA0 + 2 * dev), 0, &block[256 * dev], 256));
    EXPECT_EQ(block, rig.board().eeprom(0xA0));
    auto sections = board::mid_parse(block);
    ASSERT_GE(sections.size(), 4u);
    EXPECT_EQ(sections[0].type, board::mid_product);
}

TEST(BoardBus, WhoAnswersAProbeDependsOnTheBoardProfile)
{
    struct Case {
        const char* profile;
        const char* variant;
        uint8_t addr;
        bool present;
    } cases[] = {
        {"small", "standard", 0xA0, true},
        {"small", "standard", 0xA6, true},
        {"small", "standard", 0xA8, true},
        {"small", "standard", 0xB0, true},
        {"small", "standard", 0xE0, true},
        {"small", "standard", 0x98, true},
        {"small", "standard", 0xC4, true},
        {"small", "standard", 0x88, true},
        {"small", "standard", 0x8A, false},
        {"small", "standard", 0x80, false},  // the message board reports power through the node tree
        {"small", "standard", 0xDE, false},
        {"small", "standard", 0x90, false},
        {"small_bus", "standard", 0x80, true},
        {"small", "no-external-power", 0xDE, true},
        {"small", "smp-boot-loader", 0x88, false},
        {"small", "smp-boot-loader", 0x8A, true},
    };
    // Profile and variant are fixed when a card is made, so each row builds its own. The last two
    // rows show the management processor changing address: in its boot loader it answers at 0x8A
    // and no longer at 0x88.
    for (const Case& c : cases) {
        BoardRig rig(c.profile, c.variant);
        TwiHost host(*rig.card);
        EXPECT_EQ(host.probe(c.addr), c.present) << c.profile << " " << c.variant << " 0x" << std::hex << int(c.addr);
    }
}

TEST(BoardBus, MissingAcknowledgeEndsTheTransactionAndTheBusRecovers)
{
    BoardRig rig;
    TwiHost host(*rig.card);
    EXPECT_FALSE(host.read_reg(0x90, 0)) << "nobody at 0x90";
    // The fallback 0xEE differs from the expected 0, so a read that gets no acknowledge cannot
    // pass as a correct value.
    EXPECT_EQ(host.read_reg(0xE0, 1).value_or(0xEE), 0) << "the selector answers after the failed transaction";
    // The selector keeps the state the host writes; its pointer survives a STOP.
    ASSERT_TRUE(host.write_reg(0xE0, 1, 0x15));
    // 0x15 comes back as 0x05: the selector does not keep bit 4.
    EXPECT_EQ(host.read_reg(0xE0, 1).value_or(0xEE), 0x05);
}

TEST(BoardBus, ClockStretchingWithinThePollLimitKeepsTransfersExact)
{
    BoardRig rig;
    TwiHost host(*rig.card);
    rig.board().set_stretch(30);
    ASSERT_TRUE(host.write_reg(0xA0 + 2, 7, 0x5A));
    EXPECT_EQ(host.read_reg(0xA2, 7).value_or(0), 0x5A);
    // max_clock_polls holds the longest stretch seen so far, so it has to be checked before the
    // far longer stretch below.
    EXPECT_GE(host.max_clock_polls, 29u);
    EXPECT_LT(host.max_clock_polls, 100u);

    // A device that holds the clock past the host's 100 polls sees none of
    // the host's bits: the host goes on (the held acknowledge reads as
    // acknowledged), nothing is written, and the bus works once the clock is
    // let go.
    rig.board().set_stretch(100000);
    host.write_reg(0xA2, 8, 0x77);
    rig.board().set_stretch(0);
    EXPECT_EQ(host.read_reg(0xA2, 7).value_or(0), 0x5A);
    // Device 0xA2 is the second 256-byte page of the EEPROM at 0xA0, so its register 8 is byte 264
    // of the array.
    EXPECT_NE(rig.board().eeprom(0xA0)[256 + 8], 0x77);
}

TEST(BoardBus, EepromWriteCycleRefusesItsAddressUntilDone)
{
    BoardRig rig;
    TwiHost host(*rig.card);
    rig.board().set_eeprom_write_busy(3);
    ASSERT_TRUE(host.write_reg(0xB0, 10, 0x42));
    // Counts refused probes: with a busy count of 3, three probes fail and the fourth is
    // acknowledged, which leaves attempts at 3. The bound of 10 turns a device that stays busy
    // into a failed check instead of an endless loop.
    int attempts = 0;
    while (!host.probe(0xB0) && attempts < 10) attempts++;
    EXPECT_EQ(attempts, 3) << "acknowledge polling sees the write cycle end";
    EXPECT_EQ(host.read_reg(0xB0, 10).value_or(0), 0x42);
}

TEST(BoardBus, DeviceFaultsSilenceOrGarbleOneDevice)
{
    BoardRig rig;
    TwiHost host(*rig.card);
    rig.board().set_device_fault(0xA0, DeviceFault::silent);
    EXPECT_FALSE(host.probe(0xA0));
    EXPECT_TRUE(host.probe(0xA8)) << "other devices still answer";
    rig.board().set_device_fault(0xA0, DeviceFault::none);
    uint8_t good[16], bad[16];
    ASSERT_TRUE(host.read_block(0xA0, 0, good, 16));
    rig.board().set_device_fault(0xA0, DeviceFault::garbage);
    // A garbling device still acknowledges, so the transfer itself succeeds and only the data give
    // it away. A silent one already fails the probe.
    ASSERT_TRUE(host.read_block(0xA0, 0, bad, 16));
    // Compared as vectors because comparing the two arrays would compare their addresses, which
    // differ whatever they hold.
    EXPECT_NE(std::vector<uint8_t>(good, good + 16), std::vector<uint8_t>(bad, bad + 16));
    rig.board().set_device_fault(0x88, DeviceFault::silent);
    EXPECT_FALSE(host.probe(0x88)) << "a silent management processor";
}

TEST(BoardBus, TemperatureSensorAndLedController)
{
    BoardRig rig("small_bus");
    TwiHost host(*rig.card);
    // The temperature is set in tenths of a degree and the fraction is cut towards zero: -125
    // gives -12, not -13. The register holds two's complement, so -12 arrives as 0xF4 and needs
    // the int8_t cast.
    rig.board().set_board_temperature(-125);  // -12.5 C reads as whole degrees
    EXPECT_EQ(int8_t(host.read_reg(0x98, 0).value_or(0)), -12);
    rig.board().set_board_temperature(455);
    EXPECT_EQ(int8_t(host.read_reg(0x98, 0).value_or(0)), 45);

    // The selector has two bits per LED, LED 0 lowest. For LED 0 the codes 0 and 1 are swapped in
    // the reported state, while 2 passes unchanged; the other LEDs report their code as written.
    // 0x5A is 01 01 10 10 in binary, so LEDs 0 to 3 hold 2, 2, 1, 1.
    struct Case {
        uint8_t selector;
        std::array<uint8_t, 4> states;
    } cases[] = {
        {0x01, {0, 0, 0, 0}},  // LED 0 written 1 is off
        {0x00, {1, 0, 0, 0}},  // ... and 0 is on
        {0xE4, {1, 1, 2, 3}},  // 3 << 6 | 2 << 4 | 1 << 2 | 0
        {0x5A, {2, 2, 1, 1}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(host.write_reg(0xC4, 5, c.selector));
        EXPECT_EQ(rig.board().led_states(), c.states) << std::hex << int(c.selector);
    }
}

// Reads a register of the power monitor at 0x80, high byte first. A failed read is reported
// without ending the test, because ASSERT macros cannot be used in a function that returns a
// value; the zeroed buffer keeps the result defined.
uint16_t read16(TwiHost& h, uint8_t reg)
{
    uint8_t b[2] = {0, 0};
    EXPECT_TRUE(h.read_block(0x80, reg, b, 2));
    return uint16_t(b[0] << 8 | b[1]);
}

TEST(BoardBus, PowerMonitorRegistersPeaksAndTheLimitAlert)
{
    BoardRig rig("small_bus");
    TwiHost host(*rig.card);
    rig.board().set_power(12100, 2000);
    EXPECT_EQ(read16(host, 4) >> 1, 12100u) << "bus mV = raw >> 1";
    // 400 units of 10 uV are 4 mV at 2 A, a shunt of 2 milliohms. At 50 A the same shunt drops 100
    // mV, or 10,000 units: the 80 mV range below stops at 8,000, the 320 mV range shows it whole.
    EXPECT_EQ(read16(host, 3), 400u) << "shunt: 10 uV units";
    EXPECT_EQ(read16(host, 6), 0u) << "no calibration yet: no current";
    // The driver's set-up: reset, configuration (gain /2: 80 mV), calibration.
    ASSERT_TRUE(host.write_bytes(0x80, {0, 0x80, 0x00}));
    ASSERT_TRUE(host.write_bytes(0x80, {0, 0x29, 0x9F}));
    ASSERT_TRUE(host.write_bytes(0x80, {22, 0x06, 0x8D}));
    // One raw unit is 40000 / 32767, about 1.22 mA, so 2 A reads as 1638 and converts back to
    // 1999. The tolerance of 2 absorbs that rounding.
    EXPECT_NEAR(int16_t(read16(host, 6)) * 40000 / 32767, 2000, 2) << "current mA";
    ASSERT_TRUE(host.write_bytes(0x80, {22, 0x03, 0x46}));
    EXPECT_NEAR(int16_t(read16(host, 6)) * 40000 / 32767, 1000, 2) << "half the calibration, half the current";
    ASSERT_TRUE(host.write_bytes(0x80, {22, 0x06, 0x8D}));
    rig.board().set_power(12100, 50000);
    EXPECT_EQ(read16(host, 3), 8000u) << "the shunt saturates at the 80 mV range";
    ASSERT_TRUE(host.write_bytes(0x80, {0, 0x39, 0x9F}));
    EXPECT_EQ(read16(host, 3), 10000u) << "320 mV range";
    ASSERT_TRUE(host.write_bytes(0x80, {0, 0x29, 0x9F}));
    // The load drops before the peak is reset, because the peak starts again from the present
    // reading and would otherwise begin at 50 A.
    rig.board().set_power(12100, 2000);
    ASSERT_TRUE(host.write_bytes(0x80, {11, 0x00, 0x01}));  // the peak starts again
    rig.board().set_power(12100, 3000);
    rig.board().set_power(12100, 1000);
    // One raw unit is about 24.4 mW, so 36,450 mW is a raw value near 1493. The product is 32 bits
    // wide and holds for raw values up to 8947.
    uint32_t peak_mw = read16(host, 11) * 480000u / 19660u;
    EXPECT_NEAR(peak_mw, 3000 * 12150 / 1000, 60) << "the power peak kept the highest reading";
    ASSERT_TRUE(host.write_bytes(0x80, {11, 0x00, 0x01}));
    EXPECT_NEAR(read16(host, 11) * 480000u / 19660u, 1000u * 12150 / 1000, 60) << "writing 1 resets the peak";

    // Limit 24,750 mW -> register 20 = (41 << 8) | 2, read back as 24,600 mW.
    ASSERT_TRUE(host.write_bytes(0x80, {20, 0x29, 0x02}));
    // The limit has steps of 600 mW: 24,750 / 600 is cut to 41, and 41 * 600 = 24,600.
    EXPECT_EQ(rig.board().power_limit_mw(), 24600u);
    rig.set_reg(3072, 1);  // power alert enabled
    // Drops the records posted so far, so that the next call returns nothing but the alert.
    rig.records();
    rig.board().set_power(12100, 2100);  // 25.5 W: over the limit
    EXPECT_EQ(rig.records(), std::vector<uint32_t>{0x62});
    EXPECT_NE(rig.reg(1852) & (1u << 14), 0u);
    rig.board().set_power(12100, 2200);
    EXPECT_TRUE(rig.records().empty()) << "one alert until re-armed";
    // The load is lowered before the alert is re-armed through register 3076, so that re-arming
    // finds power below the limit. Status bit 14 of register 1852 is then clear again.
    rig.board().set_power(12100, 1000);
    rig.set_reg(3076, 1);
    EXPECT_EQ(rig.reg(1852) & (1u << 14), 0u);
    EXPECT_TRUE(rig.records().empty()) << "re-armed below the limit: no alert";
    rig.set_reg(3072, 0);
    rig.board().set_power(12100, 2500);
    EXPECT_TRUE(rig.records().empty()) << "alert disabled";
}

TEST(BoardBus, AdapterPowerControllerReportsExternalPower)
{
    BoardRig rig("small", "no-external-power");
    TwiHost host(*rig.card);
    // Sends a four-byte command, then reads the reply in a transaction of its own; 0xDF is 0xDE
    // with the read bit set. The first three bytes are acknowledged and the last is not, which
    // tells the device to let go of the data line before STOP.
    auto query = [&] {
        EXPECT_TRUE(host.write_bytes(0xDE, {0x04, 0x00, 0x3D, 0x8F}));
        uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        host.start();
        EXPECT_TRUE(host.write_byte(0xDF));
        for (int i = 0; i < 4; i++) b[i] = host.read_byte(i < 3);
        host.stop();
        return b[3];  // least significant byte last
    };
    EXPECT_EQ(query() & 4, 0) << "no external power";
    rig.board().set_external_power(12000);
    EXPECT_EQ(query() & 4, 4);
}

TEST(BoardBus, ManagementProcessorEntersAndLeavesItsBootLoader)
{
    BoardRig rig;
    TwiHost host(*rig.card);
    EXPECT_EQ(host.read_reg(0x88, 1).value_or(0), 1) << "application version major";
    EXPECT_EQ(host.read_reg(0x88, 4).value_or(0xEE), 0) << "position 0, nothing to update";
    // This write moves the processor to its boot loader, and with it the bus address from 0x88 to
    // 0x8A. Every later transaction has to use 0x8A until the write to register 25 brings the
    // application back.
    ASSERT_TRUE(host.write_reg(0x88, 0xF0, 0));
    EXPECT_EQ(rig.board().smp_mode(), board::SmpMode::boot);
    EXPECT_FALSE(host.probe(0x88));
    ASSERT_TRUE(host.probe(0x8A));
    EXPECT_EQ(host.read_reg(0x8A, 2).value_or(0xEE), 0) << "boot loader ready";
    uint8_t v[4];
    ASSERT_TRUE(host.read_block(0x8A, 16, v, 4));
    EXPECT_EQ(v[0], 1) << "boot loader version";
    uint8_t ps[4];
    ASSERT_TRUE(host.read_block(0x8A, 17, ps, 4));
    // The page size comes low byte first, unlike the power monitor's registers. It sets the length
    // of the data transfer below.
    uint16_t page = uint16_t(ps[0] | ps[1] << 8);
    EXPECT_GE(page, 1);
    EXPECT_LE(page, 512);
    // Open, one page, close, leave.
    ASSERT_TRUE(host.write_reg(0x8A, 21, 0));
    ASSERT_TRUE(host.write_bytes(0x8A, {18, 0x00, 0x02}));
    // The first byte is register number 19; resize() keeps it and appends one page of 0xA5, so the
    // transfer is 1 + page bytes long.
    std::vector<uint8_t> data{19};
    data.resize(1 + page, 0xA5);
    ASSERT_TRUE(host.write_bytes(0x8A, data));
    ASSERT_TRUE(host.write_reg(0x8A, 20, 1));
    ASSERT_TRUE(host.write_reg(0x8A, 22, 0));
    ASSERT_TRUE(host.write_reg(0x8A, 25, 0));
    EXPECT_EQ(rig.board().smp_mode(), board::SmpMode::run);
    EXPECT_TRUE(host.probe(0x88));
    EXPECT_FALSE(host.probe(0x8A));
}

TEST(BoardBus, BothPipelinesShareOneBus)
{
    BoardRig rig("dual");
    // Each helper drives register 4112 of its own pipeline. One writes and the other reads back,
    // in both directions, and each transaction is finished before the other side starts one.
    TwiHost p0(*rig.card, 0), p1(*rig.card, 1);
    ASSERT_TRUE(p1.write_reg(0xA8, 3, 0x33));
    EXPECT_EQ(p0.read_reg(0xA8, 3).value_or(0), 0x33);
    ASSERT_TRUE(p0.write_reg(0xE0, 1, 5));
    EXPECT_EQ(p1.read_reg(0xE0, 1).value_or(0), 5);
}

}  // namespace
}  // namespace talvex::sim::test
