// Software BCH codec: shortened binary BCH codes over GF(2^m), used where the
// controller's ECC engine cannot help (the identity record at the start of
// every erase block, and raw pages of old media written with an 11-bit code).
//
// A codec is built from a parameter block and two lists of stages (encode,
// decode); each stage has initialise/run/release operations, its own state and
// an output buffer that is the next stage's input.
#pragma once
#include <cstddef>
#include <cstdint>

struct soft_ecc;
struct soft_ecc_stage;

// Scheme parameter block. When gen_exps is null the generator polynomial is
// computed as the LCM of the minimal polynomials of alpha^1 .. alpha^2t;
// otherwise gen_exps lists the exponents of g's nonzero terms below n - k
// (the leading term x^(n-k) is implicit).
struct soft_ecc_params {
    uint32_t m;
    uint32_t poly;  // primitive polynomial, bit m set
    uint32_t t;
    uint32_t n;  // codeword bits
    uint32_t k;  // data bits
    uint32_t pad_bits;  // stored form = (n + pad_bits + 7) / 8 bytes
    const uint16_t* gen_exps;
    uint32_t gen_terms;
};

// One stage: run consumes `in` (the previous stage's output, or the caller's
// buffer for the first stage) and leaves its result in st->out. run returns
// 0 (or, for the last decode stage, the number of errors) or -1.
struct soft_ecc_stage_ops {
    const char* name;
    int (*init)(soft_ecc* ecc, soft_ecc_stage* st);
    int (*run)(soft_ecc* ecc, soft_ecc_stage* st, const void* in);
    void (*release)(soft_ecc* ecc, soft_ecc_stage* st);
};

struct soft_ecc_stage {
    const soft_ecc_stage_ops* ops;
    void* state;
    void* out;
    size_t out_bytes;
};

// Output of the root search stage: count (0..t, or -1) and bit positions in
// the stored form (bit p = bit p % 8 of byte p / 8), unused entries 0xFFFF.
struct soft_ecc_errors {
    int32_t count;
    uint16_t pos[64];
};

inline constexpr uint32_t SOFT_ECC_MAX_STAGES = 6;
inline constexpr uint32_t SOFT_ECC_MAX_T = 64;

struct soft_ecc {
    uint32_t m, t, n, k, pad_bits;
    uint32_t field_size;  // 2^m - 1
    uint32_t poly;
    uint32_t shorten;  // 2^m - 1 - n
    uint32_t stored_bytes;  // (n + pad_bits + 7) / 8
    uint32_t data_bytes;  // bytes of the stored form that hold data bits
    bool word_reversed;
    uint16_t* alog;  // alog[i] = alpha^i, i < 2^m - 1
    uint16_t* log;  // log[x], log[0] = 0xFFFF
    uint8_t* gen;  // generator coefficients 0 .. n-k (bit map, one byte per term)
    uint32_t gen_terms;  // nonzero terms below x^(n-k)
    uint8_t* erased_mask;  // XOR mask of the erased-page transform (stored_bytes)
    soft_ecc_stage enc[SOFT_ECC_MAX_STAGES];
    uint32_t enc_count;
    soft_ecc_stage dec[SOFT_ECC_MAX_STAGES];
    uint32_t dec_count;
};

// Stages.
extern const soft_ecc_stage_ops soft_ecc_stage_check_generator;
extern const soft_ecc_stage_ops soft_ecc_stage_erased_transform;
extern const soft_ecc_stage_ops soft_ecc_stage_syndromes;
extern const soft_ecc_stage_ops soft_ecc_stage_packed_syndromes;
extern const soft_ecc_stage_ops soft_ecc_stage_error_locator;
extern const soft_ecc_stage_ops soft_ecc_stage_root_search;

// Built-in stage lists, null-terminated.
extern const soft_ecc_stage_ops* const soft_ecc_encode_stages[];
extern const soft_ecc_stage_ops* const soft_ecc_decode_stages[];
// Decode from packed odd syndromes computed elsewhere.
extern const soft_ecc_stage_ops* const soft_ecc_packed_decode_stages[];

