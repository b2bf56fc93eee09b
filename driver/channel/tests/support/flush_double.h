// A small stand-in for the write-buffer flush layer, for channel tests that
// run before it is present: one record per bank page at the append point
// (reservation takes its resources from the request), flush-pages when the
// page is full or padded, completion by bank tag, resources back when put.
#pragma once

#include <cstdint>

#include "driver/channel/nand_dev.h"

extern const pellix_flush_ops test_flush_ops;
// Records reserved, and reservations that found the request short.
uint32_t test_flush_reserved();
uint32_t test_flush_shortfalls();
void test_flush_reset();
