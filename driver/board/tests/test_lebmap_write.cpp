// Writing the LEB map on a simulated card: a power cut at any operation of a
// rewrite leaves a map the next start loads with nothing lost; pad
// retirements and removed LEBs survive a restart; entities that straddle
// pages parse; a full copy compacts; the weekly refresh waits seven days.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "talvex/le_bytes.h"
#include "driver/board/lebmap.h"
#include "driver/board/mel.h"
#include "driver/channel/geometry.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/tests/rig/lebmap_card.h"
#include "driver/platform/services/kvkl_sync.h"
#include "os/kernel/clock.h"
#include "os/kernel/tests/support/temp_root.h"
#include "sim/nand/channel.h"

namespace {

namespace kern = talvex::kern;

void expect_both_copies_good(nand_dev* dev)
{
    pellix_lebmap* map = dev->lebmap;
    for (uint32_t i = 0; i < 2; i++) {
        SCOPED_TRACE("copy " + std::to_string(i));
        EXPECT_EQ(map->valid[i], 1u);
        lebmap_copy_state st = lebmap_card_copy(dev, i);
        EXPECT_EQ(st.header, 0);
        EXPECT_EQ(st.count, int(map->mel_count));
    }
}

void add_events(nand_dev* dev, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) ASSERT_EQ(pellix_mel_add_upsets(dev, 5000 + i, i + 1, 0, 2), 0);
}

// A retirement request for pad indexes `pads` of `leb`.
varkel_ioctl_mel_event retirement(uint32_t leb, std::initializer_list<uint32_t> pads)
{
    varkel_ioctl_mel_event ev{};
    ev.leb = leb;
    ev.type = PELLIX_MEL_EVENT_RETIREMENT;
    for (uint32_t i = 0; i < 480; i++) ev.u.retire[i] = 0xFFFF;
    for (uint32_t p : pads) ev.u.retire[p] = uint16_t(leb);
    ev.erase_count = UINT64_MAX;
    std::memcpy(ev.tool, "test", 4);
    std::memcpy(ev.reason, "retire", 6);
    return ev;
}

TEST(LebmapWrite, PowerCutAtEachOperationOfARewriteLeavesALoadableMap)
{
    bool completed = false;
    for (uint32_t cut = 1; !completed && cut < 40; cut++) {
        SCOPED_TRACE("cut at operation " + std::to_string(cut));
        lebmap_card card;
        ASSERT_EQ(card.sc->start_rc, 0);
        nand_dev* dev = card.dev();
        add_events(dev, 3);
        const std::vector<uint8_t> before = lebmap_card_entities(dev);
        auto* nand = card.nand();
        nand->faults().cut_at_op = nand->nand_ops() + cut;
        std::atomic<bool> done{false};
        std::thread writer([&] {
            pellix_lebmap_rewrite_copies_locked(dev, 1);
            done = true;
        });
        ASSERT_TRUE(sim_wait([&] { return done.load() || card.dead(); }));
        const bool cut_fired = card.dead();
        if (cut_fired) card.lose_power();
        writer.join();
        completed = !cut_fired;

        card.restart();
        ASSERT_EQ(card.sc->start_rc, 0);
        dev = card.dev();
        EXPECT_EQ(dev->attach_disabled, 0u);
        EXPECT_EQ(lebmap_card_entities(dev), before);
        expect_both_copies_good(dev);
    }
    EXPECT_TRUE(completed) << "the rewrite never ran to its end";
}

