// The devices on the board's two-wire bus (addresses as 8-bit bus addresses):
// MID EEPROMs (0xA0, 0xA8, 0xB0), bus selector (0xE0), board temperature
// sensor (0x98), LED controller (0xC4), power monitor (0x80), adapter power
// controller (0xDE/0xDF) and the management processor at its run-mode (0x88)
// and boot-loader (0x8A) addresses.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/twi.h"

namespace talvex::sim::board {

// Test hook per device: answer normally, stop answering (no acknowledge), or
// answer garbage (reads give pseudo-random bytes).
enum class DeviceFault : uint8_t { none, silent, garbage };

// A device with an 8-bit register pointer; the first byte written after the
// address sets the pointer.
class RegDevice : public TwiDevice {
public:
    explicit RegDevice(uint8_t addr) : addr_(addr) {}
    bool answers(uint8_t a) const override { return fault != DeviceFault::silent && a == addr_; }
    bool begin(uint8_t addr_byte) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void end(bool stop) override;

    DeviceFault fault = DeviceFault::none;

protected:
    virtual uint8_t reg_read(uint8_t reg, unsigned index) = 0;  // index: byte within this read
    virtual bool reg_write(uint8_t reg, unsigned index, uint8_t v) = 0;
    virtual void transaction_done(uint8_t reg, const std::vector<uint8_t>& data) { (void)reg, (void)data; }
    uint8_t addr_;
    uint8_t ptr_ = 0;
    bool reading_ = false;
    bool have_ptr_ = false;
    unsigned index_ = 0;
    std::vector<uint8_t> data_;
    uint32_t noise_ = 0x1234567;
};

// 1,024 bytes at four device addresses base + 0/2/4/6 (256 bytes each),
// persisted through `persist` on every written byte.
class Eeprom final : public TwiDevice {
public:
    Eeprom(uint8_t base, std::vector<uint8_t> bytes, std::function<void(uint32_t, uint8_t)> persist)
        : base_(base), bytes_(std::move(bytes)), persist_(std::move(persist))
    {}
    bool answers(uint8_t a) const override { return fault != DeviceFault::silent && covers(a); }
    bool begin(uint8_t addr_byte) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void end(bool stop) override;

    bool covers(uint8_t a) const { return a >= base_ && a <= base_ + 6 && ((a - base_) & 1) == 0; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    void poke(uint32_t off, uint8_t v);
    DeviceFault fault = DeviceFault::none;
    // Write cycle: after a write transaction the device does not acknowledge
    // its address for this many attempts (0: the write is done at the STOP).
    unsigned write_busy_attempts = 0;
    // Write cycle on the device clock: after a write the device acknowledges
    // nothing until `write_ns` have passed (`now` null or standing at 0: no
    // clock, the write is done at the STOP).
    std::function<uint64_t()> now;
    uint64_t write_ns = 0;

private:
    uint8_t base_;
    std::vector<uint8_t> bytes_;
    std::function<void(uint32_t, uint8_t)> persist_;
    uint32_t page_ = 0;
    uint8_t ptr_ = 0;
    bool have_ptr_ = false, wrote_ = false;
    unsigned busy_ = 0;
    uint64_t busy_until_ = 0;
    uint32_t noise_ = 0xACE1;
};

}  // namespace talvex::sim::board
