// Hardware request of a NAND channel and its I/O context.
//
// Every operation on a channel (erase, append, read, append-point changes,
// barrier, no-op, page program, masked page read) is one `pellix_request`,
// taken from the channel's pools together with a `varkel_ioctx`, filled in by
// the caller, submitted with varkel_make_request and released by whoever
// took it. Requests submitted together form a group: the head and its
// subordinates linked through `chain`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/platform/services/kvkl_list.h"
#include "driver/platform/services/kvkl_wq.h"
#include "talvex/ntstatus.h"

struct nand_dev;
struct kvkl_sgl;
struct pellix_rr_slot;

// ---------------------------------------------------------------------------
// Vocabularies. Each is one table: value, code name, printed name.

// Rows laid out by hand: the formatter would run them together.
// clang-format off
#define PELLIX_REQUEST_TYPES(X)                                   \
    X(0, PELLIX_REQ_ERASE, "erase")                               \
    X(1, PELLIX_REQ_APPEND, "append")                             \
    X(2, PELLIX_REQ_READ, "read")                                 \
    X(3, PELLIX_REQ_SET_APPEND_POINT, "set append point")         \
    X(4, PELLIX_REQ_BARRIER, "barrier")                           \
    X(5, PELLIX_REQ_NOOP, "noop")                                 \
    X(6, PELLIX_REQ_PAGE_PROGRAM, "page program")                 \
    X(7, PELLIX_REQ_ADVANCE_APPEND_POINT, "advance append point") \
    X(8, PELLIX_REQ_CLOSE_APPEND_POINT, "close append_point")     \
    X(9, PELLIX_REQ_MASKED_READ, "masked_page read")
// clang-format on

enum pellix_request_type : int32_t {
    PELLIX_REQ_UNINITIALIZED = -1,
#define X(v, id, name) id = v,
    PELLIX_REQUEST_TYPES(X)
#undef X
        PELLIX_REQ_NTYPES = 10,
};

// Rows laid out by hand: the formatter would run them together.
// clang-format off
#define PELLIX_DATA_FORMATS(X)                  \
    X(0, PELLIX_FMT_UNINITIALIZED, "uninitialized") \
    X(1, PELLIX_FMT_RAW, "raw data")            \
    X(2, PELLIX_FMT_PACKETS, "packets")         \
    X(3, PELLIX_FMT_ZEROS, "zeros")             \
    X(4, PELLIX_FMT_RAW_PACKETS, "raw-packets") \
    X(5, PELLIX_FMT_DONT_CARE, "dont-care")     \
    X(6, PELLIX_FMT_CHECK_READ, "check-read")
// clang-format on

enum pellix_data_format : uint32_t {
#define X(v, id, name) id = v,
    PELLIX_DATA_FORMATS(X)
#undef X
        PELLIX_FMT_NFORMATS = 7,
};

// Printed name of a type ("uninitialized" for -1, "invalid_request_type" for
// 10 and above or other negatives) and of a data format ("invalid-op" above 6).
const char* pellix_request_type_name(int32_t type);
const char* pellix_data_format_name(uint32_t format);

// Driver status values besides negative POSIX numbers.
enum : int32_t {
    PELLIX_EUECC = -talvex::EUNCORRECTABLEECC,  // uncorrectable ECC error
    PELLIX_EUECC_BMOK = -talvex::EUECC_BMOK,  // uncorrectable, LEB-map record decoded
    PELLIX_ESPLIT = -talvex::EVC_SPLIT_UNFINISHED,  // virtual-controller split or merge unfinished
    PELLIX_EECCVAL = -talvex::EECC_VALIDATION_FAIL,  // ECC validation failure
    PELLIX_ESTARTFAIL = -talvex::ECHANNEL_START_FAILED,  // channel failed during start
    PELLIX_EHWFAIL = -talvex::EHARDWARE_FAILURE,  // hardware failure
};