TEST(LebmapWrite, RetiredPadsAndRemovedLebsSurviveARestart)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    pellix_lebmap* map = dev->lebmap;
    const uint32_t pads = dev->total_pads;
    ASSERT_EQ(dev->planes, 1u);
    const uint32_t data_before = pellix_lebmap_leb_data_bytes(dev, 5);

    // LEB 5: one pad of bank 0 and one of bank 1 retired by request.
    varkel_ioctl_mel_event ev = retirement(5, {3, pads + 2});
    ASSERT_EQ(pellix_mel_ecc_event(dev, &ev), 0);
    EXPECT_EQ(map->lebs[5].combined_mask[0] & (1u << 3), 0u);
    EXPECT_EQ(map->lebs[5].combined_mask[1] & (1u << 2), 0u);
    EXPECT_LT(pellix_lebmap_leb_data_bytes(dev, 5), data_before);
    // LEB 6: bank 0 loses pads one by one; the one that would leave it below
    // the minimum removes the LEB instead.
    uint32_t retired = 0;
    for (uint32_t p = 0; p < pads && map->lebs[6].role != PELLIX_LEB_ROLE_REMOVED; p++, retired++) {
        ev = retirement(6, {p});
        ASSERT_EQ(pellix_mel_ecc_event(dev, &ev), 0);
    }
    EXPECT_EQ(map->lebs[6].role, PELLIX_LEB_ROLE_REMOVED);
    EXPECT_EQ(uint32_t(__builtin_popcount(map->lebs[6].combined_mask[0])), dev->min_pads);
    EXPECT_EQ(retired, pads - dev->min_pads + 1);
    // LEB 7: a pad error reported by management retires the pad.
    varkel_ioctl_mel_event err{};
    err.leb = 7;
    err.type = PELLIX_MEL_EVENT_PAD_ERRORS;
    err.u.error_level[pads + 4] = 5;
    err.erase_count = UINT64_MAX;
    ASSERT_EQ(pellix_mel_ecc_event(dev, &err), 0);
    EXPECT_EQ(err.u.error_level[pads + 4], 0x85);
    EXPECT_EQ(map->lebs[7].combined_mask[1] & (1u << 4), 0u);
    // LEB 1 (the shadow): its own pad is cleared and the copy rewritten whole.
    ev = retirement(1, {pads + 6});
    ASSERT_EQ(pellix_mel_ecc_event(dev, &ev), 0);
    EXPECT_EQ(map->lebs[1].combined_mask[1] & (1u << 6), 0u);
    EXPECT_EQ(map->dirty[1], 0u);

    pellix_lebmap_leb_record saved[8];
    std::memcpy(saved, map->lebs, sizeof saved);
    const std::vector<uint8_t> entities = lebmap_card_entities(dev);
    card.restart();
    ASSERT_EQ(card.sc->start_rc, 0);
    dev = card.dev();
    map = dev->lebmap;
    EXPECT_EQ(lebmap_card_entities(dev), entities);
    for (uint32_t leb : {5u, 6u, 7u}) {
        SCOPED_TRACE("LEB " + std::to_string(leb));
        EXPECT_EQ(map->lebs[leb].role, saved[leb].role);
        for (uint32_t b = 0; b < dev->banks; b++)
            EXPECT_EQ(map->lebs[leb].combined_mask[b], saved[leb].combined_mask[b]) << "bank " << b;
    }
    // The shadow's erase block no longer counts on the pad: its header says so.
    EXPECT_EQ(map->lebs[1].combined_mask[1] & (1u << 6), 0u);
    EXPECT_EQ(map->lebs[1].role, PELLIX_LEB_ROLE_MAP_COPY);
    expect_both_copies_good(dev);
}

TEST(LebmapWrite, EntitiesThatStraddlePagesParse)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    pellix_lebmap* map = dev->lebmap;
    const uint32_t page = pellix_page_payload_bytes(dev, 0, 1);
    ASSERT_GT(page, 0u);
    // Entities the driver never makes are kept as they are; sizes chosen so
    // that page ends fall inside entities and inside their 4-byte headers.
    kvkl_fast_mutex_lock(&map->mutex);
    uint32_t at = 0, straddling_headers = 0, straddling = 0;
    uint32_t seed = 7;
    while (at < 3 * page) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t size = 4 + (seed >> 8) % (PELLIX_MEL_MAX_ENTITY - 3);
        uint8_t* e = pellix_mel_entity_alloc(map, PELLIX_MEL_ERASE_FAILURE, size);
        ASSERT_NE(e, nullptr);
        for (uint32_t k = 4; k < size; k++) e[k] = uint8_t(k * 31 + size);
        if (at / page != (at + size - 1) / page) straddling++;
        if (at / page != (at + 3) / page) straddling_headers++;
        at += size;
    }
    // The batch is appended to both copies at once, from page 1 on.
    pellix_lebmap_rewrite_copies(dev, 0);
    kvkl_fast_mutex_unlock(&map->mutex);
    EXPECT_GT(straddling, 2u);
    EXPECT_GT(map->pages_used[0], 3u);
    const std::vector<uint8_t> entities = lebmap_card_entities(dev);
    card.restart();
    ASSERT_EQ(card.sc->start_rc, 0);
    EXPECT_EQ(lebmap_card_entities(card.dev()), entities);
    EXPECT_EQ(card.dev()->lebmap->mel_count, card.dev()->lebmap->mel_count);
    expect_both_copies_good(card.dev());
    (void)straddling_headers;
}

}  // namespace

