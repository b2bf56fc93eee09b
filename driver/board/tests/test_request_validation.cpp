// Request validation over a real LEB map: each validator's accept/refuse
// table with its message, the resource estimates, read class, remembered pad
// choice and DMA mapping. (The channel's own tests replace the validators
// with doubles, so these live beside the map.)
#include <gtest/gtest.h>
#include "driver/tests/rig/small_channel.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/board/lebmap.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/channel/validate.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_sync.h"

namespace {

// The two sizes differ by 8 bytes, so an expected number shows which of them a check uses: 64
// packets are 32,768 bytes of payload but 33,280 bytes on flash.
constexpr uint32_t kPdb = 512, kPkt = 520;  // log packet payload and on-flash size
// Seven data pads of 8,192 bytes each. With 128 such pages an LEB holds 7,340,032 bytes, the
// number behind the end-of-block offsets in the expected messages.
constexpr uint32_t kPage = 57344;  // payload of a full bank page
constexpr uint32_t kPages = 128;  // bank pages of an LEB
constexpr uint32_t kLebBytes = kPages * kPage;
// Exactly 2,048 packets of 512 bytes, so the largest packet read that passes also fills the
// buffer. The 2 MiB rows exceed it while still fitting inside one LEB, which leaves the buffer
// check as the one to refuse them.
constexpr uint32_t kBuf = 1u << 20;  // RAM buffer of the requests

// A channel of 2 banks x 8 pads (7 data + parity), one plane, 16 LEBs.
struct Channel {
    // Both members outlive the destructor body, which still needs the device. The device holds a
    // plain pointer into the vector, so the vector must not be resized after construction.
    std::unique_ptr<nand_dev> dev = std::make_unique<nand_dev>();
    std::vector<pellix_eb_info> eb_info;
    Channel()
    {
        nand_dev* d = dev.get();
        small_channel_geometry(d, "kcd7");
        d->banks_log2 = 1;
        d->num_erase_blocks = 16;
        d->block_num_pages = kPages;
        d->page_size = kPage;
        // That is 0xFFFFFF words of 8 bytes, 134,217,720 in all. The rows that test the channel's
        // own limit lower this value to 65,536 so that no other size check refuses the request
        // first.
        d->max_request_bytes = 8 * 0xFFFFFF;
        d->min_page_size = 32768;  // 4 data pads left
        // 128 x 32,768 = 4,194,304 bytes. The append row of 3,899,904 bytes stays below this, so
        // it gets as far as the separate check on what one erase block can hold.
        d->max_append_nand_bytes = kPages * d->min_page_size;
        d->eb_header_bytes = 18432;
        d->packet_data_bytes = kPdb;
        d->packet_bytes = kPkt;
        // A usable append point by default, so that append rows fail only for the reason they
        // name. LEB 65535 in this field means that no append point is set.
        d->append_point = pellix_addr_make(5, 0);
        eb_info.assign(16, pellix_eb_info{});
        // 0xFF in a bank's entry means that read retry has not chosen a pad there; the validator
        // then leaves the request's pad for that bank alone.
        for (auto& e : eb_info) std::memset(e.bank_state, 0xFF, sizeof(e.bank_state));
        d->eb_info = eb_info.data();
        EXPECT_EQ(pellix_lebmap_alloc(d), 0);
        // LEB 9 is the unmapped block of the tables. It lies inside the map, unlike LEBs 16, 40
        // and 65535, so both ways of not being mapped are covered.
        d->lebmap->lebs[9].role = PELLIX_LEB_ROLE_REMOVED;
    }
    ~Channel()
    {
        pellix_lebmap_free(dev.get());
        kvkl_spin_lock_destroy(&dev->leb_lock);
    }
    nand_dev* get() { return dev.get(); }
};

// Owns a zeroed block of RAM and the scatter list that describes it. A copy would free both a
// second time, so tests hand on only the list pointer, and the Buffer must outlive the requests
// that use it.
struct Buffer {
    void* mem;
    kvkl_sgl* sgl;
    explicit Buffer(uint32_t bytes)
    {
        mem = kvkl_zalloc(bytes, KVKL_TAG_KOBJ);
        // One entry for each 4,096 bytes plus two, enough for memory that starts and ends inside a
        // 4 KiB page: 8 bytes get 2 entries, 1 MiB gets 258.
        sgl = kvkl_sgl_alloc(bytes / 4096 + 2);
        EXPECT_EQ(kvkl_sgl_map_buffer(sgl, mem, bytes), 0);
    }
    ~Buffer()
    {
        kvkl_sgl_free(sgl);
        kvkl_free(mem);
    }
};

// A request filled in as a caller would before validation. It borrows the channel and the scatter
// list and frees neither. Tests adjust single fields afterwards, then pass it to the validator for
// its type.
struct Req {
    pellix_request r{};
    Req(nand_dev* dev, int32_t type, uint32_t fmt, uint32_t leb, uint32_t off, uint32_t len, kvkl_sgl* sgl)
    {
        // The reset has to come before the assignments, so that the values set below are the ones
        // the validator sees.
        pellix_request_reset(&r);
        r.channel = dev;
        r.type = type;
        r.data_format = fmt;
        r.addr = pellix_addr_make(leb, off);
        r.length = len;
        r.log_layout = {18432, 10400, kPdb, kPkt};
        // Non-zero because a packet append with opcode 0 is refused; one append row clears it to
        // show that.
        r.opcode = 0x90;
        r.sgl = sgl;
        // All ones marks "no pad chosen" for a bank. The read test relies on this start value to
        // see which entries the validator wrote.
        std::memset(r.rr_pad, 0xFF, sizeof(r.rr_pad));
        std::memset(r.rr_leb, 0xFF, sizeof(r.rr_leb));
    }
};

// One table line. The rows are positional initializers, so a new or moved field means changing
// every table below.
struct Row {
    const char* what;
    int32_t type;
    uint32_t fmt, leb, off, len;
    // Runs once the channel and request are built and before validation, and may change either of
    // them. A nullptr leaves the defaults in place.
    std::function<void(nand_dev*, pellix_request*)> tweak;
    // Zero or a negative errno: -22 is EINVAL, -5 is EIO and -28 is ENOSPC.
    int want;
    const char* message;  // exact line, or "" for none
};

// Builds a new channel, buffer and request for each row, so a tweak to the geometry or the map
// cannot reach the next row. The request type is also the index into the validator table.
void run_table(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Channel ch;
        Buffer buf(kBuf);
        Req q(ch.get(), row.type, row.fmt, row.leb, row.off, row.len, buf.sgl);
        if (row.tweak) row.tweak(ch.get(), &q.r);
        // Capture starts after the setup and the tweak, so only what the validator itself prints
        // is examined. Each capture has to be collected before another can start.
        testing::internal::CaptureStderr();
        int rc = pellix_validators[row.type](ch.get(), &q.r);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, row.want);
        // The text is searched for, not compared whole, so a row may give just the start of a line
        // whose end holds a computed limit. An empty message requires that no line with the
        // channel's name appears; a refusal with an empty message must therefore be silent.
        if (row.message[0])
            EXPECT_NE(err.find(row.message), std::string::npos) << "got: " << err;
        else
            EXPECT_EQ(err.find("kcd7"), std::string::npos) << "unexpected: " << err;
    }
}

