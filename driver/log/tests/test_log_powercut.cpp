// Power cuts of the whole simulated card at the Nth NAND operation (programs
// and erases), for every N over a workload that writes (half the writes
// without a flush: acknowledged from the write buffer, durable once a later
// flush took them), overwrites and trims through the log, writes
// atomically, reclaims erase blocks (what keeps them alive written again,
// then the reclaim: erase notes, erase, LEB record), and detaches cleanly (a
// checkpoint, then an attach of the checkpoint) in between; the log keeps
// its trims (persistent trim: a trim note reaches flash before the range
// leaves the map). After each cut the card image is opened again and the log
// recovered; what each sector may hold is kept outside the system: every
// durable write reads back its data or a newer attempt's, sectors never
// written are unmapped, a sector reads as unmapped only when no durable
// write of it was acknowledged or a trim followed the last one, a sector
// trimmed with acknowledgement holds nothing older than the trim, an atomic
// write the cut interrupted is all there or not at all, and an erase block
// whose erase was under way (or done, its second note and LEB record not yet
// flushed) ends erased with the count that erase gives it.
//
// A cut does not replay the workload from the start: the uncut run keeps the
// card image and the workload's state after every clean detach, and each cut
// starts from the image before it. Pages a cut tore read as garbage.
//
// After each recovery the chain, the erased list, the valid counts and the
// erase counts are checked too, the recovery itself is cut at its own
// operations and recovered again, and a second life follows: durable
// writes, an unclean end, the recovery and every check again. The sweep
// empties erase blocks through the groomer's reclaim.
//
// CI tries a share of the cut points drawn with a seed (TALVEX_POWERCUT_SEED)
// and one point of each activity of the workload (a flushed and a buffered
// write, an atomic write, a trim, a checkpoint, the rewrite before a
// reclaim, each operation of a reclaim and the program after it that takes
// its second erase note and LEB record), and cuts each of their recoveries
// at one operation drawn from it;
// TALVEX_POWERCUT_SWEEP=full tries every cut point and every operation of
// every recovery, =long the same over a longer workload;
// TALVEX_POWERCUT_FROM and TALVEX_POWERCUT_COUNT pick a stretch of cut
// points (numbered over the whole workload); TALVEX_POWERCUT_RECOVERY_CUTS=one
// cuts every recovery at one drawn operation in those runs too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/channel/channel.h"
#include "driver/channel/geometry.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/tests/rig/card_image.h"
#include "driver/tests/rig/log_sim.h"
#include "driver/tests/rig/nand_side.h"
#include "driver/channel/worker.h"
#include "driver/groomer/vkl_groom_engine.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/log/vkl_checkpoint.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_logfile.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_recover.h"
#include "driver/log/vkl_vbm.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_param.h"
#include "os/kernel/clock.h"
#include "driver/log/vkl_records.h"
#include "sim/nand/channel.h"

namespace fs = std::filesystem;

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
    bool erase_may_not_have_begun = false;  // its erase note may not have reached flash
    // The erase is done; its second note and LEB record wait in the write
    // buffer for the next flush.
    bool erase_done = false;
};

// Where the workload stands: what it did, and what it does next.
struct progress {
    expectation x;
    std::mt19937 rng;
    uint32_t data_seed = 0;
    int step = 0;
    std::vector<uint64_t> notes;  // where the trim notes went
    // Events of runs written without a flush (sector, event): acknowledged
    // once a later durable append, which flushes all before it, completed.
    std::vector<std::pair<uint64_t, size_t>> unflushed;
};

// What the workload was doing at a NAND operation of the uncut run: the CI
// share tries a point of each (and of each operation of a reclaim).
enum activity : uint8_t { W_DURABLE, W_BUFFERED, ATOMIC, TRIM, CHECKPOINT, REWRITE, RECLAIM, AFTER_RECLAIM };
using activity_marks = std::vector<std::pair<uint64_t, uint8_t>>;  // (operations before it, activity)

std::string temp_dir(const char* what) { return card_image_temp_dir(what); }

void copy_image(const std::string& from, const std::string& to) { card_image_copy(from, to); }

// The contents of every run the workload writes (runs are at most 40 sectors).
const std::vector<uint8_t>& pattern(uint32_t seed)
{
    static std::map<uint32_t, std::vector<uint8_t>> cache;
    auto it = cache.find(seed);
    if (it == cache.end()) it = cache.emplace(seed, test_pattern(size_t(512) * 40, seed)).first;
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
    vkl_mdtree_range_callbacks cb{[](lrbtree_range* r, void* ctx, uint64_t position, lrbtree_entry_rec*) {
                                      for (uint64_t k = 0; k < r->length; k++)
                                          (*static_cast<std::map<uint64_t, uint64_t>*>(ctx))[r->first + k] =
                                              position + k;
                                      return 0;
                                  },
                                  nullptr, nullptr};
    EXPECT_EQ(vkl_mdtree_enumerate(map, {0, LBAS}, &cb, &got, 0), 0);
    return got;
}

// The variant under test: a log without persistent trim and atomic writes
// (its rescan goes through the closing indexes; the workload then neither
// trims nor writes atomically).
bool g_plain = false;
// What a test does to the card before a life attaches (faults to inject).
std::function<void(log_sim&)> g_before_attach;
// Whether the workload empties erase blocks through the groomer's own
// reclaim (else through the same steps written out here, in the order the
// first erase note, the erase and the LEB record make).
bool g_real_reclaim = false;
// Set: each recovery is cut at one of its operations drawn from it, not
// at every one.
std::mt19937_64* g_recovery_draw = nullptr;

// The log's own reclaim for one test; the model's switches go back to their
// defaults when it ends, whatever the test set.
struct real_reclaim_model {
    real_reclaim_model() { g_real_reclaim = true; }
    ~real_reclaim_model()
    {
        g_real_reclaim = false;
        g_plain = false;
        g_recovery_draw = nullptr;
    }
    real_reclaim_model(const real_reclaim_model&) = delete;
    real_reclaim_model& operator=(const real_reclaim_model&) = delete;
};

