// Entry points of other layers that driver entry and unload call.
#pragma once
#include <cstdint>
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_errno.h"
#include "driver/platform/services/kvkl_param.h"

struct vkl_wdf_device;

// Card device binding: the framework's device-add callback.
NTSTATUS vkl_evt_device_add(vkl_wdf_device* dev);

// Card layer globals.
int pellix_global_init(void);
void pellix_global_exit(void);

// Flash layer globals.
int vkl_ftl_global_init(void);
int vkl_format_abort_all(void);
void vkl_mblk_pool_destroy(void);
// Puts the logical-range tree's two entry-moving operations (between
// neighbouring nodes of a node set) into their global slots.
void vkl_lrbtree_install_moves(void);
