// Attach and detach on a formatted channel of the simulated card, with the
// real log, metadata map and groomer control block (the agents of layers not
// built yet are the later-work doubles): the refusals, the checkpoint and the
// scan roads, the clean-only attach, the information nodes, and detach
// draining what is still out on the device (bios and control requests'
// references).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/blockdev/vkl_attach.h"
#include "driver/blockdev/vkl_bdev_chan.h"
#include "driver/blockdev/vkl_bio.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/channel/vkl_channel_lock.h"
#include "driver/board/nvdata.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/dma_desc.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/tests/rig/lebmap_card.h"
#include "driver/channel/validate.h"
#include "driver/log/vkl_format.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_range_tree.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_param.h"
#include "driver/platform/services/kvkl_globals.h"
#include "driver/binding/kvkl_driver_deps.h"
#include "driver/binding/vkl_disk.h"
#include "driver/binding/vkl_ioctl.h"
#include "talvex/ntstatus.h"
#include <algorithm>
#include <cstddef>
#include <tuple>
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_steps.h"
#include "os/kernel/tests/support/temp_root.h"
#include "talvex/ioctl_format.h"
#include "driver/tests/rig/attach_card.h"
#include "driver/tests/rig/bdev_rig.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/groomer/vkl_scanner.h"
#include "driver/log/vkl_log.h"
#include "os/kernel/clock.h"
#include "os/kernel/pool.h"

namespace {

using talvex::kern::testing::DebugCapture;

constexpr uint64_t LBAS = ATTACH_CARD_SECTORS;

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
        EXPECT_EQ(vkl_chan_bdev(d), nullptr);
        EXPECT_EQ(vkl_log_of(d), nullptr);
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

// A failed attach leaves the channel as it found it: idle, free, without a
// block device or log, and every pool block it took given back.
void expect_attach_undone(nand_dev* dev, uint64_t blocks, const std::string& before)
{
    EXPECT_EQ(dev->attach_state, VKL_ATTACH_STATE_IDLE);
    EXPECT_EQ(dev->lock_exclusive, 0u);
    EXPECT_EQ(dev->user_kind, VKL_CHANNEL_USER_NONE);
    EXPECT_EQ(vkl_chan_bdev(dev), nullptr);
    EXPECT_EQ(vkl_log_of(dev), nullptr);
    EXPECT_EQ(talvex::kern::pool_blocks_out(), blocks) << "before:\n"
                                                       << before << "after:\n"
                                                       << talvex::kern::pool_leak_report();
}

// An attach that fails in one of its late steps (memory refused once its
// agents, and on a cache card its storage units and destager, run) gives
// everything back: the channel is free, no pool block is left, the result is
// recorded, and the next attach and detach work.
TEST(Attach, ALateFailureLeavesNothingBehind)
{
    // The block-file list's allocation, as the device's own code makes it.
    struct blk_file_list_layout {
        kvkl_list_entry head;
        uint64_t count;
        kvkl_fast_mutex mutex;
    };
    const struct {
        uint32_t kind;  // 0: block
        size_t size;  // of the allocation refused
        const char* text;
    } cases[] = {
        {0, sizeof(blk_file_list_layout), "Failed to init the vkl_blk_file utility"},
        {VARKEL_FORMAT_KIND_CACHE, sizeof(blk_file_list_layout), "Failed to init the vkl_blk_file utility"},
        {VARKEL_FORMAT_KIND_CACHE, 856, "Failed to create device: Out of memory (-12)."},  // the digest history
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << k.kind << " size " << k.size);
        attach_card c;
        nand_dev* dev = c.dev();
        ASSERT_EQ(c.format(false, k.kind), 0);
        // Whatever the first attach sets up for good is there before the count.
        ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0) << c.dbg->text();
        ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
        const uint64_t blocks = talvex::kern::pool_blocks_out();
        const std::string before = talvex::kern::pool_leak_report();

        // Only the attaching thread's allocation is refused, once.
        const std::thread::id self = std::this_thread::get_id();
        std::atomic<bool> refused{false};
        talvex::kern::pool_set_fail_hook([&](uint32_t tag, size_t size) {
            return tag == KVKL_TAG_VALUE && size == k.size && std::this_thread::get_id() == self &&
                   !refused.exchange(true);
        });
        const int rc = vkl_bdev_attach(dev, 0, 1);
        talvex::kern::pool_set_fail_hook({});
        EXPECT_TRUE(refused.load());
        EXPECT_EQ(rc, -ENOMEM);
        EXPECT_TRUE(c.dbg->contains(k.text)) << c.dbg->text();
        EXPECT_TRUE(c.dbg->contains("Failed to create device: Out of memory (-12)."));
        EXPECT_EQ(static_cast<pellix_pipeline*>(dev->pipeline)->last_attach_result, -ENOMEM);
        expect_attach_undone(dev, blocks, before);

        ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0) << c.dbg->text();
        EXPECT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
    }
}

// The step the runner is told to fail, and the error it fails with.
const char* g_fail_table = nullptr;
const char* g_fail_step = nullptr;
int fail_named_step(const char* table, const char* step)
{
    return std::strcmp(table, g_fail_table) == 0 && std::strcmp(step, g_fail_step) == 0 ? -EIO : 0;
}

