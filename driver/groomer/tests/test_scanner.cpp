// The background scanner and scan selector of a log on the simulated card:
// the daily slots (also for cards beyond 24,855 EBs and clocks past 2038),
// the statistics' arithmetic for the largest EBs, scans of healthy EBs and
// of EBs whose check reads show injected errors (weak cells, a raised error
// rate), the grooming each asks for, suspect chips, chip retirement and the
// suspect-pad check, the information nodes, and a prompt stop while a check
// read is stuck on a stalled bank. Expected figures are worked out here from
// the rules, not taken from the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/board/mel.h"
#include "driver/channel/eq.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/scan_reads.h"
#include "driver/tests/rig/sim_chan.h"
#include "driver/groomer/vkl_groom_engine.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/groomer/vkl_scanner.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_thread.h"
#include "include/talvex/ioctl_info.h"
#include "os/kernel/clock.h"
#include "sim/nand/channel.h"

namespace {

using talvex::kern::testing::DebugCapture;
using talvex::sim::nand::NandChannel;

constexpr int64_t DAY = 86400;
// 2040-01-01 00:00:00 UTC: past the end of signed 32-bit seconds.
constexpr int64_t Y2040 = 2208988800;

uint64_t counter(const uint64_t& c) { return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(c)).load(); }

TEST(ScanSlots, TheDayIsSpreadOverTheEraseBlocksForLargeCardsAndLateClocks)
{
    struct Case {
        const char* what;
        uint32_t ebs, eb;
        int64_t now;
        int64_t slot;
    };
    const int64_t day0 = 20000 * DAY;  // a midnight
    const Case cases[] = {
        {"EB 0 at the start of the day", 4096, 0, day0 + 5, day0},
        {"the middle EB at noon", 4096, 2048, day0 + 50000, day0 + 43200},
        {"the middle EB before noon: yesterday's noon", 4096, 2048, day0 + 43199, day0 - 43200},
        {"beyond 24,855 EBs (EB x 86,400 wraps 32 bits)", 30000, 29999, day0 + DAY - 1, day0 + 86397},
        {"the largest EB number", 65535, 65534, day0 + DAY - 1, day0 + 65534 * DAY / 65535},
        {"a clock past 2038", 30000, 15000, Y2040 + 43200, Y2040 + 43200},
        {"a clock past 2038, slot later in the day", 30000, 25000, Y2040 + 100, Y2040 - DAY + 72000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vkl_scan_slot(c.ebs, c.eb, c.now), uint64_t(c.slot));
    }
    // Every slot lies in the day before now, and later EBs get later times.
    uint64_t last = 0;
    for (uint32_t eb = 0; eb < 40000; eb += 997) {
        const uint64_t slot = vkl_scan_slot(40000, eb, Y2040);
        EXPECT_LE(int64_t(slot), Y2040);
        EXPECT_GT(int64_t(slot), Y2040 - DAY);
        if (eb && slot % DAY) {
            EXPECT_GT(slot % DAY, last % DAY);
        }
        last = slot;
    }
    // Due a day and a second after the slot, not a day; an extra interval
    // makes it due once the age exceeds it; a slot past 2038 in 32 bits.
    const uint32_t slot = uint32_t(Y2040 - 10);
    EXPECT_FALSE(vkl_scan_due(slot, 0, Y2040 - 10 + DAY));
    EXPECT_TRUE(vkl_scan_due(slot, 0, Y2040 - 10 + DAY + 1));
    EXPECT_FALSE(vkl_scan_due(slot, 3600, Y2040 - 10 + 3600));
    EXPECT_TRUE(vkl_scan_due(slot, 3600, Y2040 - 10 + 3601));
}

