// The read path against the card's NAND side: pages are programmed with the
// driver's own program sequence, then read back through the read and
// masked-read issue handlers; the ring words are replayed into the simulated
// channel (bank reads, ECC engine, depacketizer) and what it delivers to the
// read DMA must be the written bytes exactly, for reads that start and end at
// every kind of offset. Injected bit errors within t are located by the
// driver's decoder, flipped by the card and counted per pad; beyond t the read
// ends uncorrectable.
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/channel/dma_desc.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/readpath.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/tests/rig/nand_side.h"
#include "driver/platform/services/kvkl_mem.h"
#include "sim/datapath.h"
#include "sim/nand/channel.h"
#include "sim/nand/config.h"

namespace {

using namespace talvex::sim;
using talvex::sim::nand::NandChannel;
using talvex::sim::nand::NandConfig;

constexpr uint32_t PAGE_BASE = 0x8000;

uint32_t card_read(void* ctx, uint64_t off)
{
    return static_cast<nand_side_pipeline*>(ctx)->read(uint32_t(off - PAGE_BASE));
}

void card_write(void* ctx, uint64_t off, uint32_t v)
{
    if (off >= PAGE_BASE) static_cast<nand_side_pipeline*>(ctx)->write(uint32_t(off - PAGE_BASE), v, WriteOrigin::mmio);
}

constexpr uint16_t LEB = 5;

class ReadPathSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/readpath.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ImageSection sec;
        ASSERT_TRUE(nand::nand_profile_defaults("small", sec));
        std::string error;
        ASSERT_TRUE(nand::config_from_section(sec, card_cfg_, error)) << error;
        card_ = std::make_unique<nand_side_pipeline>(dir_, sec);
        nand_ = NandChannel::attach(*card_, error);
        ASSERT_TRUE(nand_) << error;
        card_->write(1056, 1, WriteOrigin::mmio);  // hardware corrects up to its own strength
        card_->write(1280, 0xe0000008u, WriteOrigin::mmio);
        card_->write(512, 0, WriteOrigin::mmio);

