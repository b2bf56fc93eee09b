// Records of the identity requests: adapter, device, status, firmware,
// configuration words, board identification, NAND identification, MID
// locations and PCI identity. Byte-exact little-endian layouts, identical for
// 32- and 64-bit callers (offsets asserted); each record's size is its
// request number's size field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "talvex/ioctl.h"

// VARKEL_IOCTL_GET_ADAPTER_INFO (zeroed before filling).
enum : uint32_t { VARKEL_ADAPTER_BLOCK_BYTES = 160 };
struct varkel_ioctl_adapter_info {
    uint32_t unused0;  // 0
    char device_name[33];  // 4: the pipeline's device name
    char identity[129];  // 37: the first identity text of the manufacturing data
    char serial[129];  // 166: the serial text
    uint8_t controller_kind;  // 295: 1 when register 0x1200 bits 0-6 read 2, else 2
    char label[256];  // 296: the name messages print
    uint64_t owner[2];  // 552: attach owner words while the block device uses the channel
    uint8_t adapter[2][VARKEL_ADAPTER_BLOCK_BYTES];  // 568, 728: the management processor's adapter blocks
    uint8_t plp_available;  // 888
    uint8_t plp_enabled;  // 889
    uint8_t unused890[6];  // 890
    uint8_t carries_smp;  // 896: this channel carries the management processor
    uint8_t vc_number;  // 897: the pipeline's virtual-controller number
    uint8_t vc_active;  // 898: active virtual controllers
    uint8_t unused899[5];  // 899
};
VARKEL_FIELD_CHECK(varkel_ioctl_adapter_info, device_name, 4);
VARKEL_FIELD_CHECK(varkel_ioctl_adapter_info, identity, 37);
VARKEL_FIELD_CHECK(varkel_ioctl_adapter_info, serial, 166);
VARKEL_FIELD_CHECK(varkel_ioctl_adapter_info, controller_kind, 295);
VARKEL_FIELD_CHECK(varkel_ioctl_adapter_info, label, 296);
VARKEL_FIELD_CHECK(varkel_ioctl_adapter_info, owner, 552);
VARKEL_FIELD_CHECK(varkel_ioctl_adapter_info, adapter, 568);
VARKEL_FIELD_CHECK(varkel_ioctl_adapter_info, plp_available, 888);
VARKEL_FIELD_CHECK(varkel_ioctl_adapter_info, carries_smp, 896);
VARKEL_FIELD_CHECK(varkel_ioctl_adapter_info, vc_active, 898);
VARKEL_RECORD_CHECK(varkel_ioctl_adapter_info, 904);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_ADAPTER_INFO) == sizeof(varkel_ioctl_adapter_info));

