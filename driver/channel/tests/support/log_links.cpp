// Weak stand-ins for the services that the log's erase-block code refers to
// and that no layer of this build provides yet (the block device, the
// groomer, the destager, the NV data), so
// that channel tests can use the log's real record readers. None is called
// by those readers; each refuses.
#include <cstdint>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_log_lowlevel.h"

#define WEAK __attribute__((weak))

WEAK int pellix_nvdata_update(void*, int) { return -38; }
WEAK int pellix_nvdata_stamp_header(void*, void*, int) { return -38; }
WEAK int vkl_bdev_set_write_mode(vkl_bdev*, uint32_t, uint32_t) { return 0; }
WEAK uint32_t vkl_bdev_state(const vkl_bdev*) { return 0; }
WEAK void vkl_bdev_wake_allocators(vkl_bdev*) {}
WEAK void vkl_destager_note_leb_reclaimed(vkl_log*, uint32_t) {}
WEAK void vkl_destager_forget_packets(vkl_log*, uint32_t, uint32_t, uint32_t) {}
WEAK void vkl_groomer_io_issued(vkl_groomer*, const void*) {}
WEAK int32_t vkl_groomer_io_share(vkl_groomer*) { return 0; }
WEAK void vkl_groomer_kick(vkl_groomer*) {}
WEAK kvkl_spinlock* vkl_groom_engine_lock(vkl_groom_engine*) { return nullptr; }
WEAK void vkl_groomer_drop_slots(vkl_groom_engine*, uint32_t, uint32_t) {}
WEAK void vkl_groomer_note_free_space(vkl_log*, uint64_t) {}
WEAK int vkl_leb_request_scan(vkl_log*, uint32_t, int) { return -38; }
WEAK int vkl_leb_request_urgent_groom(vkl_log*, uint32_t) { return -38; }
