// Interrupt request level, kept per thread. The driver's rules depend on it
// (nothing may block at dispatch level); user-space threads have no real IRQL,
// so the kernel services raise and lower this notion where the Windows kernel
// would, and debug builds assert the blocking rule.
#pragma once
#include <cstdint>

namespace talvex::kern {

enum : uint8_t {
    PASSIVE_LEVEL = 0,
    APC_LEVEL = 1,
    DISPATCH_LEVEL = 2,
    DEVICE_LEVEL = 5,  // interrupt service routines
    HIGH_LEVEL = 15,
};

uint8_t irql_current();
// Raises to `level` (which must not be below the current level); returns the old level.
uint8_t irql_raise(uint8_t level);
// Lowers back to a level saved by irql_raise.
void irql_lower(uint8_t old_level);
// Leaves `fn(arg)` to this thread for the moment its IRQL next drops below
// dispatch level (at once when it is below): where a processor runs the DPCs
// of an interrupt that arrived while it held a spin lock. Not later (at
// passive level): a thread holding a fast mutex (APC level) may wait for
// what `fn` completes.
void irql_below_dispatch(void (*fn)(void*), void* arg);
// While one lives, the thread is submitting with other requests of its disk
// outstanding: an interrupt it raises goes to the interrupt thread rather than
// running on it, which keeps it submitting and lets that thread take the
// completions in batches.
class SubmitterBusy {
public:
    explicit SubmitterBusy(bool busy);
    ~SubmitterBusy();
    SubmitterBusy(const SubmitterBusy&) = delete;
    SubmitterBusy& operator=(const SubmitterBusy&) = delete;

private:
    bool was_;
};
bool submitter_busy();
// Called before blocking: reports (and in debug builds aborts on) a wait at
// dispatch level or above. Returns false when the wait would be illegal.
bool irql_check_can_block(const char* what);

}  // namespace talvex::kern
