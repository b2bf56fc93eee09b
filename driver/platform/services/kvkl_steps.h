// Named steps with their undo, run in order: the runner of a bring-up that
// must leave nothing behind when one of its steps fails (controller start,
// attach). A table of steps reads as the order of the bring-up; each step's
// undo sits beside what it undoes.
//
// A step returns 0 or an error. A step that fails leaves nothing of
// its own behind; the runner then undoes the steps done before it, last
// first, and returns the step's error. An undo may be null (nothing to give
// back); it is told the error that stopped the bring-up. Steps take one
// context, the bring-up's own record.
#pragma once

#include <cstddef>

template <class Ctx>
struct kvkl_step {
    const char* name;
    int (*run)(Ctx& ctx);
    void (*undo)(Ctx& ctx, int rc);
};

// Undoes the first `done` steps of `steps`, last first, for error `rc`.
template <class Ctx>
void kvkl_steps_undo(const kvkl_step<Ctx>* steps, size_t done, Ctx& ctx, int rc)
{
    while (done--)
        if (steps[done].undo)
            steps[done].undo(ctx, rc);
}

// Runs the steps in order; on a failure undoes the ones done and returns the
// error. *failed names the step that failed (null when all ran).
template <class Ctx, size_t N>
int kvkl_steps_run(const kvkl_step<Ctx> (&steps)[N], Ctx& ctx, const char** failed = nullptr)
{
    if (failed)
        *failed = nullptr;
    for (size_t i = 0; i < N; ++i) {
        const int rc = steps[i].run(ctx);
        if (rc) {
            if (failed)
                *failed = steps[i].name;
            kvkl_steps_undo(steps, i, ctx, rc);
            return rc;
        }
    }
    return 0;
}
