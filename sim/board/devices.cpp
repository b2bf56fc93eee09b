/*
 * Simulates the device side of a two-wire transaction: begin() takes the address byte, write() or
 * read() moves single bytes, and end() closes it. RegDevice hands each data byte to its subclass
 * at once, and all of them again at the end. Eeprom keeps its pointer between transactions and can
 * refuse its address while a write cycle runs.
 */
#include "sim/board/devices.h"

namespace talvex::sim::board {

namespace {
uint8_t next_noise(uint32_t& s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return uint8_t(s);
}
}  // namespace

bool RegDevice::begin(uint8_t addr_byte)
{
    reading_ = (addr_byte & 1) != 0;
    have_ptr_ = false;
    index_ = 0;
    data_.clear();
    return true;
}

bool RegDevice::write(uint8_t byte)
{
    if (!have_ptr_) {
        ptr_ = byte;
        have_ptr_ = true;
        return true;
    }
    data_.push_back(byte);
    return reg_write(ptr_, index_++, byte);
}

uint8_t RegDevice::read()
{
    if (fault == DeviceFault::garbage) return next_noise(noise_);
    return reg_read(ptr_, index_++);
}

void RegDevice::end(bool stop)
{
    (void)stop;
    if (!reading_ && have_ptr_) transaction_done(ptr_, data_);
    index_ = 0;
}

bool Eeprom::begin(uint8_t addr_byte)
{
    if (busy_ > 0) {
        busy_--;
        return false;
    }
    if (busy_until_ && now && now() < busy_until_) return false;
    // Each device address selects a 256-byte page: with base 0xA0, address byte 0xA5 gives page 2.
    page_ = uint32_t((addr_byte & 0xFE) - base_) / 2;
    have_ptr_ = (addr_byte & 1) != 0;  // a read continues at the kept pointer
    wrote_ = false;
    return true;
}

bool Eeprom::write(uint8_t byte)
{
    if (!have_ptr_) {
        ptr_ = byte;
        have_ptr_ = true;
        return true;
    }
    poke(page_ * 256 + ptr_, byte);
    // The pointer is 8 bits wide, so it wraps from 255 to the start of the same page.
    ptr_++;
    wrote_ = true;
    return true;
}

uint8_t Eeprom::read()
{
    if (fault == DeviceFault::garbage) return next_noise(noise_);
    return bytes_[page_ * 256 + ptr_++];
}

void Eeprom::end(bool stop)
{
    if (stop && wrote_) {
        busy_ = write_busy_attempts;
        // At 1,000 ns with write_ns 5,000,000, the device refuses its address until 5,001,000.
        uint64_t t = now && write_ns ? now() : 0;
        busy_until_ = t ? t + write_ns : 0;
    }
    wrote_ = false;
}

void Eeprom::poke(uint32_t off, uint8_t v)
{
    if (off >= bytes_.size()) return;
    bytes_[off] = v;
    if (persist_) persist_(off, v);
}

}  // namespace talvex::sim::board
