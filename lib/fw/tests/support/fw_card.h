// The test programs' cards: a talvex_dax host with a healthy card (kcd0) and
// one whose programming ports fail once (kcd1, factory variant fw-faults),
// reached through their control devices with a register-access context each.
#pragma once
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "talvex/ioctl_lock.h"
#include "lib/core/dax_register.h"
#include "lib/core/tests/support/host_process.h"
#include "lib/fw/dax_fw_clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace talvex::test {

inline host_process g_fw_host;

struct fw_card {
    dax_device_record* device = nullptr;
    dax_register_context ctx{};
    explicit fw_card(uint32_t index)
    {
        int error = 0;
        device = dax_device_open_by_index(index, &error);
        EXPECT_NE(device, nullptr) << error;
        if (device) {
            EXPECT_EQ(dax_register_context_init(device, &ctx), 0);
            // As the update does: the driver leaves the bus and the mailbox to
            // the programming paths while its IOCTL lock is held (closing the
            // device releases it). The host sees the previous case's close on
            // that connection's own thread: until it has, the lock is still
            // that case's.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int rc = -EBUSY;
            while (rc == -EBUSY && std::chrono::steady_clock::now() < give_up) {
                varkel_ioctl_lock r{VARKEL_LOCK_ACQUIRE, static_cast<uint32_t>(getpid())};
                rc = dax_ioctl_request(device->handle, VARKEL_IOCTL_LOCK, &r);
                if (rc == -EBUSY) std::this_thread::yield();
            }
            EXPECT_GE(rc, 0);
        }
    }
    ~fw_card()
    {
        if (device) dax_device_close(device);
    }
};

class fw_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Waits and pauses of the programming paths pass in virtual time.
        dax_fw_clock_set_virtual(true);
        std::string reason;
        ASSERT_TRUE(
            g_fw_host.start_machine({{"small", "", "TVFW00000001"}, {"small", "fw-faults", "TVFW00000002"}}, &reason))
            << reason;
    }
    void TearDown() override { EXPECT_TRUE(g_fw_host.stop()); }
};

}  // namespace talvex::test
