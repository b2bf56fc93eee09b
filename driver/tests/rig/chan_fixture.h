// A channel record for tests: geometry, an LEB map of per-bank records
// computed from pad masks, the EB info table, a command ring in memory with
// a doorbell log, queues, resources and (on request) the request pools.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/pellix_issue.h"

struct geom_cfg {
    uint32_t banks = 2;
    uint32_t planes = 1;
    uint32_t total_pads = 9;  // one of them parity
    uint32_t pad_page_bytes = 512;
    uint32_t chunk = 512;  // ecc_chunk_size
    uint32_t chunk_raw = 576;  // ecc_chunk_size_raw
    uint32_t pages_per_block = 4;  // per bank
    uint32_t ebs = 12;
    uint32_t max_requests = 0;  // 0: no pools
};

struct test_chan {
    nand_dev* dev = nullptr;
    pellix_lebmap map{};
    std::vector<pellix_lebmap_leb_record> recs;
    std::vector<pellix_hwcmd_entry> ring;
    std::vector<uint32_t> doorbells;  // bytes posted, in order
    std::vector<std::pair<uint64_t, uint32_t>> writes;  // every direct register write
    uint32_t mark = 0;  // ring index where the test's capture starts
};

test_chan* chan_create(const geom_cfg& cfg);
void chan_destroy(test_chan* tc);

// Sets the working pads of one bank and plane of an LEB and recomputes that
// bank's record (parity = highest working pad; raw bytes = pad bytes x data
// pads, in whole chunks; two planes split in halves rounded down to 8).
void chan_set_mask(test_chan* tc, uint32_t leb, uint32_t bank, uint32_t plane, uint32_t mask);
void chan_recompute(test_chan* tc, uint32_t leb, uint32_t bank);

// Ring entries written since the last capture start, as (page register or
// BAR offset, value); the capture then restarts.
struct ring_word {
    uint32_t reg;
    uint32_t value;
    bool operator==(const ring_word&) const = default;
};
std::vector<ring_word> chan_take_ring(test_chan* tc);

// Validation double: the per-type rules the engine relies on, reduced to
// what tests need. Tests may replace a type's rule.
extern std::function<int(nand_dev*, pellix_request*)> test_validate_hook[10];
void test_validate_defaults();