// Request flag bits (`flags`).
// Rows laid out by hand: the formatter would run them together.
// clang-format off
#define PELLIX_REQUEST_FLAGS(X)                                 \
    X(0, PELLIX_RF_FLUSH)            /* complete after write-buffer flush */ \
    X(1, PELLIX_RF_FAILED)           /* status holds the error; goes to fail_q */ \
    X(2, PELLIX_RF_URGENT)           \
    X(3, PELLIX_RF_GROUP_HEAD)       \
    X(4, PELLIX_RF_GROUP_TAIL)       \
    X(5, PELLIX_RF_QUIET_READ_FAIL)  \
    X(6, PELLIX_RF_PAD_START)        \
    X(7, PELLIX_RF_CALLER_RELEASES)  \
    X(8, PELLIX_RF_ATOMIC)           \
    X(9, PELLIX_RF_LEBMAP_READ)      \
    X(10, PELLIX_RF_WAKE_WAITER)     \
    X(11, PELLIX_RF_QUEUE_HEAD)      \
    X(12, PELLIX_RF_NO_PAD_CHOICE)   \
    X(13, PELLIX_RF_PAD_END)         \
    X(14, PELLIX_RF_INDEXED_PACKET)  \
    X(15, PELLIX_RF_GROOMER)         \
    X(16, PELLIX_RF_RR_PAD_VALID)    \
    X(17, PELLIX_RF_RBER_STATS)      \
    X(18, PELLIX_RF_NO_RETRY)        \
    X(19, PELLIX_RF_LAST_PACKET_SEP) \
    X(20, PELLIX_RF_MARK_FLUSH)      \
    X(21, PELLIX_RF_SKIP_PAGE)       \
    X(22, PELLIX_RF_MIN_CONTIG)      \
    X(23, PELLIX_RF_READ_MAPPED)     \
    X(24, PELLIX_RF_APPEND_MAPPED)   \
    X(25, PELLIX_RF_ISSUED)          \
    X(26, PELLIX_RF_COMPLETED)       \
    X(27, PELLIX_RF_QUEUED)          \
    X(28, PELLIX_RF_OPENER_BUF)      \
    X(29, PELLIX_RF_FOOTER_BUF)      \
    X(30, PELLIX_RF_QUEUE_LOCKED)    \
    X(31, PELLIX_RF_INDEX_BUFS)      \
    X(32, PELLIX_RF_EQ_SETTINGS)     \
    X(33, PELLIX_RF_RR_REQUEUED)     \
    X(34, PELLIX_RF_RR_RETRY_PADS)   \
    X(35, PELLIX_RF_HANDED_OFF)      /* callback handed the completion on (private_data: the item) */ \
    X(36, PELLIX_RF_FLUSH_NAMED)     /* a flushing barrier that waits for the flush its flush_seq_end names */ \
    X(37, PELLIX_RF_ECC_OVERRIDE)    /* ecc_mode replaces the channel's ECC mode for this request's bank commands */ \
    X(38, PELLIX_RF_SUBMITTER_COMPLETES) /* the submitting thread holds nothing a completion takes: its issue pass completes what its interrupt retires */
// clang-format on

enum : uint64_t {
#define X(bit, id) id = 1ull << (bit),
    PELLIX_REQUEST_FLAGS(X)
#undef X
    // Every synchronous caller: wake the waiter, the caller releases.
    PELLIX_RF_SYNC = PELLIX_RF_WAKE_WAITER | PELLIX_RF_CALLER_RELEASES,
};

// Hardware resource classes (index, printed name, hardware maximum). The
// maximum of "NAND busy" is the READ_PIPE_DEPTH module parameter (0 here).
// Rows laid out by hand: the formatter would run them together.
// clang-format off
#define PELLIX_RESOURCE_CLASSES(X)                                   \
    X(0, "bank NAND command", 462) X(1, "bank NAND command", 462)   \
    X(2, "bank NAND command", 462) X(3, "bank NAND command", 462)   \
    X(4, "bank NAND command", 462) X(5, "bank NAND command", 462)   \
    X(6, "bank NAND command", 462) X(7, "bank NAND command", 462)   \
    X(8, "bank NAND param", 462) X(9, "bank NAND param", 462)       \
    X(10, "bank NAND param", 462) X(11, "bank NAND param", 462)     \
    X(12, "bank NAND param", 462) X(13, "bank NAND param", 462)     \
    X(14, "bank NAND param", 462) X(15, "bank NAND param", 462)     \
    X(16, "bank equalization data queue", 60)                       \
    X(17, "bank equalization data queue", 60)                       \
    X(18, "bank equalization data queue", 60)                       \
    X(19, "bank equalization data queue", 60)                       \
    X(20, "bank equalization data queue", 60)                       \
    X(21, "bank equalization data queue", 60)                       \
    X(22, "bank equalization data queue", 60)                       \
    X(23, "bank equalization data queue", 60)                       \
    X(24, "NAND busy", 0)                                           \
    X(25, "packetizer command", 462)                                \
    X(26, "depacketizer command", 462)                              \
    X(27, "flush pages", 126)                                       \
    X(28, "dma write descriptors", 510)                             \
    X(29, "dma read descriptors", 510)
// clang-format on

enum : uint32_t {
    PELLIX_RES_BANK_CMD = 0,  // + bank
    PELLIX_RES_BANK_PARAM = 8,  // + bank
    PELLIX_RES_BANK_EQ = 16,  // + bank
    PELLIX_RES_NAND_BUSY = 24,
    PELLIX_RES_PKT_CMD = 25,
    PELLIX_RES_DEPKT_CMD = 26,
    PELLIX_RES_FLUSH_PAGES = 27,
    PELLIX_RES_DMA_WRITE = 28,
    PELLIX_RES_DMA_READ = 29,
    PELLIX_RES_NCLASSES = 30,
};

