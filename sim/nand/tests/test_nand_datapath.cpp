// Write path and read path of the NAND side with ring words built as the
// driver builds them: packetizer, write buffer, flush-pages programs with
// parity, erase, bank reads, depacketizer with header checks.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/nand/tests/support/rig.h"

using namespace nandtest;

namespace {

constexpr uint32_t op_data = 0x90;
constexpr uint32_t packet = 520;  // 512-byte sector + 8-byte header
constexpr uint32_t packets = 53;  // fit in one small-profile plane page

struct Written {
    std::vector<uint8_t> sectors;  // what the host wrote
};

// Programs bank page `row` of `bank` with `packets` packets at `lba`, filling
// the page with zeros after them, and flushes it.
Written write_page(Rig& rig, uint32_t bank, uint32_t row, uint64_t lba, uint32_t seed = 1)
{
    const Geo& g = rig.geo();
    std::vector<RingEntry> ring;
    add_program(ring, g, bank, {{row, g.plane_raw, 0x7F, 7}});
    add_packetize(ring, op_data, lba, packets, packet, true);
    add_raw(ring, g.plane_payload - packets * packet, false, 1);
    rig.replay(ring);
    Written w{pattern(packets * 512, seed)};
    rig.dma(w.sectors);
    ring.clear();
    add_flush(ring);
    rig.replay(ring);
    return w;
}

std::vector<uint8_t> read_packets(Rig& rig, uint32_t bank, uint32_t row, uint64_t lba, uint32_t sub = 31)
{
    const Geo& g = rig.geo();
    rig.ctx().read_data.clear();
    std::vector<RingEntry> ring;
    add_read(ring, g, bank, row, 0, g.plane_raw, 0x7F, sub);
    add_depkt(ring, 2, packets, packet, op_data, lba);
    add_depkt_bytes(ring, 3, g.plane_payload - packets * packet);
    rig.replay(ring);
    return rig.ctx().read_data;
}

TEST(NandDatapath, PacketizedPageReadsBackThroughHeaderCheck)
{
    Rig rig;
    uint32_t row = row_of(5, 3, rig.geo().page_bits);
    Written w = write_page(rig, 0, row, 0x1234500000ull);
    auto recs = rig.take_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].header, 0x2Du | 1u << 8);  // packetizer serial 1 (one command done)
    EXPECT_EQ(recs[1].header, 0x20u | 1u << 8);  // bank 0, tag 1: the flush
    EXPECT_TRUE(rig.ctx().faults.empty());

    EXPECT_EQ(read_packets(rig, 0, row, 0x1234500000ull), w.sectors);
    EXPECT_TRUE(rig.records_of(0x2C).empty());
    EXPECT_TRUE(rig.records_of(0x0F).empty());
    EXPECT_TRUE(rig.ctx().faults.empty()) << rig.ctx().faults[0];

    // On flash each packet starts with its header: opcode, LBA 48-55, 32-47, 0-31.
    uint8_t hdr[8];
    rig.ch().array().read(0, 5, 3, 0, 0, 1, hdr);  // pad 0 holds raw bytes 0, 7, 14, ...
    EXPECT_EQ(hdr[0], op_data);
}

