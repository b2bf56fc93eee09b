// Openers, closing indexes, LEB records and erase notes through the
// channel: written by the log, read back, and refused when damaged.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/channel/geometry.h"
#include "driver/log/tests/support/log_channel.h"
#include "driver/log/tests/support/log_doubles.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_log_chan.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_record.h"
#include "driver/platform/services/kvkl_mem.h"

namespace {

// Stands for no EB or no place in the chain tables.
constexpr uint16_t NONE = 0xFFFF;

// A channel of 16 erase blocks with the geometry for 512-byte sectors. Tests put opener images
// into the flash double with write_opener, damage them if needed, and read them back through
// read_all.
struct EbTest : ::testing::Test {
    log_channel ch{16};
    vkl_log_geometry g{};

    void SetUp() override
    {
        g_log_doubles.reset();
        ASSERT_NE(nullptr, ch.dev()->lebmap);
        vkl_log_geometry_compute(ch.dev(), 512, &g);
    }

    // The opener area of `eb` as the log writes it, stored in the flash double.
    std::vector<uint8_t>& write_opener(uint16_t eb, uint64_t sequence, uint32_t format_sequence = 7,
                                       uint32_t sector = 512)
    {
        // std::map does not move its elements, so this reference stays good while openers of other
        // EBs are added.
        std::vector<uint8_t>& img = g_log_doubles.flash[eb];
        img.assign(g.opener_bytes, 0);
        vkl_eb_opener* o = nullptr;
        // The write fills the whole area and points o at the opener inside it. The identity fields
        // are then set in place, and the record is encoded over itself, source and destination
        // being the same bytes.
        EXPECT_EQ(0, vkl_eb_opener_write(ch.dev(), img.data(), eb, &g, &o));
        o->sequence = sequence;
        o->log_id = 1;
        o->format_sequence = format_sequence;
        o->sector_size = sector;
        o->capacity = 1000;
        vkl_record_encode_kind(VKL_REC_EB_OPENER, o, o);
        return img;
    }
    // The opener record starts one ECC chunk into the area, behind the identity record.
    uint8_t* opener_bytes(uint16_t eb) { return g_log_doubles.flash[eb].data() + ch.dev()->ecc_chunk_size; }

