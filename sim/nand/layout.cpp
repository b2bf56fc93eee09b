#include "sim/nand/layout.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace talvex::sim::nand {

std::vector<uint8_t> raw_from_payload(const NandConfig& cfg, const uint8_t* payload, size_t bytes)
{
    std::vector<uint8_t> raw;
    raw_from_payload(cfg, payload, bytes, raw);
    return raw;
}

void raw_from_payload(const NandConfig& cfg, const uint8_t* payload, size_t bytes, std::vector<uint8_t>& raw)
{
    uint32_t cs = cfg.chunk_bytes(), rc = cfg.raw_chunk_bytes();
    raw.resize(bytes / cs * rc);
    for (size_t c = 0, o = 0; c + cs <= bytes; c += cs, o += rc) {
        std::memcpy(raw.data() + o, payload + c, cs);
        std::memset(raw.data() + o + cs, 0, rc - cs);
    }
}

void gather(const PadView* src, uint32_t d, uint64_t o, uint32_t len, uint8_t* out)
{
    if (d == 0 || len == 0) return;
    uint64_t row = o / d;
    size_t i = 0;
    for (uint32_t p = static_cast<uint32_t>(o % d); p < d && i < len; p++) out[i++] = *src[p].at(row);
    for (row++; i < len; row++)
        for (uint32_t p = 0; p < d && i < len; p++) out[i++] = *src[p].at(row);
}

namespace {

uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint8_t byte_parity(const uint8_t* row, uint32_t d)
{
    uint8_t v = 0;
    for (uint32_t k = 0; k < d; k++) v ^= row[k];
    return v;
}

// A row of D bytes as whole 64-bit words, its last part word read whole and
// masked: the row length known at compile time lets the loop unroll. Rows
// whose last word would read past the stream take the byte loop.
template <uint32_t D>
void row_parity_of(const uint8_t* stream, uint32_t rows, uint8_t* out)
{
    constexpr uint32_t words = D / 8, tail = D % 8;
    constexpr uint64_t mask = tail ? ~0ull >> (64 - 8 * tail) : 0;
    const uint64_t total = uint64_t(rows) * D;
    uint64_t fast = rows;
    if (tail) fast = total >= 8ull * words + 8 ? (total - 8ull * words - 8) / D + 1 : 0;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(fast, rows));
    uint32_t x = 0;
    for (; x < n; x++) {
        const uint8_t* row = stream + size_t(x) * D;
        uint64_t w = 0;
        for (uint32_t k = 0; k < words; k++) w ^= load64(row + 8 * k);
        if constexpr (tail != 0) w ^= load64(row + 8 * words) & mask;
        w ^= w >> 32;
        w ^= w >> 16;
        w ^= w >> 8;
        out[x] = uint8_t(w);
    }
    for (; x < rows; x++) out[x] = byte_parity(stream + size_t(x) * D, D);
}

template <uint32_t... Ds>
bool row_parity_fixed(std::integer_sequence<uint32_t, Ds...>, const uint8_t* stream, uint32_t d, uint32_t rows,
                      uint8_t* out)
{
    return ((d == Ds + 1 ? (row_parity_of<Ds + 1>(stream, rows, out), true) : false) || ...);
}

}  // namespace

void row_parity(const uint8_t* stream, uint32_t d, uint32_t rows, uint8_t* out)
{
    // A bank has at most 32 pads: every row length it can have is unrolled.
    if (row_parity_fixed(std::make_integer_sequence<uint32_t, 32>{}, stream, d, rows, out)) return;
    for (uint32_t x = 0; x < rows; x++) out[x] = byte_parity(stream + size_t(x) * d, d);
}

void row_parity(const ChunkedRaw& stream, uint64_t at, uint32_t d, uint32_t rows, uint8_t* out)
{
    if (d == 0 || rows == 0) return;
    std::memset(out, 0, rows);
    // Check bytes are zeros and leave a row's XOR as it is: each payload
    // piece gives its whole rows in place and the bytes of the rows it
    // shares with the next piece one by one.
    uint64_t pos = 0;  // from the first row's start
    stream.pieces(at, uint64_t(rows) * d, [&](const uint8_t* data, uint64_t len) {
        const uint64_t end = pos + len;
        if (data) {
            // The bytes up to the first row boundary, the whole rows, the rest.
            uint64_t row = pos / d, x = pos;
            auto part = [&](uint64_t to) {  // bytes [x, to) of one row
                uint8_t v = 0;
                for (; x < to; x++) v ^= data[x - pos];
                out[row] ^= v;
            };
            if (x % d) {
                part(std::min<uint64_t>(end, (row + 1) * d));
                row++;
            }
            const uint64_t whole = (end - x) / d;
            if (whole) {
                row_parity(data + (x - pos), d, static_cast<uint32_t>(whole), out + row);
                x += whole * d;
                row += whole;
            }
            if (x < end) part(end);
        }
        pos = end;
    });
}

int tag_parity_pad(uint32_t total_pads, uint32_t usable, uint32_t tag)
{
    if (total_pads == 25 && (usable >> 24 & 1)) return 24;
    uint32_t p = static_cast<uint32_t>(std::popcount(usable));
    if (p == 0) return -1;
    uint32_t want = p - tag % p;  // 1 .. p
    for (uint32_t pad = 0; pad < 32; pad++)
        if ((usable >> pad & 1) && --want == 0) return static_cast<int>(pad);
    return -1;
}

}  // namespace talvex::sim::nand
