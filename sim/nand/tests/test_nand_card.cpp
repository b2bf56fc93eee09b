// The NAND side inside a whole simulated card: a card image made by the
// factory step with the small profile, the command ring fetched from host
// memory, write and read DMA through the bus, records in the completion ring,
// and the NAND contents surviving a power cut and a reopen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "sim/card.h"
#include "sim/board/board.h"
#include "sim/card_image.h"
#include "sim/nand/tests/support/rig.h"

using namespace nandtest;

namespace {

constexpr uint64_t cmd_bus = 0x10000000, cmpl_bus = 0x20000000, wbuf_bus = 0x30000000, rbuf_bus = 0x40000000;
constexpr uint32_t ring_bytes = 0x100000, empty_word = 0xFFAA55FF;

class Host final : public talvex::hw::DmaSpace, public talvex::hw::InterruptSink {
public:
    uint8_t* map(uint64_t bus, size_t len)
    {
        auto& v = mem_[bus];
        v.assign(len, 0);
        return v.data();
    }
    bool dma_read(uint64_t a, void* dst, size_t len) override
    {
        if (a == gate_at) {  // the DMA waits, the card's locks held, until the test opens the gate
            std::unique_lock<std::mutex> g(gate_lock);
            gate_reached = true;
            gate_cv.notify_all();
            gate_cv.wait(g, [&] { return gate_open; });
        }
        std::lock_guard<std::mutex> g(lock);
        uint8_t* p = find(a, len);
        if (p) std::memcpy(dst, p, len);
        return p != nullptr;
    }
    bool dma_write(uint64_t a, const void* src, size_t len) override
    {
        std::lock_guard<std::mutex> g(lock);
        uint8_t* p = find(a, len);
        if (p) std::memcpy(p, src, len);
        return p != nullptr;
    }
    void raise(unsigned) override { interrupts++; }
    std::atomic<unsigned> interrupts{0};
    // A write DMA from this bus address stops until the gate opens.
    std::atomic<uint64_t> gate_at{0};
    std::mutex gate_lock;
    std::condition_variable gate_cv;
    bool gate_reached = false, gate_open = false;
    // Held by the card's accesses, which may come from a thread of the card:
    // the test reads what they wrote under it.
    std::mutex lock;

private:
    uint8_t* find(uint64_t a, size_t len)
    {
        for (auto& [base, v] : mem_)
            if (a >= base && a + len <= base + v.size()) return v.data() + (a - base);
        return nullptr;
    }
    std::map<uint64_t, std::vector<uint8_t>> mem_;
};

// A card on a temporary root, the host side of each pipeline as the driver
// keeps it: command ring, completion ring, engines started.
struct CardRig {
    std::string dir;
    Host host;
    std::unique_ptr<Card> card;
    unsigned pipes = 1;
    uint64_t* cmd[2] = {};
    uint32_t* cmpl[2] = {};
    uint32_t cmd_index[2] = {}, cmpl_index[2] = {};
    std::vector<uint64_t> pending[2];

    ProgramModel programs = ProgramModel::on_caller;