// One life of the log on a card: attach, map, recovery.
struct life {
    explicit life(const image& img)
    {
        const std::string from = img.dir;
        cfg.prepare = [from](const std::string& dir) { copy_image(from, dir); };
        s = std::make_unique<log_sim>(PAGES, 1, &cfg);
        s->params.rescan_level = 1;  // rescans go through the closing indexes
        s->params.atomic_writes = g_plain ? 0 : 1;
        s->params.persistent_trim = g_plain ? 0 : 1;
        s->restore_map(img.map);
        read_erased_first_pages();
        if (g_before_attach) g_before_attach(*s);
        // What the card start does once the map is loaded: every EB's erase
        // count from its opener (the recovery finds those of erased EBs
        // only; a chain EB's count is its opener's).
        EXPECT_EQ(vkl_erase_count_recover(s->dev), 0);
        attach();
    }
    ~life()
    {
        detach();
        s.reset();
    }
    // What the card start's scan does with the map loaded: an EB the map
    // says erased (no layout tag: an erase resets it when issued) has its
    // first page read, and one that does not read is marked so (its opener
    // then counts as unreadable). The map kept with an image is the one in
    // memory at the cut, which an erase the cut interrupted had reset.
    void read_erased_first_pages()
    {
        nand_dev* dev = s->dev;
        std::unique_ptr<uint8_t, void (*)(void*)> chunk(
            static_cast<uint8_t*>(kvkl_malloc(dev->page_size, KVKL_TAG_VALUE)), kvkl_free);
        for (uint32_t e = 0; e < dev->num_erase_blocks; e++) {
            pellix_lebmap_leb_record* r = const_cast<pellix_lebmap_leb_record*>(pellix_leb_record(dev, e));
            if (!r || r->tag != 0 || r->role != PELLIX_LEB_ROLE_DATA || pellix_leb_is_map_copy(dev, e)) continue;
            const int rc = varkel_sync_read(dev, pellix_addr_make(e, 0), chunk.get(), dev->ecc_chunk_size,
                                            PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE | PELLIX_RF_NO_RETRY);
            if (rc < 0 && rc != PELLIX_EUECC_BMOK) r->flags |= PELLIX_LEB_FLAG_MAC_UNREADABLE;
        }
    }
    void attach()
    {
        s->attach();
        // As the attach takes it from reading the openers.
        for (uint32_t e = s->log.first_eb; e < uint32_t(s->log.first_eb) + s->log.eb_count; e++)
            if (s->func(uint16_t(e)) == VKL_LEB_FUNC_CORRUPT) s->log.params.corrupt_ebs++;
        EXPECT_EQ(vkl_mdtree_create(&map, &s->log, LBAS, LBAS), 0);
        vkl_mdtree_set_invalidate(map, vkl_bdev_invalidate_packets, nullptr);
        target = {&s->log, map};
        s->log.map = map;
        log_sim_read_map = map;
        log_sim_read_chan = s->ac;
        s->dev->attach_state = 2;
        // The bitmap images' bookkeeping, as the block device's attach starts it.
        vkl_vbm_persist_init(&s->log);
        EXPECT_EQ(vkl_vbm_persist_start(&s->log), 0);
    }
    void detach()
    {
        vkl_vbm_persist_free_requests(&s->log);
        log_sim_read_map = nullptr;
        s->log.map = nullptr;
        if (map) vkl_mdtree_destroy(map);
        map = nullptr;
        s->drop();
    }
    // The attach's recovery; an unfinished atomic write's enumeration range
    // goes into the log as the block device's attach writes it.
    int recover(uint32_t flags = 0)
    {
        int r = vkl_log_recover(&target, flags);
        if (!r) kvkl_state_set(&s->log.state, VKL_LOG_RUNNING, 0);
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
    activity_marks* marks = nullptr;  // the uncut run's

    void mark(uint8_t what)
    {
        if (marks) marks->push_back({nand_of(*l.s)->nand_ops(), what});
    }

    // A durable append completed: everything written before it is on flash.
    void flushed()
    {
        for (auto [lba, i] : p.unflushed) p.x.sectors[lba][i].acked = true;
        p.unflushed.clear();
        if (p.x.erase_done) {
            p.x.erasing_eb = -1;
            p.x.erase_done = false;
        }
    }

    // A write; without `durable` acknowledged while it may still sit in the
    // card's write buffer (durable once a later flush took it).
    int write(uint64_t lba, uint32_t n, uint32_t data_seed, bool durable = true)
    {
        log_sim& s = *l.s;
        for (uint32_t k = 0; k < n; k++) p.x.sectors[lba + k].push_back({data_seed, k, false, false});
        uint64_t at = 0;
        int r = s.try_append_data(lba, n, data_seed, durable, &at);
        if (!r) r = map_run(lba, n, at);
        if (r) return r;
        if (!durable) {
            for (uint32_t k = 0; k < n; k++) p.unflushed.push_back({lba + k, p.x.sectors[lba + k].size() - 1});
            return 0;
        }
        flushed();
        for (uint32_t k = 0; k < n; k++) p.x.sectors[lba + k].back().acked = true;
        return 0;
    }

    // An atomic write: its packets but the last carry the atomic-write bit;
    // the last (its own request) closes it. Mapped once it is all on flash.
    int atomic_write(uint64_t lba, uint32_t n, uint32_t data_seed)
    {
        log_sim& s = *l.s;
        const int32_t id = p.x.atomics++;
        const uint32_t closer_seed = data_seed + 50000000;
        for (uint32_t k = 0; k + 1 < n; k++) p.x.sectors[lba + k].push_back({data_seed, k, false, false, id});
        p.x.sectors[lba + n - 1].push_back({closer_seed, 0, false, false, id});
        uint64_t at = 0, last = 0;
        int r = s.try_append_data(lba, n - 1, data_seed, true, &at, VKL_OP_DATA | VKL_OP_ATOMIC_MORE);
        if (!r) {
            flushed();
            r = s.try_append_data(lba + n - 1, 1, closer_seed, true, &last);
        }
        if (!r) r = map_run(lba, n - 1, at);
        if (!r) r = map_run(lba + n - 1, 1, last);
        if (r) return r;
        for (uint32_t k = 0; k < n; k++) p.x.sectors[lba + k].back().acked = true;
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
            if (!r) r = vkl_vbm_mark_range(&s.log, 1, eb, packet, k);
            if (r) return r;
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
        for (uint32_t k = 0; k < n; k++) p.x.sectors[lba + k].push_back({0, 0, false, true});
        uint8_t rec[sizeof(vkl_trim_note) + sizeof(vkl_trim_entry)] = {};
        vkl_trim_note note{};
        note.hdr = vkl_packet_header_make(VKL_OP_SYSTEM, VKL_SYSLBA_TRIM_NOTE_BASE);
        note.entry_count = 1;
        vkl_record_encode_kind(VKL_REC_TRIM_NOTE, rec, &note);
        const uint64_t entry[3] = {n, lba, 0};  // sectors, first LBA, the note's own key
        for (int w = 0; w < 3; w++)
            for (int b = 0; b < 8; b++) rec[sizeof note + 8 * w + b] = uint8_t(entry[w] >> (8 * b));
        uint64_t at = 0;
        int r = varkel_sync_append(&l.s->dev, rec, sizeof rec, VARKEL_SYNC_DURABLE, &at, nullptr);
        if (r) return r;
        flushed();
        p.notes.push_back(at);
        int64_t changed = 0;
        r = vkl_mdtree_update(l.map, {lba, n}, 0, ~0ull, &changed, nullptr);
        if (r) return r;
        // The note's packet counts while it trimmed something.
        log_sim& s = *l.s;
        const uint32_t packet = (pellix_addr_offset(at) - s.log.geometry.opener_bytes) / s.log.geometry.packet_bytes;
        if (changed && (r = vkl_vbm_mark_range(&s.log, 1, uint16_t(pellix_addr_leb(at)), packet, 1))) return r;
        for (uint32_t k = 0; k < n; k++) p.x.sectors[lba + k].back().acked = true;
        return 0;
    }

    // The groomer keeps the log short: reclaims from the head while the
    // chain is long.
    int groom()
    {
        for (int i = 0; i < 4 && l.s->log.chain_len > 4; i++)
            if (int r = reclaim()) return r;
        return 0;
    }

    // What keeps the head EB alive is written again (as a user would
    // overwrite it), in runs of consecutive sectors, and the LEB records it
    // holds too. Another EB only when it holds no trim note (such a note
    // may trim data of EBs before it).
    int empty_head() { return empty_eb(l.s->log.head_eb); }
    // Overwrites one range until the chain holds five EBs, then empties the
    // head: returns it (still in the chain, no packet of it valid), or
    // 0xFFFF where that did not come about.
    uint16_t emptied_head_of_five()
    {
        log_sim& s = *l.s;
        for (int i = 0; i < 400 && s.log.chain_len < 5; i++)
            if (write(0, 40, ++p.data_seed)) return 0xFFFF;
        const uint16_t head = s.log.head_eb;
        if (s.log.chain_len < 5 || empty_head() || s.log.head_eb != head || s.ebs[head].valid_packets) return 0xFFFF;
        return head;
    }
    int empty_eb(uint16_t e)
    {
        log_sim& s = *l.s;
        vkl_log* log = &s.log;
        std::vector<uint64_t> lbas;
        for (auto& [lba, pos] : map_of(l.map)) {
            uint16_t at;
            uint32_t packet;
            if (vkl_log_position_split(log->positions_per_eb, pos, &at, &packet) && at == e) lbas.push_back(lba);
        }
        for (size_t i = 0; i < lbas.size();) {
            size_t j = i + 1;
            while (j < lbas.size() && lbas[j] == lbas[j - 1] + 1 && j - i < 40) j++;
            if (int r = write(lbas[i], uint32_t(j - i), ++p.data_seed)) return r;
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
                if (int r = vkl_write_leb_record(&s.dev, x, 1, VARKEL_SYNC_DURABLE)) return r;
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
            const uint32_t packet = (pellix_addr_offset(at) - log->geometry.opener_bytes) / log->geometry.packet_bytes;
            if (vkl_vbm_test(log->vbm, vkl_vbm_bit(log, e, packet))) vkl_vbm_mark_range(log, 0, e, packet, 1);
            p.notes.erase(p.notes.begin() + long(i));
        }
        return 0;
    }

    // What the groomer's reclaim does with an erase block whose data is all
    // overwritten.
    int reclaim()
    {
        log_sim& s = *l.s;
        vkl_log* log = &s.log;
        const uint16_t e = log->head_eb;
        if (e == 0xFFFF || e == log->tail_eb || log->chain_len < 3) return 0;
        if (s.ebs[e].valid_packets) {
            mark(REWRITE);
            if (int r = empty_head()) return r;
            if (s.ebs[e].valid_packets || log->head_eb != e) return 0;
        }
        pellix_eb_info* ebi = pellix_eb_info_get(s.dev, e);
        const uint32_t before = ebi->erase_count;
        if (g_real_reclaim) {
            // The groomer's reclaim itself: unlink, first erase note, bitmap
            // image reset, erase, second erase note, LEB record, erased list.
            // A cut before its first note is on flash leaves the EB in the
            // chain as it was.
            p.x.erasing_eb = e;
            p.x.erase_count_before = before;
            p.x.erase_may_not_have_begun = true;
            p.x.erase_done = false;
            mark(RECLAIM);
            int r = vkl_leb_reclaim(log, e);
            if (!r && pellix_channel_failed(s.dev)) r = -EIO;
            if (r) return r;
            mark(AFTER_RECLAIM);
            // Its first note was durable; its second note and LEB record
            // reach flash with the next flush: until then the EB is checked
            // as one whose erase was done.
            flushed();
            p.x.erasing_eb = e;
            p.x.erase_may_not_have_begun = false;
            p.x.erase_done = true;
            return 0;
        }
        // Named in openers once its note has its place in the log.
        int r = vkl_write_erase_note(&s.dev, e, 1, VARKEL_SYNC_DURABLE);
        if (r) return r;
        log->erasing_eb = e;
        flushed();
        p.x.erasing_eb = e;
        p.x.erase_count_before = before;
        vkl_vbm_persist_remove_eb(log, e, 0);
        if ((r = vkl_log_unlink_eb(log, e))) return r;
        uint8_t status[PELLIX_PAD_MASK_BYTES] = {};
        if ((r = varkel_sync_erase(s.dev, e, status, 0))) return r;
        kvkl_state_set(&s.ebs[e].func_state, VKL_LEB_FUNC_ERASED, 0);
        if ((r = vkl_write_leb_record(&s.dev, e, 1, VARKEL_SYNC_DURABLE))) return r;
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
        if (r) return r;
        // A cut after the trailer (in the close of its EB) ends this life.
        if (pellix_channel_failed(l.s->dev)) return -EIO;
        flushed();
        return 0;
    }

    stop run()
    {
        while (p.step < steps) {
            p.step++;
            int r = 0;
            const uint32_t pick = p.rng() % 100;
            if (pick < 3) {
                mark(CHECKPOINT);
                if ((r = checkpoint()) == 0) return stop::checkpoint;
            } else if (pick < 12) {
                r = groom();
            } else if (pick < 22 && !g_plain) {
                mark(TRIM);
                r = trim(p.rng() % (LBAS - 60), 1 + p.rng() % 40);
            } else if (pick < 32 && !g_plain) {
                mark(ATOMIC);
                const uint64_t lba = p.rng() % (LBAS - 60);
                r = atomic_write(lba, 2 + p.rng() % 39, ++p.data_seed);
            } else {
                // Half the writes are not flushed: pages fill before they
                // are programmed, packets run into pages a cut leaves torn
                // or unprogrammed.
                const uint64_t lba = p.rng() % (LBAS - 60);
                const uint32_t n = 1 + p.rng() % 40;
                const bool durable = p.rng() % 2 == 0;
                mark(durable ? W_DURABLE : W_BUFFERED);
                r = write(lba, n, ++p.data_seed, durable);
            }
            if (r) return stop::cut;
        }
        // The end of the run flushes what is still buffered.
        if (!p.unflushed.empty()) {
            mark(W_DURABLE);
            if (write(p.rng() % (LBAS - 60), 1, ++p.data_seed)) return stop::cut;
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
        if (!img.dir.empty()) fs::remove_all(img.dir, ec);
    }
};

const image& base_image()
{
    static image_dir_guard guard;
    image& base = guard.img;
    if (!base.dir.empty()) return base;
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
    activity_marks marks;  // of the uncut run, by operation of the stretch
};

struct temp_image : image {
    explicit temp_image(const char* what) { dir = temp_dir(what); }
    ~temp_image()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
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
                if (events[i].acked) last_trim_acked = int(i);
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
            if (events[i].trim) continue;
            const std::vector<uint8_t>& pat = pattern(events[i].seed);
            const size_t at = size_t(512) * events[i].index;
            if (pat.size() >= at + 512 && std::equal(pat.begin() + at, pat.begin() + at + 512, bytes.begin() + 8))
                which = int(i);
        }
        EXPECT_GE(which, 0) << what << ": sector " << lba << " holds data never written there";
        EXPECT_GE(which, last_acked) << what << ": sector " << lba << " went back to older data";
        EXPECT_GT(which, last_trim_acked) << what << ": trimmed sector " << lba << " came back";
        if (which >= 0 && events[size_t(which)].atomic >= 0) atomic_seen[events[size_t(which)].atomic]++;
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
        if (x.erase_may_not_have_begun && s.ebs[e].member == VKL_EB_IN_CHAIN) {
            EXPECT_EQ(pellix_eb_info_get(s.dev, e)->erase_count, x.erase_count_before) << what << ": EB " << e;
        } else if (x.erase_done && s.func(e) != VKL_LEB_FUNC_ERASED && s.ebs[e].member == VKL_EB_IN_CHAIN) {
            // Taken again for appends since its erase.
        } else {
            EXPECT_EQ(s.func(e), VKL_LEB_FUNC_ERASED) << what << ": EB " << e;
            EXPECT_EQ(pellix_eb_info_get(s.dev, e)->erase_count, x.erase_count_before + 1) << what;
        }
    }
    EXPECT_EQ(s.log.params.corrupt_ebs, 0u) << what;
}

