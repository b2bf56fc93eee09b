/*
 * Encodes and decodes shortened binary BCH codewords and, on top of that, writes and reads pages
 * of replicated 8-byte identity records. soft_ecc_create builds the field tables, the generator,
 * the stages and the erased-page mask in an order where each step uses what earlier ones made.
 * run_stages then hands each stage's output buffer to the next: encoding adds check bits and
 * applies the mask, decoding removes the mask and goes from syndromes to a locator to bit
 * positions. Those buffers belong to the codec and are overwritten by each call, so one codec must
 * not serve two calls at once.
 */
#include "driver/channel/bch.h"

#include <cerrno>
#include <cstring>

#include "driver/channel/randomizer.h"
#include "driver/platform/services/kvkl_mem.h"
#include "talvex/card_consts.h"

namespace {

// Codec memory comes from the driver's pool (tag VKLV, with the LEB map).
void* bch_alloc(size_t bytes) { return kvkl_zalloc(bytes ? bytes : 1, KVKL_TAG_VALUE); }

void bch_free(void* p) { kvkl_free(p); }

// Bits count from the least significant end of each byte: p = 10 is bit 2 of byte 1. Stored
// blocks, packed syndromes and record bytes share this numbering.
inline bool get_bit(const uint8_t* b, uint32_t p) { return (b[p >> 3] >> (p & 7)) & 1u; }

inline void put_bit(uint8_t* b, uint32_t p, bool v)
{
    if (v)
        b[p >> 3] |= uint8_t(1u << (p & 7));
    else
        b[p >> 3] &= uint8_t(~(1u << (p & 7)));
}

// Stored bit position of codeword coefficient c. Plain order: data bit i
// (coefficient n-k+i) at bit i, check bit j at bit k+j, pad bits last. Word-
// reversed order: the block read as little-endian 64-bit words from the last
// to the first, most significant bit first, is the stream pad bits, c0 .. c(n-1);
// that is the whole block's bits from the highest down.
inline uint32_t coef_pos(const soft_ecc* e, uint32_t c)
{
    uint32_t r = e->n - e->k;
    if (!e->word_reversed) return c >= r ? c - r : e->k + c;
    // With the channel scheme (n 1913, k 1792, 7 pad bits, 240 bytes) coefficient 0 lands on bit
    // 1912, the first data coefficient, 121, on bit 1791, and coefficient 1912 on bit 0. Data thus
    // fills bits 0..1791 in descending order, with check bits and then pad bits above.
    return e->stored_bytes * 8 - 1 - e->pad_bits - c;
}

inline uint16_t gf_mul(const soft_ecc* e, uint16_t a, uint16_t b)
{
    // Zero has no logarithm (log[0] is only a marker), so it must be handled before the table
    // lookup.
    if (!a || !b) return 0;
    return e->alog[(uint32_t(e->log[a]) + e->log[b]) % e->field_size];
}

// b must be nonzero. Adding field_size before subtracting keeps the unsigned exponent from
// wrapping below zero.
inline uint16_t gf_div(const soft_ecc* e, uint16_t a, uint16_t b)
{
    if (!a) return 0;
    return e->alog[(uint32_t(e->log[a]) + e->field_size - e->log[b]) % e->field_size];
}

inline uint16_t gf_pow_alpha(const soft_ecc* e, uint64_t exp) { return e->alog[exp % e->field_size]; }

// ---- stage: check generator ------------------------------------------------

int checkgen_init(soft_ecc* e, soft_ecc_stage* st)
{
    st->out_bytes = e->stored_bytes;
    st->out = bch_alloc(st->out_bytes);
    // One byte per check coefficient. If either allocation fails the other stays in st, and the
    // stage's release frees it.
    st->state = bch_alloc(e->n - e->k + 1);
    return st->out && st->state ? 0 : -1;
}

// Divides the data, shifted up by r places, by the generator; the remainder becomes the check
// bits. With g = 1 + x + x^3, r = 3, k = 4 and only data bit 0 set, the register stays zero until
// the last step, then becomes 1,1,0, giving the codeword 1 + x + x^3. Only data positions of the
// input are read, so its check and pad bits may hold anything.
int checkgen_run(soft_ecc* e, soft_ecc_stage* st, const void* in)
{
    const uint8_t* src = static_cast<const uint8_t*>(in);
    uint8_t* out = static_cast<uint8_t*>(st->out);
    uint8_t* rem = static_cast<uint8_t*>(st->state);
    uint32_t r = e->n - e->k;
    std::memset(out, 0, e->stored_bytes);
    std::memset(rem, 0, r);
    // Shift register over the data bits from the highest index down.
    for (uint32_t i = e->k; i-- > 0;) {
        bool d = get_bit(src, coef_pos(e, r + i));
        put_bit(out, coef_pos(e, r + i), d);
        bool fb = d ^ (rem[r - 1] != 0);
        // Runs downward so that rem[j - 1] still holds its value from before this shift.
        for (uint32_t j = r - 1; j > 0; j--) rem[j] = uint8_t(rem[j - 1] ^ (fb ? e->gen[j] : 0));
        rem[0] = fb ? e->gen[0] : 0;
    }
    // Pad positions are not written here and keep the zero from the memset, which the erased-page
    // mask counts on.
    for (uint32_t j = 0; j < r; j++) put_bit(out, coef_pos(e, j), rem[j] != 0);
    return 0;
}

void generic_release(soft_ecc*, soft_ecc_stage* st)
{
    bch_free(st->out);
    bch_free(st->state);
    st->out = nullptr;
    st->state = nullptr;
}

// ---- stage: erased-page transform (its own inverse) -------------------------

int erased_init(soft_ecc* e, soft_ecc_stage* st)
{
    st->out_bytes = e->stored_bytes;
    st->out = bch_alloc(st->out_bytes);
    return st->out ? 0 : -1;
}

int erased_run(soft_ecc* e, soft_ecc_stage* st, const void* in)
{
    const uint8_t* src = static_cast<const uint8_t*>(in);
    uint8_t* out = static_cast<uint8_t*>(st->out);
    // The mask is read here and not in init because soft_ecc_create fills it only after the stages
    // are initialised.
    for (uint32_t i = 0; i < e->stored_bytes; i++) out[i] = uint8_t(src[i] ^ e->erased_mask[i]);
    return 0;
}

// ---- stage: syndromes --------------------------------------------------------

int synd_init(soft_ecc* e, soft_ecc_stage* st)
{
    // Slot i holds syndrome i, for i = 1 .. 2t; slot 0 is unused and spares the locator stage an
    // index shift.
    st->out_bytes = (2 * e->t + 1) * sizeof(uint16_t);
    st->out = bch_alloc(st->out_bytes);
    return st->out ? 0 : -1;
}

// The stored form's contribution to each odd syndrome, one table of 16 sums
// per nibble: decoding a block then costs t x (nibbles) lookups rather than
// t steps per codeword bit (identity records are decoded for every erase
// block at channel start).
int synd_table_init(soft_ecc* e, soft_ecc_stage* st)
{
    if (synd_init(e, st)) return -1;
    const uint32_t nibbles = e->stored_bytes * 2;
    // For the channel scheme this is 11 x 480 x 16 entries of 2 bytes, 168960 bytes. The entries
    // are built up by XOR without being cleared first, so the pool memory has to arrive zeroed.
    auto* tab = static_cast<uint16_t*>(bch_alloc(size_t(e->t) * nibbles * 16 * sizeof(uint16_t)));
    if (!tab) return -1;
    st->state = tab;
    for (uint32_t q = 0; q < e->t; q++) {
        const uint64_t i = 2 * q + 1;
        for (uint32_t c = 0; c < e->n; c++) {
            const uint32_t pos = coef_pos(e, c);
            const uint16_t a = gf_pow_alpha(e, i * c);
            // The coefficient adds alpha^(i*c) to the 8 of 16 entries whose index has its bit set:
            // stored bit 5 is bit 1 of nibble 1, so entries 2, 3, 6, 7, 10, 11, 14 and 15 change.
            // Pad bits get no contribution, so flipped pad bits do not affect decoding.
            uint16_t* row = tab + (size_t(q) * nibbles + pos / 4) * 16;
            for (uint32_t v = 0; v < 16; v++)
                if (v & (1u << (pos & 3))) row[v] ^= a;
        }
    }
    return 0;
}

void even_syndromes(const soft_ecc* e, uint16_t* s)
{
    // In a binary code S(2i) is the square of S(i), so only odd syndromes need computing. The
    // ascending order matters: S4 is made from S2, which this loop has just made from S1.
    for (uint32_t i = 1; i <= e->t; i++) s[2 * i] = gf_mul(e, s[i], s[i]);
}

int synd_run(soft_ecc* e, soft_ecc_stage* st, const void* in)
{
    const uint8_t* src = static_cast<const uint8_t*>(in);
    uint16_t* s = static_cast<uint16_t*>(st->out);
    const uint16_t* tab = static_cast<const uint16_t*>(st->state);
    const uint32_t nibbles = e->stored_bytes * 2;
    std::memset(s, 0, st->out_bytes);
    for (uint32_t q = 0; q < e->t; q++) {
        const uint16_t* row = tab + size_t(q) * nibbles * 16;
        uint16_t acc = 0;
        // The low nibble of each byte comes first, matching the pos / 4 numbering used when the
        // table was filled.
        for (uint32_t j = 0; j < nibbles; j++, row += 16) acc ^= row[(src[j >> 1] >> ((j & 1) * 4)) & 15u];
        s[2 * q + 1] = acc;
    }
    even_syndromes(e, s);
    return 0;
}

int packed_synd_run(soft_ecc* e, soft_ecc_stage* st, const void* in)
{
    const uint8_t* src = static_cast<const uint8_t*>(in);
    uint16_t* s = static_cast<uint16_t*>(st->out);
    std::memset(s, 0, st->out_bytes);
    for (uint32_t q = 0; q < e->t; q++) {
        uint16_t v = 0;
        // With m = 11, S1 sits in bits 0..10 and S3 in bits 11..21, regardless of byte boundaries.
        for (uint32_t b = 0; b < e->m; b++) v = uint16_t(v | (get_bit(src, q * e->m + b) << b));
        s[2 * q + 1] = v;
    }
    even_syndromes(e, s);
    return 0;
}

// ---- stage: error locator (Berlekamp-Massey) ---------------------------------

struct locator {
    // Number of errors the locator accounts for. c[i] is the coefficient of x^i, and c[0] stays 1
    // because corrections are added at least one place higher.
    int32_t degree;
    uint16_t c[2 * SOFT_ECC_MAX_T + 2];
};

int locator_init(soft_ecc* e, soft_ecc_stage* st)
{
    st->out_bytes = sizeof(locator);
    st->out = bch_alloc(st->out_bytes);
    st->state = bch_alloc(2 * sizeof(locator));  // B and a scratch copy
    (void)e;
    return st->out && st->state ? 0 : -1;
}

// Finds the shortest recurrence that produces the syndromes; its coefficients form the error
// locator. For one error at coefficient j, S1 = alpha^j and S2 = alpha^(2j): the first step sees
// discrepancy S1 and sets the locator to 1 + S1 x with L = 1, and the second computes S2 + S1 * S1
// = 0 and changes nothing. All-zero syndromes leave the locator at 1 with degree 0.
int locator_run(soft_ecc* e, soft_ecc_stage* st, const void* in)
{
    const uint16_t* s = static_cast<const uint16_t*>(in);
    locator* loc = static_cast<locator*>(st->out);
    locator* bl = static_cast<locator*>(st->state);
    locator* tmp = bl + 1;
    const uint32_t len = 2 * e->t + 2;
    std::memset(loc, 0, sizeof(*loc));
    std::memset(bl, 0, 2 * sizeof(locator));
    loc->c[0] = 1;
    bl->c[0] = 1;
    uint32_t L = 0, shift = 1;
    uint16_t b = 1;
    for (uint32_t r = 0; r < 2 * e->t; r++) {
        uint16_t d = s[r + 1];
        // L never exceeds r at this point, so the index r + 1 - i stays at 1 or above.
        for (uint32_t i = 1; i <= L; i++) d ^= gf_mul(e, loc->c[i], s[r + 1 - i]);
        if (!d) {
            shift++;
            continue;
        }
        // b cannot be zero: it starts at 1 and is replaced only by a discrepancy that passed the
        // test above.
        uint16_t coef = gf_div(e, d, b);
        if (2 * L <= r) {
            // The recurrence has to grow here. The locator from before the correction is saved
            // first, since it becomes the base for later corrections, together with its
            // discrepancy b.
            std::memcpy(tmp->c, loc->c, sizeof(loc->c));
            for (uint32_t i = 0; i + shift < len; i++) loc->c[i + shift] ^= gf_mul(e, coef, bl->c[i]);
            L = r + 1 - L;
            std::memcpy(bl->c, tmp->c, sizeof(tmp->c));
            b = d;
            shift = 1;
        } else {
            for (uint32_t i = 0; i + shift < len; i++) loc->c[i + shift] ^= gf_mul(e, coef, bl->c[i]);
            shift++;
        }
        // More than t errors cannot be located, so the search stops and the stage fails, which
        // ends the decode.
        if (L > e->t) break;
    }
    loc->degree = int32_t(L);
    return L > e->t ? -1 : 0;
}

// ---- stage: root search (Chien) ---------------------------------------------

int roots_init(soft_ecc* e, soft_ecc_stage* st)
{
    st->out_bytes = sizeof(soft_ecc_errors);
    st->out = bch_alloc(st->out_bytes);
    (void)e;
    return st->out ? 0 : -1;
}

int roots_run(soft_ecc* e, soft_ecc_stage* st, const void* in)
{
    const locator* loc = static_cast<const locator*>(in);
    soft_ecc_errors* out = static_cast<soft_ecc_errors*>(st->out);
    // The result is set to failure up front, so the early return below leaves a consistent record.
    out->count = -1;
    std::memset(out->pos, 0xFF, sizeof(out->pos));
    uint32_t L = uint32_t(loc->degree);
    if (L > e->t) return -1;
    // A constant non-zero locator has no roots: no errors, nothing to search.
    if (L == 0 && loc->c[0]) {
        out->count = 0;
        return 0;
    }
    uint32_t found = 0;
    // An error at coefficient j makes alpha^-j a root; only the positions of
    // the shortened code are searched, so roots beyond it count as missing.
    for (uint32_t j = 0; j < e->n && found <= L; j++) {
        // Exponent of alpha^-j: in a field of size 2047, j = 5 gives 2042, and the outer modulo
        // turns j = 0 into 0 instead of 2047.
        uint32_t x = (e->field_size - j % e->field_size) % e->field_size;
        uint16_t v = loc->c[0];
        for (uint32_t i = 1; i <= L; i++) v ^= gf_mul(e, loc->c[i], gf_pow_alpha(e, uint64_t(x) * i));
        if (v) continue;
        // Coefficient numbers become stored bit positions here, so callers can flip bits without
        // knowing the layout.
        if (found < L) out->pos[found] = uint16_t(coef_pos(e, j));
        found++;
    }
    // Fewer roots than the degree means that the syndromes fit no pattern of up to t errors inside
    // the shortened code. Positions found so far are wiped so that a partial list is never used.
    if (found != L) {
        std::memset(out->pos, 0xFF, sizeof(out->pos));
        return -1;
    }
    out->count = int32_t(L);
    return int(L);
}

// ---- generator polynomial ---------------------------------------------------

// g = product of (x - alpha^e) over the union of the cyclotomic cosets of
// 1 .. 2t: the LCM of their minimal polynomials. Coefficients end up in GF(2).
int build_generator(soft_ecc* e)
{
    const uint32_t N = e->field_size;
    uint8_t* in_set = static_cast<uint8_t*>(bch_alloc(N));
    uint16_t* g = static_cast<uint16_t*>(bch_alloc((N + 1) * sizeof(uint16_t)));
    int rc = -1;
    if (!in_set || !g) goto out;
    // Marks the exponents of all roots by doubling until the start returns. For N = 7 and t = 1
    // both i = 1 and i = 2 mark {1, 2, 4}, so g has degree 3; the set keeps shared roots from
    // being multiplied in twice. in_set must come zeroed from the pool.
    for (uint32_t i = 1; i <= 2 * e->t; i++) {
        uint32_t x = i % N;
        do {
            in_set[x] = 1;
            x = (x * 2) % N;
        } while (x != i % N);
    }
    {
        uint32_t deg = 0;
        g[0] = 1;
        for (uint32_t x = 0; x < N; x++) {
            if (!in_set[x]) continue;
            uint16_t root = e->alog[x];
            // g *= (x + root)
            g[deg + 1] = 0;
            // Runs from the top down because g[i - 1] must still be the coefficient from before
            // this multiplication.
            for (uint32_t i = deg + 1; i > 0; i--) g[i] = uint16_t(g[i - 1] ^ gf_mul(e, g[i], root));
            g[0] = gf_mul(e, g[0], root);
            deg++;
        }
        // The degree is the number of check bits, so a scheme whose n - k disagrees is refused.
        // The channel scheme has 11 cosets of 11 exponents, giving 121 = 1913 - 1792.
        if (deg != e->n - e->k) goto out;
        // The codec owns this array from here on, so a later failure leaves it for
        // soft_ecc_destroy; only the scratch arrays are freed below.
        e->gen = static_cast<uint8_t*>(bch_alloc(deg + 1));
        if (!e->gen) goto out;
        e->gen_terms = 0;
        for (uint32_t i = 0; i <= deg; i++) {
            if (g[i] > 1) goto out;  // not binary: cannot happen for a primitive polynomial
            e->gen[i] = uint8_t(g[i]);
            if (i < deg && g[i]) e->gen_terms++;
        }
    }
    rc = 0;
out:
    bch_free(in_set);
    bch_free(g);
    return rc;
}

int build_field(soft_ecc* e)
{
    const uint32_t N = e->field_size;
    e->alog = static_cast<uint16_t*>(bch_alloc(N * sizeof(uint16_t)));
    e->log = static_cast<uint16_t*>(bch_alloc((N + 1) * sizeof(uint16_t)));
    if (!e->alog || !e->log) return -1;
    // 0xFFFF marks elements not reached yet. It cannot be a real logarithm, since m is at most 15
    // and exponents stay below 32767.
    for (uint32_t i = 0; i <= N; i++) e->log[i] = 0xFFFF;
    uint32_t x = 1;
    // Multiplies by alpha at each step, reducing by the polynomial when bit m appears. For m = 3
    // and poly 0xB the sequence is 1, 2, 4, 3, 6, 7, 5 and then 1 again, so each nonzero element
    // is visited once.
    for (uint32_t i = 0; i < N; i++) {
        if (e->log[x] != 0xFFFF) return -1;  // the polynomial is not primitive
        e->alog[i] = uint16_t(x);
        e->log[x] = uint16_t(i);
        x <<= 1;
        if (x & (1u << e->m)) x ^= e->poly;
    }
    return x == 1 ? 0 : -1;
}

int init_stages(soft_ecc* e, const soft_ecc_stage_ops* const* list, soft_ecc_stage* st, uint32_t* count)
{
    *count = 0;
    if (!list) return 0;
    for (uint32_t i = 0; list[i]; i++) {
        if (i >= SOFT_ECC_MAX_STAGES) return -1;
        // The stage is counted before its init runs, so soft_ecc_destroy also releases a stage
        // whose init failed halfway.
        st[i].ops = list[i];
        (*count)++;
        if (list[i]->init && list[i]->init(e, &st[i]) < 0) return -1;
    }
    return 0;
}

int run_stages(soft_ecc* e, soft_ecc_stage* st, uint32_t count, const void* in)
{
    // An empty list yields -1. Otherwise the result of the last stage is returned, which is how
    // the error count from the root search reaches the caller.
    int rc = -1;
    for (uint32_t i = 0; i < count; i++) {
        rc = st[i].ops->run(e, &st[i], in);
        if (rc < 0) return -1;
        in = st[i].out;
    }
    return rc;
}

}  // namespace

