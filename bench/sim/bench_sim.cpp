// The simulated card's NAND data path on the default profile (zero latency),
// driven from one thread the way the driver drives it: ring entries in host
// memory and doorbells, write and read DMA, completion records acknowledged.
// Figures: 4 KiB reads per second (four whole ECC chunks each, spread over
// the programmed pages) and page programs in bytes per second (erase, then
// program every page of the blocks), each beside memcpy of the same bytes
// measured in the same run.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/card.h"
#include "sim/card_image.h"
#include "sim/nand/config.h"
#include "talvex/card_consts.h"
#include "talvex/hw.h"

using namespace talvex;
using namespace talvex::sim;

namespace {

using Clock = std::chrono::steady_clock;

// Reads a monotonic clock, so a change of the system time during a run cannot skew a figure.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Host memory: a few buffers at fixed bus addresses.
class HostMemory final : public hw::DmaSpace {
public:
    uint8_t* map(uint64_t bus, size_t len)
    {
        // Later calls may reallocate `bufs_`, but moving a Buf keeps its vector's heap storage, so
        // pointers returned earlier stay valid. Resizing a `mem` afterwards would break them.
        bufs_.push_back({bus, std::vector<uint8_t>(len, 0)});
        return bufs_.back().mem.data();
    }
    bool dma_read(uint64_t bus, void* dst, size_t len) override
    {
        uint8_t* p = find(bus, len);
        if (p) std::memcpy(dst, p, len);
        return p != nullptr;
    }
    bool dma_write(uint64_t bus, const void* src, size_t len) override
    {
        uint8_t* p = find(bus, len);
        if (p) std::memcpy(p, src, len);
        return p != nullptr;
    }

private:
    struct Buf {
        uint64_t bus;
        std::vector<uint8_t> mem;
    };
    // The whole range must lie inside one buffer. A transfer that runs past a buffer's end gets
    // null, and dma_read and dma_write then copy nothing and return false.
    uint8_t* find(uint64_t bus, size_t len)
    {
        for (Buf& b : bufs_)
            if (bus >= b.bus && bus + len <= b.bus + b.mem.size()) return b.mem.data() + (bus - b.bus);
        return nullptr;
    }
    std::vector<Buf> bufs_;
};

// Drops interrupts: the bench has no handler and looks for completions itself, at the end of
// post().
class NoIrq final : public hw::InterruptSink {
public:
    void raise(unsigned) override {}
};

// The regions start 4 GiB apart, so they cannot overlap while each buffer stays smaller than that,
// and find() has one match at most.
constexpr uint64_t cmd_bus = 0x1'0000'0000ull, cmpl_bus = 0x2'0000'0000ull, data_bus = 0x3'0000'0000ull,
                   read_bus = 0x4'0000'0000ull;
constexpr uint32_t cmd_bytes = 0x100000, cmpl_bytes = 0x100000;

// Owns the card, its temporary image directory and the host memory it works on. The operations
// only queue ring entries; the card is told of them when post() runs. `host` and `irq` are
// declared before `card` because the card is connected to their addresses and must be destroyed
// first.
struct Bench {
    std::string root;
    HostMemory host;
    NoIrq irq;
    std::unique_ptr<Card> card;
    nand::NandConfig cfg;
    uint32_t* cmd = nullptr;
    uint8_t* data = nullptr;  // program sources
    uint8_t* reads = nullptr;  // read destinations
    size_t data_bytes = 0;
    // `index` is the next ring entry to fill, `posted` the first one not yet covered by a
    // doorbell; equal values mean nothing is waiting.
    uint32_t index = 0, posted = 0;
    uint32_t page_bits = 0, raw = 0, payload = 0, data_mask = 0, parity = 0;