    explicit CardRig(const char* profile = "small", ProgramModel programs_ = ProgramModel::on_caller)
        : programs(programs_)
    {
        char tmpl[] = "/tmp/nandcard.XXXXXX";
        dir = ::mkdtemp(tmpl);
        dir += "/card";
        std::string error;
        EXPECT_EQ(card_image_create(dir, profile, "", error), 0) << error;
        pipes = std::string(profile) == "dual" ? 2 : 1;
        for (unsigned p = 0; p < pipes; p++) {
            cmd[p] = reinterpret_cast<uint64_t*>(host.map(cmd_bus + p * ring_bytes, ring_bytes));
            cmpl[p] = reinterpret_cast<uint32_t*>(host.map(cmpl_bus + p * ring_bytes, ring_bytes));
        }
        open();
    }
    ~CardRig()
    {
        card.reset();
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(dir).parent_path(), ec);
    }
    void open()
    {
        std::string error;
        card = Card::open(dir, {0, 1, 0, 0}, talvex::hw::InterruptMode::msi, error, card_modules(), TimingModel::zero,
                          DoorbellModel::replay_inline, programs);
        ASSERT_TRUE(card) << error;
        card->connect(&host, &host);
        for (unsigned p = 0; p < pipes; p++) {
            for (uint32_t i = 0; i < ring_bytes / 4; i++) cmpl[p][i] = empty_word;
            cmd_index[p] = cmpl_index[p] = 0;
            uint32_t we = bar_write_engine[p], re = bar_read_engine[p], cb = bar_completion[p];
            uint64_t cbus = cmd_bus + p * ring_bytes, rbus = cmpl_bus + p * ring_bytes;
            w(we + 288, uint32_t(cbus));
            w(we + 292, uint32_t(cbus >> 32));
            w(we + 296, ring_bytes);
            w(cb + 24, uint32_t(rbus));
            w(cb + 28, uint32_t(rbus >> 32));
            w(cb + 32, ring_bytes);
            for (uint32_t r : {we + 4, we + 260, re + 4}) w(r, 0xF903);
            w(cb + 16, 1);
            w(cb + 20, 0);
            page(1056, 1, p);
            page(1280, 0xE0000008, p);
            page(512, 0, p);
        }
    }
    NandChannel* nand(unsigned p = 0) { return dynamic_cast<NandChannel*>(card->module(p, "nand")); }
    void w(uint32_t off, uint32_t v) { card->mmio_write32(off, v); }
    void page(uint32_t reg, uint32_t v, unsigned p = 0) { w(bar_register_page[p] + reg, v); }
    void push(uint32_t bar_reg, uint32_t value, unsigned p = 0)
    {
        cmd[p][cmd_index[p] % (ring_bytes / 8)] = uint64_t(bar_reg) << 32 | value;
        cmd_index[p]++;
        pending[p].push_back(0);
    }
    void push_page(const std::vector<RingEntry>& r, unsigned p = 0)
    {
        for (const RingEntry& e : r) push(bar_register_page[p] + e.reg, e.value, p);
    }
    void descriptor(bool write, uint64_t addr, uint32_t len, bool completion, unsigned p = 0)
    {
        uint32_t base = write ? bar_write_engine[p] : bar_read_engine[p];
        push(base + 24, len | (completion ? 1u << 31 : 0), p);
        push(base + 32, uint32_t(addr), p);
        push(base + 36, uint32_t(addr >> 32), p);
    }
    void post(unsigned p = 0)
    {
        w(bar_write_engine[p] + 280, uint32_t(pending[p].size() * 8));
        pending[p].clear();
    }
    // Record headers in ring order (payload words skipped by the trailer).
    std::vector<uint32_t> headers(unsigned p = 0)
    {
        std::lock_guard<std::mutex> g(host.lock);
        std::vector<uint32_t> out;
        uint32_t* c = cmpl[p];
        uint32_t& i = cmpl_index[p];
        while (c[i] != empty_word) {
            uint32_t h = c[i++];
            out.push_back(h);
            if ((h & 0xFF) == 0x2C || (h & 0xFF) == 0x0F || (h & 0xF0) == 0x10 || (h & 0xFF) == 0x30)
                while (c[i++] != 0x00C0FFEE) {}
        }
        return out;
    }
};

Geo geo_of(const char* profile)
{
    NandConfig cfg;
    ImageSection sec;
    std::string error;
    EXPECT_TRUE(nand_profile_defaults(profile, sec));
    EXPECT_TRUE(config_from_section(sec, cfg, error));
    Geo g{};
    g.banks = cfg.banks;
    g.pads = cfg.total_pads;
    g.data_pads = cfg.data_pads;
    g.page_bits = cfg.page_bits();
    g.chunk = cfg.chunk_bytes();
    g.raw_chunk = cfg.raw_chunk_bytes();
    g.pad_page = cfg.pad_page_bytes();
    g.plane_raw = cfg.pad_page_bytes() * cfg.data_pads / g.raw_chunk * g.raw_chunk;
    g.plane_payload = g.plane_raw / g.raw_chunk * g.chunk;
    return g;
}

