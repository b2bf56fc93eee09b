/*
 * Drives a NAND channel in tests without a real card, through a fake pipeline that stores register
 * values and passes accesses on to the hooks set for them. A rig makes a temporary directory,
 * builds the profile settings, attaches a channel and removes the directory at the end. The free
 * functions append register writes to a ring, which the rig then replays in order. That order
 * matters, because parameters are written ahead of the command that uses them and some registers
 * are written more than once per command.
 */
#include "sim/nand/tests/support/rig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "talvex/card_consts.h"

namespace nandtest {

// Pulls until the source returns 0 and appends, so data from earlier calls stays in front.
void FakePipeline::read_data_ready()
{
    uint8_t buf[4096];
    size_t n;
    while ((n = source->pull(buf, sizeof buf)) > 0) read_data.insert(read_data.end(), buf, buf + n);
}

// The value is stored before the hook runs, so a hook that looks the register up sees the new
// value.
void FakePipeline::write(uint32_t reg, uint32_t value, WriteOrigin origin)
{
    regs_[reg] = value;
    auto it = hooks_.find(reg);
    if (it != hooks_.end() && it->second.on_write) it->second.on_write(reg, value, origin);
}

// A read hook takes precedence over the stored value.
uint32_t FakePipeline::read(uint32_t reg)
{
    auto it = hooks_.find(reg);
    if (it != hooks_.end() && it->second.on_read) return it->second.on_read(reg);
    return stored(reg);
}

Rig::Rig(const std::string& profile, const ImageSection& overrides, const std::string& under)
{
    // mkdtemp replaces the X characters in place, so the template must be a writable string.
    std::string tmpl = under + "/nandtest.XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    EXPECT_TRUE(nand_profile_defaults(profile, section_));
    // Applied after the defaults so that a test's own settings win.
    for (const auto& kv : overrides) section_[kv.first] = kv.second;
    NandConfig cfg;
    std::string error;
    EXPECT_TRUE(config_from_section(section_, cfg, error)) << error;
    geo_.banks = cfg.banks;
    geo_.pads = cfg.total_pads;
    geo_.data_pads = cfg.data_pads;
    geo_.ppb = cfg.part->pages_per_block;
    geo_.page_bits = cfg.page_bits();
    geo_.pad_page = cfg.pad_page_bytes();
    geo_.chunk = cfg.chunk_bytes();
    geo_.raw_chunk = cfg.raw_chunk_bytes();
    // A plane holds whole raw chunks and leaves the remainder unused. If 16 pads of 8,832 bytes
    // carry raw chunks of 4,320 with 4,096 of payload, 32 chunks fit: 138,240 raw bytes and
    // 131,072 payload bytes.
    geo_.plane_raw = geo_.pad_page * geo_.data_pads / geo_.raw_chunk * geo_.raw_chunk;
    geo_.plane_payload = geo_.plane_raw / geo_.raw_chunk * geo_.chunk;
    reopen();
}

Rig::~Rig()
{
    // The channel was attached to the context, so it goes first; the files go once both are
    // closed.
    ch_.reset();
    ctx_.reset();
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(dir_, ec);
}

// Attaches a new channel to the same directory and settings, so a test can look at what the
// previous one left there. The register values start afresh, which is why the set-up writes are
// repeated.
void Rig::reopen()
{
    ch_.reset();
    ctx_ = std::make_unique<FakePipeline>(dir_, section_);
    std::string error;
    ch_ = NandChannel::attach(*ctx_, error);
    ASSERT_TRUE(ch_) << error;
    // Channel set-up values the data path depends on.
    ctx_->write(1056, 1, WriteOrigin::mmio);
    ctx_->write(1280, 0xE0000008, WriteOrigin::mmio);
    ctx_->write(512, 0, WriteOrigin::mmio);
}

void Rig::replay(const std::vector<RingEntry>& ring)
{
    for (const RingEntry& e : ring) ctx_->write(e.reg, e.value, WriteOrigin::ring);
}

void Rig::dma(const std::vector<uint8_t>& bytes) { ctx_->sink->push(bytes.data(), bytes.size()); }

void Rig::clock_to(uint64_t ns)
{
    ctx_->clock_ns = ns;
    ch_->time_passed();
}

// The swap empties the pipeline's list, so the next call returns just what came after this one.
std::vector<Record> Rig::take_records()
{
    std::vector<Record> r;
    r.swap(ctx_->records);
    return r;
}

std::vector<Record> Rig::records_of(uint32_t type) const
{
    std::vector<Record> r;
    for (const Record& x : ctx_->records)
        if (x.type() == type) r.push_back(x);
    return r;
}

// `page` must be below 1 << page_bits or it runs into the block number. Block 5, page 3 with 7
// page bits is 643.
uint32_t row_of(uint32_t block, uint32_t page, uint32_t page_bits) { return block << page_bits | page; }

// The count has 15 bits from bit 3 and the size 10 bits from bit 18, in 8-byte words; larger
// values spill into the next field. Mode 2, count 3, size 512 with notify gives 0x9800001A.
uint32_t length_cmd(uint32_t mode, uint32_t count, uint32_t size_words, bool notify)
{
    return mode | count << 3 | size_words << 18 | 1u << 28 | (notify ? 1u << 31 : 0);
}

// `sub` goes in twice and must stay below 32 to keep clear of the neighbouring fields. Bank 0,
// code 0, force and sub 31 give 0x7EFFFF0, the base word that the program and erase commands below
// write out directly.
uint32_t bank_word(uint32_t bank, uint32_t code, bool force, uint32_t sub)
{
    return bank << 28 | 63u << 21 | sub << 15 | 31u << 10 | sub << 5 | (force ? 0x10u : 0u) | code;
}

void add_bus_bytes(std::vector<RingEntry>& r, uint32_t bank, std::initializer_list<uint8_t> bytes)
{
    // The multiplication repeats the byte in all four lanes: 0x2C becomes 0x2C2C2C2C.
    for (uint8_t b : bytes) r.push_back({b * 0x01010101u, 0x8000 * 0 + 2332 + 32 * bank});
}

void add_row(std::vector<RingEntry>& r, uint32_t bank, uint32_t row)
{
    // Low byte first, so row 643 (0x283) goes out as 83, 02, 00.
    add_bus_bytes(r, bank, {uint8_t(row), uint8_t(row >> 8), uint8_t(row >> 16)});
}

void add_col(std::vector<RingEntry>& r, uint32_t bank, uint32_t col)
{
    add_bus_bytes(r, bank, {uint8_t(col), uint8_t(col >> 8)});
}

void add_program(std::vector<RingEntry>& r, const Geo& g, uint32_t bank, const std::vector<PlaneLayout>& planes,
                 bool durable)
{
    r.push_back({0, talvex::card::nand_layout_program_reg});
    // Both planes use the same three registers, so their order in the ring is what tells them
    // apart.
    for (const PlaneLayout& p : planes) {
        uint32_t d = static_cast<uint32_t>(__builtin_popcount(p.data_mask));
        // Rounded up to a whole byte per pad, then to 8 bytes: 136 raw bytes on 16 pads need 9, so
        // 16. `data_mask` must not be empty, as `d` is the divisor.
        uint32_t per_pad = ((p.raw + d - 1) / d + 7) / 8 * 8;
        r.push_back({(per_pad / 8) << 16 | p.raw / 8, 5448});
        r.push_back({p.data_mask, 5504});
        r.push_back({p.parity, 5508});
    }
    for (size_t i = 0; i < planes.size(); i++) r.push_back({planes[i].raw / 8, uint32_t(3332 + 4 * i)});
    for (size_t p = 0; p < planes.size(); p++)
        for (uint32_t i = 0; i < 3; i++)
            r.push_back({planes[p].row >> (8 * i) & 0xFF, uint32_t(3520 + 4 * (i + 3 * p))});
    // With two planes, 3512 takes the second plane's mask and the first plane's moves to 3516.
    if (planes.size() == 2) {
        r.push_back({planes[1].pad_mask, 3512});
        r.push_back({planes[0].pad_mask, 3516});
    } else {
        r.push_back({planes[0].pad_mask, 3512});
    }
    (void)g;
    // `durable` has no effect with two planes.
    uint32_t code = planes.size() == 2 ? 6 : durable ? 14 : 1;
    r.push_back({bank << 28 | 0x7EFFFF0 | code, 3328});
}

void add_packetize(std::vector<RingEntry>& r, uint32_t opcode, uint64_t lba, uint32_t items, uint32_t item_bytes,
                   bool notify)
{
    r.push_back({uint32_t(lba), 776});
    // Carries LBA bits 32 to 47 in the upper half and bits 48 to 55 in the second byte. Opcode 1
    // with LBA 0x123456789ABCDE gives 0x34561201, after 0x789ABCDE in the register before.
    r.push_back({opcode | uint32_t(lba >> 48 & 0xFF) << 8 | uint32_t(lba >> 32 & 0xFFFF) << 16, 780});
    r.push_back({length_cmd(2, items, item_bytes / 8, notify), 768});
}

void add_raw(std::vector<RingEntry>& r, uint32_t bytes, bool notify, uint32_t mode)
{
    // Whole 4,096-byte pieces share one entry and the rest gets its own, with notify on the last
    // one. For 10,240 bytes that is two pieces without notify, then 2,048 bytes with it. `bytes`
    // should be a multiple of 8, as sizes go out in 8-byte words.
    if (bytes >= 4096) r.push_back({length_cmd(mode, bytes / 4096, 512, notify && bytes % 4096 == 0), 768});
    if (bytes % 4096) r.push_back({length_cmd(mode, 1, (bytes % 4096) / 8, notify), 768});
}

void add_flush(std::vector<RingEntry>& r) { r.push_back({0x37, 3340}); }

void add_erase(std::vector<RingEntry>& r, uint32_t bank, uint32_t row, uint32_t mask)
{
    r.push_back({mask, 404});
    add_row(r, bank, row);
    r.push_back({bank << 28 | 0x7EFFFF3, 400});
}

void add_read(std::vector<RingEntry>& r, const Geo& g, uint32_t bank, uint32_t row, uint32_t o, uint32_t take,
              uint32_t data_mask, uint32_t sub, uint32_t pad_mask, bool force)
{
    uint32_t d = static_cast<uint32_t>(__builtin_popcount(data_mask));
    uint32_t w = o / d, e = o % d;
    uint32_t k = e;  // one transfer factor: the column is the whole stripes before o
    // Counts the stripes touched, including the part before `o` in the first one. With 16 data
    // pads, o = 100 and take = 40, the column is 6, the offset in it 4, and 3 stripes cover the
    // range.
    uint32_t stripes = (k + take + d - 1) / d;
    r.push_back({0, talvex::card::nand_layout_read_reg});
    r.push_back({(stripes * 8 / 8) << 16 | take / 8, 5464});
    r.push_back({data_mask, 5512});
    r.push_back({k, 5516});
    r.push_back({stripes, 384});
    add_col(r, bank, w);
    add_row(r, bank, row);
    r.push_back({pad_mask, 404});
    r.push_back({bank_word(bank, 0, force, sub), 400});
    (void)g;
}

void add_depkt(std::vector<RingEntry>& r, uint32_t mode, uint32_t count, uint32_t size_bytes, uint32_t opcode,
               uint64_t lba)
{
    // The LBA registers are written in mode 2 alone; other modes leave them as they were.
    if (mode == 2) {
        r.push_back({uint32_t(lba), 840});
        r.push_back({opcode | uint32_t(lba >> 48 & 0xFF) << 8 | uint32_t(lba >> 32 & 0xFFFF) << 16, 844});
    }
    r.push_back({length_cmd(mode, count, size_bytes / 8, false), 832});
}

void add_depkt_bytes(std::vector<RingEntry>& r, uint32_t mode, uint32_t bytes)
{
    if (bytes >= 4096) r.push_back({length_cmd(mode, bytes / 4096, 512, false), 832});
    if (bytes % 4096) r.push_back({length_cmd(mode, 1, (bytes % 4096) / 8, false), 832});
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    // The same seed repeats the same bytes, and a shorter pattern is the start of a longer one.
    // Adding 1 keeps seed 0 from starting at zero, a state the shifts below could not leave.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<uint8_t>(x);
    }
    return v;
}

}  // namespace nandtest
