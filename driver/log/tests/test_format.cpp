// The low-level format on a simulated card with its real LEB map, media
// event log and NV data: the format thread runs on the channel's real append
// path, and what it leaves is checked the way the next attach reads it (the
// openers, the relinked log and its recovery).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/channel/vkl_channel_lock.h"
#include "driver/board/lebmap.h"
#include "driver/board/mel.h"
#include "driver/board/nvdata.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/channel.h"
#include "driver/channel/dma_desc.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/geometry.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/tests/rig/lebmap_card.h"
#include "driver/tests/rig/log_sim.h"
#include "driver/channel/validate.h"
#include "driver/control/control_ioctl.h"
#include "driver/platform/services/kvkl_thread.h"
#include "talvex/ioctl_channel.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_format.h"
#include "driver/log/vkl_log.h"
#include "driver/log/lrbtree.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_recover.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_thread.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/nand/channel.h"

// The control request's handler (its table entry has no header of its own).
int vkl_ioctl_get_channel_status(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev);

namespace {

using talvex::kern::testing::DebugCapture;

constexpr uint64_t LBAS = 2048;

// A card whose channel can append: real validation, buffer tables, ECC
// tables, a pipeline with NV data, and a physical class for the small card.
struct format_card {
    lebmap_card card;
    pellix_pipeline* pipe = nullptr;  // the card's pipeline (the channel's own)
    std::unique_ptr<DebugCapture> dbg;

    bool mid1 = false;  // the card's MID came in the old MID1 layout
    explicit format_card(const std::string& variant = "standard", bool old_mid = false)
        : card(variant, {}, [old_mid](sim_chan* sc) { sc->dev->setup_in.old_format = old_mid; }), mid1(old_mid)
    {
        set_up();
    }
    ~format_card() { tear_down(); }
    nand_dev* dev() const { return card.dev(); }

    void set_up()
    {
        ASSERT_EQ(card.sc->start_rc, 0);
        nand_dev* d = dev();
        // What driver entry sets up for every log.
        vkl_mblk_pool_init();
        vkl_lrbtree_install_moves();
        for (uint32_t t = 0; t < PELLIX_REQ_NTYPES; t++) test_validate_hook[t] = pellix_validate_rules[t];
        ASSERT_EQ(pellix_ecc_tables_init(d), 0);
        pellix_ioc_tables_destroy(d);
        ASSERT_EQ(pellix_ioc_tables_create(d), 0);
        // The NV data goes with the pipeline when the card stops, after the
        // channel and the card's monitor thread that reads it.
        pipe = card.sc->pipe;
        pipe->mid.old_format = mid1;
        ASSERT_EQ(pellix_nvdata_init(pipe), 0);
        vkl_format_chan_of(d)->format_override_mb[0] = 80000;  // the small card stands for an 80 GB one
        dbg = std::make_unique<DebugCapture>(card.sc->root);
    }
    void tear_down() { dbg.reset(); }
    void restart()
    {
        tear_down();
        card.restart([this](sim_chan* sc) { sc->dev->setup_in.old_format = mid1; });
        set_up();
    }

    // Programs every page of the first two rows of `eb` (data on every pad).
    void hold_data(uint32_t eb)
    {
        nand_dev* d = dev();
        // Kernel memory: the page program maps it for the card.
        auto* page = static_cast<uint8_t*>(kvkl_zalloc(d->page_size, KVKL_TAG_KOBJ));
        std::memset(page, 0x5A, d->page_size);
        for (uint32_t p = 0; p < 2 * d->banks; p++) {
            pellix_page_pos pos{uint16_t(eb), uint16_t(p), 0};
            uint64_t addr;
            uint32_t bytes;
            pellix_page_to_addr(d, &pos, &addr, &bytes);
            EXPECT_EQ(varkel_sync_page_program(d, addr, page, bytes), 0);
        }
        kvkl_free(page);
    }
    // The erases of `eb` fail on one chip, whose cells keep what they held:
    // the next `times` of them (0: every one).
    void fail_erase(uint32_t eb, uint32_t bank, uint32_t pad, uint32_t times = 0)
    {
        talvex::sim::nand::ScriptedFailure f;
        f.op = talvex::sim::nand::ScriptedFailure::Op::erase;
        f.bank = bank;
        f.pad = int(pad);
        f.block = int64_t(dev()->block_base + eb);
        f.times = times;
        card.nand()->faults().scripted.push_back(f);
    }

