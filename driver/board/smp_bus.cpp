// SMP serial bus: bit timing, framing, selection and device accesses.
#include "driver/board/smp_bus.h"

#include <chrono>
#include <cstring>

#include "driver/board/card_regs.h"
#include "driver/board/pellix_card.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/le_bytes.h"

// Must cover the selection and the transaction together, since the selector keeps its setting
// between them and another thread could move it. smp_bus_write_u16, smp_bus_read_block and
// smp_bus_probe take it themselves; smp_bus_read_u16, smp_bus_read_reg and smp_bus_select leave it
// to the caller.
kvkl_fast_mutex smp_lock = {PTHREAD_MUTEX_INITIALIZER, 0, 0};

namespace {

void busy_wait(uint32_t us)
{
    // The steady clock keeps a change of wall time from stretching or cutting the wait. It spins
    // because a sleep would far overshoot a few microseconds.
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < end) {}
}

uint32_t bus_read(nand_dev* dev) { return pellix_reg_read(dev, SMP_BUS_REG); }

// Read-modify-write of the control register (pellix_reg_write fences).
void bus_set(nand_dev* dev, uint32_t bits, bool on)
{
    // The register holds the request and both lines, so two threads updating it at once could undo
    // each other's change.
    uint32_t v = bus_read(dev);
    v = on ? (v | bits) : (v & ~bits);
    pellix_reg_write(dev, SMP_BUS_REG, v);
}

// A device may hold the clock low; after 100 polls the bit is sampled anyway.
void clock_stretch_poll(nand_dev* dev)
{
    // With 2 microseconds between polls the wait ends after roughly 200, so a device that holds
    // the clock forever cannot hang the caller.
    for (int i = 0; i < 100; ++i) {
        if (bus_read(dev) & SMP_BUS_CLOCK_IN) return;
        smp_bus_stall(2);
    }
}

// Every transaction: request the bus, release both lines, run, stop, release the request.
void begin(nand_dev* dev)
{
    bus_set(dev, SMP_BUS_REQUEST, true);
    bus_set(dev, SMP_BUS_CLOCK | SMP_BUS_DATA, true);
}

void end(nand_dev* dev)
{
    // The stop comes before the request is dropped, so the bus is idle when it is given up.
    smp_bus_stop(dev);
    bus_set(dev, SMP_BUS_REQUEST, false);
}

void wait_ms(uint32_t ms) { kvkl_delay_us(uint64_t(ms) * 1000); }

}  // namespace

// The bit timing goes through this pointer, so it can be replaced as a whole. The millisecond
// waits do not use it.
void (*smp_bus_stall)(uint32_t us) = busy_wait;

int smp_bus_read_bit(nand_dev* dev)
{
    // Writing 1 releases the data line so that the device can drive it; left low, each bit would
    // read as 0.
    bus_set(dev, SMP_BUS_DATA, true);
    smp_bus_stall(3);
    bus_set(dev, SMP_BUS_CLOCK, true);
    smp_bus_stall(3);
    clock_stretch_poll(dev);
    // Sampled while the clock is high, when the device holds its bit steady.
    int bit = (bus_read(dev) & SMP_BUS_DATA_IN) ? 1 : 0;
    smp_bus_stall(3);
    bus_set(dev, SMP_BUS_CLOCK, false);
    smp_bus_stall(3);
    return bit;
}

void smp_bus_write_bit(nand_dev* dev, int bit)
{
    // The data line is set while the clock is low. A change under a high clock would look like a
    // start or a stop to the devices.
    bus_set(dev, SMP_BUS_DATA, bit != 0);
    smp_bus_stall(3);
    bus_set(dev, SMP_BUS_CLOCK, true);
    smp_bus_stall(7);
    clock_stretch_poll(dev);
    bus_set(dev, SMP_BUS_CLOCK, false);
    smp_bus_stall(3);
}

void smp_bus_start(nand_dev* dev)
{
    // Both lines go high first, so this also serves as a repeated start in the middle of a
    // transaction.
    bus_set(dev, SMP_BUS_CLOCK | SMP_BUS_DATA, true);
    smp_bus_stall(7);
    bus_set(dev, SMP_BUS_DATA, false);
    smp_bus_stall(10);
    // The clock is left low, the state in which the next bit may change the data line.
    bus_set(dev, SMP_BUS_CLOCK, false);
    smp_bus_stall(10);
}

void smp_bus_stop(nand_dev* dev)
{
    smp_bus_stall(10);
    // Data is pulled low before the clock rises, so that its later rise under a high clock is the
    // stop condition.
    bus_set(dev, SMP_BUS_DATA, false);
    smp_bus_stall(7);
    bus_set(dev, SMP_BUS_CLOCK, true);
    smp_bus_stall(7);
    bus_set(dev, SMP_BUS_DATA, true);
    smp_bus_stall(10);
}

