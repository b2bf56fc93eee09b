// ECC engine configuration and the decoder of its syndrome records.
#include "driver/channel/ecc_hw.h"

#include <bit>
#include <cstring>

#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

// Reads the ECC engine's parameters from registers, builds the Galois field tables and decodes
// syndrome records into bit positions. pellix_ecc_tables_init loads the configuration first and
// then allocates the decoder, which pellix_ecc_decode needs. Decoding builds an error locator with
// Berlekamp-Massey, finds its roots with pellix_ecc_chien and converts them with
// pellix_ecc_bit_position. The work arrays belong to the device's decoder and are reused by each
// decode, so two decodes on one device must not overlap.
uint32_t round_up(uint32_t v, uint32_t unit) { return unit ? (v + unit - 1) / unit * unit : v; }

uint32_t gf_mul(const pellix_ecc_decoder* d, uint32_t a, uint32_t b)
{
    // Zero has no logarithm, so it must be caught before the table lookup.
    if (!a || !b) return 0;
    return d->alog[(d->log[a] + d->log[b]) % d->order];
}

uint32_t gf_div(const pellix_ecc_decoder* d, uint32_t a, uint32_t b)
{
    if (!a) return 0;
    // Adding the order first keeps the unsigned difference from wrapping. `b` must not be zero;
    // the decoder passes `bb`, which starts at 1 and only takes nonzero discrepancies.
    return d->alog[(d->log[a] + d->order - d->log[b]) % d->order];
}

// Syndrome i (0-based) of the packed stream: m bits, least significant first.
uint32_t unpack(const uint32_t* words, uint32_t i, uint32_t m)
{
    uint32_t v = 0;
    // With m = 13, syndrome 5 starts at bit 65, which is bit 1 of word 2; a syndrome may cross a
    // word boundary.
    uint64_t bit = uint64_t(i) * m;
    for (uint32_t b = 0; b < m; b++, bit++) v |= ((words[bit / 32] >> (bit % 32)) & 1u) << b;
    return v;
}

// Also takes a partly built decoder, which the failure path of pellix_ecc_tables_init relies on.
void decoder_free(pellix_ecc_decoder* d)
{
    if (!d) return;
    uint32_t* arrays[] = {d->alog, d->log, d->syn, d->locator, d->prev, d->scratch, d->roots};
    for (uint32_t* a : arrays)
        if (a) kvkl_free_tag(a, KVKL_TAG_KOBJ);
    kvkl_free_tag(d, KVKL_TAG_KOBJ);
}

uint32_t* words(size_t n) { return static_cast<uint32_t*>(kvkl_zalloc(n * sizeof(uint32_t), KVKL_TAG_KOBJ)); }

}  // namespace

int pellix_ecc_read_config(nand_dev* dev)
{
    uint32_t mode = pellix_reg_read(dev, PELLIX_REG_ECC_MODE) & 0xffff;
    uint32_t lengths = pellix_reg_read(dev, PELLIX_REG_ECC_LENGTHS);
    uint32_t strength = pellix_reg_read(dev, PELLIX_REG_ECC_STRENGTH);
    uint32_t poly = pellix_reg_read(dev, PELLIX_REG_ECC_POLY) & 0xffff;
    uint32_t t = strength & 0xffff;
    uint32_t word = dev->word_bytes ? dev->word_bytes : 8;
    dev->ecc_mode = mode;
    dev->ecc_poly = poly;
    // The field degree is the polynomial's highest set bit: 0x13 gives 4.
    dev->ecc_m = poly ? 31 - uint32_t(std::countl_zero(poly)) : 0;
    if (t == 0) {
        // No check-byte engine: bypass for good, no check bytes.
        dev->bypass_ecc = 1;
        dev->ecc_correctable = 0;
        dev->ecc_hw_correction = 0;
        dev->ecc_n = dev->ecc_k = 64;
        dev->ecc_check_record_bytes = 0;
        return 0;
    }
    dev->ecc_correctable = t;
    dev->ecc_hw_correction = strength >> 16;
    dev->ecc_n = lengths >> 16;
    dev->ecc_k = lengths & 0xffff;
    // With n = 8640, k = 8192 and 8-byte words, the chunk holds 1024 data bytes and 56 check
    // bytes, 1080 raw.
    dev->ecc_chunk_size = round_up((dev->ecc_k + 7) / 8, word);
    uint32_t check = dev->ecc_n > dev->ecc_k ? round_up((dev->ecc_n - dev->ecc_k + 7) / 8, word) : 0;
    dev->ecc_chunk_size_raw = dev->ecc_chunk_size + check;
    // A record carries t syndromes of m bits, the odd-numbered ones; with m = 14 and t = 32 that
    // is 56 bytes.
    dev->ecc_check_record_bytes = round_up((dev->ecc_m * t + 7) / 8, 8);
    return 0;
}

