// The PDI port (2176 control and status, 2180 data) and the controller
// microcontroller behind it: an XMEGA-class part with its PDI instruction
// decoder (LDS, STS, LD, ST, LDCS, STCS, REPEAT, KEY), its NVM controller
// (command, control A, status; page buffer, page writes and erases, fuses,
// lock bits) and its memories. What it accepts is sim/README.md's "PDI".
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

namespace talvex::sim::board {

// The part's memories and NVM controller, as PDI addresses them.
class Xmega {
public:
    static constexpr uint32_t app_base = 0x800000, app_bytes = 0x20000, boot_base = 0x820000, boot_bytes = 0x2000,
                              usig_base = 0x8E0400, usig_bytes = 0x200, fuse_base = 0x8F0020, fuse_count = 8,
                              page_bytes = 512;
    static constexpr uint32_t nvm_cmd = 0x010001CA, nvm_ctrla = 0x010001CB, nvm_status = 0x010001CF;
    Xmega();
    uint8_t load(uint32_t addr);
    void store(uint32_t addr, uint8_t v);
    void reset_nvm();  // the port switched off: the controller's state is lost
    bool locked() const { return fuses_[7] != 0xFF; }
    // Faults: the next `n` NVM operations stay busy until the port goes off.
    void stay_busy(unsigned n) { stuck_left_ = n; }

    std::vector<uint8_t> app, boot, usig;
    uint8_t fuses_[fuse_count];
    bool enabled = false;  // NVMEN
    unsigned refused = 0;  // NVM steps the part refused (wrong command, address or a locked part)

private:
    void start_busy();
    void run_ctrla();
    bool in(uint32_t addr, uint32_t base, uint32_t bytes) const { return addr >= base && addr - base < bytes; }
    uint8_t cmd_ = 0;
    std::vector<uint8_t> buffer_;
    unsigned busy_reads_ = 0;
    bool stuck_ = false;
    unsigned stuck_left_ = 0;
};

class Pdi {
public:
    explicit Pdi(bool present) : present_(present) {}
    void write_reg(uint32_t reg, uint32_t value);
    uint32_t read_reg(uint32_t reg);
    Xmega& part() { return part_; }

private:
    void byte_in(uint8_t b);
    void execute();
    void answer(uint8_t b) { rx_.push_back(b); }

    bool present_;
    bool on_ = false;
    std::deque<uint8_t> rx_;
    uint8_t last_rx_ = 0;
    // Decoder: the instruction, the operand bytes still expected, and what came.
    uint8_t op_ = 0;
    unsigned need_ = 0;
    std::vector<uint8_t> operand_;
    uint32_t ptr_ = 0;
    uint32_t repeat_ = 0;  // executions of the next LD/ST still to come after this one
    bool repeating_ = false;
    uint8_t reset_ = 0, ctrl_ = 0;
    Xmega part_;
};

}  // namespace talvex::sim::board