    static varkel_ioctl_format request(uint8_t rescan = 1)
    {
        varkel_ioctl_format r{};
        r.sector_size = 512;
        r.capacity = LBAS;
        r.volume_id[0] = 0x1234;
        r.volume_id[1] = 0x5678;
        r.options[VARKEL_FORMAT_OPT_RESCAN] = rescan;
        return r;
    }
    // Starts a format and waits until the channel is idle again; its result.
    int format(varkel_ioctl_format r = request())
    {
        int rc = vkl_format_start(dev(), &r);
        if (rc) return rc;
        vkl_channel_wait_idle(dev());
        EXPECT_EQ(vkl_format_chan_of(dev())->format_id, r.format_id);
        return vkl_format_chan_of(dev())->format_result;
    }
};

// The log as the next attach builds it from the openers, then recovered.
struct attached {
    nand_dev* dev;
    vkl_log_eb* ebs = nullptr;
    vkl_log log{};
    vkl_mdtree* map = nullptr;
    vkl_log_info infos[VKL_LOG_INFOS];
    int rc = -1;

    explicit attached(nand_dev* d) : dev(d)
    {
        EXPECT_EQ(vkl_log_alloc_eb_table(dev, &ebs), 0);
        rc = vkl_read_eb_headers(dev, ebs, infos, nullptr, 0);
        if (rc) return;
        EXPECT_EQ(vkl_log_init(&log, nullptr, dev, ebs, &infos[0]), 0);
        rc = vkl_log_attach_relink(&log);
        if (!rc) rc = vkl_log_attach_link_erased(&log);
        if (!rc) rc = vkl_mdtree_create(&map, &log, LBAS, LBAS);
        if (rc) return;
        vkl_mdtree_set_invalidate(map, vkl_bdev_invalidate_packets, nullptr);
        dev->attach_state = 2;
        vkl_recover_target t{&log, map};
        rc = vkl_log_recover(&t, 0);
    }
    ~attached()
    {
        if (map) vkl_mdtree_destroy(map);
        if (log.dev) vkl_log_teardown(&log);
        vkl_range_tree_destroy(&log.inflight);
        vkl_log_free_eb_table(dev, ebs);
        vkl_attach_state_set(dev, VKL_ATTACH_STATE_IDLE);
    }
};

std::vector<uint32_t> erase_counts(nand_dev* dev)
{
    std::vector<uint32_t> v;
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++) v.push_back(pellix_eb_info_get(dev, e)->erase_count);
    return v;
}

// The progress while a format runs, -1 when none runs.
int progress(nand_dev* dev)
{
    int p = -1;
    return vkl_format_progress(dev, &p) == 0 ? p : -1;
}

// The progress the channel-status request reports, as the library reads it
// for the format tool's display.
int status_progress(format_card& c)
{
    const kvkl_user_accessor* prev = kvkl_set_user_accessor(kvkl_in_process_user_accessor());
    varkel_ioctl_status st{};
    const int rc = vkl_ioctl_get_channel_status(&st, c.pipe, nullptr, c.dev());
    kvkl_set_user_accessor(prev);
    EXPECT_EQ(rc, 0);
    return st.progress;
}

TEST(Format, AFreshCardIsFormattedAndTheNextAttachReportsAFreshFormat)
{
    format_card c;
    nand_dev* dev = c.dev();
    ASSERT_EQ(c.format(), 0);
    EXPECT_TRUE(c.dbg->contains("kcd0: Talvex format complete."));
    EXPECT_EQ(vkl_format_chan_of(dev)->format_marker, VKL_FORMAT_MARKER);
    EXPECT_EQ(dev->attach_state, VKL_ATTACH_STATE_IDLE);
    EXPECT_EQ(dev->lock_exclusive, 0u);
    EXPECT_EQ(dev->lock_holder[0], '\0');
    EXPECT_EQ(dev->log_ops, nullptr);

    attached a(dev);
    ASSERT_EQ(a.rc, 0);
    EXPECT_TRUE(c.dbg->contains("Successfully reattached after fresh format."));
    EXPECT_EQ(a.infos[0].capacity, LBAS);
    EXPECT_EQ(a.infos[0].sector_size, 512u);
    EXPECT_EQ(a.infos[0].volume_id[0], 0x1234u);
    EXPECT_EQ(a.infos[0].format_sequence, 1u);
    EXPECT_EQ(a.infos[0].rescan_level, 1u);
    // Every usable EB is in the log: the chain holds the openers' EBs, in
    // steps of 64, and every other one is erased.
    uint32_t usable = 0;
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++) usable += vkl_format_usable(dev, e) ? 1 : 0;
    EXPECT_EQ(a.log.chain_len + a.log.erased_count, usable);
    for (uint16_t e = a.log.head_eb; e != VKL_EB_NONE && a.log.ebs[e].next != VKL_EB_NONE; e = a.log.ebs[e].next)
        EXPECT_EQ(a.log.ebs[a.log.ebs[e].next].sequence, a.log.ebs[e].sequence + VKL_EB_SEQUENCE_STEP);
    EXPECT_EQ(a.log.ebs[a.log.head_eb].sequence, VKL_EB_SEQUENCE_STEP);
}