int smp_bus_read_byte(nand_dev* dev, uint8_t* out, int ack)
{
    if (!out) return -1;
    uint8_t v = 0;
    // The highest bit arrives first, so each new bit shifts the earlier ones up.
    for (int i = 0; i < 8; ++i) v = uint8_t(v << 1 | smp_bus_read_bit(dev));
    // `ack` is the level put on the line: 0 acknowledges and asks for another byte, 1 tells the
    // device that this was the last.
    smp_bus_write_bit(dev, ack);
    *out = v;
    return 0;
}

int smp_bus_write_byte(nand_dev* dev, uint8_t byte)
{
    for (int i = 7; i >= 0; --i) smp_bus_write_bit(dev, (byte >> i) & 1);
    // The device acknowledges by pulling the line low. The result is 1 for acknowledged, the
    // reverse of the 0-for-success codes of the register functions.
    return smp_bus_read_bit(dev) == 0 ? 1 : 0;
}

int smp_bus_write_reg(nand_dev* dev, uint8_t addr, uint8_t reg, uint8_t value)
{
    begin(dev);
    smp_bus_start(dev);
    // The chain stops at the first byte that is not acknowledged, and the bus is still released
    // afterwards.
    int rc = (smp_bus_write_byte(dev, addr) && smp_bus_write_byte(dev, reg) && smp_bus_write_byte(dev, value)) ? 0 : -1;
    end(dev);
    return rc;
}

int smp_bus_read_reg(nand_dev* dev, uint8_t addr, uint8_t reg, uint8_t* out)
{
    begin(dev);
    smp_bus_start(dev);
    int rc = -1;
    if (smp_bus_write_byte(dev, addr) && smp_bus_write_byte(dev, reg)) {
        // The register number is sent in a transaction of its own, closed by a stop, and the read
        // begins afresh. `out` is left untouched when any step fails.
        smp_bus_stop(dev);
        smp_bus_start(dev);
        uint8_t v = 0;
        if (smp_bus_write_byte(dev, uint8_t(addr | 1)) && smp_bus_read_byte(dev, &v, 1) == 0) {
            *out = v;
            rc = 0;
        }
    }
    end(dev);
    return rc;
}

int smp_bus_read_u16(nand_dev* dev, uint8_t reg, uint16_t* out)
{
    begin(dev);
    smp_bus_start(dev);
    int rc = -1;
    if (smp_bus_write_byte(dev, SMP_ADDR_POWER_MONITOR) && smp_bus_write_byte(dev, reg)) {
        // A repeated start without a stop, unlike smp_bus_read_reg, so the register number and the
        // read stay in one transaction.
        smp_bus_start(dev);
        if (smp_bus_write_byte(dev, SMP_ADDR_POWER_MONITOR | 1)) {
            uint8_t hi = 0, lo = 0;
            // The high byte comes first and is acknowledged; the low byte is not, which ends the
            // read.
            smp_bus_read_byte(dev, &hi, 0);
            smp_bus_read_byte(dev, &lo, 1);
            *out = uint16_t(hi << 8 | lo);
            rc = 0;
        }
    }
    end(dev);
    return rc;
}

int smp_bus_write_u16(nand_dev* dev, uint8_t reg, uint16_t value)
{
    kvkl_fast_mutex_lock(&smp_lock);
    int rc = smp_bus_select(dev);
    if (rc == 0) {
        begin(dev);
        smp_bus_start(dev);
        rc = (smp_bus_write_byte(dev, SMP_ADDR_POWER_MONITOR) && smp_bus_write_byte(dev, reg) &&
              smp_bus_write_byte(dev, uint8_t(value >> 8)) && smp_bus_write_byte(dev, uint8_t(value)))
                 ? 0
                 : -1;
        end(dev);
    }
    kvkl_fast_mutex_unlock(&smp_lock);
    return rc;
}

// Byte i of a 1,024-byte EEPROM: device address base + ((i >> 7) & 0xFE), register i & 0xFF.
int smp_eeprom_write(nand_dev* dev, uint8_t base, const uint8_t* buf, uint32_t count)
{
    if (count == 0) return -1;
    for (uint32_t i = 0; i < count; ++i) {
        // For byte 300, (300 >> 7) & 0xFE is 2, so it goes to device address base + 2, register
        // 44. On a failure the bytes before it are already written.
        int rc = smp_bus_write_reg(dev, uint8_t(base + ((i >> 7) & 0xFE)), uint8_t(i & 0xFF), buf[i]);
        if (rc) return rc;
        // The EEPROM needs time to store a byte before it accepts the next, so 1,024 bytes take
        // over five seconds.
        wait_ms(5);
    }
    return 0;
}

