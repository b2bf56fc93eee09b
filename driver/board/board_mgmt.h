// Board management of a pipeline: the management processor's sensor caches
// and monitor thread, thermal throttling, the controller's system monitor and
// alarms, the PCIe power monitor, the lifetime extender, the LEDs and beacon,
// the PCIe link state and the per-card information-tree nodes. One record per
// pipeline (pellix_pipeline::board); most of it is used on the master only.
#pragma once
#include <cstdint>

#include "driver/board/pellix_card.h"
#include "driver/platform/services/kvkl_sync.h"

struct nand_dev;
struct kinfo_node;
struct kinfo_show_ctx;
struct pci_dev;

// ---- sensors -----------------------------------------------------------------
enum : uint32_t {
    SMP_NODES = 8,
    SMP_LIST_ENTRIES = 128,
    SMP_LIST_BYTES = 1024,
    SMP_KIND_TEMP = 0,
    SMP_KIND_POWER = 1,
    SMP_KIND_FAN = 2,
    SMP_KINDS = 3,
    SMP_DISABLED_MAX = 3,
};

struct smp_sensor {
    uint32_t id;  // 8-bit sensor id
    uint32_t value;
};
static_assert(sizeof(smp_sensor) == 8);

struct smp_adc_cache {
    smp_sensor* list[SMP_NODES][SMP_KINDS];
    uint8_t count[SMP_NODES][SMP_KINDS];
    kvkl_spinlock lock;
    uint8_t disabled[SMP_DISABLED_MAX];
    uint32_t disabled_count;
    uint8_t temp_addr[SMP_NODES];  // older boards: temperature-list device, 0 none
    uint8_t power_addr[SMP_NODES];  // older boards: power-list device, 0 none
    uint8_t board_temp_addr;
    uint8_t by_message;  // reading method: 1 message protocol, 0 bus registers
};

struct smp_cursor {
    uint32_t node;
    uint32_t index;
};

// ---- throttle sources ----------------------------------------------------------
enum : uint32_t {
    PELLIX_SRC_THERMAL = 0,
    PELLIX_SRC_POWER = 1,
    PELLIX_SRC_LIFETIME = 2,
    PELLIX_SOURCES = 3,
    PELLIX_THROTTLE_WRITE = 0,  // register 0x94
    PELLIX_THROTTLE_SECOND = 1,  // register 0x90
    PELLIX_THROTTLE_THIRD = 2,  // register 0x98
};

struct pellix_throttle_book {
    uint32_t base[3];  // 0x94, 0x90, 0x98 at channel start
    uint32_t last[PELLIX_SOURCES][3];  // last values of each source
    uint64_t changes[3], change_sum[3];  // per register: changes of the combined value
    uint64_t src_changes[PELLIX_SOURCES], src_change_sum[PELLIX_SOURCES];
    pellix_moving_average stats[4];  // register 0x94, thermal, power, lifetime
    uint8_t stats_ready;
};

// ---- thermal ---------------------------------------------------------------------
struct pellix_thermal {
    uint32_t maximum;
    uint32_t nand_point;
    int32_t core_sample;
    int32_t core_weight;
    uint32_t core_shift;
    uint32_t core_acc, core_avg;
    int32_t nand_weight;
    uint32_t nand_shift;
    uint32_t nand_acc, nand_avg;
    uint32_t alarm_state;
    uint64_t last_eval_us, last_message_us;
    uint64_t throttle_count;
    uint64_t last_throttle_time;
    uint32_t cause, cause_temp;
    uint32_t last_amount;  // the request of the last evaluation
};

// ---- system monitor ------------------------------------------------------------------
enum : uint32_t {
    PELLIX_ALARM_TEMP = 1,
    PELLIX_ALARM_CORE = 2,
    PELLIX_ALARM_AUX = 4,
    PELLIX_ALARM_OVERTEMP = 8,
    PELLIX_ALARM_POWER = 16,
    PELLIX_ALARM_FLUSH_OFF = 32,
    PELLIX_ALARM_FLUSH_ON = 64,
};

struct pellix_alert_record {
    uint32_t last_kind;
    uint32_t kinds_seen;
    uint64_t time;
    uint32_t value;
    uint16_t lower, upper;
};

// ---- power monitor -------------------------------------------------------------------
struct pellix_power_monitor {
    uint32_t role;  // 1 master, 0 slave
    uint32_t weight, shift;
    uint64_t acc, average;  // milliwatts (fixed point, whole)
    uint64_t last_sample_us;
    uint32_t state;  // 0 idle, 1 throttling
    uint32_t level;  // 0-256
    uint64_t throttle_count;
    uint64_t last_throttle_time;
    uint32_t amounts[3];
    uint8_t present;
    uint8_t configured;
};

