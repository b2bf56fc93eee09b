// A log with a chain of erase blocks and its block cache, trees on it, and an
// independent checker: it walks a tree's pages by their byte layout, checks
// every structural invariant and returns the runs it holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "driver/log/lrbtree.h"
#include "driver/log/tests/support/log_channel.h"

struct tree_run {
    uint64_t key, position;
    uint32_t length;
    bool operator==(const tree_run& o) const { return key == o.key && position == o.position && length == o.length; }
};
void PrintTo(const tree_run& r, std::ostream* os);

struct tree_log {
    tree_log();
    ~tree_log();
    vkl_log* log() { return &t->log; }
    // A packet position in chain EB `ordinal` (0 = head) at `packet`.
    uint64_t pos(uint32_t ordinal, uint32_t packet);
    uint32_t chain_eb(uint32_t ordinal);

    log_channel ch{32};
    std::unique_ptr<test_log> t;
    std::vector<uint16_t> chain;
};

// Namespace of test trees and the header address of tree i.
constexpr uint64_t k_ns_start = 0xEFFFFF00000000ull;
constexpr uint64_t k_ns_end = 0xEFFFFF10000000ull;

// Creates and lays out a tree (0 fan-out: the kind's own).
lrbtree* make_tree(vkl_log* log, uint32_t bits, uint32_t leaf_fanout = 0, uint32_t index_fanout = 0,
                   uint64_t header = LRBTREE_HEADER_BASE, uint64_t ns_start = k_ns_start, uint64_t ns_end = k_ns_end);

// Walks the tree; "" when every invariant holds, else what is wrong. With
// `refs` every node and the header must hold exactly one reference (no path
// or caller left one behind).
std::string check_tree(lrbtree* t, std::vector<tree_run>* runs, bool refs = true);

// Every run of the tree through the enumeration.
std::vector<tree_run> enumerate_runs(lrbtree* t);

// Recorded invalidation callbacks.
struct invalidations {
    std::vector<tree_run> runs;
    int fail_at = -1;  // the call (0-based) that returns -EIO
    int calls = 0;
};
int record_invalidation(lrbtree* t, void* ctx, uint64_t first, uint64_t pos, uint32_t len, void* caller);
