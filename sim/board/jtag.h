// The FPGA's JTAG port (2048 enable, 2052 TCK, 2056 TMS, 2060 TDI, 2064 TDO)
// and the scan chain behind it: an IEEE 1149.1 TAP clocked on TCK's rising
// edge, with two devices. Nearest TDO a one-instruction companion part
// (6-bit IR, always bypass), then the FPGA (20-bit IR) whose configuration
// memory holds the image a player shifts in. What the FPGA accepts and how it
// answers is sim/README.md's "JTAG".
#pragma once
#include <cstdint>
#include <vector>

namespace talvex::sim::board {

class Jtag {
public:
    // The FPGA's instructions (20 bits); any other value selects its bypass bit.
    enum : uint32_t {
        ir_idcode = 0x00001,
        ir_erase = 0x00002,
        ir_program = 0x00003,
        ir_verify = 0x00004,
        ir_done = 0x00005,
        ir_bypass = 0xFFFFF,
    };
    static constexpr uint32_t idcode = 0xF5059093;
    static constexpr unsigned fpga_ir_bits = 20, companion_ir_bits = 6;
    static constexpr uint32_t max_image_words = 1u << 20;

    void write_reg(uint32_t reg, uint32_t value);
    uint32_t read_reg(uint32_t reg) const;

    // Inspection and faults (tests).
    const std::vector<uint32_t>& image() const { return image_; }
    bool configured() const { return configured_; }
    // The next `n` verify read-outs come back with bit 0 flipped.
    void fail_verify(unsigned n) { verify_faults_ = n; }

private:
    void clock(bool tms, bool tdi);
    void capture_ir();
    void capture_dr();
    void update_ir();
    void update_dr();

    bool enabled_ = false, tck_ = false, tms_ = false, tdi_ = false;
    uint8_t state_ = 0;  // Test-Logic-Reset
    std::vector<uint8_t> shift_;  // the selected chain, index 0 nearest TDO
    uint32_t instruction_ = ir_idcode;
    std::vector<uint32_t> image_;
    bool erased_ = false, configured_ = false, sequence_error_ = false;
    uint32_t read_index_ = 0;
    unsigned verify_faults_ = 0;
};

}  // namespace talvex::sim::board