// Runs one stretch of the workload from its image, with the card's power
// cut at the stretch's operation `cut` (0: never). Returns whether the cut
// happened; `out` gets the image the stretch left, `ops` the operations it
// made and `p` where the workload stands.
stop run_stretch(const segment& seg, uint64_t cut, int steps, progress& p, image& out, uint64_t* ops,
                 std::map<uint64_t, uint64_t>* map_after, activity_marks* marks = nullptr)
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
    workload w{l, p, steps, {}, marks};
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
    if (marks)
        for (auto& m : *marks) m.first -= ops0;
    if (!nand->powered()) how = stop::cut;
    if (how == stop::checkpoint && map_after)
        *map_after = w.map_before_checkpoint;
    else if (how == stop::finished && map_after)
        *map_after = map_of(l.map);
    copy_image(card_dir(*l.s), out.dir);
    out.map = l.s->map_records();
    return how;
}

// What a recovery must leave besides the map: a chain walked from head to
// tail as long as it counts, an erased list without loop or repeat holding
// every erased EB outside the chain once, each EB's valid count equal to its
// bits in the bitmap, every mapped packet (user and system addresses) valid,
// and every erased EB with a known erase count.
void check_lists(life& l, const std::string& what)
{
    log_sim& s = *l.s;
    vkl_log* log = &s.log;
    const uint32_t first = log->first_eb, end = first + log->eb_count;
    std::vector<int> seen(s.dev->num_erase_blocks, 0);
    uint32_t n = 0;
    uint16_t prev = 0xFFFF;
    for (uint16_t e = log->head_eb; e != 0xFFFF && n <= log->eb_count; e = s.ebs[e].next, n++) {
        ASSERT_LT(e, s.dev->num_erase_blocks) << what;
        EXPECT_EQ(seen[e]++, 0) << what << ": EB " << e << " twice in the chain";
        EXPECT_EQ(s.ebs[e].member, VKL_EB_IN_CHAIN) << what << ": EB " << e;
        EXPECT_EQ(s.ebs[e].prev, prev) << what << ": chain link before EB " << e;
        prev = e;
        if (e == log->tail_eb) break;
    }
    EXPECT_EQ(prev, log->tail_eb) << what << ": the chain does not end at its tail";
    EXPECT_EQ(log->head_eb == 0xFFFF ? 0u : n + 1, log->chain_len) << what << ": chain length";
    uint32_t erased = 0;
    for (uint32_t e = first; e < end; e++)
        if (s.func(uint16_t(e)) == VKL_LEB_FUNC_ERASED) {
            erased++;
            EXPECT_NE(pellix_eb_info_get(s.dev, e)->erase_count, ~0u) << what << ": erased EB " << e << " has no count";
        }
    n = 0;
    prev = 0xFFFF;
    for (uint16_t e = log->erased_head; e != 0xFFFF && n <= log->eb_count; e = s.ebs[e].next, n++) {
        ASSERT_LT(e, s.dev->num_erase_blocks) << what;
        EXPECT_EQ(seen[e]++, 0) << what << ": EB " << e << " twice in the lists";
        EXPECT_EQ(s.func(e), VKL_LEB_FUNC_ERASED) << what << ": EB " << e << " in the erased list";
        EXPECT_EQ(s.ebs[e].member, VKL_EB_IN_ERASED) << what << ": EB " << e;
        EXPECT_EQ(s.ebs[e].prev, prev) << what << ": erased-list link before EB " << e;
        prev = e;
    }
    EXPECT_EQ(prev, log->erased_tail) << what << ": the erased list does not end at its tail";
    EXPECT_EQ(n, log->erased_count) << what << ": erased list walked";
    EXPECT_EQ(erased, log->erased_count) << what << ": erased EBs counted";
    // Valid counts, the bitmap and the map's references.
    std::map<uint16_t, uint32_t> refs;
    std::set<std::pair<uint16_t, uint32_t>> mapped;
    vkl_mdtree_range_callbacks cb{[](lrbtree_range* r, void* ctx, uint64_t position, lrbtree_entry_rec*) {
                                      auto* v = static_cast<std::vector<uint64_t>*>(ctx);
                                      for (uint64_t k = 0; k < r->length; k++) v->push_back(position + k);
                                      return 0;
                                  },
                                  nullptr, nullptr};
    std::vector<uint64_t> positions;
    for (uint32_t i = 0; i < l.map->nsub; i++)
        EXPECT_EQ(vkl_mdtree_enumerate(l.map, {l.map->sub[i].first, l.map->sub[i].end - l.map->sub[i].first}, &cb,
                                       &positions, 0),
                  0);
    for (uint64_t pos : positions) {
        uint16_t eb;
        uint32_t packet;
        if (!vkl_log_position_split(log->positions_per_eb, pos, &eb, &packet)) {
            ADD_FAILURE() << what << ": a mapped position names no packet";
            continue;
        }
        EXPECT_TRUE(mapped.insert({eb, packet}).second)
            << what << ": packet " << eb << ":" << packet << " mapped twice";
        EXPECT_TRUE(vkl_vbm_test(log->vbm, vkl_vbm_bit(log, eb, packet)))
            << what << ": mapped packet " << eb << ":" << packet << " not valid in the bitmap";
        refs[eb]++;
    }
    for (uint32_t e = first; e < end; e++) {
        uint32_t bits = 0;
        if (s.ebs[e].member == VKL_EB_IN_CHAIN)
            for (uint32_t k = 0; k < vkl_log_eb_packets(log, uint16_t(e)); k++)
                bits += vkl_vbm_test(log->vbm, vkl_vbm_bit(log, uint16_t(e), k)) ? 1 : 0;
        EXPECT_EQ(s.ebs[e].valid_packets, bits) << what << ": EB " << e << " valid count against its bits";
        EXPECT_GE(s.ebs[e].valid_packets, refs[uint16_t(e)]) << what << ": EB " << e << " counts fewer than the map";
    }
}

// Durable writes through the write path of a life that then ends without a
// checkpoint: the acknowledged ones are in the expectation.
void write_some(life& l, progress& p, int runs)
{
    workload w{l, p, 0, {}};
    for (int i = 0; i < runs; i++) {
        const uint64_t lba = p.rng() % (LBAS - 60);
        ASSERT_EQ(w.write(lba, 1 + p.rng() % 40, ++p.data_seed), 0) << "a write after the recovery";
    }
}

// The next power-on after a stretch: recovers the log and checks it; then a
// second life: durable writes, an unclean end, the recovery again.
void cut_during(life& l, uint64_t cut, const std::function<void()>& work, image& out);

void recover_and_check(const image& img, const progress& at, const std::string& what,
                       const std::map<uint64_t, uint64_t>* exact, bool second_life = true)
{
    temp_image after("pcut-second");
    progress p = at;
    uint64_t recovery_ops = 0;
    {
        life l(img);
        // Reads of a torn page go through the channel's read retry, whose
        // waits run on the clock: real time here.
        talvex::kern::clock_set_virtual(false);
        const uint64_t ops0 = nand_of(*l.s)->nand_ops();
        const int r = l.recover();
        recovery_ops = nand_of(*l.s)->nand_ops() - ops0;
        EXPECT_EQ(r, 0) << what;
        if (r) return;
        check_recovered(l, p.x, what);
        check_lists(l, what);
        if (exact) {
            // Without a cut the rescan gives the map as it was, trims included.
            EXPECT_EQ(*exact, map_of(l.map)) << what << ": the rescan without a cut gives another map";
        }
        if (!second_life || ::testing::Test::HasFailure()) return;
        // A cut inside the recovery's own erases and writes: the next one
        // recovers the same. Each of its operations, or (the sweep's CI
        // share) one drawn.
        uint64_t first_k = 1, last_k = recovery_ops;
        if (g_recovery_draw && recovery_ops) {
            first_k = last_k = 1 + (*g_recovery_draw)() % recovery_ops;
        }
        for (uint64_t k = first_k; k <= last_k; k++) {
            temp_image cut("pcut-in-recovery");
            {
                life c(img);
                talvex::kern::clock_set_virtual(false);
                cut_during(
                    c, k, [&] { c.recover(); }, cut);
            }
            recover_and_check(cut, at, what + ", recovery cut at its operation " + std::to_string(k), exact, false);
        }
        // The reclaim under way was finished by the recovery; writes still
        // buffered at the cut are on flash or gone, never acknowledged.
        p.x.erasing_eb = -1;
        p.x.erase_may_not_have_begun = false;
        p.x.erase_done = false;
        p.unflushed.clear();
        write_some(l, p, 3);
        copy_image(card_dir(*l.s), after.dir);
        after.map = l.s->map_records();
    }
    life l(after);
    talvex::kern::clock_set_virtual(false);
    const int r = l.recover();
    EXPECT_EQ(r, 0) << what << ", second life";
    if (r) return;
    check_recovered(l, p.x, what + ", second life");
    check_lists(l, what + ", second life");
}

