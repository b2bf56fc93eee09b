/*
 * Emulates a NOR flash chip that a host drives through address, data and control registers. The
 * host sets address and data first, then changes the control value: 3 hands the data word to
 * command(), and 5 loads the data register with array contents, an identifier or the status, as
 * mode_ selects. command() is a state machine whose pending_ and buffer_left_ carry multi-write
 * sequences from one strobe to the next. Contents live in the image file, while locks, mode and
 * status live only in the object. open() has to run first, because it sets the device and sizes
 * the lock table.
 */
#include "sim/board/nor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/image_file.h"

namespace talvex::sim::board {

namespace {
constexpr uint32_t reg_addr = 5120, reg_data = 5124, reg_control = 5128;
constexpr uint32_t main_block = 128u << 10, param_block = 32u << 10;
constexpr uint8_t st_ready = 0x80, st_erase_err = 0x20, st_program_err = 0x10, st_locked = 0x02;
}  // namespace

Nor::~Nor()
{
    if (fd_ >= 0) ::close(fd_);
}

bool Nor::open(const std::string& dir, uint16_t device, std::string& error)
{
    device_ = device;
    std::string path = dir + "/nor.bin";
    fd_ = image_file_open(path, O_RDWR | O_CREAT, 0600);
    // Extends a new file to the full flash size with zeros; an image already that size keeps its
    // contents.
    if (fd_ < 0 || ::ftruncate(fd_, nor_bytes) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // Both layouts number their blocks 0 to 258, so 260 entries cover every index block_of()
    // returns.
    locks_.assign(260, false);  // blocks unlocked at power-on
    return true;
}

// Index numbers depend on the device. On 0x891C, address 0x50000 gives block 5, starting at
// 0x40000; on 0x8919, 0x1FE8000 gives block 256, the second parameter block.
uint32_t Nor::block_of(uint32_t byte_addr, uint32_t* start, uint32_t* len) const
{
    // 0x891C: four 32 KiB parameter blocks at 0, then 255 main blocks.
    // 0x8919: 255 main blocks from 0, then four parameter blocks at the top.
    byte_addr %= nor_bytes;
    uint32_t idx, s, l;
    if (device_ == 0x8919) {
        uint32_t top = 255 * main_block;
        if (byte_addr < top)
            idx = byte_addr / main_block, s = idx * main_block, l = main_block;
        else
            idx = 255 + (byte_addr - top) / param_block, s = top + (idx - 255) * param_block, l = param_block;
    } else {
        if (byte_addr < 4 * param_block)
            idx = byte_addr / param_block, s = idx * param_block, l = param_block;
        else
            idx = 4 + (byte_addr - 4 * param_block) / main_block, s = 4 * param_block + (idx - 4) * main_block,
            l = main_block;
    }
    if (start) *start = s;
    if (len) *len = l;
    return idx;
}

bool Nor::locked(uint32_t byte_addr) const { return locks_[block_of(byte_addr, nullptr, nullptr)]; }

uint16_t Nor::word(uint32_t word_addr) const
{
    // Zero bytes invert to 0xFFFF, so with no file open each word reads as erased.
    uint8_t b[2] = {0, 0};
    if (fd_ >= 0 && ::pread(fd_, b, 2, off_t(word_addr % (nor_bytes / 2)) * 2) != 2) return 0xFFFF;
    return uint16_t(~(b[0] | b[1] << 8));
}

void Nor::program_word(uint32_t word_addr, uint16_t v)
{
    // Programming 0x0FFF over 0xFFF0 leaves 0x0FF0, stored inverted as the bytes 0x0F, 0xF0.
    uint16_t now = uint16_t(word(word_addr) & v);  // bits only clear
    uint8_t b[2] = {uint8_t(~now), uint8_t(~now >> 8)};
    if (fd_ >= 0) (void)!::pwrite(fd_, b, 2, off_t(word_addr % (nor_bytes / 2)) * 2);
}

void Nor::program_bytes(uint32_t byte_addr, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size(); i += 2) {
        // A last odd byte is paired with 0xFF, which leaves the neighbouring high byte unchanged
        // under the AND.
        uint16_t w = uint16_t(bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0xFF00));
        program_word((byte_addr + uint32_t(i)) / 2, w);
    }
}

void Nor::erase_block(uint32_t byte_addr)
{
    uint32_t s, l;
    block_of(byte_addr, &s, &l);
    if (fd_ < 0) return;
    // Erased = zeros in the inverted file: punch the range back to a hole.
    std::vector<uint8_t> zeros(l, 0);
    (void)!::pwrite(fd_, zeros.data(), l, off_t(s));
}