    Bench()
    {
        char tmpl[] = "/tmp/talvex-bench-sim.XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        root = tmpl;
        std::string dir = root + "/card", error;
        if (card_image_create(dir, "default", "BENCH0001", error) != 0) throw std::runtime_error(error);
        card = Card::open(dir, {0, 1, 0, 0}, hw::InterruptMode::msi, error);
        if (!card) throw std::runtime_error(error);
        card->set_quiet(true);
        card->connect(&host, &irq);
        ImageSection sec;
        // The geometry is built from the same "default" profile as the image created above. The
        // two must agree, since all page, chunk and pad arithmetic below uses `cfg`.
        nand::nand_profile_defaults("default", sec);
        if (!nand::config_from_section(sec, cfg, error)) throw std::runtime_error(error);
        page_bits = cfg.page_bits();
        uint32_t rc = cfg.raw_chunk_bytes();
        // Rounds the data pads' share of a page down to whole raw chunks: 10000 bytes with
        // 1100-byte raw chunks would give 9900. `payload` is the same number of chunks counted
        // without their extra bytes.
        raw = cfg.pad_page_bytes() * cfg.data_pads / rc * rc;
        payload = raw / rc * cfg.chunk_bytes();
        // The last pad is parity and the mask covers the pads below it: 25 pads in total give
        // parity 24 and mask 0xFFFFFF.
        parity = cfg.total_pads - 1;
        data_mask = (1u << parity) - 1;
        cmd = reinterpret_cast<uint32_t*>(host.map(cmd_bus, cmd_bytes));
        uint32_t* cmpl = reinterpret_cast<uint32_t*>(host.map(cmpl_bus, cmpl_bytes));
        // Filled before the card is given the buffer's address, so this loop cannot overwrite
        // anything the card has written.
        for (uint32_t i = 0; i < cmpl_bytes / 4; i++) cmpl[i] = 0xFFAA55FF;
        data_bytes = size_t(payload) * 8;
        data = host.map(data_bus, data_bytes);
        reads = host.map(read_bus, 64 * 4096);
        we(288, uint32_t(cmd_bus));
        we(292, uint32_t(cmd_bus >> 32));
        we(296, cmd_bytes);
        cb(24, uint32_t(cmpl_bus));
        cb(28, uint32_t(cmpl_bus >> 32));
        cb(32, cmpl_bytes);
        we(4, 0xF903);
        we(260, 0xF903);
        card->mmio_write32(bar_read_engine[0] + 4, 0xF903);
        cb(16, 1);
        cb(20, 1);
        page(1056, 1);
        page(1280, 0xE0000008);
        page(512, 0);
    }
    ~Bench()
    {
        card.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // These three write a card register at once, whereas reg() queues the write in the ring. Setup
    // has to use the direct form, as the ring is not yet configured.
    void we(uint32_t r, uint32_t v) { card->mmio_write32(bar_write_engine[0] + r, v); }
    void cb(uint32_t r, uint32_t v) { card->mmio_write32(bar_completion[0] + r, v); }
    void page(uint32_t r, uint32_t v) { card->mmio_write32(bar_register_page[0] + r, v); }

    void push(uint32_t target, uint32_t value)
    {
        // An entry is eight bytes, value first and then target address. The ring holds 0x100000 /
        // 8 = 131072 entries; filling all of them between two posts would make `index` equal
        // `posted` again, and post() would see no work.
        cmd[2 * index] = value;
        cmd[2 * index + 1] = target;
        index = (index + 1) % (cmd_bytes / 8);
    }
    void reg(uint32_t r, uint32_t v) { push(bar_register_page[0] + r, v); }
    // Rings the doorbell, then acknowledges every completion word written.
    void post()
    {
        // After a wrap one doorbell cannot cover both stretches. With `posted` at 131000 and
        // `index` at 50, the first write announces 72 entries (576 bytes) up to the ring's end,
        // and the second announces 50 (400 bytes) from its start.
        if (index < posted) {
            we(280, (cmd_bytes / 8 - posted) * 8);
            posted = 0;
        }
        if (index != posted) {
            we(280, (index - posted) * 8);
            posted = index;
        }
        // The low 24 bits are taken as the unread count, and the same count is written back with
        // bit 31 set. Zero is not written back.
        uint32_t unread = card->mmio_read32(bar_completion[0] + 44) & 0xFFFFFF;
        if (unread) cb(40, unread | 0x80000000u);
    }
    void bus_bytes(uint32_t bank, std::initializer_list<uint8_t> bytes)
    {
        // The multiplication copies the byte into all four bytes of the word: 0x12 becomes
        // 0x12121212.
        for (uint8_t b : bytes) reg(2332 + 32 * bank, b * 0x01010101u);
    }
    void row_bytes(uint32_t bank, uint32_t row)
    {
        // Low byte first: row 0x012345 goes out as 0x45, 0x23, 0x01.
        bus_bytes(bank, {uint8_t(row), uint8_t(row >> 8), uint8_t(row >> 16)});
    }
    static uint32_t length(uint32_t mode, uint32_t count, uint32_t words, bool notify)
    {
        // The fields must not overlap: `mode` has the three lowest bits, `count` starts at bit 3
        // and `words` at bit 18. Mode 0 with 4 pieces of 512 words gives 0x18000020.
        return mode | count << 3 | words << 18 | 1u << 28 | (notify ? 1u << 31 : 0);
    }
    void descriptor(uint32_t engine, uint64_t bus, uint32_t len, bool completion)
    {
        push(engine + 24, len | (completion ? 0x80000000u : 0));
        push(engine + 32, uint32_t(bus));
        push(engine + 36, uint32_t(bus >> 32));
    }

    void erase(uint32_t bank, uint32_t block)
    {
        reg(404, 0xFFFFFFFF);
        // A row is the block number above `page_bits` bits of page number, so this addresses the
        // block's page 0.
        row_bytes(bank, block << page_bits);
        reg(400, bank << 28 | 0x7EFFFF3);
    }
    // One whole bank page from host memory at `src` (payload bytes).
    void program(uint32_t bank, uint32_t row, uint64_t src)
    {
        uint32_t per_pad = (raw + cfg.data_pads - 1) / cfg.data_pads;
        reg(card::nand_layout_program_reg, 0);
        reg(5448, ((per_pad + 7) / 8) << 16 | raw / 8);
        reg(5504, data_mask);
        reg(5508, parity);
        reg(3332, raw / 8);
        for (uint32_t i = 0; i < 3; i++) reg(3520 + 4 * i, row >> (8 * i) & 0xFF);
        reg(3512, 0xFFFFFFFF);
        reg(3328, bank << 28 | 0x7EFFFF1);
        // Words are eight bytes, so 512 of them make a 4096-byte piece. A payload of 10240 bytes
        // is queued as two such pieces and one of 256 words; the pieces must add up to the length
        // in the descriptor.
        reg(768, length(0, payload / 4096, 512, false));
        if (payload % 4096) reg(768, length(0, 1, (payload % 4096) / 8, false));
        descriptor(bar_write_engine[0], src, payload, false);
        reg(3340, 0x37);
    }
    // `chunks` whole ECC chunks from chunk `first` of a bank page, to `dst`.
    void read(uint32_t bank, uint32_t row, uint32_t first, uint32_t chunks, uint64_t dst)
    {
        uint32_t d = cfg.data_pads, rc = cfg.raw_chunk_bytes();
        uint32_t o = first * rc, take = chunks * rc;
        // Raw bytes are striped over the data pads, so a chunk may begin in mid-stripe. With 24
        // pads and 1100-byte raw chunks, four chunks from chunk 1 start at byte 1100: column 45,
        // pad 20. The 4400 bytes then span (20 + 4400 + 23) / 24 = 185 stripes.
        uint32_t k = o % d, stripes = (k + take + d - 1) / d;
        reg(card::nand_layout_read_reg, 0);
        reg(5464, stripes << 16 | take / 8);
        reg(5512, data_mask);
        reg(5516, k);
        reg(384, stripes);
        uint32_t col = o / d;
        bus_bytes(bank, {uint8_t(col), uint8_t(col >> 8)});
        row_bytes(bank, row);
        reg(404, 0xFFFFFFFF);
        reg(400, bank << 28 | 63u << 21 | 31u << 15 | 31u << 10 | 31u << 5 | 0);
        uint32_t bytes = chunks * cfg.chunk_bytes();
        reg(832, length(0, 1, bytes / 8, false));
        descriptor(bar_read_engine[0], dst, bytes, true);
    }
};

}  // namespace

int main()
{
    Bench b;
    const uint32_t banks = b.cfg.banks, ppb = b.cfg.part->pages_per_block, blocks = 2;
    const uint64_t pages = uint64_t(banks) * blocks * ppb;
    // The fixed seed gives the same data and the same read places on each run.
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < b.data_bytes; i++) b.data[i] = uint8_t(rng());