        geom_cfg g;
        g.banks = card_cfg_.banks;
        g.total_pads = card_cfg_.total_pads;
        g.pad_page_bytes = card_cfg_.pad_page_bytes();
        g.chunk = card_cfg_.chunk_bytes();
        g.chunk_raw = card_cfg_.raw_chunk_bytes();
        g.pages_per_block = card_cfg_.part->pages_per_block;
        tc_ = chan_create(g);
        dev_ = tc_->dev;
        dev_->regs = {card_.get(), card_read, card_write, PAGE_BASE, 0x0, 0x2000, 0x4000};
        dev_->addr_page_bits = card_cfg_.page_bits();
        dev_->addr_plane_bits = 12;
        ASSERT_EQ(pellix_ecc_tables_init(dev_), 0);
        ASSERT_EQ(dev_->ecc_chunk_size, card_cfg_.chunk_bytes());
        page_bytes_ = pellix_page_payload_bytes(dev_, LEB, 0);
        for (uint16_t p = 0; p < PAGES; p++) {
            auto d = test_pattern(page_bytes_, uint32_t(LEB) << 16 | p);
            program(p, d);
            leb_data_.insert(leb_data_.end(), d.begin(), d.end());
        }
        ASSERT_TRUE(card_->faults.empty()) << card_->faults[0];
    }

    void TearDown() override
    {
        EXPECT_TRUE(card_->faults.empty()) << card_->faults[0];
        for (pellix_request* r : reqs_) delete r;
        if (tc_) {
            EXPECT_EQ(dev_->failures, 0u);
            pellix_ecc_decoder_free(dev_);
            chan_destroy(tc_);
        }
        nand_.reset();
        card_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Replays the ring words written since the last replay: page registers
    // to the card, read descriptors summed.
    void replay()
    {
        for (uint32_t i = tc_->mark; i != dev_->hwcmd_index; i = (i + 1) & PELLIX_HWCMD_MASK) {
            const pellix_hwcmd_entry& e = tc_->ring[i];
            if (e.reg >= PAGE_BASE)
                card_->write(e.reg - PAGE_BASE, e.value, WriteOrigin::ring);
            else if (e.reg == dev_->regs.rengine_base + PELLIX_DMA_REG_LENGTH)
                dma_bytes_ += e.value & 0x7fffffffu;
        }
        tc_->mark = dev_->hwcmd_index;
    }

    // One bank page: program word and rows, a raw packetizer command, the
    // payload from the write stream, flush-pages.
    void program(uint16_t page, const std::vector<uint8_t>& data)
    {
        pellix_flush_record fr{};
        pellix_page_pos pos{LEB, page, 0};
        pellix_bank_program(dev_, &fr, &pos);
        pellix_do_issue_packetizer_command(dev_, PELLIX_PKT_KIND_RAW, uint32_t(data.size()), 0, 0, 0, false);
        replay();
        card_->sink->push(data.data(), data.size());
        pellix_hwcmd_push(dev_, PELLIX_REG_FLUSH_PAGES, 0x37);
        replay();
    }

    pellix_request* request(uint32_t off, uint32_t len, uint32_t buf)
    {
        auto* r = new pellix_request{};
        reqs_.push_back(r);
        pellix_request_reset(r);
        r->channel = dev_;
        r->type = PELLIX_REQ_READ;
        r->data_format = PELLIX_FMT_RAW;
        r->addr = pellix_addr_make(LEB, off);
        r->length = len;
        r->flags = PELLIX_RF_ISSUED;
        bufs_.push_back(kvkl_zalloc(buf ? buf : 8, KVKL_TAG_KOBJ));  // DMA-visible memory
        lists_.push_back(kvkl_sgl_alloc(64));
        EXPECT_EQ(kvkl_sgl_map_buffer(lists_.back(), bufs_.back(), buf), 0);
        r->sgl = lists_.back();
        return r;
    }

    // Issues a read (the issue step's part of it), lets the card run it and
    // answers its ECC events as the worker would. Returns what the card delivered.
    std::vector<uint8_t> run(pellix_request* r, void (*handler)(nand_dev*, pellix_request*) = pellix_issue_read)
    {
        r->chunk_begin = r->chunk_end = dev_->chunk_serial;
        dev_->inflight_reads[dev_->read_head] = r;
        dev_->read_head = (dev_->read_head + 1) & (PELLIX_INFLIGHT_READS - 1);
        card_->delivered.clear();
        card_->records.clear();
        dma_bytes_ = 0;
        handler(dev_, r);
        replay();
        // ECC events: the card holds each chunk until the driver's end marker.
        for (size_t i = 0; i < card_->records.size(); i++) {
            nand_side_pipeline::record rec = card_->records[i];
            if (rec.header == 0x0f) pellix_ecc_event_record(dev_, rec.payload.data(), uint32_t(rec.payload.size()));
        }
        card_->read_data_ready();
        dev_->read_tail = dev_->read_head;
        return card_->delivered;
    }

    std::vector<uint8_t> slice(uint64_t off, uint64_t len) const
    {
        return {leb_data_.begin() + off, leb_data_.begin() + off + len};
    }

    uint32_t row_of(uint16_t page) const
    {
        return (uint32_t(LEB) << card_cfg_.page_bits()) | (page >> dev_->page_shift);
    }

    static constexpr uint16_t PAGES = 4;  // two rows of both banks
    std::string dir_;
    NandConfig card_cfg_;
    std::unique_ptr<nand_side_pipeline> card_;
    std::unique_ptr<NandChannel> nand_;
    test_chan* tc_ = nullptr;
    nand_dev* dev_ = nullptr;
    uint32_t page_bytes_ = 0;
    std::vector<uint8_t> leb_data_;
    uint64_t dma_bytes_ = 0;
    std::vector<pellix_request*> reqs_;
    std::vector<void*> bufs_;
    std::vector<kvkl_sgl*> lists_;

public:
    ~ReadPathSim() override
    {
        for (kvkl_sgl* l : lists_) kvkl_sgl_free(l);
        for (void* b : bufs_) kvkl_free(b);
    }
};

struct span_case {
    const char* name;
    uint64_t off, len;  // in units of (page, chunk, byte) computed in the test
};