// Each step of attach and of its bring-up fails in turn, on a cache card (its
// bring-up makes the most): the attach returns the step's error and names
// the step, the channel is free, no pool block is left, and the next attach
// and detach work.
TEST(Attach, EachFailedStepIsUndoneAndNamed)
{
    const struct {
        const char* table;
        const char* step;
    } steps[] = {
        {"attach", "enabled"},
        {"attach", "device"},
        {"attach", "channel lock"},
        {"attach", "bring-up"},
        {"bring-up", "begin"},
        {"bring-up", "result"},
        {"bring-up", "index"},
        {"bring-up", "EB table"},
        {"bring-up", "format"},
        {"bring-up", "checker"},
        {"bring-up", "log"},
        {"bring-up", "metadata"},
        {"bring-up", "owner"},
        {"bring-up", "agents"},
        {"bring-up", "recovery"},
        {"bring-up", "running"},
        {"bring-up", "persistent trim"},
        {"bring-up", "cache"},
        {"bring-up", "groomer"},
        {"bring-up", "block files"},
        {"bring-up", "disk"},
    };
    attach_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(false, VARKEL_FORMAT_KIND_CACHE), 0);
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0) << c.dbg->text();
    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
    const uint64_t blocks = talvex::kern::pool_blocks_out();
    const std::string before = talvex::kern::pool_leak_report();
    for (const auto& k : steps) {
        SCOPED_TRACE(testing::Message() << k.table << " step " << k.step);
        g_fail_table = k.table;
        g_fail_step = k.step;
        kvkl_steps_fault = fail_named_step;
        const int rc = vkl_bdev_attach(dev, 0, 1);
        kvkl_steps_fault = nullptr;
        EXPECT_EQ(rc, -EIO);
        const std::string failed = std::string(k.table) + " failed at step " + k.step + " (-5)\n";
        EXPECT_EQ(c.dbg->count(failed), 1u) << c.dbg->text();
        expect_attach_undone(dev, blocks, before);
        ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0) << c.dbg->text();
        ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
        EXPECT_EQ(talvex::kern::pool_blocks_out(), blocks) << talvex::kern::pool_leak_report();
    }
    EXPECT_TRUE(c.dbg->contains("kcd0: bring-up: step disk: 0\n")) << "each step's result, verbose";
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
    EXPECT_NE(c.bdev()->flags.load(std::memory_order_acquire) & VKL_BDEV_CLEAN_LOAD, 0u);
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
    for (int i = 4; i < 8; i++) want[i] = 0x33;
    EXPECT_EQ(c.read(0, 64), want);
    EXPECT_EQ(c.read(100, 8), std::vector<int>(8, 0x22));
    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
}

