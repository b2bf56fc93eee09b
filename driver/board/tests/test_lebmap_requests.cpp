// The LEB map's control requests on a simulated card, sent through the
// control dispatcher as the control device passes them: the per-LEB records
// and counts, whether the channel has a map, the write-back check that gives
// a card without a map its copies, event playback with deferred update, the
// block table of both copies, and the refusals of bad channels, LEBs and
// copies (with their messages) that change nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/blockdev/varkel_control.h"
#include "talvex/le_bytes.h"
#include "driver/board/lebmap.h"
#include "driver/board/lebmap_format.h"
#include "driver/board/mel.h"
#include "driver/channel/geometry.h"
#include "driver/tests/rig/lebmap_card.h"
#include "driver/platform/services/kvkl_thread.h"
#include "os/kernel/eventlog.h"
#include "sim/nand/channel.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_lebmap.h"

namespace {

// The caller's buffers are reached as the control device reaches them, here
// in this process; the driver's messages go to a file the test reads.
struct LebmapRequests : ::testing::Test {
    const kvkl_user_accessor* prev = nullptr;
    std::string log;
    void SetUp() override
    {
        prev = kvkl_set_user_accessor(kvkl_in_process_user_accessor());
        char tmpl[] = "/tmp/talvex-lebreq-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        log = std::string(tmpl) + "/debugger.log";
        talvex::kern::debugger_set_log_file(log);
        talvex::kern::debugger_mute_stderr(true);
    }
    void TearDown() override
    {
        talvex::kern::debugger_mute_stderr(false);
        talvex::kern::debugger_set_log_file("");
        std::remove(log.c_str());
        rmdir(log.substr(0, log.rfind('/')).c_str());
        kvkl_set_user_accessor(prev);
    }
    std::string output() const
    {
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

varkel_ioctl_leb_map_entries entries(nand_dev* dev, uint32_t leb, int* rc = nullptr)
{
    varkel_ioctl_leb_map_entries r{};
    r.leb = uint16_t(leb);
    const int got = control_ioctl(dev, VARKEL_IOCTL_GET_LEB_MAP_ENTRIES, &r);
    if (rc)
        *rc = got;
    else
        EXPECT_EQ(got, 0);
    return r;
}

uint32_t has_map(nand_dev* dev)
{
    varkel_ioctl_leb_map_state s{0, 0xABCD};
    EXPECT_EQ(control_ioctl(dev, VARKEL_IOCTL_HAS_LEB_MAP, &s), 0);
    return s.present;
}

int update(nand_dev* dev, uint32_t flag) { return control_ioctl(dev, VARKEL_IOCTL_UPDATE_LEB_MAP, &flag); }

uint64_t nand_ops(const lebmap_card& card) { return card.nand()->nand_ops(); }

TEST_F(LebmapRequests, EntriesAndCountsShowCopiesRetiredPadsAndMappedOutPages)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    const uint32_t all = (1u << dev->total_pads) - 1;
    // Management retires pad 3 of bank 1 in LEB 7; LEB 9's last word-line pages are mapped out.
    varkel_ioctl_mel_event ev{};
    ev.leb = 7;
    ev.type = PELLIX_MEL_EVENT_RETIREMENT;
    for (uint16_t& r : ev.u.retire) r = 0xFFFF;
    ev.u.retire[dev->total_pads + 3] = 1;
    ev.erase_count = UINT64_MAX;
    ASSERT_EQ(control_ioctl(dev, VARKEL_IOCTL_ADD_MEL_EVENT, &ev), 0);
    std::atomic_ref<uint32_t>(pellix_eb_info_get(dev, 9)->flags).fetch_or(1u);

    struct Case {
        const char* name;
        uint32_t leb;
        uint32_t retired;
        uint32_t lwl;
        uint32_t bank1_plane0;
    };
    const Case cases[] = {
        {"primary copy", 0, PELLIX_LEB_ROLE_MAP_COPY, 0, all},
        {"shadow copy", 1, PELLIX_LEB_ROLE_MAP_COPY, 0, all},
        {"a retired pad", 7, 0, 0, all & ~0x8u},
        {"mapped-out pages", 9, 0, 1, all},
        {"the last LEB", dev->num_erase_blocks - 1, 0, 0, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const varkel_ioctl_leb_map_entries r = entries(dev, c.leb);
        EXPECT_EQ(r.leb, c.leb);
        EXPECT_EQ(r.retired, c.retired);
        EXPECT_EQ(r.lwl_retired, c.lwl);
        EXPECT_EQ(r.pad_mask[0][0], all);
        EXPECT_EQ(r.pad_mask[1][0], c.bank1_plane0);
        // The parity pad is one of the bank's working pads.
        for (uint32_t b = 0; b < dev->banks; b++) {
            EXPECT_LT(r.parity_pad[b], dev->total_pads);
            EXPECT_NE(r.pad_mask[b][0] >> r.parity_pad[b] & 1u, 0u);
        }
    }
    // The retired pad survives a restart, as the request reports it.
    card.restart();
    ASSERT_EQ(card.sc->start_rc, 0);
    EXPECT_EQ(entries(card.dev(), 7).pad_mask[1][0], all & ~0x8u);

    // LEBs in use in a range: the copies are not; the map's end bounds the range.
    const uint32_t blocks = card.dev()->num_erase_blocks;
    struct Range {
        uint32_t first, count, in_use;
    };
    const Range ranges[] = {{0, 4, 2},          {2, 3, 3},      {0, blocks, blocks - 2}, {5, 0xFFFFFFFFu, blocks - 5},
                            {blocks - 1, 9, 1}, {0x10003, 1, 1}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(std::to_string(r.first) + "+" + std::to_string(r.count));
        varkel_ioctl_leb_state s{0, r.first, r.count, 0xABCD};
        ASSERT_EQ(control_ioctl(card.dev(), VARKEL_IOCTL_GET_LEB_STATE, &s), 0);
        EXPECT_EQ(s.in_use, r.in_use);
    }
}

TEST_F(LebmapRequests, BadChannelLebOrCopyIsRefusedWithItsMessage)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    const uint32_t blocks = dev->num_erase_blocks;
    const std::string name = pellix_dev_name(dev);
    const std::string too_high = "kcd0: Channel number too high\n";
    const std::string bad_leb =
        name + ": Invalid LEB " + std::to_string(blocks) + " passed in (" + std::to_string(blocks) + " blocks)\n";
    struct Case {
        const char* name;
        uint32_t number;
        std::vector<uint8_t> record;
        int rc;
        std::string message;
    };
    auto rec = [](std::initializer_list<uint32_t> words) {
        std::vector<uint8_t> b;
        for (uint32_t w : words)
            for (int i = 0; i < 4; i++) b.push_back(uint8_t(w >> (8 * i)));
        return b;
    };
    std::vector<uint8_t> entries_leb(112, 0);
    le::put16(entries_leb.data() + 4, uint16_t(blocks));
    std::vector<uint8_t> entries_channel(112, 0);
    entries_channel[0] = 1;
    const Case cases[] = {
        {"entries of channel 1", VARKEL_IOCTL_GET_LEB_MAP_ENTRIES, entries_channel, -EINVAL, too_high},
        {"entries of an LEB beyond the map", VARKEL_IOCTL_GET_LEB_MAP_ENTRIES, entries_leb, -EINVAL, bad_leb},
        {"state of channel 7", VARKEL_IOCTL_GET_LEB_STATE, rec({7, 0, 1, 0}), -EINVAL, too_high},
        {"state from beyond the map", VARKEL_IOCTL_GET_LEB_STATE, rec({0, blocks, 1, 0}), -EINVAL, bad_leb},
        {"map state of channel 2", VARKEL_IOCTL_HAS_LEB_MAP, rec({2, 0}), -EINVAL, too_high},
        {"header of copy 2", VARKEL_IOCTL_GET_LEB_HEADER_IDS, {2, 0, 0, 0, 0, 0, 0}, -EINVAL, ""},
        {"word of an LEB beyond the map", VARKEL_IOCTL_GET_LEB_WORD, rec({blocks}), -EINVAL, ""},
        {"word of LEB 65536", VARKEL_IOCTL_GET_LEB_WORD, rec({0x10000}), -EINVAL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf = c.record;
        const size_t before = output().size();
        EXPECT_EQ(control_ioctl(dev, c.number, buf.data()), c.rc);
        EXPECT_EQ(buf, c.record);  // nothing written back
        EXPECT_EQ(output().substr(before), c.message);
    }

    // A channel that never got a map record: every map request says so.
    auto owned = std::make_unique<nand_dev>();
    nand_dev* bare = owned.get();
    const std::string no_map = "kcd??: Invalid channel - no eb map\n";
    std::vector<uint8_t> buf(112, 0);
    size_t before = output().size();
    EXPECT_EQ(control_ioctl(bare, VARKEL_IOCTL_GET_LEB_MAP_ENTRIES, buf.data()), -EINVAL);
    EXPECT_EQ(control_ioctl(bare, VARKEL_IOCTL_GET_LEB_STATE, buf.data()), -EINVAL);
    EXPECT_NE(output().find(no_map, before), std::string::npos);
    varkel_ioctl_leb_map_state s{0, 7};
    EXPECT_EQ(control_ioctl(bare, VARKEL_IOCTL_HAS_LEB_MAP, &s), 0);
    EXPECT_EQ(s.present, 0u);
    uint32_t flag = 0;
    EXPECT_EQ(control_ioctl(bare, VARKEL_IOCTL_UPDATE_LEB_MAP, &flag), -EINVAL);
    EXPECT_EQ(control_ioctl(bare, VARKEL_IOCTL_CHECK_LEB_MAP, nullptr), -EINVAL);
    EXPECT_EQ(control_ioctl(bare, VARKEL_IOCTL_LOAD_BLOCK_TABLE, buf.data()), -EINVAL);
    uint8_t ids[7] = {0};
    EXPECT_EQ(control_ioctl(bare, VARKEL_IOCTL_GET_LEB_HEADER_IDS, ids), -ENOENT);
}

// A map with one copy already placed: the other takes the first LEB from 0
// that the placed one does not hold, never the same erase block.
TEST_F(LebmapRequests, CheckPlacesTheMissingCopyBesideThePlacedOne)
{
    struct Case {
        const char* name;
        uint16_t placed[2];
        uint16_t want[2];
    };
    const Case cases[] = {
        {"primary in LEB 0", {0, PELLIX_LEB_NONE}, {0, 1}},
        {"shadow in LEB 0", {PELLIX_LEB_NONE, 0}, {1, 0}},
        {"primary in LEB 5", {5, PELLIX_LEB_NONE}, {5, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lebmap_card card("no-map");
        nand_dev* dev = card.dev();
        pellix_lebmap* map = dev->lebmap;
        for (uint32_t i = 0; i < 2; i++) {
            map->copy_leb[i] = c.placed[i];
            if (c.placed[i] != PELLIX_LEB_NONE) map->lebs[c.placed[i]].role = PELLIX_LEB_ROLE_MAP_COPY;
        }
        EXPECT_EQ(control_ioctl(dev, VARKEL_IOCTL_CHECK_LEB_MAP, nullptr), 0);
        EXPECT_EQ(map->copy_leb[0], c.want[0]);
        EXPECT_EQ(map->copy_leb[1], c.want[1]);
        EXPECT_EQ(has_map(dev), 1u);
        lebmap_card_expect_copies_good(dev);
        card.restart();
        ASSERT_EQ(card.sc->start_rc, 0);
        EXPECT_EQ(card.dev()->lebmap->copy_leb[0], c.want[0]);
        EXPECT_EQ(card.dev()->lebmap->copy_leb[1], c.want[1]);
    }
}

TEST_F(LebmapRequests, CheckGivesACardWithoutAMapItsCopies)
{
    lebmap_card card("no-map");
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    EXPECT_EQ(has_map(dev), 0u);
    uint8_t ids[7] = {0, 0xAA, 0xAA, 0xAA, 0xAA, 0x55, 0x55};
    ASSERT_EQ(control_ioctl(dev, VARKEL_IOCTL_GET_LEB_HEADER_IDS, ids), 0);
    EXPECT_EQ(le::get16(ids + 1), PELLIX_LEB_NONE);

    EXPECT_EQ(control_ioctl(dev, VARKEL_IOCTL_CHECK_LEB_MAP, nullptr), 0);
    EXPECT_EQ(has_map(dev), 1u);
    lebmap_card_expect_copies_good(dev);
    for (uint8_t copy : {0, 1}) {
        uint8_t r[7] = {copy, 0, 0, 0, 0, 0x55, 0x55};
        ASSERT_EQ(control_ioctl(dev, VARKEL_IOCTL_GET_LEB_HEADER_IDS, r), 0);
        EXPECT_EQ(le::get16(r + 1), copy);
        EXPECT_EQ(le::get16(r + 3), dev->lebmap->pages_used[copy]);
        EXPECT_EQ(r[5], 0x55);
        EXPECT_EQ(entries(dev, copy).retired, PELLIX_LEB_ROLE_MAP_COPY);
    }
    // The copies' tags, read back from flash, are what the word request tells.
    const lebmap_copy_state primary = lebmap_card_copy(dev, 0);
    uint8_t word[4] = {0, 0, 0, 0};
    ASSERT_EQ(control_ioctl(dev, VARKEL_IOCTL_GET_LEB_WORD, word), 0);
    EXPECT_EQ(le::get16(word + 2), primary.tag);

    // The next start finds the map; a check of a loaded map rewrites both copies in place.
    card.restart();
    ASSERT_EQ(card.sc->start_rc, 0);
    dev = card.dev();
    EXPECT_EQ(has_map(dev), 1u);
    EXPECT_EQ(card.dev()->attach_disabled, 0u);
    const uint64_t ops = nand_ops(card);
    EXPECT_EQ(control_ioctl(dev, VARKEL_IOCTL_CHECK_LEB_MAP, nullptr), 0);
    EXPECT_GT(nand_ops(card), ops);
    EXPECT_EQ(dev->lebmap->copy_leb[0], 0u);
    EXPECT_EQ(dev->lebmap->copy_leb[1], 1u);
    lebmap_card_expect_copies_good(dev);
}

TEST_F(LebmapRequests, PlaybackDefersWritesUntilUpdateEnds)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    ASSERT_EQ(pellix_mel_add_upsets(dev, 5, 1, 0, 0), 0);
    const std::vector<uint8_t> before = lebmap_card_entities(dev);
    // Ending a deferral that never began writes nothing.
    uint64_t ops = nand_ops(card);
    EXPECT_EQ(update(dev, 0), 0);
    EXPECT_EQ(nand_ops(card), ops);

    // Playback: the map is reset and its log replayed with writes deferred.
    ASSERT_EQ(control_ioctl(dev, VARKEL_IOCTL_RESET_LEB_MAP, nullptr), 0);
    EXPECT_EQ(has_map(dev), 0u);
    EXPECT_EQ(update(dev, 1), 0);
    ASSERT_EQ(pellix_mel_add_upsets(dev, 5, 1, 0, 0), 0);
    ASSERT_EQ(pellix_mel_add_upsets(dev, 6, 2, 0, 0), 0);
    EXPECT_EQ(nand_ops(card), ops);  // nothing reached flash yet
    EXPECT_EQ(update(dev, 1), 0);  // still deferred
    EXPECT_EQ(nand_ops(card), ops);
    EXPECT_EQ(update(dev, 0), 0);
    EXPECT_GT(nand_ops(card), ops);
    EXPECT_EQ(has_map(dev), 1u);
    lebmap_card_expect_copies_good(dev);
    const std::vector<uint8_t> played = lebmap_card_entities(dev);
    EXPECT_EQ(dev->lebmap->mel_count, 2u);

    // Writes are immediate again, and the replayed log is what the next start loads.
    ops = nand_ops(card);
    ASSERT_EQ(pellix_mel_add_upsets(dev, 7, 3, 0, 0), 0);
    EXPECT_GT(nand_ops(card), ops);
    card.restart();
    ASSERT_EQ(card.sc->start_rc, 0);
    EXPECT_EQ(card.dev()->lebmap->mel_count, 3u);
    const std::vector<uint8_t> loaded = lebmap_card_entities(card.dev());
    ASSERT_GE(loaded.size(), played.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), loaded.begin()));
    EXPECT_NE(loaded, before);
}

TEST_F(LebmapRequests, BlockTableReplacesTheBodyOfBothCopies)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    ASSERT_EQ(pellix_mel_add_upsets(dev, 5, 1, 0, 0), 0);
    const std::vector<uint8_t> entities = lebmap_card_entities(dev);
    std::vector<uint8_t> table(VARKEL_BLOCK_TABLE_BYTES);
    for (size_t i = 0; i < table.size(); i++) table[i] = uint8_t(i * 7 + i / 256);
    ASSERT_EQ(control_ioctl(dev, VARKEL_IOCTL_LOAD_BLOCK_TABLE, table.data()), 0);
    lebmap_card_expect_copies_good(dev);
    card.restart();
    ASSERT_EQ(card.sc->start_rc, 0);
    // Both copies were read from flash at start; each carries the table and the log.
    pellix_lebmap* map = card.dev()->lebmap;
    for (uint32_t i = 0; i < 2; i++)
        EXPECT_EQ(std::memcmp(map->image[i] + PELLIX_LEBMAP_HEADER_BYTES, table.data(), table.size()), 0)
            << "copy " << i;
    EXPECT_EQ(lebmap_card_entities(card.dev()), entities);
}

}  // namespace
