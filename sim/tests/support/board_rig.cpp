/*
 * Test support that drives a simulated card through its registers. The rig creates and opens a
 * card image, connects DMA and interrupts, and starts the completion rings that records() later
 * reads. The two-wire host toggles clock and data bits in one register to build bytes and then
 * register transfers, while the mailbox client passes frames byte by byte through a data register
 * and pairs replies with requests.
 */
#include "sim/tests/support/board_rig.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace talvex::sim::test {

BoardRig::BoardRig(const std::string& profile, const std::string& variant, unsigned pipes_started)
{
    dir = root.path() + "/cards/card0";
    std::string error;
    if (card_image_create_variant(dir, profile, variant, "TEST0001", error) < 0) throw std::runtime_error(error);
    card = Card::open(dir, hw::PciLocation{0, 1, 0, 0}, hw::InterruptMode::msi, error);
    if (!card) throw std::runtime_error(error);
    card->set_quiet(true);
    card->connect(&dma, &irq);
    for (unsigned p = 0; p < pipes_started && p < card->pipelines(); p++) {
        uint64_t bus = cmpl_ring_bus + p * uint64_t(cmpl_ring_bytes);
        cmpl[p] = reinterpret_cast<uint32_t*>(dma.map(bus, cmpl_ring_bytes));
        // Filled before the ring is started, because records() takes the first word equal to the
        // marker as the end.
        for (uint32_t i = 0; i < cmpl_ring_bytes / 4; ++i) cmpl[p][i] = empty_marker;
        card->mmio_write32(bar_completion[p] + 24, uint32_t(bus));
        card->mmio_write32(bar_completion[p] + 28, uint32_t(bus >> 32));
        card->mmio_write32(bar_completion[p] + 32, cmpl_ring_bytes);
        card->mmio_write32(bar_completion[p] + 16, 1);
    }
}

// Returns the words added since the last call, as cmpl_read keeps its place; words with low byte
// 0x67 are consumed but left out.
std::vector<uint32_t> BoardRig::records(unsigned pipe)
{
    std::vector<uint32_t> out;
    uint32_t*& ring = cmpl[pipe];
    while (ring && ring[cmpl_read[pipe]] != empty_marker) {
        uint32_t w = ring[cmpl_read[pipe]];
        if ((w & 0xFF) != 0x67) out.push_back(w);
        cmpl_read[pipe]++;
    }
    return out;
}

// ---- two-wire host: bit 0 drive, 1 clock out, 2 data out, 3 clock in, 4 data in ----

void TwiHost::set(uint32_t bits, bool on)
{
    // v_ holds the last value written, so changing one line leaves the others as they were.
    v_ = on ? v_ | bits : v_ & ~bits;
    card_.mmio_write32(bar_register_page[pipe_] + 4112, v_);
}

uint32_t TwiHost::get() { return card_.mmio_read32(bar_register_page[pipe_] + 4112); }

// A device may hold the clock low; the wait ends after 100 polls, and the longest one is kept in
// max_clock_polls.
void TwiHost::wait_clock()
{
    unsigned polls = 0;
    while (!(get() & 8) && polls < 100) polls++;
    if (polls > max_clock_polls) max_clock_polls = polls;
}

// Data falls while the clock is high, which marks a START; ending with the clock low lets
// write_byte change data next.
void TwiHost::start()
{
    set(1, true);
    set(2 | 4, true);
    set(4, false);
    set(2, false);
}

// Data is pulled low first so that it can rise while the clock is high, which marks a STOP.
void TwiHost::stop()
{
    set(4, false);
    set(2, true);
    set(4, true);
    set(1, false);
}

bool TwiHost::write_byte(uint8_t b)
{
    for (int i = 7; i >= 0; i--) {
        set(4, (b >> i) & 1);
        set(2, true);
        wait_clock();
        set(2, false);
    }
    set(4, true);
    set(2, true);
    // Ninth clock: data has been released, so a low level here comes from the device and means
    // acknowledged.
    wait_clock();
    bool ack = !(get() & 16);
    set(2, false);
    return ack;
}

