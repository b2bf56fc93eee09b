// Handlers of the request families that are not built yet, and dispatcher
// actions whose work lies in layers not built yet. Each answers as a number
// without a handler does (ENOTTY), so the request goes on to the
// device-control entry's fall-backs. The issue that builds a family defines
// its handlers in its own files and deletes their lines here.
#include <cerrno>

#include "driver/control/control_ioctl.h"

#define VKL_CTL_LATER(name)                                                                            \
    int name(void*, pellix_pipeline*, pellix_pipeline*, nand_dev*) { return -ENOTTY; }

VKL_CTL_LATER(varkel_do_ll_request) // VARKEL_IOCTL_LL_REQUEST
VKL_CTL_LATER(vkl_ioctl_get_usage_stats) // VARKEL_IOCTL_GET_USAGE_STATS
VKL_CTL_LATER(vkl_ioctl_lock) // VARKEL_IOCTL_LOCK
VKL_CTL_LATER(vkl_ioctl_param_get) // VARKEL_IOCTL_GET_PARAM
VKL_CTL_LATER(vkl_ioctl_param_set) // VARKEL_IOCTL_SET_PARAM
VKL_CTL_LATER(vkl_ioctl_get_history) // VARKEL_IOCTL_GET_HISTORY
VKL_CTL_LATER(vkl_ioctl_param_list) // VARKEL_IOCTL_GET_PARAM_NAMES
VKL_CTL_LATER(vkl_ctl_set_write_mode) // VARKEL_IOCTL_SET_WRITE_MODE
VKL_CTL_LATER(vkl_ioctl_get_groomer_state) // VARKEL_IOCTL_GET_GROOMER_STATE
VKL_CTL_LATER(vkl_ctl_trim) // VARKEL_IOCTL_TRIM
VKL_CTL_LATER(vkl_ctl_get_nv_data_state) // VARKEL_IOCTL_GET_NV_DATA_STATE
VKL_CTL_LATER(vkl_ioctl_get_history_summary) // VARKEL_IOCTL_GET_HISTORY_SUMMARY
VKL_CTL_LATER(vkl_ioctl_get_mapped_ranges) // VARKEL_IOCTL_GET_MAPPED_RANGES
VKL_CTL_LATER(vkl_ioctl_echo) // VARKEL_IOCTL_ECHO
VKL_CTL_LATER(vkl_ioctl_get_modes) // VARKEL_IOCTL_GET_MODES
VKL_CTL_LATER(vkl_ioctl_governor) // VARKEL_IOCTL_SET_GOVERNOR
VKL_CTL_LATER(vkl_ioctl_get_governor) // VARKEL_IOCTL_GET_GOVERNOR
VKL_CTL_LATER(vkl_ctl_attach) // VARKEL_IOCTL_ATTACH
VKL_CTL_LATER(vkl_ioctl_detach) // VARKEL_IOCTL_DETACH
VKL_CTL_LATER(vkl_ctl_detach_prepare) // VARKEL_IOCTL_DETACH_PREPARE
VKL_CTL_LATER(vkl_ioctl_history_read) // VARKEL_IOCTL_READ_HISTORY
VKL_CTL_LATER(vkl_ioctl_history_write) // VARKEL_IOCTL_WRITE_HISTORY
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
