/*
 * Builds bus transactions out of single register changes: the bit routines clock one bit, the byte
 * routines join eight of them with an acknowledge bit, and the device transactions join bytes.
 * These go through begin, which settles the selector, drives the lines and sends the address, and
 * end in finish on success and failure alike. SCL is left low between bits, and the bit routines
 * rely on that. No line state is kept here; it lives in the register.
 */
#include "lib/fw/dax_i2c.h"

#include "lib/fw/dax_fw_clock.h"
#include "lib/fw/dax_prog.h"

namespace {

enum : uint32_t { DRIVE = 0x01, SCL = 0x02, SDA = 0x04, SCL_IN = 0x08, SDA_IN = 0x10 };

void change(dax_register_context* c, uint32_t bits, bool on)
{
    const uint32_t v = dax_prog_read(c, DAX_PROG_I2C);
    dax_prog_write(c, DAX_PROG_I2C, on ? v | bits : v & ~bits);
}
void wait(uint32_t us) { dax_fw_busy_wait_us(us); }

// Take-bus table: by the selector's low four bits, the value to write (-1 none).
constexpr int kTakeBus[16] = {4, 4, 5, 5, -1, 4, 5, -1, -1, 0, 1, -1, 0, 0, 1, 1};

// A transaction's end: stop and release, with the result.
int finish(dax_register_context* c, int result)
{
    dax_i2c_stop(c);
    dax_i2c_release(c);
    return result;
}

// Also when it returns false the lines are still driven, so the caller must call finish either
// way.
bool begin(dax_register_context* c, uint8_t address)
{
    dax_i2c_take_bus(c);
    // Needed again because the selector accesses in dax_i2c_take_bus end by releasing the lines.
    dax_i2c_enable(c);
    dax_i2c_start(c);
    return dax_i2c_write_byte(c, address) == 0;
}

}  // namespace

void dax_i2c_enable(dax_register_context* c)
{
    change(c, DRIVE, true);
    change(c, SCL | SDA, true);
}

void dax_i2c_release(dax_register_context* c) { change(c, DRIVE, false); }

void dax_i2c_start(dax_register_context* c)
{
    // Raising both lines first lets this serve as a repeated start too, when the previous byte
    // left SCL low.
    change(c, SCL | SDA, true);
    wait(7);
    change(c, SDA, false);
    wait(10);
    change(c, SCL, false);
    wait(10);
}

void dax_i2c_stop(dax_register_context* c)
{
    wait(10);
    // SDA goes low while SCL is still low, so that its later rise under a high SCL is the stop
    // condition.
    change(c, SDA, false);
    wait(7);
    change(c, SCL, true);
    wait(7);
    change(c, SDA, true);
    wait(10);
}

void dax_i2c_wait_scl(dax_register_context* c)
{
    // A slave may stretch the clock; after 100 polls the bit goes on anyway.
    for (int i = 0; i < 100; ++i) {
        if (dax_prog_read(c, DAX_PROG_I2C) & SCL_IN) return;
        wait(2);
    }
}

void dax_i2c_write_bit(dax_register_context* c, uint32_t bit)
{
    change(c, SDA, bit != 0);
    wait(3);
    change(c, SCL, true);
    wait(7);
    dax_i2c_wait_scl(c);
    change(c, SCL, false);
    wait(3);
}

uint32_t dax_i2c_read_bit(dax_register_context* c)
{
    // A high SDA output lets the slave pull the line low; the sample must be taken before SCL
    // falls.
    change(c, SDA, true);
    wait(3);
    change(c, SCL, true);
    wait(3);
    dax_i2c_wait_scl(c);
    const uint32_t sample = dax_prog_read(c, DAX_PROG_I2C);
    wait(3);
    change(c, SCL, false);
    wait(3);
    return (sample & SDA_IN) ? 1 : 0;
}

// Sends the highest bit first. The ninth bit is the slave's acknowledge, where 0 means accepted,
// so callers' || chains stop at the first refused byte.
uint32_t dax_i2c_write_byte(dax_register_context* c, uint8_t byte)
{
    for (int i = 7; i >= 0; --i) dax_i2c_write_bit(c, (byte >> i) & 1);
    return dax_i2c_read_bit(c);
}