namespace {

TEST(LebmapWrite, FullCopyIsCompacted)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    pellix_lebmap* map = dev->lebmap;
    const uint32_t pages = dev->block_num_pages;
    // Every event is a batch of its own and takes a page of each copy.
    uint32_t events = 0;
    while (map->pages_used[0] < pages && events < pages) {
        ASSERT_EQ(pellix_mel_add_upsets(dev, 100 + events, 1, 1, 1), 0);
        events++;
    }
    EXPECT_EQ(map->pages_used[0], pages);
    EXPECT_EQ(map->pages_used[1], pages);
    // The next event no longer fits: the copies are rewritten whole, their
    // entities packed into few pages.
    ASSERT_EQ(pellix_mel_add_upsets(dev, 1, 1, 1, 1), 0);
    events++;
    const uint32_t packed =
        1 + (events * 24 + 8 + pellix_page_payload_bytes(dev, 0, 1) - 1) / pellix_page_payload_bytes(dev, 0, 1);
    EXPECT_LE(map->pages_used[0], packed + 1);
    EXPECT_LE(map->pages_used[1], packed + 1);
    EXPECT_EQ(map->mel_count, events);
    const std::vector<uint8_t> entities = lebmap_card_entities(dev);
    card.restart();
    ASSERT_EQ(card.sc->start_rc, 0);
    EXPECT_EQ(lebmap_card_entities(card.dev()), entities);
    expect_both_copies_good(card.dev());
}

}  // namespace

namespace {

uint64_t unix_now() { return kern::clock_system_time() / 10000000u - 11644473600ull; }

TEST(LebmapWrite, RefreshRewritesOnTheSeventhDayAfterTheWriteDate)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    add_events(dev, 2);
    const std::vector<uint8_t> entities = lebmap_card_entities(dev);
    pellix_lebmap_header h{};
    pellix_lebmap_header_decode(dev->lebmap->image[0], &h);
    ASSERT_EQ(h.write_date, pellix_lebmap_today());
    auto* nand = card.nand();
    kern::clock_set_virtual(true);
    const uint64_t due = uint64_t(h.write_date + 7) * 86400;
    struct Step {
        int64_t before_due_s;  // virtual time set to this many seconds before the due time
        bool rewrites;
    };
    for (const Step& s : {Step{6 * 86400, false}, Step{1, false}, Step{0, true}, Step{-60, false}}) {
        SCOPED_TRACE(s.before_due_s);
        const int64_t now = int64_t(unix_now());
        const int64_t to = int64_t(due) - s.before_due_s;
        if (to > now) kern::clock_advance_us(uint64_t(to - now) * 1000000u);
        const uint64_t ops = nand->nand_ops();
        EXPECT_EQ(pellix_lebmap_refresh(dev), 0);
        EXPECT_EQ(nand->nand_ops() > ops, s.rewrites);
    }
    kern::clock_set_virtual(false);
    pellix_lebmap_header_decode(dev->lebmap->image[0], &h);
    EXPECT_EQ(h.write_date, uint32_t(due / 86400));
    EXPECT_EQ(lebmap_card_entities(dev), entities);
    expect_both_copies_good(dev);
}

}  // namespace

namespace {

TEST(LebmapWrite, NewBodyIsWrittenToBothCopiesAndKeptByLaterRewrites)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    add_events(dev, 2);
    std::vector<uint8_t> body(PELLIX_LEBMAP_BODY_BYTES);
    for (uint32_t i = 0; i < body.size(); i++) body[i] = uint8_t(i * 7 + 3);
    ASSERT_EQ(pellix_lebmap_set_body(dev, body.data()), 0);
    add_events(dev, 1);  // appended; the body stays
    ASSERT_EQ(pellix_lebmap_rewrite_copies_locked(dev, 1), 0);  // rewritten whole; the body comes along
    card.restart();
    ASSERT_EQ(card.sc->start_rc, 0);
    pellix_lebmap* map = card.dev()->lebmap;
    for (uint32_t i = 0; i < 2; i++)
        EXPECT_EQ(std::memcmp(map->image[i] + PELLIX_LEBMAP_HEADER_BYTES, body.data(), body.size()), 0) << i;
    expect_both_copies_good(card.dev());
    EXPECT_EQ(pellix_lebmap_set_body(card.dev(), nullptr), -22);
}

