// Power cuts of the whole simulated card at the Nth NAND operation (programs
// and erases), for every N over a workload that writes, overwrites and trims
// through the log, writes atomically, reclaims erase blocks (what keeps them
// alive written again, erase note, erase, LEB record), and detaches cleanly (a checkpoint, then an attach of
// the checkpoint) in between; the log keeps its trims (persistent trim: a
// trim note reaches flash before the range leaves the map). After each cut the card image is opened again
// and the log recovered; what each sector may hold is kept outside the
// system: every write acknowledged before the cut reads back its data or a
// newer attempt's, sectors never written are unmapped, a sector reads as
// unmapped only when no write of it was acknowledged or a trim followed the
// last one, a sector trimmed with acknowledgement holds nothing older than
// the trim, an atomic write the cut interrupted is all there or not at all,
// and an erase block whose erase was under way ends erased with the count
// that erase gives it.
//
// A cut does not replay the workload from the start: the uncut run keeps the
// card image and the workload's state after every clean detach, and each cut
// starts from the image before it. Pages a cut tore read as garbage.
//
// TALVEX_POWERCUT_SWEEP=long runs a longer workload; TALVEX_POWERCUT_FROM and
// TALVEX_POWERCUT_COUNT pick a stretch of cut points (numbered over the whole
// workload).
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
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/kvkl_param.h"
#include "os/kernel/clock.h"
#include "driver/log/vkl_records.h"
#include "sim/nand/channel.h"

namespace fs = std::filesystem;

// The block device's synchronous read (the recovery reads bitmap images back
// through it), through the map of the life under way.
vkl_mdtree* g_read_map = nullptr;
append_chan* g_read_chan = nullptr;
int vkl_bdev_read_sectors_sync(vkl_bdev*, uint64_t first, uint32_t count, void* buffer)
{
    return g_read_map ? log_sim_read_sectors(g_read_map, g_read_chan, first, count, buffer) : -ENODEV;
}

namespace {

constexpr uint64_t LBAS = 400;
constexpr uint32_t PAGES = 8;  // bank pages per erase block: erase-block switches come often

// One event of a sector: a write attempt (its run's data seed and the
// sector's place in the run) or a trim.
struct attempt {
    uint32_t seed;
    uint32_t index;
    bool acked;
    bool trim;
    int32_t atomic = -1;  // the atomic write it belongs to
};

// What the workload did, kept apart from the system under test.
struct expectation {
    std::map<uint64_t, std::vector<attempt>> sectors;
    int32_t atomics = 0;  // atomic writes begun
    // The reclaim under way at the cut: its erase note reached flash.
    int32_t erasing_eb = -1;
    uint32_t erase_count_before = 0;
};

// Where the workload stands: what it did, and what it does next.
struct progress {
    expectation x;
    std::mt19937 rng;
    uint32_t data_seed = 0;
    int step = 0;
    std::vector<uint64_t> notes;  // where the trim notes went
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
        s->params.rescan_level = 1;  // rescans go through the closing indexes
        s->params.atomic_writes = 1;
        s->params.persistent_trim = 1;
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
        s->log.map = map;
        g_read_map = map;
        g_read_chan = s->ac;
        s->dev->attach_state = 2;
        // The bitmap images' bookkeeping, as the block device's attach starts it.
        vkl_vbm_persist_init(&s->log);
        EXPECT_EQ(vkl_vbm_persist_start(&s->log), 0);
    }
    void detach()
    {
        vkl_vbm_persist_free_requests(&s->log);
        g_read_map = nullptr;
        s->log.map = nullptr;
        if (map)
            vkl_mdtree_destroy(map);
        map = nullptr;
        s->drop();
    }
    // The attach's recovery; an unfinished atomic write's enumeration range
    // goes into the log as the block device's attach writes it.
    int recover(uint32_t flags = 0)
    {
        int r = vkl_log_recover(&target, flags);
        if (!r)
            kvkl_state_set(&s->log.state, VKL_LOG_RUNNING, 0);
        if (!r && s->log.enum_ranges.entry_count) {
            uint8_t rec[sizeof(vkl_enum_range)];
            vkl_record_encode_kind(VKL_REC_ENUM_RANGE, rec, &s->log.enum_ranges);
            r = varkel_sync_append(&s->dev, rec, sizeof rec, VARKEL_SYNC_DURABLE, nullptr, nullptr);
            s->log.enum_ranges.entry_count = 0;
        }
        return r;
    }

    sim_chan_cfg cfg;
    std::unique_ptr<log_sim> s;
    vkl_mdtree* map = nullptr;
    vkl_recover_target target{};
};

