// Page-layout words: how the bytes of a transfer in an LEB are laid out and
// scrambled, written to the command ring before every page program and bank read.
#include <algorithm>

#include "driver/board/lebmap.h"
#include "driver/channel/hwcmd.h"
#include "talvex/card_consts.h"

namespace {

pellix_lebmap_leb_record* leb_record(nand_dev* dev, uint32_t leb)
{
    pellix_lebmap* map = dev->lebmap;
    if (!map || !map->lebs || leb >= map->blocks) return nullptr;
    return &map->lebs[leb];
}

}  // namespace

// ---- page-layout words ----------------------------------------------------------

uint32_t pellix_lebmap_layout_seed(uint32_t row)
{
    return (row * talvex::card::layout_seed_multiplier + talvex::card::layout_seed_increment) & 0x7FFFu;
}

uint32_t pellix_lebmap_page_layout_words(nand_dev* dev, uint32_t leb, uint32_t offset, uint32_t length, uint32_t page,
                                         int second_register, pellix_layout_word* out, uint32_t max,
                                         uint32_t first_read_bytes)
{
    pellix_lebmap* map = dev->lebmap;
    const pellix_lebmap_leb_record* rec = leb_record(dev, leb);
    if (dev->raw_mode || !rec || !out || max == 0 || length == 0) return 0;
    const bool alt_channel = (map->layout_mode & PELLIX_LAYOUT_ALT_MAP) != 0;
    const bool leb_alt = rec->flags & PELLIX_LEB_FLAG_ALT_PAGE_MAP;
    const bool leb_rand = rec->flags & PELLIX_LEB_FLAG_RANDOMIZED;
    const bool leb_plain = !leb_alt && !leb_rand;
    uint32_t unit = 8, divisor = 8;
    if (alt_channel && dev->ecc_chunk_size) {
        unit = dev->ecc_chunk_size;
        divisor = leb_plain ? 8 : dev->ecc_chunk_size;
    }
    const uint32_t flag15 =
        ((alt_channel && leb_plain) || (leb_alt && (map->layout_mode & PELLIX_LAYOUT_RANDOMIZE))) ? 0x8000u : 0;
    const bool has_tag = rec->tag != 0;
    const uint32_t seed = leb_rand && dev->banks ? pellix_lebmap_layout_seed(page / dev->banks) : 0;
    const uint32_t reg = second_register ? talvex::card::nand_layout_read_reg : talvex::card::nand_layout_program_reg;
    auto word = [&](uint32_t units, uint32_t at) {
        return (units & 0x7FFFu) | flag15 | (((rec->tag + seed + at / divisor) & 0x7FFFu) << 16) |
               (has_tag ? 0x80000000u : 0u);
    };
    uint32_t n = 0;
    uint64_t at = offset;
    const uint64_t end = uint64_t(offset) + length;
    // A transfer that starts inside the first span (one unit, or the caller's
    // read size at offset 0) first finishes that span.
    const uint64_t span = first_read_bytes ? (uint64_t(first_read_bytes) + unit - 1) / unit * unit : unit;
    if (has_tag && at > 0 && at < span) {
        uint64_t to = std::min<uint64_t>(span, end);
        uint64_t units = (to - at + unit - 1) / unit;
        out[n++] = {reg, word(uint32_t(std::min<uint64_t>(units, 0x7FFF)), uint32_t(at))};
        at = span;
    }
    while (at < end && n < max) {
        uint64_t units = (end - at + unit - 1) / unit;
        if (units > 0x7FFF) units = 0x7FFF;
        out[n++] = {reg, word(uint32_t(units), uint32_t(at))};
        at += units * unit;
    }
    return n;
}

void pellix_lebmap_emit_page_layout(nand_dev* dev, uint32_t leb, uint32_t offset, uint32_t length, uint32_t page,
                                    int second_register)
{
    // A transfer within one bank page needs a leading word and a few runs.
    pellix_layout_word words[16];
    uint32_t n = pellix_lebmap_page_layout_words(dev, leb, offset, length, page, second_register, words, 16);
    for (uint32_t i = 0; i < n; i++) pellix_hwcmd_push(dev, words[i].reg, words[i].value);
}
