// Doubles for the board-management tests: the NV data (its layer is built
// apart), and the channel layers these tests do
// not start (weak, so that a real definition always wins). Included by one
// test program only.
#pragma once
#include <mutex>

#include "driver/board/board_mgmt.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/nand_dev.h"

struct board_nv_double {
    bool ready = false;
    int bypass = 0;
    pellix_nvdata_lifetime_info info{};
};

inline board_nv_double& board_nv()
{
    static board_nv_double d;
    return d;
}

inline void board_doubles_reset() { board_nv() = board_nv_double{}; }

int pellix_nvdata_get_lifetime_info(pellix_pipeline*, pellix_nvdata_lifetime_info* out)
{
    if (!board_nv().ready)
        return -1;
    *out = board_nv().info;
    return 0;
}
int pellix_nvdata_get_governor_bypass(pellix_pipeline*) { return board_nv().bypass; }

// ---- layers these tests do not start (weak: a real definition wins) ------------
struct vkl_bdev;
struct vkl_log;
struct vkl_groomer;
struct pellix_request;
#define BOARD_TEST_WEAK __attribute__((weak))
BOARD_TEST_WEAK int pellix_dma_self_check(nand_dev*) { return 0; }
BOARD_TEST_WEAK void pellix_dump_diagnostics(nand_dev*) {}
BOARD_TEST_WEAK void pellix_dump_request(const pellix_request*, const char*) {}
BOARD_TEST_WEAK int pellix_eq_init(nand_dev*) { return 1; }
BOARD_TEST_WEAK void pellix_eq_free(nand_dev*) {}
BOARD_TEST_WEAK int pellix_lebmap_check_split(nand_dev*) { return 0; }
BOARD_TEST_WEAK void pellix_lebmap_eb_alert(nand_dev*, uint32_t, bool) {}
BOARD_TEST_WEAK int pellix_lebmap_load(nand_dev*, bool* upgrade)
{
    *upgrade = false;
    return 0;
}
BOARD_TEST_WEAK int pellix_nvdata_stamp_header(void*, void*, int) { return 0; }
BOARD_TEST_WEAK int pellix_nvdata_update(void*, int) { return 0; }
BOARD_TEST_WEAK void pellix_pci_status_snapshot(nand_dev*, uint32_t) {}
BOARD_TEST_WEAK void pellix_pci_status_snapshot_start(nand_dev*) {}
BOARD_TEST_WEAK int pellix_soft_ecc_init(nand_dev*) { return 0; }
BOARD_TEST_WEAK void pellix_soft_ecc_free(nand_dev*) {}
BOARD_TEST_WEAK uint32_t vkl_bdev_set_write_mode(vkl_bdev*, uint32_t, uint32_t) { return 0; }
BOARD_TEST_WEAK uint32_t vkl_bdev_state(const vkl_bdev*) { return 0; }
BOARD_TEST_WEAK void vkl_bdev_wake_allocators(vkl_bdev*) {}
BOARD_TEST_WEAK void vkl_destager_note_leb_reclaimed(vkl_log*, uint32_t) {}
BOARD_TEST_WEAK int vkl_format_abort(nand_dev*) { return 0; }
BOARD_TEST_WEAK void vkl_groomer_io_issued(vkl_groomer*, const void*) {}
BOARD_TEST_WEAK int32_t vkl_groomer_io_share(vkl_groomer*) { return 0; }
BOARD_TEST_WEAK void vkl_groomer_kick(vkl_groomer*) {}
BOARD_TEST_WEAK void vkl_groomer_note_free_space(vkl_log*, uint64_t) {}
BOARD_TEST_WEAK void vkl_groomer_poll_deferred(nand_dev*) {}
BOARD_TEST_WEAK int vkl_leb_request_scan(vkl_log*, uint32_t, int) { return 0; }
BOARD_TEST_WEAK int vkl_leb_request_urgent_groom(vkl_log*, uint32_t) { return 0; }
