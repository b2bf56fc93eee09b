// The media event log's requests and alerts on a simulated card: the
// add-event request for each event type, the query with a buffer too small
// and one exactly large enough, refusals of bad records, and failed pads
// that read completion reports in a copy's own erase block.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/board/board_channel.h"
#include "talvex/le_bytes.h"
#include "driver/board/lebmap.h"
#include "driver/board/mel.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/geometry.h"
#include "driver/tests/rig/lebmap_card.h"
#include "driver/control/control_ioctl.h"
#include "driver/platform/services/kvkl_sync.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// The requests reach the caller's buffer as the control device would, here
// in this process.
struct MelRequests : ::testing::Test {
    // Holds the accessor that was installed before the test, so TearDown can put it back and the
    // in-process one does not leak into later tests.
    const kvkl_user_accessor* prev = nullptr;
    void SetUp() override { prev = kvkl_set_user_accessor(kvkl_in_process_user_accessor()); }
    void TearDown() override { kvkl_set_user_accessor(prev); }
};

// Starts from an all-zero record and sets only what the test cases share. A retirement record's
// list is filled with 0xFFFF, because a zeroed slot would otherwise hold the number 0.
varkel_ioctl_mel_event event(uint32_t leb, uint32_t type)
{
    varkel_ioctl_mel_event ev{};
    ev.leb = leb;
    ev.type = type;
    if (type == PELLIX_MEL_EVENT_RETIREMENT)
        for (uint16_t& r : ev.u.retire) r = 0xFFFF;
    ev.erase_count = UINT64_MAX;
    return ev;
}

TEST_F(MelRequests, AddEventByType)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    pellix_lebmap* map = dev->lebmap;
    struct Case {
        const char* name;
        varkel_ioctl_mel_event ev;
        int rc;
        uint32_t entities;  // added to the log
    };
    // Non-zero counts give one entity. The next record has the same type with all counts zero, and
    // is accepted without logging anything.
    varkel_ioctl_mel_event upsets = event(3, PELLIX_MEL_EVENT_UPSETS);
    upsets.u.upsets = {1700000000, 2, 0, 1};
    varkel_ioctl_mel_event no_upsets = event(3, PELLIX_MEL_EVENT_UPSETS);
    // One failed pad is enough for five entities, since the record also carries a written count
    // and a time.
    varkel_ioctl_mel_event errors = event(4, PELLIX_MEL_EVENT_PAD_ERRORS);
    errors.u.error_level[1] = 3;
    errors.written = 77;
    errors.timestamp = 1234;
    varkel_ioctl_mel_event outside = event(4, PELLIX_MEL_EVENT_PAD_ERRORS);
    // Valid slots run from 0 to total_pads * banks * planes - 1, so this is the first one outside
    // the channel's geometry.
    outside.u.error_level[dev->total_pads * dev->banks * dev->planes] = 3;
    varkel_ioctl_mel_event retire_outside = event(4, PELLIX_MEL_EVENT_RETIREMENT);
    // The other slots keep 0xFFFF, so the refusal can only come from slot 479.
    retire_outside.u.retire[479] = 4;
    const Case cases[] = {
        {"upset counts", upsets, 0, 1},
        {"no upsets", no_upsets, 0, 0},
        {"pad errors: failures, retirement, erase count, written, time", errors, 0, 5},
        {"types 2 to 4 are accepted and ignored", event(4, 2), 0, 0},
        {"an unknown type", event(4, 7), -EINVAL, 0},
        {"an LEB beyond the map", event(dev->num_erase_blocks, 6), -EINVAL, 0},
        {"a pad error beyond the channel's pads", outside, -EINVAL, 0},
        {"a retirement beyond the channel's pads", retire_outside, -EINVAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler gets a copy because it writes back into the record, as
        // PadErrorLevelsComeBackMarked shows, and the table is const.
        varkel_ioctl_mel_event rec = c.ev;
        // The cases share one card and its log keeps growing, so each case is measured by the
        // difference it makes.
        const uint32_t before = map->mel_count;
        EXPECT_EQ(vkl_ctl_add_mel_event(&rec, nullptr, nullptr, dev), c.rc);
        EXPECT_EQ(map->mel_count - before, c.entities);
        // Checked after refusals too: a rejected record must leave the stored copies as consistent
        // as an accepted one.
        lebmap_card_expect_copies_good(dev);
    }
}

TEST_F(MelRequests, PadErrorLevelsComeBackMarked)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    varkel_ioctl_mel_event rec = event(9, PELLIX_MEL_EVENT_PAD_ERRORS);
    // The level comes back with bit 7 set, 0x11 | 0x80 = 0x91, while a slot that was zero stays
    // zero.
    rec.u.error_level[2] = 0x11;
    ASSERT_EQ(vkl_ctl_add_mel_event(&rec, nullptr, nullptr, card.dev()), 0);
    EXPECT_EQ(rec.u.error_level[2], 0x91);
    EXPECT_EQ(rec.u.error_level[3], 0);
    // Slot 2 is pad 2 of bank 0, so its bit is 1 << 2 = 0x4 in that bank's mask. A clear bit means
    // LEB 9 no longer uses the pad.
    EXPECT_EQ(card.dev()->lebmap->lebs[9].combined_mask[0] & 0x4u, 0u);
}