constexpr uint32_t RAW = PELLIX_FMT_RAW, PKT = PELLIX_FMT_PACKETS, ZERO = PELLIX_FMT_ZEROS,
                   RAWPKT = PELLIX_FMT_RAW_PACKETS, CHECK = PELLIX_FMT_CHECK_READ, CARE = PELLIX_FMT_DONT_CARE;

// The rows also pin the order of the checks. A raw read of 134,217,728 bytes breaks the word
// limit, the channel's limit and the buffer size at once, yet must report "bad size". The
// 65,544-byte row is a whole number of words, so only the lowered channel limit can refuse it.
TEST(ValidateRead, AcceptRefuseTable)
{
    // The size of 1,000 bytes is a multiple of the 8-byte word but not of 512, so it shows that
    // packet reads are aligned to packets. The zero-fill row uses the removed LEB 9 and offset 3
    // together: neither the mapping nor the offset matters when no flash is read. A channel with
    // no word size or no banks must give an ordinary refusal.
    run_table({
        {"raw read", PELLIX_REQ_READ, RAW, 3, 0, 4096, nullptr, 0, ""},
        {"bad format", PELLIX_REQ_READ, RAWPKT, 3, 0, 4096, nullptr, -22, "kcd7: read has bad op type raw-packets.\n"},
        {"dont-care is no read format", PELLIX_REQ_READ, CARE, 3, 0, 4096, nullptr, -22,
         "kcd7: read has bad op type dont-care.\n"},
        {"zero length", PELLIX_REQ_READ, RAW, 3, 0, 0, nullptr, -22, "kcd7: read raw data failed - bad size (0)\n"},
        {"2,048 packets pass", PELLIX_REQ_READ, PKT, 3, 0, 2048 * kPdb, nullptr, 0, ""},
        {"2,049 packets", PELLIX_REQ_READ, PKT, 3, 0, 2049 * kPdb, nullptr, -22,
         "kcd7: read packets failed - bad size (1049088)\n"},
        {"packets without a packet size", PELLIX_REQ_READ, PKT, 3, 0, 4096,
         [](nand_dev*, pellix_request* r) { r->log_layout.packet_data_bytes = 0; }, -22,
         "kcd7: read packets failed - bad size (4096)\n"},
        {"raw beyond 0xFFFFFF words", PELLIX_REQ_READ, RAW, 3, 0, 8 * 0xFFFFFF + 8, nullptr, -22,
         "kcd7: read raw data failed - bad size (134217728)\n"},
        {"12 bytes", PELLIX_REQ_READ, RAW, 3, 0, 12, nullptr, -22,
         "kcd7: read raw data failed - bad size alignment (12)\n"},
        {"packets not whole", PELLIX_REQ_READ, PKT, 3, 0, 1000, nullptr, -22,
         "kcd7: read packets failed - bad size alignment (1000)\n"},
        {"above the channel's largest request", PELLIX_REQ_READ, RAW, 3, 0, 65544,
         [](nand_dev* d, pellix_request*) { d->max_request_bytes = 65536; }, -22,
         "kcd7: read message failed - bad size 65544 greater than max 65536\n"},
        {"check-read with more than 8 bytes of RAM", PELLIX_REQ_READ, CHECK, 3, 0, 4096, nullptr, -22, ""},
        {"unmapped LEB: I/O error", PELLIX_REQ_READ, RAW, 9, 0, 4096, nullptr, -5,
         "kcd7 Read request failed - LEB 9 not mapped\n"},
        {"LEB outside the map", PELLIX_REQ_READ, RAW, 40, 0, 4096, nullptr, -5,
         "kcd7 Read request failed - LEB 40 not mapped\n"},
        {"LEB 65535", PELLIX_REQ_READ, RAW, 65535, 0, 4096, nullptr, -5,
         "kcd7 Read request failed - LEB 65535 not mapped\n"},
        {"offset not a word", PELLIX_REQ_READ, RAW, 3, 4, 4096, nullptr, -22,
         "kcd7 Read request failed - invalid offset 4\n"},
        {"more than the RAM buffer", PELLIX_REQ_READ, RAW, 3, 0, 2 * kBuf, nullptr, -22,
         "kcd7: read failed - size on NAND 2097152 > size of RAM buffers 1048576\n"},
        {"past the end of the erase block", PELLIX_REQ_READ, RAW, 3, kLebBytes - 4096, 8192, nullptr, -22,
         "kcd7 Read request failed - 8192 bytes at 3+7335936 pass the end of the erase block\n"},
        {"exactly to the end", PELLIX_REQ_READ, RAW, 3, kLebBytes - 4096, 4096, nullptr, 0, ""},
        {"zeros need no mapped LEB", PELLIX_REQ_READ, ZERO, 9, 3, 4096, nullptr, 0, ""},
        {"channel without a word size", PELLIX_REQ_READ, RAW, 3, 0, 4096,
         [](nand_dev* d, pellix_request*) { d->word_bytes = 0; }, -22,
         "kcd7: read raw data failed - bad size alignment (4096)\n"},
        {"channel without banks", PELLIX_REQ_READ, RAW, 3, 0, 4096, [](nand_dev* d, pellix_request*) { d->banks = 0; },
         -22, "kcd7 Read request failed - 4096 bytes at 3+0 pass the end of the erase block\n"},
    });
}

