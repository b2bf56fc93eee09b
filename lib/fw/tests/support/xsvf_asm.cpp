/*
 * Builds XSVF images in memory for tests. Each command method appends its command byte and
 * operands to bytes_ and returns the object, so calls chain. sdrsize has to come before tdomask,
 * sdr and sdrtdo, which write as many bytes as it last set. The two image functions chain these
 * calls into whole programs for a two-part chain.
 */
#include "lib/fw/tests/support/xsvf_asm.h"

namespace talvex::test {

namespace {
enum : uint32_t { IR_IDCODE = 1, IR_ERASE = 2, IR_PROGRAM = 3, IR_VERIFY = 4, IR_DONE = 5 };
// 26 is 6 bypass instruction bits plus 20 for the FPGA; 33 is one bypass data bit plus a 32-bit
// word.
constexpr uint32_t kIrBits = 26, kDrBits = 33;
// The bypass bit comes out first, as bit 0, so words sit one bit up and the mask leaves bit 0 out.
constexpr uint64_t kIdcodeChain = uint64_t(0xF5059093) << 1, kWordMask = 0x1FFFFFFFEull;
uint64_t ir(uint32_t fpga) { return uint64_t(fpga) << 6 | 0x3F; }  // the other part stays in bypass
}  // namespace

void xsvf_asm::number(uint64_t v, unsigned bytes)
{
    // Beyond eight bytes the value is padded with zeros, as shifting 64 bits or more is undefined.
    for (unsigned i = bytes; i-- > 0;) bytes_.push_back(uint8_t(i < 8 ? v >> (8 * i) : 0));
}

xsvf_asm& xsvf_asm::raw(std::vector<uint8_t> b)
{
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
}
xsvf_asm& xsvf_asm::complete() { return raw({XCOMPLETE}); }
xsvf_asm& xsvf_asm::sir(uint32_t bits, uint64_t value)
{
    bytes_.push_back(XSIR);
    number(bits, 1);
    number(value, (bits + 7) / 8);
    return *this;
}
xsvf_asm& xsvf_asm::sdrsize(uint32_t bits)
{
    bytes_.push_back(XSDRSIZE);
    number(bits, 4);
    sdr_bytes_ = (bits + 7) / 8;
    return *this;
}
xsvf_asm& xsvf_asm::tdomask(uint64_t mask)
{
    bytes_.push_back(XTDOMASK);
    number(mask, sdr_bytes_);
    return *this;
}
xsvf_asm& xsvf_asm::sdr(uint64_t tdi)
{
    bytes_.push_back(XSDR);
    number(tdi, sdr_bytes_);
    return *this;
}
xsvf_asm& xsvf_asm::sdrtdo(uint64_t tdi, uint64_t tdo)
{
    bytes_.push_back(XSDRTDO);
    number(tdi, sdr_bytes_);
    number(tdo, sdr_bytes_);
    return *this;
}
xsvf_asm& xsvf_asm::runtest(uint32_t us)
{
    bytes_.push_back(XRUNTEST);
    number(us, 4);
    return *this;
}
xsvf_asm& xsvf_asm::repeat(uint8_t n) { return raw({XREPEAT, n}); }
xsvf_asm& xsvf_asm::state(uint8_t s) { return raw({XSTATE, s}); }
xsvf_asm& xsvf_asm::enddr(uint8_t v) { return raw({XENDDR, v}); }
xsvf_asm& xsvf_asm::endir(uint8_t v) { return raw({XENDIR, v}); }
xsvf_asm& xsvf_asm::comment(const std::string& text)
{
    bytes_.push_back(XCOMMENT);
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return *this;
}

std::vector<uint8_t> fpga_program_image(const std::vector<uint32_t>& words, uint8_t verify_repeat)
{
    xsvf_asm a;
    a.comment("program").repeat(0).endir(0).enddr(0).runtest(0);
    a.sir(kIrBits, ir(IR_IDCODE)).sdrsize(kDrBits).tdomask(kWordMask).sdrtdo(0, kIdcodeChain);
    // The run time is set before the erase instruction, so the player waits after that scan, and
    // is cleared for the next.
    a.runtest(100000).sir(kIrBits, ir(IR_ERASE)).runtest(0);
    // A zero mask lets the programming scans pass, though the player still compares them with the
    // IDCODE value.
    a.sir(kIrBits, ir(IR_PROGRAM)).tdomask(0);
    for (uint32_t w : words) a.sdr(uint64_t(w) << 1);
    auto verify = fpga_verify_image(words, verify_repeat, verify_repeat ? 100 : 0);
    // Left in, it would end the play before the IR_DONE instruction.
    verify.pop_back();  // its XCOMPLETE
    a.raw(verify);
    a.sir(kIrBits, ir(IR_DONE)).complete();
    return a.bytes();
}

std::vector<uint8_t> fpga_verify_image(const std::vector<uint32_t>& words, uint8_t repeat, uint32_t run_test)
{
    xsvf_asm a;
    a.repeat(repeat).runtest(0).sir(kIrBits, ir(IR_VERIFY)).sdrsize(kDrBits).tdomask(kWordMask).runtest(run_test);
    for (uint32_t w : words) a.sdrtdo(0, uint64_t(w) << 1);
    a.runtest(0).complete();
    return a.bytes();
}

}  // namespace talvex::test