// Header items that fill one page and go on into the next, one of them cut
// by the page's end, their payload in uneven pieces (one waiting before the
// command, one ending inside an item): the stream read back over both pages
// holds every header and sector in order.
TEST(NandDatapath, PacketizedItemsCrossAPageInUnevenPieces)
{
    Rig rig;
    const Geo& g = rig.geo();
    ASSERT_NE(g.plane_payload % packet, 0u);  // one item is cut by the first page's end
    const uint32_t items = g.plane_payload / packet + 20;
    const uint64_t lba = 0x2200000000ull;
    const uint32_t row0 = row_of(6, 1, g.page_bits), row1 = row_of(7, 1, g.page_bits);
    const std::vector<uint8_t> sectors = pattern(items * 512, 5);
    const auto piece = [&](size_t from, size_t to) {
        return std::vector<uint8_t>(sectors.begin() + from, sectors.begin() + to);
    };
    rig.dma(piece(0, 700));  // ahead of its command: kept by the channel
    std::vector<RingEntry> ring;
    add_program(ring, g, 0, {{row0, g.plane_raw, 0x7F, 7}});
    add_program(ring, g, 1, {{row1, g.plane_raw, 0x7F, 7}});
    add_packetize(ring, op_data, lba, items, packet, true);
    add_raw(ring, 2 * g.plane_payload - items * packet, false, 1);
    rig.replay(ring);
    const size_t mid = 512 * (items / 2) + 100;
    rig.dma(piece(700, mid));
    rig.dma(piece(mid, sectors.size()));
    ring.clear();
    add_flush(ring);  // a page each
    add_flush(ring);
    rig.replay(ring);
    EXPECT_TRUE(rig.ctx().faults.empty()) << rig.ctx().faults[0];

    rig.ctx().read_data.clear();
    rig.take_records();
    ring.clear();
    add_read(ring, g, 0, row0, 0, g.plane_raw, 0x7F);
    add_read(ring, g, 1, row1, 0, g.plane_raw, 0x7F);
    add_depkt(ring, 2, items, packet, op_data, lba);
    add_depkt_bytes(ring, 3, 2 * g.plane_payload - items * packet);
    rig.replay(ring);
    EXPECT_EQ(rig.ctx().read_data, sectors);
    EXPECT_TRUE(rig.records_of(0x2C).empty());  // every header as the command made it
    EXPECT_TRUE(rig.ctx().faults.empty()) << rig.ctx().faults[0];
}

TEST(NandDatapath, HeaderMismatchPostsRecordAndStillDelivers)
{
    Rig rig;
    uint32_t row = row_of(2, 0, rig.geo().page_bits);
    Written w = write_page(rig, 1, row, 1000);
    rig.take_records();
    // Expect LBA 1001: every header is one off.
    auto got = read_packets(rig, 1, row, 1001);
    EXPECT_EQ(got, w.sectors);
    auto mm = rig.records_of(0x2C);
    ASSERT_EQ(mm.size(), packets);
    EXPECT_EQ(mm[3].value() & 0xFF, 3u);  // cycle: item index
    EXPECT_EQ(mm[3].value() >> 8, 0u);  // depacketizer command serial 0
    ASSERT_EQ(mm[3].payload.size(), 4u);
    EXPECT_EQ(mm[3].payload[0], op_data);  // expected: 780 layout word, LBA low
    EXPECT_EQ(mm[3].payload[1], 1004u);
    EXPECT_EQ(mm[3].payload[2], op_data);  // received
    EXPECT_EQ(mm[3].payload[3], 1003u);

    // Injected: the next header reads damaged.
    rig.take_records();
    rig.ch().faults().header_mismatches = 1;
    read_packets(rig, 1, row, 1000);
    mm = rig.records_of(0x2C);
    ASSERT_EQ(mm.size(), 1u);
    EXPECT_EQ(mm[0].value() >> 8, 3u);  // the first read used serials 0-2
    EXPECT_EQ(mm[0].payload[3], 1001u);
}

TEST(NandDatapath, EraseGivesErasedPagesWithoutErrors)
{
    Rig rig;
    const Geo& g = rig.geo();
    uint32_t row = row_of(4, 0, g.page_bits);
    write_page(rig, 0, row, 0);
    rig.take_records();
    std::vector<RingEntry> ring;
    add_erase(ring, 0, row);
    rig.replay(ring);
    auto recs = rig.take_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].header, 0x20u | 2u << 8);
    EXPECT_EQ(rig.ch().array().erase_count(0, 4), 1u);

    rig.ctx().read_data.clear();
    ring.clear();
    add_read(ring, g, 0, row, 0, g.plane_raw, 0x7F);
    add_depkt_bytes(ring, 0, g.plane_payload);
    rig.replay(ring);
    EXPECT_EQ(rig.ctx().read_data, std::vector<uint8_t>(g.plane_payload, 0xFF));
    EXPECT_TRUE(rig.take_records().empty());
    EXPECT_TRUE(rig.ctx().faults.empty());
}