TEST(NandCard, PageThroughTheCommandRingAndBackAfterAPowerCut)
{
    CardRig rig;
    Geo g = geo_of("small");
    const uint32_t packets = 53, packet = 520;
    auto sectors = pattern(packets * 512, 21);
    std::memcpy(rig.host.map(wbuf_bus, sectors.size()), sectors.data(), sectors.size());
    uint8_t* rbuf = rig.host.map(rbuf_bus, sectors.size());
    uint32_t row = row_of(6, 0, g.page_bits);

    std::vector<RingEntry> r;
    add_erase(r, 1, row);
    add_program(r, g, 1, {{row, g.plane_raw, 0x7F, 7}});
    add_packetize(r, 0x90, 0xABCD0000, packets, packet, true);
    rig.push_page(r);
    rig.descriptor(true, wbuf_bus, 10000, false);
    rig.descriptor(true, wbuf_bus + 10000, uint32_t(sectors.size() - 10000), false);
    r.clear();
    add_raw(r, g.plane_payload - packets * packet, false, 1);
    add_flush(r);
    rig.push_page(r);
    rig.post();
    EXPECT_EQ(rig.headers(), (std::vector<uint32_t>{0x21u | 1u << 8, 0x2Du | 1u << 8, 0x21u | 2u << 8}));

    auto read_back = [&] {
        std::memset(rbuf, 0, sectors.size());
        std::vector<RingEntry> rr;
        add_read(rr, g, 1, row, 0, g.plane_raw, 0x7F);
        add_depkt(rr, 2, packets, packet, 0x90, 0xABCD0000);
        add_depkt_bytes(rr, 3, g.plane_payload - packets * packet);
        rig.push_page(rr);
        rig.descriptor(false, rbuf_bus, uint32_t(sectors.size()), true);
        rig.post();
    };
    read_back();
    EXPECT_EQ(rig.headers(), (std::vector<uint32_t>{0x5Bu | 1u << 8}));
    EXPECT_EQ(std::vector<uint8_t>(rbuf, rbuf + sectors.size()), sectors);
    EXPECT_TRUE(rig.card->faults().empty()) << rig.card->faults()[0];

    rig.card->power_cut();
    rig.card.reset();
    rig.open();
    read_back();
    EXPECT_EQ(rig.headers(), (std::vector<uint32_t>{0x5Bu | 1u << 8}));
    EXPECT_EQ(std::vector<uint8_t>(rbuf, rbuf + sectors.size()), sectors);
    auto* ch = dynamic_cast<NandChannel*>(rig.card->module(0, "nand"));
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->array().erase_count(1, 6), 1u);
    EXPECT_TRUE(rig.card->faults().empty()) << rig.card->faults()[0];
}

// Programs stored beside the thread that rings: each page's flush is
// answered once its cells are in the image, in the order of the flushes,
// and a read queued on the bank behind a flush reads what it programmed (the
// read waits for the program, its record after the program's). Checked with
// the card's own records and reads, for a flush alone (answered from the
// program thread) and for flushes with a read behind them in one doorbell.
TEST(NandCard, ProgramsBesideTheRingerAnswerInOrderAndReadBack)
{
    CardRig rig("small", ProgramModel::beside);
    Geo g = geo_of("small");
    const uint32_t packets = 53, packet = 520;
    const uint32_t rows[3] = {row_of(6, 0, g.page_bits), row_of(6, 1, g.page_bits), row_of(6, 2, g.page_bits)};
    std::vector<std::vector<uint8_t>> sectors;
    for (int i = 0; i < 3; i++) {
        sectors.push_back(pattern(packets * 512, 31 + i));
        std::memcpy(rig.host.map(wbuf_bus + uint64_t(i) * 0x100000, sectors[i].size()), sectors[i].data(),
                    sectors[i].size());
    }
    uint8_t* rbuf = rig.host.map(rbuf_bus, sectors[0].size());
    // Every record of the pipeline from now on, in ring order, waiting (no
    // time limit: the test's own) until `n` came.
    std::vector<uint32_t> seen;
    auto records = [&](size_t n) {
        while (seen.size() < n) {
            std::vector<uint32_t> h = rig.headers();
            seen.insert(seen.end(), h.begin(), h.end());
            if (seen.size() < n) std::this_thread::yield();
        }
        return seen;
    };
    auto program = [&](std::vector<RingEntry>& r, int i) {
        add_program(r, g, 1, {{rows[i], g.plane_raw, 0x7F, 7}});
        add_packetize(r, 0x90, 0xABCD0000 + i, packets, packet, false);
        rig.push_page(r);
        r.clear();
        rig.descriptor(true, wbuf_bus + uint64_t(i) * 0x100000, uint32_t(sectors[i].size()), false);
        add_raw(r, g.plane_payload - packets * packet, false, 1);
        add_flush(r);
    };
    auto read = [&](std::vector<RingEntry>& r, int i) {
        add_read(r, g, 1, rows[i], 0, g.plane_raw, 0x7F);
        add_depkt(r, 2, packets, packet, 0x90, 0xABCD0000 + i);
        add_depkt_bytes(r, 3, g.plane_payload - packets * packet);
        rig.push_page(r);
        r.clear();
        rig.descriptor(false, rbuf_bus, uint32_t(sectors[i].size()), true);
    };

    std::vector<RingEntry> r;
    add_erase(r, 1, rows[0]);
    program(r, 0);
    rig.push_page(r);
    rig.post();
    EXPECT_EQ(records(2), (std::vector<uint32_t>{0x21u | 1u << 8, 0x21u | 2u << 8}));
    EXPECT_TRUE(rig.nand()->array().programmed(1, rows[0] >> g.page_bits, 0, 0));

    r.clear();
    program(r, 1);
    rig.push_page(r);
    r.clear();
    program(r, 2);
    rig.push_page(r);
    r.clear();
    read(r, 2);
    rig.post();
    EXPECT_EQ(records(5), (std::vector<uint32_t>{0x21u | 1u << 8, 0x21u | 2u << 8, 0x21u | 3u << 8, 0x21u | 4u << 8,
                                                 0x5Bu | 1u << 8}));
    EXPECT_EQ(std::vector<uint8_t>(rbuf, rbuf + sectors[2].size()), sectors[2]);
    for (int i = 0; i < 2; i++) {
        r.clear();
        read(r, i);
        rig.post();
        EXPECT_EQ(records(6 + i).back(), 0x5Bu | uint32_t(2 + i) << 8);
        EXPECT_EQ(std::vector<uint8_t>(rbuf, rbuf + sectors[i].size()), sectors[i]) << "page " << i;
    }
    EXPECT_TRUE(rig.card->faults().empty()) << rig.card->faults()[0];
}