// The cut points are dealt out to shards (every fourth to each), which the
// build registers as tests of their own so that they run side by side.
constexpr int SHARDS = 4;
// The share of cut points CI tries: each point costs a recovery, a cut
// recovery, its recovery and a second life (a few card lives each).
constexpr uint32_t CI_SHARE_PERCENT = 5;
// The variants (0: persistent trim and atomic writes, 1: neither) and their
// shares in CI.
constexpr uint32_t CI_PLAIN_SHARE_PERCENT = 2;
class PowerCut : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(PowerCut, EveryCutPointRecoversAcknowledgedDataAndNothingElse)
{
    const std::string sweep = std::getenv("TALVEX_POWERCUT_SWEEP") ? std::getenv("TALVEX_POWERCUT_SWEEP") : "";
    const bool long_sweep = sweep == "long";
    const bool every = long_sweep || sweep == "full";
    const int steps = long_sweep ? 600 : 130;
    const int shard = std::get<1>(GetParam());
    g_plain = std::get<0>(GetParam()) == 1;
    const real_reclaim_model model_for_this_test;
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
        const stop how = run_stretch(seg, 0, steps, p, *images.back(), &seg.ops, &map_after, &seg.marks);
        ASSERT_NE(how, stop::cut);
        total += seg.ops;
        if (how == stop::finished) {
            // A log that ends without a checkpoint and without a cut.
            recover_and_check(*images.back(), p, "no cut", &map_after);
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
    ASSERT_GE(total, 50u);
    uint64_t from = 1;
    if (const char* only = std::getenv("TALVEX_POWERCUT_FROM")) from = std::strtoull(only, nullptr, 10);
    uint64_t to = total;
    if (const char* count = std::getenv("TALVEX_POWERCUT_COUNT"))
        to = std::min<uint64_t>(to, from + std::strtoull(count, nullptr, 10) - 1);
    // Every cut point of every stretch by option; in CI a share drawn with
    // a seed (TALVEX_POWERCUT_SEED picks another draw).
    uint32_t share = every ? 100 : g_plain ? CI_PLAIN_SHARE_PERCENT : CI_SHARE_PERCENT;
    uint64_t sample_seed = 1;
    if (const char* v = std::getenv("TALVEX_POWERCUT_SEED")) sample_seed = std::strtoull(v, nullptr, 10);
    std::mt19937_64 sample(sample_seed);
    std::mt19937_64 recovery_draw(sample_seed + 1000);
    // Besides the drawn share, CI tries one point of each activity of the
    // workload (a buffered and a durable write, an atomic write, a trim, a
    // checkpoint, the rewrite before a reclaim, each operation of a reclaim:
    // its first erase note, its erase, and the program after it that takes
    // its second note and LEB record), drawn with the same seed.
    std::set<uint64_t> strata_points;
    if (!every) {
        std::map<uint32_t, std::vector<uint64_t>> strata;
        uint64_t base = 0;
        for (const segment& seg : segs) {
            for (size_t i = 0; i < seg.marks.size(); i++) {
                const uint64_t from = seg.marks[i].first;
                const uint64_t to = i + 1 < seg.marks.size() ? seg.marks[i + 1].first : seg.ops;
                const uint8_t what = seg.marks[i].second;
                // The operation after a reclaim, whatever the workload does next.
                if (what == AFTER_RECLAIM) {
                    if (from < seg.ops) strata[what].push_back(base + from + 1);
                    continue;
                }
                for (uint64_t k = from + 1; k <= to; k++)
                    strata[what == RECLAIM ? RECLAIM * 16u + uint32_t(std::min<uint64_t>(k - from, 15)) : what]
                        .push_back(base + k);
            }
            base += seg.ops;
        }
        std::mt19937_64 pick(sample_seed + 2000);
        for (auto& [what, points] : strata) strata_points.insert(points[pick() % points.size()]);
    }
    const char* recovery_cuts = std::getenv("TALVEX_POWERCUT_RECOVERY_CUTS");
    if (!every || (recovery_cuts && std::string(recovery_cuts) == "one")) g_recovery_draw = &recovery_draw;
    uint64_t n = 0, tried = 0, failed = 0;
    for (const segment& seg : segs) {
        for (uint64_t k = 1; k <= seg.ops; k++) {
            const bool drawn = sample() % 100 < share || strata_points.count(n + 1);
            if (++n < from || n > to || int((n - 1) % SHARDS) != shard || !drawn) continue;
            tried++;
            SCOPED_TRACE(n);
            const std::string what = "cut " + std::to_string(n);
            progress p = seg.start;
            temp_image after("pcut-after");
            uint64_t ops = 0;
            EXPECT_EQ(run_stretch(seg, k, steps, p, after, &ops, nullptr), stop::cut) << what;
            const int parts = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
            recover_and_check(after, p, what, nullptr);
            // CI stops at the first failing point; a long run goes on and
            // counts them.
            if (::testing::Test::HasFailure() && !every) return;
            if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != parts) {
                failed++;
                std::printf("cut %llu failed\n", static_cast<unsigned long long>(n));
                std::fflush(stdout);
            }
        }
    }
    std::printf("%s shard %d: %llu cut points of %llu (seed %llu, %u%% drawn and %zu one per activity), %llu failed\n",
                g_plain ? "plain" : "trim+atomic", shard, static_cast<unsigned long long>(tried),
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(sample_seed), share,
                strata_points.size(), static_cast<unsigned long long>(failed));
}

INSTANTIATE_TEST_SUITE_P(Shards, PowerCut, ::testing::Combine(::testing::Range(0, 2), ::testing::Range(0, SHARDS)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& i) {
                             return std::string(std::get<0>(i.param) ? "Plain" : "TrimAtomic") +
                                    std::to_string(std::get<1>(i.param));
                         });

// ---- single cuts that once lost data or the card ----------------------------------------------

