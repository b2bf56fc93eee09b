// The checker's bitmap (see vkl_check_bitmap.h).
#include "driver/blockdev/vkl_check_bitmap.h"

#include <cerrno>

#include "driver/platform/services/kvkl_mem.h"

// Zeroed memory means no range and no bitmap until one is set. On failure the caller's pointer is
// untouched; destroy frees the bitmap before its context.
int VklCheckBitmapCreate(vkl_check_bitmap** out)
{
    auto* c = static_cast<vkl_check_bitmap*>(kvkl_zalloc(sizeof(vkl_check_bitmap), KVKL_TAG_KOBJ));
    if (!c) return -ENOMEM;
    c->unit_size = 1;
    *out = c;
    return 0;
}

void VklCheckBitmapDestroy(vkl_check_bitmap** ctx)
{
    if (!ctx || !*ctx) return;
    kvkl_free((*ctx)->bitmap);
    kvkl_free(*ctx);
    *ctx = nullptr;
}
