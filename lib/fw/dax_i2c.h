// The I2C transport to the management processor: the host bit-bangs the
// board's two-wire bus through control-window register 0x1010 (bit 0 the
// host drives, 1 SCL out, 2 SDA out, 3 SCL in, 4 SDA in; every change a
// read, a bit change and a write back), takes the bus from the other master
// through the bus selector at 0xE0 before each transaction, and times its
// bits with busy waits. Addresses are in their 8-bit form.
#pragma once
#include "lib/core/dax_register.h"

#include <cstdint>

void dax_i2c_enable(dax_register_context* context);
void dax_i2c_release(dax_register_context* context);
void dax_i2c_start(dax_register_context* context);
void dax_i2c_stop(dax_register_context* context);
void dax_i2c_wait_scl(dax_register_context* context);
void dax_i2c_write_bit(dax_register_context* context, uint32_t bit);
uint32_t dax_i2c_read_bit(dax_register_context* context);
// 0 acknowledged, 1 not.
uint32_t dax_i2c_write_byte(dax_register_context* context, uint8_t byte);
void dax_i2c_read_byte(dax_register_context* context, uint8_t* byte, uint32_t nack);

int dax_i2c_selector_read(dax_register_context* context, uint8_t* value);
int dax_i2c_selector_write(dax_register_context* context, uint8_t value);
int dax_i2c_take_bus(dax_register_context* context);
int dax_i2c_bus_owner(dax_register_context* context);

// Transactions: 0, or -1 when a byte is not acknowledged.
bool dax_i2c_probe(dax_register_context* context, uint8_t address);
int dax_i2c_write_command(dax_register_context* context, uint8_t address, uint8_t command, uint8_t value);
int dax_i2c_write_block(dax_register_context* context, uint8_t address, uint8_t command, uint32_t length,
                        const uint8_t* data);
int dax_i2c_read_register(dax_register_context* context, uint8_t address, uint8_t reg, uint8_t* value);
int dax_i2c_read_block(dax_register_context* context, uint8_t address, uint8_t command, uint8_t out[4]);
