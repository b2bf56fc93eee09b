#include "os/kernel/irql.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace talvex::kern {

namespace {
thread_local uint8_t t_irql = PASSIVE_LEVEL;
thread_local std::vector<std::pair<void (*)(void*), void*>> t_at_passive;

void run_at_passive() {
    // What runs may leave more, and raise and lower again on its way (which
    // runs what it left there): taken out before it runs.
    while (!t_at_passive.empty()) {
        std::vector<std::pair<void (*)(void*), void*>> now;
        now.swap(t_at_passive);
        for (auto [fn, arg] : now) fn(arg);
    }
}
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
    if (old_level == PASSIVE_LEVEL && !t_at_passive.empty()) run_at_passive();
}

void irql_at_passive(void (*fn)(void*), void* arg) {
    if (t_irql == PASSIVE_LEVEL) {
        fn(arg);
        return;
    }
    t_at_passive.emplace_back(fn, arg);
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
