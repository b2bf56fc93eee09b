// Records of the channel, register and configuration-space requests.
// Byte-exact little-endian layouts, identical for 32- and 64-bit callers
// (offsets asserted); each record's size is its request number's size field.
#pragma once
#include <cstddef>
#include <cstdint>

#include "talvex/ioctl.h"

// VARKEL_IOCTL_GET_CHANNEL_STATUS
enum : uint32_t { VARKEL_FORMAT_MARKER = 0xF0A3A73Au, VARKEL_CHANNEL_FAILED = 10 };
struct varkel_ioctl_status {
    uint32_t channel;  // 0: in
    uint32_t state;  // 4: channel-user state, 10 failed
    int32_t progress;  // 8: attach progress, -1 none
    uint32_t format_marker;  // 12
    uint32_t format_id;  // 16
    int32_t format_result;  // 20
    uint32_t owner_kind;  // 24: 0 nobody, 1 block device, 2 format
    uint32_t minimal_reason;  // 28
    uint32_t minimal;  // 32
    uint32_t caller36;  // 36: left as sent
};
VARKEL_FIELD_CHECK(varkel_ioctl_status, progress, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_status, owner_kind, 24);
VARKEL_FIELD_CHECK(varkel_ioctl_status, caller36, 36);
VARKEL_RECORD_CHECK(varkel_ioctl_status, 40);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_CHANNEL_STATUS) == sizeof(varkel_ioctl_status));

// VARKEL_IOCTL_READ_REGISTER, WRITE_REGISTER, READ_PCI_CONFIG_SELF, WRITE_PCI_CONFIG_SELF
enum : uint32_t {
    VARKEL_REG_WIDTH_32 = 2,
    VARKEL_REG_WIDTH_64 = 3,
    VARKEL_CFG_WIDTH_BYTE = 0,
    VARKEL_CFG_WIDTH_WORD = 1,
    VARKEL_CFG_WIDTH_DWORD = 2,
    VARKEL_CFG_SPACE_BYTES = 256,
};
struct varkel_ioctl_reg_access {
    uint8_t unused0[16];  // 0
    uint32_t offset;  // 16
    uint32_t width;  // 20
    uint32_t valid;  // 24: configuration space: 1 in, 1/0 out
    uint32_t unused28;  // 28
    uint64_t value;  // 32
};
VARKEL_FIELD_CHECK(varkel_ioctl_reg_access, offset, 16);
VARKEL_FIELD_CHECK(varkel_ioctl_reg_access, width, 20);
VARKEL_FIELD_CHECK(varkel_ioctl_reg_access, valid, 24);
VARKEL_FIELD_CHECK(varkel_ioctl_reg_access, value, 32);
VARKEL_RECORD_CHECK(varkel_ioctl_reg_access, 40);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_READ_REGISTER) == sizeof(varkel_ioctl_reg_access));
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_WRITE_REGISTER) == sizeof(varkel_ioctl_reg_access));
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_WRITE_PCI_CONFIG_SELF) == sizeof(varkel_ioctl_reg_access));

// VARKEL_IOCTL_REGISTER_BATCH: a run of 32-bit register accesses carried out
// in order in one request, so that a programming path's many accesses cost one
// round trip instead of one each. Every entry is checked before any is done
// (op, repeat, offset as for the single requests); a refused record does
// nothing. Reads return their value in the entry; `done` is the count done.
enum : uint32_t {
    VARKEL_REG_BATCH_READ = 1,
    VARKEL_REG_BATCH_WRITE = 2,
    VARKEL_REG_BATCH_ENTRIES = 255,
    VARKEL_REG_BATCH_REPEAT_MAX = 64,  // a write done this many times in a row (bus strobes)
};
struct varkel_reg_batch_entry {
    uint32_t offset;  // 0: byte offset in the card's register space
    uint16_t op;  // 4: VARKEL_REG_BATCH_READ or _WRITE
    uint16_t repeat;  // 6: 1 for a read; 1 to REPEAT_MAX for a write
    uint32_t value;  // 8: written, or returned by a read
    uint32_t reserved;  // 12: 0
};
VARKEL_FIELD_CHECK(varkel_reg_batch_entry, op, 4);
VARKEL_FIELD_CHECK(varkel_reg_batch_entry, repeat, 6);
VARKEL_FIELD_CHECK(varkel_reg_batch_entry, value, 8);
VARKEL_RECORD_CHECK(varkel_reg_batch_entry, 16);
struct varkel_ioctl_reg_batch {
    uint32_t count;  // 0: entries used, at most VARKEL_REG_BATCH_ENTRIES
    uint32_t done;  // 4: out
    uint32_t reserved[2];  // 8: 0
    varkel_reg_batch_entry entry[VARKEL_REG_BATCH_ENTRIES];  // 16
};
VARKEL_FIELD_CHECK(varkel_ioctl_reg_batch, done, 4);
VARKEL_FIELD_CHECK(varkel_ioctl_reg_batch, entry, 16);
VARKEL_RECORD_CHECK(varkel_ioctl_reg_batch, 4096);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_REGISTER_BATCH) == sizeof(varkel_ioctl_reg_batch));

// VARKEL_IOCTL_CHANNEL_COMMAND
enum : uint32_t { VARKEL_CHANNEL_TIMING_SET = 0, VARKEL_CHANNEL_TIMING_GET = 1 };
struct varkel_ioctl_channel_timing {
    uint16_t unused0;  // 0
    uint16_t field_a;  // 2: 15 bits
    uint16_t field_b;  // 4: 15 bits
    uint8_t flag_c;  // 6
    uint8_t flag_d;  // 7
    uint32_t sub_command;  // 8: 0 set, 1 get
    uint32_t use_default;  // 12
    uint32_t bank_ns[8];  // 16
};
VARKEL_FIELD_CHECK(varkel_ioctl_channel_timing, field_a, 2);
VARKEL_FIELD_CHECK(varkel_ioctl_channel_timing, flag_d, 7);
VARKEL_FIELD_CHECK(varkel_ioctl_channel_timing, sub_command, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_channel_timing, bank_ns, 16);
VARKEL_RECORD_CHECK(varkel_ioctl_channel_timing, 48);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_CHANNEL_COMMAND) == sizeof(varkel_ioctl_channel_timing));

// VARKEL_IOCTL_GET_CHANNEL_MODES
struct varkel_ioctl_channel_modes {
    uint32_t mode[4];  // 0
    uint8_t marker_code[3][2];  // 16: 0x32 and the code of modes 1 to 3
    uint8_t unused22[2];  // 22
};
VARKEL_FIELD_CHECK(varkel_ioctl_channel_modes, marker_code, 16);
VARKEL_RECORD_CHECK(varkel_ioctl_channel_modes, 24);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_CHANNEL_MODES) == sizeof(varkel_ioctl_channel_modes));

// VARKEL_IOCTL_GET_REGISTER_PAIR
struct varkel_ioctl_register_pair {
    uint32_t reg94;  // 0: controller register 0x94
    uint32_t zero4;  // 4
    uint32_t temperature;  // 8: low half of the management channel's 0x510
    uint32_t unused12;  // 12
};
VARKEL_RECORD_CHECK(varkel_ioctl_register_pair, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_REGISTER_PAIR) == sizeof(varkel_ioctl_register_pair));

// VARKEL_IOCTL_GET_ERASE_CONTROL, VARKEL_IOCTL_ERASE_CONTROL: the channel's
// per-pad status record (a pad mask).
enum : uint32_t { VARKEL_ERASE_STATUS_BYTES = 60 };
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_ERASE_CONTROL) == VARKEL_ERASE_STATUS_BYTES);