// Built-in schemes.
extern const soft_ecc_params soft_ecc_scheme_channel;  // old media, m = 11
extern const soft_ecc_params soft_ecc_scheme_mac_small;  // identity record, <= 24 data pads
extern const soft_ecc_params soft_ecc_scheme_mac_large;  // identity record, 25..32 data pads

// Returns a codec, or null when the parameters are inconsistent (the
// generator's degree is not n - k, t too large, ...) or memory ran out;
// everything made so far is released.
soft_ecc* soft_ecc_create(const soft_ecc_params* p, const soft_ecc_stage_ops* const* encode,
                          const soft_ecc_stage_ops* const* decode, bool word_reversed);
void soft_ecc_destroy(soft_ecc* ecc);
// The channel code of old media (word-reversed), or null.
soft_ecc* soft_ecc_create_channel();
// The identity-record scheme for a channel with `data_pads` data pads per bank,
// or null when there is none (more than 32).
const soft_ecc_params* soft_ecc_mac_scheme(uint32_t data_pads);

// Encodes stored_bytes bytes in place: bytes holding data bits are input, the
// rest is produced. Returns 0, or -1 when the codec has no encode stages.
int soft_ecc_encode_block(soft_ecc* ecc, uint8_t* block);
// Runs the decode stages over one stored codeword (not modified). Returns the
// number of errors (0..t) with their positions in `out`, or -1 (uncorrectable;
// out->count is -1 and every position 0xFFFF).
int soft_ecc_probe(soft_ecc* ecc, const uint8_t* block, soft_ecc_errors* out);
// Decodes from packed odd syndromes S1, S3, .. S(2t-1), m bits each, least
// significant bit first. Needs a codec made with soft_ecc_packed_decode_stages.
int soft_ecc_probe_syndromes(soft_ecc* ecc, const uint8_t* packed, soft_ecc_errors* out);

// ---- Identity-record page codec -------------------------------------------

// The 8-byte identity record before encoding.
struct pellix_lebmap_mac {
    uint16_t tag;
    uint16_t mode;
    uint32_t pads;  // bits 0-29 the pad mask of bank 0 plane 0
};

// The channel's tag generator pair (see talvex/card_consts.h).
struct pellix_tag_gen {
    uint32_t lcg;
    uint32_t xorshift;
};
void pellix_tag_gen_init(pellix_tag_gen* g);
uint16_t pellix_tag_gen_step(pellix_tag_gen* g);  // one combined 16-bit result
uint16_t pellix_tag_gen_draw(pellix_tag_gen* g);  // a tag: never 0, never 0xFFFF

// Layout of a page that holds identity-record replicas.
struct soft_ecc_layout {
    uint32_t pads;  // replicas = stride
    uint32_t erased_threshold;  // erased replicas needed to call the block erased
};

// Writes the replicated codeword of `rec` into page[0 .. fill_bytes), each
// codeword byte `copies` times in a row, the rest pseudo-random bytes from
// `gen`. Without a codec the 8 record bytes are the codeword. Returns 0, or
// -22 when copies is 0 or the replicas do not fit in fill_bytes.
int soft_ecc_encode(soft_ecc* ecc, const pellix_lebmap_mac* rec, uint8_t* page, uint32_t copies, uint32_t fill_bytes,
                    pellix_tag_gen* gen, bool randomize);
// Decodes the first good replica of `page` (page_bytes long) into `out`.
// Returns 0 (a replica decoded with a tag other than 0xFFFF), -2 (erased,
// only when the OR/AND masks are asked for), or -22.
int soft_ecc_decode(soft_ecc* ecc, const uint8_t* page, uint32_t page_bytes, pellix_lebmap_mac* out,
                    const soft_ecc_layout* layout, bool skip_decoding, bool derandomize, uint32_t* or_mask,
                    uint32_t* and_mask);

// The (p - tag mod p)-th set bit of mask (p its population count), counted
// from bit 0; 24 when total is 25 and bit 24 is set; -1 for count 0 or an
// empty mask.
int soft_ecc_pick_bit(uint32_t count, uint32_t total, uint32_t mask, uint32_t tag);
