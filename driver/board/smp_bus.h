// The card's two-wire SMP bus, driven bit by bit through the serial-bus
// control register, with the bus master selector shared by a card's
// pipelines, the EEPROM and power-monitor accesses, the adapter power query,
// the adapter position and the firmware information block.
#pragma once
#include <cstdint>

#include "driver/channel/chan_hooks.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_sync.h"

struct nand_dev;
struct pellix_pipeline;

enum : uint32_t {
    SMP_BUS_REG = 0x1010,
    SMP_BUS_REQUEST = 1u << 0,
    SMP_BUS_CLOCK = 1u << 1,
    SMP_BUS_DATA = 1u << 2,
    SMP_BUS_CLOCK_IN = 1u << 3,
    SMP_BUS_DATA_IN = 1u << 4,
    SMP_MAILBOX_PAUSE_REG = 0x100C,
};

enum : uint8_t {
    SMP_ADDR_SELECTOR = 0xE0,
    SMP_ADDR_POWER_MONITOR = 0x80,
    SMP_ADDR_BOARD_TEMP = 0x98,
    SMP_ADDR_LED = 0xC4,
    SMP_ADDR_ADAPTER_POWER = 0xDE,
    SMP_ADDR_RUN = 0x88,
    SMP_ADDR_BOOT = 0x8A,
    SMP_ADDR_BASE = 0x8C,  // base code; node 1's sensor lists on adapter types 4 and 5
};

// The one driver-wide lock of every card's SMP bus and mailbox.
extern kvkl_fast_mutex smp_lock;

// Stall hook (busy wait in microseconds); tests may replace it.
extern void (*smp_bus_stall)(uint32_t us);

// ---- bit and byte level (smp_lock held, bus request set) -----------------------
int smp_bus_read_bit(nand_dev* dev);
void smp_bus_write_bit(nand_dev* dev, int bit);
void smp_bus_start(nand_dev* dev);
void smp_bus_stop(nand_dev* dev);
// Eight bits MSB first, then `ack` (0 acknowledge, 1 none); -1 for a null output.
int smp_bus_read_byte(nand_dev* dev, uint8_t* out, int ack);
// 1 when the device acknowledged.
int smp_bus_write_byte(nand_dev* dev, uint8_t byte);

// ---- transactions ----------------------------------------------------------------
// Caller holds smp_lock and has selected the bus.
int smp_bus_write_reg(nand_dev* dev, uint8_t addr, uint8_t reg, uint8_t value);
int smp_bus_read_reg(nand_dev* dev, uint8_t addr, uint8_t reg, uint8_t* out);
int smp_bus_read_u16(nand_dev* dev, uint8_t reg, uint16_t* out);
int smp_eeprom_write(nand_dev* dev, uint8_t base, const uint8_t* buf, uint32_t count);
int smp_eeprom_read(nand_dev* dev, uint8_t base, uint8_t* buf, uint32_t count);
int smp_bus_select(nand_dev* dev);
int smp_bus_owner(nand_dev* dev);
// Take smp_lock and select themselves.
int smp_bus_read_block(nand_dev* dev, uint8_t addr, uint8_t reg, uint32_t count, uint8_t* buf);
uint8_t smp_bus_read_byte_retry(nand_dev* dev, uint8_t addr, uint8_t reg);
int smp_bus_read_256_retry(nand_dev* dev, uint8_t addr, uint8_t reg, uint8_t* buf);
bool smp_bus_probe(nand_dev* dev, uint8_t addr);
int smp_bus_write_u16(nand_dev* dev, uint8_t reg, uint16_t value);
uint8_t smp_board_temp_read(nand_dev* dev);
int smp_adapter_power_status(nand_dev* dev, uint8_t out[4]);
int8_t pellix_adapter_position(nand_dev* dev, pellix_pipeline* pipe, uint32_t kind);

// Firmware information block (kind 3 controllers; pellix_fw_info in channel/chan_hooks.h).
void pellix_read_fw_info_block(nand_dev* dev, pellix_fw_info* out);
