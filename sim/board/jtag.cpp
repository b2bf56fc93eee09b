/*
 * Turns register writes into clocks of a two-device scan chain. A rising TCK edge calls clock(),
 * which shifts first and then moves the TAP state; entering a capture state loads shift_, and
 * entering an update state acts on what was shifted in. The current instruction decides what a
 * data scan captures and stores. Programming runs erase, program words, then done; a word out of
 * order makes done fail until the next erase.
 */
#include "sim/board/jtag.h"

#include <cstddef>

namespace talvex::sim::board {

namespace {
constexpr uint32_t reg_enable = 2048, reg_tck = 2052, reg_tms = 2056, reg_tdi = 2060, reg_tdo = 2064;
// The order is that of next_state's rows, and tlr must stay 0 because state_ starts at 0.
enum : uint8_t {
    tlr,
    rti,
    sel_dr,
    cap_dr,
    shift_dr,
    exit1_dr,
    pause_dr,
    exit2_dr,
    upd_dr,
    sel_ir,
    cap_ir,
    shift_ir,
    exit1_ir,
    pause_ir,
    exit2_ir,
    upd_ir,
};
// IEEE 1149.1 transitions: next[state][tms].
constexpr uint8_t next_state[16][2] = {
    {rti, tlr},           {rti, sel_dr},        {cap_dr, sel_ir},     {shift_dr, exit1_dr},
    {shift_dr, exit1_dr}, {pause_dr, upd_dr},   {pause_dr, exit2_dr}, {shift_dr, upd_dr},
    {rti, sel_dr},        {cap_ir, tlr},        {shift_ir, exit1_ir}, {shift_ir, exit1_ir},
    {pause_ir, upd_ir},   {pause_ir, exit2_ir}, {shift_ir, upd_ir},   {rti, sel_dr},
};

void put_bits(std::vector<uint8_t>& v, uint64_t value, unsigned bits)
{
    for (unsigned i = 0; i < bits; i++) v.push_back(uint8_t(value >> i & 1));
}
uint64_t get_bits(const std::vector<uint8_t>& v, size_t from, unsigned bits)
{
    uint64_t x = 0;
    for (unsigned i = 0; i < bits && from + i < v.size(); i++) x |= uint64_t(v[from + i]) << i;
    return x;
}
}  // namespace

void Jtag::write_reg(uint32_t reg, uint32_t value)
{
    bool bit = value & 1;
    switch (reg) {
    case reg_enable: enabled_ = bit; break;
    case reg_tms: tms_ = bit; break;
    case reg_tdi: tdi_ = bit; break;
    case reg_tck:
        // TMS and TDI are sampled on the rising edge; a disabled port does not clock.
        if (enabled_ && bit && !tck_) clock(tms_, tdi_);
        // Recorded even while disabled, so enabling the port with TCK already high does not count
        // as an edge.
        tck_ = bit;
        break;
    default: break;
    }
}

uint32_t Jtag::read_reg(uint32_t reg) const
{
    if (reg == reg_tdo) return (state_ == shift_dr || state_ == shift_ir) && !shift_.empty() ? shift_[0] : 0;
    if (reg == reg_enable) return enabled_;
    return 0;
}

void Jtag::clock(bool tms, bool tdi)
{
    // Tests the state before the edge, so the last bit still shifts on the edge that leaves for
    // Exit1.
    if (state_ == shift_dr || state_ == shift_ir) {
        if (!shift_.empty()) {
            shift_.erase(shift_.begin());
            shift_.push_back(tdi);
        }
    }
    uint8_t next = next_state[state_][tms];
    state_ = next;
    switch (next) {
    case tlr: instruction_ = ir_idcode; break;
    case cap_ir: capture_ir(); break;
    case cap_dr: capture_dr(); break;
    case upd_ir: update_ir(); break;
    case upd_dr: update_dr(); break;
    default: break;
    }
}

void Jtag::capture_ir()
{
    // 1149.1: the two bits nearest TDO capture 01; the FPGA adds its state.
    shift_.clear();
    // The companion's bits go first because it sits nearest TDO. After a clean start-up the FPGA's
    // part reads 0x15: 1, plus 4 for configured, plus 16 for erased.
    put_bits(shift_, 0x01, companion_ir_bits);
    put_bits(shift_, 0x01 | (configured_ ? 4u : 0u) | (sequence_error_ ? 8u : 0u) | (erased_ ? 16u : 0u), fpga_ir_bits);
}

void Jtag::capture_dr()
{
    shift_.clear();
    shift_.push_back(0);  // the companion's bypass bit
    switch (instruction_) {
    case ir_idcode: put_bits(shift_, idcode, 32); break;
    case ir_program: put_bits(shift_, 0, 32); break;
    case ir_verify: {
        uint32_t w = read_index_ < image_.size() ? image_[read_index_] : 0xFFFFFFFF;
        // Advances once per capture, so each data scan yields the next word; loading ir_verify
        // again restarts at word 0.
        read_index_++;
        if (verify_faults_) {
            verify_faults_--;
            w ^= 1;
        }
        put_bits(shift_, w, 32);
        break;
    }
    default: shift_.push_back(0); break;  // the FPGA's bypass bit
    }
}

void Jtag::update_ir()
{
    // The first six bits of a full scan end up in the companion, so the FPGA's instruction starts
    // at index 6.
    instruction_ = uint32_t(get_bits(shift_, companion_ir_bits, fpga_ir_bits));
    switch (instruction_) {
    case ir_erase:
        image_.clear();
        erased_ = true;
        configured_ = false;
        sequence_error_ = false;
        break;
    case ir_verify: read_index_ = 0; break;
    case ir_done:
        // Start-up needs a whole, cleanly written image.
        configured_ = erased_ && !sequence_error_ && !image_.empty();
        break;
    default: break;
    }
}

void Jtag::update_dr()
{
    // 33 is the companion's bypass bit plus a 32-bit word, least significant bit first.
    if (instruction_ != ir_program || shift_.size() != 33) return;
    // Configuration memory takes words only after an erase and before start-up.
    if (!erased_ || configured_ || image_.size() >= max_image_words) {
        sequence_error_ = true;
        return;
    }
    image_.push_back(uint32_t(get_bits(shift_, 1, 32)));
}

}  // namespace talvex::sim::board