// Metadata that can never fit: the free room is lowered by hand below what
// the checkpoint needs, no grooming frees any, and the detach's
// compaction gives up after a round that left the need as it was. The
// detach completes without a checkpoint: an attach that asks for a clean
// one is refused, a scanning one finds every sector.
TEST(Attach, ADetachWhoseCompactionGivesUpWritesNoCheckpoint)
{
    attach_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(), 0);
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
    ASSERT_EQ(c.write(0, 64, 0x11), 0);
    vkl_log* log = &c.bdev()->log;
    ASSERT_EQ(vkl_mdtree_compact(c.bdev()->mdtree), 0);
    const uint64_t md = uint64_t(vkl_mdcache_blocks(log)) * ((4096 + 511) / 512);
    kvkl_spin_lock(&log->lock);
    // Short of the room (need + 3 EBs, need = metadata + 2 EBs).
    log->erased_packets.store(md + 5 * uint64_t(log->packets_per_eb) - 1, std::memory_order_release);
    kvkl_spin_unlock(&log->lock);
    // The groomer's threads stopped: nothing frees room, and the wait for
    // room may end at once as room can never come.
    vkl_gc_halt(log);
    const int timeout = kvkl_param_COMPACTION_TIMEOUT_MS;
    kvkl_param_COMPACTION_TIMEOUT_MS = 1;
    EXPECT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
    kvkl_param_COMPACTION_TIMEOUT_MS = timeout;
    EXPECT_TRUE(
        c.dbg->contains("kcd0: Metadata and log compaction has failed to produce enough room to save "
                        "metadata. Giving up.\n"))
        << c.dbg->text();
    EXPECT_EQ(vkl_bdev_attach(dev, 0, 1 | VKL_ATTACH_NO_RESCAN), -EAGAIN) << "a checkpoint was written";
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
    EXPECT_EQ(c.read(0, 64), std::vector<int>(64, 0x11));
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
        while (!(bdev->flags.load(std::memory_order_acquire) & VKL_BDEV_DETACHING) ||
               dev->attach_state.load(std::memory_order_acquire) != VKL_ATTACH_STATE_STOPPING)
            std::this_thread::yield();
        EXPECT_EQ(vkl_bdev_get(dev, &why), nullptr);
        EXPECT_EQ(why, -EBUSY);
        EXPECT_EQ(vkl_bdev_detach_channel(dev, 0), -EBUSY);
        EXPECT_EQ(vkl_bdev_detach_ready(dev), 0);
        // It cannot pass the drain while the device is held.
        EXPECT_FALSE(done.load());
        EXPECT_NE(vkl_log_of(dev), nullptr);
        if (bio)
            vkl_bio_free(bio);
        else
            vkl_bdev_put(ref);
        t.join();
        EXPECT_EQ(rc.load(), 0);
        EXPECT_EQ(vkl_chan_bdev(dev), nullptr);
        if (holder == 0) {
            ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
            bdev = c.bdev();
            EXPECT_EQ(c.read(0, 8), std::vector<int>(8, 0x44));
        }
    }

    // A busy device (an attach running) refuses a detach without the force flag.
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
    bdev = c.bdev();
    bdev->busy.store(1, std::memory_order_release);
    EXPECT_EQ(vkl_bdev_detach_ready(dev), 0);
    EXPECT_EQ(vkl_bdev_detach(bdev, 0), -EBUSY);
    // Forced, it would cancel a starting attach; this one is in use already.
    EXPECT_EQ(vkl_bdev_detach(bdev, VKL_DETACH_FORCE), -EBUSY);
    bdev->busy.store(0, std::memory_order_release);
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
    // The header overhead of `stats`: openers and closers of every EB of
    // the channel and, as this card is formatted with the per-block index
    // (layout word 1), each EB's index share: the EB rows' capacity minus
    // usable packets.
    {
        ASSERT_EQ(dev->index_mode, 1u);
        std::istringstream first(stats);
        std::string version;
        uint64_t total, overhead, used, available, header;
        first >> version >> total >> overhead >> used >> available >> header;
        uint64_t want = uint64_t(log->geometry.opener_bytes + log->geometry.closer_bytes) * dev->num_erase_blocks /
                        log->geometry.packet_bytes;
        uint64_t shares = 0;
        std::istringstream lines(rows);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream row(line);
            std::vector<std::string> f{std::istream_iterator<std::string>(row), {}};
            if (f.size() == 16 && f[0] == "0.1") shares += std::stoull(f[9]);
        }
        EXPECT_GT(shares, 0u);
        EXPECT_EQ(header, want + shares) << stats << rows;
    }
    EXPECT_EQ(show("varkel.vkl.kcd0.discard.count"), "<node>");
    // The groomer's nodes under the log's, the scanner's under them; no
    // persisted-validity list without persistent trim.
    EXPECT_NE(show("varkel.vkl.kcd0.data.groomer.internals"), "");
    EXPECT_EQ(show("varkel.vkl.kcd0.data.groomer.runway"), "<node>");
    EXPECT_EQ(show("varkel.vkl.kcd0.data.groomer.high-water"), "<node>");
    EXPECT_EQ(show("varkel.vkl.kcd0.data.groomer.scanner.data").rfind("3 ", 0), 0u);
    EXPECT_EQ(show("varkel.vkl.kcd0.data.groomer.scanner.active-eb"), "<node>");
    EXPECT_EQ(show("varkel.vkl.kcd0.data.ptrim_stats"), "");
    // A block-formatted card's device is no caching client's.
    EXPECT_EQ(vkl_checker_bdev().caching_client(c.bdev()), 0);

    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
    EXPECT_EQ(show("varkel.vkl.kcd0"), "");
    kinfo_remove_tree(&vkl);
    vkl_info_vkl = nullptr;
}

// A cache-formatted card attaches (its openers are no format anomaly), with
// its storage units and destager, and its device serves the caching client
// (whose entry point the disk's caching-interface request hands out); the
// block-formatted card of the information-node test does not.
TEST(Attach, ACacheFormattedCardAttachesAndServesTheCachingClient)
{
    attach_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(false, VARKEL_FORMAT_KIND_CACHE), 0);
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0) << c.dbg->text();
    EXPECT_NE(c.bdev()->vsu, nullptr);
    EXPECT_NE(c.bdev()->destager, nullptr);
    EXPECT_NE(vkl_checker_bdev().caching_client(c.bdev()), 0);
    ASSERT_EQ(c.write(0, 16, 0x5a), 0);
    EXPECT_EQ(c.read(0, 16), std::vector<int>(16, 0x5a));
    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
}

