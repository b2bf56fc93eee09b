// The card's four status LEDs: read and write activity as blink speeds, the
// fault indication and the identification beacon, written through the LED
// controller on the management bus or by the management processor.
#include <atomic>
#include <cstring>
#include <mutex>

#include "driver/board/board_mgmt.h"
#include "driver/board/smp_bus.h"
#include "driver/board/smp_msg.h"
#include "driver/channel/nand_dev.h"

namespace {

// Turns an activity level into a two-bit LED state: 0 stays 0, 1 to 127 give 2, and 128 upwards
// gives 3.
uint8_t act(uint32_t v) { return v == 0 ? 0 : v < 128 ? 2 : 3; }

// The message route needs the management processor and a non-empty path to the LED node. Otherwise
// the LED controller's registers are written over the bus.
bool leds_by_message(const pellix_pipeline* pipe)
{
    const pellix_mid_addr& a = pipe->smp_nodes[PELLIX_NODE_LED];
    return pipe->smp && a.via_smp && a.len_or_addr > 0;
}

}  // namespace

// Two straight pieces that meet at 235, then a ceiling of 246. 150000000 bytes give 117, 450000000
// give 240, and anything above 600000000 gives 246. The range checks also keep the products within
// 64 bits.
uint32_t pellix_led_byte_level(uint64_t x)
{
    if (x <= 300000000) return uint32_t(x * 235 / 300000000);
    if (x <= 600000000) return uint32_t(235 + (x - 300000000) * 11 / 300000000);
    return 246;
}

// The same curve for erases, with its bends at 300 and 500: 150 erases give 117, 400 give 240.
uint32_t pellix_led_erase_level(uint64_t e)
{
    if (e <= 300) return uint32_t(e * 235 / 300);
    if (e <= 500) return uint32_t(235 + (e - 300) * 11 / 200);
    return 246;
}

void pellix_led_controller_setup(pellix_pipeline* pipe)
{
    nand_dev* dev = pipe->channels[0];
    if (!dev) return;
    if (!leds_by_message(pipe)) {
        kvkl_fast_mutex_lock(&smp_lock);
        smp_bus_select(dev);
        smp_bus_write_reg(dev, SMP_ADDR_LED, 2, 0x80);
        smp_bus_write_reg(dev, SMP_ADDR_LED, 1, 0x60);
        smp_bus_write_reg(dev, SMP_ADDR_LED, 4, 0x80);
        smp_bus_write_reg(dev, SMP_ADDR_LED, 3, 0x20);
        kvkl_fast_mutex_unlock(&smp_lock);
    }
    // State 1 means normal operation. It must be stored before the first update, because
    // `pellix_set_leds` shows the fault pattern while the state is 0.
    if (pipe->beacon_state) std::atomic_ref<uint32_t>(*pipe->beacon_state).store(1, std::memory_order_relaxed);
    pellix_update_activity_leds(dev);
}

void pellix_write_leds(pellix_pipeline* pipe, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3)
{
    pellix_pipeline* m = pipe->master ? pipe->master : pipe;
    nand_dev* dev = m->channels[0];
    if (!dev) return;
    if (leds_by_message(m)) {
        const pellix_mid_addr& a = m->smp_nodes[PELLIX_NODE_LED];
        smp_addr dst{};
        dst.len = a.len_or_addr > SMP_ADDR_MAX ? uint8_t(SMP_ADDR_MAX) : a.len_or_addr;
        std::memcpy(dst.bytes, a.path, dst.len);
        const uint8_t states[3] = {s0, s1, s2};
        // Each LED gets its own one-byte write, selected by the offsets 1, 2 and 4. `s3` is not
        // sent on this route.
        for (uint32_t led = 0; led < 3; ++led) smp_mailbox_write_once(m, &dst, 10, 1u << led, 1, &states[led]);
        return;
    }
    static const uint8_t first[4] = {1, 0, 2, 3};  // the first LED's on and off are swapped
    // Two bits per LED, the first LED lowest. States 0, 2, 1, 2 pack to 0x99: 2 in the top pair,
    // then 1, then 2, and the first LED's 0 swapped to 1.
    const uint8_t sel = uint8_t((s3 & 3) << 6 | (s2 & 3) << 4 | (s1 & 3) << 2 | first[s0 & 3]);
    kvkl_fast_mutex_lock(&smp_lock);
    smp_bus_select(dev);
    smp_bus_write_reg(dev, SMP_ADDR_LED, 5, sel);
    kvkl_fast_mutex_unlock(&smp_lock);
}

