#include "os/kernel/irql.h"

#include <cstdio>
#include <cstdlib>

namespace talvex::kern {

namespace {
thread_local uint8_t t_irql = PASSIVE_LEVEL;
}

uint8_t irql_current() { return t_irql; }

uint8_t irql_raise(uint8_t level) {
    uint8_t old = t_irql;
    if (level < old) {
        std::fprintf(stderr, "kernel: IRQL raise from %u to lower level %u\n", old, level);
        std::abort();
    }
    t_irql = level;
    return old;
}

void irql_lower(uint8_t old_level) {
    if (old_level > t_irql) {
        std::fprintf(stderr, "kernel: IRQL lower from %u to higher level %u\n", t_irql, old_level);
        std::abort();
    }
    t_irql = old_level;
}

bool irql_check_can_block(const char* what) {
    if (t_irql < DISPATCH_LEVEL) return true;
    std::fprintf(stderr, "kernel: %s would block at IRQL %u\n", what ? what : "wait", t_irql);
#ifndef NDEBUG
    std::abort();
#endif
    return false;
}

} // namespace talvex::kern