// With persistent trim the log's directory also lists the persisted-validity
// list: one row per EB of the list in order, the EB reaching the horizon
// marked, then the list's size and keys and the horizon's cursor.
TEST(Attach, PersistentTrimListsItsValidityImagesInTheNodes)
{
    attach_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(true), 0);
    if (!kinfo_root) {
        ASSERT_EQ(kinfo_root_init(), 0);
    }
    kinfo_node* vkl = nullptr;
    ASSERT_EQ(kinfo_mkdir(kinfo_root, "vkl", &vkl), 0);
    vkl_info_vkl = vkl;
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
    ASSERT_EQ(c.write(0, 16, 0x55), 0);
    vkl_log* log = &c.bdev()->log;
    kinfo_lock();
    kinfo_node* n = kinfo_find("varkel.vkl.kcd0.data.ptrim_stats");
    std::string text;
    if (n && n->seq) {
        // As the information request runs a sequence: start, rows, next, stop.
        std::vector<char> buf(1 << 16);
        kinfo_show_ctx w{n, buf.data(), buf.size(), 0, 0, 0};
        uint64_t pos = 0;
        void* rec = n->seq->start(&w, n->data, &pos);
        for (; rec; rec = n->seq->next(&w, n->data, rec, &pos)) ASSERT_EQ(n->seq->show(&w, n->data, rec), 0);
        n->seq->stop(&w, n->data, rec);
        text.assign(buf.data(), w.written);
    }
    kinfo_unlock();
    ASSERT_NE(n, nullptr);
    kvkl_spin_lock(&log->lock);
    uint32_t listed = 0;
    for (kvkl_list_entry* l = log->persist_list.flink; l != &log->persist_list; l = l->flink) listed++;
    const uint32_t cursor = log->persist.cursor_pos;
    kvkl_spin_unlock(&log->lock);
    ASSERT_GT(listed, 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), long(listed) + 2) << text;
    EXPECT_EQ(text.rfind("   0 ", 0), 0u) << text;
    EXPECT_NE(text.find("Log size: " + std::to_string(listed) + ", min 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("Mid mark pos: " + std::to_string(cursor) + ", within LEB "), std::string::npos) << text;

    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
    kinfo_remove_tree(&vkl);
    vkl_info_vkl = nullptr;
}

}  // namespace

namespace {

// The disk child of an attached card, its requests sent as the front end
// sends them, each waited for.
struct disk_rig {
    FDO_CONTEXT fdo{};
    vkl_wdf_device wdf{};
    vkl_wdf_platform_ops ops{};
    vkl_wdf_disk* disk = nullptr;

    explicit disk_rig(nand_dev* dev, const vkl_wdf_platform_ops* with = nullptr,
                      void (*prepare)(FDO_CONTEXT&, void*) = nullptr, void* arg = nullptr)
    {
        if (with) ops = *with;
        wdf.ops = &ops;
        wdf.wdm_device = &wdf;
        wdf.context = &fdo;
        fdo.device = &wdf;
        fdo.pipeline_count = 1;
        fdo.block_size = 512;
        kvkl_event_init(&fdo.pipes[0].disk_created, 1, 0);
        fdo.pipes[0].bdev = vkl_chan_bdev(dev);
        std::snprintf(fdo.pipes[0].label, sizeof fdo.pipes[0].label, "kcd0");
        if (prepare) prepare(fdo, arg);
        EXPECT_EQ(vkl_evt_create_disk(&fdo, 0), 0);
        disk = static_cast<vkl_wdf_disk*>(fdo.pipes[0].disk_device);
    }
    ~disk_rig()
    {
        kvkl_free(fdo.pipes[0].disk_device);
        kvkl_event_destroy(&fdo.pipes[0].disk_created);
    }
    struct answer {
        NTSTATUS status;
        uint64_t info;
        uint8_t srb_status;
    };
    struct waiter {
        vkl_wdf_disk_request req{};
        std::atomic<bool> done{false};
        NTSTATUS status = 0;
        uint64_t info = 0;
    };
    static void completed(vkl_wdf_disk_request* r, NTSTATUS st, uint64_t info)
    {
        auto* w = reinterpret_cast<waiter*>(r);
        w->status = st;
        w->info = info;
        w->done = true;
    }
    // Hands a SCSI request to the disk; `w` says when it was answered.
    void scsi_start(waiter& w, vkl_wdf_srb& srb, uint8_t function, uint8_t op, uint64_t lba, uint32_t length,
                    void* data, uint8_t cdb_flags = 0)
    {
        srb = {};
        srb.function = function;
        srb.cdb_length = 16;
        srb.cdb[0] = op;
        srb.cdb[1] = cdb_flags;
        for (int i = 0; i < 8; i++) srb.cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
        srb.data_transfer_length = length;
        srb.data_buffer = data;
        w.req.srb = &srb;
        w.req.complete = completed;
        disk->internal_device_control(disk, &w.req);
    }
    answer scsi(uint8_t function, uint8_t op, uint64_t lba, uint32_t length, void* data)
    {
        vkl_wdf_srb srb;
        waiter w;
        scsi_start(w, srb, function, op, lba, length, data);
        while (!w.done) std::this_thread::yield();
        return {w.status, w.info, srb.srb_status};
    }
    // A trim of one byte range through data-set management.
    answer trim(uint64_t offset, uint64_t length)
    {
        struct {
            vkl_dsm_attributes a;
            uint32_t pad;
            vkl_dsm_range r;
        } dsm{};
        dsm.a.size = sizeof dsm.a;
        dsm.a.action = VKL_DSM_ACTION_TRIM;
        dsm.a.data_set_ranges_offset = offsetof(decltype(dsm), r);
        dsm.a.data_set_ranges_length = sizeof dsm.r;
        dsm.r = {offset, length};
        return control(VKL_IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &dsm, sizeof dsm, nullptr, 0);
    }
    answer control(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len)
    {
        waiter w;
        w.req.code = code;
        w.req.in_buffer = in;
        w.req.in_len = in_len;
        w.req.out_buffer = out;
        w.req.out_len = out_len;
        w.req.complete = completed;
        disk->device_control(disk, &w.req);
        while (!w.done) std::this_thread::yield();
        return {w.status, w.info, 0};
    }
};

constexpr NTSTATUS NT(uint32_t v) { return static_cast<NTSTATUS>(v); }

}  // namespace