TEST(ValidateRead, ResourcesClassAndPadChoice)
{
    Channel ch;
    nand_dev* dev = ch.get();
    Buffer buf(kBuf);
    // Two bank pages (bank 1 then bank 0) of 520-byte packets.
    const uint32_t off = kPage - 2 * kPkt;
    // The read starts at 57,344 - 1,040 = 56,304, which leaves room for two 520-byte packets in
    // page 0. The other two fall in page 1, so both banks are charged and the request's first bank
    // is 0.
    Req q(dev, PELLIX_REQ_READ, PKT, 4, off, 4 * kPdb, buf.sgl);
    // Only bank 0 gets a remembered pad. Bank 1 keeps 0xFF, which is why its entry in the request
    // must still be all ones after validation.
    ch.eb_info[4].bank_state[0] = 5;  // read retry chose pad 5 in bank 0
    ASSERT_EQ(pellix_validators[PELLIX_REQ_READ](dev, &q.r), 0);
    pellix_request& r = q.r;
    EXPECT_EQ(r.read_class, uint32_t(PELLIX_READ_CLASS_FLASH));
    EXPECT_EQ(r.bank, 0u);
    EXPECT_EQ(r.done_addr, r.addr);
    // Counted with packet headers, 4 x 520 = 2,080 bytes, although the request's length is the
    // 2,048 bytes of payload.
    EXPECT_EQ(r.nand_size, 4 * kPkt);
    EXPECT_EQ(r.resources[PELLIX_RES_BANK_CMD + 0], 1u);
    EXPECT_EQ(r.resources[PELLIX_RES_BANK_PARAM + 0], 5u);
    EXPECT_EQ(r.resources[PELLIX_RES_BANK_CMD + 1], 1u);
    EXPECT_EQ(r.resources[PELLIX_RES_DEPKT_CMD], 4u);
    EXPECT_EQ(r.resources[PELLIX_RES_NAND_BUSY], 1u);
    EXPECT_EQ(r.resources_issued[PELLIX_RES_NAND_BUSY], 1u) << "charged until completion";
    EXPECT_GT(r.resources[PELLIX_RES_DMA_READ], 0u);
    EXPECT_TRUE(r.flags & PELLIX_RF_READ_MAPPED);
    EXPECT_NE(r.dma_map, nullptr);
    EXPECT_TRUE(r.flags & PELLIX_RF_RR_PAD_VALID);
    EXPECT_EQ(r.rr_pad[0], 5u);
    // The LEB is stored beside the pad, so the choice stays tied to the erase block it was made
    // for.
    EXPECT_EQ(r.rr_leb[0], 4);
    EXPECT_EQ(r.rr_pad[1], 0xFFFFFFFFu);

    // Reads of the map's own storage, or told not to, take no pad choice.
    for (uint64_t flag : {PELLIX_RF_LEBMAP_READ, PELLIX_RF_NO_PAD_CHOICE, PELLIX_RF_RR_REQUEUED}) {
        // Bank 0 still remembers pad 5 here, so an untouched entry shows that the flag suppressed
        // the choice and not that there was none to take. Each pass uses a new request because
        // validation writes into it.
        Req p(dev, PELLIX_REQ_READ, PKT, 4, off, 4 * kPdb, buf.sgl);
        p.r.flags |= flag;
        ASSERT_EQ(pellix_validators[PELLIX_REQ_READ](dev, &p.r), 0);
        EXPECT_FALSE(p.r.flags & PELLIX_RF_RR_PAD_VALID);
        EXPECT_EQ(p.r.rr_pad[0], 0xFFFFFFFFu);
    }

    // Packet addresses whose low word wraps cost one more depacketizer command.
    Req w(dev, PELLIX_REQ_READ, PKT, 4, 0, 4 * kPdb, buf.sgl);
    // The low word starts at 0xFFFFFFFE and each packet advances it by one: the four packets get
    // 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1, so the range crosses 2^32 and costs 5 commands in place of
    // 4.
    w.r.packet_addr = 0x12FFFFFFFEull;
    ASSERT_EQ(pellix_validators[PELLIX_REQ_READ](dev, &w.r), 0);
    EXPECT_EQ(w.r.resources[PELLIX_RES_DEPKT_CMD], 5u);
    Req e(dev, PELLIX_REQ_READ, PKT, 4, 0, 2 * kPdb, buf.sgl);
    // Two packets use 0xFFFFFFFE and 0xFFFFFFFF only. The end of the range equals 2^32, but no
    // packet lies beyond it, so the count stays at 4.
    e.r.packet_addr = 0x12FFFFFFFEull;  // ends exactly at 2^32: no wrap
    ASSERT_EQ(pellix_validators[PELLIX_REQ_READ](dev, &e.r), 0);
    EXPECT_EQ(e.r.resources[PELLIX_RES_DEPKT_CMD], 4u);

    // A zero read touches no bank and moves nothing on flash.
    Req z(dev, PELLIX_REQ_READ, ZERO, 4, 0, 4096, buf.sgl);
    ASSERT_EQ(pellix_validators[PELLIX_REQ_READ](dev, &z.r), 0);
    EXPECT_EQ(z.r.read_class, uint32_t(PELLIX_READ_CLASS_ZERO));
    EXPECT_EQ(z.r.nand_size, 0u);
    EXPECT_EQ(z.r.resources[PELLIX_RES_BANK_CMD], 0u);
    EXPECT_EQ(z.r.resources[PELLIX_RES_DEPKT_CMD], 3u);

    // A check-read delivers 8 bytes and costs one more depacketizer command.
    Buffer eight(8);
    // The length is what is read from flash, 4,096 bytes, while the buffer holds just the 8-byte
    // result. The 1 MiB buffer of the other requests would be refused for this format.
    Req c(dev, PELLIX_REQ_READ, CHECK, 4, 0, 4096, eight.sgl);
    ASSERT_EQ(pellix_validators[PELLIX_REQ_READ](dev, &c.r), 0);
    EXPECT_EQ(c.r.resources[PELLIX_RES_DEPKT_CMD], 5u);

    // Equalizing parts: one more command and the settings rows per bank page.
    dev->eq_capable = 1;
    dev->eq_mode = (1u << 29) | (1u << 30);
    dev->two_plane_mode = 1;
    // The 4,096 bytes at offset 0 lie within one bank page, so the three counts below are the cost
    // of a single page on bank 0.
    Req eq(dev, PELLIX_REQ_READ, RAW, 4, 0, 4096, buf.sgl);
    ASSERT_EQ(pellix_validators[PELLIX_REQ_READ](dev, &eq.r), 0);
    EXPECT_EQ(eq.r.resources[PELLIX_RES_BANK_CMD], 3u);
    EXPECT_EQ(eq.r.resources[PELLIX_RES_BANK_PARAM], 25u);
    EXPECT_EQ(eq.r.resources[PELLIX_RES_BANK_EQ], 4u);
}