void pellix_set_leds(pellix_pipeline* pipe, uint32_t write_level, uint32_t read_level, bool fault)
{
    pellix_pipeline* m = pipe->master ? pipe->master : pipe;
    pellix_board* b = pellix_board_get(m);
    if (!b) return;
    // Controller start and the monitor thread both set the LEDs; the last
    // pattern written is shared state.
    static std::mutex led_lock;
    std::lock_guard<std::mutex> hold(led_lock);
    // The beacon request sets the mode from a control thread, outside this lock.
    const uint32_t mode =
        m->beacon_state ? std::atomic_ref<uint32_t>(*m->beacon_state).load(std::memory_order_relaxed) : 0;
    uint8_t s[4];
    // A fault overrides the beacon, so an identification request cannot hide a failed card. An
    // unset mode shows the same pattern.
    if (mode == 0 || fault) {
        s[0] = 1;
        s[1] = s[2] = s[3] = 0;
    } else if (mode == 2) {
        s[0] = s[1] = s[2] = s[3] = 1;
    } else {
        // Without reads the third LED is in state 1 rather than 0, and the fourth follows the
        // busier direction. A write level of 200 with a read level of 50 gives 0, 3, 2, 3.
        s[0] = 0;
        s[1] = act(write_level);
        s[2] = read_level ? act(read_level) : 1;
        s[3] = read_level > write_level ? act(read_level) : act(write_level);
    }
    // An unchanged pattern costs no bus or message traffic. `led_written` forces the first write,
    // when `b->led` does not yet reflect the hardware.
    if (b->led_written && std::memcmp(s, b->led, 4) == 0) return;
    pellix_write_leds(m, s[0], s[1], s[2], s[3]);
    std::memcpy(b->led, s, 4);
    b->led_written = 1;
}

void pellix_update_activity_leds(nand_dev* dev)
{
    auto* pipe = dev ? static_cast<pellix_pipeline*>(dev->pipeline) : nullptr;
    pellix_board* b = pellix_board_get(pipe);
    if (!b) return;
    // Levels come from what the counters gained since the previous call, so they depend on how
    // often this runs. Erases count as write activity: the higher of the two levels is shown.
    const uint64_t now[3] = {pellix_count_get(dev->bytes_appended), pellix_count_get(dev->bytes_read),
                             pellix_count_get(dev->erases)};
    uint32_t d[3];
    for (int i = 0; i < 3; ++i) d[i] = uint32_t(now[i] - b->led_snap[i]);
    const uint32_t wl = pellix_led_byte_level(d[0]);
    const uint32_t el = pellix_led_erase_level(d[2]);
    const uint32_t rl = pellix_led_byte_level(d[1]);
    const bool fault =
        pellix_channel_failed(dev) || (pellix_chan_flags(dev) & 0x10000u) || pellix_in_minimal_mode(pipe);
    pellix_set_leds(pipe, wl > el ? wl : el, rl, fault);
    for (int i = 0; i < 3; ++i) b->led_snap[i] = now[i];
}

// Command 2 asks whether the beacon is on and returns 1 or 0; command 1 turns it on, and other
// values turn it off. The state belongs to the master pipeline, so a request on either side
// affects the whole card.
int pellix_beacon_control(pellix_pipeline* pipe, uint32_t command)
{
    pellix_pipeline* m = pipe->master ? pipe->master : pipe;
    if (!m->beacon_state) return -ENODEV;
    if (command == 2) return std::atomic_ref<uint32_t>(*m->beacon_state).load(std::memory_order_relaxed) == 2 ? 1 : 0;
    std::atomic_ref<uint32_t>(*m->beacon_state).store(command == 1 ? 2 : 1, std::memory_order_relaxed);
    nand_dev* dev = m->channels[0];
    // With the worker flag set the LEDs are not touched here; the stored state takes effect at the
    // next LED update.
    if (dev && !(pellix_chan_flags(dev) & PELLIX_CF_SMP_WORKER)) pellix_update_activity_leds(dev);
    return 0;
}