// Runs `work` on a life with the card's power cut at its `cut`-th NAND
// operation from now, and keeps the image the cut leaves in `out`.
void cut_during(life& l, uint64_t cut, const std::function<void()>& work, image& out)
{
    auto* nand = nand_of(*l.s);
    nand->faults().cut_at_op = nand->nand_ops() + cut;
    std::atomic<bool> done{false};
    std::thread t([&] {
        work();
        done = true;
    });
    while (!done) {
        if (!nand->powered() && !pellix_channel_failed(l.s->dev))
            talvex::kern::clock_advance_us(PELLIX_PROGRESS_LIMIT_US + 1000000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    EXPECT_FALSE(nand->powered());
    copy_image(card_dir(*l.s), out.dir);
    out.map = l.s->map_records();
}

// Overwrites of one range until the head holds nothing valid, then its
// reclaim, cut at the `cut`th program or erase: the cut card into `out`.
void cut_a_reclaim(progress& p, uint64_t cut, image& out)
{
    life l(base_image());
    ASSERT_EQ(l.recover(), 0);
    workload w{l, p, 0, {}};
    while (l.s->log.chain_len < 5) ASSERT_EQ(w.write(0, 40, ++p.data_seed), 0);
    ASSERT_EQ(l.s->ebs[l.s->log.head_eb].valid_packets, 0u);
    cut_during(
        l, cut, [&] { EXPECT_NE(w.reclaim(), 0); }, out);
    ASSERT_GE(p.x.erasing_eb, 0);
}

// A life from the base image with a few durable runs written.
progress started(uint32_t seed)
{
    progress p;
    p.rng.seed(seed);
    p.data_seed = seed * 100000;
    return p;
}

// A page torn by one cut ends its EB's part of the log at every later attach:
// the second unclean end after it (with data written in between) still
// attaches with everything acknowledged.
TEST(SingleCut, APageTornByOneCutStaysTheEndOfItsEbThroughTheNextUncleanEnd)
{
    for (uint32_t runs : {3u, 9u}) {
        SCOPED_TRACE(runs);
        progress p = started(11 + runs);
        temp_image torn("pcut-torn");
        {
            life l(base_image());
            ASSERT_EQ(l.recover(), 0);
            write_some(l, p, int(runs));
            workload w{l, p, 0, {}};
            // The next program tears: the page holding this run.
            cut_during(
                l, 1, [&] { EXPECT_NE(w.write(5, 3, ++p.data_seed), 0); }, torn);
        }
        recover_and_check(torn, p, "torn page", nullptr, true);
    }
}

// Runs written without a flush fill the open page; a durable run then
// crosses into the next page and the cut tears that page's program, or
// comes before it (the page stays erased). The packet that begins on the
// programmed page and ends on the other never reached flash whole: the
// recovery leaves it out (mapped, its read failed, or it read the new
// header with erased flash for the rest of its sector), and the second
// unclean end after it keeps that.
TEST(SingleCut, APacketRunningIntoAPageTheCutLeftWithoutDataIsNotMapped)
{
    using talvex::sim::nand::CutInFlight;
    for (CutInFlight how : {CutInFlight::torn, CutInFlight::clean}) {
        SCOPED_TRACE(how == CutInFlight::torn ? "torn" : "never programmed");
        progress p = started(51);
        temp_image cut("pcut-straddle");
        {
            life l(base_image());
            ASSERT_EQ(l.recover(), 0);
            log_sim& s = *l.s;
            workload w{l, p, 0, {}};
            const uint32_t pkt = s.log.geometry.packet_bytes;
            pellix_page_pos pos{};
            auto room = [&] {
                pellix_addr_to_page(s.dev, s.dev->append_point, &pos);
                return pellix_page_payload_bytes(s.dev, pos.leb, pos.page) - pos.offset;
            };
            // Durable runs until the open page has one after it in its EB.
            do ASSERT_EQ(w.write(p.rng() % (LBAS - 60), 1 + p.rng() % 40, ++p.data_seed), 0);
            while (room() < 30 * pkt || uint32_t(pos.page) + 2 >= pellix_leb_usable_pages(s.dev, pos.leb));
            // Unflushed runs (acknowledged, not durable) up to the page's last 20 packets.
            uint64_t lba = 0, at = 0;
            while (room() > 20 * pkt) {
                ++p.data_seed;
                for (uint32_t k = 0; k < 20; k++) p.x.sectors[lba + k].push_back({p.data_seed, k, false, false});
                ASSERT_EQ(s.try_append_data(lba, 20, p.data_seed, false, &at), 0);
                lba += 20;
            }
            ASSERT_NE(room() % pkt, 0u) << "a packet must cross the page end";
            const uint32_t n = room() / pkt + 1;
            const uint16_t page = pos.page;
            lba = 300;
            ++p.data_seed;
            for (uint32_t k = 0; k < n; k++) p.x.sectors[lba + k].push_back({p.data_seed, k, false, false});
            nand_of(s)->faults().cut_in_flight = how;
            // The open page's program, then the next one's: cut there.
            cut_during(
                l, 2, [&] { EXPECT_NE(s.try_append_data(lba, n, p.data_seed, true, &at), 0); }, cut);
            ASSERT_EQ(pellix_addr_leb(at), pos.leb);
            pellix_addr_to_page(s.dev, at, &pos);
            ASSERT_EQ(pos.page, page) << "the run starts on the page programmed before the cut";
        }
        recover_and_check(cut, p, "a packet across the cut's page", nullptr, true);
    }
}

// The tail's last page fails its first read once: read again with retries,
// it holds acknowledged data that the recovery keeps.
TEST(SingleCut, ATailPageThatReadsOnRetryIsNotTakenForTorn)
{
    using talvex::sim::nand::ChunkErrors;
    progress p = started(21);
    temp_image ended("pcut-retry");
    uint64_t last = 0;
    {
        life l(base_image());
        ASSERT_EQ(l.recover(), 0);
        write_some(l, p, 2);
        workload w{l, p, 0, {}};
        ASSERT_EQ(l.s->try_append_data(300, 2, ++p.data_seed, true, &last), 0);
        for (uint32_t k = 0; k < 2; k++) p.x.sectors[300 + k].push_back({p.data_seed, k, true, false});
        ASSERT_EQ(w.map_run(300, 2, last), 0);
        copy_image(card_dir(*l.s), ended.dir);
        ended.map = l.s->map_records();
    }
    life l(ended);
    log_sim& s = *l.s;
    const uint16_t eb = uint16_t(pellix_addr_leb(last));
    pellix_page_pos pos{};
    pellix_addr_to_page(s.dev, last, &pos);
    ASSERT_GT(pos.page, 0u) << "the run lies past the opener's page";
    // The first chunk of the page holding the run fails one read.
    ChunkErrors ce{pos.page % s.dev->banks,
                   ((s.dev->block_base + eb) << s.dev->addr_page_bits) | (pos.page >> s.dev->page_shift),
                   0,
                   {},
                   1,
                   0};
    for (uint32_t i = 0; i < 200; i++) ce.bits.push_back(i * 9);
    // How many chunk reads one read without retry makes: that many fail.
    auto* nand = nand_of(s);
    ce.reads = 1000;
    nand->faults().chunk_errors = {ce};
    std::unique_ptr<void, void (*)(void*)> chunk(kvkl_malloc(s.dev->page_size, KVKL_TAG_VALUE), kvkl_free);
    const int32_t rr = varkel_sync_read(s.dev, pellix_addr_make(eb, pellix_page_start_offset(s.dev, eb, pos.page)),
                                        chunk.get(), s.dev->ecc_chunk_size, PELLIX_RF_NO_RETRY);
    ASSERT_NE(rr, 0) << "page " << pos.page << " offset " << pos.offset << " banks " << s.dev->banks << " shift "
                     << s.dev->page_shift;
    // Reads without retry fail: the first pass's read-ahead, the tail's
    // read in the atomic-write scan; a retry reads it (the third attempt).
    ce.reads = 3 * (1000 - nand->faults().chunk_errors[0].reads);
    ASSERT_GT(ce.reads, 0) << rr << " page " << pos.page << " offset " << pos.offset << " banks " << s.dev->banks
                           << " shift " << s.dev->page_shift;
    nand->faults().chunk_errors = {ce};
    talvex::kern::clock_set_virtual(false);
    ASSERT_EQ(l.recover(), 0);
    EXPECT_EQ(nand_of(s)->faults().chunk_errors[0].reads, 0) << "the recovery met the failing read";
    check_recovered(l, p.x, "read retry");
    check_lists(l, "read retry");
}

// Durable runs of `run` sectors (each padding its page; below
// LBAS - 60 + run) until the append point is at the start of the last page
// of the chain's second EB or a later one; returns that page.
pellix_page_pos fill_to_the_tails_last_page(life& l, workload& w, progress& p, uint32_t run)
{
    log_sim& s = *l.s;
    pellix_page_pos pos{};
    for (int i = 0; i < 400; i++) {
        pellix_addr_to_page(s.dev, s.dev->append_point, &pos);
        if (pos.page + 1u == pellix_leb_usable_pages(s.dev, pos.leb) && s.log.chain_len >= 2) break;
        EXPECT_EQ(w.write(p.rng() % (LBAS - 60), run, ++p.data_seed), 0);
    }
    EXPECT_EQ(pos.page + 1u, pellix_leb_usable_pages(s.dev, pos.leb));
    return pos;
}

// Durable runs from the base image until the append point is in the last
// page of the chain's second EB or a later one (fill_to_the_tails_last_page),
// then a run that closes that EB, whose last page's program the cut tears;
// `out` gets the image.
void tear_the_tails_last_page(progress& p, uint32_t run, image& out)
{
    life l(base_image());
    ASSERT_EQ(l.recover(), 0);
    workload w{l, p, 0, {}};
    ASSERT_NO_FATAL_FAILURE(fill_to_the_tails_last_page(l, w, p, run));
    cut_during(
        l, 1, [&] { EXPECT_NE(w.write(0, 40, ++p.data_seed), 0); }, out);
}

// A page that does not read is taken for torn only where a cut can have
// torn it. The last page of an EB that a cut closed (nothing after it but,
// at most, the next EB's opener) stays the end of its EB through the next
// unclean end; the same page of an EB deeper in the chain, which later EBs
// followed, fails the attach with its read error instead of losing its
// acknowledged data.
TEST(SingleCut, AnUnreadableLastPageIsTornOnlyAtTheEndOfTheLog)
{
    using talvex::sim::nand::ChunkErrors;
    // The last usable page of `eb` fails every read (its first chunk).
    auto fail_last_page = [](log_sim& s, uint16_t eb) {
        const uint32_t page = pellix_leb_usable_pages(s.dev, eb) - 1;
        ChunkErrors ce{page % s.dev->banks,
                       ((s.dev->block_base + eb) << s.dev->addr_page_bits) | (page >> s.dev->page_shift),
                       0,
                       {},
                       -1,
                       0};
        for (uint32_t i = 0; i < 200; i++) ce.bits.push_back(i * 9);
        nand_of(s)->faults().chunk_errors = {ce};
    };
    {
        SCOPED_TRACE("a read error on the last page of an EB deep in the chain");
        progress p = started(81);
        temp_image ended("pcut-lastpage");
        uint16_t deep = 0xFFFF;
        {
            life l(base_image());
            ASSERT_EQ(l.recover(), 0);
            workload w{l, p, 0, {}};
            while (l.s->log.chain_len < 4)
                ASSERT_EQ(w.write(p.rng() % (LBAS - 60), 1 + p.rng() % 40, ++p.data_seed), 0);
            deep = l.s->ebs[l.s->log.head_eb].next;
            copy_image(card_dir(*l.s), ended.dir);
            ended.map = l.s->map_records();
        }
        life l(ended);
        ASSERT_NE(deep, l.s->log.tail_eb);
        fail_last_page(*l.s, deep);
        talvex::kern::clock_set_virtual(false);
        EXPECT_NE(l.recover(), 0) << "the page's data would be lost without a word";
    }
    {
        SCOPED_TRACE("a cut tears the program of the tail's last page");
        progress p = started(83);
        temp_image torn("pcut-lastpage-torn");
        ASSERT_NO_FATAL_FAILURE(tear_the_tails_last_page(p, 1, torn));
        recover_and_check(torn, p, "the tail's last page torn", nullptr, true);
    }
}

// The EB the recovery opens after a torn last page of the tail holds its
// opener alone: the mark that lets every later attach take that page for
// torn. With nothing valid it is the emptiest EB there is; reclaimed, it
// would leave the torn page with later entries after it, which no attach
// accepts. While the torn page's EB is in the chain, neither the selector
// chooses the mark nor does the groom thread take it when a request names
// it (an urgent one here); the card attaches after the next unclean end
// with every acknowledged sector. `torn` is the image the recovery that
// opens the mark starts from, `torn_at` the workload there.
void the_mark_is_not_groomed(const image& torn, const progress& torn_at)
{
    for (const bool urgent : {false, true}) {
        SCOPED_TRACE(urgent ? "an urgent request names the mark" : "the selector chooses");
        progress p = torn_at;
        temp_image ended("pcut-mark");
        {
            life l(torn);
            talvex::kern::clock_set_virtual(false);
            ASSERT_EQ(l.recover(), 0);
            vkl_log* log = &l.s->log;
            const uint16_t mark = log->tail_eb;
            ASSERT_EQ(l.s->ebs[mark].valid_packets, 0u);
            workload w{l, p, 0, {}};
            // Sectors the runs before the cut never wrote: the mark closes,
            // the EBs before it keep what they hold.
            ASSERT_EQ(w.write(LBAS - 30, 30, ++p.data_seed), 0);
            ASSERT_NE(log->tail_eb, mark);
            // The EB the format's stamp opened holds nothing either: it goes
            // first, and the mark is the only nearly empty EB.
            ASSERT_EQ(l.s->ebs[log->head_eb].valid_packets, 0u);
            ASSERT_EQ(vkl_leb_reclaim(log, log->head_eb), 0);
            for (uint16_t e = log->head_eb; e != mark; e = l.s->ebs[e].next)
                ASSERT_GE(l.s->ebs[e].valid_packets, 32u) << "EB " << e << " is nearly empty too";
            ASSERT_EQ(vkl_groomer_alloc(log), 0);
            const std::unique_ptr<vkl_log, void (*)(vkl_log*)> groomer(log, vkl_groomer_free);
            ASSERT_EQ(vkl_gc_init(log, 0), 0);
            if (urgent) {
                ASSERT_EQ(vkl_leb_request_urgent_groom(log, mark), 0);
            } else {
                vkl_groomer_select(log->groomer);
            }
            // What the groom thread takes next, and what it does with it:
            // its valid sectors are written again, then it is reclaimed.
            vkl_groom_engine engine{};
            engine.log = log;
            engine.g = log->groomer;
            const uint16_t picked = vkl_groomer_pick_eb(&engine);
            EXPECT_NE(picked, mark);
            if (!urgent) {
                EXPECT_NE(picked, VKL_GROOM_NO_EB) << "the selector chose nothing";
            }
            if (picked != VKL_GROOM_NO_EB) {
                ASSERT_EQ(w.empty_eb(picked), 0);
                ASSERT_EQ(vkl_leb_reclaim(log, picked), 0);
                vkl_leb_release_groom(log, &log->ebs[picked]);
            }
            // Durable: the reclaim's second note and LEB record go with it.
            ASSERT_EQ(w.write(LBAS - 36, 6, ++p.data_seed), 0);
            copy_image(card_dir(*l.s), ended.dir);
            ended.map = l.s->map_records();
        }
        recover_and_check(ended, p, urgent ? "after an urgent request" : "after a selection", nullptr, false);
    }
}

TEST(SingleCut, TheMarkAfterATornLastPageIsNotGroomedWhileThatPageIsInTheLog)
{
    progress torn_at = started(83);
    temp_image torn("pcut-mark-torn");
    ASSERT_NO_FATAL_FAILURE(tear_the_tails_last_page(torn_at, 24, torn));
    the_mark_is_not_groomed(torn, torn_at);
}

// Faults a test injects into the card at every power-on of its lives.
struct faults_at_every_attach {
    explicit faults_at_every_attach(std::function<void(log_sim&)> f) { g_before_attach = std::move(f); }
    ~faults_at_every_attach() { g_before_attach = nullptr; }
    faults_at_every_attach(const faults_at_every_attach&) = delete;
    faults_at_every_attach& operator=(const faults_at_every_attach&) = delete;
};

// The tail's last page programmed whole, then (after an unclean end) its
// second ECC chunk fails every read while its first still reads. The
// recovery reads the whole page: it takes the page for torn and opens the
// mark after it. Whatever decides that an EB is such a mark decides as the
// recovery does: judged by the first chunk alone, the page read, the mark
// was groomed away, and every later attach refused the card.
TEST(SingleCut, TheMarkAfterALastPageWhoseLaterChunkFailsIsNotGroomedEither)
{
    using talvex::sim::nand::ChunkErrors;
    progress p = started(83);
    temp_image ended("pcut-mark-chunk");
    pellix_page_pos last{};
    constexpr uint64_t LBA = LBAS - 35;
    {
        life l(base_image());
        ASSERT_EQ(l.recover(), 0);
        workload w{l, p, 0, {}};
        last = fill_to_the_tails_last_page(l, w, p, 24);
        ASSERT_FALSE(::testing::Test::HasFailure());
        ASSERT_EQ(last.offset, 0u) << "the last page holds the next run alone";
        ASSERT_EQ(w.write(LBA, 1, ++p.data_seed), 0);
        pellix_page_pos now{};
        pellix_addr_to_page(l.s->dev, l.s->dev->append_point, &now);
        ASSERT_TRUE(now.leb != last.leb || now.page != last.page) << "the last page is programmed";
        copy_image(card_dir(*l.s), ended.dir);
        ended.map = l.s->map_records();
    }
    // Nothing tells such a page from a torn one: its sector may be lost.
    p.x.sectors[LBA].back().acked = false;
    const faults_at_every_attach second_chunk_fails([last](log_sim& s) {
        auto* nand = nand_of(s);
        ChunkErrors ce{last.page % s.dev->banks,
                       ((s.dev->block_base + last.leb) << s.dev->addr_page_bits) | (last.page >> s.dev->page_shift),
                       nand->config().raw_chunk_bytes(),
                       {},
                       -1,
                       0};
        for (uint32_t i = 0; i < 200; i++) ce.bits.push_back(i * 9);
        nand->faults().chunk_errors = {ce};
    });
    {
        life l(ended);
        nand_dev* dev = l.s->dev;
        const uint64_t at = pellix_addr_make(last.leb, pellix_page_start_offset(dev, last.leb, last.page));
        std::unique_ptr<void, void (*)(void*)> page(kvkl_malloc(dev->page_size, KVKL_TAG_VALUE), kvkl_free);
        talvex::kern::clock_set_virtual(false);
        ASSERT_EQ(varkel_sync_read(dev, at, page.get(), dev->ecc_chunk_size, 0), 0) << "the first chunk reads";
        ASSERT_NE(varkel_sync_read(dev, at, page.get(), pellix_page_payload_bytes(dev, last.leb, last.page), 0), 0)
            << "the page does not";
    }
    the_mark_is_not_groomed(ended, p);
}

// An EB closed before its last page (the append point moved on to the next
// EB) keeps erased pages after its data. A read error on its last written
// page that stays is no torn program: a cut tears only the page in flight,
// and later entries followed this one. Whatever closed the EB (the unclean
// attach that ended the log there, a checkpoint's move of the append point,
// or the groom thread's when it takes the open EB), the attach answers the
// read error rather than dropping the page's acknowledged sectors.
TEST(SingleCut, AReadErrorBeforeTheErasedPagesOfAClosedEbFailsTheAttach)
{
    using talvex::sim::nand::ChunkErrors;
    enum class closing { unclean_attach, checkpoint, groom };
    const std::pair<closing, const char*> closings[] = {
        {closing::unclean_attach, "the unclean attach ends the log in it"},
        {closing::checkpoint, "a checkpoint moves the append point on"},
        {closing::groom, "the groom thread takes the open EB"},
    };
    const real_reclaim_model switches_back;
    for (auto [how, name] : closings)
        for (const bool plain : {true, false}) {
            SCOPED_TRACE(name);
            SCOPED_TRACE(plain ? "plain: the rescan reads the closing indexes" : "persistent trim and atomic writes");
            g_plain = plain;
            progress p = started(61);
            temp_image ended("pcut-closed");
            temp_image first("pcut-closed-first");
            pellix_page_pos last{};
            {
                life l(base_image());
                ASSERT_EQ(l.recover(), 0);
                log_sim& s = *l.s;
                workload w{l, p, 0, {}};
                // Durable runs (each padding its page) until the append point is
                // at the start of page 3 of the chain's second EB or a later one.
                pellix_page_pos pos{};
                for (int i = 0; i < 400; i++) {
                    pellix_addr_to_page(s.dev, s.dev->append_point, &pos);
                    if (pos.page == 3 && pos.offset == 0 && s.log.chain_len >= 2) break;
                    ASSERT_EQ(w.write(p.rng() % (LBAS - 60), 1 + p.rng() % 8, ++p.data_seed), 0);
                }
                ASSERT_EQ(pos.page, 3u);
                ASSERT_GT(pellix_leb_usable_pages(s.dev, pos.leb), 5u);
                last = pos;
                last.page = 2;
                vkl_log* log = &s.log;
                if (how == closing::checkpoint) {
                    ASSERT_EQ(w.checkpoint(), 0);
                    // The note went into the open page: it is the last one written.
                    last.page = 3;
                } else if (how == closing::groom) {
                    ASSERT_EQ(vkl_groomer_alloc(log), 0);
                    const std::unique_ptr<vkl_log, void (*)(vkl_log*)> groomer(log, vkl_groomer_free);
                    ASSERT_EQ(vkl_gc_init(log, 0), 0);
                    ASSERT_EQ(vkl_leb_request_urgent_groom(log, last.leb), 0);
                    vkl_groom_engine engine{};
                    engine.log = log;
                    engine.g = log->groomer;
                    ASSERT_EQ(vkl_groomer_pick_eb(&engine), last.leb);
                    // The groom goes no further before the end.
                    vkl_leb_release_groom(log, &log->ebs[last.leb]);
                }
                // The log goes on in the next EB; after a checkpoint, in the
                // next life.
                const bool next_life = how != closing::groom;
                if (how != closing::unclean_attach) ASSERT_NE(uint32_t(log->tail_eb), last.leb);
                if (how != closing::checkpoint) ASSERT_EQ(w.write(LBAS - 20, 20, ++p.data_seed), 0);
                copy_image(card_dir(s), (next_life ? first : ended).dir);
                (next_life ? first : ended).map = s.map_records();
            }
            if (how != closing::groom) {
                life l(first);
                talvex::kern::clock_set_virtual(false);
                ASSERT_EQ(l.recover(), 0);
                workload w{l, p, 0, {}};
                ASSERT_EQ(w.write(LBAS - 40, 20, ++p.data_seed), 0);
                ASSERT_NE(uint32_t(l.s->log.tail_eb), last.leb);
                copy_image(card_dir(*l.s), ended.dir);
                ended.map = l.s->map_records();
            }
            life l(ended);
            {
                // The EB's last page with entries: its data's, or the closing
                // index's after it (zeros may follow, then erased flash).
                nand_dev* dev = l.s->dev;
                const uint32_t bytes = dev->ecc_chunk_size;
                std::unique_ptr<uint8_t, void (*)(void*)> chunk(
                    static_cast<uint8_t*>(kvkl_malloc(bytes, KVKL_TAG_VALUE)), kvkl_free);
                uint32_t page = pellix_leb_usable_pages(dev, last.leb);
                bool erased = true;  // or zeros
                while (erased && page-- > 0) {
                    ASSERT_EQ(
                        varkel_sync_read(dev, pellix_addr_make(last.leb, pellix_page_start_offset(dev, last.leb, page)),
                                         chunk.get(), bytes, PELLIX_RF_NO_RETRY),
                        0);
                    erased = std::all_of(chunk.get(), chunk.get() + bytes, [](uint8_t b) { return b == 0xFF; }) ||
                             std::all_of(chunk.get(), chunk.get() + bytes, [](uint8_t b) { return b == 0; });
                }
                ASSERT_GE(page, last.page);
                ASSERT_LT(page + 1, pellix_leb_usable_pages(dev, last.leb)) << "erased pages follow";
                ChunkErrors ce{
                    page % l.s->dev->banks,
                    ((l.s->dev->block_base + last.leb) << l.s->dev->addr_page_bits) | (page >> l.s->dev->page_shift),
                    0,
                    {},
                    -1,
                    0};
                for (uint32_t i = 0; i < 200; i++) ce.bits.push_back(i * 9);
                nand_of(*l.s)->faults().chunk_errors = {ce};
            }
            talvex::kern::clock_set_virtual(false);
            const int r = l.recover();
            // The rescan refuses the EB; with atomic writes the scan for an
            // unfinished one meets the read error first.
            EXPECT_EQ(r, plain ? -EINVAL : int(PELLIX_EUECC))
                << "the page's acknowledged sectors would be dropped without a word";
        }
}

// A reclaim names the EB it erases in the openers of EBs opened while it
// runs. An opener laid out before the reclaim's first note would name the
// EB with no note before it in the log: a cut that keeps the opener's page
// and loses the note's leaves a closed EB that reads whole and that only
// an opener names. Its erase cannot have begun (it waits for the note on
// flash): the recovery keeps it in the chain, and the card attaches at
// every later power-on.
TEST(SingleCut, AnEbThatOnlyAnOpenerNamesKeepsItsPlaceInTheChain)
{
    const real_reclaim_model model_for_this_test;
    // Overwrites until the head holds nothing valid; returns the head.
    auto emptied_head = [](life& l, workload& w, progress& p) {
        while (l.s->log.chain_len < 5) EXPECT_EQ(w.write(0, 40, ++p.data_seed), 0);
        EXPECT_EQ(w.empty_head(), 0);
        EXPECT_EQ(l.s->ebs[l.s->log.head_eb].valid_packets, 0u);
        return l.s->log.head_eb.load();
    };
    {
        SCOPED_TRACE("a host write opens an EB whose opener names the reclaimed EB, the note never reaches flash");
        progress p = started(93);
        temp_image ended("pcut-named");
        uint16_t head = 0xFFFF;
        {
            life l(base_image());
            ASSERT_EQ(l.recover(), 0);
            workload w{l, p, 0, {}};
            head = emptied_head(l, w, p);
            vkl_log* log = &l.s->log;
            const uint16_t tail = log->tail_eb;
            log->erasing_eb = head;
            for (int i = 0; i < 400 && log->tail_eb == tail; i++)
                ASSERT_EQ(w.write(p.rng() % (LBAS - 60), 1 + p.rng() % 40, ++p.data_seed), 0);
            log->erasing_eb = 0xFFFF;
            ASSERT_NE(log->tail_eb, tail);
            copy_image(card_dir(*l.s), ended.dir);
            ended.map = l.s->map_records();
        }
        for (int attach = 0; attach < 2; attach++) {
            life l(ended);
            talvex::kern::clock_set_virtual(false);
            ASSERT_EQ(l.recover(), 0) << "attach " << attach;
            EXPECT_EQ(l.s->ebs[head].member, VKL_EB_IN_CHAIN);
        }
        recover_and_check(ended, p, "an EB only an opener names", nullptr, true);
    }
    {
        SCOPED_TRACE("the reclaim's first note opens the next EB");
        // Without persistent trim: the unlink writes no bitmap images first.
        g_plain = true;
        progress p = started(95);
        life l(base_image());
        ASSERT_EQ(l.recover(), 0);
        workload w{l, p, 0, {}};
        const uint16_t head = emptied_head(l, w, p);
        vkl_log* log = &l.s->log;
        // The append point at the tail's end: the note's append opens an EB.
        const uint16_t tail = log->tail_eb;
        ASSERT_EQ(vkl_log_set_append_point(log, pellix_addr_make(tail, pellix_leb_payload_bytes(l.s->dev, tail))), 0);
        ASSERT_EQ(vkl_leb_reclaim(log, head), 0);
        const uint16_t opened = log->ebs[tail].next;
        ASSERT_NE(opened, 0xFFFF);
        l.s->sync();
        vkl_eb_opener* o = nullptr;
        ASSERT_EQ(vkl_eb_opener_read(l.s->dev, log->scan_buffer, opened, &o, 0), 0);
        ASSERT_EQ(o->hdr.opcode, VKL_OP_EB_OPENER);
        EXPECT_NE(o->erasing_eb, head) << "an opener before the note names the EB";
    }
}

// A cut between a reclaim's erase and its LEB record: the erase note names
// an EB already erased, which the recovery erases again; the erased list
// holds it once, and the card keeps working.
TEST(SingleCut, AnEbErasedAgainByTheRecoveryIsInTheErasedListOnce)
{
    progress p = started(31);
    temp_image cut("pcut-erase");
    // Erase note (one program), erase, then the LEB record's program: cut there.
    ASSERT_NO_FATAL_FAILURE(cut_a_reclaim(p, 3, cut));
    recover_and_check(cut, p, "cut before the LEB record", nullptr, true);
}

// A cut in a reclaim's erase, and the recovery's erase of that EB fails:
// the EB is retired and the card attaches; the retirement is in the LEB
// map, so the next attach (its erases working again) keeps it out.
TEST(SingleCut, AnEbWhoseEraseFailsInTheRecoveryIsRetired)
{
    using talvex::sim::nand::ScriptedFailure;
    progress p = started(41);
    temp_image cut("pcut-erase-fail");
    // Erase note (one program), then the erase: cut there.
    ASSERT_NO_FATAL_FAILURE(cut_a_reclaim(p, 2, cut));
    const uint16_t eb = uint16_t(p.x.erasing_eb);
    p.x.erasing_eb = -1;
    life l(cut);
    for (uint32_t bank = 0; bank < l.s->dev->banks; bank++) {
        ScriptedFailure f;
        f.op = ScriptedFailure::Op::erase;
        f.bank = bank;
        f.block = int64_t(l.s->dev->block_base + eb);
        f.times = 0;
        nand_of(*l.s)->faults().scripted.push_back(f);
    }
    talvex::kern::clock_set_virtual(false);
    ASSERT_EQ(l.recover(), 0);
    EXPECT_EQ(l.s->func(eb), VKL_LEB_FUNC_RETIRED);
    check_recovered(l, p.x, "erase failed");
    check_lists(l, "erase failed");
    progress q = p;
    write_some(l, q, 3);
    check_lists(l, "erase failed, written");
    temp_image after("pcut-erase-fail-after");
    copy_image(card_dir(*l.s), after.dir);
    after.map = l.s->map_records();
    life next(after);
    EXPECT_EQ(next.s->func(eb), VKL_LEB_FUNC_RETIRED) << "retired for good";
    ASSERT_EQ(next.recover(), 0);
    check_recovered(next, q.x, "erase failed, next attach");
    check_lists(next, "erase failed, next attach");
}

// An EB the groomer reclaimed once, written again and emptied, is cut in
// its second reclaim before the first erase note reaches flash: it stays in
// the chain, and like every EB of the chain keeps the erase count its
// opener carries (the card start reads them), not a count of 0.
TEST(SingleCut, AReclaimCutBeforeItsFirstEraseNoteKeepsTheEraseCounts)
{
    const real_reclaim_model model_for_this_test;
    progress p = started(71);
    temp_image cut("pcut-count");
    uint16_t again = 0xFFFF;
    std::map<uint16_t, uint32_t> counts;
    {
        life l(base_image());
        ASSERT_EQ(l.recover(), 0);
        log_sim& s = *l.s;
        workload w{l, p, 0, {}};
        // Overwrites of one range, reclaims from the head, until an EB
        // reclaimed before is the head again, emptied.
        std::set<uint16_t> reclaimed;
        for (int i = 0; i < 2000 && again == 0xFFFF; i++) {
            ASSERT_EQ(w.write(0, 40, ++p.data_seed), 0);
            const uint16_t head = s.log.head_eb;
            if (s.log.chain_len < 5) continue;
            if (reclaimed.count(head)) {
                ASSERT_EQ(w.empty_head(), 0);
                if (s.log.head_eb == head && !s.ebs[head].valid_packets) again = head;
            } else {
                reclaimed.insert(head);
                ASSERT_EQ(w.reclaim(), 0);
            }
        }
        ASSERT_NE(again, 0xFFFF) << "no reclaimed EB came round again";
        for (uint16_t e = s.log.head_eb; e != 0xFFFF; e = s.ebs[e].next) {
            counts[e] = pellix_eb_info_get(s.dev, e)->erase_count;
            if (e == s.log.tail_eb) break;
        }
        ASSERT_GT(counts[again], 0u);
        // The reclaim's first NAND operation is its first erase note's program.
        cut_during(
            l, 1, [&] { EXPECT_NE(w.reclaim(), 0); }, cut);
        ASSERT_EQ(p.x.erasing_eb, int32_t(again));
    }
    life l(cut);
    talvex::kern::clock_set_virtual(false);
    ASSERT_EQ(l.recover(), 0);
    ASSERT_EQ(l.s->ebs[again].member, VKL_EB_IN_CHAIN) << "the note did not reach flash: the EB is as it was";
    for (auto [e, count] : counts) EXPECT_EQ(pellix_eb_info_get(l.s->dev, e)->erase_count, count) << "EB " << e;
    check_recovered(l, p.x, "cut before the first erase note");
    check_lists(l, "cut before the first erase note");
}

// A cut after the reclaim's first erase note reached flash but before its
// erase ran (on a running card a host program can come in between): the
// head EB still reads whole, and the recovery takes it out of the chain to
// erase it again when the note's replay comes. The rescan then starts at
// the head that is left, not at the EB taken out (whose chain ends at
// once: the note was never replayed, the attach failed with -22).
TEST(SingleCut, AReclaimCutBeforeItsEraseRanRescansTheWholeLog)
{
    const real_reclaim_model model_for_this_test;
    // Both rescans: through the log with its images, through the indexes.
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "persistent trim");
        g_plain = plain;
        progress p = started(73);
        temp_image cut("pcut-before-erase");
        uint16_t head = 0xFFFF;
        {
            life l(base_image());
            ASSERT_EQ(l.recover(), 0);
            log_sim& s = *l.s;
            workload w{l, p, 0, {}};
            head = w.emptied_head_of_five();
            ASSERT_NE(head, 0xFFFF);
            // Nothing left in the write buffer: the reclaim's first program
            // is its first erase note's, its second operation the erase,
            // which never starts.
            s.sync();
            nand_of(s)->faults().cut_in_flight = talvex::sim::nand::CutInFlight::clean;
            cut_during(
                l, 2, [&] { EXPECT_NE(w.reclaim(), 0); }, cut);
            ASSERT_EQ(p.x.erasing_eb, int32_t(head));
        }
        life l(cut);
        talvex::kern::clock_set_virtual(false);
        const int r = l.recover();
        EXPECT_EQ(r, 0);
        if (r) continue;
        EXPECT_NE(l.s->ebs[head].member, VKL_EB_IN_CHAIN) << "the EB whose erase was under way";
        check_recovered(l, p.x, "cut before the reclaim's erase ran");
        check_lists(l, "cut before the reclaim's erase ran");
    }
}