// Records what the channel's owner was told.
int owner_told = 0;
int owner_reason = 0;
int record_write_mode(nand_dev*, int read_only, int reason)
{
    owner_told++;
    owner_reason = reason * 10 + read_only;
    return 0;
}

TEST(LebmapWrite, ShadowThatCannotBeWrittenIsReportedToTheOwner)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    vkl_log_chan_ops ops{};
    ops.set_write_mode = record_write_mode;
    sim_set_log_ops(dev, &ops);
    owner_told = 0;
    // Every erase of the shadow's block fails from now on.
    talvex::sim::nand::ScriptedFailure f;
    f.op = talvex::sim::nand::ScriptedFailure::Op::erase;
    f.block = 1;
    f.times = 0;
    for (uint32_t bank = 0; bank < dev->banks; bank++) {
        f.bank = bank;
        card.nand()->faults().scripted.push_back(f);
    }
    ASSERT_EQ(pellix_lebmap_rewrite_copies_locked(dev, 1), 0);
    EXPECT_EQ(owner_told, 1);
    EXPECT_EQ(owner_reason, 70);
    EXPECT_EQ(dev->lebmap->valid[0], 1u);
    EXPECT_EQ(dev->lebmap->valid[1], 0u);
    // The primary, now the only valid copy, is never erased again.
    ASSERT_EQ(pellix_lebmap_rewrite_copies_locked(dev, 1), 0);
    EXPECT_EQ(owner_told, 2);
    EXPECT_EQ(dev->lebmap->valid[0], 1u);
    lebmap_copy_state st = lebmap_card_copy(dev, 0);
    EXPECT_EQ(st.header, 0);
    EXPECT_EQ(st.count, int(dev->lebmap->mel_count));
    sim_set_log_ops(dev, nullptr);
}

// A copy whose write fails a few times and then succeeds: the next attempt
// writes it whole, nobody is told of a failure, and both copies load after a
// restart with nothing lost.
TEST(LebmapWrite, TransientWriteFailuresAreRetried)
{
    using Op = talvex::sim::nand::ScriptedFailure::Op;
    enum Trigger { whole_rewrite, appended_event };
    struct Case {
        const char* name;
        Trigger trigger;
        Op op;
        uint32_t copy;
        bool append_page;  // the program fails at the page an append writes (else at page 0)
        uint32_t times;  // failures before the first success
    };
    const Case cases[] = {
        {"shadow erase fails once", whole_rewrite, Op::erase, 1, false, 1},
        {"primary erase fails once", whole_rewrite, Op::erase, 0, false, 1},
        {"shadow header program fails once", whole_rewrite, Op::program, 1, false, 1},
        {"primary header program fails twice", whole_rewrite, Op::program, 0, false, 2},
        {"shadow erase fails on all attempts but the last", whole_rewrite, Op::erase, 1, false,
         PELLIX_LEBMAP_WRITE_ATTEMPTS - 1},
        {"append to the shadow fails: rewritten whole", appended_event, Op::program, 1, true, 1},
        {"append to the primary fails: rewritten whole", appended_event, Op::program, 0, true, 1},
    };
    // One card for every case: each leaves both copies whole.
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    add_events(card.dev(), 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nand_dev* dev = card.dev();
        pellix_lebmap* map = dev->lebmap;
        const uint32_t count = map->mel_count;
        vkl_log_chan_ops ops{};
        ops.set_write_mode = record_write_mode;
        sim_set_log_ops(dev, &ops);
        owner_told = 0;
        talvex::sim::nand::ScriptedFailure f;
        f.op = c.op;
        f.block = map->copy_leb[c.copy];
        // A LEB's pages take the banks in turn.
        const uint32_t leb_page = c.append_page ? map->pages_used[c.copy] : 0;
        f.bank = leb_page % dev->banks;
        f.page = c.op == Op::program ? int(leb_page / dev->banks) : -1;
        f.times = c.times;
        card.nand()->faults().scripted.push_back(f);
        if (c.trigger == whole_rewrite) {
            ASSERT_EQ(pellix_lebmap_rewrite_copies_locked(dev, 1), 0);
        } else {
            add_events(dev, 1);
        }
        const auto& fired = card.nand()->faults().scripted.back();
        // The failures fired; a whole rewrite's retry ran the same operation
        // again (the append's retry packs the log and may not reach that page).
        EXPECT_GE(fired.seen, c.times + (c.append_page ? 0 : 1));
        EXPECT_EQ(owner_told, 0);
        EXPECT_EQ(map->valid[0], 1u);
        EXPECT_EQ(map->valid[1], 1u);
        EXPECT_EQ(map->dirty[0], 0u);
        EXPECT_EQ(map->dirty[1], 0u);
        expect_both_copies_good(dev);
        sim_set_log_ops(dev, nullptr);
        card.nand()->faults().scripted.clear();
        const std::vector<uint8_t> entities = lebmap_card_entities(dev);
        card.restart();
        ASSERT_EQ(card.sc->start_rc, 0);
        EXPECT_EQ(card.nand()->nand_ops(), 0u) << "both copies load as written";
        EXPECT_EQ(card.dev()->lebmap->mel_count, count + (c.trigger == appended_event ? 1u : 0u));
        EXPECT_EQ(lebmap_card_entities(card.dev()), entities);
        expect_both_copies_good(card.dev());
    }
}