TEST_F(ReadPathSim, ReadsStartingAndEndingAtEveryKindOfOffsetReturnTheWrittenBytes)
{
    const uint32_t c = dev_->ecc_chunk_size, P = page_bytes_;
    const span_case cases[] = {
        {"chunk-aligned start and end", 2 * c, 3 * c},
        {"one word mid-chunk", 5 * c + 200, 8},
        {"mid-chunk start, chunk-aligned end", 7 * c + 64, c - 64},
        {"chunk-aligned start, mid-chunk end", 9 * c, c + 520},
        {"mid-chunk start and end", 11 * c + 8, 3 * c + 16},
        {"across banks (page 0 into page 1)", P - 3 * c + 40, 5 * c},
        {"across pages of one bank (page 1 into page 2)", 2 * P - c - 8, 2 * c + 24},
        {"a whole page", P, P},
        {"three pages, odd ends", P / 2 + 8, 2 * P + 1000},
        {"last word of the last page", uint64_t(PAGES) * P - 8, 8},
        {"first word of the LEB", 0, 8},
    };
    for (const span_case& k : cases) {
        SCOPED_TRACE(k.name);
        pellix_request* r = request(uint32_t(k.off), uint32_t(k.len), uint32_t(k.len));
        auto got = run(r);
        EXPECT_EQ(r->status, 0);
        ASSERT_EQ(got.size(), k.len);
        EXPECT_TRUE(got == slice(k.off, k.len)) << "delivered bytes differ";
        EXPECT_EQ(dma_bytes_, k.len) << "descriptors cover exactly what is delivered";
    }
    // The last read's tail is still in the stream: the drain takes it and
    // the stream is in step for a read after it.
    pellix_depkt_discard_tail(dev_);
    replay();
    pellix_request* r = request(3 * c, c, c);
    EXPECT_TRUE(run(r) == slice(3 * c, c));
}

TEST_F(ReadPathSim, GroupCheckReadAndZerosKeepTheStreamInStep)
{
    const uint32_t c = dev_->ecc_chunk_size;
    // A group head reads its members' bytes too, into its own buffer.
    pellix_request* head = request(c + 16, 600, 600 + 1024);
    pellix_request* member = request(c + 616, 1024, 1024);
    kvkl_list_insert_tail(&head->chain, &member->chain);
    member->group = head;
    EXPECT_TRUE(run(head) == slice(c + 16, 1624));
    EXPECT_TRUE(run(member).empty());

    pellix_request* check = request(4 * c + 8, 2000, 8);
    check->data_format = PELLIX_FMT_CHECK_READ;
    EXPECT_TRUE(run(check) == slice(4 * c + 8 + 2000 - 8, 8)) << "only the last word";

    pellix_request* zeros = request(0, 4096, 4096);
    zeros->data_format = PELLIX_FMT_ZEROS;
    EXPECT_TRUE(run(zeros) == std::vector<uint8_t>(4096, 0));

    pellix_request* after = request(6 * c + 24, 48, 48);
    EXPECT_TRUE(run(after) == slice(6 * c + 24, 48));
}

TEST_F(ReadPathSim, MaskedReadsDeliverTheWantedUnits)
{
    // Units of 520 bytes from a 1000-byte LEB header: page 1 starts inside one.
    pellix_log_layout lay{1000, 0, 512, 520};
    struct {
        const char* name;
        uint16_t page;
        std::vector<uint32_t> wanted;
    } cases[] = {
        {"page 0, first unit after the header", 0, {0}},
        {"page 1, a run in the middle", 1, {3, 4, 5}},
        {"page 1, partial first unit and a far unit", 1, {0, 40}},
        {"page 2, last unit to the page end", 2, {}},
    };
    const uint32_t P = page_bytes_;
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        uint32_t page_start = k.page * P;
        uint32_t first = k.page == 0 ? lay.eb_header_bytes : 0;
        uint32_t first_unit =
            k.page == 0 ? lay.packet_bytes : lay.packet_bytes - (page_start - lay.eb_header_bytes) % lay.packet_bytes;
        std::vector<uint32_t> units = k.wanted;
        uint32_t count = 1 + (P - first - first_unit + lay.packet_bytes - 1) / lay.packet_bytes;
        if (units.empty()) units.push_back(count - 1);
        uint8_t mask[128] = {};
        std::vector<uint8_t> want;
        for (uint32_t u : units) {
            mask[u / 8] |= uint8_t(1u << (u % 8));
            uint32_t a = u == 0 ? first : first + first_unit + (u - 1) * lay.packet_bytes;
            uint32_t b = u == 0 ? first + first_unit : a + lay.packet_bytes;
            b = b < P ? b : P;
            auto s = slice(page_start + a, b - a);
            want.insert(want.end(), s.begin(), s.end());
        }
        pellix_request* r = request(page_start, 0, uint32_t(want.size()));
        r->type = PELLIX_REQ_MASKED_READ;
        r->log_layout = lay;
        r->packet_span = reinterpret_cast<uintptr_t>(mask);
        auto got = run(r, pellix_issue_masked_read);
        EXPECT_EQ(r->status, 0);
        EXPECT_TRUE(got == want) << got.size() << " bytes, wanted " << want.size();
        EXPECT_EQ(dma_bytes_, want.size());
    }
    pellix_request* r = request(8, 64, 64);
    EXPECT_TRUE(run(r) == slice(8, 64)) << "a plain read after masked reads";
}

