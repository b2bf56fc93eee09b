// The driver's kernel-services layer: the one place that talks to the
// platform. Every other driver layer includes this.
#pragma once
#include "driver/platform/services/kvkl_errno.h"
#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"
#include "driver/platform/services/kvkl_util.h"
