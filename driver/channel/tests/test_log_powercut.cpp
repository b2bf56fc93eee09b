// Power cuts of the whole simulated card at the Nth NAND operation (programs
// and erases), for every N over a workload that writes and overwrites
// through the log, reclaims fully overwritten erase blocks (erase note,
// erase, LEB record), and detaches cleanly (a checkpoint, then an attach of
// the checkpoint) in between. After each cut the card image is opened again
// and the log recovered; what each sector may hold is kept outside the
// system: every write acknowledged before the cut reads back its data or a
// newer attempt's, sectors never written are unmapped, and an erase block
// whose erase was under way ends erased with the count that erase gives it.
//
// The regular run cuts at every fourth operation; TALVEX_POWERCUT_SWEEP=long
// runs a longer workload and cuts at every one of its operations;
// TALVEX_POWERCUT_FROM and TALVEX_POWERCUT_COUNT pick a stretch of cut points.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/channel/channel.h"
#include "driver/channel/geometry.h"
#include "driver/channel/sync_helpers.h"
#include "driver/channel/tests/support/log_sim.h"
#include "driver/channel/tests/support/nand_side.h"
#include "driver/channel/worker.h"
#include "driver/log/vkl_checkpoint.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_logfile.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_recover.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/kvkl_param.h"
#include "os/kernel/clock.h"
#include "sim/nand/channel.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t LBAS = 400;
constexpr uint32_t PAGES = 8;  // bank pages per erase block: erase-block switches come often

struct attempt {
    uint32_t seed;
    uint32_t index;  // the sector's place in its run
    bool acked;
};

// What the workload did, kept apart from the system under test.
struct expectation {
    std::map<uint64_t, std::vector<attempt>> sectors;
    // The reclaim under way at the cut: its erase note reached flash.
    int32_t erasing_eb = -1;
    uint32_t erase_count_before = 0;
    uint64_t ops_done = 0;
    bool finished = false;
};

std::string temp_dir(const char* what)
{
    std::string t = (fs::temp_directory_path() / (std::string("talvex-") + what + "-XXXXXX")).string();
    if (!mkdtemp(t.data()))
        throw std::runtime_error("mkdtemp");
    return t;
}

// Copies a card image; the NAND files are large and sparse: only their
// data extents are copied.
void copy_file_sparse(const std::string& from, const std::string& to)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0)
        throw std::runtime_error("copy " + from);
    const off_t size = ::lseek(in, 0, SEEK_END);
    if (::ftruncate(out, size) != 0)
        throw std::runtime_error("truncate " + to);
    std::vector<char> buf(1 << 20);
    for (off_t at = ::lseek(in, 0, SEEK_DATA); at >= 0 && at < size;) {
        off_t hole = ::lseek(in, at, SEEK_HOLE);
        if (hole < 0)
            hole = size;
        while (at < hole) {
            ssize_t n = ::pread(in, buf.data(), size_t(std::min<off_t>(hole - at, off_t(buf.size()))), at);
            if (n <= 0)
                throw std::runtime_error("copy " + from);
            // Zero blocks stay holes in the copy.
            for (ssize_t k = 0; k < n; k += 4096) {
                const ssize_t len = std::min<ssize_t>(4096, n - k);
                const char* p = buf.data() + k;
                bool zero = p[0] == 0 && std::memcmp(p, p + 1, size_t(len - 1)) == 0;
                if (!zero && ::pwrite(out, p, size_t(len), at + k) != len)
                    throw std::runtime_error("copy " + from);
            }
            at += n;
        }
        at = ::lseek(in, hole, SEEK_DATA);
    }
    ::close(in);
    ::close(out);
}

void copy_image(const std::string& from, const std::string& to)
{
    for (auto& e : fs::directory_iterator(from))
        if (e.is_regular_file())
            copy_file_sparse(e.path().string(), to + "/" + e.path().filename().string());
}

// The contents of every run the workload writes (runs are at most 40 sectors).
const std::vector<uint8_t>& pattern(uint32_t seed)
{
    static std::map<uint32_t, std::vector<uint8_t>> cache;
    auto it = cache.find(seed);
    if (it == cache.end())
        it = cache.emplace(seed, test_pattern(size_t(512) * 40, seed)).first;
    return it->second;
}

