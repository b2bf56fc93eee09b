// Weak stand-ins for the NV data services that the log's erase-block code
// refers to, so that channel tests can use the log's real record readers.
// None is called by those readers; each refuses. (The log reaches its owner
// and its agents through tables: a log without them has none.)
#include <cstdint>

#include "driver/log/vkl_log.h"
#include "driver/log/vkl_log_lowlevel.h"

#define WEAK __attribute__((weak))

WEAK int pellix_nvdata_update(void*, int) { return -38; }
WEAK int pellix_nvdata_stamp_header(void*, void*, int) { return -38; }