// Bad SCSI and trim requests get their errors and change nothing; buffers
// at odd addresses are bounced and land whole.
// The links the platform was asked for, as it keeps them.
std::map<std::string, std::string> g_links;
NTSTATUS keep_link(vkl_wdf_device*, const char* link, const char* target)
{
    return g_links.emplace(link, target).second ? STATUS_SUCCESS : NT(0xC0000035u);
}
NTSTATUS drop_link(vkl_wdf_device*, const char* link) { return g_links.erase(link) ? STATUS_SUCCESS : NT(0xC0000034u); }

// The child's description is the pipeline's product text with what tells
// the card's children apart (never added twice); its location names the bus,
// the slot when there is one, and the serial.
TEST(Attach, AChildsDescriptionAndLocationNameItsCardAndController)
{
    struct Case {
        const char* product;
        uint32_t adapter_type;
        int8_t port;
        uint32_t pipelines;
        uint16_t slot;
        const char* description;  // "%u" is the capacity in GB
        const char* location;
    };
    const Case cases[] = {
        {"Pellix Duo 6.4TB", 0, 0, 1, 0, "Pellix Duo 6.4TB", "PCI bus 9, SN 1190D0042"},
        {"Pellix Duo 6.4TB", 0, 0, 2, 4, "Pellix Duo 6.4TB, Virtual Controller 1, Pellix %uGB",
         "PCI bus 9, PCI slot 4, SN 1190D0042"},
        {"Pellix Duo 6.4TB", 14, 2, 1, 4, "Pellix Duo 6.4TB, port 2, Pellix %uGB",
         "PCI bus 9, PCI slot 4, SN 1190D0042"},
        {"Pellix, Virtual Controller 1", 14, 3, 2, 0, "Pellix, Virtual Controller 1, port 3, Pellix %uGB",
         "PCI bus 9, SN 1190D0042"},
    };
    attach_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(false), 0);
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0) << c.dbg->text();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.description);
        auto pipe = std::make_unique<pellix_pipeline>();
        std::snprintf(pipe->mid.product, sizeof pipe->mid.product, "%s", k.product);
        pipe->adapter_type = k.adapter_type;
        pipe->adapter_position = k.port;
        struct setup {
            const Case* k;
            pellix_pipeline* pipe;
        } arg{&k, pipe.get()};
        disk_rig d(
            dev, nullptr,
            [](FDO_CONTEXT& fdo, void* a) {
                auto* s = static_cast<setup*>(a);
                fdo.pipes[0].pipeline = s->pipe;
                fdo.pipeline_count = s->k->pipelines;
                fdo.pdev.bus = 9;
                fdo.pdev.ui_slot = s->k->slot;
                std::snprintf(fdo.pipes[0].serial, sizeof fdo.pipes[0].serial, "1190D0042");
            },
            &arg);
        ASSERT_NE(d.disk, nullptr);
        char want[256];
        std::snprintf(want, sizeof want, k.description, static_cast<PDO_CONTEXT*>(d.disk->context)->capacity_gb);
        EXPECT_STREQ(d.disk->description, want);
        EXPECT_STREQ(d.disk->location, k.location);
        EXPECT_EQ(d.disk->locale, 1033u);
    }
    // The scanner and the groomer stop with the detach, before the card goes.
    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
}