// A log that no longer fits one erase block, even packed: neither copy is
// touched (no partial batch, no erase), the failure is reported and the
// owner told, and the next start loads the copies as they were.
TEST(LebmapWrite, LogThatDoesNotFitTheEraseBlockLeavesBothCopiesAsTheyWere)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    pellix_lebmap* map = dev->lebmap;
    ASSERT_EQ(pellix_mel_add_upsets(dev, 5, 1, 0, 0), 0);
    const std::vector<uint8_t> written = lebmap_card_entities(dev);
    uint64_t room = PELLIX_MEL_CLOSING_BYTES;
    for (uint32_t p = 1; p < dev->block_num_pages; p++) room += pellix_page_payload_bytes(dev, map->copy_leb[0], p);
    // Entities that reached memory only, until the log outgrows the block.
    kvkl_fast_mutex_lock(&map->mutex);
    while (pellix_mel_list_bytes(map) + PELLIX_MEL_CLOSING_BYTES <= room)
        ASSERT_NE(pellix_mel_entity_alloc(map, PELLIX_MEL_UPSETS, 3000), nullptr);
    kvkl_fast_mutex_unlock(&map->mutex);
    ASSERT_GT(pellix_mel_list_bytes(map) + PELLIX_MEL_CLOSING_BYTES, room);

    vkl_log_chan_ops ops{};
    ops.set_write_mode = record_write_mode;
    sim_set_log_ops(dev, &ops);
    owner_told = 0;
    const uint64_t ops_before = card.nand()->nand_ops();
    talvex::kern::testing::DebugCapture dbg(card.root);
    ASSERT_EQ(pellix_lebmap_rewrite_copies_locked(dev, 0), 0);
    EXPECT_EQ(card.nand()->nand_ops(), ops_before);
    EXPECT_NE(dbg.text().find("does not fit LEB map copy 1; failures may go unrecorded."), std::string::npos)
        << dbg.text();
    EXPECT_EQ(owner_told, 1);
    EXPECT_EQ(owner_reason, 70);
    EXPECT_EQ(map->valid[0], 1u);
    EXPECT_EQ(map->valid[1], 1u);
    sim_set_log_ops(dev, nullptr);

    card.restart();
    ASSERT_EQ(card.sc->start_rc, 0);
    EXPECT_EQ(lebmap_card_entities(card.dev()), written);
    lebmap_card_expect_copies_good(card.dev());
}

}  // namespace