enum class stop { cut, checkpoint, finished };

// The workload, from where `p` stands. Stops at the first failure (the
// cut), after a clean detach's checkpoint, or at the last step.
struct workload {
    life& l;
    progress& p;
    int steps;
    std::map<uint64_t, uint64_t> map_before_checkpoint;

    int write(uint64_t lba, uint32_t n, uint32_t data_seed)
    {
        log_sim& s = *l.s;
        for (uint32_t k = 0; k < n; k++)
            p.x.sectors[lba + k].push_back({data_seed, k, false, false});
        uint64_t at = 0;
        int r = s.try_append_data(lba, n, data_seed, true, &at);
        if (!r)
            r = map_run(lba, n, at);
        if (r)
            return r;
        for (uint32_t k = 0; k < n; k++)
            p.x.sectors[lba + k].back().acked = true;
        return 0;
    }

    // An atomic write: its packets but the last carry the atomic-write bit;
    // the last (its own request) closes it. Mapped once it is all on flash.
    int atomic_write(uint64_t lba, uint32_t n, uint32_t data_seed)
    {
        log_sim& s = *l.s;
        const int32_t id = p.x.atomics++;
        const uint32_t closer_seed = data_seed + 50000000;
        for (uint32_t k = 0; k + 1 < n; k++)
            p.x.sectors[lba + k].push_back({data_seed, k, false, false, id});
        p.x.sectors[lba + n - 1].push_back({closer_seed, 0, false, false, id});
        uint64_t at = 0, last = 0;
        int r = s.try_append_data(lba, n - 1, data_seed, true, &at, VKL_OP_DATA | VKL_OP_ATOMIC_MORE);
        if (!r)
            r = s.try_append_data(lba + n - 1, 1, closer_seed, true, &last);
        if (!r)
            r = map_run(lba, n - 1, at);
        if (!r)
            r = map_run(lba + n - 1, 1, last);
        if (r)
            return r;
        for (uint32_t k = 0; k < n; k++)
            p.x.sectors[lba + k].back().acked = true;
        return 0;
    }

    // The write path's bookkeeping of a run on flash: mapped, marked valid.
    int map_run(uint64_t lba, uint32_t n, uint64_t at)
    {
        log_sim& s = *l.s;
        int r = 0;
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
        return 0;
    }

    // What the write path does with a discard: a trim note on flash, then
    // the range leaves the map.
    int trim(uint64_t lba, uint32_t n)
    {
        for (uint32_t k = 0; k < n; k++)
            p.x.sectors[lba + k].push_back({0, 0, false, true});
        uint8_t rec[sizeof(vkl_trim_note) + sizeof(vkl_trim_entry)] = {};
        vkl_trim_note note{};
        note.hdr = vkl_packet_header_make(VKL_OP_SYSTEM, VKL_SYSLBA_TRIM_NOTE_BASE);
        note.entry_count = 1;
        vkl_record_encode_kind(VKL_REC_TRIM_NOTE, rec, &note);
        const uint64_t entry[3] = {n, lba, 0};  // sectors, first LBA, the note's own key
        for (int w = 0; w < 3; w++)
            for (int b = 0; b < 8; b++)
                rec[sizeof note + 8 * w + b] = uint8_t(entry[w] >> (8 * b));
        uint64_t at = 0;
        int r = varkel_sync_append(&l.s->dev, rec, sizeof rec, VARKEL_SYNC_DURABLE, &at, nullptr);
        if (r)
            return r;
        p.notes.push_back(at);
        int64_t changed = 0;
        r = vkl_mdtree_update(l.map, {lba, n}, 0, ~0ull, &changed, nullptr);
        if (r)
            return r;
        // The note's packet counts while it trimmed something.
        log_sim& s = *l.s;
        const uint32_t packet = (pellix_addr_offset(at) - s.log.geometry.opener_bytes) / s.log.geometry.packet_bytes;
        if (changed && (r = vkl_vbm_mark_range(&s.log, 1, uint16_t(pellix_addr_leb(at)), packet, 1)))
            return r;
        for (uint32_t k = 0; k < n; k++)
            p.x.sectors[lba + k].back().acked = true;
        return 0;
    }

    // The groomer keeps the log short: reclaims from the head while the
    // chain is long.
    int groom()
    {
        for (int i = 0; i < 4 && l.s->log.chain_len > 4; i++)
            if (int r = reclaim())
                return r;
        return 0;
    }