// A block card's device is a disk for the disk class driver; a cache card's
// is the caching driver's raw device, named and linked after the pipeline,
// over the whole 2^48-sector address space; its link goes with the child.
TEST(Attach, ACacheCardsChildIsTheCachingClientsRawDevice)
{
    const struct {
        const char* what;
        uint32_t kind;
        bool raw;
    } cases[] = {
        {"block card", 0, false},
        {"cache card", VARKEL_FORMAT_KIND_CACHE, true},
    };
    vkl_wdf_platform_ops ops{};
    ops.create_symlink = keep_link;
    ops.delete_symlink = drop_link;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        attach_card c;
        nand_dev* dev = c.dev();
        ASSERT_EQ(c.format(false, k.kind), 0);
        ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0) << c.dbg->text();
        g_links.clear();
        disk_rig d(dev, &ops);
        ASSERT_NE(d.disk, nullptr);
        const vkl_wdf_disk* disk = d.disk;
        EXPECT_EQ(vkl_wdf_disk_is_raw(disk), k.raw);
        EXPECT_EQ(std::string(disk->compatible_id), k.raw ? "VklBlkHdCompat" : "GenDisk");
        EXPECT_EQ(disk->device_type, k.raw ? 0x22u : 0x07u);
        EXPECT_EQ(disk->characteristics, k.raw ? 0x800u : 0u);
        EXPECT_EQ(std::string(disk->device_name), k.raw ? "\\Device\\qblk0" : "");
        EXPECT_EQ(disk->pnp_flags, k.raw
                                       ? uint32_t(VKL_PNP_UNIQUE_ID | VKL_PNP_SILENT_INSTALL | VKL_PNP_NO_DISPLAY_IN_UI)
                                       : uint32_t(VKL_PNP_UNIQUE_ID));
        const std::string hw = disk->hardware_id;
        EXPECT_EQ(hw.rfind("PCIE\\DiskVarkelta_Pellix_", 0), 0u) << hw;
        EXPECT_EQ(hw.size(), std::strlen("PCIE\\DiskVarkelta") + 16 + 4) << hw;
        EXPECT_EQ(hw.substr(hw.size() - 4), "0001") << hw;
        if (k.raw) {
            ASSERT_EQ(g_links.size(), 1u);
            EXPECT_EQ(g_links.begin()->first, "\\DosDevices\\qblk0");
            EXPECT_EQ(g_links.begin()->second, "\\Device\\qblk0");
        } else {
            EXPECT_TRUE(g_links.empty());
        }

        uint8_t cap[12] = {};
        ASSERT_EQ(d.scsi(VKL_SRB_FUNCTION_EXECUTE_SCSI, VKL_SCSI_SERVICE_ACTION_IN16, 0, 12, cap).status, 0);
        uint64_t last = 0;
        for (int i = 0; i < 8; i++) last = last << 8 | cap[i];
        if (k.raw) {
            EXPECT_EQ(last, (1ull << 48) - 1) << "the caching client's address space";
            // High in that space, sectors read back what was written.
            std::vector<uint8_t> out(4096, 0x3c), in(4096, 0);
            const uint64_t lba = (1ull << 40) + 8;
            EXPECT_EQ(d.scsi(0, VKL_SCSI_WRITE16, lba, 4096, out.data()).status, 0);
            EXPECT_EQ(d.scsi(0, VKL_SCSI_READ16, lba, 4096, in.data()).status, 0);
            EXPECT_EQ(in, out);
        } else {
            EXPECT_EQ(last, LBAS - 1);
        }
        EXPECT_EQ(vkl_disk_remove(&d.fdo, 0), STATUS_SUCCESS);
        EXPECT_TRUE(g_links.empty()) << "the link goes with the child";
        ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
    }
}

// A WRITE with forced unit access is answered once its page is on flash, on
// a card whose write buffer a power cut loses: the write path flushes it
// (without the bit the page would wait for the flush due 100 ms later,
// which the stopped clock keeps from coming).
TEST(Attach, AWriteWithForcedUnitAccessIsFlushedBeforeTheDiskAnswers)
{
    attach_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(), 0);
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
    ASSERT_EQ(dev->powercut_flush, 0);
    {
        disk_rig d(dev);
        ASSERT_NE(d.disk, nullptr);
        std::vector<uint8_t> data(4096, 0x5a);
        talvex::kern::clock_set_virtual(true);
        const uint32_t flushed = __atomic_load_n(&dev->flush_completed, __ATOMIC_ACQUIRE);
        vkl_wdf_srb srb;
        disk_rig::waiter w;
        d.scsi_start(w, srb, VKL_SRB_FUNCTION_EXECUTE_SCSI, VKL_SCSI_WRITE16, 40, 4096, data.data(), 0x08);
        // The write-through flush is due 2 ms after the write.
        EXPECT_TRUE(rig_clock_until([&] { return w.done.load(); }, 1000));
        EXPECT_EQ(w.status, 0);
        EXPECT_NE(__atomic_load_n(&dev->flush_completed, __ATOMIC_ACQUIRE), flushed) << "answered before its flush";
        talvex::kern::clock_set_virtual(false);
    }
    EXPECT_EQ(c.read(40, 8), std::vector<int>(8, 0x5a));
    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
}

