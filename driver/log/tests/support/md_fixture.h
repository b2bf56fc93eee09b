// A log with a chain of ten erase blocks, its validity bitmap and a
// metadata map whose trees invalidate through the block device's callback:
// what the metadata tests write through.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/log/tests/support/log_channel.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_vbm.h"

struct md_log {
    // `cache` makes a log that keeps packet digests; `pages` (0: the small
    // default) sets the pages per erase block; `trim` the persistent-trim flag.
    explicit md_log(bool cache = false, uint64_t lbalimit = 1ull << 32, uint32_t pages = 0, bool trim = false);
    ~md_log();
    vkl_log* log() { return &t->log; }
    uint16_t chain_eb(uint32_t ordinal) { return chain.at(ordinal); }
    // Position of packet `packet` of chain EB `ordinal`.
    uint64_t pos(uint32_t ordinal, uint32_t packet);
    uint32_t packets(uint16_t eb);

    log_channel ch;
    std::unique_ptr<test_log> t;
    std::vector<uint16_t> chain;
    vkl_mdtree* map = nullptr;
};

// Set bits of an EB's packet range, and whether any bit past its packets is set.
uint32_t eb_bits_set(vkl_log* log, uint16_t eb, bool* stray = nullptr);

// Every mapped sector of [first, first + length) with its log position.
std::map<uint64_t, uint64_t> map_sectors(vkl_mdtree* map, uint64_t first, uint64_t length);

// Checks the bitmap, valid counts, digest histograms and map against each
// other: "" when they agree, else the first disagreement. `sectors`
// (optional) gets every mapped sector of the zones with its position.
std::string check_consistency(md_log& m, const std::vector<std::pair<uint64_t, uint64_t>>& zones,
                              std::map<uint64_t, uint64_t>* sectors = nullptr);
