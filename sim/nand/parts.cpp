/*
 * Keeps the geometry and timing of the known NAND parts in one constant table and finds a row by
 * its five id bytes. The rows are written once as a macro list, which a second macro turns into
 * `NandPart` initializers. Id text from a user is first reduced to five bytes by the parser, and
 * those bytes can then be used as the lookup key. Nothing here changes after start-up, so lookups
 * need no lock.
 */
#include "sim/nand/parts.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace talvex::sim::nand {

// id bytes, MLC, page, spare, pages per block, blocks (remap N, M), LUNs,
// two-plane mode, clock period / capture delay / data-valid delay, flags.
#define TALVEX_NAND_PARTS(X)                                                                                  \
    X(0xEC, 0xDE, 0xD5, 0x7A, 0x58, true, 8192, 640, 128, 4152, 4152, 4040, 2, 3, 0, 0, 5, 0)                 \
    X(0xEC, 0xD7, 0x51, 0x6A, 0x58, false, 8192, 640, 64, 4152, 4152, 4040, 2, 3, 15000, 1750, 5, 0)          \
    X(0xEC, 0xD3, 0x51, 0x95, 0x58, false, 2048, 64, 64, 4096, 0, 0, 2, 0, 0, 0, 5, 0)                        \
    X(0xEC, 0xD3, 0x10, 0xA6, 0x64, false, 4096, 128, 64, 4096, 0, 0, 1, 0, 0, 0, 5, 0)                       \
    X(0xEC, 0xD5, 0x51, 0xA6, 0x68, false, 4096, 128, 64, 4096, 0, 0, 2, 0, 0, 0, 5, 0)                       \
    X(0xEC, 0xD7, 0x55, 0xB6, 0x78, true, 4096, 128, 128, 4096, 0, 0, 2, 2, 0, 0, 5, 0)                       \
    X(0xEC, 0xD5, 0x14, 0xB6, 0x74, true, 4096, 128, 128, 4096, 0, 0, 1, 2, 0, 0, 5, 0)                       \
    X(0xEC, 0xDE, 0x00, 0x15, 0x10, false, 2048, 64, 64, 128, 0, 0, 1, 0, 0, 0, 5, 0)                         \
    X(0x2C, 0x88, 0x05, 0xC6, 0x89, true, 4096, 224, 256, 4096, 0, 0, 2, 1, 12000, 6000, 5, 0)                \
    X(0x2C, 0x68, 0x01, 0xA6, 0x89, false, 4096, 224, 128, 4096, 0, 0, 2, 1, 12000, 6000, 5, 0)               \
    X(0x2C, 0x68, 0x04, 0x46, 0x89, true, 4096, 224, 256, 4096, 0, 0, 1, 1, 12000, 6000, 5, 0)                \
    X(0x2C, 0x88, 0x04, 0x4B, 0xA9, true, 8192, 448, 256, 4096, 0, 0, 1, 1, 13000, 1750, 4,                   \
      part_equalizes | part_slc_feature | part_feature_92)                                                    \
    X(0x2C, 0x68, 0x00, 0x27, 0xA9, false, 8192, 448, 128, 4096, 0, 0, 1, 1, 13000, 1000, 4, part_feature_92) \
    X(0x2C, 0x88, 0x01, 0xA7, 0xA9, false, 8192, 448, 128, 4096, 0, 0, 2, 1, 15000, 625, 4, part_feature_92)  \
    X(0x2C, 0xA8, 0x05, 0xCB, 0xA9, true, 8192, 448, 256, 4096, 0, 0, 2, 1, 13000, 2250, 4,                   \
      part_equalizes | part_slc_feature | part_feature_92)                                                    \
    X(0x89, 0x68, 0x24, 0x46, 0xA9, true, 4096, 224, 256, 4096, 0, 0, 1, 1, 13000, 1750, 4, 0)                \
    X(0x89, 0x88, 0x25, 0xC6, 0xA9, true, 4096, 224, 256, 4096, 0, 0, 2, 1, 13000, 1750, 4, 0)                \
    X(0x89, 0x88, 0x24, 0x48, 0xA9, true, 8192, 448, 256, 4096, 0, 0, 1, 1, 13000, 1750, 4,                   \
      part_equalizes | part_feature_92)                                                                       \
    X(0x89, 0x88, 0x24, 0x4B, 0xA9, true, 8192, 448, 256, 4096, 0, 0, 1, 1, 13000, 1750, 4,                   \
      part_equalizes | part_feature_92)                                                                       \
    X(0x89, 0xA8, 0x25, 0xCB, 0xA9, true, 8192, 448, 256, 4096, 0, 0, 2, 1, 13000, 1750, 4,                   \
      part_equalizes | part_feature_92)                                                                       \
    X(0x89, 0x68, 0x20, 0x27, 0xA9, false, 8192, 448, 128, 4096, 0, 0, 1, 1, 13000, 1750, 4, 0)               \
    X(0x89, 0x88, 0x21, 0xA7, 0xA9, false, 8192, 448, 128, 4096, 0, 0, 2, 1, 13000, 1750, 4, 0)               \
    X(0x89, 0x68, 0x21, 0xA6, 0xA9, false, 4096, 224, 128, 4096, 0, 0, 2, 1, 13000, 1750, 4, 0)               \
    X(0x89, 0x48, 0x20, 0x26, 0xA9, false, 4096, 224, 128, 4096, 0, 0, 1, 1, 13000, 1750, 4, 0)               \
    X(0x98, 0xD5, 0x91, 0x26, 0x76, false, 4096, 224, 64, 8192, 0, 0, 1, 3, 0, 0, 5, 0)                       \
    X(0x98, 0xDE, 0x95, 0x32, 0x7A, true, 8192, 448, 128, 8200, 4100, 4092, 1, 3, 0, 0, 5, 0)                 \
    X(0x98, 0xD7, 0xD1, 0x22, 0x7A, false, 8192, 576, 64, 4148, 4148, 4044, 2, 3, 14000, 1000, 5, 0)          \
    X(0x98, 0x3A, 0xA5, 0x82, 0x7A, true, 8192, 640, 256, 4164, 4164, 4028, 2, 3, 12000, 1375, 5,             \
      part_equalizes | part_vendor_bytes)

