// The driver host of the card-reader test program, shared by its test
// sources: two small cards, kcd0 (standard, the root port above it with link
// errors 0x5 latched, a media event log with retired pads) and kcd1 (no LEB
// map), started before the first test and stopped after the last.
#pragma once
#include "lib/core/tests/support/host_process.h"

namespace talvex::test {

// The host, or null when it did not start (the tests then skip).
host_process* reader_machine();

}  // namespace talvex::test
