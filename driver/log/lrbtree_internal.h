// Helpers shared by the tree's source files (not an interface of the tree).
#pragma once

#include <cstdint>

#include "driver/log/lrbtree.h"

namespace lrbt {

inline uint8_t* pg(mblk* b) { return static_cast<uint8_t*>(b->page); }
inline const lrbtree_node_params* params(const lrbtree* t, int level)
{
    return level == 0 ? &t->leaf_params : &t->index_params;
}
inline uint32_t count(mblk* b) { return lrbtree_node_count(b->page); }
inline mblk* child(mblk* b, const lrbtree_node_params* p, uint32_t i)
{
    return reinterpret_cast<mblk*>(static_cast<uintptr_t>(lrbtree_index_child(b->page, p, i)));
}
inline void modified(mblk* b) { vkl_mblk_set_flags(b, VKL_MBLK_MODIFIED); }
// First key of a node; 0 for an empty one.
inline uint64_t first_key(const lrbtree* t, mblk* b, int level)
{
    return count(b) ? lrbtree_entry_key(b->page, params(t, level), 0) : 0;
}

const char* card(const lrbtree* t);
void set_error(lrbtree* t, int err, const char* module, int line);

// Ring operations inside one node.
void node_open_gap(mblk* b, const lrbtree_node_params* p, uint32_t j, uint32_t c);
void node_remove(mblk* b, const lrbtree_node_params* p, uint32_t j, uint32_t c);

void path_clear(lrbtree_path* path);
void path_copy(lrbtree_path* dst, const lrbtree_path* src);
// Separators above `level` made equal to the first key of the path's node there.
void fix_separators(lrbtree* t, lrbtree_path* path, int level);
// Frees a node with no entries left: its separator goes from the parent.
void delete_node(lrbtree* t, lrbtree_path* path, int level);
// Drops the link references of an index node's children (reference form only).
void drop_child_links(lrbtree* t, mblk* node);

bool usable(const lrbtree* t);

}  // namespace lrbt