TEST_F(MelRequests, QueryTellsTheSizeItNeedsThenReturnsHeaderAndEntities)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    ASSERT_EQ(pellix_mel_add_upsets(dev, 99, 1, 2, 3), 0);
    // An upsets entity takes 24 bytes: a 2-byte type, a 2-byte size, an 8-byte time and three
    // 4-byte counts.
    const uint32_t total = PELLIX_MEL_QUERY_HEADER_BYTES + 24;
    struct Case {
        const char* name;
        uint32_t size;
        int rc;
    };
    const Case cases[] = {
        {"empty buffer", 4, -ENOSPC},
        {"one byte short", total - 1, -ENOSPC},
        {"exactly large enough", total, 0},
        {"larger", total + 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight bytes more than the declared size, filled with 0xAB, so that a write past the end
        // shows up and buf[4] exists even for size 4.
        std::vector<uint8_t> buf(c.size + 8, 0xAB);
        // The first word carries the buffer size in and, after the call, the size needed or
        // returned.
        le::put32(buf.data(), c.size);
        EXPECT_EQ(pellix_mel_ioctl_read(buf.data(), nullptr, nullptr, dev), c.rc);
        if (c.rc) {
            // A refusal reports the needed size plus 4096 bytes of room, and leaves the bytes
            // after the size word untouched.
            EXPECT_EQ(le::get32(buf.data()), total + 4096);
            EXPECT_EQ(buf[4], 0xAB);
            continue;
        }
        EXPECT_EQ(le::get32(buf.data()), total);
        EXPECT_EQ(le::get32(buf.data() + 4), dev->total_pads);
        EXPECT_EQ(le::get32(buf.data() + 8), dev->planes);
        EXPECT_EQ(le::get32(buf.data() + 12), dev->banks);
        EXPECT_EQ(le::get32(buf.data() + 16), dev->num_erase_blocks);
        EXPECT_EQ(le::get32(buf.data() + 20), 3u);
        EXPECT_EQ(le::get32(buf.data() + 24), pellix_lebmap_today());
        // The fields at 157 and 161 are not aligned to four bytes, so read them through the byte
        // helpers and not through a cast pointer.
        EXPECT_EQ(le::get32(buf.data() + 157), 0u);
        EXPECT_EQ(le::get32(buf.data() + 161), 1u);
        const uint8_t* e = buf.data() + PELLIX_MEL_QUERY_HEADER_BYTES;
        EXPECT_EQ(le::get16(e), PELLIX_MEL_UPSETS);
        EXPECT_EQ(le::get16(e + 2), 24u);
        EXPECT_EQ(le::get64(e + 4), 99u);
        EXPECT_EQ(le::get32(e + 20), 3u);
        EXPECT_EQ(buf[total], 0xAB);  // nothing beyond what was returned
    }
    // A card without a map has no log.
    lebmap_card none("no-map");
    std::vector<uint8_t> buf(512);
    le::put32(buf.data(), 512);
    EXPECT_EQ(pellix_mel_ioctl_read(buf.data(), nullptr, nullptr, nullptr), -EINVAL);
}

TEST_F(MelRequests, FailedPadsInACopysOwnBlockRewriteThatCopyWhole)
{
    lebmap_card card;
    ASSERT_EQ(card.sc->start_rc, 0);
    nand_dev* dev = card.dev();
    pellix_lebmap* map = dev->lebmap;
    // Read completion found pad 3 of bank 1 failed in the shadow's block.
    const uint32_t index = dev->total_pads + 3;
    {
        pellix_eb_info* ebi = pellix_eb_info_get(dev, 1);
        // The failure bits and the status table are changed together under leb_lock.
        kvkl_spin_lock(&dev->leb_lock);
        ebi->pad_status_bits[index / 32] |= 1u << (index % 32);
        ebi->pad_status[1][0][3] = 0x42;
        kvkl_spin_unlock(&dev->leb_lock);
    }
    // LEB 1 holds the shadow copy and LEB 5 holds none. The failure was recorded for bank 1, so
    // the call with 0 finds nothing and leaves the copy clean.
    EXPECT_EQ(pellix_mel_alert_leb(dev, 5, 1), -EINVAL);  // not a copy
    EXPECT_EQ(pellix_mel_alert_leb(dev, 1, 0), 0);  // nothing failed
    EXPECT_EQ(map->dirty[1], 0u);
    // The alert takes pad 3 out of the mask (1 << 3 = 0x8 in bank 1's word) and marks the shadow
    // dirty, but leaves the rewrite to the next log update.
    pellix_lebmap_eb_alert(dev, 1, true);
    EXPECT_EQ(map->dirty[1], 1u);
    EXPECT_EQ(map->lebs[1].combined_mask[1] & 0x8u, 0u);
    // Taken after the alert, so the three entities counted below all come from the add call.
    const uint32_t before = map->mel_count;
    // The next event logs the failure and rewrites the shadow whole.
    ASSERT_EQ(pellix_mel_add_upsets(dev, 7, 1, 0, 0), 0);
    EXPECT_EQ(map->mel_count, before + 3);  // pad failures, retired pads, upsets
    EXPECT_EQ(map->dirty[1], 0u);
    lebmap_card_expect_copies_good(dev);
    const std::vector<uint8_t> entities = lebmap_card_entities(dev);
    // The restart makes the driver load the log from the card again, so equal entities prove that
    // they were stored. Use card.dev() from here on and not the earlier dev and map pointers.
    card.restart();
    ASSERT_EQ(card.sc->start_rc, 0);
    EXPECT_EQ(lebmap_card_entities(card.dev()), entities);
    EXPECT_EQ(card.dev()->lebmap->lebs[1].combined_mask[1] & 0x8u, 0u);
}

}  // namespace
