// The NAND array of one pipeline, persisted in the card image directory and
// mapped into memory (MAP_SHARED, so that what was stored survives a kill of
// the process as it survives a power cut). A programmed page's cells are kept
// as the program's raw stream (its data pads interleaved byte by byte, as
// striping puts them) followed by the parity pad, so that a read with the
// program's own layout is one block move.
//   nand.blocks   header, then one record per slot: bank, block address,
//                 erase count (one slot per erase block ever used)
//   nand.pages    per slot and page a PageRecord (states of the pad pages and
//                 the layout of the last program)
//   nand.data     sparse: the cells of every pad page of every slot
//   nand.written  sparse, same layout: what a program meant to store in a pad
//                 page whose cells do not hold it (failed or masked pad, a
//                 page programmed twice); the ECC model compares against it
//   nand.journal  the operation in progress (program or erase); an open that
//                 finds one left by a killed process marks what it touched torn
// A block address is the row address shifted right by the page bits (plane,
// LUN and chip-select bits included). Pad pages not programmed read as 0xFF.
#pragma once
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sim/nand/layout.h"

namespace talvex::sim::nand {

struct ArrayShape {
    uint32_t banks = 1;
    uint32_t pads = 8;
    uint32_t pages_per_block = 64;
    uint32_t pad_page_bytes = 4096;
    uint32_t block_addr_limit = 1;  // block addresses 0 .. limit-1
};

// One page (one plane's row) of one bank, all its pads; 32 bytes on file,
// host order (the simulator runs on little-endian hosts only).
struct PageRecord {
    uint32_t programmed;  // pads whose cells hold programmed data
    uint32_t torn;  // pads whose program or erase was cut off: contents unreliable
    uint32_t differ;  // pads whose cells differ from what the program meant (nand.written)
    uint32_t written;  // pads the last program meant to store (0: never programmed since erase)
    uint32_t data_mask;  // layout of the last program: data pads,
    uint32_t parity;  // its parity pad,
    uint32_t raw_bytes;  // and the raw bytes striped over the data pads
    // 1: the cells were programmed under another pad layout (a split or
    // merge of virtual controllers since): kept per pad, each pad's bytes
    // at its place, but no chunk of them is a codeword any more. 0 before
    // (the field was reserved), and again after an erase or program.
    uint32_t foreign;
};
static_assert(sizeof(PageRecord) == 32);

// One plane of a page program: `r` raw bytes striped over the data pads of
// `data_mask`, parity on `parity`. `store_pads`: the pads whose cells take
// their bytes; the other pads of the layout (failed, masked out) keep their
// cells and the bytes meant for them go to nand.written. The bytes are at
// `raw`, or, where it is null, raw bytes [chunked_at, chunked_at + r) of
// `chunked` (a page's payload, its raw stream never made).
struct PlaneProgram {
    const uint8_t* raw = nullptr;
    uint32_t r = 0;
    uint32_t data_mask = 0;
    uint32_t parity = 0;
    uint32_t store_pads = 0;
    ChunkedRaw chunked{};
    uint64_t chunked_at = 0;
    // The parity pad's cells (a pad page) worked out beforehand
    // (NandArray::plane_parity), or null: worked out by the program.
    const uint8_t* parity_cells = nullptr;
};

// A store to the image files that did not take (the file system holding
// them is full, a file size limit, an I/O error); what() names the file and
// the system's reason. The caller reports the operation as the part reports
// one that fails.
class StoreFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NandArray {
public:
    // Opens the array files in `dir`, creating empty ones when none exist.
    // Fails (false, `error`) when the files describe another shape.
    bool open(const std::string& dir, const ArrayShape& shape, std::string& error);
    ~NandArray();

    const ArrayShape& shape() const { return shape_; }
    bool valid(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad) const;

