// The table through which the channel reaches the board (its own object: a
// program that links it links the board's management, map and codec).
#include "driver/board/board_channel.h"
#include "driver/board/board_mgmt.h"
#include "driver/board/board_chan.h"
#include "driver/board/lebmap.h"

// Binds each board service to a function pointer, so channel code can call the board without
// linking to it by name. Many entries lead to thin adapters that turn the nand_dev into its
// pipeline and do nothing, or return 0, when there is none; the power alert and minimal-mode
// reasons go to the channel's board record instead. C++ requires these entries to follow the
// member order of pellix_board_hooks.
const pellix_board_hooks pellix_board_channel_hooks = {
    .fpga_voltage_check = pellix_fpga_voltage_check,
    .fpga_setpoints = pellix_fpga_setpoints,
    .sysmon_alarm = pellix_sysmon_alarm,
    .smp_worker_start = pellix_smp_worker_start,
    .smp_worker_stop = pellix_smp_worker_stop,
    .throttle_stats_init = pellix_throttle_stats_init,
    .throttle_stats_free = pellix_throttle_stats_free,
    .powermon_init = pellix_powermon_init,
    .thermal_init = pellix_thermal_init,
    .lifetime_init = pellix_lifetime_init,
    .soft_ecc_init = pellix_soft_ecc_init,
    .soft_ecc_free = pellix_soft_ecc_free,
    .lebmap_alloc = pellix_lebmap_alloc,
    .lebmap_free = pellix_lebmap_free,
    .lebmap_detect_vc_transition = pellix_lebmap_detect_vc_transition,
    .lebmap_load = pellix_lebmap_load,
    .lebmap_eb_alert = pellix_lebmap_eb_alert,
    .lebmap_set_leb_layout = pellix_lebmap_set_leb_layout,
    .lebmap_reset_leb_layout = pellix_lebmap_reset_leb_layout,
    .lebmap_decode_request_mac = pellix_lebmap_decode_request_mac,
    .lebmap_emit_page_layout = pellix_lebmap_emit_page_layout,
    .nand_temperature = smp_nand_temperature,
    .core_temperature = smp_core_temperature,
    .eq_core_sample = pellix_eq_core_sample,
    .minimal_reason =
        [](nand_dev* dev, uint32_t reasons) {
            // ORing keeps the reasons from earlier calls: 0x1 followed by 0x4 leaves 0x5. The
            // record is made here if needed; without memory for it, the reasons are dropped
            // silently.
            if (pellix_board_chan* bc = pellix_board_chan_of(dev)) bc->minimal_reasons |= reasons;
        },
    .powermon_alert = pellix_powermon_alert,
    .fw_info = pellix_board_fw_info,
};