void dax_i2c_read_byte(dax_register_context* c, uint8_t* byte, uint32_t nack)
{
    change(c, SDA, true);
    uint8_t v = 0;
    for (int i = 0; i < 8; ++i) v = static_cast<uint8_t>(v << 1 | dax_i2c_read_bit(c));
    dax_i2c_write_bit(c, nack ? 1 : 0);
    *byte = v;
}

// Calls start directly instead of begin, which would come back here through dax_i2c_take_bus.
int dax_i2c_selector_read(dax_register_context* c, uint8_t* value)
{
    dax_i2c_enable(c);
    dax_i2c_start(c);
    if (dax_i2c_write_byte(c, 0xE0) || dax_i2c_write_byte(c, 0x01)) return finish(c, -1);
    dax_i2c_stop(c);
    dax_i2c_start(c);
    if (dax_i2c_write_byte(c, 0xE1)) return finish(c, -1);
    dax_i2c_read_byte(c, value, 1);
    return finish(c, 0);
}

int dax_i2c_selector_write(dax_register_context* c, uint8_t value)
{
    dax_i2c_enable(c);
    dax_i2c_start(c);
    if (dax_i2c_write_byte(c, 0xE0) || dax_i2c_write_byte(c, 0x01) || dax_i2c_write_byte(c, value))
        return finish(c, -1);
    return finish(c, 0);
}

// The selector's low four bits index the table: a value of 2 writes 5, while 4 writes nothing. A
// selector that does not answer is passed over, and the result is 0 in either case.
int dax_i2c_take_bus(dax_register_context* c)
{
    uint8_t v = 0;
    if (dax_i2c_selector_read(c, &v) == 0 && kTakeBus[v & 15] >= 0) {
        dax_i2c_selector_write(c, static_cast<uint8_t>(kTakeBus[v & 15]));
        dax_i2c_selector_read(c, &v);
    }
    return 0;
}

int dax_i2c_bus_owner(dax_register_context* c)
{
    uint8_t v = 0;
    if (dax_i2c_selector_read(c, &v) != 0) return -1;
    switch (v & 15) {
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

bool dax_i2c_probe(dax_register_context* c, uint8_t address)
{
    const bool ack = begin(c, address);
    finish(c, 0);
    return ack;
}

int dax_i2c_write_command(dax_register_context* c, uint8_t address, uint8_t command, uint8_t value)
{
    if (!begin(c, address) || dax_i2c_write_byte(c, command) || dax_i2c_write_byte(c, value)) return finish(c, -1);
    return finish(c, 0);
}

int dax_i2c_write_block(dax_register_context* c, uint8_t address, uint8_t command, uint32_t length, const uint8_t* data)
{
    if (!begin(c, address) || dax_i2c_write_byte(c, command)) return finish(c, -1);
    for (uint32_t i = 0; i < length; ++i)
        if (dax_i2c_write_byte(c, data[i])) return finish(c, -1);
    return finish(c, 0);
}

int dax_i2c_read_register(dax_register_context* c, uint8_t address, uint8_t reg, uint8_t* value)
{
    if (!begin(c, address) || dax_i2c_write_byte(c, reg)) return finish(c, -1);
    dax_i2c_start(c);
    // Adding 1 sets the read bit of an even 8-bit address, as 0xE0 becomes 0xE1.
    if (dax_i2c_write_byte(c, static_cast<uint8_t>(address + 1))) return finish(c, -1);
    dax_i2c_read_byte(c, value, 1);
    return finish(c, 0);
}

int dax_i2c_read_block(dax_register_context* c, uint8_t address, uint8_t command, uint8_t out[4])
{
    if (!begin(c, address) || dax_i2c_write_byte(c, command)) return finish(c, -1);
    dax_i2c_start(c);
    if (dax_i2c_write_byte(c, static_cast<uint8_t>(address + 1))) return finish(c, -1);
    // Bytes 0 to 2 are acknowledged to ask for more; the fourth is not, which ends the slave's
    // sending before the stop.
    for (int i = 0; i < 4; ++i) dax_i2c_read_byte(c, &out[i], i == 3);
    return finish(c, 0);
}