// Every row has length 0, because this request type reads one whole bank page chosen by its
// offset. An offset of exactly one LEB is a multiple of the page size but still gets the "not page
// aligned" message, since no page starts there.
TEST(ValidateMaskedRead, AcceptRefuseTable)
{
    // Static storage lets the lambda below use the array without capturing it. It is all zero
    // while the table runs, so the accepted row shows that an empty mask passes; what is refused
    // is a missing one.
    static uint8_t mask[128];
    // For a masked read, the packet span field carries the address of the mask.
    auto with_mask = [](nand_dev*, pellix_request* r) { r->packet_span = uint64_t(uintptr_t(mask)); };
    run_table({
        {"page-aligned with a mask", PELLIX_REQ_MASKED_READ, PKT, 3, kPage, 0, with_mask, 0, ""},
        {"unmapped LEB", PELLIX_REQ_MASKED_READ, PKT, 9, 0, 0, with_mask, -5,
         "kcd7 masked page read request failed - LEB 9 not mapped\n"},
        {"inside a page", PELLIX_REQ_MASKED_READ, PKT, 3, 4096, 0, with_mask, -22,
         "kcd7: masked page read request failed: read is not page aligned.\n"},
        {"past the last page", PELLIX_REQ_MASKED_READ, PKT, 3, kLebBytes, 0, with_mask, -22,
         "kcd7: masked page read request failed: read is not page aligned.\n"},
        {"no mask", PELLIX_REQ_MASKED_READ, PKT, 3, 0, 0, nullptr, -22,
         "kcd7: masked page read request must specify valid packet mask.\n"},
    });
    // Depacketizer commands: 2 + 2 per change between neighbouring mask bits.
    Channel ch;
    Buffer buf(kBuf);
    std::memset(mask, 0, sizeof(mask));
    // Bits count from the lowest bit of the first byte, and the bit before bit 0 is taken as 0.
    // These bytes give changes at bits 0, 4 and 1023. The run that reaches the last bit adds no
    // closing change, so the total is 2 + 2 x 3 = 8 commands.
    mask[0] = 0x0F;  // 0 -> 1 at bit 0, 1 -> 0 at bit 4
    mask[127] = 0x80;  // 0 -> 1 at bit 1023
    Req q(ch.get(), PELLIX_REQ_MASKED_READ, PKT, 3, kPage, 0, buf.sgl);
    with_mask(nullptr, &q.r);
    ASSERT_EQ(pellix_validators[PELLIX_REQ_MASKED_READ](ch.get(), &q.r), 0);
    EXPECT_EQ(q.r.resources[PELLIX_RES_DEPKT_CMD], 2u + 2 * 3);
    // Offset 57,344 is page 1, and consecutive pages alternate between the two banks.
    EXPECT_EQ(q.r.bank, 1u);
    // A full page is charged although the request's length is 0 and the mask selects few packets.
    EXPECT_EQ(q.r.nand_size, kPage);
    EXPECT_EQ(q.r.read_class, uint32_t(PELLIX_READ_CLASS_FLASH));
    EXPECT_EQ(q.r.resources[PELLIX_RES_BANK_CMD + 1], 1u);
}

