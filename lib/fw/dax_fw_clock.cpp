/*
 * Gives microsecond and millisecond time since program start, plus sleeps and busy waits. In
 * virtual mode the waits return at once and just move a shared counter forward, which the readings
 * then report.
 */
#include "lib/fw/dax_fw_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
using steady = std::chrono::steady_clock;
const steady::time_point g_start = steady::now();
std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_virtual_us{0};

uint64_t real_us()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - g_start).count());
}
}  // namespace

uint64_t dax_fw_clock_us()
{
    // Each virtual reading moves time on by 1 us, so a loop polling for a deadline still ends:
    // from 41 it returns 42.
    if (g_virtual.load(std::memory_order_relaxed)) return g_virtual_us.fetch_add(1, std::memory_order_relaxed) + 1;
    return real_us();
}

uint64_t dax_fw_clock_ms() { return dax_fw_clock_us() / 1000; }

void dax_fw_sleep_ms(uint32_t ms)
{
    if (g_virtual.load(std::memory_order_relaxed)) {
        g_virtual_us.fetch_add(uint64_t(ms) * 1000, std::memory_order_relaxed);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void dax_fw_busy_wait_us(uint32_t us)
{
    if (g_virtual.load(std::memory_order_relaxed)) {
        g_virtual_us.fetch_add(us, std::memory_order_relaxed);
        return;
    }
    // A wait ends at the first reading at least `us` after its start.
    const uint64_t end = real_us() + us;
    while (real_us() < end) {}
}

void dax_fw_clock_set_virtual(bool on)
{
    // Virtual time continues from the current real reading, not from zero or an earlier virtual
    // value.
    if (on) g_virtual_us.store(real_us(), std::memory_order_relaxed);
    g_virtual.store(on, std::memory_order_relaxed);
}