// A card image with the LEB map records that go with it.
struct image {
    std::string dir;
    std::vector<pellix_lebmap_leb_record> map;
};

talvex::sim::nand::NandChannel* nand_of(log_sim& s)
{
    return dynamic_cast<talvex::sim::nand::NandChannel*>(s.ac->sc->card->module(0, "nand"));
}

std::string card_dir(log_sim& s) { return s.ac->sc->root + "/cards/c0"; }

std::map<uint64_t, uint64_t> map_of(vkl_mdtree* map)
{
    std::map<uint64_t, uint64_t> got;
    vkl_mdtree_range_callbacks cb{
        [](lrbtree_range* r, void* ctx, uint64_t position, lrbtree_entry_rec*) {
            for (uint64_t k = 0; k < r->length; k++)
                (*static_cast<std::map<uint64_t, uint64_t>*>(ctx))[r->first + k] = position + k;
            return 0;
        },
        nullptr, nullptr};
    EXPECT_EQ(vkl_mdtree_enumerate(map, {0, LBAS}, &cb, &got, 0), 0);
    return got;
}

// One life of the log on a card: attach, map, recovery.
struct life {
    explicit life(const image& img)
    {
        const std::string from = img.dir;
        cfg.prepare = [from](const std::string& dir) { copy_image(from, dir); };
        s = std::make_unique<log_sim>(PAGES, 1, &cfg);
        s->restore_map(img.map);
        attach();
    }
    ~life()
    {
        detach();
        s.reset();
    }
    void attach()
    {
        s->attach();
        EXPECT_EQ(vkl_mdtree_create(&map, &s->log, LBAS, LBAS), 0);
        vkl_mdtree_set_invalidate(map, vkl_bdev_invalidate_packets, nullptr);
        target = {&s->log, map};
        s->dev->attach_state = 2;
    }
    void detach()
    {
        if (map)
            vkl_mdtree_destroy(map);
        map = nullptr;
        s->drop();
    }
    int recover(uint32_t flags = 0)
    {
        int r = vkl_log_recover(&target, flags);
        if (!r)
            kvkl_state_set(&s->log.state, VKL_LOG_RUNNING, 0);
        return r;
    }

    sim_chan_cfg cfg;
    std::unique_ptr<log_sim> s;
    vkl_mdtree* map = nullptr;
    vkl_recover_target target{};
};

// The workload. Stops at the first failure (the cut).
struct workload {
    life& l;
    expectation& x;
    uint32_t seed;
    int steps;

    int write(uint64_t lba, uint32_t n, uint32_t data_seed)
    {
        log_sim& s = *l.s;
        for (uint32_t k = 0; k < n; k++)
            x.sectors[lba + k].push_back({data_seed, k, false});
        uint64_t at = 0;
        int r = s.try_append_data(lba, n, data_seed, true, &at);
        if (r)
            return r;
        uint16_t eb = uint16_t(pellix_addr_leb(at));
        uint32_t packet = (pellix_addr_offset(at) - s.log.geometry.opener_bytes) / s.log.geometry.packet_bytes;
        for (uint32_t done = 0; done < n;) {
            uint32_t k = std::min(n - done, vkl_log_eb_packets(&s.log, eb) - packet);
            r = vkl_mdtree_add(l.map, {lba + done, k}, vkl_log_position(s.log.positions_per_eb, eb, packet), nullptr,
                               nullptr);
            if (!r)
                r = vkl_vbm_mark_range(&s.log, 1, eb, packet, k);
            if (r)
                return r;
            done += k;
            eb = s.ebs[eb].next;
            packet = 0;
        }
        for (uint32_t k = 0; k < n; k++)
            x.sectors[lba + k].back().acked = true;
        return 0;
    }