int pellix_ecc_tables_init(nand_dev* dev)
{
    pellix_ecc_read_config(dev);
    if (dev->bypass_ecc || !dev->ecc_correctable) return 0;
    uint32_t m = dev->ecc_m, t = dev->ecc_correctable;
    if (m < 2 || m > PELLIX_ECC_MAX_M || t > PELLIX_ECC_MAX_T) {
        kvkl_print("%s: unsupported ECC field degree %u or strength %u\n", KVKL_LOG_ERROR, pellix_dev_name(dev), m, t);
        return -EINVAL;
    }
    // Releases the tables of an earlier call, so a repeated init does not leak them.
    pellix_ecc_decoder_free(dev);
    auto* d = static_cast<pellix_ecc_decoder*>(kvkl_zalloc(sizeof(pellix_ecc_decoder), KVKL_TAG_KOBJ));
    if (!d) return -ENOMEM;
    d->m = m;
    d->t = t;
    d->n = dev->ecc_n;
    d->order = (1u << m) - 1;
    d->alog = words(d->order + 1);
    d->log = words(d->order + 1);
    d->syn = words(2 * t + 2);
    d->locator = words(2 * t + 2);
    d->prev = words(2 * t + 2);
    d->scratch = words(2 * t + 2);
    d->roots = words(t + 1);
    dev->soft_ecc_corrections =
        static_cast<uint64_t*>(kvkl_zalloc(sizeof(uint64_t) * t * (PELLIX_ECC_HIST_PADS + 1), KVKL_TAG_KOBJ));
    if (!d->alog || !d->log || !d->syn || !d->locator || !d->prev || !d->scratch || !d->roots ||
        !dev->soft_ecc_corrections) {
        decoder_free(d);
        if (dev->soft_ecc_corrections) kvkl_free_tag(dev->soft_ecc_corrections, KVKL_TAG_KOBJ);
        dev->soft_ecc_corrections = nullptr;
        return -ENOMEM;
    }
    // Powers of alpha by repeated doubling, reduced by the polynomial.
    uint32_t x = 1;
    d->log[0] = 0xffffffffu;
    for (uint32_t i = 0; i < d->order; i++) {
        d->alog[i] = x;
        d->log[x] = i;
        x <<= 1;
        // With m = 4 and polynomial 0x13, 8 doubles to 16 and reduces to 3.
        if (x & (1u << m)) x ^= dev->ecc_poly;
    }
    // Attached only once the tables are complete, so a failed init leaves no decoder behind.
    dev->ecc_dec = d;
    return 0;
}

void pellix_ecc_decoder_free(nand_dev* dev)
{
    decoder_free(dev->ecc_dec);
    dev->ecc_dec = nullptr;
    if (dev->soft_ecc_corrections) kvkl_free_tag(dev->soft_ecc_corrections, KVKL_TAG_KOBJ);
    dev->soft_ecc_corrections = nullptr;
}

