/*
 * Builds the byte image of a new card's two map copies and programs them into the NAND array. Each
 * copy starts as a payload whose first chunk is filled from a small BCH codeword and whose second
 * chunk starts with the map header. That payload is turned into raw chunks, cut into one part per
 * plane and striped over the data pads beside a parity pad. The size checks come before the first
 * program, since the page builder writes at fixed offsets without checking them.
 */
#include "sim/nand/factory.h"

#include <bit>
#include <cstring>

#include "sim/nand/layout.h"
#include "talvex/card_consts.h"

namespace talvex::sim::nand {

namespace {

// Binary BCH over GF(2^m): generator = LCM of the minimal polynomials of
// alpha^1 .. alpha^2t, as a bit vector (index = degree).
std::vector<uint8_t> bch_generator(uint32_t m, uint32_t poly, uint32_t t)
{
    uint32_t q = (1u << m) - 1;
    // log[0] is never filled in, because zero is no power of alpha; mul therefore has to test for
    // zero operands before it uses the tables.
    std::vector<uint32_t> exp(q), log(q + 1);
    uint32_t x = 1;
    for (uint32_t i = 0; i < q; i++) {
        exp[i] = x;
        log[x] = i;
        x <<= 1;
        if (x >> m) x ^= poly;
    }
    auto mul = [&](uint32_t a, uint32_t b) { return a && b ? exp[(log[a] + log[b]) % q] : 0u; };
    std::vector<bool> done(q, false);
    std::vector<uint32_t> g{1};  // coefficients in GF(2^m); end up 0 or 1
    for (uint32_t i = 1; i <= 2 * t; i++) {
        // One pass covers a whole coset, so its other members must not be multiplied in again.
        // With m = 4 (q = 15), i = 1 marks 1, 2, 4, 8 and i = 3 marks 3, 6, 12, 9, so t = 2 gives
        // a generator of degree 8.
        if (done[i % q]) continue;
        for (uint32_t j = i % q;; j = (2 * j) % q) {  // the cyclotomic coset of i
            done[j] = true;
            std::vector<uint32_t> ng(g.size() + 1, 0);  // g * (x + alpha^j)
            for (size_t k = 0; k < g.size(); k++) {
                ng[k + 1] ^= g[k];
                ng[k] ^= mul(g[k], exp[j]);
            }
            g = ng;
            if ((2 * j) % q == i % q) break;
        }
    }
    std::vector<uint8_t> out(g.size());
    for (size_t k = 0; k < g.size(); k++) out[k] = g[k] ? 1 : 0;
    return out;
}

// Check bits (coefficients of x^0 .. x^(n-k-1)) of 64 data bits.
std::vector<uint8_t> bch_check(const std::vector<uint8_t>& g, uint32_t k, const uint8_t data[8])
{
    size_t r = g.size() - 1;
    std::vector<uint8_t> rem(r + k, 0);  // x^r * d(x)
    for (uint32_t i = 0; i < k; i++) rem[r + i] = data[i / 8] >> (i % 8) & 1;
    // Long division from the highest degree down. g is monic, so each XOR clears rem[deg], and
    // what is left below x^r is the remainder.
    for (size_t deg = r + k; deg-- > r;) {
        if (!rem[deg]) continue;
        for (size_t j = 0; j <= r; j++) rem[deg - r + j] ^= g[j];
    }
    rem.resize(r);
    return rem;
}

}  // namespace

std::vector<uint8_t> identity_codeword(uint16_t tag, uint16_t layout_mode, uint32_t pad_mask, uint32_t data_pads)
{
    uint32_t m, poly, t, n, k;
    if (data_pads <= card::mac_small_scheme_max_data_pads) {
        m = card::mac_small_m, poly = card::mac_small_poly, t = card::mac_small_t, n = card::mac_small_n,
        k = card::mac_small_k;
    } else if (data_pads <= card::mac_large_scheme_max_data_pads) {
        m = card::mac_large_m, poly = card::mac_large_poly, t = card::mac_large_t, n = card::mac_large_n,
        k = card::mac_large_k;
    } else {
        return {};
    }
    uint8_t d[8];
    d[0] = uint8_t(tag), d[1] = uint8_t(tag >> 8), d[2] = uint8_t(layout_mode), d[3] = uint8_t(layout_mode >> 8);
    uint32_t mask = pad_mask & 0x3FFFFFFF;
    for (int i = 0; i < 4; i++) d[4 + i] = uint8_t(mask >> (8 * i));
    // Bytes 2-7 XOR keystream bytes 2-7 of the 15-bit randomizer.
    uint32_t reg = tag & 0x7FFF;
    uint64_t ks = 0;
    for (unsigned b = 0; b < 64; b++) {
        uint32_t out = reg & 1;
        ks |= uint64_t(out) << b;
        reg >>= 1;
        if (out) reg ^= card::randomizer_feedback;
    }
    for (int i = 2; i < 8; i++) d[i] ^= uint8_t(ks >> (8 * i));

    std::vector<uint8_t> g = bch_generator(m, poly, t);
    // The generator's degree is the number of check bits; a mismatch with n - k gives the same
    // empty result as an unsupported pad count.
    if (g.size() - 1 != n - k) return {};
    std::vector<uint8_t> cw((n + 7) / 8, 0);
    std::memcpy(cw.data(), d, 8);
    std::vector<uint8_t> chk = bch_check(g, k, d);
    // The check bytes of all-ones data serve as the reference: XORed with their own complement
    // they become 0xFF, so a fully erased block still reads as a codeword.
    uint8_t ones[8];
    std::memset(ones, 0xFF, 8);
    std::vector<uint8_t> chk1 = bch_check(g, k, ones);
    std::vector<uint8_t> ones_bytes(cw.size(), 0);
    for (size_t j = 0; j < chk.size(); j++) {
        cw[(64 + j) / 8] |= uint8_t(chk[j] << ((64 + j) % 8));
        ones_bytes[(64 + j) / 8] |= uint8_t(chk1[j] << ((64 + j) % 8));
    }
    // Erased-page transform: check bytes XOR the complement of an all-ones
    // block's check bytes (whole bytes: the pad bits end up 1).
    for (size_t b = 8; b < cw.size(); b++) cw[b] ^= uint8_t(~ones_bytes[b]);
    return cw;
}

std::vector<uint8_t> leb_map_page(const NandConfig& cfg, uint32_t planes, uint16_t tag, uint32_t days,
                                  uint32_t page_payload)
{
    uint32_t c = cfg.chunk_bytes();
    // Shifting a 32-bit value by 32 is undefined, hence the separate case; 25 pads give 0x1FFFFFF.
    uint32_t all = cfg.total_pads >= 32 ? 0xFFFFFFFFu : (1u << cfg.total_pads) - 1;
    std::vector<uint8_t> page(page_payload, 0);
    std::vector<uint8_t> cw = identity_codeword(tag, 1, all, cfg.data_pads);
    for (size_t b = 0; b < cw.size(); b++)
        for (uint32_t r = 0; r < cfg.data_pads; r++) page[b * cfg.data_pads + r] = cw[b];
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++) page[c + off + i] = uint8_t(v >> (8 * i));
    };
    put32(0, uint32_t(leb_map_magic));
    put32(4, uint32_t(leb_map_magic >> 32));
    put32(8, leb_map_revision);
    put32(12, 0);
    put32(16, 1);
    put32(20, cfg.total_pads * planes);
    put32(24, cfg.banks);
    put32(28, planes);
    put32(32, cfg.block_count);
    put32(36, days);
    // Eight pairs of words from offset 40 end at 104, the header size that write_leb_map_copies
    // allows for.
    for (uint32_t b = 0; b < 8; b++)
        for (uint32_t p = 0; p < 2; p++) put32(40 + 8 * b + 4 * p, all);
    return page;
}