    // What the groomer's reclaim does with an erase block whose data is all
    // overwritten.
    int reclaim()
    {
        log_sim& s = *l.s;
        vkl_log* log = &s.log;
        const uint16_t e = log->head_eb;
        if (e == 0xFFFF || e == log->tail_eb || log->chain_len < 3 || s.ebs[e].valid_packets)
            return 0;
        pellix_eb_info* ebi = pellix_eb_info_get(s.dev, e);
        const uint32_t before = ebi->erase_count;
        log->erasing_eb = e;
        int r = vkl_write_erase_note(&s.dev, e, 1, VARKEL_SYNC_DURABLE);
        if (r)
            return r;
        x.erasing_eb = e;
        x.erase_count_before = before;
        if ((r = vkl_log_unlink_eb(log, e)))
            return r;
        uint8_t status[PELLIX_PAD_MASK_BYTES] = {};
        if ((r = varkel_sync_erase(s.dev, e, status, 0)))
            return r;
        kvkl_state_set(&s.ebs[e].func_state, VKL_LEB_FUNC_ERASED, 0);
        if ((r = vkl_write_leb_record(&s.dev, e, 1, VARKEL_SYNC_DURABLE)))
            return r;
        log->erasing_eb = 0xFFFF;
        vkl_log_add_erased_eb(log, e);
        x.erasing_eb = -1;
        return 0;
    }

    int clean_detach()
    {
        int r = vkl_metadata_checkpoint(&l.target);
        if (r)
            return r;
        // A cut after the trailer (in the close of its EB) ends this life.
        if (pellix_channel_failed(l.s->dev))
            return -EIO;
        l.detach();
        l.attach();
        return l.recover();
    }

    void run()
    {
        std::mt19937 rng(seed);
        uint32_t data_seed = seed * 100000;
        for (int i = 0; i < steps; i++) {
            int r = 0;
            const uint32_t pick = rng() % 100;
            if (pick < 3)
                r = clean_detach();
            else if (pick < 12)
                r = reclaim();
            else
                r = write(rng() % (LBAS - 60), 1 + rng() % 40, ++data_seed);
            if (r)
                return;
        }
        x.finished = true;
    }
};

// A fresh card image with every erase block past the map copies erased and
// an empty log attached once (its first append EB open).
struct image_dir_guard {
    image img;
    ~image_dir_guard()
    {
        std::error_code ec;
        if (!img.dir.empty())
            fs::remove_all(img.dir, ec);
    }
};

const image& base_image()
{
    static image_dir_guard guard;
    image& base = guard.img;
    if (!base.dir.empty())
        return base;
    base.dir = temp_dir("pcut-base");
    {
        log_sim s(PAGES, 1);
        s.attach();
        EXPECT_EQ(s.advance(), 0);
        // What a format ends with: its stamp.
        s.append_data(0, 1, 0, VKL_OP_FORMAT_STAMP);
        s.sync();
        s.drop();
        copy_image(card_dir(s), base.dir);
        base.map = s.map_records();
    }
    return base;
}

struct sweep_result {
    uint64_t ops = 0;
    bool cut = false;
};

