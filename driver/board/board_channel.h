// The board's side of the channel: what the channel's life cycle, worker and
// completion ask of the board, and the table of them the board installs for
// the channel (driver/channel/chan_hooks.h) when it starts a controller.
#pragma once

#include <cstdint>

#include "driver/channel/chan_hooks.h"

struct nand_dev;
struct pellix_pipeline;

// ---- FPGA supplies, set-points, alarms (system monitor) -----------------------
int pellix_fpga_voltage_check(nand_dev* dev);  // 0, or negative on a bad supply
void pellix_fpga_setpoints(nand_dev* dev);
void pellix_sysmon_alarm(nand_dev* dev, uint32_t header);  // completion record 0x5E

// ---- management processor, throttle, power monitor, thermal, lifetime ----------
int pellix_smp_worker_start(nand_dev* dev);
void pellix_smp_worker_stop(nand_dev* dev);
int pellix_throttle_stats_init(nand_dev* dev);
void pellix_throttle_stats_free(nand_dev* dev);
int pellix_powermon_init(nand_dev* dev);
// The power monitor's alert record came (completion record 0x62): the monitor thread takes it.
void pellix_powermon_alert(nand_dev* dev);
int pellix_thermal_init(nand_dev* dev);
int pellix_lifetime_init(nand_dev* dev);
// The controller's last thermal sample in degrees (0: none).
int32_t pellix_eq_core_sample(nand_dev* dev);

// ---- software ECC codec of the old media ------------------------------------------
int pellix_soft_ecc_init(nand_dev* dev);
void pellix_soft_ecc_free(nand_dev* dev);

// ---- media event log ------------------------------------------------------------------
void pellix_lebmap_eb_alert(nand_dev* dev, uint32_t eb, bool damaged);

// Every hook of the channel, as the board answers it.
extern const pellix_board_hooks pellix_board_channel_hooks;