    // Allocates a new EB table on each call. The caller frees it, also when the reading returns an
    // error.
    int read_all(vkl_log_eb** ebs, vkl_log_info* infos)
    {
        EXPECT_EQ(0, vkl_log_alloc_eb_table(ch.dev(), ebs));
        return vkl_read_eb_headers(ch.dev(), *ebs, infos, nullptr, 0);
    }
};

TEST_F(EbTest, OpenerAreaLayout)
{
    auto& img = write_opener(5, 640);
    // Fill bytes around the record, the identity record at the start.
    EXPECT_EQ(VKL_OP_FILL, img[ch.dev()->ecc_chunk_size + VKL_EB_OPENER_BYTES]);
    EXPECT_EQ(VKL_OP_FILL, img.back());
    // The tag has to be nonzero, because a zero tag makes the reader take the EB for erased
    // without looking at the flash.
    EXPECT_NE(0, ch.dev()->lebmap->lebs[5].tag);
    vkl_eb_opener o;
    ASSERT_EQ(0, vkl_record_parse(VKL_REC_EB_OPENER, opener_bytes(5), VKL_EB_OPENER_BYTES, 5, &o));
    EXPECT_EQ(1, o.one8);
    EXPECT_EQ(VKL_EBO_FLAG_WORD_SPLIT, o.flags);
    EXPECT_EQ(0x0500, o.format_version);
    EXPECT_EQ(g.opener_bytes, o.opener_bytes);
    EXPECT_EQ(g.closer_bytes, o.closer_bytes);
    EXPECT_EQ(1, o.one104);
    EXPECT_EQ(1, o.one168);
    // The opener lists the masks bank by bank with two planes each: mask 5 is bank 2, plane 1.
    for (unsigned k = 0; k < 16; k++) EXPECT_EQ(ch.dev()->lebmap->lebs[5].pad_mask[k / 2][k % 2], o.pad_masks[k]);
}

TEST_F(EbTest, LastWordLineMapOutFollowsTheThreshold)
{
    // The threshold is inclusive: an erase count of 9 leaves the flag clear and 10 sets it, in the
    // opener's flag byte and in the EB info alike.
    vkl_log_chan_of(ch.dev())->lwl_threshold = 10;
    ch.eb_info[4].erase_count = 9;
    write_opener(4, 64);
    EXPECT_EQ(0, opener_bytes(4)[9] & VKL_EBO_FLAG_LWL_MAPOUT);
    EXPECT_EQ(0u, ch.eb_info[4].flags & PELLIX_EBI_LWL);
    ch.eb_info[4].erase_count = 10;
    write_opener(4, 64);
    EXPECT_NE(0, opener_bytes(4)[9] & VKL_EBO_FLAG_LWL_MAPOUT);
    EXPECT_NE(0u, ch.eb_info[4].flags & PELLIX_EBI_LWL);
    // The opener and the EB info always agree, whatever the EB had before.
    vkl_log_chan_of(ch.dev())->lwl_threshold = 0;
    write_opener(4, 64);
    EXPECT_EQ(0, opener_bytes(4)[9] & VKL_EBO_FLAG_LWL_MAPOUT);
    EXPECT_EQ(0u, ch.eb_info[4].flags & PELLIX_EBI_LWL);
}

TEST_F(EbTest, ReadingEveryOpenerFillsTheEbRecords)
{
    write_opener(3, 128);
    write_opener(4, 192);
    write_opener(6, 64);
    vkl_log_eb* ebs = nullptr;
    vkl_log_info infos[VKL_LOG_INFOS];
    ASSERT_EQ(0, read_all(&ebs, infos));
    EXPECT_EQ(VKL_LEB_FUNC_RETIRED, kvkl_state_get(&ebs[0].func_state));
    EXPECT_EQ(VKL_LEB_PROC_BRICK, kvkl_state_get(&ebs[1].proc_state));
    // No opener was stored for EB 2, so its flash reads as 0xFF bytes and it counts as erased.
    EXPECT_EQ(VKL_LEB_FUNC_ERASED, kvkl_state_get(&ebs[2].func_state));
    EXPECT_EQ(192u, ebs[4].sequence);
    EXPECT_EQ(7u, ebs[6].log_info_id);
    EXPECT_EQ(0x0500u, ebs[3].format_version);
    EXPECT_EQ(1, infos[0].log_id);
    EXPECT_EQ(512u, infos[0].sector_size);
    // The three openers describe the same format, so they share the first info and leave the
    // second unused.
    EXPECT_EQ(0, infos[1].log_id);
    EXPECT_EQ(0, vkl_log_chan_view(ch.dev()).format_anomaly);
    vkl_log_free_eb_table(ch.dev(), ebs);
}

struct opener_damage {
    const char* what;
    size_t offset;  // in the opener record
    uint64_t value;
    unsigned width;
    int rc;
    int anomaly;
};

// Each row overwrites one field of an otherwise good opener and gives the expected result. The
// version rows probe both ends of the accepted range, 5 to 1535. A different format sequence, 6 or
// 8 beside 7, is read and flagged as an anomaly, while an equal sequence with a different volume,
// sector size or capacity is refused.
TEST_F(EbTest, DamagedOpenersStopTheReading)
{
    const opener_damage table[] = {
        {"version 4", 10, 4, 2, -EBADF, 0},
        {"version 1536", 10, 1536, 2, -EBADF, 0},
        {"version 5", 10, 5, 2, 0, 0},
        {"version 1535", 10, 1535, 2, 0, 0},
        {"bogus opcode", 0, 0x90, 1, -EINVAL, 0},
        {"foreign log id", 170, 2, 2, -EINVAL, 0},
        {"opener of another EB", 4, 0xFFFE0007, 4, -EINVAL, 0},
        {"same format, other sector size", 128, 4096, 4, -EINVAL, 0},
        {"same format, other capacity", 136, 999, 8, -EINVAL, 0},
        {"same format, other volume", 120, 1, 8, -EINVAL, 0},
        {"older format", 108, 6, 4, 0, 1},
        {"newer format", 108, 8, 4, 0, 1},
        {"cache format beside a block format", 169, 1, 1, -EINVAL, 0},
    };
    for (const opener_damage& d : table) {
        SCOPED_TRACE(d.what);
        g_log_doubles.flash.clear();
        // EB 3 stays intact as the opener that the damaged one in EB 5 is compared with.
        write_opener(3, 64);
        write_opener(5, 128);
        uint8_t* o = opener_bytes(5);
        // Writes the value with its low byte first: 4096 in four bytes becomes 00 10 00 00.
        for (unsigned i = 0; i < d.width; i++) o[d.offset + i] = static_cast<uint8_t>(d.value >> (8 * i));
        vkl_log_eb* ebs = nullptr;
        vkl_log_info infos[VKL_LOG_INFOS];
        EXPECT_EQ(d.rc, read_all(&ebs, infos));
        EXPECT_EQ(d.anomaly, vkl_log_chan_view(ch.dev()).format_anomaly);
        vkl_log_free_eb_table(ch.dev(), ebs);
    }
}

// A cache-formatted log is a format this driver attaches: its openers read
// as one log without an anomaly.
TEST_F(EbTest, CacheFormattedOpenersReadAsOneLogWithoutAnAnomaly)
{
    write_opener(3, 64);
    write_opener(5, 128);
    // Both openers get the same format byte. Changing just one of them is the mixed case that the
    // damage table expects to be refused.
    opener_bytes(3)[169] = 1;
    opener_bytes(5)[169] = 1;
    vkl_log_eb* ebs = nullptr;
    vkl_log_info infos[VKL_LOG_INFOS];
    EXPECT_EQ(0, read_all(&ebs, infos));
    EXPECT_EQ(0, vkl_log_chan_view(ch.dev()).format_anomaly);
    EXPECT_EQ(1, infos[0].cache_format);
    EXPECT_EQ(0, infos[1].log_id);
    vkl_log_free_eb_table(ch.dev(), ebs);
}

// A cut may leave two (an erase under way, a new EB's first program).
TEST_F(EbTest, UpToTwoUnreadableOpenersAreCorruptAThirdStopsTheReading)
{
    write_opener(3, 64);
    write_opener(4, 128);
    write_opener(5, 192);
    write_opener(6, 256);
    // The assignment replaces the whole set, so each round below lists the full group of
    // unreadable EBs: one, two, then three.
    g_log_doubles.read_errors = {4};
    vkl_log_eb* ebs = nullptr;
    vkl_log_info infos[VKL_LOG_INFOS];
    ASSERT_EQ(0, read_all(&ebs, infos));
    EXPECT_EQ(VKL_LEB_FUNC_CORRUPT, kvkl_state_get(&ebs[4].func_state));
    EXPECT_EQ(1u, infos[0].corrupt_ebs);
    vkl_log_free_eb_table(ch.dev(), ebs);
    g_log_doubles.read_errors = {4, 5};
    ASSERT_EQ(0, read_all(&ebs, infos));
    EXPECT_EQ(VKL_LEB_FUNC_CORRUPT, kvkl_state_get(&ebs[5].func_state));
    EXPECT_EQ(2u, infos[0].corrupt_ebs);
    vkl_log_free_eb_table(ch.dev(), ebs);
    g_log_doubles.read_errors = {4, 5, 6};
    EXPECT_EQ(-EINVAL, read_all(&ebs, infos));
    vkl_log_free_eb_table(ch.dev(), ebs);
}

TEST_F(EbTest, UnwrittenEbReadsErasedWithoutARead)
{
    ch.dev()->lebmap->lebs[7].tag = 0;
    // The read error is a trap: a read of EB 7 would mark it corrupt, so finding it erased proves
    // that none was made.
    g_log_doubles.read_errors = {7};
    vkl_log_eb* ebs = nullptr;
    vkl_log_info infos[VKL_LOG_INFOS];
    ASSERT_EQ(0, read_all(&ebs, infos));
    EXPECT_EQ(VKL_LEB_FUNC_ERASED, kvkl_state_get(&ebs[7].func_state));
    vkl_log_free_eb_table(ch.dev(), ebs);
    // In ECC-bypass mode the EB is read.
    ch.dev()->bypass_ecc = 1;
    EXPECT_EQ(0, read_all(&ebs, infos));
    EXPECT_EQ(VKL_LEB_FUNC_CORRUPT, kvkl_state_get(&ebs[7].func_state));
    vkl_log_free_eb_table(ch.dev(), ebs);
    ch.dev()->bypass_ecc = 0;
}

TEST_F(EbTest, ClosingIndexReadBack)
{
    nand_dev* d = ch.dev();
    // No log is made in this test, so the layout fields that the closer's offset depends on are
    // filled in by hand.
    d->eb_header_bytes = g.opener_bytes;
    d->eb_footer_bytes = g.closer_bytes;
    d->packet_bytes = g.packet_bytes;
    const uint32_t closer = vkl_eb_closer_offset(d, 9);
    // The closing index sits right after the last whole packet that fits between the opener and
    // the room kept for the closer.
    EXPECT_EQ(g.opener_bytes +
                  vkl_packets_in_eb(pellix_leb_payload_bytes(d, 9), g.opener_bytes, g.closer_bytes, g.packet_bytes) *
                      g.packet_bytes,
              closer);
    // A nonzero tag marks the EB as written.
    ch.dev()->lebmap->lebs[9].tag = 0x55;
    vkl_eb_index x{};
    // The header's address is the index base plus the EB number, which ties the record to EB 9.
    x.hdr = vkl_packet_header_make(VKL_OP_EB_INDEX, VKL_SYSLBA_EB_INDEX_BASE + 9);
    x.page_count = 2;
    x.largest_page = 10;
    x.entry_count = 2;
    x.entries[0] = vkl_eb_index_entry_make(0, 10, 0x100);
    x.entries[1] = vkl_eb_index_entry_make(1, 4, 0x200);
    auto& img = g_log_doubles.flash[9];
    img.assign(closer + VKL_EB_INDEX_BYTES, 0xFF);
    vkl_record_encode_kind(VKL_REC_EB_INDEX, img.data() + closer, &x);
    void* buf = nullptr;
    uint32_t off = 0;
    ASSERT_EQ(0, vkl_eb_index_read(d, &buf, 9, &off, 0));
    EXPECT_EQ(closer, off);
    EXPECT_EQ(0, std::memcmp(buf, &x, sizeof x));
    img[closer + 22] = 33;  // 33 entries
    EXPECT_EQ(-ENOENT, vkl_eb_index_read(d, &buf, 9, &off, 0));
    // The good count is restored first, so that the next refusal can come only from the changed
    // header byte.
    img[closer + 22] = 2;
    img[closer + 9] = 1;
    EXPECT_EQ(-ENOENT, vkl_eb_index_read(d, &buf, 9, &off, 0));
    kvkl_free(buf);
}

TEST_F(EbTest, LebRecordAndEraseNote)
{
    nand_dev* d = ch.dev();
    ch.eb_info[6].erase_count = 41;
    ch.eb_info[6].erase_time = 1700000000;
    // The combined mask keeps the bits set in both planes: 0x7E and 0xFE give 0x7E. Different
    // plane values let the checks below tell which of the masks a record carries.
    d->lebmap->lebs[6].combined_mask[1] = 0x7E;
    d->lebmap->lebs[6].pad_mask[1][0] = 0x7E;
    d->lebmap->lebs[6].pad_mask[1][1] = 0xFE;
    // The writers take an opaque context, and one that holds just the device pointer is enough for
    // them.
    struct {
        nand_dev* dev;
    } ctx{d};
    ASSERT_EQ(0, vkl_write_leb_record(&ctx, 6, 1, 2));
    // The third argument selects whether the note carries the pad masks; the second note goes
    // without them.
    ASSERT_EQ(0, vkl_write_erase_note(&ctx, 6, 1, 0));
    ASSERT_EQ(0, vkl_write_erase_note(&ctx, 6, 0, 0));
    ASSERT_EQ(3u, g_log_doubles.appended.size());
    vkl_leb_record r;
    auto& a = g_log_doubles.appended[0];
    ASSERT_EQ(0, vkl_record_parse(VKL_REC_LEB_RECORD, a.data(), a.size(), 6, &r));
    EXPECT_EQ(42u, r.erase_count);  // the count the EB has once erased
    EXPECT_EQ(1700000000u, r.erase_time);
    // Entries 2 and 3 both belong to bank 1. The LEB record repeats the combined mask there, while
    // the erase note keeps one mask per plane.
    EXPECT_EQ(0x7Eu, r.bank_masks[2]);
    EXPECT_EQ(0x7Eu, r.bank_masks[3]);  // the combined mask, twice
    vkl_erase_note n;
    auto& b = g_log_doubles.appended[1];
    ASSERT_EQ(0, vkl_record_parse(VKL_REC_ERASE_NOTE, b.data(), b.size(), 6, &n));
    EXPECT_EQ(6, n.eb);
    EXPECT_EQ(1, n.has_masks);
    EXPECT_EQ(0xFEu, n.pad_masks[3]);  // per plane
    auto& c = g_log_doubles.appended[2];
    ASSERT_EQ(0, vkl_record_parse(VKL_REC_ERASE_NOTE, c.data(), c.size(), 6, &n));
    EXPECT_EQ(0, n.has_masks);
    EXPECT_EQ(0u, n.pad_masks[3]);
}

TEST_F(EbTest, EraseCountsComeBackFromTheOpeners)
{
    ch.eb_info[3].erase_count = 17;
    write_opener(3, 64);
    ch.eb_info[5].erase_count = 23;
    write_opener(5, 128);
    // The counts now exist only inside the written openers, so whatever is found afterwards was
    // recovered from flash.
    for (auto& e : ch.eb_info) e.erase_count = 0;
    // EB 2 never written (erased): the first EB read seeds every other one.
    ch.dev()->lebmap->lebs[2].tag = 0;
    ch.eb_info[2].erase_count = 0;
    // EB 8 cannot be read and keeps the seed, which is 0 in this test.
    g_log_doubles.read_errors = {8};
    ASSERT_EQ(0, vkl_erase_count_recover(ch.dev()));
    EXPECT_EQ(17u, ch.eb_info[3].erase_count);
    EXPECT_EQ(23u, ch.eb_info[5].erase_count);
    EXPECT_EQ(0u, ch.eb_info[8].erase_count);
    EXPECT_NE(0u, ch.eb_info[5].flags & PELLIX_EBI_SPLIT_WORDS);
}

TEST_F(EbTest, UnreadableEbTakesTheFirstReadableCount)
{
    ch.eb_info[2].erase_count = 300;
    write_opener(2, 64);
    for (auto& e : ch.eb_info) e.erase_count = 0;
    // The map's own EBs are read first; here they cannot be read either.
    g_log_doubles.read_errors = {0, 1, 9};
    ASSERT_EQ(0, vkl_erase_count_recover(ch.dev()));
    EXPECT_EQ(300u, ch.eb_info[2].erase_count);
    EXPECT_EQ(300u, ch.eb_info[9].erase_count);
}

TEST_F(EbTest, LogPositionsFollowTheChain)
{
    test_log t(ch, test_log_params());
    ASSERT_EQ(0, t.init_rc);
    // Chain in sequence order 5, 3, 7 (not EB order).
    t.set_openers("RRE1E0E2EEEEEEEE");
    ASSERT_EQ(0, vkl_relink_leb_headers(&t.log, 0));
    vkl_log* l = &t.log;
    const uint32_t n5 = vkl_log_eb_packets(l, 5), n3 = vkl_log_eb_packets(l, 3);
    const uint64_t last5 = vkl_log_position(l->positions_per_eb, 5, n5 - 1);
    // One step past the last packet of EB 5 leads to packet 0 of EB 3, its successor in the chain
    // although its number is lower.
    EXPECT_EQ(vkl_log_position(l->positions_per_eb, 3, 0), vkl_log_addr_advance(l, last5, 1));
    EXPECT_EQ(vkl_log_position(l->positions_per_eb, 7, 2), vkl_log_addr_advance(l, last5, 1 + n3 + 2));
    // One step enters EB 3, n3 more enter EB 7, and the packet count of EB 7 leads just past its
    // last packet, where the chain ends.
    EXPECT_EQ(VKL_LOG_POS_INVALID, vkl_log_addr_advance(l, last5, 1 + n3 + vkl_log_eb_packets(l, 7)));
    // A value below the first packet position is returned unchanged whatever the distance.
    EXPECT_EQ(5u, vkl_log_addr_advance(l, 5, 1000));
    // Inside one EB the advance is plain addition: 10 before the last packet plus 7 is 3 before
    // it.
    EXPECT_EQ(last5 - 3, vkl_log_addr_advance(l, last5 - 10, 7));

    ASSERT_EQ(0, vkl_log_build_eb_order(l));
    // chain_order maps an EB to its place and chain_ebs maps a place back to its EB. EBs outside
    // the chain, and the place after the last one, hold NONE.
    EXPECT_EQ(0, l->chain_order[5]);
    EXPECT_EQ(2, l->chain_order[7]);
    EXPECT_EQ(NONE, l->chain_order[4]);
    for (uint16_t eb : {5, 3, 7}) EXPECT_EQ(eb, l->chain_ebs[l->chain_order[eb]]);
    EXPECT_EQ(NONE, l->chain_ebs[3]);

    uint16_t eb;
    uint32_t p;
    ASSERT_TRUE(vkl_log_position_split(l->positions_per_eb, vkl_log_position(l->positions_per_eb, 7, 9), &eb, &p));
    EXPECT_EQ(7, eb);
    EXPECT_EQ(9u, p);
    EXPECT_FALSE(vkl_log_position_split(l->positions_per_eb, 15, &eb, &p));
    // The first argument sits above 24 bits, so keys sort by it first and by the packet second, as
    // long as the packet number stays below 2^24.
    EXPECT_EQ((64ull << 24) + 5, vkl_position_key(64, 5));
}

}  // namespace

