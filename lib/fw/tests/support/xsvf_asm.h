// A small XSVF assembler for tests: commands in, image bytes out (numbers
// big-endian, values right-aligned in their byte count, as the format has them).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace talvex::test {

class xsvf_asm {
public:
    enum : uint8_t {
        XCOMPLETE,
        XTDOMASK,
        XSIR,
        XSDR,
        XRUNTEST,
        XREPEAT = 7,
        XSDRSIZE,
        XSDRTDO,
        XSETSDRMASKS,
        XSDRINC,
        XSDRB,
        XSDRC,
        XSDRE,
        XSDRTDOB,
        XSDRTDOC,
        XSDRTDOE,
        XSTATE,
        XENDIR,
        XENDDR,
        XSIR2,
        XCOMMENT,
        XWAIT,
    };
    xsvf_asm& raw(std::vector<uint8_t> b);
    xsvf_asm& complete();
    xsvf_asm& sir(uint32_t bits, uint64_t value);
    xsvf_asm& sdrsize(uint32_t bits);
    xsvf_asm& tdomask(uint64_t mask);
    xsvf_asm& sdr(uint64_t tdi);
    xsvf_asm& sdrtdo(uint64_t tdi, uint64_t tdo);
    xsvf_asm& runtest(uint32_t us);
    xsvf_asm& repeat(uint8_t n);
    xsvf_asm& state(uint8_t s);
    xsvf_asm& enddr(uint8_t v);
    xsvf_asm& endir(uint8_t v);
    xsvf_asm& comment(const std::string& text);
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void number(uint64_t v, unsigned bytes);
    std::vector<uint8_t> bytes_;
    uint32_t sdr_bytes_ = 0;
};

// Images for the simulated card's chain (a 6-bit bypass part nearest TDO,
// then the FPGA with its 20-bit instructions): identify, erase, program the
// words, verify them and start up; or verify only.
std::vector<uint8_t> fpga_program_image(const std::vector<uint32_t>& words, uint8_t verify_repeat = 0);
std::vector<uint8_t> fpga_verify_image(const std::vector<uint32_t>& words, uint8_t repeat = 0, uint32_t run_test = 0);

}  // namespace talvex::test