// The address in these rows stays 0+0, because an append goes to the channel's append point. The 2
// MiB zero-fill passes with a 1 MiB buffer, while the same length of raw data is refused. The row
// for a full erase block ends its message at "max ", leaving the computed limit open.
TEST(ValidateAppend, AcceptRefuseTable)
{
    // With no append point there is nowhere to write, which is reported as -28 (no space) and not
    // as a bad argument.
    auto no_point = [](nand_dev* d, pellix_request*) { d->append_point = pellix_addr_make(65535, 0); };
    run_table({
        {"packets", PELLIX_REQ_APPEND, PKT, 0, 0, 8 * kPdb, nullptr, 0, ""},
        {"raw data", PELLIX_REQ_APPEND, RAW, 0, 0, 4096, nullptr, 0, ""},
        {"zeros need no RAM", PELLIX_REQ_APPEND, ZERO, 0, 0, 2 * kBuf, nullptr, 0, ""},
        {"packets without packet size", PELLIX_REQ_APPEND, PKT, 0, 0, 4096,
         [](nand_dev*, pellix_request* r) { r->log_layout.packet_data_bytes = 0; }, -22, "bad pktg: append request"},
        {"raw packets without on-flash packet size", PELLIX_REQ_APPEND, RAWPKT, 0, 0, 4096,
         [](nand_dev*, pellix_request* r) { r->log_layout.packet_bytes = 0; }, -22, "bad pktg: append request"},
        {"raw data padded to packets without packet size", PELLIX_REQ_APPEND, RAW, 0, 0, 4096,
         [](nand_dev*, pellix_request* r) {
             // Raw data takes its packet size into account once the end has to be padded to whole
             // packets, so both changes are needed to provoke this refusal.
             r->log_layout.packet_data_bytes = 0;
             r->flags |= PELLIX_RF_PAD_END;
         },
         -22, "bad pktg: append request"},
        {"packets without opcode", PELLIX_REQ_APPEND, PKT, 0, 0, 4096,
         [](nand_dev*, pellix_request* r) { r->opcode = 0; }, -22, "kcd7: APPEND without opcode\n"},
        {"above the channel's largest request", PELLIX_REQ_APPEND, RAW, 0, 0, 65544,
         [](nand_dev* d, pellix_request*) { d->max_request_bytes = 65536; }, -22,
         "kcd7: Append failed - size 65544 greater than max 65536\n"},
        {"on flash beyond the largest append", PELLIX_REQ_APPEND, ZERO, 0, 0, 4096,
         [](nand_dev* d, pellix_request*) { d->max_append_nand_bytes = 4000; }, -22,
         "kcd7: Append failed - size 4096 greater than max 4000\n"},
        // Within the largest append but more than a block holds after its
        // opener, footer and index: it would cross two block ends.
        {"more than an erase block holds", PELLIX_REQ_APPEND, ZERO, 0, 0, 3899904, nullptr, -22,
         "kcd7: Append failed - size 3899904 greater than max "},
        {"zero length", PELLIX_REQ_APPEND, RAW, 0, 0, 0, nullptr, -22,
         "kcd7: append message failed - bad size (zero)\n"},
        {"not a word", PELLIX_REQ_APPEND, RAW, 0, 0, 4100, nullptr, -22,
         "kcd7: append raw data failed - bad size alignment (4100)\n"},
        {"packets not whole", PELLIX_REQ_APPEND, PKT, 0, 0, 1000, nullptr, -22,
         "kcd7: append packets failed - bad size alignment (1000)\n"},
        {"raw packets not whole", PELLIX_REQ_APPEND, RAWPKT, 0, 0, 1000, nullptr, -22,
         "kcd7: append raw-packets failed - bad size alignment (1000)\n"},
        {"no append point", PELLIX_REQ_APPEND, PKT, 0, 0, 4096, no_point, -28,
         "kcd7: append packets failed - no append point set\n"},
        {"more than the RAM buffer", PELLIX_REQ_APPEND, RAW, 0, 0, 2 * kBuf, nullptr, -22,
         "kcd7: append failed - size on NAND 2097152 > size of RAM 1048576 buffers\n"},
        {"channel without a word size", PELLIX_REQ_APPEND, RAW, 0, 0, 4096,
         [](nand_dev* d, pellix_request*) { d->word_bytes = 0; }, -22,
         "kcd7: append raw data failed - bad size alignment (4096)\n"},
        {"no minimum page size", PELLIX_REQ_APPEND, RAW, 0, 0, 4096,
         [](nand_dev* d, pellix_request*) { d->min_page_size = 0; }, -22,
         "kcd7: append raw data failed - channel has no page size\n"},
    });
}

