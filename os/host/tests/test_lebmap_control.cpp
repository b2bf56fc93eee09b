// The LEB map's control requests through the real control socket: the driver
// is hosted in this process on a machine of two small simulated cards, one as
// the factory makes it and one without a map, and the library sends the
// requests like any client. The records cross the transport byte for byte;
// the block table is read from the client's buffer beyond the record's size
// field; the write-back check gives the card without a map its copies.
#include "os/host/tests/support/host_machine.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "os/host/host.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/registry.h"
#include "os/win32/win32.h"
#include "sim/card_image.h"
#include "sim/machine.h"
#include "talvex/ioctl_lebmap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using talvex::host::DriverHost;
using talvex::host::HostOptions;
namespace sim = talvex::sim;

class LebmapControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/talvex-lebctl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::string error;
        ASSERT_TRUE(talvex::test::make_machine(root_, {{"small"}, {"small", "no-map"}}, error)) << error;
        talvex::kern::debugger_mute_stderr(true);
        start();
    }
    void TearDown() override
    {
        for (dax_os_handle h : handles_) CloseHandle(dax_os_handle_to_native(h));
        host_.stop();
        talvex::kern::debugger_mute_stderr(false);
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
    }
    void start()
    {
        HostOptions o;
        o.root = root_;
        std::string error;
        ASSERT_EQ(host_.start(o, error), 0) << error;
        for (dax_os_handle h : handles_) CloseHandle(dax_os_handle_to_native(h));
        handles_.clear();
        for (const char* path : {"\\\\.\\kcd0", "\\\\.\\kcd1"}) {
            handles_.push_back(dax_device_open_path(path));
            ASSERT_NE(handles_.back(), -1) << path << " " << ::testing::PrintToString(host_.pipeline_states());
        }
    }
    void restart()
    {
        for (dax_os_handle h : handles_) CloseHandle(dax_os_handle_to_native(h));
        handles_.clear();
        host_.stop();
        start();
    }
    // Sends a request to card n; the result, errno on failure.
    int send(unsigned n, uint32_t number, void* buffer) { return dax_ioctl_request(handles_.at(n), number, buffer); }
    uint32_t present(unsigned n)
    {
        varkel_ioctl_leb_map_state s{0, 0xABCD};
        EXPECT_EQ(send(n, VARKEL_IOCTL_HAS_LEB_MAP, &s), 0);
        return s.present;
    }

    std::string root_;
    DriverHost host_;
    std::vector<dax_os_handle> handles_;
};

TEST_F(LebmapControl, RequestsCrossTheControlDevice)
{
    // Card 0 loaded its map at start; card 1 has none.
    EXPECT_EQ(present(0), 1u);
    EXPECT_EQ(present(1), 0u);
    const uint32_t all = 0xFF;  // the small card's eight pads

    // Records of a copy and of a data LEB; an LEB beyond the map is refused.
    struct Case {
        const char* name;
        uint16_t leb;
        int rc;
        uint32_t retired;
    };
    const Case cases[] = {
        {"primary copy", 0, 0, 1},
        {"shadow copy", 1, 0, 1},
        {"data LEB", 2, 0, 0},
        {"beyond the map", 32, -EINVAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        varkel_ioctl_leb_map_entries r{};
        r.leb = c.leb;
        r.unused6 = 0x5A5A;
        errno = 0;
        EXPECT_EQ(send(0, VARKEL_IOCTL_GET_LEB_MAP_ENTRIES, &r), c.rc);
        EXPECT_EQ(errno, -c.rc);
        if (c.rc) continue;
        EXPECT_EQ(r.leb, c.leb);
        EXPECT_EQ(r.unused6, 0x5A5A);
        EXPECT_EQ(r.retired, c.retired);
        EXPECT_EQ(r.pad_mask[0][0], all);
        EXPECT_EQ(r.pad_mask[1][0], all);
    }
    varkel_ioctl_leb_state s{0, 0, 0xFFFFFFFFu, 0};
    EXPECT_EQ(send(0, VARKEL_IOCTL_GET_LEB_STATE, &s), 0);
    EXPECT_EQ(s.in_use, 30u);

    // The block table travels as the whole caller buffer, past the record's
    // eight bytes, and both copies carry it across a restart.
    std::vector<uint8_t> table(VARKEL_BLOCK_TABLE_BYTES);
    for (size_t i = 0; i < table.size(); i++) table[i] = uint8_t(i ^ (i >> 8));
    EXPECT_EQ(send(0, VARKEL_IOCTL_LOAD_BLOCK_TABLE, table.data()), 0);

    // The check gives card 1 its copies.
    EXPECT_EQ(send(1, VARKEL_IOCTL_CHECK_LEB_MAP, nullptr), 0);
    EXPECT_EQ(present(1), 1u);

    restart();
    EXPECT_EQ(present(0), 1u);
    EXPECT_EQ(present(1), 1u);
    for (unsigned n : {0u, 1u}) {
        SCOPED_TRACE(n);
        uint8_t ids[7] = {1, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(send(n, VARKEL_IOCTL_GET_LEB_HEADER_IDS, ids), 0);
        EXPECT_EQ(ids[1] | ids[2] << 8, 1);
        EXPECT_GE(ids[3] | ids[4] << 8, 1);
    }
}

}  // namespace