// ---- lifetime extender ---------------------------------------------------------------
enum : uint32_t { PELLIX_LIFETIME_RING = 480, PELLIX_LIFETIME_SHIFT = 15 };

struct pellix_lifetime_extender {
    uint8_t allowed, honour_bypass, restart_on_clear, accept_target;
    uint16_t lifespan_days;
    uint32_t rated_gb;
    uint32_t enabled;
    uint64_t lifespan_minutes;
    uint64_t budget;
    uint64_t allowed_rate;
    uint64_t* ring;
    uint32_t ring_next;
    uint64_t ring_sum;
    uint64_t last_eval_us;
    uint64_t last_written;
    uint8_t have_written;
    uint64_t target, start;
    uint8_t bypass_logged;
};

// ---- the record ---------------------------------------------------------------------
struct pellix_board {
    pellix_pipeline* pipe;
    uint8_t locks_ready;

    // SMP monitor thread.
    smp_adc_cache adc;
    kvkl_cv smp_cv;
    kvkl_spinlock smp_lk;
    uint8_t stopping;
    uint8_t polled_once;
    uint64_t last_refresh_us, last_report_us, last_leds_us, last_sample_us;
    uint64_t last_pbw;
    uint8_t pbw_reported;
    uint32_t fan_min;
    uint64_t fan_last_check_us, fan_last_warning_us;
    uint8_t fan_warned;
    uint64_t upsets_total[3];  // single-bit, single-bit fixed, multi-bit
    uint8_t thermal_enabled;

    pellix_throttle_book thr;
    pellix_thermal thermal;
    pellix_power_monitor pm;
    pellix_lifetime_extender le;

    // System monitor.
    kvkl_spinlock alert_lock;
    pellix_alert_record alert;  // the card's (used on the master)
    uint8_t capacitor_monitor;
    uint8_t capacitor_installed;

    // LEDs.
    uint8_t led[4];
    uint8_t led_written;
    uint64_t led_snap[3];

    // Information tree. The device directory and its "smp" directory are
    // made and removed under nodes_lock: the monitor thread adds "smp" while
    // post-registration and stop create and remove the rest.
    kvkl_fast_mutex nodes_lock;
    kinfo_node* dev_dir;  // varkel/kcdN
    kinfo_node* card_dir;  // varkel/pellix/kcdN
    kinfo_node* smp_dir;
    uint64_t ecc_prev[6];
    uint64_t stats_prev[16][5];
};

// The pipeline's record, created on first use (null without memory).
pellix_board* pellix_board_get(pellix_pipeline* pipe);
pellix_board* pellix_board_of_dev(nand_dev* dev);
// Frees the record (controller stop, after the nodes are gone).
void pellix_board_release(pellix_pipeline* pipe);
// POSIX seconds of the system clock.
uint64_t pellix_posix_time(void);
// Whether the channel's data client (the block device's log) is attached.
bool pellix_board_data_client(nand_dev* dev);
// Whether the card is in IOCTL lock mode.
bool pellix_board_lock_mode(nand_dev* dev);

// ---- SMP sensors and monitor thread ----------------------------------------------------
int smp_thread_start(pellix_pipeline* pipe);
void smp_thread_stop(pellix_pipeline* pipe);
// One round of the monitor (the thread calls it every 20 ms).
void smp_poll(pellix_pipeline* pipe);
int smp_adc_cache_alloc(pellix_pipeline* pipe);
void smp_adc_cache_free(pellix_pipeline* pipe);
void smp_refresh(pellix_pipeline* pipe);
void smp_check_sensors(pellix_pipeline* pipe);
bool smp_sensor_next(pellix_pipeline* pipe, smp_cursor* cur, uint32_t* kind, uint32_t* id, uint32_t* value);
int32_t smp_core_temperature(pellix_pipeline* pipe);
int32_t smp_nand_temperature(pellix_pipeline* pipe);
int32_t smp_nand_temperature_max(pellix_pipeline* pipe);
int32_t smp_lowest_temperature(pellix_pipeline* pipe);
const char* smp_sensor_name(uint32_t kind, uint32_t id);
const char* smp_node_kind_name(uint32_t kind);
void smp_node_address_text(const uint8_t* addr, uint32_t len, char* out, uint32_t size);
int smp_print_sensor_table(kinfo_show_ctx* out, void* context);
int32_t smp_junction_tenths(uint32_t code);
void smp_endurance_report(pellix_pipeline* pipe);
uint32_t smp_endurance_percent(uint64_t written, uint64_t endurance_bytes);
int pellix_throttle_init(pellix_pipeline* pipe);
void pellix_throttle_free(pellix_pipeline* pipe);