TEST(ScanStatistics, DispersionAndRatesHoldForTheLargestEraseBlocks)
{
    // 131,072 reads of one chip (65,536 pages, two planes), three of every
    // four counting 0 and the fourth 49: the variance (about 450) exceeds
    // the squared mean (150): dispersed. The sums' products pass 2^32.
    vkl_scan_chip spread{};
    spread.samples = 131072;
    spread.sum = 32768ull * 49;
    spread.sum_sq = 32768ull * 49 * 49;
    spread.bits = 131072ull * 9000;
    EXPECT_TRUE(vkl_scan_chip_dispersed(&spread));
    // Every read counting 12: variance 0.
    vkl_scan_chip steady{};
    steady.samples = 131072;
    steady.sum = 131072ull * 12;
    steady.sum_sq = 131072ull * 144;
    steady.bits = 131072ull * 9000;
    EXPECT_FALSE(vkl_scan_chip_dispersed(&steady));
    // The mean must be a quarter bit at least; a chip with no bits is none.
    vkl_scan_chip rare{1000, 1, 1, 8, 0};
    EXPECT_FALSE(vkl_scan_chip_dispersed(&rare));
    rare.sum = 2;
    rare.sum_sq = 4;
    EXPECT_TRUE(vkl_scan_chip_dispersed(&rare));
    rare.bits = 0;
    EXPECT_FALSE(vkl_scan_chip_dispersed(&rare));
    // Rates: corrected bits per million raw bits, in 64 bits and more.
    EXPECT_EQ(vkl_scan_chip_rate(&steady), 12u * 1000000 / 9000);
    vkl_scan_chip big{};
    big.sum = 1ull << 40;
    big.bits = 1ull << 42;
    EXPECT_EQ(vkl_scan_chip_rate(&big), 250000u);
}

class Scanner : public BdevRigTest {
protected:
    void SetUp() override
    {
        BdevRigTest::SetUp();
        if (HasFatalFailure()) return;
        dev = rig->dev;
        g = log->groomer;
        nand = dynamic_cast<NandChannel*>(rig->ac->sc->card->module(0, "nand"));
        ASSERT_NE(nand, nullptr);
        // The read-window controller's limits (corrected bits per million).
        dev->rw_limit = 750;
        dev->rw_ratio = 125;
    }
    void TearDown() override
    {
        if (log) vkl_scanner_stop(log);
        BdevRigTest::TearDown();
    }

    // Fills `ebs` erase blocks with data; returns the closed data EBs.
    std::vector<uint32_t> fill(uint32_t ebs)
    {
        const uint32_t sectors = 256;
        const uint64_t want = uint64_t(ebs) * log->packets_per_eb + log->packets_per_eb / 2;
        for (uint64_t lba = 0; lba < want; lba += sectors)
            EXPECT_EQ(rig_write(rig, lba, rig_pattern(lba, sectors, 512, 1)), 0);
        std::vector<uint32_t> closed;
        for (uint32_t eb = log->first_eb; eb < uint32_t(log->first_eb) + log->eb_count; eb++)
            if (kvkl_state_get(&log->ebs[eb].func_state) == VKL_LEB_FUNC_CLOSED) closed.push_back(eb);
        EXPECT_GE(closed.size(), ebs);
        return closed;
    }
    void start()
    {
        ASSERT_EQ(vkl_scanner_start(log), 0);
        ASSERT_NE(log->scanner, nullptr);
    }
    // Asks for an urgent scan of each EB and waits until the scanner has
    // worked on all of them.
    void scan(const std::vector<uint32_t>& ebs)
    {
        const uint64_t before = counter(g->scan.ebs_scanned);
        uint64_t passes = 0;
        for (uint32_t eb : ebs) {
            ASSERT_EQ(vkl_leb_request_scan(log, eb, 1), 0) << eb;
            passes++;
        }
        ASSERT_TRUE(sim_wait([&] {
            if (counter(g->scan.ebs_scanned) < before + passes) return false;
            for (uint32_t eb : ebs) {
                const uint32_t ps = kvkl_state_get(&log->ebs[eb].proc_state);
                if (ps == VKL_LEB_PROC_SCAN || ps == VKL_LEB_PROC_PENDING_URGENT_SCAN) return false;
            }
            return __atomic_load_n(&log->scanner->active_eb, __ATOMIC_ACQUIRE) == -1;
        }));
    }
    uint32_t row(uint32_t eb, uint32_t page) const
    {
        return ((dev->block_base + eb) << dev->addr_page_bits) | (page >> dev->page_shift);
    }
    // Weak cells of `pad` inside the chunk page p's sample read covers
    // (plane 0): `cells` bytes each flipping `mask`, cured under `cure`.
    void weak_cells(uint32_t eb, uint32_t page, uint32_t pad, uint32_t cells, uint8_t mask, int cure = -1,
                    uint32_t first = 0)
    {
        const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, eb);
        ASSERT_NE(rec, nullptr);
        const uint32_t bank = page % dev->banks;
        ASSERT_TRUE(rec->data_mask[bank] & (1u << pad)) << "pad " << pad << " holds the parity of EB " << eb;
        const uint32_t n = uint32_t(__builtin_popcount(rec->data_mask[bank]));
        const uint32_t length = pellix_bank_plane_payload(dev, eb, bank, 0);
        const uint32_t c = page % (length / dev->ecc_chunk_size);
        const uint32_t raw = c * dev->ecc_chunk_size_raw;
        // Pad `pad` holds raw bytes r = n x offset + its stripe index.
        uint32_t index = 0;
        for (uint32_t p = 0; p < pad; p++) index += (rec->data_mask[bank] >> p) & 1;
        const uint32_t off0 = (raw + n) / n + 1;
        for (uint32_t i = 0; i < cells; i++) {
            ASSERT_LT(n * (off0 + first + i) + index, raw + dev->ecc_chunk_size);
            nand->faults().pad_bits.push_back({bank, row(eb, page), pad, off0 + first + i, mask, cure});
        }
    }
    pellix_eb_info* info(uint32_t eb) { return pellix_eb_info_get(dev, eb); }
    void age(uint32_t eb, int64_t seconds)
    {
        std::atomic_ref<uint32_t>(info(eb)->erase_time).store(uint32_t(vkl_scan_now_s() - seconds));
    }
    uint8_t level(uint32_t eb, uint32_t chip)
    {
        const uint32_t per_bank = dev->total_pads * dev->planes;
        kvkl_spin_lock(&dev->leb_lock);
        const uint8_t v =
            info(eb)->pad_status[chip / per_bank][chip % per_bank / dev->total_pads][chip % dev->total_pads];
        kvkl_spin_unlock(&dev->leb_lock);
        return v;
    }

    nand_dev* dev = nullptr;
    vkl_groomer* g = nullptr;
    NandChannel* nand = nullptr;
};