// Offsets inside an adapter block (the first one from byte 568).
enum : uint32_t {
    VARKEL_ADAPTER_KIND = 0,  // u32 adapter kind
    VARKEL_ADAPTER_PORT = 4,  // u32 port in the adapter
    VARKEL_ADAPTER_POWER_VALID = 16,  // u8
    VARKEL_ADAPTER_EXT_OVERRIDE = 17,  // u8
    VARKEL_ADAPTER_EXT_POWER = 18,  // u8
    VARKEL_ADAPTER_PM_PRESENT = 19,  // u8
    VARKEL_ADAPTER_POWER_LIMIT = 20,  // u32 milliwatts
    VARKEL_ADAPTER_PM_ENABLE = 24,  // u8
};
// The same block as a record, for reading it.
struct varkel_adapter_block {
    uint32_t kind;  // 0
    int32_t port;  // 4: below 0 when the adapter does not know it
    uint8_t unused8[8];  // 8
    uint8_t power_valid;  // 16: the power fields below are filled
    uint8_t external_override;  // 17
    uint8_t external_power;  // 18: external power connected
    uint8_t monitor_present;  // 19: power monitor present
    uint32_t power_limit_mw;  // 20
    uint8_t monitor_enabled;  // 24: the power limit is watched
    uint8_t unused25[135];  // 25
};
VARKEL_FIELD_CHECK(varkel_adapter_block, kind, VARKEL_ADAPTER_KIND);
VARKEL_FIELD_CHECK(varkel_adapter_block, port, VARKEL_ADAPTER_PORT);
VARKEL_FIELD_CHECK(varkel_adapter_block, power_valid, VARKEL_ADAPTER_POWER_VALID);
VARKEL_FIELD_CHECK(varkel_adapter_block, external_override, VARKEL_ADAPTER_EXT_OVERRIDE);
VARKEL_FIELD_CHECK(varkel_adapter_block, external_power, VARKEL_ADAPTER_EXT_POWER);
VARKEL_FIELD_CHECK(varkel_adapter_block, monitor_present, VARKEL_ADAPTER_PM_PRESENT);
VARKEL_FIELD_CHECK(varkel_adapter_block, power_limit_mw, VARKEL_ADAPTER_POWER_LIMIT);
VARKEL_FIELD_CHECK(varkel_adapter_block, monitor_enabled, VARKEL_ADAPTER_PM_ENABLE);
VARKEL_RECORD_CHECK(varkel_adapter_block, VARKEL_ADAPTER_BLOCK_BYTES);
// An adapter block of the answer (0 or 1), copied out as its record.
inline varkel_adapter_block varkel_adapter_block_of(const varkel_ioctl_adapter_info& r, uint32_t which)
{
    varkel_adapter_block b;
    std::memcpy(&b, r.adapter[which], sizeof b);
    return b;
}

// VARKEL_IOCTL_GET_DEVICE_INFO
struct varkel_ioctl_device_info {
    uint64_t capacity_bytes;  // 0
    char holder[32];  // 8: the channel's current holder
    uint32_t leb_count;  // 40
    uint32_t first_data_leb;  // 44
    uint32_t data_leb_count;  // 48
    uint32_t metadata_start;  // 52
    uint32_t metadata_count;  // 56
    uint32_t good_data_lebs;  // 60
    uint32_t eb_sum;  // 64
    uint32_t eb_first;  // 68
    uint32_t zero72;  // 72
    uint32_t eb_second;  // 76
};
VARKEL_FIELD_CHECK(varkel_ioctl_device_info, holder, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_device_info, leb_count, 40);
VARKEL_FIELD_CHECK(varkel_ioctl_device_info, metadata_count, 56);
VARKEL_FIELD_CHECK(varkel_ioctl_device_info, eb_second, 76);
VARKEL_RECORD_CHECK(varkel_ioctl_device_info, 80);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_DEVICE_INFO) == sizeof(varkel_ioctl_device_info));

// VARKEL_IOCTL_DEVICE_STATUS (direction says write; the record is written back).
struct varkel_ioctl_device_status {
    uint64_t capacity;  // 0
    uint8_t health_valid;  // 8
    uint8_t unused9;  // 9
    uint16_t health_percent;  // 10
    uint32_t unused12;  // 12
};
VARKEL_FIELD_CHECK(varkel_ioctl_device_status, health_valid, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_device_status, health_percent, 10);
VARKEL_RECORD_CHECK(varkel_ioctl_device_status, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_DEVICE_STATUS) == sizeof(varkel_ioctl_device_status));

// VARKEL_IOCTL_GET_FW_VERSION
enum : uint32_t {
    VARKEL_FW_MIN_VERSION = 0x70040D,  // 7.1.13
    VARKEL_FW_VERSION_LIMIT = 0x700800,  // 7.2.0
    VARKEL_FW_MIN_REVISION = 109322,
};
struct varkel_ioctl_fw_version {
    uint32_t current;  // 0: register 0x1208
    uint32_t revision;  // 4
    uint32_t minimum;  // 8
    uint32_t limit;  // 12
    uint32_t min_revision;  // 16
    uint32_t unused20;  // 20
};
VARKEL_FIELD_CHECK(varkel_ioctl_fw_version, min_revision, 16);
VARKEL_RECORD_CHECK(varkel_ioctl_fw_version, 24);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_FW_VERSION) == sizeof(varkel_ioctl_fw_version));