// Tries the powers of alpha in turn, and a zero sum marks a root. The error's exponent is the
// inverse of the root's: with order 15, a root at alpha^4 means 11. It overwrites d->scratch,
// which pellix_ecc_decode also uses, so the locator must be finished before this call.
uint32_t pellix_ecc_chien(nand_dev* dev, const uint32_t* locator, uint32_t degree, uint32_t* roots)
{
    const pellix_ecc_decoder* d = dev->ecc_dec;
    uint32_t found = 0;
    // term[k] = log of locator[k] x alpha^(i k), stepped with i.
    uint32_t* term = d->scratch;
    for (uint32_t k = 0; k <= degree; k++) term[k] = locator[k] ? d->log[locator[k]] : 0xffffffffu;
    for (uint32_t i = 1; i <= d->order && found < degree; i++) {
        uint32_t v = 0;
        for (uint32_t k = 0; k <= degree; k++) {
            if (term[k] == 0xffffffffu) continue;
            term[k] = (term[k] + k) % d->order;
            v ^= d->alog[term[k]];
        }
        if (!v) roots[found++] = d->order - i;
    }
    return found;
}

// Turns exponent j, which must be below n, into a distance from the codeword's first bit and
// mirrors it within its 64-bit word. With n = 128, j = 127 gives 63 and j = 60 gives 124.
uint32_t pellix_ecc_bit_position(uint32_t n, uint32_t j)
{
    uint32_t e = n - 1 - j;
    return 64 * (e / 64) + (63 - e % 64);
}

int pellix_ecc_decode(nand_dev* dev, const uint32_t* syndrome_words, uint32_t* positions)
{
    pellix_ecc_decoder* d = dev->ecc_dec;
    if (!d) return -1;
    uint32_t t = d->t, t2 = 2 * t;
    uint32_t* S = d->syn;
    bool zero = true;
    for (uint32_t k = 1; k <= t2; k++) {
        // In a binary code an even syndrome is the square of the one at half its index, so S[6]
        // comes from S[3]. The record supplies only odd ones, S[5] being its entry 2.
        S[k] = (k & 1) ? unpack(syndrome_words, (k - 1) / 2, d->m) : gf_mul(d, S[k / 2], S[k / 2]);
        zero = zero && !S[k];
    }
    if (zero) return 0;

    // Berlekamp-Massey over GF(2^m): C the locator, B the previous one.
    uint32_t* C = d->locator;
    uint32_t* B = d->prev;
    uint32_t* T = d->scratch;
    std::memset(C, 0, sizeof(uint32_t) * (t2 + 2));
    std::memset(B, 0, sizeof(uint32_t) * (t2 + 2));
    C[0] = B[0] = 1;
    uint32_t L = 0, shift = 1, bb = 1;
    for (uint32_t step = 0; step < t2; step++) {
        uint32_t disc = S[step + 1];
        for (uint32_t i = 1; i <= L; i++) disc ^= gf_mul(d, C[i], S[step + 1 - i]);
        if (!disc) {
            shift++;
            continue;
        }
        uint32_t coef = gf_div(d, disc, bb);
        bool grow = 2 * L <= step;
        // B must become the locator as it was before this step's update, so C is saved before the
        // XOR below changes it.
        if (grow) std::memcpy(T, C, sizeof(uint32_t) * (t2 + 2));
        for (uint32_t i = 0; i + shift <= t2 + 1; i++) C[i + shift] ^= gf_mul(d, coef, B[i]);
        if (grow) {
            L = step + 1 - L;
            std::memcpy(B, T, sizeof(uint32_t) * (t2 + 2));
            bb = disc;
            shift = 1;
        } else {
            shift++;
        }
        // A locator longer than t means more errors than the code can correct. The limit also
        // keeps `positions` within t entries.
        if (L > t) return -1;
    }
    for (uint32_t i = L + 1; i <= t2 + 1; i++)
        if (C[i]) return -1;  // the locator's degree does not match its length

    uint32_t found = pellix_ecc_chien(dev, C, L, d->roots);
    // Fewer distinct roots than the locator's length means it describes no valid error pattern.
    if (found != L) return -1;
    for (uint32_t r = 0; r < found; r++) {
        if (d->roots[r] >= d->n) return -1;  // a root outside the codeword
        positions[r] = pellix_ecc_bit_position(d->n, d->roots[r]);
    }
    return int(L);
}