    // Page programs: a first pass lays the blocks out in the card image, the
    // second (erase, program every page again) is measured.
    double program_s = 0;
    for (int pass = 0; pass < 2; pass++) {
        auto t0 = Clock::now();
        for (uint32_t bank = 0; bank < banks; bank++)
            for (uint32_t blk = 0; blk < blocks; blk++) b.erase(bank, 10 + blk);
        b.post();
        // Restarts in each pass, so both write the same contents: the nth page takes source page n
        // % 8. A post follows every eighth program.
        uint64_t n = 0;
        for (uint32_t blk = 0; blk < blocks; blk++)
            for (uint32_t pg = 0; pg < ppb; pg++)
                for (uint32_t bank = 0; bank < banks; bank++) {
                    b.program(bank, (10 + blk) << b.page_bits | pg, data_bus + (n++ % 8) * b.payload);
                    if (n % 8 == 0) b.post();
                }
        b.post();
        // The second pass overwrites the first one's time, and its figure includes the erases.
        program_s = seconds_since(t0);
    }
    double program_bytes = double(pages) * b.payload;
    // memcpy of the same bytes: each page's payload copied once.
    std::vector<uint8_t> sink(b.payload);
    auto t0 = Clock::now();
    for (uint64_t n = 0; n < pages; n++) {
        std::memcpy(sink.data(), b.data + (n % 8) * b.payload, b.payload);
        // Makes the compiler assume the copied bytes are read, so it cannot drop the copies.
        asm volatile("" ::"r"(sink.data()) : "memory");
    }
    double memcpy_prog_s = seconds_since(t0);