// The values initialize `NandPart` by position, so their order must follow the struct's fields;
// two swapped numbers would still compile. The trailing comma lets the rows stand side by side in
// the array.
#define TALVEX_NAND_PART_ROW(a, b, c, d, e, mlc, page, spare, ppb, blocks, rn, rm, luns, tp, clk, cap, valid, flags) \
    NandPart{{a, b, c, d, e}, mlc, page, spare, ppb, blocks, rn, rm, luns, tp, clk, cap, valid, flags},

// In the rows with a block remap, N + M is 8192. With N = 4152 and M = 4040, block 4151 stays
// where it is and block 4152 becomes 8192.
static const NandPart parts_table[] = {TALVEX_NAND_PARTS(TALVEX_NAND_PART_ROW)};

// Compares all five bytes, since some parts differ in just one: 89 88 24 48 A9 and 89 88 24 4B A9
// are separate rows. `id` must have five readable bytes. The result points into the static table,
// so it stays valid and the caller must not free it.
const NandPart* nand_part_by_id(const uint8_t id[5])
{
    for (const NandPart& p : parts_table)
        if (std::memcmp(p.id, id, 5) == 0) return &p;
    return nullptr;
}

// Spaces, colons and dashes are dropped wherever they stand, even inside a byte, so "2C-68:01 A6
// 89" and "2C6801A689" give the same id. A prefix such as "0x" fails on its x. `out` is written
// after the whole text has passed, so a false return leaves it as it was.
bool parse_part_id(const std::string& text, uint8_t out[5])
{
    std::string hex;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-') continue;
        // isxdigit is undefined for negative values other than EOF, which a plain char above 0x7F
        // can be; the cast prevents that.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        hex += c;
    }
    // Five bytes are exactly ten digits, so empty, short and long texts end here.
    if (hex.size() != 10) return false;
    // Each pair holds two checked hex digits, so stoul cannot throw. For "2C6801A689", i = 1 takes
    // "68" and stores 0x68.
    for (int i = 0; i < 5; i++) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

}  // namespace talvex::sim::nand