    // Erases the block on the pads of `pads`. torn: the erase was cut off;
    // pages from `torn_from` on that held data are marked torn instead of
    // erased, the pages before it keep their cells as they were.
    // `failed`: pads that were asked to erase and failed; they keep their cells.
    void erase(uint32_t bank, uint32_t block, uint32_t pads, bool torn = false, uint32_t failed = 0,
               uint32_t torn_from = 0);
    // Programs one plane page. torn: the program was cut off (every pad it
    // touched is marked torn). Returns the pads that were already programmed
    // (their cells keep the AND of both contents, as NAND cells do).
    // Erase and program throw StoreFailed when the image cannot take them;
    // such a program leaves the pads of its layout torn (they read as a
    // program cut off, failing ECC); an erase leaves the pages it had not
    // reached as they were.
    uint32_t program_plane(uint32_t bank, uint32_t block, uint32_t page, const PlaneProgram& p, bool torn = false);
    // The parity pad a program of `p` stores (a pad page: each row's XOR,
    // erased past the stream's rows), from the program's bytes alone: any
    // thread may work it out ahead of the program.
    void plane_parity(const PlaneProgram& p, uint8_t* out) const;
    // Reads `len` bytes at `offset` of a pad page; 0xFF when not programmed.
    void read(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad, uint32_t offset, uint32_t len,
              uint8_t* out) const;
    bool programmed(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad) const;
    bool torn(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad) const;
    uint32_t erase_count(uint32_t bank, uint32_t block) const;

    // One page for the read path, found with one look-up.
    struct PageView {
        const PageRecord* rec = nullptr;  // null: the block was never used
        uint8_t* cells = nullptr;  // the raw stream of the last program, then its parity pad
        uint8_t* written = nullptr;  // nand.written: one plain page per pad
        uint32_t pad_page_bytes = 0;
        uint32_t page_bytes = 0;  // of all pads: the bytes from `cells` the page owns
        int fd = -1;  // nand.data, and where `cells` lies in it
        uint64_t cells_at = 0;
        // Reads through the file (saturating) of each memory page of the
        // file from the one `cells` starts on.
        uint8_t* reads = nullptr;
        NandArray* array = nullptr;  // told of each memory page read through the mapping from now on
        // `len` bytes of the raw stream from byte `o`: the first reads of a
        // memory page go through the file (no fault, no page-table entries
        // for memory read once or twice: in a process of many threads on a
        // virtual machine a fault costs many reads through the file); memory
        // read again and again is read from the mapping, where it stays
        // mapped once touched. Counted per memory page, not per NAND page:
        // random reads of a large page touch a new part of it nearly every time.
        // A page a program did not store whole (torn) may lie over holes of
        // the file: it is always read through the file, which reads a hole
        // as zeros where a fault of the mapping must find a page for it (on
        // a full tmpfs there is none: SIGBUS).
        void read_cells(uint64_t o, size_t len, uint8_t* out) const;
        // A pad's cells in `copy`, the page read through the file (read
        // once, when `copy` is empty): for reads beside the common one,
        // which never touch the mapping of cells that may not be stored.
        // Base null: nothing stored, reads erased.
        PadView pad_copy(uint32_t pad, std::vector<uint8_t>& copy) const;
        // Where a pad's cells lie (base null: nothing stored, reads erased).
        PadView pad_cells(uint32_t pad) const;
        PadView pad_written(uint32_t pad) const;
    };
    PageView page(uint32_t bank, uint32_t block, uint32_t page) const;

