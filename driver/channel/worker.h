// The channel worker and the completion ring.
//
// The controller reports progress as 32-bit records in a ring in host memory
// (the completion ring) and raises an interrupt. One worker thread per
// channel, "%s-worker", drains that ring, retires and completes requests,
// runs the issue step when submitters did not, keeps the flush deadline,
// notices stuck requests and lost hardware and fails the channel when the
// hardware is gone. The interrupt path runs the same drain routine.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

enum : uint32_t {
    PELLIX_COMP_WORDS = 0x40000,
    PELLIX_COMP_MASK = 0x3ffff,
    PELLIX_COMP_EMPTY = 0xFFAA55FFu,
    PELLIX_COMP_TRAILER = 0x00C0FFEEu,
    PELLIX_COMP_CLEAN_LAG = 64,
    PELLIX_COMP_ACK_EVERY = 0x20000,
};

// Completion-block registers the driver writes.
enum : uint32_t {
    PELLIX_CB_COMMON = 0,
    PELLIX_CB_RX_BUFFER = 4,
    PELLIX_CB_RESET = 8,
    PELLIX_CB_ENABLE = 16,
    PELLIX_CB_MASK = 20,
    PELLIX_CB_ADDR_LO = 24,
    PELLIX_CB_ADDR_HI = 28,
    PELLIX_CB_SIZE = 32,
    PELLIX_CB_ACK = 40,
    PELLIX_CB_KICK = 100,
};

// Register-page registers of the worker and the board error reports.
enum : uint32_t {
    PELLIX_REG_INTR_STATUS = 56,
    PELLIX_REG_SEU_CLEAR = 136,
    PELLIX_REG_INTR_MASK = 1280,
    PELLIX_REG_INTR_MASK2 = 1288,
    PELLIX_REG_POWER_STATUS = 1852,
    PELLIX_REG_PCF_ENABLE = 3072,
    PELLIX_REG_PCF_CONTROL = 3088,
};

// Worker timing, in microseconds.
enum : uint64_t {
    PELLIX_WORKER_MAX_WAIT_US = 1000000,
    PELLIX_PROGRESS_LIMIT_US = 10000000,
    PELLIX_PCI_SNAPSHOT_US = 120000000,
    PELLIX_RECORD_WAIT_US = 1000000,
};

// Modular comparison of serials and tags: the sign of a - b taken modulo
// 2^bits (24 for tags and most serials, 23 for the packetizer, 16 for the
// depacketizer).
inline int32_t pellix_serial_diff(uint32_t a, uint32_t b, unsigned bits)
{
    return int32_t((a - b) << (32 - bits)) >> (32 - bits);
}
// True when serial `s` lies in [begin, end) modulo 2^bits.
inline bool pellix_serial_in(uint32_t s, uint32_t begin, uint32_t end, unsigned bits)
{
    return pellix_serial_diff(s, begin, bits) >= 0 && pellix_serial_diff(s, end, bits) < 0;
}

void pellix_channel_worker(void* dev);
uint64_t pellix_worker_round(nand_dev* dev, bool from_worker);
bool pellix_worker_should_run(nand_dev* dev);
// The same, with the reason flags in `ignored` not counted.
bool pellix_worker_should_run_except(nand_dev* dev, uint32_t ignored);
// The wake-up behind pellix_worker_wake (installed at channel initialisation).
void pellix_worker_wake_now(nand_dev* dev);
void pellix_process_interrupts(nand_dev* dev);
// Interrupts re-armed when nothing ordered is in flight and the ring is empty
// (the worker's re-arm, for a pass that completed the last ordered request).
void pellix_intr_rearm_idle(nand_dev* dev);
void pellix_intr_mask_set(nand_dev* dev, uint32_t bits);
void pellix_intr_mask_clear(nand_dev* dev, uint32_t bits);
void pellix_check_lost_bus_enumeration(nand_dev* dev);
bool pellix_completion_throttle_check(nand_dev* dev);

// Reads the payload of a record whose header was just consumed: waits for the
// trailer after `bytes` of payload, copies at most `max_words` words into
// `out` and moves past the trailer. 0, -5 (a foreign word where the trailer
// belongs, or a payload larger than `out`) or -11 (no trailer in time).
int pellix_ring_read_record(nand_dev* dev, uint32_t bytes, uint32_t* out, uint32_t max_words);
void pellix_cmd_failure_record(nand_dev* dev, uint32_t bank, uint32_t header, const uint32_t* payload);

// Lookups from a reported serial or tag to its issued request (null: none).
pellix_request* pellix_find_by_chunk(nand_dev* dev, uint32_t serial);
pellix_request* pellix_find_by_depkt(nand_dev* dev, uint32_t serial);
pellix_request* pellix_find_by_rber(nand_dev* dev, uint32_t serial);
pellix_request* pellix_find_by_bank_tag(nand_dev* dev, uint32_t bank, uint32_t tag);

// Payload words of an RBER record by the channel's pad-byte-slot count.
uint32_t pellix_rber_payload_words(uint32_t slots);

// Register access of the completion block.
void pellix_cb_write(nand_dev* dev, uint32_t reg, uint32_t value);
