// The driver's kernel-services layer: the one place that talks to the
// platform. Every other driver layer includes this.
#pragma once
#include "driver/platform/kvkl_errno.h"
#include "driver/platform/kvkl_list.h"
#include "driver/platform/kvkl_mem.h"
#include "driver/platform/kvkl_print.h"
#include "driver/platform/kvkl_sync.h"
#include "driver/platform/kvkl_thread.h"
#include "driver/platform/kvkl_util.h"
