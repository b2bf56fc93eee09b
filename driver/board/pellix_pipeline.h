// One controller of a card (the master, or a virtual controller of a split
// card): the card layer's record. The control dispatcher reads the first
// group; the card layer keeps its own state after it.
#pragma once
#include <cstdint>

#include "driver/board/mid.h"
#include "driver/platform/services/kvkl_sync.h"

struct nand_dev;
struct pci_dev;
struct smp_state;
struct pellix_card_record;
struct pellix_board;

enum : uint32_t {
    PELLIX_MAX_CHANNELS = 1,
    PELLIX_PIPELINE_NAME_LEN = 256,
};

// Minimal-mode reasons (pellix_minimal_mode_reason): bit 0 is set whenever the
// pipeline runs in minimal mode; the other bits say why.
enum : uint32_t {
    PELLIX_MINIMAL_MODE = 1u << 0,
    PELLIX_MM_FIRMWARE = 0x2,
    PELLIX_MM_DUAL_PLANE = 0x4,
    PELLIX_MM_POWER = 0x8,
    PELLIX_MM_FORCED = 0x10,
    PELLIX_MM_SMP_BOOT = 0x100,
    PELLIX_MM_MID = 0x200,
    PELLIX_MM_NAND = 0x400,
    PELLIX_MM_DRIVER_OLD = 0x800,
    PELLIX_MM_HW_FAILURE = 0x1000,
    PELLIX_MM_CHANNEL_INIT = 0x2000,
};

// SMP node table roles (entries of pellix_pipeline::smp_nodes).
enum : uint32_t {
    PELLIX_NODE_SMP = 0,
    PELLIX_NODE_ADAPTER = 1,
    PELLIX_NODE_ADAPTER2 = 2,
    PELLIX_NODE_CONTROLLER = 3,
    PELLIX_NODE_SUB0 = 4,
    PELLIX_NODE_LED = 8,
    PELLIX_NODE_FURTHER = 9,
    PELLIX_NODE_COUNT = 10,
    PELLIX_NODE_DESC_BYTES = 31,
};

// What the card device binding tells the card layer about the device a
// pipeline is bound to, handed down at pipeline set-up. A pipeline bound to
// none (a test's) has it zeroed: no PCI function, no operations.
struct pellix_binding_ops {
    // The pipeline's label: "kcdN", then "kcdN-<serial>" once started; null
    // for an index the card has no slot for.
    const char* (*label)(void* ctx, uint32_t index);
    // Pipelines the card's function carries now (0 before they are counted).
    uint32_t (*pipeline_count)(void* ctx);
    // The message the pipeline's interrupt arrives on, while it is armed.
    bool (*armed_vector)(void* ctx, uint32_t index, uint32_t* vector);
};
struct pellix_binding {
    const pellix_binding_ops* ops;
    void* ctx;
    pci_dev* pdev;  // the card's PCI function
    uint32_t bar_length;  // bytes of the mapped BAR
};

struct pellix_pipeline {
    // --- read by the control dispatcher -----------------------------------------
    char name[PELLIX_PIPELINE_NAME_LEN];  // "kcd%d"
    uint32_t card_number;
    uint32_t index;  // 0 master, 1 the second virtual controller
    uint32_t channel_count;  // 1 for every pipeline
    nand_dev* channels[PELLIX_MAX_CHANNELS];  // entry 0 is the pipeline's own channel
    pellix_pipeline* ctrl;  // the pipeline that carries the controller state (itself)
    uint32_t pellix_minimal_mode_reason;
    int32_t start_result;  // the controller start's result
    uint32_t ecc_setting;  // the ECC setting word
    void* nv_data;  // NV-data record, null when none

    // --- the card layer's own --------------------------------------------------------
    char short_name[33];  // "kcd%d"
    pellix_binding binding;  // null fields while bound to no device
    uint16_t numa_node;  // the card's node, given with the binding
    uint32_t attach_disabled;
    int32_t last_attach_result;  // the last attach's result (a clean-only refusal leaves it)
    uint8_t in_global_list;
    uint8_t first_of_card;  // this pipeline put the card into the card list
    uint8_t bus_lost;
    pellix_pipeline* master;  // itself on the master
    pellix_pipeline* next;  // master: the next pipeline of the card
    nand_dev* master_dev;
    pellix_card_record* card_record;
    uint32_t* card_state2;  // the card record's second state word
    uint32_t* beacon_state;  // the card record's beacon state word
    uint64_t led_period_start_us;
    uint64_t led_last[3];  // written bytes, read bytes, third activity counter

    // Register window: the mapped register page (and whether reads go through
    // the window register).
    uintptr_t reg_page;
    uint8_t windowed;

    // Adapter information (manufacturing information).
    uint32_t adapter_type;
    int8_t adapter_position;
    uint64_t card_serial;
    uint8_t adapter_info_valid;
    uint8_t external_power_override;
    uint8_t external_power_connected;
    uint8_t power_sensor_present;
    uint32_t slot_power_limit_mw;
    uint8_t power_limit_watched;
    char adapter_serial[129];
    uint8_t mezzanine;
    uint32_t preallocate;
    uint32_t preallocate_mb;
    uint32_t expected_io_size;

    // SMP node table (filled by the master at start; a virtual controller uses its master's).
    pellix_mid_addr smp_nodes[PELLIX_NODE_COUNT];
    uint32_t smp_node_addr[PELLIX_NODE_COUNT];
    uint32_t temp_sensor_addr;  // the address after the table (0x98 by default)
    uint8_t node_desc[8][PELLIX_NODE_DESC_BYTES];
    uint8_t node_desc_valid[8];
    uint8_t nodes_discovered;
    uint8_t ctrl_limits_found, adapter_limits_found;
    uint8_t ctrl_limits[8], adapter_limits[8];
    uint32_t smp_protocol_version;

    // SMP message state (master; a virtual controller uses its master's).
    smp_state* smp;

    // Manufacturing information.
    pellix_mid_info mid;
    pellix_mid_cache mid_cache;  // master only

    // Board management (sensors, throttling, alarms, LEDs, information nodes).
    pellix_board* board;
};