// ---- thermal ----------------------------------------------------------------------------
int32_t pellix_thermal_celsius(uint32_t code);
void pellix_thermal_setup(pellix_pipeline* pipe);
void pellix_thermal_sample(pellix_pipeline* pipe);
uint32_t pellix_thermal_eval(pellix_pipeline* pipe, uint64_t now_us, uint32_t out[3]);
void pellix_thermal_messages(pellix_pipeline* pipe, uint32_t new_throttle);

// ---- system monitor ---------------------------------------------------------------------
uint32_t pellix_sysmon_millivolts(uint32_t code);
uint32_t pellix_sysmon_alarm_code(uint32_t celsius);
void pellix_sysmon_alarm_limits(pellix_pipeline* pipe, uint32_t kind, uint16_t* lower, uint16_t* upper);
int pellix_check_fpga_voltages(pellix_pipeline* pipe);
void pellix_sysmon_program_alarms(pellix_pipeline* pipe);
void pellix_sysmon_alarm_intr(pellix_pipeline* pipe, uint32_t status, int from_hardware);
// Copy of the card's alert record.
void pellix_sysmon_alert_get(pellix_pipeline* pipe, pellix_alert_record* out);
// Drops a kind from the record (from the kinds seen, and from the last kind when it is that kind).
void pellix_sysmon_alert_drop(pellix_pipeline* pipe, uint32_t kind);

// ---- power monitor ----------------------------------------------------------------------
int32_t pmp_shunt_microvolts(pellix_pipeline* pipe);
int32_t pmp_bus_millivolts(pellix_pipeline* pipe);
int32_t pmp_current_milliamps(pellix_pipeline* pipe);
int32_t pmp_power_milliwatts(pellix_pipeline* pipe);
void pmp_shunt_peaks_microvolts(pellix_pipeline* pipe, int32_t* positive, int32_t* negative);
void pmp_bus_peaks_millivolts(pellix_pipeline* pipe, int32_t* highest, int32_t* lowest);
int32_t pmp_power_peak_milliwatts(pellix_pipeline* pipe);
int pmp_read_value(pellix_pipeline* pipe, uint8_t reg, uint16_t* out);
bool pmp_present(pellix_pipeline* pipe);
int pmp_set_limit(pellix_pipeline* pipe, uint32_t milliwatts);
uint32_t pmp_limit_in_force(pellix_pipeline* pipe);
int pmp_clear_peaks(pellix_pipeline* pipe, uint32_t mask);
void pmp_configure(pellix_pipeline* pipe);
uint32_t pmp_eval(pellix_pipeline* pipe, uint64_t now_us, uint32_t out[3]);
bool pmp_external_power_present(pellix_pipeline* pipe);
void pellix_write_path_enable(pellix_pipeline* pipe);
// Register-20 encoding of a limit.
uint16_t pmp_limit_code(uint32_t milliwatts);
int32_t pmp_current_from_raw(uint16_t raw);  // milliamps

// ---- lifetime extender ------------------------------------------------------------------
int pellix_lifetime_extender_init(pellix_pipeline* pipe);
void pellix_lifetime_extender_restart(pellix_pipeline* pipe);
int32_t pellix_lifetime_rate_step(pellix_lifetime_extender* le, uint64_t elapsed_minutes, uint64_t bytes);
uint32_t pellix_lifetime_extender_eval(pellix_pipeline* pipe, uint64_t now_us, uint32_t out[3]);

// ---- LEDs and beacon ----------------------------------------------------------------------
void pellix_led_controller_setup(pellix_pipeline* pipe);
void pellix_set_leds(pellix_pipeline* pipe, uint32_t write_level, uint32_t read_level, bool fault);
void pellix_write_leds(pellix_pipeline* pipe, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3);
uint32_t pellix_led_byte_level(uint64_t bytes);
uint32_t pellix_led_erase_level(uint64_t erases);
int pellix_beacon_control(pellix_pipeline* pipe, uint32_t command);

// ---- PCIe link ----------------------------------------------------------------------------
struct pellix_pcie_link {
    uint32_t error_bits;
    uint32_t max_speed, max_width;
    uint32_t cur_speed, cur_width;
    uint32_t slot_power_mw;
};
int pellix_pcie_link_info(const pci_dev* loc, pellix_pcie_link* out);
int pellix_pcie_error_status(const pci_dev* loc, uint32_t* out);
void pellix_pcie_clear_errors(const pci_dev* loc);

// ---- information-tree nodes ---------------------------------------------------------------
int pellix_create_device_nodes(pellix_pipeline* pipe);
int pellix_create_card_nodes(pellix_pipeline* pipe);
void pellix_remove_device_nodes(pellix_pipeline* pipe);
void pellix_remove_card_nodes(pellix_pipeline* pipe);
int pellix_bitmap_range_text(const uint32_t* bits, char* out, uint32_t size);
