// Attach and detach on a formatted channel of the simulated card, with the
// real log, metadata map and groomer control block (the agents of layers not
// built yet are the later-work doubles): the refusals, the checkpoint and the
// scan roads, the clean-only attach, the information nodes, and detach
// draining what is still out on the device (bios and control requests'
// references).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "driver/blockdev/vkl_attach.h"
#include "driver/blockdev/vkl_bio.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/blockdev/vkl_channel_lock.h"
#include "driver/board/nvdata.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/dma_desc.h"
#include "driver/channel/tests/support/chan_fixture.h"
#include "driver/channel/tests/support/lebmap_card.h"
#include "driver/channel/validate.h"
#include "driver/log/vkl_format.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/platform/kinfo.h"
#include "driver/platform/kvkl_driver.h"
#include "driver/platform/kvkl_driver_deps.h"
#include "driver/platform/kvkl_mem.h"
#include "os/kernel/tests/support/temp_root.h"
#include "talvex/ioctl_format.h"

namespace {

using talvex::kern::testing::DebugCapture;

constexpr uint64_t LBAS = 2048;

// A formatted card whose channel can append (as the format tests set it up).
struct attach_card {
    lebmap_card card;
    std::unique_ptr<DebugCapture> dbg;

    attach_card()
    {
        EXPECT_EQ(card.sc->start_rc, 0);
        nand_dev* d = dev();
        vkl_mblk_pool_init();
        vkl_lrbtree_install_moves();
        for (uint32_t t = 0; t < PELLIX_REQ_NTYPES; t++)
            test_validate_hook[t] = pellix_validate_rules[t];
        EXPECT_EQ(pellix_ecc_tables_init(d), 0);
        pellix_ioc_tables_destroy(d);
        EXPECT_EQ(pellix_ioc_tables_create(d), 0);
        EXPECT_EQ(pellix_nvdata_init(card.sc->pipe), 0);
        d->format_override_mb[0] = 80000;
        dbg = std::make_unique<DebugCapture>(card.sc->root);
    }
    nand_dev* dev() const { return card.dev(); }
    int format()
    {
        varkel_ioctl_format r{};
        r.sector_size = 512;
        r.capacity = LBAS;
        r.volume_id[0] = 0x1234;
        r.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
        int rc = vkl_format_start(dev(), &r);
        if (rc)
            return rc;
        vkl_channel_wait_idle(dev());
        return dev()->format_result;
    }
    vkl_bdev* bdev() const { return dev()->bdev; }
    int write(uint64_t lba, uint32_t count, uint8_t fill)
    {
        auto* buf = static_cast<uint8_t*>(kvkl_zalloc(count * 512ull, KVKL_TAG_KOBJ));
        std::memset(buf, fill, count * 512ull);
        int rc = vkl_bdev_write_sectors_sync(bdev(), lba, count, buf);
        kvkl_free(buf);
        return rc;
    }
    // The first byte of every sector, or -1 for a read error.
    std::vector<int> read(uint64_t lba, uint32_t count)
    {
        auto* buf = static_cast<uint8_t*>(kvkl_zalloc(count * 512ull, KVKL_TAG_KOBJ));
        std::vector<int> out;
        if (vkl_bdev_read_sectors_sync(bdev(), lba, count, buf) == 0)
            for (uint32_t i = 0; i < count; i++)
                out.push_back(buf[i * 512ull]);
        else
            out.assign(count, -1);
        kvkl_free(buf);
        return out;
    }
};

TEST(Attach, RefusalsLeaveTheChannelFree)
{
    attach_card c;
    nand_dev* dev = c.dev();
    // Unformatted: refused, and nothing held.
    EXPECT_EQ(vkl_bdev_attach(dev, 0, 1), -EINVAL);
    EXPECT_TRUE(c.dbg->contains("Attempt to attach uninitialized Varkel device.  Please run vkl-format."));
    EXPECT_TRUE(c.dbg->contains("Failed to create device: Invalid argument (-22)."));
    EXPECT_EQ(static_cast<pellix_pipeline*>(dev->pipeline)->last_attach_result, -EINVAL);
    ASSERT_EQ(c.format(), 0);
    const struct {
        uint32_t index;
        int rc;
        const char* text;
    } cases[] = {{VKL_MAX_DEVICE_INDEX + 1, -EBUSY, "invalid device index 1025."}};
    for (const auto& k : cases) {
        EXPECT_EQ(vkl_bdev_attach(dev, k.index, 1), k.rc);
        EXPECT_TRUE(c.dbg->contains(k.text)) << k.text;
    }
    for (nand_dev* d : {dev}) {
        EXPECT_EQ(d->attach_state, VKL_ATTACH_STATE_IDLE);
        EXPECT_EQ(d->lock_exclusive, 0u);
        EXPECT_EQ(d->bdev, nullptr);
        EXPECT_EQ(d->log, nullptr);
    }
    // Attach-disabled channel.
    dev->attach_disabled = 1;
    EXPECT_EQ(vkl_bdev_attach(dev, 0, 1), -EINVAL);
    EXPECT_TRUE(c.dbg->contains("Attaching explicitly disabled"));
    dev->attach_disabled = 0;

    // Index 1024 is the last one allowed; a second attach and a format
    // find the channel locked.
    ASSERT_EQ(vkl_bdev_attach(dev, VKL_MAX_DEVICE_INDEX, 1), 0);
    EXPECT_TRUE(c.dbg->contains("Attach succeeded."));
    EXPECT_EQ(vkl_bdev_attach(dev, 0, 1), -EBUSY);
    EXPECT_TRUE(c.dbg->contains("cannot attach -- channel already locked"));
    varkel_ioctl_format r{};
    r.sector_size = 512;
    r.capacity = LBAS;
    EXPECT_EQ(vkl_format_start(dev, &r), -EBUSY);
    EXPECT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
    EXPECT_EQ(vkl_bdev_detach_channel(dev, 0), -EINVAL);
    EXPECT_EQ(dev->lock_exclusive, 0u);
}

// Both roads keep every sector; the clean-only attach refuses after a detach
// without checkpoint, with its message, and leaves the last result alone.
TEST(Attach, DetachThenAttachKeepsTheDataOnBothRoads)
{
    attach_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(), 0);
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
    ASSERT_EQ(c.write(0, 64, 0x11), 0);
    ASSERT_EQ(c.write(100, 8, 0x22), 0);
    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);

    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1 | VKL_ATTACH_NO_RESCAN), 0) << "clean: the checkpoint loads";
    EXPECT_NE(__atomic_load_n(&c.bdev()->flags, __ATOMIC_ACQUIRE) & VKL_BDEV_CLEAN_LOAD, 0u);
    EXPECT_EQ(c.read(0, 64), std::vector<int>(64, 0x11));
    EXPECT_EQ(c.read(100, 8), std::vector<int>(8, 0x22));
    ASSERT_EQ(c.write(4, 4, 0x33), 0);
    ASSERT_EQ(vkl_bdev_detach_channel(dev, VKL_DETACH_NO_CHECKPOINT), 0);

    auto* pipe = static_cast<pellix_pipeline*>(dev->pipeline);
    pipe->last_attach_result = 5;
    EXPECT_EQ(vkl_bdev_attach(dev, 0, 1 | VKL_ATTACH_NO_RESCAN), -EAGAIN);
    EXPECT_EQ(pipe->last_attach_result, 0) << "reset as the attach began; a clean-only refusal leaves it";
    EXPECT_EQ(dev->attach_state, VKL_ATTACH_STATE_IDLE);

    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0) << "the scan road";
    EXPECT_TRUE(c.dbg->contains("Successfully reattached after unclean shutdown"));
    EXPECT_EQ(pipe->last_attach_result, 0);
    std::vector<int> want(64, 0x11);
    for (int i = 4; i < 8; i++)
        want[i] = 0x33;
    EXPECT_EQ(c.read(0, 64), want);
    EXPECT_EQ(c.read(100, 8), std::vector<int>(8, 0x22));
    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
}