    // What the groomer's reclaim does with an erase block whose data is all
    // overwritten.
    int reclaim()
    {
        log_sim& s = *l.s;
        vkl_log* log = &s.log;
        const uint16_t e = log->head_eb;
        if (e == 0xFFFF || e == log->tail_eb || log->chain_len < 3)
            return 0;
        if (s.ebs[e].valid_packets) {
            // What keeps the head alive is written again (as a user would
            // overwrite it), in runs of consecutive sectors.
            std::vector<uint64_t> lbas;
            for (auto& [lba, pos] : map_of(l.map)) {
                uint16_t at;
                uint32_t packet;
                if (vkl_log_position_split(log->positions_per_eb, pos, &at, &packet) && at == e)
                    lbas.push_back(lba);
            }
            for (size_t i = 0; i < lbas.size();) {
                size_t j = i + 1;
                while (j < lbas.size() && lbas[j] == lbas[j - 1] + 1 && j - i < 40)
                    j++;
                if (int r = write(lbas[i], uint32_t(j - i), ++p.data_seed))
                    return r;
                i = j;
            }
            // And the LEB records it holds: an erased EB's again, those of
            // EBs written since are dropped.
            for (uint16_t x = 0; x < s.dev->num_erase_blocks; x++) {
                uint16_t at;
                uint32_t packet;
                if (!vkl_log_position_split(log->positions_per_eb, s.ebs[x].last_leb_record, &at, &packet) || at != e)
                    continue;
                if (s.func(x) == VKL_LEB_FUNC_ERASED) {
                    if (int r = vkl_write_leb_record(&s.dev, x, 1, VARKEL_SYNC_DURABLE))
                        return r;
                } else {
                    vkl_vbm_mark_range(log, 0, e, packet, 1);
                    s.ebs[x].last_leb_record = ~0ull;
                }
            }
            // Its trim notes: all a note of the head may trim lies in the
            // head itself, which the erase takes away too.
            for (size_t i = 0; i < p.notes.size();) {
                const uint64_t at = p.notes[i];
                if (pellix_addr_leb(at) != e) {
                    i++;
                    continue;
                }
                const uint32_t packet =
                    (pellix_addr_offset(at) - log->geometry.opener_bytes) / log->geometry.packet_bytes;
                if (vkl_vbm_test(log->vbm, vkl_vbm_bit(log, e, packet)))
                    vkl_vbm_mark_range(log, 0, e, packet, 1);
                p.notes.erase(p.notes.begin() + long(i));
            }
            if (s.ebs[e].valid_packets || log->head_eb != e) {
                return 0;
            }
        }
        pellix_eb_info* ebi = pellix_eb_info_get(s.dev, e);
        const uint32_t before = ebi->erase_count;
        log->erasing_eb = e;
        int r = vkl_write_erase_note(&s.dev, e, 1, VARKEL_SYNC_DURABLE);
        if (r)
            return r;
        p.x.erasing_eb = e;
        p.x.erase_count_before = before;
        vkl_vbm_persist_remove_eb(log, e, 0);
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
        p.x.erasing_eb = -1;
        return 0;
    }

    // The checkpoint of a clean detach; the attach that follows is the next
    // life's.
    int checkpoint()
    {
        map_before_checkpoint = map_of(l.map);
        int r = vkl_metadata_checkpoint(&l.target);
        if (r)
            return r;
        // A cut after the trailer (in the close of its EB) ends this life.
        return pellix_channel_failed(l.s->dev) ? -EIO : 0;
    }