namespace {

TEST_F(EbTest, PacketReadSetupReadsTheWholePage)
{
    test_log t(ch, test_log_params());
    ASSERT_EQ(0, t.init_rc);
    vkl_log* l = &t.log;
    const uint32_t page = ch.dev()->page_size;  // both banks carry the same payload here
    const uint32_t O = l->geometry.opener_bytes, P = l->geometry.packet_bytes;
    auto req = std::make_unique<pellix_request>();
    uint8_t mask[128];
    // The mask starts out nonzero so that the clearing done by the setup can be seen.
    std::memset(mask, 0xA5, sizeof mask);
    struct {
        uint32_t packet;
        uint32_t page_start;
        uint32_t first_packet;
    } table[] = {
        {0, 0, 0},
        {(page - O) / P, 0, 0},  // the packet that spans into page 1
        {(page - O) / P + 1, page, (page - O) / P},  // page 1 starts inside the previous packet
        {(2 * page - O) / P + 1, 2 * page, (2 * page - O) / P},
    };
    for (auto& c : table) {
        SCOPED_TRACE(c.packet);
        // The request is reused from row to row, so the setup has to rewrite the fields checked
        // below.
        ASSERT_EQ(0, vkl_log_packet_read_setup(l, req.get(), 6, c.packet, 0, mask));
        EXPECT_EQ(pellix_addr_make(6, c.page_start), req->addr);
        EXPECT_EQ(PELLIX_REQ_MASKED_READ, req->type);
        EXPECT_EQ(PELLIX_FMT_RAW, static_cast<int>(req->data_format));
        EXPECT_EQ(0u, req->length);
        EXPECT_EQ(O, req->log_layout.eb_header_bytes);
        EXPECT_EQ(P, req->log_layout.packet_bytes);
        EXPECT_EQ(c.first_packet, vkl_log_packets_before(l, 6, c.packet, 0));
        // The request keeps the mask's address and not a copy, so the mask must outlive the
        // request.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(mask), req->packet_span);
        EXPECT_EQ(0, mask[0] | mask[127]);
    }
}

TEST_F(EbTest, UsablePacketsAndCapacityWithEveryPacketIndexed)
{
    test_log t(ch, test_log_params());
    ASSERT_EQ(0, t.init_rc);
    vkl_log* l = &t.log;
    const uint32_t n = vkl_log_eb_packets(l, 5);
    EXPECT_EQ(n, vkl_log_eb_usable_packets(l, 5));
    ch.dev()->index_mode = 1;
    // Indexing takes 8 bytes per packet, rounded up to whole 512-byte packets. For n = 1000 that
    // is 8000 bytes or 16 packets, which leaves 984.
    EXPECT_EQ(n - (8 * n + 511) / 512, vkl_log_eb_usable_packets(l, 5));
    l->erased_packets = 504;
    l->chain_packets = 0;
    // The reverse sum: 512 packets need 4096 bytes of index, which is 8 packets, and 512 less 8
    // are the 504 set above.
    EXPECT_EQ(512u, vkl_log_capacity(l));
    ch.dev()->index_mode = 0;
    // Every EB but the map's own copies and removed ones.
    ch.dev()->lebmap->lebs[7].role = PELLIX_LEB_ROLE_REMOVED;
    // Of the 16 EBs, the two map copies and the removed EB 7 drop out, which leaves 13.
    EXPECT_EQ(13ull * n, vkl_log_total_packets(ch.dev(), 512));
}

}  // namespace