TEST(ValidateAppend, PageSkipLimitIsHalfTheMinimumPage)
{
    // 32 packets of 512 bytes are exactly half of the 32 KiB minimum page.
    Channel ch;
    Buffer buf(kBuf);
    // The limit applies to payload. These 32 packets are 16,384 bytes and pass, although with
    // headers they take 16,640 bytes on flash, which is above the limit.
    Req q(ch.get(), PELLIX_REQ_APPEND, PKT, 0, 0, 32 * kPdb, buf.sgl);
    q.r.flags |= PELLIX_RF_MIN_CONTIG;
    EXPECT_EQ(pellix_validators[PELLIX_REQ_APPEND](ch.get(), &q.r), 0);
    // One packet more gives 33 x 512 = 16,896 bytes, the first whole-packet size above 16,384.
    Req r(ch.get(), PELLIX_REQ_APPEND, PKT, 0, 0, 33 * kPdb, buf.sgl);
    r.r.flags |= PELLIX_RF_MIN_CONTIG;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pellix_validators[PELLIX_REQ_APPEND](ch.get(), &r.r), -22);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("kcd7: Append failed - size 16896 greater than max 16384\n"),
              std::string::npos);
}

TEST(ValidateAppend, ResourceEstimate)
{
    Channel ch;
    nand_dev* dev = ch.get();
    Buffer buf(kBuf);
    // The expected counts follow from the geometry in Channel: S is the data on flash, B the index
    // buffer, n the estimated pages and r those pages spread over two banks. Changing the page,
    // header or packet sizes there means working these numbers out again.
    Req q(dev, PELLIX_REQ_APPEND, PKT, 0, 0, 64 * kPdb, buf.sgl);
    q.r.flags |= PELLIX_RF_LAST_PACKET_SEP;
    ASSERT_EQ(pellix_validators[PELLIX_REQ_APPEND](dev, &q.r), 0);
    const pellix_request& r = q.r;
    // S = 64 packets with headers = 33,280; B = 8 x floor((8601 + 8191) / 8) = 16,792;
    // H = 2B - 8 + 520 + S = 67,376: n = ceil(H / 32,768) + 1 = 4; r = 2 rows per bank.
    EXPECT_EQ(pellix_index_buffer_bytes(dev), 16792u);
    EXPECT_EQ(r.nand_size, 64 * kPkt);
    // This is n + 1, with n = 4: 67,376 bytes need 3 pages of 32,768, and one more is added.
    // Dividing by the minimum page size keeps the estimate high enough for pages that have lost
    // pads.
    EXPECT_EQ(r.resources[PELLIX_RES_FLUSH_PAGES], 5u);
    EXPECT_EQ(r.resources[PELLIX_RES_BANK_CMD + 0], 6u);
    EXPECT_EQ(r.resources[PELLIX_RES_BANK_PARAM + 1], 15u);
    EXPECT_EQ(r.resources[PELLIX_RES_BANK_CMD + 2], 0u) << "only the channel's banks";
    // 2n + 3 + 12 + 0 + 0 + 10, plus one for the separate last packet.
    EXPECT_EQ(r.resources[PELLIX_RES_PKT_CMD], 11u + 12 + 10 + 1);
    // 9 + ceil(18,200 / 4096) + ceil(18,432 / 4096) + ((16,792 + 4095) >> 11 & ~1) + 1 + the map.
    const uint32_t descriptors = static_cast<const kvkl_sgl_map*>(r.dma_map)->count;
    EXPECT_EQ(r.resources[PELLIX_RES_DMA_WRITE], 9u + 5 + 5 + 10 + 1 + descriptors);
    EXPECT_TRUE(r.flags & PELLIX_RF_APPEND_MAPPED);
    EXPECT_EQ(r.read_class, 0u);

    // Two-plane parts double the parameter words; the SLC-mode feature and
    // last-word-line pages add pages.
    dev->two_plane_mode = 1;
    // The new settings reach only the request built after them; the checks on the first request
    // are already done.
    dev->slc_mode_feature = 1;
    dev->lwl_pad_pages = 2;
    Req z(dev, PELLIX_REQ_APPEND, ZERO, 0, 0, 4096, buf.sgl);
    ASSERT_EQ(pellix_validators[PELLIX_REQ_APPEND](dev, &z.r), 0);
    // H = 33,584 + 4096 -> n = 2 + 1 + 2 + 4 = 9; r = 5.
    EXPECT_EQ(z.r.resources[PELLIX_RES_FLUSH_PAGES], 10u);
    EXPECT_EQ(z.r.resources[PELLIX_RES_BANK_PARAM + 0], 60u);
    // With n = 9 this is 2 x 9 + 3 = 21, plus the same 10 as before. The 12 of the packet append
    // is missing because no data is moved.
    EXPECT_EQ(z.r.resources[PELLIX_RES_PKT_CMD], 21u + 10) << "zeros: no data commands";
    // Zeros move no data of their own, but may cross an erase block: the
    // opener, footer and index chunks still go by DMA.
    EXPECT_EQ(z.r.resources[PELLIX_RES_DMA_WRITE], 9u + 5 + 5 + 10);
    // No buffer is mapped for a zero-fill, even though the request was given a scatter list.
    EXPECT_EQ(z.r.dma_map, nullptr);
}

