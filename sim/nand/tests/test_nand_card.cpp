// The NAND side inside a whole simulated card: a card image made by the
// factory step with the small profile, the command ring fetched from host
// memory, write and read DMA through the bus, records in the completion ring,
// and the NAND contents surviving a power cut and a reopen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "sim/card.h"
#include "sim/card_image.h"
#include "sim/nand/tests/support/rig.h"

using namespace nandtest;

namespace {

constexpr uint64_t cmd_bus = 0x10000000, cmpl_bus = 0x20000000, wbuf_bus = 0x30000000, rbuf_bus = 0x40000000;
constexpr uint32_t ring_bytes = 0x100000, empty_word = 0xFFAA55FF;

class Host final : public talvex::hw::DmaSpace, public talvex::hw::InterruptSink {
public:
    uint8_t* map(uint64_t bus, size_t len) {
        auto& v = mem_[bus];
        v.assign(len, 0);
        return v.data();
    }
    bool dma_read(uint64_t a, void* dst, size_t len) override {
        uint8_t* p = find(a, len);
        if (p) std::memcpy(dst, p, len);
        return p != nullptr;
    }
    bool dma_write(uint64_t a, const void* src, size_t len) override {
        uint8_t* p = find(a, len);
        if (p) std::memcpy(p, src, len);
        return p != nullptr;
    }
    void raise(unsigned) override { interrupts++; }
    unsigned interrupts = 0;

private:
    uint8_t* find(uint64_t a, size_t len) {
        for (auto& [base, v] : mem_)
            if (a >= base && a + len <= base + v.size()) return v.data() + (a - base);
        return nullptr;
    }
    std::map<uint64_t, std::vector<uint8_t>> mem_;
};

struct CardRig {
    std::string dir;
    Host host;
    std::unique_ptr<Card> card;
    uint64_t* cmd = nullptr;
    uint32_t* cmpl = nullptr;
    uint32_t cmd_index = 0, cmpl_index = 0;
    std::vector<uint64_t> pending;

    CardRig() {
        char tmpl[] = "/tmp/nandcard.XXXXXX";
        dir = ::mkdtemp(tmpl);
        dir += "/card";
        std::string error;
        EXPECT_EQ(card_image_create(dir, "small", "", error), 0) << error;
        cmd = reinterpret_cast<uint64_t*>(host.map(cmd_bus, ring_bytes));
        cmpl = reinterpret_cast<uint32_t*>(host.map(cmpl_bus, ring_bytes));
        open();
    }
    ~CardRig() {
        card.reset();
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(dir).parent_path(), ec);
    }
    void open() {
        std::string error;
        card = Card::open(dir, {0, 1, 0, 0}, talvex::hw::InterruptMode::msi, error);
        ASSERT_TRUE(card) << error;
        card->connect(&host, &host);
        for (uint32_t i = 0; i < ring_bytes / 4; i++) cmpl[i] = empty_word;
        cmd_index = cmpl_index = 0;
        uint32_t we = bar_write_engine[0], re = bar_read_engine[0], cb = bar_completion[0];
        w(we + 288, uint32_t(cmd_bus));
        w(we + 292, 0);
        w(we + 296, ring_bytes);
        w(cb + 24, uint32_t(cmpl_bus));
        w(cb + 28, 0);
        w(cb + 32, ring_bytes);
        for (uint32_t r : {we + 4, we + 260, re + 4}) w(r, 0xF903);
        w(cb + 16, 1);
        w(cb + 20, 0);
        page(1056, 1);
        page(1280, 0xE0000008);
        page(512, 0);
    }
    void w(uint32_t off, uint32_t v) { card->mmio_write32(off, v); }
    void page(uint32_t reg, uint32_t v) { w(bar_register_page[0] + reg, v); }
    void push(uint32_t bar_reg, uint32_t value) {
        cmd[cmd_index % (ring_bytes / 8)] = uint64_t(bar_reg) << 32 | value;
        cmd_index++;
        pending.push_back(0);
    }
    void push_page(const std::vector<RingEntry>& r) {
        for (const RingEntry& e : r) push(bar_register_page[0] + e.reg, e.value);
    }
    void descriptor(bool write, uint64_t addr, uint32_t len, bool completion) {
        uint32_t base = write ? bar_write_engine[0] : bar_read_engine[0];
        push(base + 24, len | (completion ? 1u << 31 : 0));
        push(base + 32, uint32_t(addr));
        push(base + 36, uint32_t(addr >> 32));
    }
    void post() {
        w(bar_write_engine[0] + 280, uint32_t(pending.size() * 8));
        pending.clear();
    }
    // Record headers in ring order (payload words skipped by the trailer).
    std::vector<uint32_t> headers() {
        std::vector<uint32_t> out;
        while (cmpl[cmpl_index] != empty_word) {
            uint32_t h = cmpl[cmpl_index++];
            out.push_back(h);
            if ((h & 0xFF) == 0x2C || (h & 0xFF) == 0x0F || (h & 0xF0) == 0x10 || (h & 0xFF) == 0x30)
                while (cmpl[cmpl_index++] != 0x00C0FFEE) {}
        }
        return out;
    }
};

TEST(NandCard, PageThroughTheCommandRingAndBackAfterAPowerCut) {
    CardRig rig;
    NandConfig cfg;
    ImageSection sec;
    std::string error;
    ASSERT_TRUE(nand_profile_defaults("small", sec));
    ASSERT_TRUE(config_from_section(sec, cfg, error));
    Geo g{};
    g.data_pads = cfg.data_pads;
    g.page_bits = cfg.page_bits();
    g.chunk = cfg.chunk_bytes();
    g.raw_chunk = cfg.raw_chunk_bytes();
    g.plane_raw = cfg.pad_page_bytes() * cfg.data_pads / g.raw_chunk * g.raw_chunk;
    g.plane_payload = g.plane_raw / g.raw_chunk * g.chunk;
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

} // namespace