int smp_eeprom_read(nand_dev* dev, uint8_t base, uint8_t* buf, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (smp_bus_read_reg(dev, uint8_t(base + ((i >> 7) & 0xFE)), uint8_t(i & 0xFF), &buf[i])) return -1;
    return 0;
}

int smp_bus_select(nand_dev* dev)
{
    auto* pipe = static_cast<pellix_pipeline*>(dev->pipeline);
    pellix_card_record* card = pipe ? pipe->card_record : nullptr;
    if (card) {
        uint32_t role = pipe->first_of_card ? 1 : 0;
        // The card record remembers which pipeline the selector was last set for, so the selector
        // is touched only when the other one takes its turn.
        if (card->bus_owner == role) return 0;
        card->bus_owner = role;
    }
    static const int8_t next[16] = {4, 4, 5, 5, -1, 4, 5, -1, -1, 0, 1, -1, 0, 0, 1, 1};
    uint8_t v = 0;
    // A selector that does not answer is not an error: the result is 0 on each path, and the
    // transaction that follows is still tried.
    if (smp_bus_read_reg(dev, SMP_ADDR_SELECTOR, 1, &v)) return 0;
    // The low four bits of the current setting choose the next one. A negative entry leaves the
    // selector as it is.
    int8_t w = next[v & 0xF];
    if (w >= 0) {
        smp_bus_write_reg(dev, SMP_ADDR_SELECTOR, 1, uint8_t(w));
        smp_bus_read_reg(dev, SMP_ADDR_SELECTOR, 1, &v);
    }
    return 0;
}

int smp_bus_owner(nand_dev* dev)
{
    uint8_t v = 0;
    if (smp_bus_read_reg(dev, SMP_ADDR_SELECTOR, 1, &v)) return -1;
    // Gives the number of the side that holds the bus, or -1 for a setting that names neither and
    // for a failed read.
    switch (v & 0xF) {
    case 4:
    case 7:
    case 9:
    case 10: return 0;
    case 5:
    case 6:
    case 8:
    case 11: return 1;
    default: return -1;
    }
}

int smp_bus_read_block(nand_dev* dev, uint8_t addr, uint8_t reg, uint32_t count, uint8_t* buf)
{
    kvkl_fast_mutex_lock(&smp_lock);
    smp_bus_select(dev);
    begin(dev);
    smp_bus_start(dev);
    int rc = -1;
    if (smp_bus_write_byte(dev, addr) && smp_bus_write_byte(dev, reg)) {
        smp_bus_start(dev);
        if (smp_bus_write_byte(dev, uint8_t(addr | 1))) {
            rc = 0;
            // Each byte but the last is acknowledged; with a count of 1 the first is already the
            // last. Once the device has answered its address the result is 0, because a read byte
            // carries no error of its own.
            for (uint32_t i = 0; i < count; ++i) smp_bus_read_byte(dev, &buf[i], i + 1 == count ? 1 : 0);
        }
    }
    end(dev);
    kvkl_fast_mutex_unlock(&smp_lock);
    return rc;
}

uint8_t smp_bus_read_byte_retry(nand_dev* dev, uint8_t addr, uint8_t reg)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint8_t v = 0;
        // The lock is taken anew for each attempt, so others can use the bus during the 50 ms
        // waits. After five failures the result is 0, which looks the same as a register holding
        // 0.
        if (smp_bus_read_block(dev, addr, reg, 1, &v) == 0) return v;
        wait_ms(50);
    }
    return 0;
}

int smp_bus_read_256_retry(nand_dev* dev, uint8_t addr, uint8_t reg, uint8_t* buf)
{
    for (int attempt = 0; attempt < 5; ++attempt)
        if (smp_bus_read_block(dev, addr, reg, 256, buf) == 0) return 0;
    return -ENODEV;
}

bool smp_bus_probe(nand_dev* dev, uint8_t addr)
{
    kvkl_fast_mutex_lock(&smp_lock);
    smp_bus_select(dev);
    begin(dev);
    smp_bus_start(dev);
    // Only the address byte is sent, so no register of the device is touched.
    bool ack = smp_bus_write_byte(dev, addr) != 0;
    end(dev);
    kvkl_fast_mutex_unlock(&smp_lock);
    return ack;
}

uint8_t smp_board_temp_read(nand_dev* dev)
{
    auto* pipe = static_cast<pellix_pipeline*>(dev->pipeline);
    const pellix_pipeline* mp = pipe && pipe->master ? pipe->master : pipe;
    // The address comes from the master's node table; 0 there, or no pipeline, falls back to the
    // default sensor address.
    uint8_t addr = mp && mp->temp_sensor_addr ? uint8_t(mp->temp_sensor_addr) : uint8_t(SMP_ADDR_BOARD_TEMP);
    kvkl_fast_mutex_lock(&smp_lock);
    smp_bus_select(dev);
    uint8_t v = 0;
    if (smp_bus_read_reg(dev, addr, 0, &v)) v = 0;
    kvkl_fast_mutex_unlock(&smp_lock);
    return v;
}

