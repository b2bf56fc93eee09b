// The control module: start and teardown at driver load and unload, and the
// portable control-request dispatcher that the control-device entry calls.
#pragma once
#include <cstdint>
#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_sync.h"

struct nand_dev;

// A low-level request queued by a caller through the control device.
struct varkel_user_ll_request {
    kvkl_list_entry link;  // on the pending list while queued
    uint32_t card;
    uint32_t flags;
    int32_t status;
    uint32_t reserved;
    uint64_t context[8];  // owner's fields
};

// Control-module globals.
extern kvkl_cache varkel_user_ll_request_cache;
extern kvkl_list_entry varkel_ll_pending;
extern kvkl_spinlock varkel_ll_pending_lock;

// Start at driver load: logs the build's configuration hash, creates the
// "varkel_user_ll_request" cache and the pending list, creates the
// information-tree root. 0 or a negative error number (driver entry goes on regardless).
int varkel_control_init(void);
// Teardown at unload: returns every queued request object to its cache and
// deletes the cache.
void varkel_control_exit(void);

// Queues a low-level request object on the pending list.
void varkel_ll_pending_add(varkel_user_ll_request* req);

// The portable control-request dispatcher: bytes written to the record or a
// negative error number; -25 for a number it does not serve.
int control_ioctl(nand_dev* channel, uint32_t request, void* user_buffer);

// The caller's file on the channel's pipeline is closing (its process may
// have died): releases the IOCTL lock when that file took it.
void varkel_control_file_closed(nand_dev* channel, const void* file);

// The build's configuration hash (40 hex digits).
extern const char varkel_config_hash[];