// Detach waits for every bio still out and for the references control
// requests hold; a second detach meanwhile is refused, as is one of a busy
// device without the force flag.
TEST(Attach, DetachDrainsWhatIsStillOutOnTheDevice)
{
    attach_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(), 0);
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
    ASSERT_EQ(c.write(0, 8, 0x44), 0);
    vkl_bdev* bdev = c.bdev();

    for (int holder = 0; holder < 2; holder++) {
        SCOPED_TRACE(holder ? "reference" : "bio");
        int why = 0;
        vkl_bio* bio = holder ? nullptr : vkl_bio_alloc(bdev);
        vkl_bdev* ref = holder ? vkl_bdev_get(dev, &why) : nullptr;
        ASSERT_TRUE(bio || ref);
        std::atomic<bool> done{false};
        std::atomic<int> rc{1};
        const uint32_t flags = holder ? VKL_DETACH_NO_CHECKPOINT : 0u;
        std::thread t([&] {
            rc = vkl_bdev_detach(bdev, flags);
            done = true;
        });
        // The detach has begun: new references are refused, a second detach too.
        while (!(__atomic_load_n(&bdev->flags, __ATOMIC_ACQUIRE) & VKL_BDEV_DETACHING) ||
               __atomic_load_n(&dev->attach_state, __ATOMIC_ACQUIRE) != VKL_ATTACH_STATE_STOPPING)
            std::this_thread::yield();
        EXPECT_EQ(vkl_bdev_get(dev, &why), nullptr);
        EXPECT_EQ(why, -EBUSY);
        EXPECT_EQ(vkl_bdev_detach_channel(dev, 0), -EBUSY);
        EXPECT_EQ(vkl_bdev_detach_ready(dev), 0);
        // It cannot pass the drain while the device is held.
        EXPECT_FALSE(done.load());
        EXPECT_NE(dev->log, nullptr);
        if (bio)
            vkl_bio_free(bio);
        else
            vkl_bdev_put(ref);
        t.join();
        EXPECT_EQ(rc.load(), 0);
        EXPECT_EQ(dev->bdev, nullptr);
        if (holder == 0) {
            ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
            bdev = c.bdev();
            EXPECT_EQ(c.read(0, 8), std::vector<int>(8, 0x44));
        }
    }

    // A busy device (an attach running) refuses a detach without the force flag.
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
    bdev = c.bdev();
    __atomic_store_n(&bdev->busy, 1, __ATOMIC_RELEASE);
    EXPECT_EQ(vkl_bdev_detach_ready(dev), 0);
    EXPECT_EQ(vkl_bdev_detach(bdev, 0), -EBUSY);
    // Forced, it would cancel a starting attach; this one is in use already.
    EXPECT_EQ(vkl_bdev_detach(bdev, VKL_DETACH_FORCE), -EBUSY);
    __atomic_store_n(&bdev->busy, 0, __ATOMIC_RELEASE);
    EXPECT_EQ(vkl_bdev_detach_ready(dev), 1);
    EXPECT_EQ(vkl_bdev_detach(bdev, 0), 0);
}