// A reclaim's first erase note goes to the EB being written when it
// begins; host writes open the next EB (its opener names the reclaimed EB)
// before the erase runs, and a cut stops the erase before it drained the
// EB's first page, which still reads: the EB looks closed, and the tail
// holds no note of it. The recovery finds the note in the EB before the
// tail's run, takes the EB out of the chain and erases it again; the card
// attaches with everything acknowledged, the EB erased once more.
TEST(SingleCut, AHalfErasedEbWhoseNoteIsBeforeTheTailIsErasedAgain)
{
    const real_reclaim_model model_for_this_test;
    // Both rescans: through the log with its images, through the indexes.
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "persistent trim");
        g_plain = plain;
        progress p = started(79);
        temp_image cut("pcut-half-erased");
        uint16_t head = 0xFFFF;
        {
            life l(base_image());
            ASSERT_EQ(l.recover(), 0);
            log_sim& s = *l.s;
            vkl_log* log = &s.log;
            workload w{l, p, 0, {}};
            head = w.emptied_head_of_five();
            ASSERT_NE(head, 0xFFFF);
            p.x.erasing_eb = head;
            p.x.erase_count_before = pellix_eb_info_get(s.dev, head)->erase_count;
            ASSERT_EQ(vkl_leb_reclaim_begin(log, head, nullptr, nullptr), 0);
            const uint16_t noted_in = log->tail_eb;
            for (int i = 0; i < 400 && log->tail_eb == noted_in; i++)
                ASSERT_EQ(w.write(p.rng() % (LBAS - 60), 1 + p.rng() % 40, ++p.data_seed), 0);
            ASSERT_NE(log->tail_eb, noted_in);
            // Nothing left in the write buffer: the erase is the next operation.
            s.sync();
            nand_of(s)->faults().cut_in_flight = talvex::sim::nand::CutInFlight::torn_first_page_kept;
            cut_during(
                l, 1, [&] { EXPECT_NE(vkl_leb_reclaim_end(log, head), 0); }, cut);
        }
        {
            life l(cut);
            ASSERT_EQ(l.s->func(head), VKL_LEB_FUNC_CLOSED) << "its opener still reads";
        }
        recover_and_check(cut, p, "a half-erased EB whose note is before the tail", nullptr, true);
    }
}