    // Every block the array holds, for moving pads between arrays (division.h).
    struct BlockInfo {
        uint32_t bank, block, erase_count;
    };
    std::vector<BlockInfo> blocks() const;
    // The page records of a block (pages_per_block of them); null when unused.
    const PageRecord* block_records(uint32_t bank, uint32_t block) const;
    // One page of a block stored pad by pad (pads as ArrayShape counts them):
    // cells (null: not programmed), what a program meant where the cells
    // differ (null: as the cells), and the states. The page is kept foreign.
    struct PadPage {
        const uint8_t* cells = nullptr;
        const uint8_t* meant = nullptr;
        bool torn = false, written = false;
        // Bytes of `cells` and `meant` given from the start of the pad page
        // (0: all of it); the rest of the page is left as the array holds it.
        uint32_t length = 0;
    };
    void store_foreign(uint32_t bank, uint32_t block, uint32_t page, const std::vector<PadPage>& pads);
    void set_erase_count(uint32_t bank, uint32_t block, uint32_t count);
    // How far behind the last program the cells are written back and
    // dropped from memory, and how many bytes of programs go by between two
    // hand-overs of that work to the helper thread (bytes programmed; see
    // array.cpp). Tests shorten them to reach them.
    void set_recycling(uint64_t flush_behind, uint64_t evict_behind, uint64_t batch,
                       uint64_t mapped_budget = uint64_t(32) << 20)
    {
        flush_behind_ = flush_behind;
        evict_behind_ = evict_behind;
        batch_ = batch;
        mapped_budget_ = mapped_budget;
    }
    // While set, every store that needs file space the image does not have
    // yet fails as on a full file system (tests).
    void set_full(bool full)
    {
        for (Mapped* m : {&data_, &written_, &pages_}) m->full = full;
    }
    // Waits until the helper thread has carried out all it was handed;
    // returns the bytes of cells it dropped so far.
    uint64_t recycled();
    const PageRecord* page_record(uint32_t bank, uint32_t block, uint32_t page) const
    {
        return this->page(bank, block, page).rec;
    }

    // The operation journal: set before an operation touches the array,
    // cleared when it is whole. Up to two planes. A program names the
    // write-buffer slot it programs from (`wbuf_slot`: slot + 1, 0 none),
    // which is given back before the journal is cleared: a journalled program
    // whose slot is free was whole.
    struct JournalPlane {
        uint32_t bank, block, page, pads;
    };
    void journal_begin(uint32_t kind, const JournalPlane* planes, uint32_t n, uint32_t wbuf_slot = 0);
    void journal_end();
    // The write-buffer slot (+ 1) of the program in the journal; 0 none.
    uint32_t journal_wbuf_slot() const;
    enum : uint32_t { journal_none = 0, journal_program = 1, journal_erase = 2 };
    // An operation a killed process left in the journal: torn (a program's
    // pads programmed and torn, an erase's pages that still hold data torn),
    // or completed as the power-cut capacitor would (an erase done; a
    // program's pads cleared, to be programmed again from the write buffer).
    void tear_journal();
    void complete_journal();
    // Takes back the torn mark of a program the image could not store, so
    // that it can be programmed again from the write buffer.
    void forget_program(uint32_t bank, uint32_t block, uint32_t page, uint32_t pads);

private:
    // A file of fixed-size units (one per slot), mapped in segments as it grows.
    class Mapped {
    public:
        bool open(const std::string& path, size_t unit_bytes, std::string& error);
        ~Mapped();
        // The unit of slot s; null when `create` is false and the file does not reach it.
        uint8_t* unit(size_t s, bool create);
        const uint8_t* unit(size_t s) const { return const_cast<Mapped*>(this)->unit(s, false); }
        // Stores `n` pieces at byte `at` of slot s's unit (mapped before) through
        // the file: the page cache takes them without a fault per memory page,
        // and the mapping sees them at once. The pieces are advanced through
        // (a short write goes on where it ended).
        // Throws StoreFailed when the file does not take them all.
        void store(size_t s, size_t at, iovec* pieces, size_t n) { store_pieces(s, at, pieces, n); }
        // Gives `len` bytes at byte `at` of slot s's unit their file space, so
        // that stores through the mapping cannot fault for want of it.
        void reserve(size_t s, size_t at, size_t len);
        std::atomic<bool> full{false};
        int fd() const { return fd_; }
        uint64_t offset(size_t s) const { return uint64_t(s) * unit_; }

    private:
        void store_pieces(size_t s, size_t at, iovec* pieces, size_t n);
        std::string path_;
        int fd_ = -1;
        size_t unit_ = 0, per_seg_ = 1;
        uint64_t file_bytes_ = 0;
        std::vector<uint8_t*> segs_;
    };

