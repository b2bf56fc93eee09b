// Handlers of the request families that are not built yet, and dispatcher
// actions whose work lies in layers not built yet. Each answers as a number
// without a handler does (ENOTTY), so the request goes on to the
// device-control entry's fall-backs. The issue that builds a family defines
// its handlers in its own files and deletes their lines here. The channel reset
// waits for the card layer, which starts channels in the host.
#include <cerrno>

#include "driver/control/control_ioctl.h"

#define VKL_CTL_LATER(name)                                                                            \
    int name(void*, pellix_pipeline*, pellix_pipeline*, nand_dev*) { return -ENOTTY; }

VKL_CTL_LATER(vkl_ioctl_get_channel_info) // VARKEL_IOCTL_GET_CHANNEL_INFO
VKL_CTL_LATER(varkel_do_ll_request) // VARKEL_IOCTL_LL_REQUEST
VKL_CTL_LATER(vkl_ioctl_dump_registers) // VARKEL_IOCTL_DUMP_REGISTERS
VKL_CTL_LATER(vkl_ctl_set_control_0a) // VARKEL_IOCTL_SET_CONTROL_0A
VKL_CTL_LATER(vkl_ioctl_channel_open) // VARKEL_IOCTL_CHANNEL_OPEN
VKL_CTL_LATER(vkl_ctl_channel_close) // VARKEL_IOCTL_CHANNEL_CLOSE
VKL_CTL_LATER(vkl_ioctl_get_pci_ids) // VARKEL_IOCTL_GET_PCI_INFO
VKL_CTL_LATER(vkl_ioctl_hook_call) // VARKEL_IOCTL_BEACON
VKL_CTL_LATER(vkl_ioctl_get_sensors) // VARKEL_IOCTL_GET_SENSORS
VKL_CTL_LATER(vkl_ioctl_get_channel_status) // VARKEL_IOCTL_GET_CHANNEL_STATUS
VKL_CTL_LATER(vkl_ioctl_get_power_status) // VARKEL_IOCTL_GET_POWER_STATUS
VKL_CTL_LATER(vkl_ioctl_get_adapter_info) // VARKEL_IOCTL_GET_ADAPTER_INFO
VKL_CTL_LATER(vkl_ioctl_query_device) // VARKEL_IOCTL_GET_DEVICE_INFO
VKL_CTL_LATER(vkl_ioctl_get_nand_id) // VARKEL_IOCTL_GET_NAND_ID
VKL_CTL_LATER(vkl_ioctl_get_product_info) // VARKEL_IOCTL_GET_PRODUCT_INFO
VKL_CTL_LATER(vkl_ioctl_get_firmware_version) // VARKEL_IOCTL_GET_FW_VERSION
VKL_CTL_LATER(vkl_ioctl_get_config_words) // VARKEL_IOCTL_GET_CONFIG_WORDS
VKL_CTL_LATER(vkl_ioctl_clear_mid) // VARKEL_IOCTL_CLEAR_MID
VKL_CTL_LATER(vkl_ctl_get_throttle_stats) // VARKEL_IOCTL_GET_THROTTLE_STATS
VKL_CTL_LATER(vkl_ctl_reload_mid) // VARKEL_IOCTL_RELOAD_MID
VKL_CTL_LATER(vkl_ioctl_get_usage_stats) // VARKEL_IOCTL_GET_USAGE_STATS
VKL_CTL_LATER(vkl_ioctl_get_channel_modes) // VARKEL_IOCTL_GET_CHANNEL_MODES
VKL_CTL_LATER(vkl_ioctl_pci_config_read) // VARKEL_IOCTL_READ_PCI_CONFIG_SELF
VKL_CTL_LATER(vkl_ioctl_pci_config_write) // VARKEL_IOCTL_WRITE_PCI_CONFIG_SELF
VKL_CTL_LATER(vkl_ioctl_reg_read) // VARKEL_IOCTL_READ_REGISTER
VKL_CTL_LATER(vkl_ioctl_reg_write) // VARKEL_IOCTL_WRITE_REGISTER
VKL_CTL_LATER(vkl_ioctl_get_driver_version) // VARKEL_IOCTL_GET_DRIVER_VERSION
VKL_CTL_LATER(vkl_ioctl_lock) // VARKEL_IOCTL_LOCK
VKL_CTL_LATER(vkl_ioctl_setpoints) // VARKEL_IOCTL_SETPOINTS
VKL_CTL_LATER(vkl_ioctl_param_get) // VARKEL_IOCTL_GET_PARAM
VKL_CTL_LATER(vkl_ioctl_param_set) // VARKEL_IOCTL_SET_PARAM
VKL_CTL_LATER(vkl_ioctl_get_history) // VARKEL_IOCTL_GET_HISTORY
VKL_CTL_LATER(vkl_ctl_clear_power_peaks) // VARKEL_IOCTL_CLEAR_POWER_PEAKS
VKL_CTL_LATER(vkl_ioctl_param_list) // VARKEL_IOCTL_GET_PARAM_NAMES
VKL_CTL_LATER(vkl_ctl_get_power_info) // VARKEL_IOCTL_GET_POWER_INFO
VKL_CTL_LATER(vkl_ioctl_get_register_pair) // VARKEL_IOCTL_GET_REGISTER_PAIR
VKL_CTL_LATER(vkl_ioctl_get_mid_locations) // VARKEL_IOCTL_GET_MID_LOCATIONS
VKL_CTL_LATER(vkl_ioctl_get_groomer_state) // VARKEL_IOCTL_GET_GROOMER_STATE
VKL_CTL_LATER(vkl_ioctl_channel_command) // VARKEL_IOCTL_CHANNEL_COMMAND
VKL_CTL_LATER(vkl_ctl_get_erase_control) // VARKEL_IOCTL_GET_ERASE_CONTROL
VKL_CTL_LATER(vkl_ctl_erase_control) // VARKEL_IOCTL_ERASE_CONTROL
VKL_CTL_LATER(vkl_ioctl_groom_leb) // VARKEL_IOCTL_GROOM_LEB
VKL_CTL_LATER(vkl_ioctl_groom_append_leb) // VARKEL_IOCTL_GROOM_APPEND_LEB
VKL_CTL_LATER(vkl_ioctl_get_status) // VARKEL_IOCTL_DEVICE_STATUS
VKL_CTL_LATER(vkl_ctl_get_nv_data_state) // VARKEL_IOCTL_GET_NV_DATA_STATE
VKL_CTL_LATER(vkl_ioctl_get_history_summary) // VARKEL_IOCTL_GET_HISTORY_SUMMARY
VKL_CTL_LATER(vkl_ioctl_get_mapped_ranges) // VARKEL_IOCTL_GET_MAPPED_RANGES
VKL_CTL_LATER(vkl_ioctl_echo) // VARKEL_IOCTL_ECHO
VKL_CTL_LATER(vkl_ioctl_get_leb_info) // VARKEL_IOCTL_GET_LEB_INFO
VKL_CTL_LATER(vkl_ioctl_leb_address_info) // VARKEL_IOCTL_GET_LEB_ADDRESS_INFO
VKL_CTL_LATER(vkl_ioctl_address_to_pad) // VARKEL_IOCTL_ADDRESS_TO_PAD
VKL_CTL_LATER(vkl_ioctl_convert_address) // VARKEL_IOCTL_CONVERT_ADDRESS
VKL_CTL_LATER(vkl_ioctl_get_modes) // VARKEL_IOCTL_GET_MODES
VKL_CTL_LATER(vkl_ioctl_governor) // VARKEL_IOCTL_SET_GOVERNOR
VKL_CTL_LATER(vkl_ioctl_get_governor) // VARKEL_IOCTL_GET_GOVERNOR
VKL_CTL_LATER(vkl_ioctl_get_erase_counts) // VARKEL_IOCTL_GET_ERASE_COUNTS
VKL_CTL_LATER(vkl_ioctl_set_erase_counts) // VARKEL_IOCTL_SET_ERASE_COUNTS
VKL_CTL_LATER(vkl_ioctl_get_leb_records) // VARKEL_IOCTL_GET_LEB_RECORDS
VKL_CTL_LATER(vkl_ioctl_set_leb_word) // VARKEL_IOCTL_SET_LEB_WORD
VKL_CTL_LATER(vkl_ctl_get_smp_version) // VARKEL_IOCTL_GET_SMP_VERSION
VKL_CTL_LATER(vkl_ctl_forget_leb_map) // VARKEL_IOCTL_FORGET_LEB_MAP
VKL_CTL_LATER(vkl_ioctl_history_read) // VARKEL_IOCTL_READ_HISTORY
VKL_CTL_LATER(vkl_ioctl_history_write) // VARKEL_IOCTL_WRITE_HISTORY
VKL_CTL_LATER(vkl_ioctl_get_board_ids) // VARKEL_IOCTL_GET_BOARD_IDS
VKL_CTL_LATER(vkl_ioctl_pps_info) // VARKEL_IOCTL_PSTORE_GET_INFO
VKL_CTL_LATER(vkl_ctl_pstore_create) // VARKEL_IOCTL_PSTORE_CREATE
VKL_CTL_LATER(vkl_ioctl_pps_write) // VARKEL_IOCTL_PSTORE_WRITE_RAW
VKL_CTL_LATER(vkl_ioctl_pps_read) // VARKEL_IOCTL_PSTORE_READ_RAW
VKL_CTL_LATER(vkl_ctl_pstore_delete_value) // VARKEL_IOCTL_PSTORE_DELETE_VALUE
VKL_CTL_LATER(vkl_ioctl_pps_first_key) // VARKEL_IOCTL_PSTORE_FIRST_KEY
VKL_CTL_LATER(vkl_ioctl_pps_next_key) // VARKEL_IOCTL_PSTORE_NEXT_KEY
VKL_CTL_LATER(vkl_ioctl_pps_open) // VARKEL_IOCTL_PSTORE_OPEN_CLIENT
VKL_CTL_LATER(vkl_ioctl_vsu_create) // VARKEL_IOCTL_VSU_CREATE
VKL_CTL_LATER(vkl_ctl_vsu_delete) // VARKEL_IOCTL_VSU_DELETE
VKL_CTL_LATER(vkl_ioctl_vsu_info) // VARKEL_IOCTL_VSU_GET_INFO
VKL_CTL_LATER(vkl_ioctl_vsu_list) // VARKEL_IOCTL_VSU_LIST
VKL_CTL_LATER(vkl_ioctl_vsu_trim) // VARKEL_IOCTL_VSU_TRIM
VKL_CTL_LATER(vkl_ioctl_vsu_status) // VARKEL_IOCTL_VSU_STATUS
VKL_CTL_LATER(vkl_ctl_reset_channel) // VARKEL_IOCTL_RESET_CHANNEL
