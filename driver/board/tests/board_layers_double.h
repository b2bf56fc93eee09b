// Doubles for the board-management tests: the layers above the channel that
// these tests never start. Weak: a real definition wins only when something
// else pulls its object out of the driver library; otherwise the double is
// what links. Included by one test program only.
#pragma once
#include "driver/board/board_mgmt.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/nand_dev.h"

// ---- layers these tests do not start ---------------------------------------------
struct vkl_bdev;
struct vkl_log;
struct vkl_groomer;
#define BOARD_TEST_WEAK __attribute__((weak))
BOARD_TEST_WEAK uint32_t vkl_bdev_set_write_mode(vkl_bdev*, uint32_t, uint32_t) { return 0; }
BOARD_TEST_WEAK uint32_t vkl_bdev_state(const vkl_bdev*) { return 0; }
BOARD_TEST_WEAK void vkl_bdev_wake_allocators(vkl_bdev*) {}
BOARD_TEST_WEAK void vkl_destager_note_leb_reclaimed(vkl_log*, uint32_t) {}
BOARD_TEST_WEAK void vkl_groomer_io_issued(vkl_groomer*, const void*) {}
BOARD_TEST_WEAK int32_t vkl_groomer_io_share(vkl_groomer*) { return 0; }
BOARD_TEST_WEAK void vkl_groomer_kick(vkl_groomer*) {}
BOARD_TEST_WEAK void vkl_groomer_note_free_space(vkl_log*, uint64_t) {}
BOARD_TEST_WEAK int vkl_leb_request_scan(vkl_log*, uint32_t, int) { return 0; }
BOARD_TEST_WEAK int vkl_leb_request_urgent_groom(vkl_log*, uint32_t) { return 0; }