// The nodes of an attached device, as the information tree prints them, and
// none left after detach.
TEST(Attach, InformationNodesAppearWithTheDiskAndGoWithTheDetach)
{
    attach_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(), 0);
    if (!kinfo_root) {
        ASSERT_EQ(kinfo_root_init(), 0);
    }
    kinfo_node* vkl = nullptr;
    ASSERT_EQ(kinfo_mkdir(kinfo_root, "vkl", &vkl), 0);
    vkl_info_vkl = vkl;
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
    ASSERT_EQ(c.write(0, 16, 0x55), 0);

    auto show = [](const char* path) {
        kinfo_lock();
        kinfo_node* n = kinfo_find(path);
        std::string text;
        if (n && n->show) {
            kinfo_show_ctx out{n, nullptr, 0, 0, 0, 0};
            n->show(&out, n->data);
            std::vector<char> buf(out.needed + 1);
            kinfo_show_ctx w{n, buf.data(), buf.size(), 0, 0, 0};
            n->show(&w, n->data);
            text.assign(buf.data(), w.written);
        } else if (n && n->seq) {
            uint64_t pos = 0;
            std::vector<char> buf(1 << 16);
            kinfo_show_ctx w{n, buf.data(), buf.size(), 0, 0, 0};
            for (void* rec = n->seq->start(&w, n->data, &pos); rec; rec = n->seq->next(&w, n->data, rec, &pos))
                n->seq->show(&w, n->data, rec);
            text.assign(buf.data(), w.written);
        } else if (n) {
            text = "<node>";
        }
        kinfo_unlock();
        return text;
    };
    vkl_log* log = &c.bdev()->log;
    EXPECT_EQ(show("varkel.vkl.kcd0.data.used_lebs"), std::to_string(log->chain_len) + "\n");
    EXPECT_EQ(show("varkel.vkl.kcd0.data.free_lebs"), std::to_string(log->erased_count) + "\n");
    EXPECT_EQ(show("varkel.vkl.kcd0.data.total_lebs"), std::to_string(log->chain_len + log->erased_count) + "\n");
    EXPECT_EQ(show("varkel.vkl.kcd0.data.stats_static"),
              std::to_string(log->geometry.packet_bytes) + " " + std::to_string(log->geometry.sector_bytes) + " " +
                  std::to_string(log->geometry.packet_bytes - log->geometry.sector_bytes) + "\n");
    const std::string stats = show("varkel.vkl.kcd0.data.stats");
    EXPECT_EQ(stats.rfind("0.1 ", 0), 0u) << stats;
    EXPECT_NE(stats.find("\ngroomEB "), std::string::npos) << stats;
    // The 16 sectors written and the system sectors of the parameter store.
    const std::string usage = show("varkel.vkl.kcd0.discard.phys_usage");
    EXPECT_EQ(usage, std::to_string(vkl_mdtree_mapped_count(c.bdev()->mdtree)) + "\n");
    EXPECT_GE(std::stoull(usage), 16u);
    EXPECT_EQ(show("varkel.vkl.kcd0.data_device"), std::string(pellix_dev_name(dev)) + "\n");
    // Reads and writes counted, then the interval twice: zeros the second time.
    const std::string req = show("varkel.vkl.kcd0.request_stats");
    EXPECT_NE(req.find("   "), std::string::npos) << req;
    show("varkel.vkl.kcd0.interval_request_stats");
    EXPECT_EQ(show("varkel.vkl.kcd0.interval_request_stats"), "0 0 0 0   0 0 0 0\n");
    // One row per EB of the log; in log order as many rows as the chain.
    const std::string rows = show("varkel.vkl.kcd0.data.leb_stats");
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), long(log->eb_count)) << rows;
    const std::string seq = show("varkel.vkl.kcd0.data.leb_stats_by_seq");
    EXPECT_EQ(std::count(seq.begin(), seq.end(), '\n'), long(log->chain_len)) << seq;
    EXPECT_EQ(seq.rfind("0.1 ", 0), 0u) << seq;
    EXPECT_EQ(show("varkel.vkl.kcd0.discard.count"), "<node>");

    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
    EXPECT_EQ(show("varkel.vkl.kcd0"), "");
    kinfo_remove_tree(&vkl);
    vkl_info_vkl = nullptr;
}

} // namespace