// Programs stored beside the ringer, many at once (their parity pads worked
// out ahead of the program thread while it stores the ones before them):
// every page's parity pad holds the XOR of each row of its data pads, and
// erased bytes past the stream's rows.
TEST(NandCard, ProgramsQueuedBesideTheRingerStoreTheirParityPads)
{
    CardRig rig("small", ProgramModel::beside);
    Geo g = geo_of("small");
    const uint32_t packets = 53, packet = 520, pages = 12, data = 0x7F, parity = 7;
    std::vector<RingEntry> r;
    add_erase(r, 1, row_of(6, 0, g.page_bits));
    for (uint32_t i = 0; i < pages; i++) {
        const std::vector<uint8_t> sectors = pattern(packets * 512, 71 + i);
        std::memcpy(rig.host.map(wbuf_bus + uint64_t(i) * 0x100000, sectors.size()), sectors.data(), sectors.size());
        add_program(r, g, 1, {{row_of(6, i, g.page_bits), g.plane_raw, data, parity}});
        add_packetize(r, 0x90, 0xABCD0000 + i, packets, packet, false);
        rig.push_page(r);
        r.clear();
        rig.descriptor(true, wbuf_bus + uint64_t(i) * 0x100000, uint32_t(sectors.size()), false);
        add_raw(r, g.plane_payload - packets * packet, false, 1);
        add_flush(r);
    }
    rig.push_page(r);
    rig.post();
    std::vector<uint32_t> seen;
    while (seen.size() < pages + 1) {
        std::vector<uint32_t> h = rig.headers();
        seen.insert(seen.end(), h.begin(), h.end());
        if (seen.size() < pages + 1) std::this_thread::yield();
    }
    for (uint32_t k = 0; k <= pages; k++) EXPECT_EQ(seen[k], 0x21u | (k + 1) << 8) << "record " << k;
    const NandArray& a = rig.nand()->array();
    const uint32_t d = static_cast<uint32_t>(std::popcount(data)), rows = (g.plane_raw + d - 1) / d;
    for (uint32_t i = 0; i < pages; i++) {
        std::vector<uint8_t> want(g.pad_page, 0xFF), cells(g.pad_page);
        std::fill(want.begin(), want.begin() + rows, uint8_t(0));
        for (uint32_t pad = 0; pad < d; pad++) {
            a.read(1, 6, i, pad, 0, g.pad_page, cells.data());
            for (uint32_t x = 0; x < rows; x++) want[x] ^= cells[x];
        }
        a.read(1, 6, i, parity, 0, g.pad_page, cells.data());
        ASSERT_EQ(cells, want) << "page " << i;
    }
    EXPECT_TRUE(rig.card->faults().empty()) << rig.card->faults()[0];
}

}  // namespace