// The first EB holds data and its erase fails on one chip: the format
// retires that chip in the media event log under the map's mutex before any
// EB is finished. With the mutex held the progress stays at 0; held again
// once that EB is done, the format stops before its verification with every
// EB erased, at 100. In between, the channel-status request reports the
// format's progress (read with the map's mutex free: the request takes the
// channel's user mutex).
TEST(Format, ProgressMovesFromZeroToDone)
{
    format_card c;
    nand_dev* dev = c.dev();
    const uint32_t first = 2;
    ASSERT_TRUE(vkl_format_usable(dev, first));
    c.hold_data(first);
    c.fail_erase(first, 1, 3);
    pellix_lebmap* map = dev->lebmap;
    kvkl_fast_mutex_lock(&map->mutex);
    varkel_ioctl_format r = format_card::request();
    ASSERT_EQ(vkl_format_start(dev, &r), 0);
    // Every value read on the way, in order.
    std::vector<int> seen;
    auto read = [&] {
        const int p = progress(dev);
        if (seen.empty() || seen.back() != p) seen.push_back(p);
        return p;
    };
    EXPECT_EQ(read(), 0);
    kvkl_fast_mutex_unlock(&map->mutex);
    // The request's answer lies between the format's own progress before
    // and after it.
    int reported = -1;
    EXPECT_TRUE(sim_wait([&] {
        const int before = read();
        reported = status_progress(c);
        const int after = read();
        if (after >= 0) {
            EXPECT_LE(before, reported);
            EXPECT_LE(reported, after);
        }
        return reported > 0;
    }));
    kvkl_fast_mutex_lock(&map->mutex);
    EXPECT_LT(reported, 100) << "seen while the format runs";
    EXPECT_TRUE(sim_wait([&] { return read() == 100; }));
    kvkl_fast_mutex_unlock(&map->mutex);
    vkl_channel_wait_idle(dev);
    EXPECT_EQ(vkl_format_chan_of(dev)->format_result, 0);
    EXPECT_EQ(progress(dev), -1) << "no format runs";
    EXPECT_EQ(status_progress(c), -1) << "no format runs";
    for (size_t k = 1; k < seen.size(); k++) EXPECT_GE(seen[k], seen[k - 1]) << "progress never goes back";
    EXPECT_EQ(seen.back(), 100);
}

TEST(Format, AFormatOverAUsedCardKeepsEachEraseBlocksEraseCount)
{
    format_card c;
    nand_dev* dev = c.dev();
    // Wear: EB e erased e mod 4 extra times.
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++)
        for (uint32_t k = 0; vkl_format_usable(dev, e) && k < e % 4; k++)
            ASSERT_EQ(varkel_sync_erase(dev, e, nullptr, 0), 0);
    ASSERT_EQ(c.format(), 0);
    const std::vector<uint32_t> first = erase_counts(dev);

    // A restart reads the counts of the openers' EBs and gives the others
    // the first log EB's count until a record says better: never the count
    // of a map copy's EB, which has no opener to carry one.
    c.restart();
    dev = c.dev();
    uint32_t least = ~0u;
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++)
        if (vkl_format_usable(dev, e)) least = std::min(least, first[e]);
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++) {
        if (vkl_format_usable(dev, e)) {
            EXPECT_GE(pellix_eb_info_get(dev, e)->erase_count, least) << "EB " << e << " after the restart";
        }
    }
    // The second format takes the erased EBs' counts from the first one's
    // LEB records.
    ASSERT_EQ(c.format(), 0);
    const std::vector<uint32_t> second = erase_counts(dev);
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++) {
        if (vkl_format_usable(dev, e)) {
            EXPECT_EQ(second[e], first[e] + 1) << "EB " << e;
        }
    }

    // And the attach after it recovers the same counts.
    c.restart();
    dev = c.dev();
    attached a(dev);
    ASSERT_EQ(a.rc, 0);
    const std::vector<uint32_t> recovered = erase_counts(dev);
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++) {
        if (vkl_format_usable(dev, e)) {
            EXPECT_EQ(recovered[e], second[e]) << "EB " << e;
        }
    }
}