// Erasing a removed block gives -22, where a read of the same block gives -5. LEB 16 is the first
// number past a channel of 16 blocks, so it tests the upper bound exactly.
TEST(ValidateErase, AcceptRefuseTable)
{
    run_table({
        {"mapped", PELLIX_REQ_ERASE, 0, 3, 0, 0, nullptr, 0, ""},
        {"a map copy is mapped", PELLIX_REQ_ERASE, 0, 1, 0, 0,
         [](nand_dev* d, pellix_request*) { d->lebmap->lebs[1].role = PELLIX_LEB_ROLE_MAP_COPY; }, 0, ""},
        {"removed", PELLIX_REQ_ERASE, 0, 9, 0, 0, nullptr, -22, "kcd7: attempt to erase unmapped LEB 9\n"},
        {"outside", PELLIX_REQ_ERASE, 0, 16, 0, 0, nullptr, -22, "kcd7: attempt to erase unmapped LEB 16\n"},
    });
    Channel ch;
    Req q(ch.get(), PELLIX_REQ_ERASE, 0, 3, 0, 0, nullptr);
    // Two-plane mode is set before validation because the estimate takes it from the channel at
    // that moment.
    ch.get()->two_plane_mode = 1;
    ASSERT_EQ(pellix_validators[PELLIX_REQ_ERASE](ch.get(), &q.r), 0);
    // The loop covers 8 bank classes although this channel has 2 banks. An erase is charged to all
    // of them, unlike an append, which leaves the classes beyond the channel's banks at 0.
    for (uint32_t b = 0; b < 8; b++) {
        EXPECT_EQ(q.r.resources[PELLIX_RES_BANK_CMD + b], 2u) << "every bank class";
        EXPECT_EQ(q.r.resources[PELLIX_RES_BANK_PARAM + b], 6u);
    }
    // The whole LEB is recorded as the size on flash, although the request's length is 0.
    EXPECT_EQ(q.r.nand_size, kLebBytes);
}

