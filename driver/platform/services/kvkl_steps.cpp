// The step runner's log lines and its test seam.
#include "driver/platform/services/kvkl_steps.h"

#include "driver/platform/services/kvkl_print.h"

// Null lets each step run; kvkl_steps_run reloads it before every step.
std::atomic<kvkl_steps_fault_fn> kvkl_steps_fault{nullptr};

void kvkl_steps_log_step(const char* who, const char* table, const char* step, int rc)
{
    kvkl_print("%s: %s: step %s: %d\n", KVKL_LOG_VERBOSE, who, table, step, rc);
}

// The runner calls this after kvkl_steps_log_step, so a failed step yields two lines, and this one
// is not subject to the verbose switch.
void kvkl_steps_log_failed(const char* who, const char* table, const char* step, int rc)
{
    kvkl_print("%s: %s failed at step %s (%d)\n", KVKL_LOG_ERROR, who, table, step, rc);
}

void kvkl_steps_log_undo(const char* who, const char* table, const char* step)
{
    kvkl_print("%s: %s: undo %s\n", KVKL_LOG_VERBOSE, who, table, step);
}
