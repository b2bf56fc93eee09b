// The programming ports from the hardware's side, driven pin by pin and byte
// by byte as the hardware description gives them: the JTAG chain's TAP and
// FPGA configuration, and the PDI part's key, REPEAT reading, NVM busy and
// lock bits.
#include <gtest/gtest.h>

#include "sim/tests/support/board_rig.h"

using namespace talvex::sim;
using namespace talvex::sim::test;

namespace {

// A bare JTAG master on 2048-2064: TMS/TDI then a rising TCK edge.
struct JtagHost {
    BoardRig& rig;
    void clock(bool tms, bool tdi = false)
    {
        rig.set_reg(2056, tms);
        rig.set_reg(2060, tdi);
        rig.set_reg(2052, 0);
        rig.set_reg(2052, 1);
    }
    void reset()
    {
        for (int i = 0; i < 6; i++) clock(true);
        clock(false);  // Run-Test/Idle
    }
    // From Run-Test/Idle through a shift of `bits` bits and back; returns what came out.
    uint64_t shift(bool ir, uint64_t value, unsigned bits)
    {
        clock(true);
        if (ir) clock(true);
        clock(false);  // Capture
        clock(false);  // Shift
        uint64_t out = 0;
        for (unsigned i = 0; i < bits; i++) {
            rig.set_reg(2060, value >> i & 1);
            rig.set_reg(2052, 0);
            out |= uint64_t(rig.reg(2064) & 1) << i;
            rig.set_reg(2056, i + 1 == bits);
            rig.set_reg(2052, 1);
        }
        clock(true);  // Update
        clock(false);  // Run-Test/Idle
        return out;
    }
    uint64_t instruction(uint32_t fpga) { return shift(true, uint64_t(fpga) << 6 | 0x3F, 26); }
};

TEST(BoardJtag, TheChainIdentifiesProgramsAndReadsBack)
{
    BoardRig rig;
    JtagHost j{rig};
    rig.set_reg(2048, 1);
    j.reset();
    EXPECT_EQ(j.instruction(1) & 0x3, 1u) << "IR capture 01";
    EXPECT_EQ(j.shift(false, 0, 33), uint64_t(board::Jtag::idcode) << 1) << "bypass bit, then the code";
    // Programming without an erase is refused and shows in the IR capture.
    j.instruction(3);
    j.shift(false, uint64_t(0x1234) << 1, 33);
    EXPECT_TRUE(rig.board().fpga_image().empty());
    EXPECT_NE(j.instruction(2) >> 6 & 8, 0u) << "sequence error";
    j.instruction(3);
    for (uint32_t w : {0xCAFEF00Du, 0x01020304u}) j.shift(false, uint64_t(w) << 1, 33);
    j.instruction(4);
    EXPECT_EQ(j.shift(false, 0, 33) >> 1, 0xCAFEF00Du);
    EXPECT_EQ(j.shift(false, 0, 33) >> 1, 0x01020304u);
    j.instruction(5);
    EXPECT_TRUE(rig.board().fpga_configured());
    EXPECT_EQ(rig.board().fpga_image(), (std::vector<uint32_t>{0xCAFEF00D, 0x01020304}));
    // A disabled port does not clock.
    rig.set_reg(2048, 0);
    j.reset();
    rig.set_reg(2048, 1);
    j.instruction(2);
    EXPECT_EQ(rig.board().fpga_image().size(), 0u) << "erased once enabled again";
}

struct PdiHost {
    BoardRig& rig;
    void send(std::initializer_list<uint8_t> bytes)
    {
        for (uint8_t b : bytes) rig.set_reg(2180, b);
    }
    void send32(uint32_t v) { send({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
    uint8_t receive()
    {
        EXPECT_EQ(rig.reg(2176) & 2, 2u) << "a byte waits";
        return uint8_t(rig.reg(2180));
    }
    void sts(uint32_t a, uint8_t v) { send({0x4C}), send32(a), send({v}); }
    uint8_t lds(uint32_t a) { return send({0x0C}), send32(a), receive(); }
    void on(bool key_ok = true)
    {
        rig.set_reg(2176, 0x300);
        send({0xC2, 0, 0xC1, 0x59, 0xE0, 0xFF, 0x88, 0xD8, 0xCD, 0x45, 0xAB, 0x89, uint8_t(key_ok ? 0x12 : 0x13)});
    }
    void wait_idle()
    {
        for (int i = 0; i < 10 && (lds(0x010001CF) & 0x80); i++) {}
    }
};

TEST(BoardPdi, KeyRepeatPageWriteAndLock)
{
    BoardRig rig;
    PdiHost p{rig};
    p.on(false);
    p.send({0x80});
    EXPECT_EQ(p.receive(), 0) << "a wrong key leaves NVM programming closed";
    rig.set_reg(2176, 0);
    p.on();
    p.send({0x80});
    EXPECT_EQ(p.receive(), 2) << "NVMEN";
    // Page buffer: REPEAT n - 1 and n stores; then the page write with one store.
    p.sts(0x010001CA, 0x23);
    p.send({0x6B}), p.send32(0x800000);
    p.send({0xA1, 2, 0, 0x64, 0x11, 0x22, 0x33});
    p.sts(0x010001CA, 0x25);
    p.send({0x6B}), p.send32(0x800000);
    p.send({0xA1, 0, 0, 0x64, 0x55});
    EXPECT_EQ(p.lds(0x010001CF), 0x80) << "busy after the page write";
    p.wait_idle();
    EXPECT_EQ(rig.board().mcu_memory(0x800000, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0xFF}));
    // Reads answer in the space their command names.
    p.sts(0x010001CA, 0x43);
    EXPECT_EQ(p.lds(0x800001), 0x22);
    p.sts(0x010001CA, 0x07);
    EXPECT_EQ(p.lds(0x800001), 0x00);
    // Lock bits cleared: the part refuses page writes until a chip erase.
    p.sts(0x010001CA, 0x4C);
    p.sts(0x8F0027, 0xFC);
    p.wait_idle();
    p.sts(0x010001CA, 0x25);
    p.send({0x6B}), p.send32(0x800200);
    p.send({0xA1, 0, 0, 0x64, 0x55});
    p.wait_idle();
    EXPECT_EQ(rig.board().mcu_memory(0x800000, 1)[0], 0x11) << "a locked part keeps its flash";
    p.sts(0x010001CA, 0x40);
    p.sts(0x010001CB, 1);
    p.wait_idle();
    EXPECT_EQ(rig.board().mcu_memory(0x800000, 1)[0], 0xFF);
    EXPECT_EQ(rig.board().mcu_memory(0x8F0027, 1)[0], 0xFF) << "chip erase clears the lock";
}

}  // namespace