// Keeps `eb` out of the next appends of a life: taken off the head of the
// erased list when it is there.
void keep_out_of_appends(life& l, uint16_t eb)
{
    vkl_log* log = &l.s->log;
    if (log->erased_head != eb) return;
    kvkl_spin_lock(&log->lock);
    vkl_log_take_erased_eb(log);
    kvkl_spin_unlock(&log->lock);
}

// The append point at the tail's end (as a recovery leaves it), `avoid`
// kept out; the next append opens a new EB and the cut tears its first
// program. Returns that EB.
uint16_t tear_next_opener(life& l, progress& p, image& out, uint16_t avoid)
{
    keep_out_of_appends(l, avoid);
    vkl_log* log = &l.s->log;
    const uint16_t opening = log->erased_head;
    EXPECT_EQ(
        vkl_log_set_append_point(log, pellix_addr_make(log->tail_eb, pellix_leb_payload_bytes(l.s->dev, log->tail_eb))),
        0);
    ++p.data_seed;
    p.x.sectors[390].push_back({p.data_seed, 0, false, false});
    cut_during(
        l, 1,
        [&] {
            uint64_t at = 0;
            EXPECT_NE(l.s->try_append_data(390, 1, p.data_seed, true, &at), 0);
        },
        out);
    return opening;
}

