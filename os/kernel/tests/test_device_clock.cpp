// The kernel clock as the simulated cards see it: a card with busy timing
// (machine.ini `timing = busy`) runs its NAND operations on the kernel's
// clock, virtual here, and is woken by the clock when an operation ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "os/kernel/clock.h"
#include "os/kernel/device_clock.h"
#include "sim/card.h"
#include "sim/card_image.h"
#include "sim/machine.h"
#include "support/temp_root.h"

namespace kern = talvex::kern;
namespace hw = talvex::hw;
namespace sim = talvex::sim;
using kern::testing::VirtualKernelTest;

namespace {

constexpr uint64_t cmd_bus = 0x10000000, cmpl_bus = 0x20000000;
constexpr uint32_t ring_bytes = 0x10000, empty_word = 0xFFAA55FF;

// Host memory for the card's rings and an interrupt line a test can wait on.
class Host final : public hw::DmaSpace, public hw::InterruptSink {
public:
    Host() : cmd(ring_bytes / 8), cmpl(ring_bytes / 4, empty_word) {}
    bool dma_read(uint64_t a, void* dst, size_t len) override
    {
        std::lock_guard<std::mutex> g(m_);
        void* p = find(a, len);
        if (p) std::memcpy(dst, p, len);
        return p != nullptr;
    }
    bool dma_write(uint64_t a, const void* src, size_t len) override
    {
        std::lock_guard<std::mutex> g(m_);
        void* p = find(a, len);
        if (p) std::memcpy(p, src, len);
        return p != nullptr;
    }
    void raise(unsigned) override
    {
        std::lock_guard<std::mutex> g(m_);
        ++interrupts_;
        cv_.notify_all();
    }
    // Waits (bounded in real time) for the interrupt count to reach n.
    bool wait_interrupts(unsigned n)
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::seconds(20), [&] { return interrupts_ >= n; });
    }
    uint32_t cmpl_word(size_t i)
    {
        std::lock_guard<std::mutex> g(m_);
        return cmpl[i];
    }
    std::vector<uint64_t> cmd;
    std::vector<uint32_t> cmpl;

private:
    void* find(uint64_t a, size_t len)
    {
        if (a >= cmd_bus && a + len <= cmd_bus + ring_bytes)
            return reinterpret_cast<uint8_t*>(cmd.data()) + (a - cmd_bus);
        if (a >= cmpl_bus && a + len <= cmpl_bus + ring_bytes)
            return reinterpret_cast<uint8_t*>(cmpl.data()) + (a - cmpl_bus);
        return nullptr;
    }
    std::mutex m_;
    std::condition_variable cv_;
    unsigned interrupts_ = 0;
};

// A function that only counts its wakes.
class Waker final : public hw::PciFunction {
public:
    hw::PciLocation location() const override { return {0, 9, 0, 0}; }
    hw::InterruptMode interrupt_mode() const override { return hw::InterruptMode::msi; }
    uint32_t cfg_read(uint32_t, unsigned) override { return 0xFFFFFFFFu; }
    void cfg_write(uint32_t, unsigned, uint32_t) override {}
    uint64_t bar_size() const override { return 0; }
    uint32_t mmio_read32(uint64_t) override { return 0xFFFFFFFFu; }
    void mmio_write32(uint64_t, uint32_t) override {}
    void connect(hw::DmaSpace*, hw::InterruptSink*) override {}
    void clock_reached() override
    {
        std::lock_guard<std::mutex> g(m);
        ++wakes;
        cv.notify_all();
    }
    bool wait_wakes(unsigned n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return wakes >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    unsigned wakes = 0;
};

class DeviceClock : public VirtualKernelTest {};

// An erase on bank 0 of a busy-timing card takes register 152's ticks at the
// NAND clock: an access one microsecond before its end still finds the bank
// busy; when the clock reaches the end the clock's own wake finishes it,
// posts the bank record and raises the interrupt with no access from the
// host. A card removed while a wake is pending is never called again.
TEST_F(DeviceClock, BusyCardEndsItsEraseWhenTheKernelClockReachesIt)
{
    std::string dir = root_ + "/cards/c0", error;
    ASSERT_EQ(sim::card_image_create(dir, "small", "", error), 0) << error;
    std::vector<sim::MachineSlot> slots;
    {
        sim::Ini ini;
        ASSERT_TRUE(sim::ini_parse("[slot0]\ncard = cards/c0\nlocation = 0000:01:00.0\ntiming = busy\n", ini, error));
        ASSERT_TRUE(sim::machine_parse(ini, slots, error)) << error;
    }
    auto bus = sim::SimBus::open(root_, slots, error);
    ASSERT_TRUE(bus) << error;
    sim::Card& card = *bus->cards()[0];
    Host host;
    card.connect(&host, &host);
    card.set_clock(&kern::device_clock());
    auto w = [&](uint32_t off, uint32_t v) { card.mmio_write32(off, v); };
    auto page = [&](uint32_t reg) { return sim::bar_register_page[0] + reg; };
    const uint32_t we = sim::bar_write_engine[0], cb = sim::bar_completion[0];
    w(we + 288, uint32_t(cmd_bus));
    w(we + 292, 0);
    w(we + 296, ring_bytes);
    w(cb + 24, uint32_t(cmpl_bus));
    w(cb + 28, 0);
    w(cb + 32, ring_bytes);
    w(we + 260, 0xF903);
    w(cb + 16, 1);
    w(cb + 20, 0);
    uint32_t hz = card.mmio_read32(page(4660));
    if (hz == 0) hz = 125000000;
    w(page(152), hz / 500);  // 2 ms
    uint32_t n = 0;
    auto erase = [&](uint32_t block) {
        const uint32_t row = block << 7, first = n;  // the small card's part: 128 pages per block
        host.cmd[n++] = uint64_t(page(404)) << 32 | 0xFFFFFFFFu;
        for (uint32_t b : {row & 0xFF, (row >> 8) & 0xFF, row >> 16})
            host.cmd[n++] = uint64_t(page(2332)) << 32 | b * 0x01010101u;
        host.cmd[n++] = uint64_t(page(400)) << 32 | 0x7EFFFF3u;
        w(we + 280, (n - first) * 8);
    };
    erase(5);
    EXPECT_EQ(card.mmio_read32(page(0)) & 0xFFFFFF, 0u);
    kern::clock_advance_us(1999);
    EXPECT_EQ(card.mmio_read32(page(0)) & 0xFFFFFF, 0u) << "the bank is still busy";
    EXPECT_EQ(host.cmpl_word(0), empty_word);
    kern::clock_advance_us(1);
    ASSERT_TRUE(host.wait_interrupts(1));
    EXPECT_EQ(host.cmpl_word(0), 0x20u | 1u << 8);
    EXPECT_EQ(card.mmio_read32(page(0)) & 0xFFFFFF, 1u);
    EXPECT_TRUE(card.faults().empty()) << card.faults()[0];

    // Removed with an erase still running: the clock forgets the card. A
    // later wake of another function proves the clock went past its time.
    erase(6);
    Waker later;
    kern::device_clock().wake_at(&later, kern::device_clock().now_ns() + 3000000);
    bus.reset();
    kern::clock_advance_us(5000);
    EXPECT_TRUE(later.wait_wakes(1));
}

}  // namespace