const soft_ecc_stage_ops soft_ecc_stage_check_generator = {"check generator", checkgen_init, checkgen_run,
                                                           generic_release};
const soft_ecc_stage_ops soft_ecc_stage_erased_transform = {"erased-page transform", erased_init, erased_run,
                                                            generic_release};
const soft_ecc_stage_ops soft_ecc_stage_syndromes = {"syndromes", synd_table_init, synd_run, generic_release};
// Takes the plain init without the lookup table, because the syndromes arrive ready-made and no
// stored bits are summed.
const soft_ecc_stage_ops soft_ecc_stage_packed_syndromes = {"packed syndromes", synd_init, packed_synd_run,
                                                            generic_release};
const soft_ecc_stage_ops soft_ecc_stage_error_locator = {"error locator", locator_init, locator_run, generic_release};
const soft_ecc_stage_ops soft_ecc_stage_root_search = {"root search", roots_init, roots_run, generic_release};

// The mask goes on after the check bits are computed, so decoding has to take it off first, before
// the syndromes.
const soft_ecc_stage_ops* const soft_ecc_encode_stages[] = {&soft_ecc_stage_check_generator,
                                                            &soft_ecc_stage_erased_transform, nullptr};
const soft_ecc_stage_ops* const soft_ecc_decode_stages[] = {&soft_ecc_stage_erased_transform, &soft_ecc_stage_syndromes,
                                                            &soft_ecc_stage_error_locator, &soft_ecc_stage_root_search,
                                                            nullptr};
