// The card layer: controller start, stop and minimal mode, the firmware,
// power and SMP identification checks, and the card layer's globals.
#pragma once
#include <cstdint>

#include "driver/board/pellix_pipeline.h"

struct nand_dev;
struct pellix_card;
struct pellix_fw_info;

// One record per card in the global card list, keyed by the card serial.
struct pellix_card_record {
    pellix_card_record* next;
    uint64_t serial;
    uint32_t beacon_state;  // 1 normal, 2 beacon on
    uint32_t state2;
    uint32_t bus_owner;  // SMP bus owner cell: all ones until first used
};

// The channel's own functions, as the card layer drives them: controller
// start, post-registration and stop, and the binding's interrupt path and
// hardware preparation through the card layer's table.
struct pellix_channel_entry {
    int (*init)(nand_dev* dev, void* pipeline);
    int (*start)(nand_dev* dev);
    void (*quiesce)(nand_dev* dev, bool minimal);
    int (*stop)(nand_dev* dev);
    int (*interrupt_pending)(nand_dev* dev);
    void (*process_interrupts)(nand_dev* dev);
    void (*check_hw_reset)(pellix_card* card);
    // The firmware check logs the channel's firmware information.
    void (*print_firmware_info)(nand_dev* dev, const pellix_fw_info* archive);
};
// The channel the card layer calls: the channel layer's own functions,
// unless a test installed its own.
const pellix_channel_entry& pellix_card_channel();
// Tests only, for a card started without its channel: every entry set, kept
// by the caller until it puts the channel's own back (nullptr).
void pellix_card_channel_install_for_test(const pellix_channel_entry* entry);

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
