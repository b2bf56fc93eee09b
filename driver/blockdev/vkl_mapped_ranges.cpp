// The mapped ranges of a region of the device, for the control request that
// lists them: runs of sectors the metadata map holds, adjacent runs joined,
// in a list of the caller's size that says how many did not fit.
#include <cerrno>

#include "driver/blockdev/vkl_blockdev.h"
#include "driver/blockdev/vkl_vsu.h"
#include "driver/log/lrbtree.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "talvex/ioctl_media.h"

namespace {

struct collect_state {
    varkel_mapped_range* entries;
    uint32_t capacity;
    uint32_t filled;
    uint32_t not_fit;
    bool full;
};

constexpr int LIST_FULL = -ENOSPC;

int add_range(lrbtree_range* range, void* ctx, uint64_t, lrbtree_entry_rec*)
{
    auto* st = static_cast<collect_state*>(ctx);
    if (st->filled) {
        varkel_mapped_range& last = st->entries[st->filled - 1];
        if (last.first + last.count == range->first) {
            last.count += range->length;
            return 0;
        }
    }
    if (st->filled == st->capacity) {
        st->not_fit++;
        st->full = true;
        return LIST_FULL;
    }
    st->entries[st->filled++] = varkel_mapped_range{range->first, range->length};
    return 0;
}

}  // namespace

int vkl_collect_mapped_ranges(vkl_bdev* bdev, varkel_ioctl_mapped_ranges* list)
{
    vkl_mdtree* map = bdev->log.map;
    if (!map) return -EINVAL;
    // An id no active unit has counts as none.
    uint64_t base = 0;
    vkl_vsu* unit = nullptr;
    if (list->unit != VARKEL_MAPPED_RANGES_UNIT_NONE && vkl_vsu_find_by_id(bdev, list->unit, &unit) == 0)
        base = unit->logical_base;
    if (list->first > UINT64_MAX - base) return -EINVAL;
    // The entries start where the header's first entry lies.
    collect_state st{&list->entry0, list->capacity, 0, 0, false};
    list->filled = 0;
    list->not_fit = 0;
    const vkl_mdtree_range_callbacks cb = {add_range, nullptr, nullptr};
    const int rc = vkl_mdtree_enumerate(map, lrbtree_range{list->first + base, list->count}, &cb, &st, 0);
    list->filled = st.filled;
    list->not_fit = st.not_fit;
    for (uint32_t i = 0; i < st.filled; i++) st.entries[i].first -= base;
    return st.full ? 0 : rc;
}