const soft_ecc_stage_ops* const soft_ecc_packed_decode_stages[] = {
    &soft_ecc_stage_packed_syndromes, &soft_ecc_stage_error_locator, &soft_ecc_stage_root_search, nullptr};

// 1792 data bits are 224 bytes; 121 check bits and 7 pad bits bring the stored block to 240 bytes.
// The null exponent list makes soft_ecc_create compute the generator.
const soft_ecc_params soft_ecc_scheme_channel = {11, 0x805, 11, 1913, 1792, 7, nullptr, 0};
const soft_ecc_params soft_ecc_scheme_mac_small = {talvex::card::mac_small_m,
                                                   talvex::card::mac_small_poly,
                                                   talvex::card::mac_small_t,
                                                   talvex::card::mac_small_n,
                                                   talvex::card::mac_small_k,
                                                   talvex::card::mac_small_pad_bits,
                                                   nullptr,
                                                   0};
const soft_ecc_params soft_ecc_scheme_mac_large = {talvex::card::mac_large_m,
                                                   talvex::card::mac_large_poly,
                                                   talvex::card::mac_large_t,
                                                   talvex::card::mac_large_n,
                                                   talvex::card::mac_large_k,
                                                   talvex::card::mac_large_pad_bits,
                                                   nullptr,
                                                   0};

