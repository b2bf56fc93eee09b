// The library against the real talvex_dax process on a fresh root (its
// default machine: one simulated card, running in minimal mode until
// controllers start in the host). Built and run in both builds: the 32-bit
// program (under user-mode emulation) talks to the same 64-bit talvex_dax and
// must get byte for byte the records the 64-bit program gets; both compare
// what they receive with the same explicitly encoded bytes.
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "lib/core/tests/support/host_process.h"
#include "os/win32/win32.h"
#include "talvex/card_consts.h"
#include "talvex/ioctl_records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian encoding, independent of the compiler's record layout.
void put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes bytes_of(const void* p, size_t n)
{
    auto* c = static_cast<const uint8_t*>(p);
    return Bytes(c, c + n);
}

class Interop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string reason;
        ASSERT_TRUE(host_.start(&reason)) << reason;
    }
    static void TearDownTestSuite() { EXPECT_TRUE(host_.stop()); }
    static talvex::test::host_process host_;
};
talvex::test::host_process Interop::host_;

TEST_F(Interop, RecordsAreTheSameBytesForEveryCaller)
{
    int error = 0;
    dax_device_record* dev = dax_device_open_by_index(0, &error);
    ASSERT_NE(dev, nullptr) << error;
    EXPECT_EQ(dev->channel_count, 1u);
    const dax_os_handle h = dev->handle;

    varkel_ioctl_api_version api{};
    EXPECT_EQ(dax_ioctl_request(h, VARKEL_IOCTL_GET_API_VERSION, &api), 0);
    Bytes want;
    put32(want, 61);
    put32(want, 3);
    EXPECT_EQ(bytes_of(&api, sizeof api), want);

    // Only the text and its terminating zero are written.
    std::vector<uint8_t> text(VARKEL_VERSION_TEXT_LEN, 0xAA);
    EXPECT_EQ(dax_ioctl_request(h, VARKEL_IOCTL_GET_DRIVER_VERSION_STRING, text.data()), 0);
    const char version[] = "3.2.8.1350 halvorn@092208b77190";
    want.assign(version, version + sizeof version);
    want.resize(VARKEL_VERSION_TEXT_LEN, 0xAA);
    EXPECT_EQ(text, want);

    uint8_t zeros[16];
    std::memset(zeros, 0x55, sizeof zeros);
    EXPECT_EQ(dax_ioctl_request(h, VARKEL_IOCTL_GET_RESERVED_1E, zeros), 0);
    EXPECT_EQ(bytes_of(zeros, sizeof zeros), Bytes(16, 0));

    varkel_ioctl_param_count pc{};
    EXPECT_EQ(dax_ioctl_request(h, VARKEL_IOCTL_GET_PARAM_COUNT, &pc), 0);
    EXPECT_GT(pc.count, 0u);
    want.clear();
    put32(want, pc.count);
    put32(want, pc.count * 81);
    EXPECT_EQ(bytes_of(&pc, sizeof pc), want);

    // PCI configuration through the entry's fall-back: the card's identity.
    varkel_ioctl_pci_config cfg{};
    cfg.bus = 1;
    cfg.width = 2;
    cfg.valid = 1;
    EXPECT_EQ(dax_ioctl_request(h, VARKEL_IOCTL_READ_PCI_CONFIG, &cfg), 0);
    want.clear();
    for (uint32_t v : {0u, 1u, 0u, 0u, 0u, 2u, 1u, 0u,
                       uint32_t{talvex::card::pci_device_id} << 16 | talvex::card::pci_vendor_id, 0u})
        put32(want, v);
    EXPECT_EQ(bytes_of(&cfg, sizeof cfg), want);

    // Product information: the control device's kind, its name and the interface version.
    varkel_ioctl_product_info product{};
    product.caller_word = 0xA5A5A5A5u;
    EXPECT_EQ(dax_ioctl_request(h, VARKEL_IOCTL_GET_PRODUCT_INFO, &product), 0);
    EXPECT_EQ(product.caller_word, 0xA5A5A5A5u);
    EXPECT_EQ(product.kind, 2u);
    EXPECT_STREQ(product.holder, "");
    EXPECT_STREQ(product.device_name, "kcd0");
    EXPECT_EQ(product.api_major, 61u);
    EXPECT_EQ(product.api_minor, 3u);
    EXPECT_EQ(dax_device_close(dev), 0);
}

TEST_F(Interop, TheClientRefusesRangesItDoesNotOwn)
{
    const dax_os_handle h = dax_device_open_path("\\\\.\\kcd0");
    ASSERT_NE(h, -1);
    void* none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    errno = 0;
    EXPECT_EQ(dax_ioctl(h, VARKEL_IOCTL_GET_API_VERSION, none), -EFAULT);
    EXPECT_EQ(errno, EFAULT);
    // A readable page the driver may not write into.
    void* ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(ro, MAP_FAILED);
    EXPECT_EQ(dax_ioctl(h, VARKEL_IOCTL_GET_API_VERSION, ro), -EFAULT);
    // A record that runs off the end of its mapping.
    auto* two = static_cast<uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(two, MAP_FAILED);
    ASSERT_EQ(munmap(two + 4096, 4096), 0);
    EXPECT_EQ(dax_ioctl(h, VARKEL_IOCTL_GET_API_VERSION, two + 4092), -EFAULT);
    EXPECT_EQ(dax_ioctl(h, VARKEL_IOCTL_GET_API_VERSION, two + 4088), 0);
    EXPECT_EQ(std::memcmp(two + 4088, "\x3d\0\0\0\x03\0\0\0", 8), 0);
    munmap(none, 4096);
    munmap(ro, 4096);
    munmap(two, 4096);
    CloseHandle(dax_os_handle_to_native(h));
}

}  // namespace
