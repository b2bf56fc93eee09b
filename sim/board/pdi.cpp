/*
 * Emulates a serial programming port and the microcontroller behind it. While the port is on,
 * Pdi::write_reg() feeds data bytes to byte_in(), which gathers an instruction and its operands;
 * execute() then runs it, reaching the part through Xmega::load() and store(). Answers queue in
 * rx_ until read_reg() takes them. To program, a host puts the part in reset, sends the key,
 * writes a command to nvm_cmd, and then stores to the target address or to nvm_ctrla, depending on
 * the command. Switching the port off ends all this but leaves the flash and fuses as they are.
 */
#include "sim/board/pdi.h"

#include <algorithm>
#include <cstring>

#include "talvex/le_bytes.h"

namespace talvex::sim::board {

namespace {
constexpr uint32_t reg_control = 2176, reg_data = 2180;
constexpr uint32_t port_on = 0x300;
constexpr uint8_t st_nvmen = 0x02, reset_key = 0x59;
constexpr uint8_t nvm_key[8] = {0xFF, 0x88, 0xD8, 0xCD, 0x45, 0xAB, 0x89, 0x12};
enum : uint8_t {
    NVM_NOP = 0x00,
    NVM_READ_USIG = 0x01,
    NVM_READ_FUSE = 0x07,
    NVM_ERASE_USIG = 0x18,
    NVM_WRITE_USIG = 0x1A,
    NVM_LOAD_BUFFER = 0x23,
    NVM_WRITE_APP = 0x25,
    NVM_ERASE_BUFFER = 0x26,
    NVM_WRITE_BOOT = 0x2D,
    NVM_CHIP_ERASE = 0x40,
    NVM_READ = 0x43,
    NVM_WRITE_FUSE = 0x4C,
};
// Busy time is counted in status polls, not in clock time: after an operation three reads give
// 0x80 and the fourth gives 0.
constexpr unsigned busy_status_reads = 3;
}  // namespace

// 0xFF is the erased state, and with fuse byte 7 at 0xFF the part starts unlocked.
Xmega::Xmega() : app(app_bytes, 0xFF), boot(boot_bytes, 0xFF), usig(usig_bytes, 0xFF), buffer_(page_bytes, 0xFF)
{
    std::memset(fuses_, 0xFF, sizeof fuses_);
}

// The page buffer, the memories and the count of operations still due to stick are kept, so a
// stay_busy() request can outlast a port cycle.
void Xmega::reset_nvm()
{
    cmd_ = 0;
    busy_reads_ = 0;
    stuck_ = false;
    enabled = false;
}

// Each operation uses up one requested fault. Once stuck_ is set, only reset_nvm() clears it, and
// until then store() refuses memory writes.
void Xmega::start_busy()
{
    busy_reads_ = busy_status_reads;
    if (stuck_left_) {
        stuck_left_--;
        stuck_ = true;
    }
}

// Runs the commands that are started by a write to nvm_ctrla. Page and fuse writes start from a
// store to their target address instead, so naming one of them here counts as refused.
void Xmega::run_ctrla()
{
    switch (cmd_) {
    case NVM_ERASE_BUFFER: std::fill(buffer_.begin(), buffer_.end(), 0xFF); break;
    case NVM_CHIP_ERASE:
        // Erases the flash and clears the lock bits.
        std::fill(app.begin(), app.end(), 0xFF);
        std::fill(boot.begin(), boot.end(), 0xFF);
        // Setting this byte back to 0xFF makes locked() false. The lock is not tested first, so a
        // locked part can be erased and reused; the user signature and the other fuses keep their
        // values.
        fuses_[7] = 0xFF;
        break;
    default: refused++; return;
    }
    start_busy();
}

uint8_t Xmega::load(uint32_t addr)
{
    // Status is answered before the enabled test, and reading it is what makes busy_reads_ run
    // down, so a host that never polls finds the part busy forever.
    if (addr == nvm_status) {
        if (stuck_) return 0x80;
        if (busy_reads_) {
            busy_reads_--;
            return 0x80;
        }
        return 0;
    }
    if (addr == nvm_cmd) return cmd_;
    // Loads that are not allowed return zero and, unlike stores, do not count in refused.
    if (!enabled || busy_reads_ || stuck_) return 0x00;
    // Reads answer only in the space their command names; a locked part reads nothing.
    if (cmd_ == NVM_READ && !locked()) {
        if (in(addr, app_base, app_bytes)) return app[addr - app_base];
        if (in(addr, boot_base, boot_bytes)) return boot[addr - boot_base];
    }
    if (cmd_ == NVM_READ_USIG && in(addr, usig_base, usig_bytes)) return usig[addr - usig_base];
    if (cmd_ == NVM_READ_FUSE && in(addr, fuse_base, fuse_count)) return fuses_[addr - fuse_base];
    return 0x00;
}

void Xmega::store(uint32_t addr, uint8_t v)
{
    // The command is only remembered here, even when programming is closed; a later load, store or
    // control A write acts on it.
    if (addr == nvm_cmd) {
        cmd_ = v;
        return;
    }
    if (addr == nvm_ctrla) {
        if ((v & 1) && enabled && !stuck_) run_ctrla();
        return;
    }
    if (!enabled || stuck_ || busy_reads_) {
        refused++;
        return;
    }
    // One store to an address in the page starts the operation on the whole page, and the stored
    // value itself is ignored. Address 0x800345 gives start 0x200. The buffer replaces the old
    // bytes outright and is not cleared afterwards, so a host that fills only part of it must
    // erase it first or bytes from the previous page are written again.
    auto page_write = [&](std::vector<uint8_t>& mem, uint32_t base, uint32_t bytes, bool erase) {
        if (!in(addr, base, bytes) || locked()) {
            refused++;
            return;
        }
        const uint32_t start = (addr - base) & ~(page_bytes - 1);
        const uint32_t n = std::min(page_bytes, bytes - start);
        for (uint32_t i = 0; i < n; i++) mem[start + i] = erase ? 0xFF : buffer_[i];
        start_busy();
    };
    switch (cmd_) {
    case NVM_LOAD_BUFFER:
        // The three base addresses lie a multiple of 512 apart, so taking the offset from app_base
        // gives the right buffer position for each space. Loading does not make the part busy.
        if (in(addr, app_base, app_bytes) || in(addr, boot_base, boot_bytes) || in(addr, usig_base, usig_bytes))
            buffer_[(addr - app_base) % page_bytes] = v;
        else
            refused++;
        break;
    case NVM_WRITE_APP: page_write(app, app_base, app_bytes, false); break;
    case NVM_WRITE_BOOT: page_write(boot, boot_base, boot_bytes, false); break;
    case NVM_WRITE_USIG: page_write(usig, usig_base, usig_bytes, false); break;
    case NVM_ERASE_USIG: page_write(usig, usig_base, usig_bytes, true); break;
    case NVM_WRITE_FUSE:
        if (!in(addr, fuse_base, fuse_count)) {
            refused++;
            break;
        }
        // Offset 7 is the lock byte: any value but 0xFF there blocks flash reads and page writes
        // from now on.
        fuses_[addr - fuse_base] = v;
        start_busy();
        break;
    default: refused++; break;
    }
}

void Pdi::write_reg(uint32_t reg, uint32_t value)
{
    if (!present_) return;
    if (reg == reg_control) {
        // Only the exact value 0x300 counts as on; data bytes written in any other state are
        // dropped.
        bool on = value == port_on;
        if (on_ && !on) {
            // Off: the decoder and the NVM controller start over; the part leaves reset.
            rx_.clear();
            op_ = 0, need_ = 0, repeat_ = 0, repeating_ = false, reset_ = 0;
            part_.reset_nvm();
        }
        on_ = on;
        return;
    }
    if (reg == reg_data && on_) byte_in(uint8_t(value));
}

uint32_t Pdi::read_reg(uint32_t reg)
{
    if (!present_) return 0xCAFECAFE;
    // Bit 1 tells the host that an answer is waiting in rx_.
    if (reg == reg_control) return on_ && !rx_.empty() ? 2u : 0u;  // sends complete at once
    if (reg == reg_data) {
        // Reads with nothing received repeat the last byte.
        if (!rx_.empty()) {
            last_rx_ = rx_.front();
            rx_.pop_front();
        }
        return last_rx_;
    }
    return 0;
}

// Operand bytes each instruction takes.
void Pdi::byte_in(uint8_t b)
{
    // Operands come before opcode decoding, so a data byte that equals an opcode is not mistaken
    // for one.
    if (need_ > 0) {
        operand_.push_back(b);
        if (--need_ == 0) execute();
        return;
    }
    // After a REPEAT count of 2, the bytes 0x64, a, b, c store a, b and c at successive addresses:
    // execute() keeps repeating_ set until the count has run out.
    if (repeating_ && (op_ == 0x64)) {  // a repeated ST *ptr++ takes only its data
        operand_.assign(1, b);
        execute();
        return;
    }
    op_ = b;
    operand_.clear();
    repeating_ = false;
    switch (b) {
    case 0x0C: need_ = 4; break;  // LDS, 4-byte address
    case 0x4C: need_ = 5; break;  // STS, 4-byte address, 1 data byte
    case 0x24: execute(); break;  // LD *ptr++
    case 0x64: need_ = 1; break;  // ST *ptr++
    case 0x6B: need_ = 4; break;  // ST ptr
    case 0xA1: need_ = 2; break;  // REPEAT, 2-byte count
    case 0xE0: need_ = 8; break;  // KEY
    default:
        if ((b & 0xF0) == 0x80 || (b & 0xF0) == 0xC0) {  // LDCS / STCS
            if ((b & 0xF0) == 0xC0)
                need_ = 1;
            else
                execute();
        }
        // Anything else is not an instruction this part takes: ignored.
        break;
    }
}

void Pdi::execute()
{
    auto addr32 = [this](size_t at) { return le::get32(&operand_[at]); };
    switch (op_) {
    case 0x0C: answer(part_.load(addr32(0))); break;
    case 0x4C: part_.store(addr32(0), operand_[4]); break;
    case 0x24:
    case 0x64:
        // REPEAT n: the next LD or ST runs n + 1 times (the part's own reading).
        if (op_ == 0x24)
            answer(part_.load(ptr_));
        else
            part_.store(ptr_, operand_[0]);
        ptr_++;
        if (repeat_ > 0) {
            repeat_--;
            repeating_ = true;
            // Loads need no further input, so they can all run in this call, while a store has to
            // return to byte_in() for its next data byte.
            if (op_ == 0x24) {
                while (repeat_ > 0) {
                    answer(part_.load(ptr_++));
                    repeat_--;
                }
                repeating_ = false;
            }
        } else {
            repeating_ = false;
        }
        break;
    case 0x6B: ptr_ = addr32(0); break;
    case 0xA1: repeat_ = uint32_t(operand_[0]) | uint32_t(operand_[1]) << 8; break;
    case 0xE0:
        // The NVM key opens programming only while the part is held in reset.
        part_.enabled = reset_ == reset_key && std::equal(operand_.begin(), operand_.end(), nvm_key);
        break;
    default:
        // The low four bits of the opcode pick the control register, so 0x80 reads the status and
        // 0xC1 followed by 0x59 puts the part in reset.
        if ((op_ & 0xF0) == 0x80) {
            switch (op_ & 0x0F) {
            case 0: answer(part_.enabled ? st_nvmen : 0); break;
            case 1: answer(reset_ == reset_key ? 1 : 0); break;
            case 2: answer(ctrl_); break;
            default: answer(0); break;
            }
        } else if ((op_ & 0xF0) == 0xC0) {
            switch (op_ & 0x0F) {
            case 1:
                reset_ = operand_[0];
                if (reset_ != reset_key) part_.enabled = false;  // leaving reset ends programming
                break;
            case 2: ctrl_ = operand_[0]; break;
            default: break;
            }
        }
        break;
    }
}

}  // namespace talvex::sim::board