// Also cleans up codecs that soft_ecc_create gave up on, so it relies on the struct having started
// zeroed: counts cover only stages that were reached. Stages go first, while the codec passed to
// their release is still intact.
void soft_ecc_destroy(soft_ecc* e)
{
    if (!e) return;
    for (uint32_t i = 0; i < e->enc_count; i++)
        if (e->enc[i].ops->release) e->enc[i].ops->release(e, &e->enc[i]);
    for (uint32_t i = 0; i < e->dec_count; i++)
        if (e->dec[i].ops->release) e->dec[i].ops->release(e, &e->dec[i]);
    bch_free(e->alog);
    bch_free(e->log);
    bch_free(e->gen);
    bch_free(e->erased_mask);
    bch_free(e);
}

soft_ecc* soft_ecc_create(const soft_ecc_params* p, const soft_ecc_stage_ops* const* encode,
                          const soft_ecc_stage_ops* const* decode, bool word_reversed)
{
    // m up to 15 lets field elements fit in 16 bits and keeps logarithms apart from the 0xFFFF
    // marker; t is bounded by the position array and the locator size.
    if (!p || p->m < 3 || p->m > 15 || !(p->poly >> p->m & 1u) || p->t == 0 || p->t > SOFT_ECC_MAX_T) return nullptr;
    if (p->k == 0 || p->n <= p->k || p->n > (1u << p->m) - 1 || p->n > 0xFFFF) return nullptr;
    soft_ecc* e = static_cast<soft_ecc*>(bch_alloc(sizeof(soft_ecc)));
    if (!e) return nullptr;
    e->m = p->m;
    e->t = p->t;
    e->n = p->n;
    e->k = p->k;
    e->pad_bits = p->pad_bits;
    e->poly = p->poly;
    e->field_size = (1u << p->m) - 1;
    e->shorten = e->field_size - p->n;
    e->stored_bytes = (p->n + p->pad_bits + 7) / 8;
    e->data_bytes = (p->k + 7) / 8;
    e->word_reversed = word_reversed;
    if (build_field(e) < 0) goto fail;
    if (p->gen_exps) {
        uint32_t r = p->n - p->k;
        e->gen = static_cast<uint8_t*>(bch_alloc(r + 1));
        if (!e->gen) goto fail;
        e->gen[r] = 1;
        for (uint32_t i = 0; i < p->gen_terms; i++) {
            // Only terms below the leading one may be listed; a larger exponent would write past
            // the r + 1 entries or repeat the implicit term.
            if (p->gen_exps[i] >= r) goto fail;
            e->gen[p->gen_exps[i]] = 1;
        }
        e->gen_terms = p->gen_terms;
    } else if (build_generator(e) < 0) {
        goto fail;
    }
    // Must follow the field tables, because the syndrome stage builds its own table from them
    // during init.
    if (init_stages(e, encode, e->enc, &e->enc_count) < 0 || init_stages(e, decode, e->dec, &e->dec_count) < 0)
        goto fail;
    // Erased-page transform: complement of the check and pad bits of the
    // all-ones data block's codeword, so an all-ones page is a codeword.
    e->erased_mask = static_cast<uint8_t*>(bch_alloc(e->stored_bytes));
    if (!e->erased_mask) goto fail;
    {
        uint8_t* ones = static_cast<uint8_t*>(bch_alloc(e->stored_bytes));
        soft_ecc_stage st{};
        // Runs the check generator on a private stage, so the mask can be built whichever stage
        // lists were passed, including a decode-only codec.
        int rc = ones ? checkgen_init(e, &st) : -1;
        if (rc == 0) {
            std::memset(ones, 0xFF, e->stored_bytes);
            checkgen_run(e, &st, ones);
            const uint8_t* cw = static_cast<const uint8_t*>(st.out);
            uint32_t r = e->n - e->k;
            for (uint32_t p2 = 0; p2 < e->stored_bytes * 8; p2++) {
                bool is_data = false;
                // A stored bit is data when it holds a data coefficient.
                if (!e->word_reversed)
                    is_data = p2 < e->k;
                else
                    is_data = p2 < e->stored_bytes * 8 - e->pad_bits - r;
                // Where the all-ones codeword has check bit 0 the mask has 1, and the reverse, so
                // masking turns each such bit into 1. Pad bits are 0 in the codeword and are
                // therefore stored as 1. Data bits keep mask 0, so they are stored unchanged.
                if (!is_data) put_bit(e->erased_mask, p2, !get_bit(cw, p2));
            }
        }
        generic_release(e, &st);
        bch_free(ones);
        if (rc < 0) goto fail;
    }
    return e;
fail:
    soft_ecc_destroy(e);
    return nullptr;
}