TEST(NandDatapath, ChunkAlignedPartialReadWithLeftoverDiscard)
{
    Rig rig;
    const Geo& g = rig.geo();
    uint32_t row = row_of(1, 1, g.page_bits);
    std::vector<RingEntry> ring;
    add_program(ring, g, 0, {{row, g.plane_raw, 0x7F, 7}});
    add_raw(ring, g.plane_payload, false);
    rig.replay(ring);
    auto data = pattern(g.plane_payload, 9);
    rig.dma(std::vector<uint8_t>(data.begin(), data.begin() + 5000));  // data in several descriptors
    rig.dma(std::vector<uint8_t>(data.begin() + 5000, data.end()));
    ring.clear();
    add_flush(ring);
    rig.replay(ring);
    rig.take_records();

    // Bytes 3000..3099 of the payload: chunks 2 and 3 read; 3000 - 2048 bytes
    // discarded first, 100 delivered, the rest of chunk 3 discarded at "drain".
    rig.ctx().read_data.clear();
    ring.clear();
    add_depkt(ring, 3, 1, 3000 - 2 * g.chunk);
    add_read(ring, g, 0, row, 2 * g.raw_chunk, 2 * g.raw_chunk, 0x7F);
    add_depkt(ring, 0, 1, 104);
    add_depkt(ring, 3, 1, 4 * g.chunk - 3104);
    rig.replay(ring);
    EXPECT_EQ(rig.ctx().read_data, std::vector<uint8_t>(data.begin() + 3000, data.begin() + 3104));
    EXPECT_EQ(rig.ch().delivered_pending(), 0u);
    EXPECT_TRUE(rig.ctx().faults.empty());
}

TEST(NandDatapath, TwoPlaneProgramAndReadSplitAChunkBetweenPlanes)
{
    Rig rig;
    const Geo& g = rig.geo();
    // Two planes: a 2 x plane_raw page; plane 0 holds half of it rounded to 8.
    uint32_t total = 2 * g.plane_raw, r0 = total / 2 / 8 * 8, r1 = total - r0;
    uint32_t row0 = row_of(8, 2, g.page_bits), row1 = row_of(9, 2, g.page_bits);
    std::vector<RingEntry> ring;
    add_program(ring, g, 1, {{row0, r0, 0x7F, 7}, {row1, r1, 0xFE, 0}});
    add_raw(ring, 2 * g.plane_payload, false);
    rig.replay(ring);
    auto data = pattern(2 * g.plane_payload, 3);
    rig.dma(data);
    ring.clear();
    add_flush(ring);
    rig.replay(ring);
    ASSERT_EQ(rig.take_records().size(), 1u);
    EXPECT_TRUE(rig.ch().array().programmed(1, 9, 2, 0));  // plane 1 parity pad
    EXPECT_TRUE(rig.ch().array().programmed(1, 9, 2, 7));
    EXPECT_TRUE(rig.ch().array().programmed(1, 8, 2, 7));  // plane 0 parity pad

    // Mode-1 two-plane read of the whole page (the part's mode): twice
    // c0, R0, c1, R1; range triples for both planes; command 5.
    rig.ctx().read_data.clear();
    ring.clear();
    ring.push_back({(r0 / 7 + 1) << 16 | r0 / 8, 5464});
    ring.push_back({0x7F, 5512});
    ring.push_back({0, 5516});
    ring.push_back({(r1 / 7 + 1) << 16 | r1 / 8, 5464});
    ring.push_back({0xFE, 5512});
    ring.push_back({0, 5516});
    ring.push_back({1, 384});
    ring.push_back({1, 388});
    for (int i = 0; i < 2; i++) {
        add_col(ring, 1, 0);
        add_row(ring, 1, row0);
        add_col(ring, 1, 0);
        add_row(ring, 1, row1);
    }
    ring.push_back({0xFF, 396});
    ring.push_back({0xFF, 404});
    ring.push_back({bank_word(1, 5, false), 400});
    add_depkt_bytes(ring, 0, 2 * g.plane_payload);
    rig.replay(ring);
    EXPECT_EQ(rig.ctx().read_data, data);
    EXPECT_TRUE(rig.ctx().faults.empty()) << rig.ctx().faults[0];
}

