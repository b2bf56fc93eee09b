#include "os/kernel/irql.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace talvex::kern {

namespace {
thread_local uint8_t t_irql = PASSIVE_LEVEL;
struct Deferred {
    void (*fn)(void*);
    void* arg;
};
// Work left for the thread's next drop below dispatch level, and the next
// piece to run: what runs may leave more (run by the same loop) or lower
// again on its way (which runs the rest there, nested).
thread_local std::vector<Deferred> t_deferred;
thread_local size_t t_next = 0;
thread_local bool t_submitter_busy = false;

void run_deferred()
{
    while (t_next < t_deferred.size()) {
        const Deferred d = t_deferred[t_next++];
        d.fn(d.arg);
    }
    t_deferred.clear();  // keeps its capacity: no allocation per interrupt
    t_next = 0;
}
}  // namespace

uint8_t irql_current() { return t_irql; }

uint8_t irql_raise(uint8_t level)
{
    uint8_t old = t_irql;
    if (level < old) {
        std::fprintf(stderr, "kernel: IRQL raise from %u to lower level %u\n", old, level);
        std::abort();
    }
    t_irql = level;
    return old;
}

void irql_lower(uint8_t old_level)
{
    if (old_level > t_irql) {
        std::fprintf(stderr, "kernel: IRQL lower from %u to higher level %u\n", t_irql, old_level);
        std::abort();
    }
    t_irql = old_level;
    if (old_level < DISPATCH_LEVEL && t_next < t_deferred.size()) run_deferred();
}

void irql_below_dispatch(void (*fn)(void*), void* arg)
{
    if (t_irql < DISPATCH_LEVEL) {
        fn(arg);
        return;
    }
    t_deferred.push_back({fn, arg});
}

SubmitterBusy::SubmitterBusy(bool busy) : was_(t_submitter_busy) { t_submitter_busy = busy || was_; }
SubmitterBusy::~SubmitterBusy() { t_submitter_busy = was_; }
bool submitter_busy() { return t_submitter_busy; }

bool irql_check_can_block(const char* what)
{
    if (t_irql < DISPATCH_LEVEL) return true;
    std::fprintf(stderr, "kernel: %s would block at IRQL %u\n", what ? what : "wait", t_irql);
#ifndef NDEBUG
    std::abort();
#endif
    return false;
}

}  // namespace talvex::kern
