// The card layer: controller start, stop and minimal mode, the firmware,
// power and SMP identification checks, and the card layer's globals.
#pragma once
#include <cstdint>

#include "driver/board/pellix_pipeline.h"

struct nand_dev;
struct pellix_card;
struct pellix_board_hooks;
struct pellix_fw_info;

// One record per card in the global card list, keyed by the card serial.
struct pellix_card_record {
    pellix_card_record* next;
    uint64_t serial;
    uint32_t beacon_state;     // 1 normal, 2 beacon on
    uint32_t state2;
    uint32_t bus_owner;        // SMP bus owner cell: all ones until first used
};

// Pipeline operation table.
struct pellix_pipeline_ops {
    int (*first)(pellix_pipeline* pipe);
    int (*beacon)(pellix_pipeline* pipe, int op);   // 0 off, 1 on, 2 query
};

extern pellix_pipeline_ops pellix_pipeline_operations;

// The channel as controller start reaches it. Filled where the whole channel
// (with the layers its start calls) is linked in; while `init` is null the
// channel cannot be initialised and the pipeline runs in minimal mode with the
// channel-initialisation reason.
struct pellix_channel_entry {
    int (*init)(nand_dev* dev, void* pipeline);
    int (*start)(nand_dev* dev);
    void (*quiesce)(nand_dev* dev, bool minimal);
    int (*stop)(nand_dev* dev);
    // What the card binding's interrupt service, its DPC and its hardware
    // preparation reach through the card layer.
    int (*interrupt_pending)(nand_dev* dev);
    void (*process_interrupts)(nand_dev* dev);
    void (*check_hw_reset)(pellix_card* card);
    // The channel's firmware information print (the firmware check logs it).
    void (*print_firmware_info)(nand_dev* dev, const pellix_fw_info* archive);
    // What post-registration builds on the started channel: the pipeline's
    // information-tree nodes and its NV data (found on the channel's flash).
    int (*create_device_nodes)(pellix_pipeline* pipe);
    int (*create_card_nodes)(pellix_pipeline* pipe);
    int (*nvdata_init)(pellix_pipeline* pipe);
    void (*nvdata_free)(pellix_pipeline* pipe);
    // What the channel asks of the board: installed for the channel at
    // controller start (null: the channel runs with nothing above it).
    const pellix_board_hooks* board_hooks;
};
extern pellix_channel_entry pellix_card_channel;
// Points pellix_card_channel at the channel layer's own functions.
void pellix_card_channel_link(void);

// The card layer's own globals (lists and locks); the driver's load brings
// them up with the rest (pellix_global_init).
int pellix_card_globals_init(void);
void pellix_card_globals_exit(void);
bool pellix_in_minimal_mode(const pellix_pipeline* pipe);
int pellix_start_controller(pellix_pipeline* pipe, uint32_t card_number, uint32_t index, pellix_pipeline* master);
int pellix_post_register(pellix_pipeline* pipe);
int pellix_stop_controller(pellix_pipeline* pipe);
void pellix_update_activity_leds(nand_dev* dev);

// ---- checks and identification -------------------------------------------------------
uint32_t pellix_firmware_version(nand_dev* dev);
int pellix_check_firmware_version(nand_dev* dev);
void pellix_print_smp_versions(pellix_pipeline* pipe);
void pellix_default_sensor_map(pellix_pipeline* pipe);
void pellix_discover_sensor_map(nand_dev* dev, pellix_pipeline* pipe);
const char* pellix_list_find(const char* name, const char* list, char separator, const char** value);
int pellix_preallocate_listed(const char* serial);
void pellix_check_external_power(nand_dev* dev, pellix_pipeline* pipe);

struct pellix_moving_average {
    uint64_t* samples;
    uint32_t n;
    uint32_t shift;
    uint32_t next;
    uint64_t sum;
};
void pellix_slot_table_init(pellix_moving_average* avg, uint32_t n);
void pellix_slot_table_free(pellix_moving_average* avg);
uint64_t pellix_moving_average_add(pellix_moving_average* avg, uint64_t value);
