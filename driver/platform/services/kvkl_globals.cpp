// Driver-wide globals that driver entry prepares (kept apart from the entry
// itself, so that every layer can use them without linking the entry's
// dependencies).
#include "driver/platform/services/kvkl_globals.h"

uint32_t vkl_init_flags = 0;
uint32_t vkl_page_priority_flags = 0;
vkl_os_version vkl_os_version_info = {284, 10, 0, 19041};
vkl_optional_routines vkl_routines = {};
uint16_t vkl_numa_node_count = 0;
uint64_t* vkl_numa_node_table = nullptr;
uint32_t vkl_device_number_claims[VKL_MAX_DEVICE_NUMBERS] = {};
kinfo_node* vkl_info_pellix = nullptr;
kinfo_node* vkl_info_vkl = nullptr;
void* vkl_driver_object = nullptr;

bool vkl_os_is_v6(void) { return vkl_os_version_info.major >= 6; }
bool vkl_os_is_v61(void) { return (vkl_os_version_info.major << 8 | vkl_os_version_info.minor) >= 0x601; }