soft_ecc* soft_ecc_create_channel()
{
    return soft_ecc_create(&soft_ecc_scheme_channel, soft_ecc_encode_stages, soft_ecc_decode_stages, true);
}

const soft_ecc_params* soft_ecc_mac_scheme(uint32_t data_pads)
{
    // The small scheme is tested first, so it is used wherever it covers the pad count.
    if (data_pads <= talvex::card::mac_small_scheme_max_data_pads) return &soft_ecc_scheme_mac_small;
    if (data_pads <= talvex::card::mac_large_scheme_max_data_pads) return &soft_ecc_scheme_mac_large;
    return nullptr;
}

int soft_ecc_encode_block(soft_ecc* e, uint8_t* block)
{
    if (!e || !e->enc_count) return -1;
    // The stages write to their own buffers, so the caller's block is left as it was if one of
    // them fails.
    if (run_stages(e, e->enc, e->enc_count, block) < 0) return -1;
    std::memcpy(block, e->enc[e->enc_count - 1].out, e->stored_bytes);
    return 0;
}

static int probe_common(soft_ecc* e, const void* in, soft_ecc_errors* out)
{
    soft_ecc_errors dummy;
    if (!out) out = &dummy;
    // Failure is the default result; only a completed run replaces it. A null out is redirected to
    // a local so callers may ask for the count alone.
    out->count = -1;
    std::memset(out->pos, 0xFF, sizeof(out->pos));
    if (!e || !e->dec_count) return -1;
    int rc = run_stages(e, e->dec, e->dec_count, in);
    const soft_ecc_stage& last = e->dec[e->dec_count - 1];
    if (rc >= 0 && last.ops == &soft_ecc_stage_root_search)
        std::memcpy(out, last.out, sizeof(*out));
    else if (rc >= 0)
        out->count = rc;
    return rc < 0 ? -1 : rc;
}

