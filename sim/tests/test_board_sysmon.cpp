// The system monitor and its alarm windows, the power alert of message
// boards, the PCIe status registers, the PDI status and the NOR window, all
// through the register page as the driver reaches them.
#include <gtest/gtest.h>

#include "sim/board/nor.h"
#include "sim/tests/support/board_rig.h"
#include "talvex/le_bytes.h"

namespace talvex::sim::test {
namespace {

using board::Reading;

TEST(BoardSysmon, PowerOnReadingsAreThoseOfAHealthyCard)
{
    BoardRig rig;
    // The low half is the present die code; the high half keeps the highest one seen.
    EXPECT_EQ(rig.reg(1296) & 0xFFFF, 40700u);
    EXPECT_EQ(rig.reg(1300), 21845u);
    EXPECT_EQ(rig.reg(1304), 54613u);
    uint32_t cap = rig.reg(1360);
    // The same limits that the driver programs as the capacitor window further down, so a new card
    // starts inside it.
    EXPECT_TRUE(cap >= 20928 && cap <= 27136) << cap;
    EXPECT_EQ(rig.reg(1308), 0xC7B4B5C0u) << "alarm code of 85 C";
    EXPECT_NE(rig.reg(1852) & (1u << 3), 0u) << "power good";
    EXPECT_NE(rig.reg(1852) & (1u << 31), 0u) << "clock manager locked";
    EXPECT_TRUE(rig.records().empty());
}

// An alarm is raised by the step from inside to outside, not by being outside. records() hands
// over what came in since the last call, so every check also clears the way for the next.
TEST(BoardSysmon, ACrossedWindowRaisesItsRecordAndStatusBitsOnlyOnLeaving)
{
    struct Case {
        Reading reading;
        uint16_t inside, outside;
        uint32_t bit;
    } cases[] = {
        {Reading::core, 21845, 20700, board::alarm_core},  // under 20753
        {Reading::core, 21845, 23000, board::alarm_core},  // over 22937
        {Reading::aux, 54613, 51000, board::alarm_aux},
        {Reading::aux, 54613, 57400, board::alarm_aux},
        {Reading::die, 40700, 35000, board::alarm_temperature},  // below 0 C
        {Reading::die, 40700, 47000, board::alarm_temperature},  // above the 85 C alarm code
        {Reading::capacitor, 24000, 0, 0},  // window 0..65535: never
    };
    for (const Case& c : cases) {
        // A new rig for each case, so no alarm still standing from one case can hide the next.
        BoardRig rig;
        board::Board& b = rig.board();
        b.set_reading(c.reading, c.inside);
        EXPECT_TRUE(rig.records().empty());
        b.set_reading(c.reading, c.outside);
        std::vector<uint32_t> want;
        // A record is 0x5E with the alarm's bit added. A bit of 0 marks the case whose window
        // covers every code and must stay quiet.
        if (c.bit) want.push_back(0x5E | c.bit);
        EXPECT_EQ(rig.records(), want) << int(c.reading) << " " << c.outside;
        // One code further out in the same direction, 20700 to 20699 or 23000 to 23001, so the
        // window is not crossed again.
        b.set_reading(c.reading, c.outside + (c.outside > c.inside ? 1 : -1));
        EXPECT_TRUE(rig.records().empty()) << "still outside: no new record";
        b.set_reading(c.reading, c.inside);
        EXPECT_TRUE(rig.records().empty()) << "back inside: no record";
        b.set_reading(c.reading, c.outside);
        EXPECT_EQ(rig.records(), want) << "leaving again raises again";
    }
}

TEST(BoardSysmon, ExtremesFollowTheReadingsSoARealAlarmShows)
{
    BoardRig rig;
    board::Board& b = rig.board();
    // A short dip and then back to normal: the present value no longer shows it, the extremes
    // must.
    b.set_reading(Reading::core, 20500);
    b.set_reading(Reading::core, 21845);
    b.set_reading(Reading::aux, 57000);
    uint32_t core_ext = rig.reg(1372), aux_ext = rig.reg(1376);
    EXPECT_EQ(core_ext & 0xFFFF, 20500u) << "lowest core code";
    // The highest code keeps its upper ten bits in bits 22 to 31, so it is exact to 64 codes:
    // 21845 >> 6 is 341.
    EXPECT_EQ(core_ext >> 22, 21845u >> 6) << "highest core, 10 bits";
    EXPECT_EQ(aux_ext >> 22, 57000u >> 6);
    b.set_reading(Reading::die, 52000);  // over 125 C
    EXPECT_EQ(rig.reg(1296) >> 16, 52000u) << "highest die code";
    b.set_reading(Reading::die, 41000);
    EXPECT_EQ(rig.reg(1296) >> 16, 52000u);
    EXPECT_EQ(rig.reg(1296) & 0xFFFF, 41000u);
}

TEST(BoardSysmon, OverTemperatureAndProgrammedWindows)
{
    BoardRig rig;
    board::Board& b = rig.board();
    // 90 C alarm programmed by the driver: 0xC7B4B840.
    rig.set_reg(1308, 0xC7B4B840);
    // The low half of the programmed value is the alarm code: 0xB840 is 47168, which 47500
    // exceeds.
    b.set_reading(Reading::die, 47500);  // about 92 C: over the 90 C alarm
    EXPECT_EQ(rig.records(), std::vector<uint32_t>{0x5E | board::alarm_temperature});
    // The 90 C alarm is still standing and is not repeated, so the over-temperature record comes
    // alone.
    b.set_reading(Reading::die, 51800);  // past 125 C
    EXPECT_EQ(rig.records(), std::vector<uint32_t>{0x5E | board::alarm_over_temperature});
    // The alarm sets past 125 C but clears under 120 C. A dip to 51500 does not clear it, so the
    // return to 51800 is no new crossing; after 51000 it is.
    b.set_reading(Reading::die, 51500);  // between 120 and 125 C: the alarm holds
    b.set_reading(Reading::die, 51800);
    EXPECT_TRUE(rig.records().empty());
    b.set_reading(Reading::die, 51000);  // under 120 C: cleared
    b.set_reading(Reading::die, 51800);
    EXPECT_EQ(rig.records(), std::vector<uint32_t>{0x5E | board::alarm_over_temperature});

    // Capacitor window as the driver programs it, lower first.
    rig.set_reg(1356, 20928);
    rig.set_reg(1352, 27136);
    EXPECT_TRUE(rig.records().empty()) << "24,000 lies inside";
    b.set_reading(Reading::capacitor, 19000);
    EXPECT_EQ(rig.records(), std::vector<uint32_t>{0x5E | board::alarm_capacitor_low});
    // The reading jumps from below the window to above it without stopping inside. Low and high
    // are separate alarms, so this still counts as leaving.
    b.set_reading(Reading::capacitor, 30000);
    EXPECT_EQ(rig.records(), std::vector<uint32_t>{0x5E | board::alarm_capacitor_high});
    // While the driver handles an alarm (1280 bit 24) none is posted; a
    // window left meanwhile is latched and raised once the source is unmasked.
    rig.set_reg(1280, 1u << 24);
    b.set_reading(Reading::core, 20000);
    EXPECT_TRUE(rig.records().empty());
    // Writing other bits of the register must not release the record while bit 24 remains set.
    rig.set_reg(1280, 1u << 24 | 1);
    EXPECT_TRUE(rig.records().empty()) << "still masked";
    rig.set_reg(1280, 0);
    EXPECT_EQ(rig.records(), std::vector<uint32_t>{0x5E | board::alarm_core});
    // A second unmasking finds the latch empty, although the core reading is still outside its
    // window.
    rig.set_reg(1280, 0);
    EXPECT_TRUE(rig.records().empty()) << "raised once";
}

TEST(BoardSysmon, EachPipelineHasItsOwnWindowsOnTheOneDie)
{
    BoardRig rig("dual", "standard", 2);
    board::Board& b = rig.board();
    rig.set_reg(1308, 0xC7B4B840, 1);  // pipeline 1 alarms at 90 C, pipeline 0 at 85 C
    // Pipeline 0 keeps its power-on alarm code 0xB5C0 = 46528 and pipeline 1 now has 0xB840 =
    // 47168, so 47000 is over the first and under the second.
    b.set_reading(Reading::die, 47000);  // between the two
    EXPECT_EQ(rig.records(0), std::vector<uint32_t>{0x5E | board::alarm_temperature});
    EXPECT_TRUE(rig.records(1).empty());
    EXPECT_EQ(rig.reg(1296, 1) & 0xFFFF, 47000u) << "both pipelines read the same die";
    // Neither pipeline changed its core window, so 23000 is over the 22937 limit of both.
    b.set_reading(Reading::core, 23000);
    EXPECT_EQ(rig.records(0), std::vector<uint32_t>{0x5E | board::alarm_core});
    EXPECT_EQ(rig.records(1), std::vector<uint32_t>{0x5E | board::alarm_core});
    // The power alert belongs to the master pipeline.
    rig.set_reg(3072, 1, 0);
    // The alert is switched on in both pipelines, so the silence of pipeline 1 is not for want of
    // enabling.
    rig.set_reg(3072, 1, 1);
    MailboxClient mb(*rig.card);
    ASSERT_TRUE(mb.request({1}, 32, 0, {0xE8, 0x03, 0, 0, 0x84, 0x03, 0, 0}, true));  // 1,000 mW
    EXPECT_EQ(rig.records(0), std::vector<uint32_t>{0x62});
    EXPECT_TRUE(rig.records(1).empty());
}

TEST(BoardSysmon, PowerAlertOfAMessageBoardFollowsItsPowerLimit)
{
    BoardRig rig;
    board::Board& b = rig.board();
    MailboxClient mb(*rig.card);
    b.set_power(12000, 1000);  // 12 W
    rig.set_reg(3076, 1);
    rig.set_reg(3072, 1);
    EXPECT_TRUE(rig.records().empty());
    // The draw of 12,000 mV times 1,000 mA equals this limit. At 1,100 mA it is 13.2 W, and the
    // one record expected below is the alert for that.
    ASSERT_TRUE(mb.request({1}, 32, 0, {0xE0, 0x2E, 0, 0, 0x7C, 0x2E, 0, 0}, true));  // 12,000 mW
    b.set_power(12000, 1100);
    EXPECT_EQ(rig.records(), std::vector<uint32_t>{0x62});
    EXPECT_NE(rig.reg(1852) & (1u << 14), 0u);
    rig.set_reg(3076, 1);
    EXPECT_EQ(rig.records(), std::vector<uint32_t>{0x62}) << "re-armed while still over: alert again";
}

TEST(BoardSysmon, PcieStatusPdiAndPowerGood)
{
    BoardRig rig("narrow");
    EXPECT_EQ(rig.reg(1312) & 0xF, 3u) << "8 GT/s";
    EXPECT_EQ(rig.reg(1312) >> 4 & 0x3F, 2u) << "x2";
    rig.board().set_link_status(1u << 20);
    EXPECT_EQ(rig.reg(1312) & ~0x3FFu, 1u << 20) << "MSI mode";
    // The link fields occupy the low ten bits, speed 3 and width 2 shifted by 4, and setting
    // status bits above them leaves them alone.
    EXPECT_EQ(rig.reg(1312) & 0x3FF, 3u | 2u << 4) << "link fields stay";
    rig.board().set_pci_counter(4, 17);
    // The counters are 32-bit registers in a row, so counter 4 lies 4 * 4 = 16 bytes past the
    // first.
    EXPECT_EQ(rig.reg(5136 + 16), 17u);
    EXPECT_EQ(rig.reg(2176), 0u) << "PDI port present, off, nothing received";
    rig.board().set_power_good(false);
    EXPECT_EQ(rig.reg(1852) & (1u << 3), 0u);
}

// NOR window: word address, data, strobes of nine writes.
struct NorHost {
    BoardRig& rig;
    void on() { rig.set_reg(5128, 1); }
    void off()
    {
        // The address goes back to 0 before the window is switched off.
        rig.set_reg(5120, 0);
        rig.set_reg(5128, 0);
    }
    uint16_t read(uint32_t word)
    {
        rig.set_reg(5120, word);
        // The value 5 keeps the enable bit and holds the read strobe. The data is taken before the
        // write of 1 ends the strobe, so that order must stay.
        for (int i = 0; i < 9; i++) rig.set_reg(5128, 5);
        uint16_t v = uint16_t(rig.reg(5124));
        rig.set_reg(5128, 1);
        return v;
    }
    void write(uint32_t word, uint16_t v)
    {
        // Address and data are set up before the strobe; 3 is the enable bit with the write
        // strobe.
        rig.set_reg(5120, word);
        rig.set_reg(5124, v);
        for (int i = 0; i < 9; i++) rig.set_reg(5128, 3);
        rig.set_reg(5128, 1);
    }
};

TEST(BoardNor, FirmwareRecordIdentifierEraseAndProgram)
{
    BoardRig rig;
    NorHost nor{rig};
    nor.on();
    // The record's place is a byte offset while the window counts 16-bit words. The 84 words give
    // 168 bytes, low byte first.
    uint32_t base = board::nor_version_record / 2;
    std::vector<uint8_t> rec;
    for (uint32_t k = 0; k < 84; k++) {
        uint16_t w = nor.read(base + k);
        rec.push_back(uint8_t(w));
        rec.push_back(uint8_t(w >> 8));
    }
    auto u32 = [&](size_t at) { return le::get32(&rec[at]); };
    EXPECT_EQ(u32(0), 0xCAFED00Du);
    EXPECT_EQ(u32(8), 7u);
    EXPECT_EQ(u32(12), 1u);
    EXPECT_GE(u32(32), 2025u) << "year";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rec[40])), "talvex-sim controller");

    nor.write(0, 0x90);
    EXPECT_EQ(nor.read(1), 0x891C) << "device code";
    // After the identifier command the part answers with codes instead of its contents; 0xFF
    // returns it to reading the array. The same write follows the program and erase commands
    // below.
    nor.write(0, 0xFF);
    EXPECT_EQ(nor.read(0x10), 0xFFFF) << "erased";

    // Buffered program of two words in the second main block, AND semantics.
    uint32_t at = 0x40000 / 2;
    nor.write(at, 0xE8);
    EXPECT_NE(nor.read(at) & 0x80, 0) << "ready for the count";
    // The count is one less than the number of words, so 1 announces two. The data follows, and
    // 0xD0 starts the programming.
    nor.write(at, 1);
    nor.write(at, 0x1234);
    nor.write(at + 1, 0xABCD);
    nor.write(at, 0xD0);
    // Bit 7 is ready, and bits 4 and 5 report program and erase errors.
    EXPECT_EQ(nor.read(at) & 0xB0, 0x80) << "status: ready, no error";
    nor.write(at, 0xFF);
    EXPECT_EQ(nor.read(at), 0x1234);
    EXPECT_EQ(nor.read(at + 1), 0xABCD);

    // Lock the block: the erase fails with 0x02; unlock and it succeeds.
    nor.write(at, 0x60);
    nor.write(at, 0x01);
    nor.write(at, 0x20);
    nor.write(at, 0xD0);
    // 0x20 is the erase error and 0x02 says the block is locked.
    EXPECT_EQ(nor.read(at) & 0x22, 0x22);
    // Error bits stay set until 0x50 clears them. Without this the check after the second erase
    // would still see the first failure.
    nor.write(at, 0x50);
    nor.write(at, 0x60);
    nor.write(at, 0xD0);
    nor.write(at, 0x20);
    nor.write(at, 0xD0);
    EXPECT_EQ(nor.read(at) & 0x22, 0);
    nor.write(at, 0xFF);
    EXPECT_EQ(nor.read(at), 0xFFFF);
    // 0xD00D is the low word of the record's opening 0xCAFED00D, read straight from the array.
    EXPECT_EQ(nor.read(base), 0xD00D) << "the record's block was not touched";
    nor.off();
}

}  // namespace
}  // namespace talvex::sim::test
