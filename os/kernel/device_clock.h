// The kernel clock as the machine's devices see it: a simulated card with a
// timing model reads the time here and asks to be woken when its next
// operation ends. Virtual time in tests moves the devices as it moves the
// driver's waits.
#pragma once
#include "talvex/hw.h"

namespace talvex::kern {

// One for the process. Wakes run on a thread of their own ("vkl-devclock"),
// started by the first request; a device is called without any lock of this
// clock held, and never from inside its own wake_at.
hw::DeviceClock& device_clock();

}  // namespace talvex::kern