namespace {

struct CardCut {
    const char* name;
    bool armed;  // power-cut flush armed (3088 bit 0) on both pipelines
    uint16_t capacitor;  // the capacitor's reading (register 1360)
    bool flushed;  // what the rules say: armed and the capacitor charged
};

class NandCardPowerCut : public ::testing::TestWithParam<CardCut> {};

// A dual card, both pipelines with a programmed page and a partly filled
// open page; pipeline 0's third NAND operation cuts the card's power. The
// whole card stops: registers read all ones, nothing the host still posts on
// either pipeline reaches NAND. Reopened, each pipeline's open page holds its
// whole items padded with 0xF3 when the flush was armed, and is erased when
// it was not or the capacitor holds too little charge to carry it; the cut
// erase completed under the flush and did not count without it.
TEST_P(NandCardPowerCut, CutAtTheNthOperationStopsTheWholeCard)
{
    const CardCut& c = GetParam();
    CardRig rig("dual");
    Geo g = geo_of("dual");
    const uint32_t dm = (1u << g.data_pads) - 1, parity = g.pads - 1;
    const uint32_t a = row_of(20, 0, g.page_bits), open_row = row_of(20, 1, g.page_bits),
                   cut = row_of(21, 0, g.page_bits);
    auto full = pattern(g.plane_payload, 5);
    auto part = pattern(3 * 4096, 6);  // three whole raw items
    std::memcpy(rig.host.map(wbuf_bus, full.size()), full.data(), full.size());
    std::memcpy(rig.host.map(wbuf_bus + 0x1000000, part.size()), part.data(), part.size());
    uint8_t* rbuf = rig.host.map(rbuf_bus, g.plane_payload);

    static_cast<board::BoardModule*>(rig.card->module(0, "board"))
        ->board()
        .set_reading(board::Reading::capacitor, c.capacitor);
    for (unsigned p = 0; p < 2; p++) {
        if (c.armed) rig.page(3088, 1, p);
        std::vector<RingEntry> r;
        add_erase(r, 0, a);
        add_program(r, g, 0, {{a, g.plane_raw, dm, parity}});
        add_raw(r, g.plane_payload, false);
        rig.push_page(r, p);
        rig.descriptor(true, wbuf_bus, uint32_t(full.size()), false, p);
        r.clear();
        add_flush(r);
        add_program(r, g, 0, {{open_row, g.plane_raw, dm, parity}});
        add_raw(r, uint32_t(part.size()), false);
        rig.push_page(r, p);
        rig.descriptor(true, wbuf_bus + 0x1000000, uint32_t(part.size()), false, p);
        rig.post(p);
        ASSERT_EQ(rig.nand(p)->nand_ops(), 2u);
    }
    rig.nand(0)->faults().cut_at_op = 3;
    std::vector<RingEntry> r;
    add_erase(r, 0, cut);
    rig.push_page(r, 0);
    rig.post(0);

    EXPECT_FALSE(rig.nand(0)->powered());
    EXPECT_FALSE(rig.nand(1)->powered());
    EXPECT_EQ(rig.card->mmio_read32(bar_register_page[1] + 212), 0xFFFFFFFFu);
    EXPECT_EQ(rig.card->mmio_read32(bar_completion[0] + 44), 0xFFFFFFFFu);
    uint64_t ops1 = rig.nand(1)->nand_ops();
    r.clear();
    add_erase(r, 0, cut);
    rig.push_page(r, 1);
    rig.post(1);
    EXPECT_EQ(rig.nand(1)->nand_ops(), ops1) << "nothing reaches NAND after the cut";

    rig.card.reset();
    rig.open();
    auto read_page = [&](unsigned p, uint32_t row) {
        std::memset(rbuf, 0, g.plane_payload);
        std::vector<RingEntry> rr;
        add_read(rr, g, 0, row, 0, g.plane_raw, dm);
        add_depkt_bytes(rr, 0, g.plane_payload);
        rig.push_page(rr, p);
        rig.descriptor(false, rbuf_bus, g.plane_payload, true, p);
        rig.post(p);
        auto h = rig.headers(p);  // the read's DMA completion only: no ECC event
        EXPECT_TRUE(h.size() == 1 && (h[0] & 0xFF) == 0x5B) << "pipeline " << p << " row " << row;
        return std::vector<uint8_t>(rbuf, rbuf + g.plane_payload);
    };
    std::vector<uint8_t> open_want(g.plane_payload, 0xFF);
    if (c.flushed) {
        std::fill(open_want.begin(), open_want.end(), 0xF3);
        std::copy(part.begin(), part.end(), open_want.begin());
    }
    for (unsigned p = 0; p < 2; p++) {
        EXPECT_EQ(read_page(p, a), full) << "pipeline " << p;
        EXPECT_EQ(read_page(p, open_row), open_want) << "pipeline " << p;
    }
    EXPECT_EQ(rig.nand(0)->array().erase_count(0, 21), c.flushed ? 1u : 0u);
    EXPECT_EQ(rig.nand(1)->array().erase_count(0, 21), 0u);
    EXPECT_TRUE(rig.card->faults().empty()) << rig.card->faults()[0];
}

INSTANTIATE_TEST_SUITE_P(Flush, NandCardPowerCut,
                         ::testing::Values(CardCut{"armed", true, 24000, true},
                                           CardCut{"not_armed", false, 24000, false},
                                           CardCut{"armed_capacitor_lowest_charged", true, 20928, true},
                                           CardCut{"armed_capacitor_flat", true, 20927, false},
                                           CardCut{"armed_no_capacitor", true, 0, false}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Both pipelines of a dual card driven at once from their own threads (each
// pipeline's data path runs under its own lock) while a third thread reads
// the board's card-wide registers: every page reads back what its pipeline
// wrote, with no ECC event and no fault. A ring entry aimed at a card-wide
// register in the middle of pipeline 1's ring (the capacitor window's lower
// bound, above the reading) takes effect, an alarm record, and the entries
// after it run as well.
TEST(NandCard, PipelinesRunAtOnceUnderTheirOwnLocks)
{
    CardRig rig("dual");
    Geo g = geo_of("dual");
    const uint32_t dm = (1u << g.data_pads) - 1, parity = g.pads - 1, rounds = 6;
    std::vector<uint8_t> data[2][rounds];
    uint8_t* rbuf[2];
    for (unsigned p = 0; p < 2; p++) {
        for (uint32_t i = 0; i < rounds; i++) {
            data[p][i] = pattern(g.plane_payload, 40 + 10 * p + i);
            std::memcpy(rig.host.map(wbuf_bus + (p * rounds + i) * 0x1000000ull, g.plane_payload), data[p][i].data(),
                        g.plane_payload);
        }
        rbuf[p] = rig.host.map(rbuf_bus + p * 0x1000000ull, g.plane_payload);
    }
    std::atomic<bool> done{false};
    auto pipeline = [&](unsigned p) {
        for (uint32_t i = 0; i < rounds; i++) {
            const uint32_t bank = i % g.banks, row = row_of(30 + i, 0, g.page_bits);
            std::vector<RingEntry> r;
            add_erase(r, bank, row);
            rig.push_page(r, p);
            if (p == 1 && i == 2) rig.push(bar_register_page[1] + 1356, 30000, 1);
            r.clear();
            add_program(r, g, bank, {{row, g.plane_raw, dm, parity}});
            add_raw(r, g.plane_payload, false);
            rig.push_page(r, p);
            rig.descriptor(true, wbuf_bus + (p * rounds + i) * 0x1000000ull, g.plane_payload, false, p);
            r.clear();
            add_flush(r);
            add_read(r, g, bank, row, 0, g.plane_raw, dm);
            add_depkt_bytes(r, 0, g.plane_payload);
            rig.push_page(r, p);
            rig.descriptor(false, rbuf_bus + p * 0x1000000ull, g.plane_payload, true, p);
            rig.post(p);
            std::vector<uint32_t> want = {0x20u | bank, 0x20u | bank, 0x5Bu | (i + 1) << 8};
            // Tags count every bank command: erase, flush and read per round.
            want[0] |= (3 * (i / g.banks) + 1) << 8;
            want[1] |= (3 * (i / g.banks) + 2) << 8;
            if (p == 1 && i == 2) want.insert(want.begin() + 1, 0x5Eu | 0x1000u);
            std::vector<uint32_t> got = rig.headers(p);
            EXPECT_EQ(got, want) << "pipeline " << p << " round " << i;
            EXPECT_TRUE(std::equal(data[p][i].begin(), data[p][i].end(), rbuf[p]))
                << "pipeline " << p << " round " << i;
        }
    };
    std::thread board([&] {
        while (!done) {
            (void)rig.card->mmio_read32(bar_register_page[0] + 1296);
            (void)rig.card->mmio_read32(bar_register_page[1] + 1360);
            rig.card->mmio_write32(bar_register_page[1] + 1308, 0xC7B4B5C0);
        }
    });
    std::thread t0(pipeline, 0), t1(pipeline, 1);
    t0.join();
    t1.join();
    done = true;
    board.join();
    EXPECT_TRUE(rig.card->faults().empty()) << rig.card->faults()[0];
}

}  // namespace

// A program stored while the pipeline is taken by a replay (here one whose
// write DMA waits) is answered once the replay lets go, with nothing more
// rung: the answer does not depend on a later flush to carry it.
TEST(NandCard, AProgramStoredDuringABusyReplayIsAnsweredWhenItEnds)
{
    CardRig rig("small", ProgramModel::beside);
    Geo g = geo_of("small");
    const uint32_t packets = 53, packet = 520;
    const uint32_t rows[2] = {row_of(6, 0, g.page_bits), row_of(6, 1, g.page_bits)};
    std::vector<std::vector<uint8_t>> sectors;
    for (int i = 0; i < 2; i++) {
        sectors.push_back(pattern(packets * 512, 41 + i));
        std::memcpy(rig.host.map(wbuf_bus + uint64_t(i) * 0x100000, sectors[i].size()), sectors[i].data(),
                    sectors[i].size());
    }
    std::vector<RingEntry> r;
    add_erase(r, 1, rows[0]);
    add_program(r, g, 1, {{rows[0], g.plane_raw, 0x7F, 7}});
    add_packetize(r, 0x90, 0xABCD0000, packets, packet, false);
    rig.push_page(r);
    r.clear();
    rig.descriptor(true, wbuf_bus, uint32_t(sectors[0].size()), false);
    add_raw(r, g.plane_payload - packets * packet, false, 1);
    add_flush(r);
    // The next page's data, behind the flush in the same doorbell, waits.
    add_program(r, g, 1, {{rows[1], g.plane_raw, 0x7F, 7}});
    add_packetize(r, 0x90, 0xABCD0001, packets, packet, false);
    rig.push_page(r);
    rig.host.gate_at = wbuf_bus + 0x100000;
    rig.descriptor(true, wbuf_bus + 0x100000, uint32_t(sectors[1].size()), false);
    NandChannel* ch = rig.nand();  // found through the card, which the replay will hold
    ASSERT_NE(ch, nullptr);
    std::thread ringer([&] { rig.post(); });
    {
        std::unique_lock<std::mutex> gl(rig.host.gate_lock);
        rig.host.gate_cv.wait(gl, [&] { return rig.host.gate_reached; });
    }
    // The first page is stored while the replay holds the pipeline. A
    // program thread quick enough to store it before the replay looked
    // leaves it to the replay's own answer: waited for too.
    std::vector<uint32_t> seen;
    while (ch->programs_unanswered() == 0 && seen.empty()) {
        std::vector<uint32_t> h = rig.headers();
        seen.insert(seen.end(), h.begin(), h.end());
        if (seen.empty()) std::this_thread::yield();
    }
    std::vector<uint32_t> h = rig.headers();
    seen.insert(seen.end(), h.begin(), h.end());
    {
        std::lock_guard<std::mutex> gl(rig.host.gate_lock);
        rig.host.gate_open = true;
    }
    rig.host.gate_cv.notify_all();
    ringer.join();
    // The deadline only turns a lost answer into a failure instead of a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.size() < 2 && std::chrono::steady_clock::now() < give_up) {
        std::vector<uint32_t> h = rig.headers();
        seen.insert(seen.end(), h.begin(), h.end());
        if (seen.size() < 2) std::this_thread::yield();
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x21u | 1u << 8, 0x21u | 2u << 8}));
}