// A healthy card: every page of each EB is sampled once per plane, nothing
// is corrected, no chip is marked or retired and every EB goes back to
// normal with its slot of the day; the nodes show it.
TEST_F(Scanner, AHealthyCardIsScannedAndNothingIsGroomedOrRetired)
{
    dev->chip_retire_threshold = 5;
    const std::vector<uint32_t> ebs = fill(2);
    if (!kinfo_root) kinfo_root_init();
    kinfo_node* dir = nullptr;
    ASSERT_EQ(kinfo_mkdir(kinfo_root, "gtestscan", &dir), 0);
    ASSERT_EQ(vkl_groomer_info_init(log, dir), 0);
    start();
    DebugCapture dbg(this->dir);
    const int64_t now = vkl_scan_now_s();
    scan(ebs);
    EXPECT_EQ(counter(g->scan.ebs_scanned), ebs.size());
    EXPECT_EQ(counter(g->scan.pages_read), ebs.size() * dev->block_num_pages * dev->planes);
    EXPECT_GT(counter(g->scan.scan_bits), 0u);
    EXPECT_EQ(counter(g->scan.scan_corrected), 0u);
    EXPECT_EQ(counter(g->scan.scan_uncorrectable), 0u);
    EXPECT_EQ(counter(g->scan.urgent_grooms) + counter(g->scan.refresh_grooms), 0u);
    for (uint32_t eb : ebs) {
        EXPECT_EQ(kvkl_state_get(&log->ebs[eb].proc_state), VKL_LEB_PROC_NORMAL) << eb;
        EXPECT_EQ(info(eb)->scan_slot, vkl_scan_slot(dev->num_erase_blocks, eb, now)) << eb;
        for (uint32_t w : info(eb)->pad_status_bits) EXPECT_EQ(w, 0u) << eb;
    }
    EXPECT_FALSE(dbg.contains("retiring"));
    EXPECT_FALSE(dbg.contains("might be going bad"));

    // The nodes: idle active EB 65535, "data" begins with its version 3.
    auto request = [](const std::string& node, uint32_t type, std::string* text) {
        varkel_ioctl_info_proc rec{};
        const std::string path = ".varkel.gtestscan.groomer.scanner." + node;
        std::strncpy(rec.path, path.c_str(), sizeof rec.path - 1);
        rec.size = type == KINFO_TYPE_TEXT ? 16384 : 4;
        rec.type = type;
        rec.mode = KINFO_MODE_READ;
        std::vector<char> data(rec.size + 1, 0);
        const kvkl_user_accessor* prev = kvkl_set_user_accessor(nullptr);
        kvkl_set_user_accessor(prev ? prev : kvkl_in_process_user_accessor());
        EXPECT_EQ(info_ioctl_proc(&rec, data.data(), rec.size), 0) << node;
        kvkl_set_user_accessor(prev);
        if (text) *text = std::string(data.data(), strnlen(data.data(), data.size()));
        return rec.value;
    };
    EXPECT_EQ(request("active-eb", KINFO_TYPE_UINT32, nullptr), 65535u);
    std::string data, stats;
    request("data", KINFO_TYPE_TEXT, &data);
    request("stats", KINFO_TYPE_TEXT, &stats);
    const std::string want_data = "3 0 " + std::to_string(ebs.size()) + " " +
                                  std::to_string(counter(g->scan.pages_read)) + " " +
                                  std::to_string(counter(g->scan.scan_bits) / 8) + " 0 0 0 0 ";
    EXPECT_EQ(data.substr(0, want_data.size()), want_data) << data;
    EXPECT_EQ(stats.substr(0, stats.find('\n') + 1), std::to_string(counter(g->scan.scan_bits)) + " 0 0\n");
    EXPECT_EQ(std::count(stats.begin(), stats.end(), '\n'), 1 + dev->banks * dev->planes * dev->total_pads);
    vkl_scanner_stop(log);
    vkl_groomer_info_exit(log);
    kinfo_remove_tree(&dir);
}

