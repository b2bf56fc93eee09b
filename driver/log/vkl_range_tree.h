// In-flight range tree: the sector ranges of block requests on their way to
// flash, as a red-black interval tree keyed by start sector. Each tree node
// also keeps the largest end sector of its subtree, so an overlap query
// follows one path. Requests with the same start as a tree node hang off
// that node (colour -1) instead of entering the tree. Nodes live inside the
// block requests: the tree never allocates.
#pragma once

#include <cstdint>

#include "driver/platform/services/kvkl_sync.h"

struct vkl_range_node;

// Circular list of the nodes attached to one tree node.
struct vkl_range_link {
    vkl_range_link* next;
    vkl_range_link* prev;
};

enum : int32_t {
    VKL_RANGE_BLACK = 0,
    VKL_RANGE_RED = 1,
    VKL_RANGE_ATTACHED = -1,
};

struct vkl_range_node {
    vkl_range_node* left;
    vkl_range_node* right;
    vkl_range_node* parent;  // for an attached node: its host
    int32_t colour;
    uint64_t start;
    uint64_t length;
    uint64_t end;  // start + length; on a host, the largest end of it and its attached nodes
    uint64_t max_end;  // largest end in the subtree
    vkl_range_link same_start;  // head on a tree node, membership on an attached node
};

struct vkl_range_tree {
    vkl_range_node* root;
    kvkl_spinlock lock;
};

struct vkl_log;
struct pellix_request;

void vkl_range_tree_init(vkl_range_tree* tree);
void vkl_range_tree_destroy(vkl_range_tree* tree);
// Prepares a node for insertion with its range.
void vkl_range_node_init(vkl_range_node* node, uint64_t start, uint64_t length);

// Unlocked forms; the caller holds the tree's lock.
void vkl_range_tree_insert(vkl_range_tree* tree, vkl_range_node* node);
void vkl_range_tree_erase(vkl_range_tree* tree, vkl_range_node* node);
// Finds an in-flight range overlapping [start, start + length): returns the
// sectors of the query it covers from where it begins (0 when none) and the
// offset of that beginning in the query.
uint64_t vkl_range_tree_lookup(const vkl_range_tree* tree, uint64_t start, uint64_t length, uint64_t* offset);

// Locked forms.
// Inserts `node`, the range the request writes (the caller's, initialised),
// then submits the request (varkel_make_request_tracked).
int32_t vkl_range_tree_add_request(vkl_log* log, pellix_request* req, vkl_range_node* node);
// Removes a completed request's node.
void vkl_range_tree_remove(vkl_log* log, vkl_range_node* node);
// vkl_range_tree_lookup under the tree's lock.
uint64_t vkl_range_tree_overlap(vkl_range_tree* tree, uint64_t start, uint64_t length, uint64_t* offset);
