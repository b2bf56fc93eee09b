// The persistent-store and echo requests of the control device on a block
// device over a running channel of the simulated card: the requests go through
// the control dispatcher with the caller's buffers in this process, reach the
// store's own operations, and what they wrote is there again after the store
// is detached and attached. Hostile sizes are refused before any allocation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/tests/rig/bdev_rig.h"
#include "driver/blockdev/varkel_control.h"
#include "driver/blockdev/vkl_bdev_chan.h"
#include "driver/channel/vkl_channel_lock.h"
#include "driver/blockdev/vkl_pps.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_thread.h"
#include "os/kernel/pool.h"
#include "os/kernel/tests/support/temp_root.h"
#include "talvex/ioctl_lock.h"
#include "talvex/ioctl_pstore.h"

namespace {

class PpsControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = talvex::kern::testing::make_temp_root();
        bdev_rig_cfg cfg;
        cfg.pages = 64;
        rig_ = bdev_rig_create(cfg);
        ASSERT_EQ(rig_->rc, 0) << rig_->failed_step;
        rig_->bdev->pps_sectors = 256;
        prev_ = kvkl_set_user_accessor(kvkl_in_process_user_accessor());
        // The channel is the block device's, in use, as attach leaves it.
        kind_ = rig_->dev->user_kind;
        state_ = rig_->dev->attach_state;
        rig_->dev->user_kind = VKL_CHANNEL_USER_BDEV;
        vkl_bdev_chan_of(rig_->dev)->bdev = rig_->bdev;
        rig_->dev->attach_state = VKL_ATTACH_STATE_IN_USE;
        rig_->bdev->flags |= VKL_BDEV_ATTACHED;
    }
    void TearDown() override
    {
        kvkl_set_user_accessor(prev_);
        if (rig_ && rig_->bdev) {
            rig_->dev->user_kind = kind_;
            vkl_bdev_chan_of(rig_->dev)->bdev = nullptr;
            rig_->dev->attach_state = state_;
            vkl_pps_detach(rig_->bdev);
        }
        bdev_rig_destroy(rig_);
        std::filesystem::remove_all(dir_);
    }
    int send(uint32_t number, void* buffer) { return control_ioctl(rig_->dev, number, buffer); }
    int write_value(const varkel_pstore_key& key, const std::vector<uint8_t>& value)
    {
        std::vector<uint8_t> buf(sizeof(varkel_ioctl_pstore_value) + value.size());
        varkel_ioctl_pstore_value h{key, 0, uint32_t(value.size())};
        std::memcpy(buf.data(), &h, sizeof h);
        std::memcpy(buf.data() + sizeof h, value.data(), value.size());
        return send(VARKEL_IOCTL_PSTORE_WRITE_RAW, buf.data());
    }
    // The value's size as the header comes back, and the value when it fit.
    int read_value(const varkel_pstore_key& key, uint32_t room, uint32_t* size, std::vector<uint8_t>* value)
    {
        std::vector<uint8_t> buf(sizeof(varkel_ioctl_pstore_value) + room, 0xCC);
        varkel_ioctl_pstore_value h{key, room, 0};
        std::memcpy(buf.data(), &h, sizeof h);
        const int rc = send(VARKEL_IOCTL_PSTORE_READ_RAW, buf.data());
        std::memcpy(&h, buf.data(), sizeof h);
        *size = h.value_size;
        value->assign(buf.begin() + sizeof h, buf.end());
        return rc;
    }

    std::string dir_;
    bdev_rig* rig_ = nullptr;
    const kvkl_user_accessor* prev_ = nullptr;
    uint32_t kind_ = 0;
    uint32_t state_ = 0;
};

