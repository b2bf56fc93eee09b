#include "sim/board/old_media.h"

#include <random>

#include "sim/nand/array.h"
#include "sim/nand/config.h"
#include "sim/nand/layout.h"
#include "talvex/card_consts.h"
#include "talvex/le_bytes.h"

namespace talvex::sim::board {

void old_scramble(uint8_t* buf, size_t len, uint64_t offset, uint16_t tag)
{
    for (size_t i = 0; i < len;) {
        uint64_t o = offset + i;
        uint32_t reg = uint32_t((o / 8 + tag) & 0x7FFF);
        uint64_t ks = 0;
        for (unsigned b = 0; b < 64; b++) {
            uint32_t out = reg & 1;
            ks |= uint64_t(out) << b;
            reg >>= 1;
            if (out) reg ^= card::old_scrambler_feedback;
        }
        for (uint64_t k = o % 8; k < 8 && i < len; k++, i++) buf[i] ^= uint8_t(ks >> (8 * k));
    }
}

namespace {

// The magic of the old map header's second form, at byte 36.
constexpr uint64_t old_map_magic_form2 = 0x5aa54b6c47215aa5ull;

struct Writer {
    nand::NandConfig cfg;
    nand::NandArray array;
    uint32_t payload = 0;  // LEB data bytes per LEB page

    bool program(uint32_t leb, uint32_t leb_page, uint16_t tag, const std::vector<uint8_t>& bytes)
    {
        uint32_t all = cfg.total_pads >= 32 ? 0xFFFFFFFFu : (1u << cfg.total_pads) - 1;
        int parity = nand::tag_parity_pad(cfg.total_pads, all, tag);
        if (parity < 0) return false;
        std::vector<uint8_t> raw = nand::raw_from_payload(cfg, bytes);
        uint32_t bank = leb_page % cfg.banks, row = leb_page / cfg.banks;
        array.program_plane(
            bank, leb, row,
            nand::PlaneProgram{raw.data(), uint32_t(raw.size()), all & ~(1u << parity), uint32_t(parity), all});
        return true;
    }
    // Page 0 of an old erase block: identity area, then `body` from byte 64,
    // scrambled with the erase block's old tag.
    bool page0(uint32_t leb, uint64_t tag_word, const std::vector<uint8_t>& body)
    {
        uint16_t tag = uint16_t((tag_word & 0x7FFF) | 0x8000);
        std::vector<uint8_t> p(payload, 0);
        le::put64(&p[0], tag_word);
        le::put64(&p[8], ~tag_word ^ card::old_identity_check);
        std::copy(body.begin(), body.end(), p.begin() + 64);
        old_scramble(p.data() + 64, payload - 64, 64, tag);
        return program(leb, 0, tag, p);
    }
};

}  // namespace

bool write_old_media(const std::string& dir, const ImageSection& nand_section, std::string& error, int map_form)
{
    Writer w;
    if (!nand::config_from_section(nand_section, w.cfg, error)) return false;
    if (w.cfg.planes != 1) {
        error = "old-format media is laid out for one plane";
        return false;
    }
    nand::ArrayShape shape{w.cfg.banks, w.cfg.total_pads, w.cfg.part->pages_per_block, w.cfg.pad_page_bytes(),
                           1u << (24 - w.cfg.page_bits())};
    if (!w.array.open(dir, shape, error)) return false;
    uint32_t rc = w.cfg.raw_chunk_bytes();
    w.payload = w.cfg.pad_page_bytes() * w.cfg.data_pads / rc * rc / 8 * 8 / rc * w.cfg.chunk_bytes();
    if (w.payload < 512 || w.cfg.block_count < old_first_data_leb + old_data_lebs) {
        error = "old-format media needs larger pages or more erase blocks";
        return false;
    }
    std::mt19937_64 rng(std::random_device{}());
    // Old tags are multiples of the pad count: the parity stays on the last
    // pad, where a read of an LEB without a tag looks for it.
    auto tag_word = [&] {
        uint64_t t;
        do t = rng();
        while ((t & 0x7FFF) == 0 || ((t & 0x7FFF) | 0x8000) % w.cfg.total_pads != 0);
        return t;
    };

    // The old map: header in page 0, the media event log from page 1.
    for (uint32_t leb = 0; leb < 2; leb++) {
        uint64_t tw = tag_word();
        uint16_t tag = uint16_t((tw & 0x7FFF) | 0x8000);
        std::vector<uint8_t> hdr(288, 0);
        if (map_form == 2)
            le::put64(&hdr[36], old_map_magic_form2);
        else
            le::put64(&hdr[0], card::old_map_magic);
        le::put32(&hdr[8], card::old_map_revision);
        le::put32(&hdr[12], 0);
        le::put32(&hdr[16], 1);
        if (!w.page0(leb, tw, hdr)) return false;
        // One replacement action (class 1, subtype 3): the pad replaced on
        // bank 0, then the end of the log.
        std::vector<uint8_t> log(w.payload, 0xFF);
        le::put32(&log[0], 0x01000003);
        le::put32(&log[4], 18);
        le::put32(&log[8], 1);
        le::put16(&log[12], old_replaced_pad);
        le::put16(&log[14], 0x0001);
        le::put16(&log[16], 0);
        le::put32(&log[18], 0xFFFFFFFF);
        old_scramble(log.data(), log.size(), uint64_t(w.payload) * 1, tag);
        if (!w.program(leb, 1, tag, log)) return false;
    }

    // Data erase blocks: old header with its erase count and NV data.
    for (uint32_t i = 0; i < old_data_lebs; i++) {
        uint32_t leb = old_first_data_leb + i;
        std::vector<uint8_t> body(248 - 64, 0);  // bytes 64 .. 247 of the erase block
        le::put16(&body[0], card::old_eb_kind_data);
        le::put16(&body[2], card::old_eb_version);
        le::put32(&body[4], leb);
        le::put32(&body[8], 0);
        le::put32(&body[12], 10 + i);  // erase count
        size_t nv = card::old_nv_offset - 64;
        const uint64_t created = 1600000000ull;  // POSIX seconds
        le::put32(&body[nv + 0], card::old_nv_magic | card::old_nv_version);
        le::put64(&body[nv + card::old_nv_update_count_off], 1 + i);
        le::put64(&body[nv + 12], created);
        le::put64(&body[nv + 20], created + 86400ull * (i + 1));  // last update
        le::put64(&body[nv + 28], (1ull << 30) * (i + 1));  // physical written
        le::put64(&body[nv + 36], (1ull << 29) * (i + 1));  // logical written
        le::put64(&body[nv + 44], (1ull << 28) * (i + 1));  // physical read
        le::put64(&body[nv + 52], (1ull << 27) * (i + 1));  // logical read
        le::put32(&body[nv + 60], 3600u * (i + 1));  // powered-on seconds
        le::put32(&body[nv + 64], 1);  // governor bypass
        le::put64(&body[nv + 68], created + 5 * 31536000ull);  // target date
        le::put64(&body[nv + 76], created);  // start date
        if (!w.page0(leb, tag_word(), body)) return false;
    }
    return true;
}

}  // namespace talvex::sim::board