int soft_ecc_probe(soft_ecc* e, const uint8_t* block, soft_ecc_errors* out) { return probe_common(e, block, out); }

// Runs the same path as soft_ecc_probe. What the input means is decided by the codec's first
// decode stage, so this codec must have been created with the packed list.
int soft_ecc_probe_syndromes(soft_ecc* e, const uint8_t* packed, soft_ecc_errors* out)
{
    return probe_common(e, packed, out);
}

// ---- identity-record page codec ---------------------------------------------

void pellix_tag_gen_init(pellix_tag_gen* g)
{
    g->lcg = talvex::card::tag_lcg_seed;
    g->xorshift = talvex::card::tag_xorshift_seed;
}

uint16_t pellix_tag_gen_step(pellix_tag_gen* g)
{
    // Both generators advance on each call, and the result mixes the upper half of one with the
    // lower half of the other. A zero xorshift state would stay zero for good, so its seed must be
    // nonzero.
    g->lcg = g->lcg * talvex::card::tag_lcg_multiplier + talvex::card::tag_lcg_increment;
    uint32_t x = g->xorshift;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    g->xorshift = x;
    return uint16_t((g->lcg >> 16) ^ (x & 0xFFFFu));
}

// Redraws until the tag is usable: soft_ecc_decode reads 0xFFFF as erased. Rejected values still
// advance both generators.
uint16_t pellix_tag_gen_draw(pellix_tag_gen* g)
{
    uint16_t tag;
    do tag = pellix_tag_gen_step(g);
    while (tag == 0 || tag == 0xFFFF);
    return tag;
}