// Requests refused before any flash is touched; the channel stays free.
TEST(Format, BadRequestsAreRefusedBeforeAnyFlashIsTouched)
{
    format_card c;
    nand_dev* dev = c.dev();
    struct Case {
        const char* what;
        void (*change)(varkel_ioctl_format*);
    } const cases[] = {
        {"no capacity", [](varkel_ioctl_format* r) { r->capacity = 0; }},
        {"more sectors than the formatted size",
         [](varkel_ioctl_format* r) { r->capacity = 86400000000ull / 512 + 1; }},
        {"sector size not a power of two", [](varkel_ioctl_format* r) { r->sector_size = 520; }},
        {"sector size above 4,096", [](varkel_ioctl_format* r) { r->sector_size = 8192; }},
        {"atomic writes at rescan level 0",
         [](varkel_ioctl_format* r) {
             r->options[VARKEL_FORMAT_OPT_RESCAN] = 0;
             r->options[VARKEL_FORMAT_OPT_ATOMIC] = 1;
         }},
        {"persistent trim at rescan level 0",
         [](varkel_ioctl_format* r) {
             r->options[VARKEL_FORMAT_OPT_RESCAN] = 0;
             r->options[VARKEL_FORMAT_OPT_TRIM] = 1;
         }},
    };
    auto* nand = c.card.nand();
    const uint64_t ops = nand->nand_ops();
    for (const Case& k : cases) {
        varkel_ioctl_format r = format_card::request();
        k.change(&r);
        EXPECT_EQ(vkl_format_start(dev, &r), -EINVAL) << k.what;
        EXPECT_EQ(dev->attach_state, VKL_ATTACH_STATE_IDLE) << k.what;
        EXPECT_EQ(dev->lock_exclusive, 0u) << k.what;
    }
    EXPECT_EQ(nand->nand_ops(), ops);
    // A channel held by someone else.
    ASSERT_EQ(vkl_channel_lock_exclusive(dev, "kcd0", VKL_CHANNEL_USER_BDEV), 0);
    varkel_ioctl_format r = format_card::request();
    EXPECT_EQ(vkl_format_start(dev, &r), -EBUSY);
    vkl_channel_unlock(dev);
}

bool idle(nand_dev* dev) { return dev->attach_state.load(std::memory_order_acquire) == VKL_ATTACH_STATE_IDLE; }

// The card a broken format left is formatted again and attaches as a fresh
// format.
void expect_second_format_brings_back(format_card& c, const std::string& what)
{
    c.restart();
    ASSERT_EQ(c.format(), 0) << what;
    attached a(c.dev());
    EXPECT_EQ(a.rc, 0) << what;
    EXPECT_EQ(c.dbg->count("Successfully reattached after fresh format."), 1u) << what;
}

TEST(Format, APowerCutAtEachStepLeavesACardThatASecondFormatBringsBack)
{
    // The operations of a whole format: the cuts spread over them, the first
    // few one by one (the first EB's erase and the first opener).
    uint64_t total = 0;
    {
        format_card c;
        auto* nand = c.card.nand();
        const uint64_t before = nand->nand_ops();
        ASSERT_EQ(c.format(), 0);
        total = nand->nand_ops() - before;
    }
    ASSERT_GT(total, 8u);
    std::vector<uint64_t> cuts = {1, 2};
    for (uint64_t k = 3; k < total; k += std::max<uint64_t>(1, total / 5)) cuts.push_back(k);
    cuts.push_back(total);
    for (uint64_t cut : cuts) {
        const std::string what = "cut at operation " + std::to_string(cut) + " of " + std::to_string(total);
        format_card c;
        nand_dev* dev = c.dev();
        auto* nand = c.card.nand();
        nand->faults().cut_at_op = nand->nand_ops() + cut;
        varkel_ioctl_format r = format_card::request();
        ASSERT_EQ(vkl_format_start(dev, &r), 0) << what;
        ASSERT_TRUE(sim_wait([&] { return idle(dev) || c.card.dead(); })) << what;
        ASSERT_TRUE(c.card.dead()) << what << ": the format ended before the cut";
        c.card.lose_power();
        vkl_channel_wait_idle(dev);
        // The last operation (the append EB's close) follows the stamp.
        if (cut < total) {
            EXPECT_NE(vkl_format_chan_of(dev)->format_result, 0) << what;
        }
        expect_second_format_brings_back(c, what);
    }
}

// Starts a format and holds it, with the map's mutex, where its
// verification begins: every usable EB erased and its LEB records written.
// The caller releases the mutex.
void start_held_at_verification(format_card& c, varkel_ioctl_format* r)
{
    nand_dev* dev = c.dev();
    kvkl_fast_mutex_lock(&dev->lebmap->mutex);
    *r = format_card::request();
    ASSERT_EQ(vkl_format_start(dev, r), 0);
    EXPECT_TRUE(sim_wait([&] { return progress(dev) == 100; }));
}

TEST(Format, AnAbortedFormatLeavesACardThatASecondFormatBringsBack)
{
    format_card c;
    nand_dev* dev = c.dev();
    pellix_lebmap* map = dev->lebmap;
    varkel_ioctl_format r;
    start_held_at_verification(c, &r);
    EXPECT_EQ(dev->attach_state, VKL_ATTACH_STATE_FORMATTING);
    EXPECT_STREQ(dev->lock_holder, "format");
    std::thread aborter([&] { vkl_format_abort(dev); });
    EXPECT_TRUE(sim_wait([&] { return vkl_format_abort_pending(dev) || idle(dev); }));
    kvkl_fast_mutex_unlock(&map->mutex);
    aborter.join();
    EXPECT_TRUE(idle(dev));
    EXPECT_EQ(vkl_format_chan_of(dev)->format_result, -EINTR);
    EXPECT_EQ(vkl_format_chan_of(dev)->format_id, r.format_id);
    EXPECT_EQ(dev->lock_exclusive, 0u);
    EXPECT_FALSE(c.dbg->contains("format complete"));
    expect_second_format_brings_back(c, "after the abort");
}