// Bits the controller corrects by itself (no more than its hardware
// correction) come back in the bit-flip count report that a check read asks
// for: they count for their chip, and the read retires only with its report.
TEST_F(Scanner, CorrectionsTheControllerMadeByItselfCountForTheirChip)
{
    const std::vector<uint32_t> ebs = fill(1);
    const uint32_t eb = ebs[0], bank = 0;
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, eb);
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(rec->data_mask[bank], 0u);
    const uint32_t pad = uint32_t(__builtin_ctz(rec->data_mask[bank]));
    ASSERT_GE(dev->ecc_hw_correction, 3u);
    weak_cells(eb, bank, pad, 1, 0x07);
    const uint32_t chip = pellix_chip_number(dev, bank, 0, pad);
    start();
    scan({eb});
    EXPECT_EQ(counter(g->scan.scan_chip_corrected[chip]), 3u);
    EXPECT_EQ(counter(g->scan.scan_corrected), 3u);
    EXPECT_EQ(counter(g->scan.scan_uncorrectable), 0u);
}

// What the check reads find decides the grooming: a young EB with a weak
// pad gets that chip marked suspect and is groomed at once; an old EB read
// with a raised error rate (read disturb) is groomed at once without a
// mark; an old clean EB read more than the read limit is refreshed; an
// uncorrectable sample on the first page ends its scan there.
TEST_F(Scanner, CorrectedBitsAboveTheLimitsAskForGrooming)
{
    const std::vector<uint32_t> ebs = fill(4);
    ASSERT_GE(ebs.size(), 4u);
    start();
    // Pad 0: a data pad whichever pad the EB's tag makes its parity pad.
    const uint32_t bank = 0, pad = 0;
    const uint32_t chip = pellix_chip_number(dev, bank, 0, pad);
    struct Case {
        const char* what;
        uint32_t eb;
        std::function<void()> inject;
        uint32_t proc_state, reason;
        bool suspect;
        uint64_t pages;  // sample reads expected (0: all)
    };
    const Case cases[] = {
        {"young EB, a weak pad in every page of bank 0", ebs[0],
         [&] {
             for (uint32_t p = bank; p < dev->block_num_pages; p += dev->banks) weak_cells(ebs[0], p, pad, 2, 0xff);
         },
         VKL_LEB_PROC_PENDING_URGENT_GROOM, VKL_GROOM_REASON_URGENT, true, 0},
        {"old EB, read disturb raises every chunk's errors", ebs[1],
         [&] {
             age(ebs[1], 3 * DAY);
             nand->faults().error_rate = {true, 7, 20, 0, 0};
         },
         VKL_LEB_PROC_PENDING_URGENT_GROOM, VKL_GROOM_REASON_URGENT, false, 0},
        {"old clean EB read past the read limit", ebs[2],
         [&] {
             age(ebs[2], 3 * DAY);
             std::atomic_ref<uint32_t>(info(ebs[2])->reads_since_erase[1]).store(20001);
         },
         VKL_LEB_PROC_PENDING_NORMAL_GROOM, VKL_GROOM_REASON_REFRESH, false, 0},
        {"uncorrectable first sample", ebs[3], [&] { weak_cells(ebs[3], 0, pad, 8, 0xff); },
         VKL_LEB_PROC_PENDING_URGENT_GROOM, VKL_GROOM_REASON_URGENT, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nand->faults().pad_bits.clear();
        nand->faults().error_rate = {};
        c.inject();
        const uint64_t pages = counter(g->scan.pages_read), urgent = counter(g->scan.urgent_grooms),
                       refresh = counter(g->scan.refresh_grooms);
        scan({c.eb});
        EXPECT_EQ(kvkl_state_get(&log->ebs[c.eb].proc_state), c.proc_state);
        EXPECT_EQ(log->ebs[c.eb].groom_reason, c.reason);
        const bool urgent_groom = c.proc_state == VKL_LEB_PROC_PENDING_URGENT_GROOM;
        EXPECT_EQ(counter(g->scan.urgent_grooms) - urgent, urgent_groom ? 1u : 0u);
        EXPECT_EQ(counter(g->scan.refresh_grooms) - refresh, urgent_groom ? 0u : 1u);
        EXPECT_EQ(level(c.eb, chip) >= PELLIX_SUSPECT_LEVEL, c.suspect);
        EXPECT_EQ(counter(g->scan.pages_read) - pages, c.pages ? c.pages : dev->block_num_pages * dev->planes);
    }
    EXPECT_GT(counter(g->scan.scan_corrected), 0u);
    EXPECT_EQ(counter(g->scan.scan_uncorrectable), 1u);
    nand->faults().error_rate = {};
}

// A chip marked suspect in five scans reaches the retire threshold: it is
// retired in the error record of every EB, its pad's failures make the
// next pad check read bank 0 of every written EB, and the reclaim of an EB
// groomed for it records its failed chips in the media event log. A
// threshold of 0 retires nothing.
TEST_F(Scanner, AChipFailingAgainAndAgainIsRetiredAndItsPadChecked)
{
    const std::vector<uint32_t> ebs = fill(6);
    ASSERT_GE(ebs.size(), 6u);
    const uint32_t bank = 0, pad = 0;
    const uint32_t chip = pellix_chip_number(dev, bank, 0, pad);
    for (uint32_t i = 0; i < 6; i++)
        for (uint32_t p = bank; p < dev->block_num_pages; p += dev->banks) weak_cells(ebs[i], p, pad, 2, 0xff);
    start();
    {
        SCOPED_TRACE("threshold 0");
        dev->chip_retire_threshold = 0;
        DebugCapture dbg(dir);
        scan({ebs[0]});
        EXPECT_FALSE(dbg.contains("retiring"));
        EXPECT_GE(level(ebs[0], chip), PELLIX_SUSPECT_LEVEL);
        EXPECT_LT(level(ebs[5], chip), PELLIX_SUSPECT_LEVEL) << "only the scanned EB is marked";
    }
    // Five more EBs: the fifth mark in all retires the chip, which raises
    // its pad's failures in every EB, so the pad check after that scan
    // looks at the pad.
    vkl_scanner_stop(log);
    dev->chip_retire_threshold = 5;
    DebugCapture dbg(dir);
    start();
    for (uint32_t i = 1; i < 6; i++) ASSERT_EQ(vkl_leb_request_scan(log, ebs[i], 1), 0);
    ASSERT_TRUE(sim_wait([&] {
        for (uint32_t i = 1; i < 6; i++)
            if (kvkl_state_get(&log->ebs[ebs[i]].proc_state) != VKL_LEB_PROC_PENDING_URGENT_GROOM) return false;
        return dbg.contains("checked:");
    })) << dbg.text()
        << [&] {
               std::string t;
               for (uint32_t i = 1; i < 6; i++) t += std::to_string(kvkl_state_get(&log->ebs[ebs[i]].proc_state)) + " ";
               return t;
           }();
    EXPECT_EQ(dbg.count("Detected severe problem with chip " + std::to_string(chip) + ", retiring it.\n"), 1u)
        << dbg.text();
    for (uint32_t eb = 0; eb < dev->num_erase_blocks; eb++) EXPECT_GE(level(eb, chip), PELLIX_SUSPECT_LEVEL) << eb;
    for (uint32_t eb : ebs)
        EXPECT_EQ(kvkl_state_get(&log->ebs[eb].proc_state), VKL_LEB_PROC_PENDING_URGENT_GROOM) << eb;
    // Six suspect marks and the retirement raised the pad's failures past
    // five: the pad check after the scans read bank 0 of the written EBs.
    EXPECT_TRUE(dbg.contains("Pad " + std::to_string(pad) + " on bank 0 might be going bad.")) << dbg.text();
    EXPECT_TRUE(dbg.contains("Suspect pad " + std::to_string(pad) + " on bank 0 checked:")) << dbg.text();
    EXPECT_EQ(log->scanner->chip_retired[chip], 1u);
    EXPECT_EQ(dbg.count("retiring"), 1u);

    // The reclaim of an EB groomed for it (after its erase) records the EB's
    // failed chips, the retired one among them, in the media event log.
    vkl_scanner_stop(log);
    const uint32_t events = dev->lebmap->mel_count;
    const pellix_mel_info erased{~0ull, 0, 0};
    EXPECT_GE(pellix_mel_record_pad_failures(dev, ebs[1], &erased), 0);
    EXPECT_GT(dev->lebmap->mel_count, events);
}

// Detach stops the scanner while its check read is out on the card (NAND
// reads take their time on the virtual clock, which stands still): the
// stop returns once that one read ends, without reading the rest of the
// EB or judging what it read.
class ScannerBusy : public Scanner {
protected:
    bdev_rig_cfg cfg() override
    {
        static sim_chan_cfg card;
        card.busy_timing = true;
        bdev_rig_cfg c;
        c.card = &card;
        return c;
    }
    // The operation-time registers (new-page read, program, erase), in NAND
    // clock ticks at 125 MHz.
    void op_ticks(uint32_t read, uint32_t program, uint32_t erase)
    {
        rig->ac->sc->card->mmio_write32(0x8000 + 144, read);
        rig->ac->sc->card->mmio_write32(0x8000 + 148, program);
        rig->ac->sc->card->mmio_write32(0x8000 + 152, erase);
    }
};

TEST_F(ScannerBusy, StopEndsTheScanAfterTheReadInFlight)
{
    const std::vector<uint32_t> ebs = fill(1);
    start();
    op_ticks(125000000, 0, 0);  // a read takes a second
    ASSERT_EQ(vkl_leb_request_scan(log, ebs[0], 1), 0);
    ASSERT_TRUE(
        sim_wait([&] { return __atomic_load_n(&log->scanner->active_eb, __ATOMIC_ACQUIRE) == int32_t(ebs[0]); }));
    vkl_scanner* s = log->scanner;  // freed by the stop only once the read has ended
    std::atomic<bool> stopped{false};
    std::thread stopper = rig_driver_thread([&] {
        vkl_scanner_stop(log);
        stopped = true;
    });
    // The stop waits for the read, which ends a second later.
    ASSERT_TRUE(sim_wait([&] { return (__atomic_load_n(&s->flags, __ATOMIC_ACQUIRE) & VKL_SCAN_STOP) != 0; }));
    EXPECT_FALSE(stopped.load());
    EXPECT_TRUE(rig_clock_until([&] { return stopped.load(); }, 250000));
    stopper.join();
    EXPECT_EQ(log->scanner, nullptr);
    EXPECT_EQ(counter(g->scan.pages_read), 1u);
    EXPECT_EQ(counter(g->scan.urgent_grooms), 0u);
    EXPECT_EQ(kvkl_state_get(&log->ebs[ebs[0]].proc_state), VKL_LEB_PROC_NORMAL);
}

// The selector's queue: a data EB whose slot passed a day and a second ago
// (or its extra interval) is asked for; one at exactly a day is not; the
// clock may be past 2038. With the scanner disabled the selector asks for
// nothing, but an EB another layer asks for is still scanned; without a
// scanner the request waits on the EB (scan deferred) and is not lost.
TEST_F(Scanner, TheSelectorAsksForTheEraseBlocksWhoseSlotHasPassed)
{
    const std::vector<uint32_t> ebs = fill(4);
    const int64_t now = Y2040 + 1000;
    auto set_slot = [&](uint32_t eb, int64_t slot, uint32_t interval) {
        std::atomic_ref<uint32_t>(info(eb)->scan_slot).store(uint32_t(slot));
        std::atomic_ref<uint32_t>(info(eb)->scan_interval).store(interval);
    };
    auto slot = [&](uint32_t eb) { return std::atomic_ref<uint32_t>(info(eb)->scan_slot).load(); };
    auto scanned_to = [&](uint64_t n) {
        return sim_wait([&] {
            if (counter(g->scan.ebs_scanned) < n) return false;
            for (uint32_t eb : ebs)
                if (kvkl_state_get(&log->ebs[eb].proc_state) != VKL_LEB_PROC_NORMAL) return false;
            return __atomic_load_n(&log->scanner->active_eb, __ATOMIC_ACQUIRE) == -1;
        });
    };
    // No scanner yet: an urgent request only marks the EB.
    const uint32_t asked = ebs[3];
    EXPECT_EQ(vkl_leb_request_scan(log, asked, 1), 0);
    EXPECT_EQ(kvkl_state_get(&log->ebs[asked].proc_state), VKL_LEB_PROC_NORMAL);
    EXPECT_TRUE(std::atomic_ref<uint32_t>(info(asked)->flags).load() & VKL_EBI_SCAN_DEFERRED);
    std::atomic_ref<uint32_t>(info(asked)->flags).fetch_and(~uint32_t(VKL_EBI_SCAN_DEFERRED));

    for (uint32_t eb = log->first_eb; eb < uint32_t(log->first_eb) + log->eb_count; eb++)
        if (info(eb)) set_slot(eb, now, 0);
    set_slot(ebs[0], now - DAY - 1, 0);
    set_slot(ebs[1], now - DAY, 0);
    set_slot(ebs[2], now - 7201, 7200);
    start();
    g->scanner_enabled = 0;
    vkl_scan_selector_queue_due(log, now);
    EXPECT_EQ(g->scan_normal_requests, 0u);
    for (uint32_t eb : ebs) EXPECT_EQ(kvkl_state_get(&log->ebs[eb].proc_state), VKL_LEB_PROC_NORMAL) << eb;
    // Another layer's request is scanned all the same (its slot is given anew).
    ASSERT_EQ(vkl_leb_request_scan(log, asked, 1), 0);
    ASSERT_TRUE(scanned_to(1));
    EXPECT_EQ(g->scan_urgent_requests, 1u);
    EXPECT_NE(slot(asked), uint32_t(now));
    set_slot(asked, now, 0);

    g->scanner_enabled = 1;
    vkl_scan_selector_queue_due(log, now);
    EXPECT_EQ(g->scan_normal_requests, 2u);
    ASSERT_TRUE(scanned_to(3));
    EXPECT_NE(slot(ebs[0]), uint32_t(now - DAY - 1));
    EXPECT_EQ(slot(ebs[1]), uint32_t(now - DAY));
    EXPECT_NE(slot(ebs[2]), uint32_t(now - 7201));

    // Ages past 2038: young within a day of the erase, refreshed after a
    // year, and refreshed when the clock stands before the erase.
    std::atomic_ref<uint32_t>(info(ebs[1])->erase_time).store(uint32_t(now - 3600));
    EXPECT_TRUE(vkl_scan_young(dev, ebs[1], now));
    EXPECT_FALSE(vkl_scanner_needs_refresh(dev, ebs[1], now));
    EXPECT_FALSE(vkl_scan_young(dev, ebs[1], now + DAY));
    EXPECT_TRUE(vkl_scanner_needs_refresh(dev, ebs[1], now - 7200));
}

// An equalizing part whose pad 0 reads best three steps above the EB's
// setting: weak cells cured one, two and three steps up (2, 4 and 24 bits),
// so that every step up reads fewer corrected bits until the fourth. The
// tuning finds the setting, stores it as the EB's, and the EB keeps it
// when the scanner starts again and scans it anew.
class ScannerEq : public Scanner {
protected:
    bdev_rig_cfg cfg() override
    {
        static sim_chan_cfg card;
        card.nand = {{"part", "2C 88 04 4B A9"}};
        bdev_rig_cfg c;
        c.card = &card;
        return c;
    }
    int8_t setting(uint32_t eb, uint32_t bank, uint32_t row, uint32_t pad)
    {
        const size_t cell = ((size_t(eb) * dev->banks + bank) * dev->eq_settings + row) * dev->total_pads + pad;
        kvkl_spin_lock(&dev->eq_lock);
        const int8_t v = int8_t(dev->eq_current[cell]);
        kvkl_spin_unlock(&dev->eq_lock);
        return v;
    }
};

TEST_F(ScannerEq, TuningFindsTheSettingWithTheFewestCorrectedBitsAndKeepsIt)
{
    ASSERT_TRUE(dev->eq_capable);
    ASSERT_NE(dev->eq_current, nullptr);
    ASSERT_EQ(dev->eq_step, 1);
    const std::vector<uint32_t> ebs = fill(1);
    const uint32_t eb = ebs[0], bank = 0, pad = 0, page = 2, last = dev->eq_settings - 1u;
    const int8_t first = setting(eb, bank, last, pad);
    auto cure = [&](int steps) { return int(uint8_t(int8_t(first + steps)) & dev->eq_mask); };
    weak_cells(eb, page, pad, 1, 0x03, cure(1), 0);
    weak_cells(eb, page, pad, 1, 0x0f, cure(2), 1);
    weak_cells(eb, page, pad, 3, 0xff, cure(3), 2);
    const uint32_t chip = pellix_chip_number(dev, bank, 0, pad);
    start();
    scan({eb});
    // Baseline, one step down, one up, then up by one while it helps (to
    // +1, +2, +3 and the fourth, which reads worse), then the check scan.
    EXPECT_EQ(counter(g->scan.tune_runs), 1u);
    EXPECT_EQ(counter(g->scan.tune_skipped), 0u);
    EXPECT_EQ(counter(g->scan.tune_passes), 8u);
    EXPECT_EQ(counter(g->scan.ebs_scanned), 9u);
    for (uint32_t r = 0; r < dev->eq_settings; r++) {
        EXPECT_EQ(setting(eb, bank, r, pad), first + 3) << r;
        EXPECT_EQ(setting(eb, bank, r, pad + 1), first) << r;
        EXPECT_EQ(setting(eb, 1, r, pad), first) << r;
    }

    // A new scanner scans the EB with the stored setting: only the two cells
    // cured at +1 and +2 read wrong (2 + 4 bits, which the controller
    // corrects by itself and reports). On this young EB that one sample is
    // dispersed, so the EB is tuned again: the baseline reads 6 bits, one
    // step down 2 + 24, one step up all 30; neither helps, the setting stays
    // and the check scan reads 6 again.
    vkl_scanner_stop(log);
    start();
    if (kvkl_state_get(&log->ebs[eb].proc_state) != VKL_LEB_PROC_NORMAL) {
        // The check scan judged the EB; give it back for the second look.
        kvkl_spin_lock(&log->lock);
        kvkl_list_remove_init(&log->ebs[eb].groom_link);
        kvkl_state_set(&log->ebs[eb].proc_state, VKL_LEB_PROC_NORMAL, 0);
        kvkl_spin_unlock(&log->lock);
    }
    const uint64_t corrected = counter(g->scan.scan_chip_corrected[chip]);
    const uint64_t runs = counter(g->scan.tune_runs);
    scan({eb});
    EXPECT_EQ(counter(g->scan.tune_runs) - runs, 1u);
    EXPECT_EQ(counter(g->scan.scan_chip_corrected[chip]) - corrected, 6u + 6 + 26 + 30 + 6);
    for (uint32_t r = 0; r < dev->eq_settings; r++) EXPECT_EQ(setting(eb, bank, r, pad), first + 3) << r;
}

// Settings at the top of the range and weak cells no setting cures: the
// plus trial cannot move and is not run, the minus trial reads no better,
// so nothing moves and the tuning ends after two scans and its check scan.
TEST_F(ScannerEq, ATrialThatCannotMoveEndsTheTuning)
{
    const std::vector<uint32_t> ebs = fill(1);
    const uint32_t eb = ebs[0], pad = 0, page = 2;
    std::vector<uint8_t> top(size_t(dev->banks) * dev->eq_settings * dev->total_pads, uint8_t(dev->eq_max));
    std::vector<uint8_t> model(top.size(), 0);
    pellix_eq_set_current(dev, eb, top.data(), model.data());
    weak_cells(eb, page, pad, 3, 0xff, -1);
    start();
    scan({eb});
    EXPECT_EQ(counter(g->scan.tune_runs), 1u);
    EXPECT_EQ(counter(g->scan.tune_passes), 3u) << "baseline, minus trial, check scan";
    EXPECT_EQ(counter(g->scan.ebs_scanned), 4u);
    std::vector<uint8_t> now(top.size());
    pellix_eq_get_current(dev, eb, now.data());
    EXPECT_EQ(now, top);
}

}  // namespace