// Releases data and shifts in eight bits, highest first; `ack` then pulls data low to ask for
// another byte, and false leaves it high to end the read.
uint8_t TwiHost::read_byte(bool ack)
{
    uint8_t b = 0;
    set(4, true);
    for (int i = 0; i < 8; i++) {
        set(2, true);
        wait_clock();
        b = uint8_t(b << 1 | ((get() & 16) ? 1 : 0));
        set(2, false);
    }
    set(4, !ack);
    set(2, true);
    wait_clock();
    set(2, false);
    set(4, true);
    return b;
}

bool TwiHost::probe(uint8_t addr)
{
    start();
    bool ack = write_byte(addr);
    stop();
    return ack;
}

bool TwiHost::write_reg(uint8_t addr, uint8_t reg, uint8_t v) { return write_bytes(addr, {reg, v}); }

// The first byte not acknowledged ends the transfer, but the STOP is still sent so the bus is left
// idle.
bool TwiHost::write_bytes(uint8_t addr, const std::vector<uint8_t>& bytes)
{
    start();
    bool ok = write_byte(addr);
    for (size_t i = 0; ok && i < bytes.size(); i++) ok = write_byte(bytes[i]);
    stop();
    return ok;
}

// Sets the register number in one transfer, closed by a STOP, and reads in a second one; bit 0 of
// the address byte selects reading.
std::optional<uint8_t> TwiHost::read_reg(uint8_t addr, uint8_t reg)
{
    start();
    bool ok = write_byte(addr) && write_byte(reg);
    stop();
    if (!ok) return std::nullopt;
    start();
    if (!write_byte(addr | 1)) {
        stop();
        return std::nullopt;
    }
    uint8_t v = read_byte(false);
    stop();
    return v;
}

bool TwiHost::read_block(uint8_t addr, uint8_t reg, uint8_t* out, size_t n)
{
    start();
    bool ok = write_byte(addr) && write_byte(reg);
    if (ok) {
        start();  // repeated START, no STOP
        ok = write_byte(addr | 1);
    }
    // The last byte is not acknowledged: for n = 3 the acks are true, true, false.
    for (size_t i = 0; ok && i < n; i++) out[i] = read_byte(i + 1 < n);
    stop();
    return ok;
}

// ---- mailbox ----

void MailboxClient::send_raw(const std::vector<uint8_t>& bytes)
{
    for (uint8_t b : bytes) {
        // A full transmitter fails the test, yet the byte is still written.
        EXPECT_EQ(card_.mmio_read32(bar_register_page[0] + 4128) & 8, 0u) << "transmit full";
        card_.mmio_write32(bar_register_page[0] + 4120, b);
    }
}

std::vector<uint8_t> MailboxClient::drain_raw()
{
    std::vector<uint8_t> out;
    // Bit 0 set means nothing is left to receive.
    while (!(card_.mmio_read32(bar_register_page[0] + 4128) & 1))
        out.push_back(uint8_t(card_.mmio_read32(bar_register_page[0] + 4120)));
    return out;
}

std::vector<board::SmpFrame> MailboxClient::receive()
{
    // The receiver lives for this call only, so a frame has to be completely queued to be
    // returned.
    board::SmpReceiver rx;
    std::vector<board::SmpFrame> out;
    for (uint8_t b : drain_raw())
        if (auto f = rx.feed(b)) out.push_back(*f);
    return out;
}

// The replies are drained once, straight after sending, so the answer must be queued by then;
// frames that do not match are dropped.
std::optional<board::SmpFrame> MailboxClient::request(const std::vector<uint8_t>& dst, uint8_t cmd, uint32_t offset,
                                                      const std::vector<uint8_t>& data, bool write, uint8_t want)
{
    board::SmpFrame f;
    f.dst = dst;
    f.src = address;
    f.sport = 4;
    f.dport = 3;
    uint8_t s = seq++;
    // Eight header bytes, with the offset lowest byte first: 0x1234 goes out as 34 12 00 00. The
    // third byte is the data size for a write and the wanted size for a read.
    f.payload = {cmd,
                 uint8_t(write ? 1 : 0),
                 write ? uint8_t(data.size()) : want,
                 s,
                 uint8_t(offset),
                 uint8_t(offset >> 8),
                 uint8_t(offset >> 16),
                 uint8_t(offset >> 24)};
    f.payload.insert(f.payload.end(), data.begin(), data.end());
    send(f);
    for (auto& r : receive())
        if (r.payload.size() >= 8 && r.payload[0] == cmd && r.payload[3] == s && r.src == dst) return r;
    return std::nullopt;
}

}  // namespace talvex::sim::test