TEST(NandDatapath, DryRunFlushCompletesWithoutProgramming)
{
    Rig rig;
    const Geo& g = rig.geo();
    rig.ctx().write(1280, 0xE0000008 | 1u << 22, WriteOrigin::mmio);
    uint32_t row = row_of(3, 0, g.page_bits);
    write_page(rig, 0, row, 0);
    auto recs = rig.take_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].header, 0x20u | 1u << 8);
    EXPECT_FALSE(rig.ch().array().programmed(0, 3, 0, 0));
}

struct FailCase {
    const char* name;
    bool erase;
    uint8_t status;
};

class NandOpFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(NandOpFailure, FailedPadReportedBeforeCompletion)
{
    Rig rig;
    const Geo& g = rig.geo();
    const FailCase& c = GetParam();
    uint32_t row = row_of(6, 0, g.page_bits);
    auto& f = rig.ch().faults();
    (c.erase ? f.erase_fail : f.program_fail)[{1, 3}] = OpFailure{c.status, 1};
    if (c.erase) {
        std::vector<RingEntry> ring;
        add_erase(ring, 1, row);
        rig.replay(ring);
    } else {
        write_page(rig, 1, row, 0);
    }
    auto recs = rig.take_records();
    if (!c.erase) recs.erase(recs.begin());  // the packetizer's 0x2D
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].header, 0x11u);
    ASSERT_EQ(recs[0].payload.size(), 1u + 2 * 8 / 4);
    EXPECT_EQ(recs[0].payload[0], 1u);  // the failing command's tag
    EXPECT_EQ(recs[0].payload[1], (0xE0E0E0E0u & ~0xFF000000u) | uint32_t(c.status) << 24);
    EXPECT_EQ(recs[0].payload[3], 0xE0E0E0E0u);  // plane 1: no failure
    EXPECT_EQ(recs[1].header, 0x21u | 1u << 8);
    if (!c.erase) {
        EXPECT_FALSE(rig.ch().array().programmed(1, 6, 0, 3));
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, NandOpFailure,
                         ::testing::Values(FailCase{"program", false, 0xE1}, FailCase{"erase", true, 0xC1},
                                           FailCase{"program_wp", false, 0x61}),
                         [](const auto& i) { return std::string(i.param.name); });