    // 4 KiB reads: four whole chunks at random places of the programmed pages.
    const uint32_t reads = 200000, per_post = 32;
    uint32_t chunks_per_page = b.payload / b.cfg.chunk_bytes();
    t0 = Clock::now();
    for (uint32_t i = 0; i < reads; i++) {
        // One random number supplies all four choices from different bit positions. `first` is at
        // most chunks_per_page - 5, so four chunks stay inside the page.
        uint64_t x = rng();
        uint32_t bank = x % banks, blk = (x >> 8) % blocks, pg = (x >> 16) % ppb;
        uint32_t first = (x >> 32) % (chunks_per_page - 4);
        b.read(bank, (10 + blk) << b.page_bits | pg, first, 4, read_bus + (i % per_post) * 4096);
        if (i % per_post == per_post - 1) b.post();
    }
    // 200000 is a multiple of 32, so no reads are waiting here; this matters once either number
    // changes.
    b.post();
    double read_s = seconds_since(t0);
    std::vector<uint8_t> src(4096 * 64);
    for (auto& v : src) v = uint8_t(rng());
    t0 = Clock::now();
    for (uint32_t i = 0; i < reads; i++) {
        std::memcpy(sink.data() + (i % 32) * 4096, src.data() + (rng() % 64) * 4096, 4096);
        asm volatile("" ::"r"(sink.data()) : "memory");
    }
    double memcpy_read_s = seconds_since(t0);

    // The bytes read are the bytes programmed: bank 0's first page held
    // source page 0.
    b.read(0, 10u << b.page_bits, 0, 4, read_bus);
    b.post();
    bool exact = std::memcmp(b.reads, b.data, 4 * b.cfg.chunk_bytes()) == 0;
    auto faults = b.card->faults();
    std::printf(
        "page programs (default profile, %u-byte pages): %.2f GB/s  (memcpy of the same bytes: %.2f GB/s; target >= 1 "
        "GB/s)\n",
        b.payload, program_bytes / program_s / 1e9, program_bytes / memcpy_prog_s / 1e9);
    std::printf("4 KiB reads (4 ECC chunks each): %.0f reads/s  (memcpy of 4 KiB: %.0f copies/s; target >= 200000)\n",
                reads / read_s, reads / memcpy_read_s);
    // The exit status depends on the data check and the card's faults. Missing a printed target
    // does not fail the run.
    if (!exact) {
        std::printf("a read returned other bytes than were programmed\n");
        return 1;
    }
    if (!faults.empty()) {
        std::printf("card reported %zu driver faults, first: %s\n", faults.size(), faults[0].c_str());
        return 1;
    }
    return 0;
}
