// Entry points of driver layers that are not built yet, as the driver's entry,
// its control device and the channel's start call them. This is a fallback
// library linked after the driver: the linker takes a definition from here
// only when the driver library has none. Until a layer lands the driver loads
// and starts its channels without it, and each stand-in below says what is
// left out: no flash format layer, no block device, no caching client; no
// management-processor thread, thermal, power-monitor or lifetime state; no
// NV data; no status dumps.
#include <cerrno>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/channel/chan_layers.h"
#include "driver/log/vkl_log_lowlevel.h"
#include "driver/log/vkl_log_owner.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/platform/kvkl_driver_deps.h"

#define TALVEX_LATER __attribute__((weak))

// ---- flash layer, block device, caching client ------------------------------

// Until the format layer provides the flash layer's global set-up, the
// stand-in creates the one piece that exists: the metadata-block record cache.
TALVEX_LATER int vkl_ftl_global_init(void) { return vkl_mblk_pool_init(); }
TALVEX_LATER int vkl_format_abort_all(void) { return 0; }
// No format layer: no format can be running on a channel.
TALVEX_LATER int vkl_format_abort(nand_dev*) { return 0; }
TALVEX_LATER int vkl_cache_client_fill_ops(void*) { return 0; }
TALVEX_LATER void vkl_bdev_detach(vkl_bdev*, int) {}
// No groomer: nothing is ever deferred to it.
TALVEX_LATER void vkl_groomer_poll_deferred(nand_dev*) {}

// The log calls these only while a block device owns it; without the block
// device layer no log is ever attached, so they are never reached. They
// answer "nothing to do" rather than pretend to act.
TALVEX_LATER uint32_t vkl_bdev_state(const vkl_bdev*) { return 0; }
TALVEX_LATER void vkl_bdev_wake_allocators(vkl_bdev*) {}
TALVEX_LATER uint32_t vkl_bdev_set_write_mode(vkl_bdev*, uint32_t, uint32_t) { return 0; }
TALVEX_LATER void vkl_groomer_note_free_space(vkl_log*, uint64_t) {}
TALVEX_LATER void vkl_groomer_kick(vkl_groomer*) {}
TALVEX_LATER int32_t vkl_groomer_io_share(vkl_groomer*) { return 0; }
TALVEX_LATER void vkl_groomer_io_issued(vkl_groomer*, const void*) {}
TALVEX_LATER void vkl_destager_note_leb_reclaimed(vkl_log*, uint32_t) {}
TALVEX_LATER int vkl_leb_request_scan(vkl_log*, uint32_t, int) { return -ENOSYS; }
TALVEX_LATER int vkl_leb_request_urgent_groom(vkl_log*, uint32_t) { return -ENOSYS; }

// ---- board management ---------------------------------------------------------

// No system monitor: supplies are not checked, set-points not written, and an
// alarm record from the card is dropped.
TALVEX_LATER int pellix_fpga_voltage_check(nand_dev*) { return 0; }
TALVEX_LATER void pellix_fpga_setpoints(nand_dev*) {}
TALVEX_LATER void pellix_sysmon_alarm(nand_dev*, uint32_t) {}
// No management-processor thread: sensors are not polled.
TALVEX_LATER int pellix_smp_worker_start(nand_dev*) { return 0; }
TALVEX_LATER void pellix_smp_worker_stop(nand_dev*) {}
// No throttling, power-monitor, thermal or lifetime-extender state.
TALVEX_LATER int pellix_throttle_stats_init(nand_dev*) { return 0; }
TALVEX_LATER void pellix_throttle_stats_free(nand_dev*) {}
TALVEX_LATER int pellix_powermon_init(nand_dev*) { return 0; }
TALVEX_LATER int pellix_thermal_init(nand_dev*) { return 0; }
TALVEX_LATER int pellix_lifetime_init(nand_dev*) { return 0; }
// No NV data record: nothing to refresh or stamp.
TALVEX_LATER int pellix_nvdata_update(void*, int) { return -ENOSYS; }
TALVEX_LATER int pellix_nvdata_stamp_header(void*, void*, int) { return -ENOSYS; }

// ---- channel services -----------------------------------------------------------

// No DMA self-check: the channel starts on the engines as set up.
TALVEX_LATER int pellix_dma_self_check(nand_dev*) { return 0; }
// The old-media channel code serves only the upgrade path, which is not built.
TALVEX_LATER int pellix_soft_ecc_init(nand_dev*) { return 0; }
TALVEX_LATER void pellix_soft_ecc_free(nand_dev*) {}
// No status dumps or firmware information print: a failing channel logs its
// failure without them, the firmware check its verdict only.
TALVEX_LATER void pellix_pci_status_snapshot_start(nand_dev*) {}
TALVEX_LATER void pellix_pci_status_snapshot(nand_dev*, uint32_t) {}
TALVEX_LATER void pellix_dump_diagnostics(nand_dev*) {}
TALVEX_LATER void pellix_dump_request(const pellix_request*, const char*) {}
TALVEX_LATER void pellix_print_firmware_info(nand_dev*) {}
