// What the doubles of the Parts later work builds were asked
// (later_parts.cpp; linked into every driver test program).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct kvkl_state;

struct later_parts {
    int discards = 0;
    int destager_forgets = 0;
    void reset() { *this = later_parts{}; }
};

extern later_parts g_later;