// Driver unload and a channel stop each abort a running format and wait for
// its thread, which still completes its last requests on the channel.
TEST(Format, UnloadAndChannelStopWaitForTheRunningFormat)
{
    struct Case {
        const char* what;
        void (*stop)(nand_dev*);
    } const cases[] = {
        {"driver unload", [](nand_dev*) { vkl_format_abort_all(); }},
        {"channel stop", [](nand_dev* d) { pellix_channel_quiesce(d, false); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        format_card c;
        nand_dev* dev = c.dev();
        varkel_ioctl_format r;
        start_held_at_verification(c, &r);
        std::atomic<bool> returned{false};
        std::thread stopper([&] {
            k.stop(dev);
            returned = true;
        });
        EXPECT_TRUE(sim_wait([&] { return vkl_format_abort_pending(dev) || idle(dev); }));
        EXPECT_FALSE(returned) << "it waits for the format's end";
        kvkl_fast_mutex_unlock(&dev->lebmap->mutex);
        stopper.join();
        EXPECT_TRUE(idle(dev));
        EXPECT_EQ(vkl_format_chan_of(dev)->format_result, -EINTR);
        EXPECT_EQ(dev->lock_exclusive, 0u);
        EXPECT_EQ(pellix_addr_leb(dev->append_point), PELLIX_LEB_NONE)
            << "the format's last request, which takes the append point away, reached the channel";
    }
}

// A chip whose erase reports a failure. When its cells kept their data, a
// scrub's first, erased check names it (level 0xA0); when they read back
// erased, that check passes and the second, writing check, whose page of
// zeros the chip's weak cells do not hold, names it (0xA0); a quick format
// records the erase's suspect without checks (level 0x92). Either way the
// media event log records it, the LEB map retires it and the log leaves it
// out, and the map on flash keeps the retirement.
TEST(Format, SuspectChipsFoundByTheChecksAreRecordedAndNotUsed)
{
    struct Case {
        const char* what;
        uint8_t quick;
        bool kept_data;  // else: erased once with a failing status, weak cells on write
        uint32_t level;
    } const cases[] = {
        {"scrub, the erased check", 0, true, 0xA0},
        {"scrub, the writing check", 0, false, 0xA0},
        {"quick", 1, true, 0x92},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        format_card c;
        nand_dev* dev = c.dev();
        constexpr uint32_t EB = 5, BANK = 1, PAD = 3;
        ASSERT_TRUE(vkl_format_usable(dev, EB));
        ASSERT_GE(dev->banks, 2u);
        ASSERT_EQ(dev->planes, 1u);
        auto* nand = c.card.nand();
        if (k.kept_data) {
            c.hold_data(EB);
            c.fail_erase(EB, BANK, PAD);
        } else {
            c.fail_erase(EB, BANK, PAD, 1);
            // The bank's first page of the EB: more flipped bits than the
            // code corrects once programmed.
            const uint32_t row = ((dev->block_base + EB) << dev->addr_page_bits) | (BANK >> dev->page_shift);
            for (uint32_t o = 0; o < dev->ecc_correctable + 8; o++)
                nand->faults().pad_bits.push_back({BANK, row, PAD, o, 1, -1});
        }
        const uint32_t chip = pellix_chip_number(dev, BANK, 0, PAD);
        const uint32_t before = pellix_leb_record(dev, EB)->combined_mask[BANK];
        ASSERT_TRUE(before & (1u << PAD));

        varkel_ioctl_format r = format_card::request();
        r.options[VARKEL_FORMAT_OPT_QUICK] = k.quick;
        ASSERT_EQ(c.format(r), 0);
        nand->faults().pad_bits.clear();
        EXPECT_EQ(pellix_leb_record(dev, EB)->combined_mask[BANK], before & ~(1u << PAD)) << "that chip retired";
        // The media event log holds the pad failure: {u16 chip; u16 LEB; u32 level}.
        const std::vector<uint8_t> mel = lebmap_card_entities(dev);
        int found = 0;
        for (size_t at = 0; at + 4 <= mel.size();) {
            const uint16_t code = uint16_t(mel[at] | mel[at + 1] << 8), size = uint16_t(mel[at + 2] | mel[at + 3] << 8);
            if (size < 4 || at + size > mel.size()) break;
            if (code == PELLIX_MEL_PAD_FAILURES && size >= 18 && (mel[at + 4] | mel[at + 5] << 8) == EB) {
                const uint8_t* rec = &mel[at + 10];
                EXPECT_EQ(uint32_t(rec[0] | rec[1] << 8), chip);
                EXPECT_EQ(uint32_t(rec[2] | rec[3] << 8), EB);
                EXPECT_EQ(uint32_t(rec[4]), k.level);
                found++;
            }
            at += size;
        }
        EXPECT_EQ(found, 1) << "pad-failure entities of LEB " << EB;

        // After a restart the map from flash keeps the retirement, and the
        // log attaches as a fresh format with the EB in it.
        c.restart();
        dev = c.dev();
        EXPECT_EQ(pellix_leb_record(dev, EB)->combined_mask[BANK], before & ~(1u << PAD));
        attached a(dev);
        ASSERT_EQ(a.rc, 0);
        EXPECT_EQ(c.dbg->count("Successfully reattached after fresh format."), 1u);
        EXPECT_EQ(kvkl_state_get(&a.log.ebs[EB].func_state), VKL_LEB_FUNC_ERASED);
    }
}

// An old log with an EB whose opener cannot be read: its LEB records cannot
// be trusted. Without force the format stops before it touches the flash;
// with force it goes on and the card attaches as a fresh format.
TEST(Format, UnreadableOldLebRecordsStopAFormatUnlessItIsForced)
{
    format_card c;
    ASSERT_EQ(c.format(), 0);
    c.hold_data(5);  // EB 5's identity and opener become garbage
    c.restart();
    nand_dev* dev = c.dev();
    auto* nand = c.card.nand();
    const uint64_t ops = nand->nand_ops();
    EXPECT_EQ(c.format(), -EINVAL);
    EXPECT_TRUE(c.dbg->contains("kcd0: cannot recover existing LEB records."));
    EXPECT_EQ(nand->nand_ops(), ops) << "nothing erased or written";
    EXPECT_TRUE(idle(dev));

    varkel_ioctl_format r = format_card::request();
    r.options[VARKEL_FORMAT_OPT_FORCE] = 1;
    ASSERT_EQ(c.format(r), 0);
    EXPECT_TRUE(c.dbg->contains("format proceeding anyway due to --force flag."));
    attached a(dev);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(c.dbg->count("Successfully reattached after fresh format."), 1u);
    EXPECT_EQ(a.infos[0].format_sequence, 2u) << "one after the old format's";
}

// An old log whose first EB is closed, with a closing index that no read
// can decode: the recovery of the old erase counts reads that index, fails,
// and reads the EB entry by entry instead, which fails on the same chunk.
// Without force the failed index read is reported like any other (a message,
// a failure counted against the EB's bank); a forced format, about to erase
// that EB, reads the indexes quietly, and only the entry-by-entry read is
// reported.
TEST(Format, AForcedFormatReadsTheOldIndexesQuietly)
{
    struct Case {
        const char* what;
        int force;
        bool index_read_reported;
    } const cases[] = {
        {"not forced", 0, true},
        {"forced", 1, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        log_sim s;  // EBs of 16 pages, fast-rescan level 1
        s.params.rescan_level = 1;
        s.attach();
        kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
        ASSERT_EQ(s.advance(), 0);
        const uint16_t first = uint16_t(pellix_addr_leb(s.append_data(0, 1, 1)));
        // Runs of data until the log has moved on to a second EB.
        for (uint32_t lba = 1; s.chain().size() < 2 && lba < 8 * vkl_log_eb_packets(&s.log, first); lba += 256)
            s.append_data(lba, 256, lba);
        s.sync();
        ASSERT_GE(s.chain().size(), 2u);
        ASSERT_EQ(s.chain()[0], first);
        s.drop();
        nand_dev* dev = s.dev;

        // The chunk that holds the closing index's first bytes: far more
        // flipped bits than the code corrects, on every read.
        const uint32_t closer = vkl_eb_closer_offset(dev, first);
        pellix_page_pos pos{};
        pellix_addr_to_page(dev, pellix_addr_make(first, closer), &pos);
        ASSERT_EQ(dev->planes, 1u);
        const uint32_t bank = pos.page % dev->banks;
        talvex::sim::nand::ChunkErrors ce;
        ce.bank = bank;
        ce.row = ((dev->block_base + first) << dev->addr_page_bits) | (pos.page >> dev->page_shift);
        ce.plane_offset = pos.offset / dev->ecc_chunk_size * dev->ecc_chunk_size_raw;
        for (uint32_t i = 0; i < 200; i++) ce.bits.push_back(i * 9);
        auto* nand = dynamic_cast<talvex::sim::nand::NandChannel*>(s.ac->sc->card->module(0, "nand"));
        ASSERT_TRUE(nand);
        nand->faults().chunk_errors.push_back(ce);

        DebugCapture dbg(s.ac->sc->root);
        const uint32_t failures_before = pellix_eb_info_get(dev, first)->read_failures[bank];
        uint32_t sequence = 0;
        const int rc = vkl_leb_records_recover(dev, k.force, nullptr, &sequence);
        // The closing index sits on the EB's last page, and the log goes on in
        // the next EB: no power cut tore that page, so its read error stands
        // after the EB's packets are read in its index's place (a plain
        // format then refuses, a forced one goes on).
        EXPECT_EQ(rc, -EINVAL) << "the EB's packets are read when its index is not";
        EXPECT_EQ(sequence, s.params.format_sequence);
        const std::string index_read = "read failed (" + std::to_string(first) + ":" + std::to_string(closer) + " - " +
                                       std::to_string(VKL_EB_INDEX_BYTES) + ")";
        EXPECT_EQ(dbg.contains(index_read), k.index_read_reported) << index_read;
        EXPECT_EQ(dbg.count("Read request "), k.index_read_reported ? 2u : 1u);
        EXPECT_EQ(pellix_eb_info_get(dev, first)->read_failures[bank] - failures_before,
                  k.index_read_reported ? 2u : 1u);
    }
}

// The requests as a caller in the driver's process sends them through the
// dispatcher.
TEST(Format, ControlRequestsQueryStartAndDescribeTheFormat)
{
    format_card c;
    nand_dev* dev = c.dev();
    const kvkl_user_accessor* old = kvkl_set_user_accessor(kvkl_in_process_user_accessor());
    ASSERT_EQ(vkl_ftl_global_init(), 0);

    struct Case {
        uint32_t sector;
        bool flag;
        uint64_t limit_in, limit_out;
    } const cases[] = {
        {0, false, 12345, 0},
        {512, true, 0, 0x80000},
        {512, true, 100, 65536},
        {512, true, ~0ull, 512ull * 131072},
        {4096, true, ~0ull, 4096ull * 131072},
    };
    for (const Case& k : cases) {
        varkel_ioctl_format q{};
        q.sector_size = k.sector;
        q.param = k.flag ? 0x100 : 0;
        q.capacity = k.limit_in;
        ASSERT_EQ(control_ioctl(dev, VARKEL_IOCTL_FORMAT_QUERY, &q), 0);
        const uint32_t ss = k.sector ? k.sector : 512;
        EXPECT_EQ(q.sector_size, ss);
        EXPECT_EQ(q.capacity, k.limit_out);
        EXPECT_EQ(varkel_format_get64(&q, VARKEL_FORMAT_Q_CLASS), 80000000000ull);
        EXPECT_EQ(varkel_format_get64(&q, VARKEL_FORMAT_Q_MAX_BYTES), 86400000000ull);
        EXPECT_EQ(varkel_format_get64(&q, VARKEL_FORMAT_Q_ADDRESSABLE), uint64_t(ss) << 48);
        EXPECT_EQ(varkel_format_get64(&q, VARKEL_FORMAT_Q_ZERO), 0u);
    }
    // Without a class for the card's raw size the query is refused.
    vkl_format_chan_of(dev)->format_override_mb[0] = 0;
    varkel_ioctl_format q{};
    EXPECT_EQ(control_ioctl(dev, VARKEL_IOCTL_FORMAT_QUERY, &q), -EINVAL);
    EXPECT_TRUE(c.dbg->contains("kcd0: Unknown device capacity."));
    vkl_format_chan_of(dev)->format_override_mb[0] = 80000;

    // No format yet: no description.
    varkel_ioctl_format_info info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(control_ioctl(dev, VARKEL_IOCTL_GET_FORMAT_INFO, &info), -1);
    EXPECT_EQ(info.sector_count, 0u);

    varkel_ioctl_format r = format_card::request();
    r.sector_size = 4096;
    r.capacity = 1000;
    r.kind = VARKEL_FORMAT_KIND_CACHE;
    r.options[VARKEL_FORMAT_OPT_TRIM] = 1;
    ASSERT_EQ(control_ioctl(dev, VARKEL_IOCTL_FORMAT, &r), 0);
    EXPECT_EQ(r.format_id, VKL_FORMAT_FIRST_ID + 1) << "the first format after load";
    vkl_channel_wait_idle(dev);
    ASSERT_EQ(vkl_format_chan_of(dev)->format_result, 0);
    EXPECT_EQ(vkl_format_chan_of(dev)->format_id, r.format_id);

    ASSERT_EQ(control_ioctl(dev, VARKEL_IOCTL_GET_FORMAT_INFO, &info), 0);
    EXPECT_EQ(info.version, VKL_EB_OPENER_VERSION);
    EXPECT_EQ(info.index_type, 1u);
    EXPECT_EQ(info.persistent_trim, 1u);
    EXPECT_EQ(info.layout_kind, 2u);
    EXPECT_EQ(info.sector_size, 4096u);
    EXPECT_EQ(info.sector_count, 1000u);
    EXPECT_EQ(info.atomic_writes, 0u);
    uint64_t vid[2];
    std::memcpy(vid, info.volume_id, sizeof vid);
    EXPECT_EQ(vid[0], 0x1234u);
    EXPECT_EQ(vid[1], 0x5678u);

    // A held channel refuses the format and leaves the caller's record alone.
    ASSERT_EQ(vkl_channel_lock_exclusive(dev, "kcd0", VKL_CHANNEL_USER_BDEV), 0);
    varkel_ioctl_format busy = format_card::request();
    const varkel_ioctl_format sent = busy;
    EXPECT_EQ(control_ioctl(dev, VARKEL_IOCTL_FORMAT, &busy), -EBUSY);
    EXPECT_EQ(std::memcmp(&busy, &sent, sizeof busy), 0);
    vkl_channel_unlock(dev);
    kvkl_set_user_accessor(old);
}

// A channel that started with an unfinished virtual-controller split or
// merge waits for a format with attach disabled: a format that fails leaves
// it so, one that completes ends the conversion and enables attach.
TEST(Format, AFormatEndsAPendingVirtualControllerConversion)
{
    format_card c;
    nand_dev* dev = c.dev();
    dev->vc_transition_pending = 1;
    dev->attach_disabled = 1;
    varkel_ioctl_format r = format_card::request();
    r.capacity = 0;
    EXPECT_EQ(c.format(r), -EINVAL);
    EXPECT_EQ(dev->vc_transition_pending, 1u);
    EXPECT_EQ(dev->attach_disabled, 1u);
    ASSERT_EQ(c.format(), 0);
    EXPECT_TRUE(c.dbg->contains("kcd0: Virtual controller conversion successfully completed.  Attach enabled.\n"));
    EXPECT_EQ(dev->vc_transition_pending, 0u);
    EXPECT_EQ(dev->attach_disabled, 0u);
}

// A card from older drivers: its old map waits for the format, which
// writes the preserved map first (a quick format becomes a scrub); the card
// then starts and attaches normally with the replaced chips retired, the
// erase counts and the NV data of its old headers carried on.
TEST(Format, AnOldFormatCardIsUpgradedAndThenStartsKeepingItsHistory)
{
    format_card c("old-format", true);
    nand_dev* dev = c.dev();
    ASSERT_EQ(dev->lebmap->old_map_pending, 1u);
    EXPECT_EQ(dev->attach_disabled, 1u);
    const std::vector<uint32_t> before = erase_counts(dev);
    const uint32_t first_old = 2, old_lebs = 8, replaced_pad = 2;
    for (uint32_t i = 0; i < old_lebs; i++) ASSERT_EQ(before[first_old + i], 10 + i);
    const uint64_t created = static_cast<pellix_nvdata*>(c.pipe->nv_data)->block.created;
    ASSERT_EQ(created, 1600000000u);

    varkel_ioctl_format r = format_card::request();
    r.options[VARKEL_FORMAT_OPT_QUICK] = 1;
    const uint64_t reads = dev->single_bank_reads + dev->multi_bank_reads;
    ASSERT_EQ(c.format(r), 0);
    uint32_t usable = 0;
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++) usable += vkl_format_usable(dev, e) ? 1 : 0;
    EXPECT_GE(dev->single_bank_reads + dev->multi_bank_reads - reads, uint64_t(usable) * dev->banks)
        << "a scrub reads every bank of every EB it erases; a quick format reads none";
    EXPECT_TRUE(c.dbg->contains("kcd0: wrote preserved LEB map."));
    EXPECT_TRUE(c.dbg->contains("kcd0: Upgrade: Wrote new LEB map, attach enabled"));
    EXPECT_EQ(dev->attach_disabled, 0u) << "attach enabled without a restart";
    EXPECT_TRUE(c.dbg->contains("kcd0: WARNING: Upgrade is pending, disallowing quick format, forcing scrub mode."));
    EXPECT_TRUE(c.dbg->contains("kcd0: Upgrade: successfully completed."));
    EXPECT_FALSE(c.dbg->contains("cannot recover existing LEB records"));
    EXPECT_EQ(dev->lebmap->old_map_pending, 0u);

    c.restart();
    dev = c.dev();
    EXPECT_EQ(dev->lebmap->old_map_pending, 0u);
    EXPECT_EQ(dev->attach_disabled, 0u);
    EXPECT_EQ(dev->lebmap->is_new, 0u);
    for (uint32_t leb = 0; leb < dev->lebmap->blocks; leb++)
        EXPECT_EQ(dev->lebmap->lebs[leb].pad_mask[0][0] >> replaced_pad & 1, 0u) << "LEB " << leb;
    // A copy under the NV lock: the card's monitor thread refreshes the counters.
    auto* nv = static_cast<pellix_nvdata*>(c.pipe->nv_data);
    kvkl_spin_lock(&nv->lock);
    const pellix_nvdata_block b = nv->block;
    kvkl_spin_unlock(&nv->lock);
    EXPECT_EQ(b.created, created) << "the NV data of the old headers, written into the openers";
    EXPECT_GE(b.phys_written, 8ull << 30);
    attached a(dev);
    EXPECT_EQ(a.rc, 0);
    // Every erase block the format erased counts on from what it had, as
    // the attach reads it back.
    const std::vector<uint32_t> after = erase_counts(dev);
    for (uint32_t e = 0; e + 1 < dev->num_erase_blocks; e++) {
        if (!vkl_format_usable(dev, e)) continue;
        EXPECT_GT(after[e], before[e]) << "EB " << e;
    }
}

}  // namespace
