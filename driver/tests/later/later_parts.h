// What the doubles of the Parts later work builds were asked
// (later_parts.cpp; linked into every driver test program).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct kvkl_state;

struct later_parts {
    void reset() { *this = later_parts{}; }
};

extern later_parts g_later;