bool write_leb_map_copies(NandArray& array, const NandConfig& cfg, uint32_t planes, uint32_t days,
                          const uint16_t tags[2], std::string& error)
{
    uint32_t rc = cfg.raw_chunk_bytes();
    // Rounds the data pads' capacity down to whole raw chunks, then to 8 bytes; parity takes no
    // share.
    uint32_t raw = cfg.pad_page_bytes() * cfg.data_pads * planes / rc * rc / 8 * 8;
    uint32_t payload = raw / rc * cfg.chunk_bytes();
    if (payload < cfg.chunk_bytes() + 104 + leb_map_body_bytes) {
        error = "nand: a bank page of " + std::to_string(payload) + " payload bytes cannot hold an LEB map copy";
        return false;
    }
    // The codeword's length depends only on the pad count, so placeholder arguments are enough
    // here.
    if (identity_codeword(1, 1, 1, cfg.data_pads).size() * cfg.data_pads > cfg.chunk_bytes()) {
        error = "nand: the identity record does not fit in one ECC chunk";
        return false;
    }
    uint32_t all = cfg.total_pads >= 32 ? 0xFFFFFFFFu : (1u << cfg.total_pads) - 1;
    // The second plane takes the remainder: 4008 raw bytes split into 2000 and 2008.
    uint32_t r0 = planes == 2 ? raw / 2 / 8 * 8 : raw;
    for (uint32_t leb = 0; leb < 2; leb++) {
        std::vector<uint8_t> raw_bytes = raw_from_payload(cfg, leb_map_page(cfg, planes, tags[leb], days, payload));
        // The tag picks the parity pad among every pad of the bank (a new card
        // has all its pads), for both planes.
        uint32_t parity = static_cast<uint32_t>(tag_parity_pad(cfg.total_pads, all, tags[leb]));
        uint32_t data_mask = all & ~(1u << parity);
        size_t at = 0;
        for (uint32_t q = 0; q < planes; q++) {
            uint32_t r = q == 0 ? r0 : raw - r0;
            uint32_t d = static_cast<uint32_t>(std::popcount(data_mask));
            // The share per data pad, rounded up, must fit a pad page. Parts programmed before a
            // failure here stay in the array.
            if ((r + d - 1) / d > cfg.pad_page_bytes()) {
                error = "nand: cannot stripe an LEB map copy";
                return false;
            }
            // With two planes, LEB 0 takes blocks 0 and 1 and LEB 1 takes blocks 2 and 3.
            uint32_t block = leb * planes + q;  // block-range base 0
            array.program_plane(0, block, 0, PlaneProgram{raw_bytes.data() + at, r, data_mask, parity, all});
            at += r;
        }
    }
    return true;
}

}  // namespace talvex::sim::nand