TEST_F(PpsControl, ValuesSurviveTheStoresDetachAndAttach)
{
    varkel_ioctl_pstore_info info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(send(VARKEL_IOCTL_PSTORE_GET_INFO, &info), -ENOENT) << "an area, no store yet";
    EXPECT_EQ(info.version, 0u);
    ASSERT_EQ(vkl_pps_attach(rig_->bdev), 0);
    varkel_ioctl_pstore_create create{};
    ASSERT_EQ(send(VARKEL_IOCTL_PSTORE_CREATE, &create), 0);
    ASSERT_EQ(send(VARKEL_IOCTL_PSTORE_GET_INFO, &info), 0);
    EXPECT_EQ(info.version, VARKEL_PSTORE_VERSION);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_EQ(info.inline_max, VARKEL_PSTORE_INLINE_MAX);
    const uint32_t entries = info.entries;

    // A client by its UUID, and the UUID by its id.
    varkel_ioctl_pstore_client cl{VARKEL_PSTORE_CLIENT_OPEN, 0, {}, {}};
    for (int i = 0; i < 16; i++) cl.uuid[i] = uint8_t(0x40 + i);
    ASSERT_EQ(send(VARKEL_IOCTL_PSTORE_OPEN_CLIENT, &cl), 0);
    const uint16_t client = cl.client;
    EXPECT_GE(client, 6);
    varkel_ioctl_pstore_client back{VARKEL_PSTORE_CLIENT_UUID, client, {}, {}};
    ASSERT_EQ(send(VARKEL_IOCTL_PSTORE_OPEN_CLIENT, &back), 0);
    EXPECT_EQ(std::memcmp(back.uuid, cl.uuid, 16), 0);
    varkel_ioctl_pstore_client bad{VARKEL_PSTORE_CLIENT_UUID, 9999, {}, {}};
    EXPECT_EQ(send(VARKEL_IOCTL_PSTORE_OPEN_CLIENT, &bad), -ENOENT);
    bad.operation = 5;
    EXPECT_EQ(send(VARKEL_IOCTL_PSTORE_OPEN_CLIENT, &bad), -EINVAL);

    // An inline value and one in sectors.
    const varkel_pstore_key small{client, 1, 0, 1}, large{client, 1, 0, 2};
    const std::vector<uint8_t> v1 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<uint8_t> v2(2000);
    for (size_t i = 0; i < v2.size(); i++) v2[i] = uint8_t(i * 13);
    ASSERT_EQ(write_value(small, v1), 0);
    ASSERT_EQ(write_value(large, v2), 0);
    ASSERT_EQ(send(VARKEL_IOCTL_PSTORE_GET_INFO, &info), 0);
    EXPECT_GT(info.entries, entries);

    // A buffer smaller than the value: the header tells the size, the value stays out.
    uint32_t size = 0;
    std::vector<uint8_t> got;
    EXPECT_NE(read_value(large, 100, &size, &got), 0);
    EXPECT_EQ(size, v2.size());
    EXPECT_EQ(got, std::vector<uint8_t>(100, 0xCC));

    vkl_pps_detach(rig_->bdev);
    ASSERT_EQ(vkl_pps_attach(rig_->bdev), 0);
    ASSERT_EQ(read_value(small, 64, &size, &got), 0);
    EXPECT_EQ(size, v1.size());
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + v1.size()), v1);
    ASSERT_EQ(read_value(large, 4096, &size, &got), 0);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + v2.size()), v2);

    // Enumeration finds the client's keys; a deleted one is gone.
    varkel_ioctl_pstore_handle_value e{};
    e.mode = 4;  // every value of one client
    e.client = client;
    ASSERT_EQ(send(VARKEL_IOCTL_PSTORE_FIRST_KEY, &e), 0);
    EXPECT_EQ(e.found.client, client);
    varkel_ioctl_pstore_delete del{small, {}};
    ASSERT_EQ(send(VARKEL_IOCTL_PSTORE_DELETE_VALUE, &del), 0);
    EXPECT_EQ(read_value(small, 64, &size, &got), -ENOENT);

    // The echo of an attached card: the word at 0 comes back at 4.
    varkel_ioctl_echo echo{0xC0FFEE11u, 0, {}};
    EXPECT_EQ(send(VARKEL_IOCTL_ECHO, &echo), VARKEL_ECHO_RESULT);
    EXPECT_EQ(echo.echo, 0xC0FFEE11u);
}

TEST_F(PpsControl, HostileSizesAreRefusedBeforeAnyAllocation)
{
    ASSERT_EQ(vkl_pps_attach(rig_->bdev), 0);
    varkel_ioctl_pstore_create create{};
    ASSERT_EQ(send(VARKEL_IOCTL_PSTORE_CREATE, &create), 0);
    const varkel_pstore_key key{6, 1, 0, 1};
    const uint64_t before = talvex::kern::pool_tag_stats(KVKL_TAG_VALUE).bytes_out;
    // A value size beyond the store: refused, nothing read from behind the header.
    for (uint32_t claimed : {0xFFFFFFFFu, 256u * 512 + 1, 0x80000000u}) {
        varkel_ioctl_pstore_value h{key, 0, claimed};
        EXPECT_EQ(send(VARKEL_IOCTL_PSTORE_WRITE_RAW, &h), -EINVAL) << claimed;
    }
    // A huge buffer size is used only up to the store's size: the read of an
    // absent key answers ENOENT without asking for gigabytes.
    varkel_ioctl_pstore_value r{key, 0xFFFFFFFFu, 0};
    EXPECT_EQ(send(VARKEL_IOCTL_PSTORE_READ_RAW, &r), -ENOENT);
    EXPECT_EQ(talvex::kern::pool_tag_stats(KVKL_TAG_VALUE).bytes_out, before);
    uint32_t size = 0;
    std::vector<uint8_t> got;
    EXPECT_EQ(read_value(key, 64, &size, &got), -ENOENT);
}

}  // namespace