TEST_F(ReadPathSim, ErrorsWithinTAreCorrectedAndCountedPerPadBeyondTUncorrectable)
{
    const uint32_t c = dev_->ecc_chunk_size, rc = dev_->ecc_chunk_size_raw;
    // Chunk 3 of page 0 (bank 0): 20 bits, in bytes that land on pads 0 to 6.
    std::vector<uint32_t> bits;
    for (uint32_t i = 0; i < 20; i++) bits.push_back(i * 8 * 13 + (i % 8));
    nand_->faults().chunk_errors.push_back({0, row_of(0), 3 * rc, bits, -1, 0});
    pellix_request* r = request(2 * c + 64, 3 * c, 3 * c);
    auto got = run(r);
    EXPECT_EQ(r->status, 0);
    EXPECT_TRUE(got == slice(2 * c + 64, 3 * c)) << "corrected through the card's flips";
    EXPECT_EQ(dev_->ecc_corrected_bits, 20u);
    EXPECT_EQ(dev_->ecc_events, 1u);

    // Per pad: byte b of the page's raw stream lies on data pad b mod 7.
    uint32_t t = dev_->ecc_correctable;
    std::vector<uint32_t> per_pad(8);
    for (uint32_t b : bits) per_pad[(3 * rc + b / 8) % 7]++;
    for (uint32_t pad = 0; pad < 8; pad++) {
        for (uint32_t k = 1; k <= t; k++)
            EXPECT_EQ(dev_->soft_ecc_corrections[pad * t + k - 1], per_pad[pad] == k ? 1u : 0u)
                << "pad " << pad << " losing " << k;
    }
    EXPECT_EQ(dev_->soft_ecc_corrections[32 * t + 20 - 1], 1u);

    // Beyond t: the read ends uncorrectable at that chunk, the stream stays in step.
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 60; i++) many.push_back(i * 97);
    nand_->faults().chunk_errors.clear();
    nand_->faults().chunk_errors.push_back({1, row_of(1), 2 * rc, many, -1, 0});
    pellix_request* bad = request(page_bytes_ + c, 3 * c, 3 * c);
    run(bad);
    EXPECT_EQ(bad->status, PELLIX_EUECC);
    EXPECT_EQ(bad->chunks_delivered, 1u) << "resume at the bad chunk";
    EXPECT_EQ(dev_->ecc_uncorrectable, 1u);
    nand_->faults().chunk_errors.clear();

    // The retry resumes at the bad chunk and delivers the rest.
    card_->delivered.clear();
    pellix_request* retry = request(page_bytes_ + c, 3 * c, 3 * c);
    retry->chunks_delivered = bad->chunks_delivered;
    auto rest = run(retry);
    EXPECT_TRUE(rest == slice(page_bytes_ + 2 * c, 2 * c));
    EXPECT_EQ(dma_bytes_, 2u * c);
}

// A page whose program failed on one pad holds erased cells there: every
// chunk differs from what was written by far more than t bits, and the read
// ends uncorrectable instead of returning the erased bytes as data.
TEST_F(ReadPathSim, PageWithAFailedPadProgramReadsUncorrectable)
{
    const uint32_t c = dev_->ecc_chunk_size;
    nand_->faults().program_fail[{0, 2}] = {0xE1, 1};
    auto d = test_pattern(page_bytes_, 0xBAD);
    program(PAGES, d);  // bank 0, row 2
    card_->records.clear();
    pellix_request* bad = request(PAGES * page_bytes_, 2 * c, 2 * c);
    run(bad);
    EXPECT_EQ(bad->status, PELLIX_EUECC);
    EXPECT_EQ(bad->chunks_delivered, 0u);
    EXPECT_EQ(dev_->ecc_uncorrectable, 1u);
    pellix_request* good = request(0, 2 * c, 2 * c);  // other pages are whole
    EXPECT_TRUE(run(good) == slice(0, 2 * c));
    EXPECT_EQ(good->status, 0);
}

TEST_F(ReadPathSim, ReadPastTheLebEndIsRefusedAndLaterReadsStayExact)
{
    const uint32_t c = dev_->ecc_chunk_size;
    uint32_t leb_bytes = pellix_leb_payload_bytes(dev_, LEB);
    pellix_request* r = request(leb_bytes - c, 2 * c, 2 * c);
    auto got = run(r);
    EXPECT_EQ(r->status, -22);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(dma_bytes_, 0u);
    pellix_request* ok = request(c + 8, 16, 16);
    EXPECT_TRUE(run(ok) == slice(c + 8, 16));
}

}  // namespace