extern const char* const pellix_resource_names[PELLIX_RES_NCLASSES];
extern const uint32_t pellix_resource_hw_max[PELLIX_RES_NCLASSES];

// ---------------------------------------------------------------------------
// Addresses (the layout is fixed; the arithmetic lives in geometry.h).

enum : uint32_t { PELLIX_LEB_NONE = 65535 };

struct pellix_page_pos {
    uint16_t leb;
    uint16_t page;
    uint32_t offset;
};
static_assert(sizeof(pellix_page_pos) == 8);

// The log layout a request was built for.
struct pellix_log_layout {
    uint32_t eb_header_bytes;
    uint32_t eb_footer_bytes;
    uint32_t packet_data_bytes;
    uint32_t packet_bytes;
};

// Per-pad statistics of a read with PELLIX_RF_RBER_STATS.
struct pellix_rber_stats {
    uint32_t max_bits;
    uint32_t max_pad;
    uint32_t count[480];
    uint32_t count2[480];
};

enum : uint32_t {
    PELLIX_MAX_BANKS = 8,
    PELLIX_MAX_PADS = 32,
    PELLIX_MAX_EQ_PADS = 30,
    PELLIX_PAD_MASK_BYTES = 60,  // 480 bits: bank x plane x pad
    PELLIX_INLINE_BYTES = 128,  // the largest small record of the log (88 bytes) with room
};

enum pellix_issue_state : uint32_t {
    PELLIX_ISSUE_NONE = 0,
    PELLIX_ISSUE_CHARGED = 1,
    PELLIX_ISSUE_ISSUED = 2,
};

enum pellix_read_class : uint32_t {
    PELLIX_READ_CLASS_NONE = 0,  // not a read: ordered queues
    PELLIX_READ_CLASS_ZERO = 1,  // no flash access
    PELLIX_READ_CLASS_FLASH = 2,
};

struct pellix_request;
struct varkel_ioctx;
typedef void (*pellix_callback_fn)(pellix_request* head, kvkl_list_entry* release_list);

// The request's data cursor over its scatter/gather list.
struct pellix_sg_cursor {
    kvkl_sgl* sgl;
    uint32_t elem;
    uint32_t byte;
    uint32_t count;
    uint32_t size;
};

// DMA mapping storage carried with each request (filled by the DMA layer).
struct pellix_dma_map_storage {
    uint64_t words[8];
};

struct pellix_request {
    nand_dev* channel;
    varkel_ioctx* ioctx;
    int32_t type;
    uint64_t flags;
    uint32_t sync_class;
    uint32_t sgl_offset;  // where the data begins in `sgl` (a window over a shared list)
    kvkl_list_entry chain;
    uint64_t queue_seq;
    uint8_t erase_status[PELLIX_PAD_MASK_BYTES];
    int32_t status;
    uint64_t addr;
    uint64_t packet_addr;
    uint64_t packet_span;
    uint32_t length;
    uint32_t data_format;
    pellix_log_layout log_layout;
    pellix_page_pos first_page;
    pellix_callback_fn callback;
    void* private_data;  // the caller's context
    kvkl_sgl* sgl;
    void* dma_map;
    pellix_dma_map_storage dma_map_storage;
    uint32_t rr_pad[PELLIX_MAX_BANKS];
    uint16_t rr_leb[PELLIX_MAX_BANKS];
    pellix_rber_stats* rber_stats;
    uint64_t submit_time;
    uint32_t nand_size;
    uint8_t opcode;
    uint8_t ecc_mode;  // with PELLIX_RF_ECC_OVERRIDE: 0 to 2, the ECC mode of its bank commands
    alignas(8) uint8_t inline_data[PELLIX_INLINE_BYTES];  // DMA reads it word by word
    struct pellix_queue* queue;
    // Its link on every queue of the channel, with what the completion
    // queues read of it: submission sets the owner (`channel`) and the
    // barrier mark (from its final type); reset makes the submitting
    // processor -1 (none: the dispatching processor's queue completes it).
    vkl_wq_link wq;
    pellix_request* group;
    uint32_t outstanding;  // atomic (std::atomic_ref)
    uint32_t members;
    uint32_t unissued;
    pellix_request* merge_head;
    pellix_request* merge_next;
    uint32_t resources[PELLIX_RES_NCLASSES];
    uint32_t resources_issued[PELLIX_RES_NCLASSES];
    uint32_t issue_state;
    uint32_t read_class;
    uint64_t done_addr;
    uint32_t bank;
    uint32_t flush_seq_begin, flush_seq_end;
    uint32_t tag_begin[PELLIX_MAX_BANKS];
    uint32_t tag_end[PELLIX_MAX_BANKS];
    uint32_t dma_writes_begin, dma_reads_begin, dma_writes_end, dma_reads_end;
    uint32_t pkt_begin, pkt_end;
    uint32_t chunk_begin, chunk_end;
    uint32_t depkt_begin, depkt_end;
    uint32_t eb_count;
    uint16_t eb_list[2];
    uint32_t rr_key;
    uint64_t issue_time;  // placed where it leaves no padding: the record is at its pool size
    pellix_rr_slot* rr_slot;
    uint32_t agc;
    uint8_t eq_settings[PELLIX_MAX_BANKS * 4 * PELLIX_MAX_EQ_PADS];
    uint32_t eq_settings_banks;
    int32_t opener_buffer;
    int32_t footer_buffer;
    uint32_t index_buffers;
    uint32_t rber_begin, rber_end;
    uint32_t bank_mask;
    pellix_sg_cursor cursor;  // current data source of the issue handlers
    // Read retry point: the page position of the first uncorrectable chunk and
    // the chunks delivered before it (a retried read resumes there).
    pellix_page_pos err_page;
    uint32_t chunks_delivered;
    // The bank failure record's words besides its pad mask (`erase_status`):
    // the detail word (replaced by later failures) and the failing command's word.
    uint64_t fail_detail;
    uint32_t fail_word;
    // Append: the caller's minimum contiguous length (flag 22) and the
    // groomer's packet descriptor ring (flag 15): 40-byte descriptors, the
    // ring size in entries, the first and end index and the collection cursor.
    uint32_t min_contig;
    const uint8_t* desc_ring;
    uint32_t desc_ring_size;
    uint32_t desc_first, desc_end, desc_cursor;
};