    stop run()
    {
        while (p.step < steps) {
            p.step++;
            int r = 0;
            const uint32_t pick = p.rng() % 100;
            if (pick < 3) {
                if ((r = checkpoint()) == 0)
                    return stop::checkpoint;
            } else if (pick < 12) {
                r = groom();
            } else if (pick < 22) {
                r = trim(p.rng() % (LBAS - 60), 1 + p.rng() % 40);
            } else if (pick < 32) {
                const uint64_t lba = p.rng() % (LBAS - 60);
                r = atomic_write(lba, 2 + p.rng() % 39, ++p.data_seed);
            } else {
                const uint64_t lba = p.rng() % (LBAS - 60);
                r = write(lba, 1 + p.rng() % 40, ++p.data_seed);
            }
            if (r)
                return stop::cut;
        }
        return stop::finished;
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

// The card image and the workload's state at the start of a stretch of the
// workload (after a clean detach), what the map held then, and how many NAND
// operations the stretch makes without a cut.
struct segment {
    image img;
    progress start;
    std::map<uint64_t, uint64_t> map;
    uint64_t ops = 0;
    bool clean = false;  // the image ends with a checkpoint
};

// Checks what the recovery rebuilt against what the workload did.
void check_recovered(life& l, const expectation& x, const std::string& what)
{
    log_sim& s = *l.s;
    std::map<uint64_t, uint64_t> got = map_of(l.map);
    std::map<int32_t, uint32_t> atomic_seen;
    for (uint64_t lba = 0; lba < LBAS; lba++) {
        auto want = x.sectors.find(lba);
        auto have = got.find(lba);
        if (want == x.sectors.end()) {
            EXPECT_TRUE(have == got.end()) << what << ": never-written sector " << lba << " is mapped";
            continue;
        }
        const auto& events = want->second;
        int last_acked = -1, last_trim_acked = -1;
        bool trimmed_after = false;
        for (size_t i = 0; i < events.size(); i++) {
            if (!events[i].trim && events[i].acked) {
                last_acked = int(i);
                trimmed_after = false;
            } else if (events[i].trim) {
                trimmed_after = true;
                if (events[i].acked)
                    last_trim_acked = int(i);
            }
        }
        if (have == got.end()) {
            EXPECT_TRUE(last_acked == -1 || trimmed_after) << what << ": acknowledged sector " << lba << " lost";
            continue;
        }
        uint16_t eb;
        uint32_t packet;
        if (!vkl_log_position_split(s.log.positions_per_eb, have->second, &eb, &packet)) {
            ADD_FAILURE() << what << ": sector " << lba << " maps to no packet";
            continue;
        }
        std::vector<uint8_t> bytes;
        uint32_t off = s.log.geometry.opener_bytes + packet * s.log.geometry.packet_bytes;
        if (append_read(s.ac, eb, off, s.log.geometry.packet_bytes, &bytes) != 0) {
            ADD_FAILURE() << what << ": sector " << lba << " does not read";
            continue;
        }
        EXPECT_EQ(vkl_packet_header_address(bytes.data()), lba) << what;
        int which = -1;
        for (size_t i = 0; i < events.size(); i++) {
            if (events[i].trim)
                continue;
            const std::vector<uint8_t>& pat = pattern(events[i].seed);
            const size_t at = size_t(512) * events[i].index;
            if (pat.size() >= at + 512 && std::equal(pat.begin() + at, pat.begin() + at + 512, bytes.begin() + 8))
                which = int(i);
        }
        EXPECT_GE(which, 0) << what << ": sector " << lba << " holds data never written there";
        EXPECT_GE(which, last_acked) << what << ": sector " << lba << " went back to older data";
        EXPECT_GT(which, last_trim_acked) << what << ": trimmed sector " << lba << " came back";
        if (which >= 0 && events[size_t(which)].atomic >= 0)
            atomic_seen[events[size_t(which)].atomic]++;
    }
    // An atomic write the cut interrupted is all there or not at all.
    std::map<int32_t, uint32_t> atomic_size;
    std::map<int32_t, bool> atomic_acked;
    for (auto& [lba, events] : x.sectors)
        for (auto& e : events)
            if (e.atomic >= 0) {
                atomic_size[e.atomic]++;
                atomic_acked[e.atomic] = e.acked;
            }
    for (auto& [id, seen] : atomic_seen)
        if (!atomic_acked[id]) {
            EXPECT_EQ(seen, atomic_size[id]) << what << ": atomic write " << id << " is partly there";
        }
    if (x.erasing_eb >= 0) {
        const uint16_t e = uint16_t(x.erasing_eb);
        EXPECT_EQ(s.func(e), VKL_LEB_FUNC_ERASED) << what << ": EB " << e;
        EXPECT_EQ(pellix_eb_info_get(s.dev, e)->erase_count, x.erase_count_before + 1) << what;
    }
    EXPECT_EQ(s.log.params.corrupt_ebs, 0u) << what;
}

// Runs one stretch of the workload from its image, with the card's power
// cut at the stretch's operation `cut` (0: never). Returns whether the cut
// happened; `out` gets the image the stretch left, `ops` the operations it
// made and `p` where the workload stands.
stop run_stretch(const segment& seg, uint64_t cut, int steps, progress& p, image& out, uint64_t* ops,
                 std::map<uint64_t, uint64_t>* map_after)
{
    stop how = stop::cut;
    life l(seg.img);
    EXPECT_EQ(l.recover(), 0);
    if (seg.clean) {
        EXPECT_EQ(map_of(l.map), seg.map) << "a clean attach gives the map of the detach";
    }
    auto* nand = nand_of(*l.s);
    const uint64_t ops0 = nand->nand_ops();
    nand->faults().cut_at_op = cut ? ops0 + cut : 0;
    std::atomic<bool> done{false};
    workload w{l, p, steps, {}};
    std::thread t([&] {
        how = w.run();
        done = true;
    });
    // Wait for the end of the stretch or for the cut; after a cut the channel
    // only notices a card that stopped answering once its progress check
    // runs, on the virtual clock.
    while (!done) {
        if (!nand->powered() && !pellix_channel_failed(l.s->dev))
            talvex::kern::clock_advance_us(PELLIX_PROGRESS_LIMIT_US + 1000000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    *ops = nand->nand_ops() - ops0;
    if (!nand->powered())
        how = stop::cut;
    if (how == stop::checkpoint && map_after)
        *map_after = w.map_before_checkpoint;
    else if (how == stop::finished && map_after)
        *map_after = map_of(l.map);
    copy_image(card_dir(*l.s), out.dir);
    out.map = l.s->map_records();
    return how;
}

// The next power-on after a stretch: recovers the log and checks it.
void recover_and_check(const image& img, const expectation& x, const std::string& what,
                       const std::map<uint64_t, uint64_t>* exact)
{
    life l(img);
    // Reads of a torn page go through the channel's read retry, whose waits
    // run on the clock: real time here.
    talvex::kern::clock_set_virtual(false);
    EXPECT_EQ(l.recover(), 0) << what;
    check_recovered(l, x, what);
    if (exact) {
        // Without a cut the rescan gives the map as it was, trims included.
        EXPECT_EQ(*exact, map_of(l.map)) << what << ": the rescan without a cut gives another map";
    }
}

struct temp_image : image {
    explicit temp_image(const char* what) { dir = temp_dir(what); }
    ~temp_image()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The cut points are dealt out to shards (every fourth to each), which the
// build registers as tests of their own so that they run side by side.
constexpr int SHARDS = 4;
class PowerCut : public ::testing::TestWithParam<int> {};

TEST_P(PowerCut, EveryCutPointRecoversAcknowledgedDataAndNothingElse)
{
    const bool long_sweep = std::getenv("TALVEX_POWERCUT_SWEEP") && std::string(std::getenv("TALVEX_POWERCUT_SWEEP")) == "long";
    const int steps = long_sweep ? 400 : 130;
    const int shard = GetParam();
    const uint32_t seed = 5;
    // The uncut run, stretch by stretch: each clean detach leaves the image
    // the next stretch (and every cut inside it) starts from.
    std::vector<std::unique_ptr<temp_image>> images;
    std::vector<segment> segs;
    {
        segment first;
        first.img = base_image();
        first.start.rng.seed(seed);
        first.start.data_seed = seed * 100000;
        segs.push_back(first);
    }
    uint64_t total = 0;
    for (;;) {
        segment& seg = segs.back();
        progress p = seg.start;
        images.push_back(std::make_unique<temp_image>("pcut-seg"));
        std::map<uint64_t, uint64_t> map_after;
        const stop how = run_stretch(seg, 0, steps, p, *images.back(), &seg.ops, &map_after);
        ASSERT_NE(how, stop::cut);
        total += seg.ops;
        if (how == stop::finished) {
            // A log that ends without a checkpoint and without a cut.
            recover_and_check(*images.back(), p.x, "no cut", &map_after);
            break;
        }
        segment next;
        next.img = *images.back();
        next.start = p;
        next.map = map_after;
        next.clean = true;
        segs.push_back(next);
    }
    std::printf("workload: %llu NAND operations in %zu stretches\n", static_cast<unsigned long long>(total),
                segs.size());
    ASSERT_GE(total, 300u);
    uint64_t from = 1;
    if (const char* only = std::getenv("TALVEX_POWERCUT_FROM"))
        from = std::strtoull(only, nullptr, 10);
    uint64_t to = total;
    if (const char* count = std::getenv("TALVEX_POWERCUT_COUNT"))
        to = std::min<uint64_t>(to, from + std::strtoull(count, nullptr, 10) - 1);
    // Every cut point of every stretch.
    uint64_t n = 0;
    for (const segment& seg : segs) {
        for (uint64_t k = 1; k <= seg.ops; k++) {
            if (++n < from || n > to || int((n - 1) % SHARDS) != shard)
                continue;
            SCOPED_TRACE(n);
            const std::string what = "cut " + std::to_string(n);
            progress p = seg.start;
            temp_image after("pcut-after");
            uint64_t ops = 0;
            EXPECT_EQ(run_stretch(seg, k, steps, p, after, &ops, nullptr), stop::cut) << what;
            recover_and_check(after, p.x, what, nullptr);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, PowerCut, ::testing::Range(0, SHARDS));

} // namespace