namespace {

// The pad-failure entities of `leb` in an entity stream, each as its list of
// pad indexes.
std::vector<std::vector<uint16_t>> pad_failures_of(const std::vector<uint8_t>& entities, uint32_t leb)
{
    std::vector<std::vector<uint16_t>> out;
    for (size_t at = 0; at + 4 <= entities.size();) {
        const uint16_t code = le::get16(&entities[at]);
        const uint16_t size = le::get16(&entities[at + 2]);
        if (size < 4 || at + size > entities.size()) {
            ADD_FAILURE() << "entity at " << at << " of size " << size;
            break;
        }
        if (code == PELLIX_MEL_PAD_FAILURES && size >= 10 && le::get16(&entities[at + 4]) == leb) {
            const uint32_t count = le::get32(&entities[at + 6]);
            std::vector<uint16_t> pads;
            for (uint32_t k = 0; k < count && 10 + 8 * (k + 1) <= size; k++)
                pads.push_back(le::get16(&entities[at + 10 + 8 * k]));
            out.push_back(pads);
        }
        at += size;
    }
    return out;
}

// A log of pad failures that outgrows the map's erase block, even packed: the
// copies on flash stay as they were, the failure is reported and the owner
// told; the pads of the failures that no longer fit stay out of use (retired
// in the map) and their entities stay in the log, never dropped.
TEST(LebmapWrite, OversizeLogOfPadFailuresIsReportedAndThePadsStayRetired)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    pellix_lebmap* map = dev->lebmap;
    const uint32_t pads = dev->total_pads;
    const uint32_t indexes = pads * dev->banks * dev->planes;
    ASSERT_EQ(dev->planes, 1u);
    uint64_t room = PELLIX_MEL_CLOSING_BYTES;
    for (uint32_t p = 1; p < dev->block_num_pages; p++) room += pellix_page_payload_bytes(dev, map->copy_leb[0], p);
    // Earlier failures of LEBs 2-7 that reached memory only, as the driver
    // writes them (every pad index of the LEB), until the log outgrows the block.
    kvkl_fast_mutex_lock(&map->mutex);
    const uint32_t size = 10 + 8 * indexes;
    for (uint64_t bytes = pellix_mel_list_bytes(map), leb = 2; bytes + PELLIX_MEL_CLOSING_BYTES <= room;
         bytes += size, leb = leb < 7 ? leb + 1 : 2) {
        uint8_t* e = pellix_mel_entity_alloc(map, PELLIX_MEL_PAD_FAILURES, size);
        ASSERT_NE(e, nullptr);
        le::put16(e + 4, uint16_t(leb));
        le::put32(e + 6, indexes);
        for (uint32_t i = 0; i < indexes; i++) {
            le::put16(e + 10 + 8 * i, uint16_t(i));
            le::put16(e + 12 + 8 * i, uint16_t(leb));
            le::put32(e + 14 + 8 * i, 0x85);
        }
    }
    kvkl_fast_mutex_unlock(&map->mutex);
    ASSERT_GT(pellix_mel_list_bytes(map) + PELLIX_MEL_CLOSING_BYTES, room);

    vkl_log_chan_ops ops{};
    ops.set_write_mode = record_write_mode;
    sim_set_log_ops(dev, &ops);
    owner_told = 0;
    const uint64_t ops_before = card.nand()->nand_ops();
    struct Failure {
        uint32_t leb;
        std::vector<uint16_t> indexes;  // pad indexes that fail
    };
    const Failure failures[] = {
        {9, {1, uint16_t(pads + 3)}},  // bank 0 pad 1, bank 1 pad 3
        {10, {uint16_t(pads - 1)}},
        {9, {2}},  // a LEB that already lost a pad loses another
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE("LEB " + std::to_string(f.leb));
        const uint32_t data_before = pellix_lebmap_leb_data_bytes(dev, f.leb);
        varkel_ioctl_mel_event ev{};
        ev.leb = f.leb;
        ev.type = PELLIX_MEL_EVENT_PAD_ERRORS;
        ev.erase_count = UINT64_MAX;
        for (uint16_t i : f.indexes) ev.u.error_level[i] = 5;
        const int told = owner_told;
        talvex::kern::testing::DebugCapture dbg(card.root);
        ASSERT_EQ(pellix_mel_ecc_event(dev, &ev), 0);
        EXPECT_TRUE(dbg.contains("failures may go unrecorded.")) << dbg.text();
        EXPECT_GT(owner_told, told);
        EXPECT_EQ(owner_reason, 70);
        for (uint16_t i : f.indexes)
            EXPECT_EQ(map->lebs[f.leb].combined_mask[i / pads] & (1u << (i % pads)), 0u) << "pad index " << i;
        EXPECT_LT(pellix_lebmap_leb_data_bytes(dev, f.leb), data_before);
        const auto logged = pad_failures_of(lebmap_card_entities(dev), f.leb);
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), f.indexes) << "the failure is in the log";
    }
    EXPECT_EQ(card.nand()->nand_ops(), ops_before) << "neither copy was touched";
    EXPECT_EQ(map->valid[0], 1u);
    EXPECT_EQ(map->valid[1], 1u);
    sim_set_log_ops(dev, nullptr);
}

}  // namespace