// Flag bits that other threads read while the request is in flight (the
// drain looks for issued reads while the issue step still issues a merge
// chain; a failed flush marks the page programs it covers): set and read
// atomically. Every other change happens while one thread owns the request.
inline uint64_t pellix_request_flags(const pellix_request* r)
{
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(r->flags)).load(std::memory_order_acquire);
}
inline void pellix_request_flags_set(pellix_request* r, uint64_t bits)
{
    std::atomic_ref<uint64_t>(r->flags).fetch_or(bits, std::memory_order_release);
}

// Bytes the pools account per request and per context.
enum : uint32_t { PELLIX_REQUEST_BYTES = 2048, VARKEL_IOCTX_BYTES = 296 };
static_assert(sizeof(pellix_request) <= PELLIX_REQUEST_BYTES);

enum : uint32_t { VARKEL_IOCTX_DONE = 0x1, VARKEL_IOCTX_CLIENT_BYTES = 224 };

struct varkel_ioctx {
    pellix_request* request;  // paired request, null while free
    nand_dev* channel;
    kvkl_sgl* sgl;  // kept for the context's life
    uint32_t flags;
    uint32_t pool_home;  // the pools': processor record of the thread that took it
    kvkl_list_entry free_link;
    // The block layer's request and its path context live here, so that a
    // block request costs no allocation of its own; not touched by the pools.
    alignas(8) uint8_t client[VARKEL_IOCTX_CLIENT_BYTES];
};

inline pellix_request* pellix_request_from_chain(kvkl_list_entry* l)
{
    return reinterpret_cast<pellix_request*>(reinterpret_cast<char*>(l) - offsetof(pellix_request, chain));
}
inline pellix_request* pellix_request_from_queue_link(kvkl_list_entry* l)
{
    return reinterpret_cast<pellix_request*>(reinterpret_cast<char*>(l) - offsetof(pellix_request, wq) -
                                             offsetof(vkl_wq_link, link));
}

// ---------------------------------------------------------------------------
// Pools (per channel, per-processor caches in front of the channel lists).

enum : uint32_t {
    PELLIX_GET_WAIT = 0x1,  // pellix_request_get flags: wait for a free one
    PELLIX_PERCPU_CACHE_MAX = 128,
};

int pellix_initialize_request_allocator(nand_dev* dev);
void pellix_request_allocator_free(nand_dev* dev);
varkel_ioctx* pellix_request_get(nand_dev* dev, uint32_t flags);
pellix_request* pellix_request_get_bare(nand_dev* dev, uint32_t flags, pellix_request** group);
void pellix_request_reset(pellix_request* req);
void pellix_request_put(pellix_request* req);
void pellix_request_put_list(kvkl_list_entry* list);
void pellix_request_dump(const pellix_request* req, const char* prefix);

// Adds n of a resource class to the request's issued count, failing the
// channel when the hardware maximum would be passed (a driver fault).
void pellix_request_resource_add(pellix_request* req, uint32_t type, uint32_t n);
