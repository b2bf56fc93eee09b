// Test support: waits until a card's channel is let go by its format.
#pragma once
#include <chrono>
#include <thread>

#include "lib/core/dax_ioctl.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_channel.h"

namespace talvex::test {

// A format runs on a thread of the driver's, which holds the channel until it
// is done: asks the channel's state until it is idle (or failed), with a
// request that adds nothing to the driver's log (attaches refused meanwhile
// would fill it). The state last seen; `state` 0 when the request failed. The
// real-time bound only ends a hang: however slowly the format runs on a
// loaded machine, it is waited for.
inline varkel_ioctl_status wait_channel_idle(dax_os_handle handle)
{
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
        varkel_ioctl_status st{};
        if (dax_ioctl_request(handle, VARKEL_IOCTL_GET_CHANNEL_STATUS, &st) < 0) return varkel_ioctl_status{};
        if (st.state == 1 || st.state == VARKEL_CHANNEL_FAILED || std::chrono::steady_clock::now() > bound) return st;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace talvex::test