// The three request types share one set of rules, and their messages say SET_APPEND_POINT
// whichever type was asked for. An offset equal to the LEB size is valid here and stands for a
// full block; 8 bytes more is refused. For LEB 65535 the offset is ignored, so even 12,345 passes.
TEST(ValidateAppendPoint, AcceptRefuseTable)
{
    for (int32_t type : {PELLIX_REQ_SET_APPEND_POINT, PELLIX_REQ_ADVANCE_APPEND_POINT, PELLIX_REQ_CLOSE_APPEND_POINT}) {
        SCOPED_TRACE(pellix_request_type_name(type));
        run_table({
            {"LEB 65535 always passes", type, 0, 65535, 12345, 0, nullptr, 0, ""},
            {"page start", type, 0, 3, kPage, 0, nullptr, 0, ""},
            {"end of the erase block", type, 0, 3, kLebBytes, 0, nullptr, 0, ""},
            {"beyond the channel", type, 0, 16, 0, 0, nullptr, -22, ""},
            {"unmapped", type, 0, 9, 0, 0, nullptr, -5, "kcd7: SET_APPEND_POINT failed - LEB 9 not mapped\n"},
            {"offset beyond the LEB", type, 0, 3, kLebBytes + 8, 0, nullptr, -22,
             "kcd7: SET_APPEND_POINT failed - invalid offset 7340040\n"},
            {"inside a page", type, 0, 3, 4096, 0, nullptr, -22,
             "kcd7: SET_APPEND_POINT failed -- invalid offset 4096 -- must be at page boundary\n"},
        });
    }
    Channel ch;
    Req q(ch.get(), PELLIX_REQ_SET_APPEND_POINT, 0, 65535, 0, 0, nullptr);
    // The flush count is again n + 1: 34,096 bytes need 2 pages, one is added to give n = 3, and
    // the result is 4.
    ASSERT_EQ(pellix_validators[PELLIX_REQ_SET_APPEND_POINT](ch.get(), &q.r), 0);
    // H = 2B - 8 + 520 = 34,096: n = 2 + 1 pages.
    EXPECT_EQ(q.r.resources[PELLIX_RES_FLUSH_PAGES], 4u) << "the append estimate with S = 0";
}

// A page program writes to the address it is given, so it needs no append point and is not held to
// the largest append: four zero pages, 229,376 bytes, pass with that limit cut to 57,344. Both the
// start and the end must fall on page boundaries, and the range may end exactly at the end of the
// LEB.
TEST(ValidatePageProgram, AcceptRefuseTable)
{
    run_table({
        {"one page", PELLIX_REQ_PAGE_PROGRAM, RAW, 3, kPage, kPage, nullptr, 0, ""},
        {"zeros", PELLIX_REQ_PAGE_PROGRAM, ZERO, 3, 0, 2 * kPage, nullptr, 0, ""},
        {"last page ends at the LEB's end", PELLIX_REQ_PAGE_PROGRAM, RAW, 3, kLebBytes - kPage, kPage, nullptr, 0, ""},
        {"needs no append point", PELLIX_REQ_PAGE_PROGRAM, RAW, 3, 0, kPage,
         [](nand_dev* d, pellix_request*) { d->append_point = pellix_addr_make(65535, 0); }, 0, ""},
        {"packets", PELLIX_REQ_PAGE_PROGRAM, PKT, 3, 0, kPage, nullptr, -22,
         "kcd7 Page program request failed - packet writes not supported.\n"},
        {"unmapped", PELLIX_REQ_PAGE_PROGRAM, RAW, 9, 0, kPage, nullptr, -5,
         "kcd7 Write request failed - LEB 9 not mapped.\n"},
        {"not at a page start", PELLIX_REQ_PAGE_PROGRAM, RAW, 3, 4096, kPage, nullptr, -22,
         "kcd7 Page program request failed - address 3+4096 not on a page boundary.\n"},
        {"beyond the erase block", PELLIX_REQ_PAGE_PROGRAM, RAW, 3, kLebBytes - kPage, 2 * kPage, nullptr, -22,
         "kcd7 Page program request failed - address 3+7397376 not inside erase block.\n"},
        {"end inside a page", PELLIX_REQ_PAGE_PROGRAM, RAW, 3, 0, 4096, nullptr, -22,
         "kcd7 Page program request failed - end address 3+4096 not aligned to a page boundary.\n"},
        {"larger than any append", PELLIX_REQ_PAGE_PROGRAM, ZERO, 3, 0, 4 * kPage,
         [](nand_dev* d, pellix_request*) { d->max_append_nand_bytes = kPage; }, 0, ""},
    });
}

// These two types move no data and touch no flash, so they must charge nothing in any resource
// class.
TEST(ValidateOthers, BarrierAndNoopAcceptEverything)
{
    Channel ch;
    for (int32_t type : {PELLIX_REQ_BARRIER, PELLIX_REQ_NOOP}) {
        // Format 77, LEB 60000, offset 3, length 5 and no scatter list would fail the checks of
        // the other types; passing here shows that none of these fields is looked at.
        Req q(ch.get(), type, 77, 60000, 3, 5, nullptr);
        EXPECT_EQ(pellix_validators[type](ch.get(), &q.r), 0);
        for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++) EXPECT_EQ(q.r.resources[c], 0u);
    }
}

}  // namespace
