// Named steps with their undo, run in order: the runner of a bring-up that
// must leave nothing behind when one of its steps fails (driver load,
// controller start, the channel's initialisation and set-up, attach). A
// table of steps reads as the order of the bring-up; each step's undo sits
// beside what it undoes.
//
// A step returns 0 or an error. A step that fails leaves nothing of
// its own behind; the runner then undoes the steps done before it, last
// first, and returns the step's error. An undo may be null (the step only
// checks or computes, or a later step's undo gives back what it made: the
// table says which); it is told the error that stopped the bring-up. Steps
// take one context, the bring-up's own record.
//
// The runner logs each step's name and result, and each undo, at verbose
// level, and the failed step's name at error level, as "<who>: <table> ...".
#pragma once

#include <atomic>
#include <cstddef>

template <class Ctx>
struct kvkl_step {
    const char* name;
    int (*run)(Ctx& ctx);
    void (*undo)(Ctx& ctx, int rc);
};

// Test seam: when set, asked before every step runs; a nonzero answer is
// taken as the step's error and the step does not run. Null in the product.
using kvkl_steps_fault_fn = int (*)(const char* table, const char* step);
extern std::atomic<kvkl_steps_fault_fn> kvkl_steps_fault;

// The runner's log lines (kvkl_steps.cpp).
void kvkl_steps_log_step(const char* who, const char* table, const char* step, int rc);
void kvkl_steps_log_failed(const char* who, const char* table, const char* step, int rc);
void kvkl_steps_log_undo(const char* who, const char* table, const char* step);

// Undoes the first `done` steps of `steps`, last first, for error `rc`.
template <class Ctx>
void kvkl_steps_undo(const kvkl_step<Ctx>* steps, size_t done, Ctx& ctx, int rc, const char* table = "",
                     const char* who = "")
{
    while (done--)
        if (steps[done].undo) {
            kvkl_steps_log_undo(who, table, steps[done].name);
            steps[done].undo(ctx, rc);
        }
}

// Runs the steps in order; on a failure undoes the ones done and returns the
// error. `table` names the procedure and `who` what it runs on, for the log.
// *failed names the step that failed (null when all ran).
template <class Ctx, size_t N>
int kvkl_steps_run(const kvkl_step<Ctx> (&steps)[N], Ctx& ctx, const char* table, const char* who,
                   const char** failed = nullptr)
{
    if (failed) *failed = nullptr;
    for (size_t i = 0; i < N; ++i) {
        const kvkl_steps_fault_fn fault = kvkl_steps_fault.load(std::memory_order_acquire);
        int rc = fault ? fault(table, steps[i].name) : 0;
        if (!rc) rc = steps[i].run(ctx);
        kvkl_steps_log_step(who, table, steps[i].name, rc);
        if (rc) {
            kvkl_steps_log_failed(who, table, steps[i].name, rc);
            if (failed) *failed = steps[i].name;
            kvkl_steps_undo(steps, i, ctx, rc, table, who);
            return rc;
        }
    }
    return 0;
}