// The file system holding the card image is full. A program shows as a
// failure on every pad of its plane (0x10 + b before 0x20 + b) and leaves
// its page torn: a read of it fails its ECC, never reads as erased or as
// data (in a block the image never held there is no room even for that
// mark: the page reads erased, as the whole block does); an erase of a
// block the image never held fails on every pad; an erase of a block it
// holds needs no room. The first failure is reported as
// the image's, with the system's reason, and so is the image taking stores
// again. With room again the operation works (a program on the next page:
// the failed one is not erased). Nothing of it ends the process, nor do
// reads of the failed page, again and again: they take no room either (on a
// tmpfs, where a fault of a hole of the file through the mapping takes a
// page, and kills the process with SIGBUS when there is none).
TEST(NandDatapath, AnImageWithoutRoomFailsTheOperationAsThePartWould)
{
    struct statfs fs {};
    const bool tmpfs = ::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    if (!tmpfs) std::printf("no tmpfs at /dev/shm: the room the reads take is not looked at\n");
    auto image_blocks = [](const Rig& rig) {
        struct stat st {};
        ::stat((rig.dir() + "/nand.data").c_str(), &st);
        return st.st_blocks;
    };
    const struct {
        const char* name;
        bool erase;
        bool held;  // the block has a page programmed before the image filled
        bool fails;
        bool torn;  // the failed page is left torn
    } cases[] = {
        {"program in a block the image never held", false, false, true, false},
        {"program in a block the image holds", false, true, true, true},
        {"erase of a block the image never held", true, false, true, false},
        {"erase of a block the image holds", true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("small", {}, tmpfs ? "/dev/shm" : "/tmp");
        const Geo& g = rig.geo();
        if (c.held) write_page(rig, 1, row_of(6, 0, g.page_bits), 0, 9);
        rig.take_records();
        auto run = [&](uint32_t page) {
            const uint32_t row = row_of(6, page, g.page_bits);
            if (!c.erase) return write_page(rig, 1, row, 500, 4);
            std::vector<RingEntry> ring;
            add_erase(ring, 1, row);
            rig.replay(ring);
            return Written{};
        };
        rig.ch().array().set_full(true);
        run(c.erase ? 0 : 1);
        auto recs = rig.take_records();
        if (!c.erase) recs.erase(recs.begin());  // the packetizer's 0x2D
        ASSERT_EQ(recs.size(), c.fails ? 2u : 1u);
        if (c.fails) {
            EXPECT_EQ(recs[0].header, 0x11u);
            ASSERT_EQ(recs[0].payload.size(), 1u + 2 * 8 / 4);
            const uint32_t st = c.erase ? 0xC1C1C1C1u : 0xE1E1E1E1u;  // every pad of plane 0
            EXPECT_EQ(recs[0].payload[1], st);
            EXPECT_EQ(recs[0].payload[2], st);
            EXPECT_EQ(recs[0].payload[3], 0xE0E0E0E0u);  // plane 1: not in the operation
        }
        EXPECT_EQ(recs.back().type(), 0x21u);
        for (uint32_t pad = 0; pad < 8; pad++) {
            EXPECT_EQ(rig.ch().array().torn(1, 6, 1, pad), c.torn) << "pad " << pad;
            EXPECT_EQ(rig.ch().array().programmed(1, 6, 0, pad), c.held && !c.erase) << "pad " << pad;
            EXPECT_FALSE(rig.ch().array().torn(1, 6, 0, pad)) << "pad " << pad;
        }
        EXPECT_EQ(rig.ch().array().erase_count(1, 6), c.erase && c.held ? 1u : 0u);
        if (c.torn) {
            // Still without room: the read needs none. Every chunk is held
            // for the driver's correction; giving up on each delivers the
            // rest. Read more often than a page is read before its cells
            // are read through the mapping.
            const auto blocks = image_blocks(rig);
            for (int round = 0; round < 12; round++) {
                read_packets(rig, 1, row_of(6, 1, g.page_bits), 500);
                size_t held = 0;
                for (; held < 1000 && rig.records_of(0x0F).size() > held; held++)
                    rig.ctx().write(1024, 0xFFFFFFFF, WriteOrigin::mmio);
                EXPECT_EQ(held, size_t(g.plane_payload / g.chunk))
                    << "a chunk of the failed page read without an ECC error";
                rig.take_records();
            }
            if (tmpfs) {
                EXPECT_EQ(image_blocks(rig), blocks) << "reads of the failed page took room in the image";
            }
        }
        const auto& told = rig.ctx().platform_errors;
        ASSERT_EQ(told.size(), c.fails ? 1u : 0u);
        if (c.fails) {
            EXPECT_NE(told[0].find(c.erase ? "erase of bank 1 block 6" : "program of bank 1 block 6 page 1"),
                      std::string::npos)
                << told[0];
            EXPECT_NE(told[0].find(std::strerror(ENOSPC)), std::string::npos) << told[0];
        }

        rig.ch().array().set_full(false);
        Written w = run(c.erase ? 0 : 2);
        recs = rig.take_records();
        EXPECT_TRUE(std::none_of(recs.begin(), recs.end(), [](const Record& r) { return r.type() == 0x11; }));
        EXPECT_EQ(rig.ch().array().erase_count(1, 6), c.erase ? (c.held ? 2u : 1u) : 0u);
        if (!c.erase) {
            EXPECT_EQ(read_packets(rig, 1, row_of(6, 2, g.page_bits), 500), w.sectors);
        }
        ASSERT_EQ(told.size(), c.fails ? 2u : 0u);
        if (c.fails) {
            EXPECT_NE(told[1].find("takes stores again, after 1 operations"), std::string::npos) << told[1];
        }
        EXPECT_TRUE(rig.ctx().faults.empty()) << rig.ctx().faults[0];
    }
}

// A program the image could not store was reported failed, but the card
// keeps its page in the write buffer (in the image's own, whose space was
// taken when it opened) and stores it once the image takes stores: at the
// next program that stores, or when the image is opened again (the host
// restarted after a kill or an unload), whatever the power-cut flush's
// arming. An erase of its block gives it up. So the writes a power-cut
// flush covered, acknowledged before the program, are not lost to a full
// disk under the image.
TEST(NandDatapath, AProgramTheImageCouldNotStoreIsStoredOnceItTakesStores)
{
    enum class Then { program, reopen, erase };
    const struct {
        const char* name;
        Then then;
    } cases[] = {
        {"the next program stores", Then::program},
        {"the image is opened again", Then::reopen},
        {"the block is erased first", Then::erase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const Geo& g = rig.geo();
        write_page(rig, 1, row_of(6, 0, g.page_bits), 0, 9);
        rig.ch().array().set_full(true);
        const Written w = write_page(rig, 1, row_of(6, 1, g.page_bits), 500, 4);
        auto recs = rig.take_records();
        ASSERT_TRUE(std::any_of(recs.begin(), recs.end(), [](const Record& r) { return r.type() == 0x11; }));
        ASSERT_TRUE(rig.ch().array().torn(1, 6, 1, 0));
        switch (c.then) {
        case Then::program:
            rig.ch().array().set_full(false);
            write_page(rig, 1, row_of(7, 0, g.page_bits), 900, 5);
            break;
        case Then::reopen: rig.reopen(); break;
        case Then::erase: {
            std::vector<RingEntry> ring;
            add_erase(ring, 1, row_of(6, 0, g.page_bits));
            rig.replay(ring);
            rig.ch().array().set_full(false);
            write_page(rig, 1, row_of(7, 0, g.page_bits), 900, 5);
            break;
        }
        }
        rig.take_records();
        for (uint32_t pad = 0; pad < 8; pad++) {
            EXPECT_FALSE(rig.ch().array().torn(1, 6, 1, pad)) << "pad " << pad;
            EXPECT_EQ(rig.ch().array().programmed(1, 6, 1, pad), c.then != Then::erase) << "pad " << pad;
        }
        if (c.then != Then::erase) {
            EXPECT_EQ(read_packets(rig, 1, row_of(6, 1, g.page_bits), 500), w.sectors);
            EXPECT_TRUE(rig.records_of(0x0F).empty()) << "the stored page read with ECC errors";
        }
        EXPECT_TRUE(rig.ctx().faults.empty()) << rig.ctx().faults[0];
    }
}

// The card keeps a page the image could not store only in a slot of its
// write buffer's file, which outlives a kill. Once kept pages hold every
// slot, the page opened next has none: its program fails as reported and
// the card does not keep it, so that it is never stored later, when the
// image takes stores again, as it would not be after a kill.
TEST(NandDatapath, APageWithoutAWriteBufferSlotIsNotKeptWhenTheImageCannotStoreIt)
{
    enum class Then { program, reopen };
    for (const Then then : {Then::program, Then::reopen}) {
        SCOPED_TRACE(then == Then::program ? "the next program stores" : "the image is opened again");
        Rig rig;
        const Geo& g = rig.geo();
        rig.ch().array().set_full(true);
        const uint32_t kept = talvex::sim::nand::WriteBufferStore::slots;
        for (uint32_t i = 0; i <= kept; i++)
            write_page(rig, 1, row_of(8 + i / g.ppb, i % g.ppb, g.page_bits), 100 * i, i);
        rig.take_records();
        if (then == Then::program) {
            rig.ch().array().set_full(false);
            write_page(rig, 0, row_of(6, 0, g.page_bits), 0, 9);
        } else {
            rig.reopen();
        }
        rig.take_records();
        auto page_of = [&](uint32_t i) { return std::pair{8 + i / g.ppb, i % g.ppb}; };
        for (uint32_t i : {0u, kept - 1}) {
            const auto [block, page] = page_of(i);
            EXPECT_TRUE(rig.ch().array().programmed(1, block, page, 0)) << "kept page " << i << " was not stored";
            EXPECT_FALSE(rig.ch().array().torn(1, block, page, 0)) << "kept page " << i;
        }
        const auto [block, page] = page_of(kept);
        EXPECT_FALSE(rig.ch().array().programmed(1, block, page, 0)) << "a page the card could not keep was stored";
        EXPECT_TRUE(rig.ctx().faults.empty()) << rig.ctx().faults[0];
    }
}

// Scripted failures keyed by block and page fire at their Nth operation and
// only there: "block 6 fails its 3rd erase" (every pad) and "page 3 of block
// 7 fails its program" (pad 2). Each shows as 0x10 + b before 0x20 + b; the
// failed erase does not count, the failed pad's page reads through parity.
TEST(NandDatapath, ScriptedFailuresFireAtTheirOperation)
{
    Rig rig;
    const Geo& g = rig.geo();
    auto& f = rig.ch().faults();
    ScriptedFailure erase3;
    erase3.op = ScriptedFailure::Op::erase;
    erase3.bank = 1;
    erase3.block = 6;
    erase3.nth = 3;
    erase3.status = 0xC1;
    f.scripted.push_back(erase3);
    ScriptedFailure prog;
    prog.bank = 1;
    prog.block = 7;
    prog.page = 3;
    prog.pad = 2;
    f.scripted.push_back(prog);
    auto failures = [&] {
        uint32_t n = 0;
        for (const Record& r : rig.take_records()) n += r.type() == 0x11;
        return n;
    };
    const struct {
        uint32_t block;
        bool fails;
    } erases[] = {{6, false}, {5, false}, {6, false}, {6, true}, {6, false}};
    for (const auto& e : erases) {
        std::vector<RingEntry> ring;
        add_erase(ring, 1, row_of(e.block, 0, g.page_bits));
        rig.replay(ring);
        EXPECT_EQ(failures(), e.fails ? 1u : 0u) << "erase of block " << e.block;
    }
    EXPECT_EQ(rig.ch().array().erase_count(1, 6), 3u);  // the failed one did not count
    for (uint32_t page = 2; page < 5; page++) {
        write_page(rig, 1, row_of(7, page, g.page_bits), 100 * page, page);
        EXPECT_EQ(failures(), page == 3 ? 1u : 0u) << "program of page " << page;
    }
    EXPECT_FALSE(rig.ch().array().programmed(1, 7, 3, 2));
    EXPECT_TRUE(rig.ch().array().programmed(1, 7, 3, 3));
    EXPECT_EQ(read_packets(rig, 1, row_of(7, 3, g.page_bits), 300, 2), pattern(packets * 512, 3));
    EXPECT_TRUE(rig.ctx().faults.empty());
}

TEST(NandDatapath, FlushOfPartialPageIsADriverFault)
{
    Rig rig;
    const Geo& g = rig.geo();
    std::vector<RingEntry> ring;
    add_program(ring, g, 0, {{row_of(1, 0, g.page_bits), g.plane_raw, 0x7F, 7}});
    add_raw(ring, 4096, false, 1);
    add_flush(ring);
    rig.replay(ring);
    ASSERT_EQ(rig.ctx().faults.size(), 1u);
    EXPECT_NE(rig.ctx().faults[0].find("not full"), std::string::npos);
}

TEST(NandDatapath, CountersRestartAtChannelSetUp)
{
    Rig rig;
    const Geo& g = rig.geo();
    write_page(rig, 0, row_of(1, 0, g.page_bits), 0);
    EXPECT_EQ(rig.ctx().read(0), 1u);
    EXPECT_EQ(rig.ctx().read(512), 1u);
    rig.ctx().write(512, 0, WriteOrigin::mmio);
    EXPECT_EQ(rig.ctx().read(0), 0u);
    EXPECT_EQ(rig.ctx().read(512), 0u);
    // Geometry and ECC registers.
    EXPECT_EQ(rig.ctx().read(212), 7u);
    EXPECT_EQ(rig.ctx().read(216), 2u << 16 | 2u);
    EXPECT_EQ(rig.ctx().read(4612) >> 4 & 0xFF, 8u);
    EXPECT_EQ(rig.ctx().read(4352) & 0xFFFF, 1u);
    EXPECT_EQ(rig.ctx().read(4356), (8192u + 14 * 39) << 16 | 8192u);
    EXPECT_EQ(rig.ctx().read(4360), 8u << 16 | 39u);
    EXPECT_EQ(rig.ctx().read(4364), 0x4443u);
}

}  // namespace