namespace {

// Two bytes of tag, two of mode and four of pads; a codec is accepted for records only when its k
// is 64.
constexpr uint32_t kMacBytes = 8;

// Stores every field low byte first whatever the host order: tag 0x1234 gives bytes 0x34, 0x12.
// soft_ecc_decode reassembles them the same way.
void mac_pack(const pellix_lebmap_mac* rec, uint8_t* d)
{
    d[0] = uint8_t(rec->tag);
    d[1] = uint8_t(rec->tag >> 8);
    d[2] = uint8_t(rec->mode);
    d[3] = uint8_t(rec->mode >> 8);
    for (unsigned i = 0; i < 4; i++) d[4 + i] = uint8_t(rec->pads >> (8 * i));
}

uint32_t codeword_bytes(const soft_ecc* e) { return e ? e->stored_bytes : kMacBytes; }

}  // namespace

int soft_ecc_encode(soft_ecc* e, const pellix_lebmap_mac* rec, uint8_t* page, uint32_t copies, uint32_t fill_bytes,
                    pellix_tag_gen* gen, bool randomize)
{
    if (!rec || !page || copies == 0 || (e && e->k != kMacBytes * 8)) return -EINVAL;
    const uint32_t cwlen = codeword_bytes(e);
    // Widened to 64 bits so that a large copies value cannot wrap and pass the test.
    if (uint64_t(cwlen) * copies > fill_bytes) return -EINVAL;
    uint8_t data[kMacBytes];
    mac_pack(rec, data);
    // The tag itself stays unrandomized, because the decoder must read it first to pass the same
    // value to pellix_randomize.
    if (randomize) pellix_randomize(data + 2, rec->tag);
    uint8_t cw[SOFT_ECC_MAX_T * 16 + 64];
    if (e) {
        if (e->stored_bytes > sizeof(cw)) return -EINVAL;
        std::memset(cw, 0, e->stored_bytes);
        uint32_t r = e->n - e->k;
        // Places record bit i at the stored position of data coefficient r + i, so one record
        // works with both bit layouts. Check bits are left zero for the encoder to produce.
        for (uint32_t i = 0; i < e->k; i++) put_bit(cw, coef_pos(e, r + i), get_bit(data, i));
        if (soft_ecc_encode_block(e, cw) < 0) return -EINVAL;
    } else {
        std::memcpy(cw, data, kMacBytes);
    }
    // Byte j of copy c goes to page[j * copies + c]: with 4 copies, byte 2 fills page[8..11]. The
    // decoder must be given the same number as layout->pads. Nothing is written to the page before
    // this point, so errors leave it unchanged.
    uint32_t at = 0;
    for (uint32_t j = 0; j < cwlen; j++)
        for (uint32_t c = 0; c < copies; c++) page[at++] = cw[j];
    // Each filler byte uses one generator step, so the tags drawn later depend on how much was
    // filled. Without a generator the filler is zero.
    for (; at < fill_bytes; at++) page[at] = gen ? uint8_t(pellix_tag_gen_step(gen)) : 0;
    return 0;
}