// Runs the workload with the card's power cut at operation `cut` (0: never),
// recovers the log from what the cut left and checks it.
sweep_result run_cut(uint64_t cut, uint32_t seed, int steps)
{
    sweep_result res;
    expectation x;
    image after{temp_dir("pcut-after"), {}};
    std::map<uint64_t, uint64_t> before_cut;
    {
        life l(base_image());
        EXPECT_EQ(l.recover(), 0);
        auto* nand = nand_of(*l.s);
        nand->faults().cut_at_op = cut;
        const uint64_t ops0 = nand->nand_ops();
        std::atomic<bool> done{false};
        workload w{l, x, seed, steps};
        std::thread t([&] {
            w.run();
            done = true;
        });
        // Wait for the end of the workload or for the cut; after a cut the
        // channel only notices a card that stopped answering once its
        // progress check runs, on the virtual clock.
        while (!done) {
            if (!nand->powered() && !pellix_channel_failed(l.s->dev))
                talvex::kern::clock_advance_us(PELLIX_PROGRESS_LIMIT_US + 1000000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        t.join();
        res.ops = nand->nand_ops() - ops0;
        if (nand->powered()) {
            before_cut = map_of(l.map);
        }
        res.cut = !nand->powered();
        copy_image(card_dir(*l.s), after.dir);
        after.map = l.s->map_records();
    }
    // The next power-on.
    life l(after);
    // Reads of a torn page go through the channel's read retry, whose waits
    // run on the clock: real time here.
    talvex::kern::clock_set_virtual(false);
    EXPECT_EQ(l.recover(), 0) << "cut " << cut;
    log_sim& s = *l.s;
    std::map<uint64_t, uint64_t> got = map_of(l.map);
    if (!before_cut.empty()) {
        EXPECT_EQ(before_cut, got) << "a log without a cut recovers its map exactly";
    }
    for (uint64_t lba = 0; lba < LBAS; lba++) {
        auto want = x.sectors.find(lba);
        auto have = got.find(lba);
        if (want == x.sectors.end()) {
            EXPECT_TRUE(have == got.end()) << "cut " << cut << ": never-written sector " << lba << " is mapped";
            continue;
        }
        const auto& tries = want->second;
        int last_acked = -1;
        for (size_t i = 0; i < tries.size(); i++)
            if (tries[i].acked)
                last_acked = int(i);
        if (have == got.end()) {
            EXPECT_EQ(last_acked, -1) << "cut " << cut << ": acknowledged sector " << lba << " lost";
            continue;
        }
        uint16_t eb;
        uint32_t packet;
        if (!vkl_log_position_split(s.log.positions_per_eb, have->second, &eb, &packet)) {
            ADD_FAILURE() << "cut " << cut << ": sector " << lba << " maps to no packet";
            continue;
        }
        std::vector<uint8_t> bytes;
        uint32_t off = s.log.geometry.opener_bytes + packet * s.log.geometry.packet_bytes;
        if (append_read(s.ac, eb, off, s.log.geometry.packet_bytes, &bytes) != 0) {
            ADD_FAILURE() << "cut " << cut << ": sector " << lba << " does not read";
            continue;
        }
        EXPECT_EQ(vkl_packet_header_address(bytes.data()), lba) << "cut " << cut;
        int which = -1;
        for (size_t i = 0; i < tries.size(); i++) {
            const std::vector<uint8_t>& pat = pattern(tries[i].seed);
            const size_t at = size_t(512) * tries[i].index;
            if (pat.size() >= at + 512 && std::equal(pat.begin() + at, pat.begin() + at + 512, bytes.begin() + 8))
                which = int(i);
        }
        EXPECT_GE(which, 0) << "cut " << cut << ": sector " << lba << " holds data never written there";
        EXPECT_GE(which, last_acked) << "cut " << cut << ": sector " << lba << " went back to older data";
    }
    if (x.erasing_eb >= 0) {
        const uint16_t e = uint16_t(x.erasing_eb);
        EXPECT_EQ(s.func(e), VKL_LEB_FUNC_ERASED) << "cut " << cut << ": EB " << e;
        EXPECT_EQ(pellix_eb_info_get(s.dev, e)->erase_count, x.erase_count_before + 1) << "cut " << cut;
    }
    EXPECT_EQ(s.log.params.corrupt_ebs, 0u);
    std::error_code ec;
    fs::remove_all(after.dir, ec);
    return res;
}

TEST(PowerCut, EveryCutPointRecoversAcknowledgedDataAndNothingElse)
{
    const bool long_sweep = std::getenv("TALVEX_POWERCUT_SWEEP") && std::string(std::getenv("TALVEX_POWERCUT_SWEEP")) == "long";
    const int steps = long_sweep ? 400 : 120;
    const uint32_t seed = 5;
    // The workload without a cut: how many operations it makes.
    sweep_result whole = run_cut(0, seed, steps);
    ASSERT_FALSE(whole.cut);
    ASSERT_GT(whole.ops, 50u);
    std::printf("workload: %llu NAND operations\n", static_cast<unsigned long long>(whole.ops));
    uint64_t from = 1;
    if (const char* only = std::getenv("TALVEX_POWERCUT_FROM"))
        from = std::strtoull(only, nullptr, 10);
    uint64_t to = whole.ops;
    if (const char* count = std::getenv("TALVEX_POWERCUT_COUNT"))
        to = std::min<uint64_t>(to, from + std::strtoull(count, nullptr, 10) - 1);
    // In the regular run every fourth cut point (each cut is two lives of the
    // card); the long sweep takes every one.
    const uint64_t stride = long_sweep ? 1 : 4;
    for (uint64_t n = from; n <= to; n += stride) {
        SCOPED_TRACE(n);
        sweep_result r = run_cut(n, seed, steps);
        EXPECT_TRUE(r.cut);
        if (::testing::Test::HasFailure())
            break;
    }
}

} // namespace