TEST(Attach, TheDiskAnswersBadRequestsWithTheirErrorsAndLosesNothing)
{
    attach_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(), 0);
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
    ASSERT_EQ(c.write(0, 16, 0x66), 0);
    disk_rig d(dev);
    ASSERT_NE(d.disk, nullptr);
    std::vector<uint8_t> buf(8192 + 8, 0x77);

    uint8_t cap[12] = {};
    auto a = d.scsi(VKL_SRB_FUNCTION_EXECUTE_SCSI, VKL_SCSI_SERVICE_ACTION_IN16, 0, 12, cap);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.info, 12u);
    EXPECT_EQ(cap[7], uint8_t(LBAS - 1));
    EXPECT_EQ(cap[6], uint8_t((LBAS - 1) >> 8));
    EXPECT_EQ(cap[10], 2u) << "512-byte blocks";

    const struct {
        const char* what;
        uint8_t function, op;
        uint64_t lba;
        uint32_t length;
        NTSTATUS status;
        uint8_t srb_status;
    } cases[] = {
        {"read at the end", 0, VKL_SCSI_READ16, LBAS, 512, NT(VKL_NT_INVALID_BLOCK_LENGTH),
         VKL_SRB_STATUS_BAD_SRB_BLOCK_LENGTH},
        {"write across the end", 0, VKL_SCSI_WRITE16, LBAS - 1, 1024, NT(VKL_NT_INVALID_BLOCK_LENGTH),
         VKL_SRB_STATUS_BAD_SRB_BLOCK_LENGTH},
        {"64-bit LBA", 0, VKL_SCSI_WRITE16, 1ull << 62, 512, NT(VKL_NT_INVALID_BLOCK_LENGTH),
         VKL_SRB_STATUS_BAD_SRB_BLOCK_LENGTH},
        {"zero-length write", 0, VKL_SCSI_WRITE16, 3, 0, 0, VKL_SRB_STATUS_SUCCESS},
        {"unknown opcode", 0, 0xAB, 0, 0, NT(VKL_NT_INVALID_DEVICE_REQUEST), VKL_SRB_STATUS_INVALID_REQUEST},
        {"unknown function", 0x55, VKL_SCSI_READ16, 0, 512, NT(VKL_NT_INVALID_DEVICE_REQUEST),
         VKL_SRB_STATUS_INVALID_REQUEST},
        {"synchronize cache", 0, VKL_SCSI_SYNCHRONIZE_CACHE10, 0, 0, 0, VKL_SRB_STATUS_SUCCESS},
        {"flush function", VKL_SRB_FUNCTION_FLUSH, 0, 0, 0, 0, VKL_SRB_STATUS_SUCCESS},
    };
    for (const auto& k : cases) {
        a = d.scsi(k.function, k.op, k.lba, k.length, buf.data());
        EXPECT_EQ(a.status, k.status) << k.what;
        EXPECT_EQ(a.srb_status, k.srb_status) << k.what;
        EXPECT_EQ(a.info, 0u) << k.what;
    }

    // Trims: misaligned, beyond the disk, a range list beyond the buffer.
    struct {
        vkl_dsm_attributes a;
        uint32_t pad;
        vkl_dsm_range r;
    } dsm{};
    dsm.a.size = sizeof dsm.a;
    dsm.a.action = VKL_DSM_ACTION_TRIM;
    dsm.a.data_set_ranges_offset = offsetof(decltype(dsm), r);
    dsm.a.data_set_ranges_length = sizeof dsm.r;
    for (const auto& [off, len, ranges_len] : {std::tuple<uint64_t, uint64_t, uint32_t>{100, 512, 16},
                                               {0, 700, 16},
                                               {LBAS * 512 - 512, 1024, 16},
                                               {0, 512, 32}}) {
        dsm.r = {off, len};
        dsm.a.data_set_ranges_length = ranges_len;
        a = d.control(VKL_IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &dsm, sizeof dsm, nullptr, 0);
        EXPECT_EQ(a.status, NT(talvex::NT_STATUS_INVALID_PARAMETER)) << off << " " << len;
    }
    EXPECT_EQ(c.read(0, 16), std::vector<int>(16, 0x66)) << "nothing lost";

    // An odd buffer address: written and read back through the bounce buffer.
    uint8_t* odd = buf.data() + 1;
    std::memset(odd, 0x5C, 4096);
    a = d.scsi(0, VKL_SCSI_WRITE16, 32, 4096, odd);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.info, 4096u);
    std::memset(odd, 0, 4096);
    a = d.scsi(0, VKL_SCSI_READ16, 32, 4096, odd);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(std::count(odd, odd + 4096, 0x5C), 4096);
    EXPECT_EQ(c.read(32, 8), std::vector<int>(8, 0x5C));

    // The adapter property, and its 8-byte header alone.
    vkl_storage_property_query q{1, 0, {}};
    vkl_storage_adapter_descriptor ad{};
    a = d.control(VKL_IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, &ad, sizeof ad);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(ad.maximum_transfer_length, 0x20000u);
    EXPECT_EQ(ad.alignment_mask, 7u);
    uint8_t head[8] = {};
    a = d.control(VKL_IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, head, 8);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.info, 8u);
    // The device descriptor's texts, and the identifier with the volume id.
    std::vector<uint8_t> out(512);
    q.property_id = 0;
    a = d.control(VKL_IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out.data(), 512);
    EXPECT_EQ(a.info, 296u);
    EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 40), "Varkel ");
    EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 104), "Sparrel 0GB ");
    q.property_id = 2;
    a = d.control(VKL_IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out.data(), 512);
    EXPECT_EQ(a.status, 0);
    EXPECT_NE(
        std::string(reinterpret_cast<const char*>(out.data() + 28)).find("{00001234-0000-0000-0000-000000000000}"),
        std::string::npos);
    q.property_id = 3;
    EXPECT_EQ(d.control(VKL_IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out.data(), 512).status,
              NT(VKL_NT_NOT_SUPPORTED));
    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
}