// VARKEL_IOCTL_GET_CONFIG_WORDS
struct varkel_ioctl_config_words {
    uint32_t words[8];
};
VARKEL_RECORD_CHECK(varkel_ioctl_config_words, 32);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_CONFIG_WORDS) == sizeof(varkel_ioctl_config_words));

// VARKEL_IOCTL_GET_BOARD_IDS: registers 0x1258, 0x125C, 0x1260, 0x1268.
struct varkel_ioctl_board_ids {
    uint32_t regs[4];
};
VARKEL_RECORD_CHECK(varkel_ioctl_board_ids, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_BOARD_IDS) == sizeof(varkel_ioctl_board_ids));

// VARKEL_IOCTL_GET_NAND_ID
struct varkel_ioctl_nand_id {
    uint32_t manufacturer;  // 0: JEDEC code of the parts
    uint8_t device;  // 4: the second ID byte
    uint8_t id[8];  // 5: the stored ID bytes
    uint8_t zero13[3];  // 13
};
VARKEL_FIELD_CHECK(varkel_ioctl_nand_id, device, 4);
VARKEL_FIELD_CHECK(varkel_ioctl_nand_id, id, 5);
VARKEL_RECORD_CHECK(varkel_ioctl_nand_id, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_NAND_ID) == sizeof(varkel_ioctl_nand_id));

// VARKEL_IOCTL_GET_MID_LOCATIONS: the management processor's MID directory,
// one 16-byte location per node (a varkel_ioctl_mid location).
enum : uint32_t {
    VARKEL_MID_LOCATION_BYTES = 16,
    VARKEL_MID_NODE_ADAPTER = 1,  // the adapter's MID
    VARKEL_MID_NODE_CONTROLLER = 3,  // the controller's MID
};
struct varkel_ioctl_mid_locations {
    uint8_t area0[64];  // 0: nodes 0-3 (adapter at 16, controller at 48)
    uint8_t area1[48];  // 64
    uint64_t words[2];  // 112
};
VARKEL_FIELD_CHECK(varkel_ioctl_mid_locations, area1, 64);
VARKEL_FIELD_CHECK(varkel_ioctl_mid_locations, words, 112);
VARKEL_RECORD_CHECK(varkel_ioctl_mid_locations, 128);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_MID_LOCATIONS) == sizeof(varkel_ioctl_mid_locations));
// A node's location (nodes 0-3).
inline const uint8_t* varkel_mid_location(const varkel_ioctl_mid_locations& r, uint32_t node)
{
    return r.area0 + VARKEL_MID_LOCATION_BYTES * (node & 3);
}

// VARKEL_IOCTL_GET_PCI_INFO
struct varkel_ioctl_pci_info {
    uint8_t bus;  // 0
    uint8_t device;  // 1
    uint8_t function;  // 2
    uint8_t slot;  // 3
    uint16_t vendor;  // 4
    uint16_t unused6;  // 6
    uint16_t device_id;  // 8
    uint16_t unused10;  // 10
    uint16_t subsystem_vendor;  // 12
    uint16_t subsystem_device;  // 14
};
VARKEL_FIELD_CHECK(varkel_ioctl_pci_info, vendor, 4);
VARKEL_FIELD_CHECK(varkel_ioctl_pci_info, device_id, 8);
VARKEL_FIELD_CHECK(varkel_ioctl_pci_info, subsystem_vendor, 12);
VARKEL_FIELD_CHECK(varkel_ioctl_pci_info, subsystem_device, 14);
VARKEL_RECORD_CHECK(varkel_ioctl_pci_info, 16);
static_assert(VARKEL_IOC_SIZE(VARKEL_IOCTL_GET_PCI_INFO) == sizeof(varkel_ioctl_pci_info));