    bool check_records(const std::string& dir, std::string& error);
    int64_t slot_of(uint32_t bank, uint32_t block) const;
    int64_t ensure_slot(uint32_t bank, uint32_t block);
    PageRecord* record(int64_t slot, uint32_t page, bool create);
    PageView view(int64_t slot, uint32_t page, bool create);
    void write_block_record(int64_t slot);
    // Writes back and drops the cells programmed long ago (see array.cpp).
    void recycle(int64_t slot, uint32_t page);

    struct BlockRecord {
        uint32_t bank;
        uint32_t block;
        uint32_t erase_count;
        uint32_t reserved;
    };
    struct Journal {
        uint32_t magic, kind, planes, wbuf_slot;
        JournalPlane plane[2];
    };
    static_assert(sizeof(Journal) == 48);

    ArrayShape shape_;
    size_t page_bytes_ = 0;  // one page of all pads
    std::string blocks_path_;
    int blocks_fd_ = -1, journal_fd_ = -1;
    Journal* journal_ = nullptr;
    Mapped data_, written_, pages_;
    std::vector<BlockRecord> slots_;
    static constexpr uint64_t read_grain = 4096;  // a memory page
    // Reads of a memory page through the file before it is read from the
    // mapping (a pread costs about as much as eight reads' share of a fault).
    static constexpr uint8_t mapped_after = 8;
    std::vector<std::unique_ptr<uint8_t[]>> page_reads_;  // per slot: PageView::reads
    // The memory pages of nand.data read through the mapping from some
    // moment on (a program stored them, or they were read often), oldest
    // first, by file offset. Beyond the budget the oldest are read through
    // the file again and leave the mapping, so that the process's resident
    // share of the image follows what is read now, not all it ever read
    // (cards attached and detached again and again read a new checkpoint
    // each time).
    std::deque<uint64_t> mapped_;
    uint64_t mapped_budget_ = uint64_t(32) << 20;
    void note_mapped(uint64_t file_at);
    std::unordered_map<uint64_t, int64_t> index_;

    // The pages programmed last, oldest first, each with the bytes programmed
    // before it.
    struct Programmed {
        size_t slot;
        uint32_t page;
        uint64_t before;
    };
    std::deque<Programmed> programmed_;
    size_t unflushed_ = 0;  // programmed_[unflushed_...] not yet written back
    uint64_t programmed_bytes_ = 0;
    uint64_t flush_behind_ = uint64_t(128) << 20;  // written back
    uint64_t evict_behind_ = uint64_t(512) << 20;  // dropped from the page cache
    uint64_t batch_ = uint64_t(8) << 20;  // handed over at a time
    uint64_t handed_at_ = 0;  // programmed_bytes_ at the last hand-over
    // Carries out the write-backs and drops on a thread of its own.
    class Recycler {
    public:
        // A range of a file (and, when `at` is set, its mapping of `len`
        // bytes at `at`), both kept until the recycler is gone.
        struct Job {
            uint8_t* at;  // null: write back only
            uint64_t file_at;
            size_t len;
            bool unmap_only = false;  // the mapping lets go; the page cache keeps it
        };
        ~Recycler();
        // A fresh recycler holding `old`'s work not yet done; `old` is left as it is.
        static std::unique_ptr<Recycler> successor(const Recycler& old);
        // Hands `jobs` (emptied) over; the thread merges adjacent ranges.
        void post(int fd, std::vector<Job>& jobs);
        // Waits until all handed over is done; the bytes dropped so far.
        uint64_t settle();

    private:
        void run();
        std::mutex lock_;
        std::condition_variable wake_, idle_;
        int fd_ = -1;
        std::vector<Job> todo_;
        bool busy_ = false, stop_ = false;
        uint64_t dropped_ = 0;
        std::thread thread_;
    };
    std::vector<Recycler::Job> pending_;  // not handed over yet
    // The recycler of this process: a process forked from ours has the
    // parent's record but not its thread, and the record's locks may name
    // waiters that are not there; it lets that record go (never joined) and
    // makes its own, with the work not yet done.
    Recycler& recycler();
    std::unique_ptr<Recycler> recycler_ =
        std::make_unique<Recycler>();  // last: stopped before the mappings and files go
    pid_t recycler_pid_ = ::getpid();
};

}  // namespace talvex::sim::nand