// A trim through the disk over sectors an older write is still writing (held
// at the channel): the trim's discard waits for the write and is woken by
// its completion, the trim answers only once its discard has completed (the
// sectors read zeros the moment it answers, the write's data does not come
// back), and the detach that follows finds nothing of either still out.
TEST(Attach, ADiskTrimWaitsForAnOlderWriteAndAnswersOnceItsDiscardCompleted)
{
    attach_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(), 0);
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
    vkl_bdev* bdev = c.bdev();
    ASSERT_EQ(c.write(64, 16, 0x31), 0);
    disk_rig d(dev);
    ASSERT_NE(d.disk, nullptr);

    dev->hold_count.fetch_add(1u, std::memory_order_acq_rel);
    std::vector<uint8_t> data(16 * 512, 0x32);
    vkl_wdf_srb srb;
    disk_rig::waiter write;
    d.scsi_start(write, srb, VKL_SRB_FUNCTION_EXECUTE_SCSI, VKL_SCSI_WRITE16, 64, 16 * 512, data.data());
    ASSERT_NE(vkl_range_tree_overlap(&bdev->log.inflight, 64, 16, nullptr), 0u) << "the write is on its way";

    std::atomic<bool> answered{false};
    disk_rig::answer trimmed{};
    std::vector<int> at_answer;
    std::thread t([&] {
        trimmed = d.trim(64 * 512, 16 * 512);
        at_answer = c.read(64, 16);
        answered = true;
    });
    // The trim's bio is out beside the write's; neither can end while the
    // write is held.
    while (bdev->bios_out.load(std::memory_order_acquire) < 2) std::this_thread::yield();
    EXPECT_FALSE(write.done.load());
    EXPECT_FALSE(answered.load()) << "the trim answered while an older write of its sectors was held";
    pellix_hold_release(dev);
    t.join();
    ASSERT_TRUE(write.done.load()) << "the trim answered before the older write completed";
    EXPECT_EQ(write.status, 0);
    EXPECT_EQ(trimmed.status, 0);
    EXPECT_EQ(at_answer, std::vector<int>(16, 0)) << "read at the trim's answer";
    EXPECT_EQ(bdev->stats.discard_requests, 1u);
    EXPECT_EQ(c.read(64, 16), std::vector<int>(16, 0));
    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
    EXPECT_EQ(vkl_chan_bdev(dev), nullptr);
}

namespace {

// Attach runs the background scanner and scan selector of the log: a scan
// asked for is done, the selector wakes once per EB's share of the day (on
// the virtual clock) and lets the LEB map refresh itself, and detach stops
// both before the log goes.
TEST(Attach, TheScannerAndSelectorRunWhileAttached)
{
    attach_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(), 0);
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
    ASSERT_EQ(c.write(0, 64, 0x44), 0);
    vkl_log* log = &c.bdev()->log;
    ASSERT_NE(log->scanner, nullptr);
    ASSERT_NE(log->scan_selector, nullptr);
    const vkl_scan_counters& counters = log->groomer.load()->scan;
    auto count = [](const uint64_t& v) { return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(v)).load(); };
    const uint32_t eb = log->tail_eb.load(std::memory_order_acquire);
    ASSERT_EQ(vkl_leb_request_scan(log, eb, 1), 0);
    EXPECT_TRUE(sim_wait([&] {
        return count(counters.ebs_scanned) == 1 && kvkl_state_get(&log->ebs[eb].proc_state) == VKL_LEB_PROC_NORMAL;
    }));
    EXPECT_EQ(count(counters.scan_uncorrectable), 0u);
    EXPECT_GT(count(counters.pages_read), 0u);

    talvex::kern::clock_set_virtual(true);
    const uint64_t period_us = 86400000ull / dev->num_erase_blocks * 1000;
    EXPECT_TRUE(rig_clock_until([&] { return count(counters.selector_wakeups) >= 1; }, period_us / 4));
    talvex::kern::clock_set_virtual(false);
    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
}

// What an attach does to the learned read settings: the channel keeps an
// EB's (the scanner's tuning stores them) while it runs, so a detach and an
// attach, on the checkpoint road and on the scan road, start again only
// those of EBs erased meanwhile, not those of EBs that still hold data.
std::atomic<uint32_t> g_eq_restarts[4096];
void count_eq_restart(nand_dev*, uint32_t leb)
{
    if (leb < 4096) g_eq_restarts[leb]++;
}

TEST(Attach, LearnedReadSettingsOfWrittenEBsStayAcrossDetachAndAttach)
{
    attach_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(), 0);
    ASSERT_EQ(vkl_bdev_attach(dev, 0, 1), 0);
    ASSERT_EQ(c.write(0, 64, 0x44), 0);
    const uint32_t eb = c.bdev()->log.tail_eb.load(std::memory_order_acquire);
    ASSERT_LT(eb, 4096u);
    // Counted in place of the equalization layer's restart (this part does
    // not equalize, so the channel keeps no settings of its own).
    const uint8_t capable = dev->eq_capable;
    auto* const reset = dev->eq_reset_leb;
    for (auto road : {1u | VKL_ATTACH_NO_RESCAN, 1u}) {
        SCOPED_TRACE(road == 1 ? "the scan road" : "the checkpoint road");
        ASSERT_EQ(vkl_bdev_detach_channel(dev, road == 1 ? uint32_t(VKL_DETACH_NO_CHECKPOINT) : 0u), 0);
        for (auto& n : g_eq_restarts) n = 0;
        dev->eq_capable = 1;
        dev->eq_reset_leb = count_eq_restart;
        const int rc = vkl_bdev_attach(dev, 0, road);
        dev->eq_capable = capable;
        dev->eq_reset_leb = reset;
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(g_eq_restarts[eb].load(), 0u);
        EXPECT_EQ(c.read(0, 64), std::vector<int>(64, 0x44));
    }
    ASSERT_EQ(vkl_bdev_detach_channel(dev, 0), 0);
}

}  // namespace
