// Doubles for the board-management tests: the layers above the channel that
// these tests never start. Weak: a real definition wins only when something
// else pulls its object out of the driver library; otherwise the double is
// what links. Included by one test program only.
#pragma once
#include "driver/board/board_mgmt.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/nand_dev.h"

// ---- layers these tests do not start ---------------------------------------------
#define BOARD_TEST_WEAK __attribute__((weak))