int smp_adapter_power_status(nand_dev* dev, uint8_t out[4])
{
    if (!out) return -1;
    kvkl_fast_mutex_lock(&smp_lock);
    smp_bus_select(dev);
    bus_set(dev, SMP_BUS_REQUEST | SMP_BUS_CLOCK | SMP_BUS_DATA, true);
    int rc = 0;
    smp_bus_start(dev);
    if (!smp_bus_write_byte(dev, SMP_ADDR_ADAPTER_POWER)) {
        rc = -ENOENT;
    } else {
        static const uint8_t query[4] = {0x04, 0x00, 0x3D, 0x8F};
        // A byte that is refused marks the call as failed but the exchange goes on, so `out` may
        // be filled even when the result is -1.
        for (uint8_t q : query)
            if (!smp_bus_write_byte(dev, q)) rc = -1;
        smp_bus_stop(dev);
        smp_bus_start(dev);
        if (!smp_bus_write_byte(dev, SMP_ADDR_ADAPTER_POWER | 1)) {
            rc = -ENOENT;
        } else {
            // The bytes are stored in reverse: the first to arrive goes to out[3], the last to
            // out[0].
            for (int i = 0; i < 4; ++i) smp_bus_read_byte(dev, &out[3 - i], i == 3 ? 1 : 0);
        }
    }
    end(dev);
    kvkl_fast_mutex_unlock(&smp_lock);
    return rc;
}

int8_t pellix_adapter_position(nand_dev* dev, pellix_pipeline* pipe, uint32_t kind)
{
    const pellix_pipeline* mp = pipe->master ? pipe->master : pipe;
    const pellix_mid_addr& own = mp->smp_nodes[PELLIX_NODE_SMP];
    int pos = -1;
    // The position is the largest path byte less one, over at most eight bytes: a path of 1, 3, 2
    // gives 2. Zero bytes do not count.
    if (own.via_smp)
        for (uint32_t i = 0; i < own.len_or_addr && i < 8; ++i)
            if (int8_t(own.path[i] - 1) > pos) pos = int8_t(own.path[i] - 1);
    if (pos >= 0 && kind != 4) return int8_t(pos);
    if (kind == 4) {
        kvkl_fast_mutex_lock(&smp_lock);
        smp_bus_select(dev);
        uint8_t b = 0;
        // Bits 0 and 1 are kept and bit 4 moves down to bit 2, so 0x13 gives 3 + 4 = 7. A failed
        // read gives position 0.
        int p = smp_bus_read_reg(dev, SMP_ADDR_RUN, 4, &b) == 0 ? (b & 3) + ((b >> 2) & 4) : 0;
        kvkl_fast_mutex_unlock(&smp_lock);
        return int8_t(p);
    }
    kvkl_fast_mutex_lock(&smp_lock);
    smp_bus_select(dev);
    int owner = smp_bus_owner(dev);
    kvkl_fast_mutex_unlock(&smp_lock);
    return int8_t(owner < 0 ? 0 : owner);
}

void pellix_read_fw_info_block(nand_dev* dev, pellix_fw_info* out)
{
    std::memset(out, 0, sizeof *out);
    // On other kinds the record stays zeroed, with `valid` at 0.
    if ((pellix_reg_read(dev, PELLIX_REG_KIND) & PELLIX_KIND_MASK) != PELLIX_KIND_3) return;
    uint8_t block[168];
    // 84 words of 16 bits make the 168 bytes of the block, and the address advances by one per
    // word.
    for (uint32_t k = 0; k < 84; ++k) {
        pellix_reg_write(dev, PELLIX_REG_NOR_ADDR, 0xEE0000 + k);
        for (int i = 0; i < 9; ++i) pellix_reg_write(dev, PELLIX_REG_NOR_CONTROL, 5);
        // The data is read while the control register still holds 5; the write of 1 ends the
        // access before the next address is set.
        uint32_t w = pellix_reg_read(dev, PELLIX_REG_NOR_DATA);
        pellix_reg_write(dev, PELLIX_REG_NOR_CONTROL, 1);
        block[2 * k] = uint8_t(w);
        block[2 * k + 1] = uint8_t(w >> 8);
    }
    auto u32 = [&](uint32_t off) { return le::get32(&block[off]); };
    // Without the marker in the first word nothing is copied, so the caller sees a zeroed record.
    if (u32(0) != 0xCAFED00Du) return;
    for (uint32_t i = 0; i < 8; ++i) out->words[i] = u32(8 + 4 * i);
    // The two texts are copied as 64 raw bytes each; no terminator is added here.
    std::memcpy(out->name, block + 40, 64);
    std::memcpy(out->description, block + 104, 64);
    out->valid = 1;
}
