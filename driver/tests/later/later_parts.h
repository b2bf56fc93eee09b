// What the doubles of the Parts later work builds were asked
// (later_parts.cpp; linked into every driver test program).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct kvkl_state;

struct later_parts {
    int engine_starts = 0, engine_stops = 0, engine_wakes = 0;
    int selector_starts = 0, selector_stops = 0, selector_signals = 0;
    int engine_start_rc = 0, selector_start_rc = 0;
    kvkl_state* engine_state = nullptr;
    // Slots the invalidation dropped from the groom (packet offset, count).
    std::vector<std::pair<uint32_t, uint32_t>> dropped_slots;
    void reset() { *this = later_parts{}; }
};

extern later_parts g_later;