// A first life on a fresh image writes a little and tears the next
// opener's first program; returns the EB whose opener is torn.
uint16_t torn_opener_image(progress& p, image& out)
{
    life l(base_image());
    EXPECT_EQ(l.recover(), 0);
    write_some(l, p, 2);
    return tear_next_opener(l, p, out, 0xFFFF);
}

// The recovery of `in`, its first operation (the erase of a torn opener)
// cut; the image it leaves goes to `out`.
void cut_the_recoverys_first_erase(const image& in, image& out)
{
    life c(in);
    talvex::kern::clock_set_virtual(false);
    cut_during(
        c, 1, [&] { c.recover(); }, out);
}

// A cut tears the first program of the EB being opened; the next recovery
// erases that EB again and a second cut interrupts this erase. The map then
// says the EB was erased (an erase resets its layout at issue) while its
// first page still does not read: the card start reads such an EB's first
// page (as it does for every EB the map says erased) and finds it
// unreadable, so the recovery after it erases the EB again instead of
// taking it for erased and programming over the torn page.
TEST(SingleCut, ACutInTheRecoverysEraseOfATornOpenerLeavesItToBeErasedAgain)
{
    progress p = started(91);
    temp_image torn("pcut-opener");
    const uint16_t opening = torn_opener_image(p, torn);
    ASSERT_NE(opening, 0xFFFF);
    {
        life c(torn);
        ASSERT_EQ(c.s->func(opening), VKL_LEB_FUNC_CORRUPT) << "its opener does not read";
    }
    // The recovery's first operation is the erase of that EB.
    temp_image cut("pcut-opener-erase");
    cut_the_recoverys_first_erase(torn, cut);
    {
        life l(cut);
        EXPECT_EQ(l.s->func(opening), VKL_LEB_FUNC_CORRUPT) << "its first page still does not read";
    }
    recover_and_check(cut, p, "a cut in the recovery's erase of a torn opener", nullptr, true);
}

// A cut tears the first program of an EB being opened, a second one the
// recovery's erase of it, and the recovery after that erases it again; a
// later cut tears the first program of another one. The EB erased before
// reads as erased again (its mark that its first page does not read went
// with the erase): only the new one is erased, and the card attaches (the
// EB erased before was taken for one whose opener does not read, and two
// of them failed the attach).
TEST(SingleCut, AnEbWhoseTornOpenerWasErasedAgainCountsNoMore)
{
    progress p = started(97);
    temp_image torn("pcut-opener-once");
    const uint16_t first = torn_opener_image(p, torn);
    // A cut in the recovery's erase of it: the map says it erased, its first
    // page does not read, and the card start marks it so.
    temp_image cut("pcut-opener-erase-cut");
    cut_the_recoverys_first_erase(torn, cut);
    temp_image again("pcut-opener-again");
    uint16_t second = 0xFFFF;
    {
        life l(cut);
        ASSERT_EQ(l.s->func(first), VKL_LEB_FUNC_CORRUPT) << "its opener does not read";
        talvex::kern::clock_set_virtual(false);
        ASSERT_EQ(l.recover(), 0);
        ASSERT_EQ(l.s->func(first), VKL_LEB_FUNC_ERASED);
        // It stays erased: the writes of this life go elsewhere.
        keep_out_of_appends(l, first);
        p.unflushed.clear();
        write_some(l, p, 2);
        second = tear_next_opener(l, p, again, first);
    }
    ASSERT_NE(first, second);
    {
        life l(again);
        EXPECT_EQ(l.s->func(first), VKL_LEB_FUNC_ERASED) << "erased again by the recovery before";
    }
    recover_and_check(again, p, "a second torn opener in a later life", nullptr, false);
}

// Zero bytes where an entry starts are the channel's fill only when they
// end where a fill ends (a packet boundary or the end of the page); zeros
// that stop inside a packet are an entry without a size, which the reader
// refuses (-22) rather than stepping over.
TEST(Reader, ZerosAreFillOnlyUpToAPacketBoundaryOrThePageEnd)
{
    struct fill_case {
        const char* name;
        uint32_t zero_from, zero_bytes;  // in packets after the first packet; bytes (0: to the page end)
        int result;  // of the entry read after the first packet
        uint64_t lba;  // its address when it reads
    };
    log_sim s(PAGES, 1);
    s.attach();
    ASSERT_EQ(s.advance(), 0);
    const uint64_t at = s.append_data(100, 3, 5);
    s.sync();
    const uint32_t pkt = s.log.geometry.packet_bytes;
    const fill_case table[] = {
        {"zeros over the second packet: the third follows", 0, pkt, 0, 102},
        {"zeros to the page end: the stream ends", 0, 0, -ENOENT, 0},
        {"zeros ending inside the second packet", 0, 16, -EINVAL, 0},
        {"zeros ending one word short of the boundary", 0, pkt - 8, -EINVAL, 0},
    };
    vkl_log_file lf{};
    ASSERT_EQ(vkl_log_file_init(&lf, &s.log), 0);
    for (const fill_case& c : table) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vkl_log_file_begin(&lf, at, VKL_LOG_FILE_FORWARD), 0);
        uint8_t op;
        ASSERT_EQ(vkl_log_get_next_entry(&lf, &op), 0);
        ASSERT_EQ(vkl_log_file_addr(&lf), at);
        vkl_log_file_buffer& b = lf.buf[lf.cur_buffer];
        const uint32_t from = lf.cur_offset + pkt * (1 + c.zero_from);
        ASSERT_LT(lf.cur_offset + 3 * pkt, b.size) << "the run lies in one page";
        std::memset(b.data + from, 0, c.zero_bytes ? c.zero_bytes : b.size - from);
        ASSERT_EQ(vkl_log_skip_entry(&lf, op), 0);
        const int r = vkl_log_get_next_entry(&lf, &op);
        EXPECT_EQ(r, c.result);
        if (!r) {
            uint8_t hdr[8];
            ASSERT_EQ(vkl_log_file_copy(&lf, hdr, 8), 0);
            EXPECT_EQ(vkl_packet_header_address(hdr), c.lba);
        }
    }
    vkl_log_file_free(&lf);
    s.drop();
}

// An atomic write of system packets only that the end of the log left
// unfinished is undone like one of data packets; a finished one stays.
TEST(SingleCut, AnUnfinishedAtomicWriteOfSystemPacketsIsUndone)
{
    progress p = started(51);
    temp_image ended("pcut-sys-atomic");
    const uint64_t done = VKL_SYSLBA_PPS_BASE, open = VKL_SYSLBA_PPS_BASE + 16;
    {
        life l(base_image());
        ASSERT_EQ(l.recover(), 0);
        write_some(l, p, 2);
        uint64_t at = 0;
        ASSERT_EQ(l.s->try_append_data(done, 2, 7, true, &at, VKL_OP_SYSTEM | VKL_OP_ATOMIC_MORE), 0);
        ASSERT_EQ(l.s->try_append_data(done + 2, 1, 8, true, &at, VKL_OP_SYSTEM), 0);
        ASSERT_EQ(l.s->try_append_data(open, 3, 9, true, &at, VKL_OP_SYSTEM | VKL_OP_ATOMIC_MORE), 0);
        copy_image(card_dir(*l.s), ended.dir);
        ended.map = l.s->map_records();
    }
    life l(ended);
    ASSERT_EQ(l.recover(), 0);
    auto mapped = [&](uint64_t first, uint64_t n) {
        uint64_t count = 0;
        vkl_mdtree_range_callbacks cb{vkl_mdtree_sum_len_cb, nullptr, nullptr};
        EXPECT_EQ(vkl_mdtree_enumerate(l.map, {first, n}, &cb, &count, 0), 0);
        return count;
    };
    EXPECT_EQ(mapped(done, 3), 3u) << "the finished atomic write stays";
    EXPECT_EQ(mapped(open, 3), 0u) << "the unfinished one is undone";
    check_recovered(l, p.x, "system atomic write");
    check_lists(l, "system atomic write");
}

// Two operations in flight at a cut: a reclaim's erase and a new EB's first
// program. The erase note names one; the other's opener does not read and
// nothing is past its first page: both are erased again.
TEST(SingleCut, TwoUnreadableOpenersOfOneCutAreBothErasedAgain)
{
    progress p = started(61);
    temp_image cut("pcut-two");
    ASSERT_NO_FATAL_FAILURE(cut_a_reclaim(p, 2, cut));
    // The first program of the EB the channel was opening beside it, torn
    // by the same cut (here a second one, before any recovery).
    temp_image both("pcut-two-both");
    uint16_t opening = 0xFFFF;
    {
        life l(cut);
        // Not the EB under erase, which the attach found erased.
        vkl_log* log = &l.s->log;
        keep_out_of_appends(l, uint16_t(p.x.erasing_eb));
        opening = log->erased_head;
        // As a recovery leaves it: the append point at the tail's end, so
        // the next append opens a new EB.
        ASSERT_EQ(vkl_log_set_append_point(
                      log, pellix_addr_make(log->tail_eb, pellix_leb_payload_bytes(l.s->dev, log->tail_eb))),
                  0);
        cut_during(
            l, 1,
            [&] {
                uint64_t at = 0;
                EXPECT_NE(l.s->try_append_data(390, 1, 1, true, &at), 0);
            },
            both);
    }
    ASSERT_NE(opening, 0xFFFF);
    ASSERT_NE(opening, uint16_t(p.x.erasing_eb));
    life l(both);
    ASSERT_EQ(l.s->func(opening), VKL_LEB_FUNC_CORRUPT) << "its opener does not read";
    talvex::kern::clock_set_virtual(false);
    ASSERT_EQ(l.recover(), 0);
    EXPECT_EQ(l.s->func(opening), VKL_LEB_FUNC_ERASED);
    check_recovered(l, p.x, "two openers");
    check_lists(l, "two openers");
}

}  // namespace