int soft_ecc_decode(soft_ecc* e, const uint8_t* page, uint32_t page_bytes, pellix_lebmap_mac* out,
                    const soft_ecc_layout* layout, bool skip_decoding, bool derandomize, uint32_t* or_mask,
                    uint32_t* and_mask)
{
    if (!page || !out || !layout || layout->pads == 0 || (e && e->k != kMacBytes * 8)) return -EINVAL;
    const uint32_t s = layout->pads;
    const uint32_t cwlen = codeword_bytes(e);
    if (uint64_t(cwlen) * s > page_bytes) return -EINVAL;
    uint32_t erased = 0;
    uint8_t cw[SOFT_ECC_MAX_T * 16 + 64];
    if (cwlen > sizeof(cw)) return -EINVAL;
    // Tries the replicas in turn and returns the first usable one, without comparing it with the
    // rest. All-zero and uncorrectable replicas are passed over without counting as erased.
    for (uint32_t c = 0; c < s; c++) {
        bool any = false, ones = true;
        for (uint32_t j = 0; j < cwlen; j++) {
            cw[j] = page[c + j * s];
            any |= cw[j] != 0;
            ones &= cw[j] == 0xFF;
        }
        if (!any) continue;
        // Erased flash: the erased-page transform makes it a codeword without
        // errors whose tag is all ones, so it counts as erased undecoded.
        if (ones) {
            erased++;
            continue;
        }
        if (e && !skip_decoding) {
            soft_ecc_errors errs;
            if (soft_ecc_probe(e, cw, &errs) < 0) continue;
            // Positions refer to stored bits, so corrections apply directly to the block as read,
            // with the mask still on it.
            for (int32_t i = 0; i < errs.count; i++) put_bit(cw, errs.pos[i], !get_bit(cw, errs.pos[i]));
        }
        uint8_t data[kMacBytes] = {};
        if (e) {
            uint32_t r = e->n - e->k;
            // Reads data straight from the stored form; the erased-page mask never covers data
            // bits, so there is nothing to undo. This is also why skip_decoding can still yield a
            // record.
            for (uint32_t i = 0; i < e->k; i++) put_bit(data, i, get_bit(cw, coef_pos(e, r + i)));
        } else {
            std::memcpy(data, cw, kMacBytes);
        }
        bool nonzero = false;
        for (uint8_t b : data) nonzero |= b != 0;
        if (!nonzero) continue;
        uint16_t tag = uint16_t(data[0] | data[1] << 8);
        // Catches erased replicas that were not entirely 0xFF as read, for instance with a few
        // flipped bits that decoding corrected.
        if (tag == 0xFFFF) {
            erased++;
            continue;
        }
        if (derandomize) pellix_randomize(data + 2, tag);
        out->tag = tag;
        out->mode = uint16_t(data[2] | data[3] << 8);
        out->pads = uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 | uint32_t(data[7]) << 24;
        // Merges the 30 pad bits into the caller's running values, so a sweep should start with OR
        // = 0 and AND all ones. Records with pads 0110 and 0011 leave OR 0111 and AND 0010.
        if (or_mask) *or_mask |= out->pads & 0x3FFFFFFFu;
        if (and_mask) *and_mask &= out->pads & 0x3FFFFFFFu;
        return 0;
    }
    // Reached when no replica gave a record. Too few erased ones means unreadable, not blank; a
    // threshold of 0 accepts any such page as erased.
    if (erased < layout->erased_threshold) return -EINVAL;
    out->tag = 0xFFFF;
    out->mode = 0xFFFF;
    out->pads = 0xFFFFFFFFu;
    // Without either mask an erased page also returns 0, so such callers must check the tag for
    // 0xFFFF. The masks themselves are left untouched.
    return (or_mask || and_mask) ? -ENOENT : 0;
}

int soft_ecc_pick_bit(uint32_t count, uint32_t total, uint32_t mask, uint32_t tag)
{
    if (count == 0) return -1;
    if (total == 25 && (mask >> 24 & 1u)) return 24;
    uint32_t p = uint32_t(__builtin_popcount(mask));
    if (p == 0) return -1;
    // For mask 10110 (bits 1, 2 and 4) p is 3; tag 7 gives want = 3 - 1 = 2 and picks bit 2, while
    // tag 6 gives want = 3 and picks bit 4. Since want is never 0 or above p, the loop finds its
    // bit.
    uint32_t want = p - tag % p;  // 1 .. p
    for (int bit = 0; bit < 32; bit++) {
        if (!(mask >> bit & 1u)) continue;
        if (--want == 0) return bit;
    }
    return -1;
}
