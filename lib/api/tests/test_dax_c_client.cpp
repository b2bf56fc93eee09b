// The C program dax_c_client, which includes only dax.h and links the shared
// library, against a running talvex_dax with two simulated cards (in the
// 32-bit build both the program and this test run under the emulator).
#include "lib/core/tests/support/host_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

TEST(DaxCClient, EnumeratesTheCardsAndReadsTheirAttributes)
{
    talvex::test::host_process host;
    std::string reason;
    ASSERT_TRUE(host.start_machine({{"small", "", "CAPI-0"}, {"small", "", "CAPI-1"}}, &reason)) << reason;

    // TALVEX_ROOT points at the host's root (set by start_machine).
    std::string command = std::string(DAX_EMULATOR) + " " + DAX_C_CLIENT + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(host.stop());

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    for (const char* line : {"0 serial_number=CAPI-0\n", "1 serial_number=CAPI-1\n", "0 pci_bus=1\n", "1 pci_bus=2\n",
                             "0 ioctl_api_version_major=61\n", "0 ioctl_api_compatible=1\n", "0 pcie_link_lanes=8\n",
                             "0 ctrl_dev_path=/dev/kcd0\n", "cards=2\n", "nodlets=2\n", "uuid_round_trip=1\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << " missing in\n" << output;
}

}  // namespace
