// The append path: the packetizer side of log writes.
//
// The log writes to flash only by appending at the channel's single append
// point. Each append request becomes packetizer commands (packets with
// headers from the header registers, or raw bytes), DMA descriptors for its
// data and, through the flush layer, the bank programs of the pages it
// fills. When a request does not fit before the closer offset of the append
// erase block, the block is closed (its open index chunk, its footer, the
// rest of its last page zero-filled) and the log owner opens the next one,
// whose opener goes out first. Every handler runs under the issue lock,
// appends ring entries only and never waits.
//
// On-flash records built here (little-endian, byte offsets asserted below):
// the footer at the closer offset and the index chunks of the closing index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/channel/nand_dev.h"

struct pellix_dma_cursor;

// Opcodes and reserved packet addresses the append path writes.
enum : uint8_t {
    PELLIX_OP_DATA = 0x90,
    PELLIX_OP_INDEX_CHUNK = 0xA0,
    PELLIX_OP_FOOTER = 0x85,
    PELLIX_OP_ATOMIC_MORE = 0x08,  // packet of an atomic write that is not its last
    PELLIX_INDEX_MARKER = 0x8C,  // top byte of a position marker entry
};
enum : uint64_t {
    PELLIX_INDEX_CHUNK_LBA = 0xffffffffff7a00ull,
    PELLIX_FOOTER_LBA_BASE = 0xfffffffaf60000ull,
};

enum : uint32_t {
    PELLIX_INDEX_CHUNK_MAGIC = 0x0101,
    PELLIX_INDEX_HEAD_BYTES = 40,  // entries start here
    PELLIX_INDEX_SLACK_BYTES = 8184,  // index buffer bytes that never hold packets
    PELLIX_INDEX_RUN_MAX = 128,  // packets one run entry describes
    PELLIX_FOOTER_TABLE_SLOTS = 32,
    PELLIX_FOOTER_INCOMPLETE = 0x1,  // a chunk of the closing index was lost
    PELLIX_PKT_QUIET_LIMIT = 10,  // commands in a row without a completion interrupt
    PELLIX_DESC_BYTES = 40,  // groomer packet descriptor
};

// Index chunk head: field, offset, width in bytes.
#define PELLIX_INDEX_CHUNK_FIELDS(X) \
    X(magic, 0, 2)                   \
    X(leb, 2, 2)                     \
    X(zero4, 4, 4)                   \
    X(capacity, 8, 4)                \
    X(used, 12, 4)                   \
    X(packet_bytes, 16, 4)           \
    X(open_offset, 20, 4)            \
    X(chain, 24, 8)                  \
    X(sequence, 32, 2)               \
    X(header_bytes, 34, 2)           \
    X(zero36, 36, 4)

// Footer head (the first 24 bytes; the chunk table follows at 24): the
// packet header is bytes 0-7.
#define PELLIX_FOOTER_FIELDS(X) \
    X(flags, 12, 4)             \
    X(chunks, 18, 2)            \
    X(chunk_packets, 20, 2)     \
    X(table_entries, 22, 2)

enum : uint32_t { PELLIX_FOOTER_TABLE_OFFSET = 24, PELLIX_FOOTER_HEAD_BYTES = 24 + 32 * 8 };
#define X(name, off, w) static_assert((off) + (w) <= PELLIX_FOOTER_TABLE_OFFSET && (off) >= 8);
PELLIX_FOOTER_FIELDS(X)
#undef X

// Host forms of the two heads; pellix_*_encode writes them in flash order.
struct pellix_index_chunk_head {
    uint16_t magic;
    uint16_t leb;
    uint32_t zero4;
    uint32_t capacity;
    uint32_t used;
    uint32_t packet_bytes;
    uint32_t open_offset;
    uint64_t chain;
    uint16_t sequence;
    uint16_t header_bytes;
    uint32_t zero36;
};
#define X(f, off, w)                                              \
    static_assert(offsetof(pellix_index_chunk_head, f) == (off)); \
    static_assert(sizeof(pellix_index_chunk_head::f) == (w));
PELLIX_INDEX_CHUNK_FIELDS(X)
#undef X
static_assert(sizeof(pellix_index_chunk_head) == PELLIX_INDEX_HEAD_BYTES);

void pellix_index_chunk_encode(const pellix_index_chunk_head* h, void* dst);
void pellix_index_chunk_decode(const void* src, pellix_index_chunk_head* h);
// Footer head and table of the channel's append state into `dst`.
void pellix_footer_encode(const pellix_footer_state* f, void* dst);
void pellix_footer_decode(const void* src, pellix_footer_state* f);

// Footer chunk-table entry {u16 sequence; u16 packets; u32 offset} as one word.
inline uint64_t pellix_footer_table_entry(uint16_t seq, uint16_t packets, uint32_t offset)
{
    return uint64_t(seq) | (uint64_t(packets) << 16) | (uint64_t(offset) << 32);
}

// ---- issue handlers (registered in the issue table) ----------------------------
void pellix_issue_append(nand_dev* dev, pellix_request* req);
void pellix_issue_set_append_point(nand_dev* dev, pellix_request* req);
void pellix_issue_advance_append_point(nand_dev* dev, pellix_request* req);
void pellix_issue_close_append_point(nand_dev* dev, pellix_request* req);

// ---- pieces ------------------------------------------------------------------------
// One piece of a request: `f` on-flash bytes at the append point, its packets
// starting at `lba`; descriptors for its payload from `cur`. Returns the
// payload bytes handed to DMA.
uint32_t pellix_append_data(nand_dev* dev, pellix_request* req, pellix_dma_cursor* cur, uint64_t lba, uint32_t f,
                            bool final);
// Packetize commands for k packets from `lba`, split where the LBA's low 32
// bits wrap (and the last packet held back under flags 8 + 19 when final).
void pellix_packetize_range(nand_dev* dev, pellix_request* req, uint64_t lba, uint32_t k, bool interrupt, bool final);
// Zero-fill of n bytes at the append point.
void pellix_fill_zero(nand_dev* dev, pellix_request* req, uint32_t n);

// ---- erase blocks ---------------------------------------------------------------
// 0, or the error that failed the channel.
int pellix_eb_transition(nand_dev* dev, pellix_request* req, bool from_advance);
void pellix_eb_close(nand_dev* dev, pellix_request* req, bool no_padding);
void pellix_eb_footer_prepare(nand_dev* dev, uint32_t leb);
void pellix_eb_footer_write(nand_dev* dev, pellix_request* req);

// ---- closing index ------------------------------------------------------------------
void pellix_index_open(nand_dev* dev);
void pellix_index_add(nand_dev* dev, uint32_t offset, uint8_t opcode, uint64_t lba, uint32_t n);
// Entries for the request's packets [skip, skip + count) written from `start`
// (a one-packet record in raw bytes, flag 14, is packet 0 of its request).
void pellix_index_collect(nand_dev* dev, pellix_request* req, uint32_t skip, uint32_t count, uint32_t start,
                          bool final);
void pellix_index_write(nand_dev* dev, pellix_request* req);
void pellix_index_drop(nand_dev* dev);
// Whether a packet header goes into the closing index (`packets`: the
// request is of data format "packets").
bool pellix_is_indexed(const nand_dev* dev, uint8_t opcode, uint64_t lba, bool packets);

// Runs of a groomer request's descriptor ring (flag 15): descriptors that
// start an indexed run, walking the links from the first index to the end.
uint32_t pellix_append_desc_runs(const pellix_request* req);