void Nor::command(uint32_t word_addr, uint16_t v)
{
    uint32_t byte_addr = word_addr * 2;
    // -1 in buffer_left_ also means idle, so pending_ must be 0xE8 before it is taken as waiting
    // for the count.
    if (buffer_left_ >= 0 || (pending_ == 0xE8 && buffer_left_ == -1)) {
        if (buffer_left_ == -1) {  // the count
            // The host sends the word count minus one: 0x0F asks for 16 words, and 0x1F for the
            // maximum of 32.
            buffer_left_ = (v & 0x1F) + 1;
            buffer_.clear();
            return;
        }
        // Values are not decoded as commands here, so a data word of 0xFF is buffered and does not
        // switch to array mode.
        if (buffer_left_ > 0) {
            buffer_.push_back({word_addr, v});
            buffer_left_--;
            return;
        }
        // All words in: 0xD0 confirms.
        pending_ = 0;
        // The sequence is closed before any check, so a refused program also leaves the decoder
        // ready for a new command.
        buffer_left_ = -1;
        mode_ = Mode::status;
        if (v != 0xD0) {
            status_ |= st_program_err;
            return;
        }
        // Testing the first word's lock is enough, since the loop below refuses a buffer that
        // spans blocks.
        if (!buffer_.empty() && locked(buffer_.front().first * 2)) {
            status_ |= st_program_err | st_locked;
            return;
        }
        // A buffered program stays in the block its 0xE8 named.
        uint32_t block = block_of(e8_addr_ * 2, nullptr, nullptr);
        // The whole buffer is checked before the first word is written, so a refusal changes
        // nothing in the flash.
        for (auto& [a, w] : buffer_) {
            (void)w;
            if (block_of(a * 2, nullptr, nullptr) != block) {
                status_ |= st_program_err;
                return;
            }
        }
        for (auto& [a, w] : buffer_) program_word(a, w);
        return;
    }
    // Second write of a two-write command; the block acted on comes from this write's address, not
    // the first one's.
    if (pending_ == 0x20 || pending_ == 0x60) {
        uint16_t first = pending_;
        pending_ = 0;
        mode_ = Mode::status;
        if (first == 0x20) {
            if (v != 0xD0) {
                status_ |= st_erase_err;
            } else if (locked(byte_addr)) {
                status_ |= st_erase_err | st_locked;
            } else if (erase_fault_ < nor_bytes &&
                       block_of(erase_fault_, nullptr, nullptr) == block_of(byte_addr, nullptr, nullptr)) {
                status_ |= st_erase_err;
            } else {
                erase_block(byte_addr);
            }
        } else if (v == 0xD0 || v == 0x01) {
            locks_[block_of(byte_addr, nullptr, nullptr)] = v == 0x01;
        }
        return;
    }
    // Only the low byte selects the command. Error bits pile up in status_ until 0x50 resets it.
    switch (v & 0xFF) {
    case 0xFF: mode_ = Mode::array; break;
    case 0x90: mode_ = Mode::ident; break;
    case 0x70: mode_ = Mode::status; break;
    case 0x50: status_ = st_ready; break;
    case 0x20:
    case 0x60: pending_ = v & 0xFF; break;
    case 0xE8:
        pending_ = 0xE8;
        e8_addr_ = word_addr;
        buffer_left_ = -1;
        mode_ = Mode::status;  // the host reads until ready before the count
        break;
    default: break;
    }
}

void Nor::write_reg(uint32_t reg, uint32_t value)
{
    switch (reg) {
    case reg_addr: addr_ = value & (nor_bytes / 2 - 1); break;
    case reg_data: data_ = value & 0xFFFF; break;
    case reg_control: {
        uint32_t prev = control_;
        control_ = value;
        // To strobe twice the host must write another control value in between: 5, 0, 5 loads data
        // twice, 5, 5 only once.
        if (device_ == 0 || prev == value) return;  // the first strobe of a run latches; repeats pace
        if (value == 5) {
            switch (mode_) {
            case Mode::array: data_ = word(addr_); break;
            case Mode::ident: data_ = (addr_ & 0xFF) == 0 ? 0x0089 : (addr_ & 0xFF) == 1 ? device_ : 0; break;
            case Mode::status: data_ = status_; break;
            }
        } else if (value == 3) {
            command(addr_, uint16_t(data_));
        }
        break;
    }
    default: break;
    }
}

uint32_t Nor::read_reg(uint32_t reg)
{
    switch (reg) {
    case reg_addr: return addr_;
    case reg_data: return data_;
    case reg_control: return control_;
    default: return 0;
    }
}

}  // namespace talvex::sim::board
