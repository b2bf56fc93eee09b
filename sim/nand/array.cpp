#include "sim/nand/array.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "sim/image_file.h"
#include "sim/nand/layout.h"
#include "sim/nand/wbuf.h"

namespace talvex::sim::nand {

static_assert(std::endian::native == std::endian::little, "the array files are stored in host order");

namespace {

constexpr uint32_t blocks_magic = 0x4E414E44;  // "NAND"
constexpr uint32_t blocks_version = 2;
constexpr uint32_t journal_magic = 0x4A4E524C;  // "JNRL"
constexpr size_t header_bytes = 32;
constexpr size_t segment_bytes = size_t(256) << 20;
constexpr uint64_t fault_around = 65536;  // the most a fault maps of a file (a segment holds whole ones)

struct FileHeader {
    uint32_t magic, version, banks, pads, pages_per_block, pad_page_bytes, block_addr_limit, reserved;
};
static_assert(sizeof(FileHeader) == header_bytes);

[[noreturn]] void store_failed(const std::string& path, int err)
{
    throw StoreFailed("cannot write " + path + ": " + std::strerror(err ? err : EIO));
}

void pwrite_all(int fd, const void* buf, size_t len, uint64_t off, const std::string& path)
{
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(off));
        if (n <= 0) store_failed(path, n < 0 ? errno : ENOSPC);
        p += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
}

void pread_fill(int fd, void* buf, size_t len, uint64_t off, uint8_t fill)
{
    uint8_t* p = static_cast<uint8_t*>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, p + got, len - got, static_cast<off_t>(off + got));
        if (n < 0) throw std::runtime_error("nand array: read failed");
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < len) std::memset(p + got, fill, len - got);
}

uint64_t key(uint32_t bank, uint32_t block) { return (uint64_t(bank) << 32) | block; }

// Pads a program left half done: programmed, meant to hold data, and
// unreliable (a read of them fails its ECC).
void mark_torn(PageRecord& r, uint32_t pads)
{
    r.programmed |= pads;
    r.torn |= pads;
    r.written |= pads;
}

}  // namespace

// ---------------------------------------------------------------- mapped files

bool NandArray::Mapped::open(const std::string& path, size_t unit_bytes, std::string& error)
{
    fd_ = image_file_open(path, O_RDWR | O_CREAT, 0600);
    if (fd_ < 0) {
        error = "nand: cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    unit_ = unit_bytes;
    per_seg_ = std::max<size_t>(1, segment_bytes / unit_bytes);
    off_t size = ::lseek(fd_, 0, SEEK_END);
    file_bytes_ = size > 0 ? uint64_t(size) : 0;
    return true;
}

NandArray::Mapped::~Mapped()
{
    for (uint8_t* s : segs_)
        if (s) ::munmap(s, per_seg_ * unit_);
    if (fd_ >= 0) ::close(fd_);
}

uint8_t* NandArray::Mapped::unit(size_t s, bool create)
{
    size_t seg = s / per_seg_;
    size_t seg_bytes = per_seg_ * unit_;
    uint64_t need = uint64_t(seg + 1) * seg_bytes;
    // A unit the file does not reach is none, even in a segment mapped
    // before: a short file (a partial copy of the image) ends inside it, and
    // the mapping past its end faults.
    if (file_bytes_ < uint64_t(s + 1) * unit_ && !create) return nullptr;
    if (file_bytes_ < need && create) {  // sparse: the file grows by whole segments
        if (::ftruncate(fd_, static_cast<off_t>(need)) != 0) store_failed(path_, errno);
        file_bytes_ = need;
    }
    if (seg >= segs_.size() || !segs_[seg]) {
        void* p = ::mmap(nullptr, seg_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                         static_cast<off_t>(uint64_t(seg) * seg_bytes));
        if (p == MAP_FAILED) throw std::runtime_error("nand array: cannot map");
        if (seg >= segs_.size()) segs_.resize(seg + 1, nullptr);
        segs_[seg] = static_cast<uint8_t*>(p);
    }
    return segs_[seg] + (s % per_seg_) * unit_;
}

void NandArray::Mapped::store_pieces(size_t s, size_t at, iovec* pieces, size_t n)
{
    size_t len = 0;
    uint64_t off = uint64_t(s) * unit_ + at;
    for (size_t i = 0; i < n; i++) len += pieces[i].iov_len;
    iovec* cur = pieces;
    size_t left = n;
    if (full && len > 0) store_failed(path_, ENOSPC);
    while (len > 0) {
        while (left > 0 && cur->iov_len == 0) {
            cur++;
            left--;
        }
        const int calls = static_cast<int>(std::min<size_t>(left, IOV_MAX));
        ssize_t w = ::pwritev(fd_, cur, calls, static_cast<off_t>(off));
        if (w <= 0) store_failed(path_, w < 0 ? errno : ENOSPC);
        len -= static_cast<size_t>(w);
        off += static_cast<uint64_t>(w);
        for (size_t done = static_cast<size_t>(w); done > 0 && left > 0;) {
            size_t take = std::min(done, cur->iov_len);
            cur->iov_base = static_cast<uint8_t*>(cur->iov_base) + take;
            cur->iov_len -= take;
            done -= take;
            if (cur->iov_len == 0) {
                cur++;
                left--;
            }
        }
    }
}

void NandArray::Mapped::reserve(size_t s, size_t at, size_t len)
{
    if (full) store_failed(path_, ENOSPC);
    int r = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset(s) + at), static_cast<off_t>(len));
    // A file system without it allocates on the store, as before.
    if (r != 0 && errno != EOPNOTSUPP) store_failed(path_, errno);
}

// ---------------------------------------------------------------- recycling

// A program stores its page where the file never held anything (the card's
// log moves on through fresh blocks), so the page cache takes memory nothing
// has used for a while, and on a virtual machine the first touch of such
// memory costs many times the copy itself. Cells programmed long ago leave
// the page cache instead: written back once flush_behind_ bytes were
// programmed after them, dropped (the clean pages; the process's mapping of
// them too) after evict_behind_, so that the next programs get their memory
// while it is still warm. The file and what it holds stay as they are; a
// later read of dropped cells reads them from the file.
// A program only notes what is due; the system calls run on a thread of
// their own, handed the work once per batch_ bytes programmed and merging
// the ranges that follow each other: a program never waits for the disk or
// for that thread, and one program at a time (a single write at queue depth
// one) does not wake it each time.
void NandArray::recycle(int64_t slot, uint32_t page)
{
    programmed_.push_back({static_cast<size_t>(slot), page, programmed_bytes_});
    programmed_bytes_ += page_bytes_;
    for (; unflushed_ < programmed_.size() && programmed_[unflushed_].before + flush_behind_ <= programmed_bytes_;
         unflushed_++) {
        const Programmed& p = programmed_[unflushed_];
        pending_.push_back({nullptr, data_.offset(p.slot) + uint64_t(p.page) * page_bytes_, page_bytes_});
    }
    while (!programmed_.empty() && programmed_.front().before + evict_behind_ <= programmed_bytes_) {
        const Programmed p = programmed_.front();
        programmed_.pop_front();
        if (unflushed_) unflushed_--;
        // Each memory page goes with the last page of the block that has
        // bytes in it (pages of a block are programmed in order): from the
        // one the page starts in up to the one it ends in, which the next
        // page also holds. The pages of a block are then one range.
        const uint64_t at = data_.offset(p.slot) + uint64_t(p.page) * page_bytes_;
        const uint64_t first = at / read_grain * read_grain;
        const uint64_t end = (at + page_bytes_) / read_grain * read_grain;
        if (first >= end) continue;
        PageView v = view(static_cast<int64_t>(p.slot), p.page, true);
        // Its first reads go through the file again, as for any page not in memory.
        std::memset(v.reads, 0, size_t((end - first) / read_grain));
        pending_.push_back({v.cells - (at - first), first, size_t(end - first)});
    }
    if (!pending_.empty() && programmed_bytes_ - handed_at_ >= batch_) {
        recycler().post(data_.fd(), pending_);
        handed_at_ = programmed_bytes_;
    }
}

void NandArray::note_mapped(uint64_t file_at)
{
    mapped_.push_back(file_at);
    const uint64_t unit = data_.offset(1);
    while (uint64_t(mapped_.size()) * read_grain > mapped_budget_) {
        const uint64_t at = mapped_.front();
        mapped_.pop_front();
        const size_t s = static_cast<size_t>(at / unit);
        if (s >= page_reads_.size() || !page_reads_[s]) continue;
        uint8_t& reads = page_reads_[s][at / read_grain - data_.offset(s) / read_grain];
        if (reads < mapped_after) continue;  // dropped by the recycler meanwhile
        reads = 0;
        // A fault maps the cached pages around the one asked for too (64 KiB
        // at most, aligned, never across a segment): they go with it. One of
        // them still counted as mapped is mapped again by its next read.
        const uint64_t first = at / fault_around * fault_around;
        if (uint8_t* u = data_.unit(s, false))
            pending_.push_back({u + (at - data_.offset(s)) - (at - first), first, size_t(fault_around), true});
    }
    // Reads alone (no program hands work over) hand it over in batches too.
    if (pending_.size() * fault_around >= batch_) {
        recycler().post(data_.fd(), pending_);
        handed_at_ = programmed_bytes_;
    }
}

uint64_t NandArray::recycled()
{
    if (!pending_.empty()) {
        recycler().post(data_.fd(), pending_);
        handed_at_ = programmed_bytes_;
    }
    return recycler().settle();
}

NandArray::Recycler& NandArray::recycler()
{
    if (recycler_pid_ != ::getpid()) {
        std::unique_ptr<Recycler> mine = Recycler::successor(*recycler_);
        (void)recycler_.release();
        recycler_ = std::move(mine);
        recycler_pid_ = ::getpid();
    }
    return *recycler_;
}

std::unique_ptr<NandArray::Recycler> NandArray::Recycler::successor(const Recycler& old)
{
    // Only this thread runs in a forked process: the old record is read
    // without its lock. A pass the parent was in the middle of is lost to
    // the child; it was best effort.
    auto r = std::make_unique<Recycler>();
    r->fd_ = old.fd_;
    r->todo_ = old.todo_;
    r->dropped_ = old.dropped_;
    return r;
}

NandArray::Recycler::~Recycler()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void NandArray::Recycler::post(int fd, std::vector<Job>& jobs)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        fd_ = fd;
        if (todo_.empty())
            todo_.swap(jobs);
        else
            todo_.insert(todo_.end(), jobs.begin(), jobs.end());
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    jobs.clear();
    wake_.notify_one();
}

uint64_t NandArray::Recycler::settle()
{
    std::unique_lock<std::mutex> g(lock_);
    idle_.wait(g, [this] { return todo_.empty() && !busy_; });
    return dropped_;
}

void NandArray::Recycler::run()
{
    // Named for itself, not after the thread that started it (the program
    // thread, whose name a new thread inherits): profiles tell them apart.
    pthread_setname_np(pthread_self(), "nand-recycle");
    std::vector<Job> work;
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        busy_ = false;
        idle_.notify_all();
        wake_.wait(g, [this] { return stop_ || !todo_.empty(); });
        if (stop_) return;
        work.swap(todo_);
        busy_ = true;
        const int fd = fd_;
        g.unlock();
        // Write-backs first, each kind in file order, ranges that follow each
        // other (in the file and, for drops, in the mapping) in one call.
        std::stable_sort(work.begin(), work.end(), [](const Job& a, const Job& b) {
            if ((a.at != nullptr) != (b.at != nullptr)) return b.at != nullptr;
            return a.unmap_only != b.unmap_only ? b.unmap_only : a.file_at < b.file_at;
        });
        uint64_t dropped = 0;
        for (size_t i = 0; i < work.size();) {
            Job j = work[i++];
            for (; i < work.size() && (work[i].at != nullptr) == (j.at != nullptr) &&
                   work[i].unmap_only == j.unmap_only && work[i].file_at == j.file_at + j.len &&
                   (!j.at || work[i].at == j.at + j.len);
                 i++)
                j.len += work[i].len;
            const auto off = static_cast<off_t>(j.file_at);
            const auto len = static_cast<off_t>(j.len);
            // Best effort: what the kernel does not do stays in memory, as before.
            if (!j.at) {
                (void)::sync_file_range(fd, off, len, SYNC_FILE_RANGE_WRITE);
                continue;
            }
            // Pages still dirty or under write-back are not dropped; the
            // mapping's pages read the file again when touched.
            (void)::madvise(j.at, j.len, MADV_DONTNEED);
            if (j.unmap_only) continue;
            (void)::posix_fadvise(fd, off, len, POSIX_FADV_DONTNEED);
            dropped += j.len;
        }
        work.clear();
        g.lock();
        dropped_ += dropped;
    }
}

// ---------------------------------------------------------------- open

NandArray::~NandArray()
{
    if (recycler_pid_ != ::getpid()) (void)recycler_.release();  // the parent's: its thread is not ours to join
    if (journal_) ::munmap(journal_, sizeof(Journal));
    for (int fd : {blocks_fd_, journal_fd_})
        if (fd >= 0) ::close(fd);
}

bool NandArray::open(const std::string& dir, const ArrayShape& shape, std::string& error)
{
    shape_ = shape;
    page_bytes_ = size_t(shape.pad_page_bytes) * shape.pads;
    size_t slot_bytes = page_bytes_ * shape.pages_per_block;
    if (!data_.open(dir + "/nand.data", slot_bytes, error) ||
        !written_.open(dir + "/nand.written", slot_bytes, error) ||
        !pages_.open(dir + "/nand.pages", sizeof(PageRecord) * shape.pages_per_block, error))
        return false;
    blocks_path_ = dir + "/nand.blocks";
    blocks_fd_ = image_file_open(blocks_path_, O_RDWR | O_CREAT, 0600);
    journal_fd_ = blocks_fd_ < 0 ? -1 : image_file_open(dir + "/nand.journal", O_RDWR | O_CREAT, 0600);
    if (blocks_fd_ < 0 || journal_fd_ < 0) {
        error = "nand: cannot open the array files in " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (::ftruncate(journal_fd_, sizeof(Journal)) != 0) {
        error = "nand: cannot size " + dir + "/nand.journal";
        return false;
    }
    if (!reserve_mapped_file(journal_fd_, sizeof(Journal), dir + "/nand.journal", error)) return false;
    void* j = ::mmap(nullptr, sizeof(Journal), PROT_READ | PROT_WRITE, MAP_SHARED, journal_fd_, 0);
    if (j == MAP_FAILED) {
        error = "nand: cannot map " + dir + "/nand.journal";
        return false;
    }
    journal_ = static_cast<Journal*>(j);
    FileHeader want{blocks_magic,
                    blocks_version,
                    shape.banks,
                    shape.pads,
                    shape.pages_per_block,
                    shape.pad_page_bytes,
                    shape.block_addr_limit,
                    0};
    off_t size = ::lseek(blocks_fd_, 0, SEEK_END);
    if (size == 0) {
        // A new array on a file system without room fails its open with the
        // reason, as the open's other failures do.
        try {
            pwrite_all(blocks_fd_, &want, sizeof want, 0, blocks_path_);
        } catch (const StoreFailed& e) {
            error = std::string("nand: ") + e.what();
            return false;
        }
        journal_end();
        return true;
    }
    FileHeader have{};
    pread_fill(blocks_fd_, &have, sizeof have, 0, 0);
    if (std::memcmp(&have, &want, sizeof want) != 0) {
        error = "nand: " + dir + "/nand.blocks describes another array shape";
        return false;
    }
    if ((static_cast<size_t>(size) - header_bytes) % sizeof(BlockRecord) != 0) {
        error = "nand: " + dir + "/nand.blocks ends inside a block record (a partial copy?)";
        return false;
    }
    size_t n = (static_cast<size_t>(size) - header_bytes) / sizeof(BlockRecord);
    slots_.resize(n);
    if (n) pread_fill(blocks_fd_, slots_.data(), n * sizeof(BlockRecord), header_bytes, 0);
    for (size_t i = 0; i < n; i++) {
        if (slots_[i].bank >= shape.banks || slots_[i].block >= shape.block_addr_limit ||
            !index_.emplace(key(slots_[i].bank, slots_[i].block), static_cast<int64_t>(i)).second) {
            error = "nand: " + dir + "/nand.blocks holds a record outside the array or twice";
            return false;
        }
    }
    return check_records(dir, error);
}

// The files written with the block records must hold what the records say
// they hold: every slot's page records, and the cells of every page they
// call programmed. A file cut short or overwritten (a partial copy, a full
// disk) fails the array here instead of a read of cells that are not there.
bool NandArray::check_records(const std::string& dir, std::string& error)
{
    const uint32_t valid_pads = shape_.pads >= 32 ? ~0u : (1u << shape_.pads) - 1;
    if (!slots_.empty() && !record(static_cast<int64_t>(slots_.size() - 1), 0, false)) {
        error = "nand: " + dir + "/nand.pages is shorter than its " + std::to_string(slots_.size()) +
                " blocks' page records (a partial copy?)";
        return false;
    }
    // The records are read from the file in pieces, not through the
    // mapping: every block of a formatted card has them, and faulting them
    // all into the page tables (cards open side by side in one process)
    // would cost more than the look itself; most get no other. A piece is
    // small enough to stay in the processor's cache between the copy and
    // the look: pieces of a megabyte went out to memory and back, several
    // times slower for the tens of megabytes of a card.
    const size_t per_slot = shape_.pages_per_block;
    const size_t slot_bytes = sizeof(PageRecord) * per_slot;
    const size_t batch = std::max<size_t>(1, (size_t(64) << 10) / slot_bytes);
    std::vector<PageRecord> piece;
    for (size_t s = 0; s < slots_.size(); s++) {
        const size_t at = s % batch;
        if (at == 0) {
            const size_t n = std::min(batch, slots_.size() - s);
            piece.resize(n * per_slot);
            pread_fill(pages_.fd(), piece.data(), n * slot_bytes, pages_.offset(s), 0);
        }
        const PageRecord* recs = piece.data() + at * per_slot;
        // Most pages of a card were never programmed: their records are
        // zero and pass every test, so the pass folds the tests over the
        // block, counting data pads only where there are raw bytes; a block
        // that fails is looked at again page by page for the first culprit.
        uint32_t pads = 0, cells = 0, meant = 0;
        bool odd = false;
        for (uint32_t pg = 0; pg < shape_.pages_per_block; pg++) {
            const PageRecord& r = recs[pg];
            pads |= r.programmed | r.torn | r.differ | r.written | r.data_mask;
            odd |= (r.parity >= shape_.pads) | (r.foreign > 1);
            if (r.raw_bytes) odd |= r.raw_bytes > uint64_t(std::popcount(r.data_mask)) * shape_.pad_page_bytes;
            cells |= r.programmed;
            meant |= r.differ;
        }
        for (uint32_t pg = 0; (odd || (pads & ~valid_pads)) && pg < shape_.pages_per_block; pg++) {
            const PageRecord& r = recs[pg];
            const uint32_t d = static_cast<uint32_t>(std::popcount(r.data_mask));
            if (((r.programmed | r.torn | r.differ | r.written | r.data_mask) & ~valid_pads) ||
                r.parity >= shape_.pads || r.foreign > 1 || r.raw_bytes > uint64_t(d) * shape_.pad_page_bytes) {
                error = "nand: " + dir + "/nand.pages holds a page record no program wrote (block " +
                        std::to_string(s) + ", page " + std::to_string(pg) + ")";
                return false;
            }
        }
        if (cells && !data_.unit(s, false)) {
            error = "nand: " + dir + "/nand.data is shorter than the pages its records hold (a partial copy?)";
            return false;
        }
        if (meant && !written_.unit(s, false)) {
            error = "nand: " + dir + "/nand.written is shorter than the pages its records hold (a partial copy?)";
            return false;
        }
    }
    return true;
}

void NandArray::tear_journal()
{
    Journal& j = *journal_;
    if (j.magic == journal_magic && (j.kind == journal_program || j.kind == journal_erase) && j.planes <= 2) {
        for (uint32_t i = 0; i < j.planes; i++) {
            const JournalPlane& p = j.plane[i];
            if (!valid(p.bank, p.block, 0, 0)) continue;
            int64_t s = ensure_slot(p.bank, p.block);
            uint32_t pads = p.pads & ((shape_.pads >= 32) ? ~0u : (1u << shape_.pads) - 1);
            if (j.kind == journal_program) {
                if (p.page >= shape_.pages_per_block) continue;
                PageRecord* rec = record(s, p.page, true);
                view(s, p.page, true);  // the pads it calls programmed have cells on file
                mark_torn(*rec, pads);
            } else {
                for (uint32_t pg = 0; pg < shape_.pages_per_block; pg++) {
                    PageRecord* rec = record(s, pg, true);
                    rec->torn |= rec->programmed & pads;
                }
            }
        }
    }
    journal_end();
}

void NandArray::complete_journal()
{
    Journal& j = *journal_;
    if (j.magic == journal_magic && (j.kind == journal_program || j.kind == journal_erase) && j.planes <= 2) {
        for (uint32_t i = 0; i < j.planes; i++) {
            const JournalPlane& p = j.plane[i];
            if (!valid(p.bank, p.block, 0, 0)) continue;
            if (j.kind == journal_erase) {
                erase(p.bank, p.block, p.pads);
                continue;
            }
            if (p.page >= shape_.pages_per_block) continue;
            PageRecord* rec = record(ensure_slot(p.bank, p.block), p.page, true);
            rec->programmed &= ~p.pads;
            rec->torn &= ~p.pads;
            rec->differ &= ~p.pads;
        }
    }
    journal_end();
}

void NandArray::forget_program(uint32_t bank, uint32_t block, uint32_t page, uint32_t pads)
{
    if (!valid(bank, block, page, 0)) return;
    PageRecord* rec = record(slot_of(bank, block), page, false);
    if (!rec) return;
    rec->programmed &= ~pads;
    rec->torn &= ~pads;
    rec->differ &= ~pads;
    rec->written &= ~pads;
}

void NandArray::journal_begin(uint32_t kind, const JournalPlane* planes, uint32_t n, uint32_t wbuf_slot)
{
    Journal& j = *journal_;
    j.kind = journal_none;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    j.planes = std::min<uint32_t>(n, 2);
    j.wbuf_slot = kind == journal_program ? wbuf_slot : 0;
    for (uint32_t i = 0; i < j.planes; i++) j.plane[i] = planes[i];
    j.magic = journal_magic;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    j.kind = kind;
}

void NandArray::journal_end()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    journal_->kind = journal_none;
    journal_->magic = journal_magic;
}

uint32_t NandArray::journal_wbuf_slot() const
{
    const Journal& j = *journal_;
    return j.magic == journal_magic && j.kind == journal_program ? j.wbuf_slot : 0;
}

// ---------------------------------------------------------------- slots

bool NandArray::valid(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad) const
{
    return bank < shape_.banks && block < shape_.block_addr_limit && page < shape_.pages_per_block && pad < shape_.pads;
}

int64_t NandArray::slot_of(uint32_t bank, uint32_t block) const
{
    auto it = index_.find(key(bank, block));
    return it == index_.end() ? -1 : it->second;
}

int64_t NandArray::ensure_slot(uint32_t bank, uint32_t block)
{
    int64_t s = slot_of(bank, block);
    if (s >= 0) return s;
    s = static_cast<int64_t>(slots_.size());
    // The slot's page records are stored through the mapping: their file
    // space is taken first, and the slot is the array's only once it is on
    // file, so that an image that cannot take it fails the operation and
    // nothing else.
    const size_t records = sizeof(PageRecord) * shape_.pages_per_block;
    uint8_t* r = pages_.unit(static_cast<size_t>(s), true);
    pages_.reserve(static_cast<size_t>(s), 0, records);
    BlockRecord b{bank, block, 0, 0};
    pwrite_all(blocks_fd_, &b, sizeof b, header_bytes + static_cast<uint64_t>(s) * sizeof(BlockRecord), blocks_path_);
    slots_.push_back(b);
    index_[key(bank, block)] = s;
    // A slot reused from a file left longer by an earlier run starts erased.
    std::memset(r, 0, records);
    return s;
}

void NandArray::write_block_record(int64_t slot)
{
    pwrite_all(blocks_fd_, &slots_[static_cast<size_t>(slot)], sizeof(BlockRecord),
               header_bytes + static_cast<uint64_t>(slot) * sizeof(BlockRecord), blocks_path_);
}

PageRecord* NandArray::record(int64_t slot, uint32_t page, bool create)
{
    if (slot < 0) return nullptr;
    uint8_t* u = pages_.unit(static_cast<size_t>(slot), create);
    return u ? reinterpret_cast<PageRecord*>(u) + page : nullptr;
}

NandArray::PageView NandArray::view(int64_t slot, uint32_t page, bool create)
{
    PageView v;
    v.pad_page_bytes = shape_.pad_page_bytes;
    v.page_bytes = static_cast<uint32_t>(page_bytes_);
    if (slot < 0) return v;
    v.rec = record(slot, page, create);
    if (uint8_t* u = data_.unit(static_cast<size_t>(slot), create)) {
        v.cells = u + page * page_bytes_;
        v.fd = data_.fd();
        v.cells_at = data_.offset(static_cast<size_t>(slot)) + uint64_t(page) * page_bytes_;
        // The slot's counters: one per memory page its unit reaches (the
        // pages on its edges are shared with its neighbours'), made when the
        // slot is first viewed, so that they follow what the card holds, not
        // its size.
        const size_t s = static_cast<size_t>(slot);
        const uint64_t unit_at = data_.offset(s), unit_end = data_.offset(s + 1);
        if (page_reads_.size() <= s) page_reads_.resize(std::max(s + 1, slots_.size()));
        std::unique_ptr<uint8_t[]>& counters = page_reads_[s];
        if (!counters) counters = std::make_unique<uint8_t[]>((unit_end - 1) / read_grain - unit_at / read_grain + 1);
        v.reads = counters.get() + (v.cells_at / read_grain - unit_at / read_grain);
        v.array = this;
    }
    if (v.rec && v.rec->differ)
        if (uint8_t* u = written_.unit(static_cast<size_t>(slot), create)) v.written = u + page * page_bytes_;
    return v;
}

PadView NandArray::PageView::pad_cells(uint32_t pad) const
{
    if (!rec || !cells || !(rec->programmed >> pad & 1)) return {};
    uint32_t d = static_cast<uint32_t>(std::popcount(rec->data_mask));
    if (rec->data_mask >> pad & 1) return {cells + std::popcount(rec->data_mask & ((1u << pad) - 1)), d};
    if (pad == rec->parity) return {cells + size_t(d) * pad_page_bytes, 1};
    return {};
}

void NandArray::PageView::read_cells(uint64_t o, size_t len, uint8_t* out) const
{
    if (!len) return;
    // The memory pages of the file the bytes lie on, counted from the one
    // `reads` stands for.
    const uint64_t base = cells_at / read_grain;
    const size_t first = size_t((cells_at + o) / read_grain - base),
                 last = size_t((cells_at + o + len - 1) / read_grain - base);
    const bool whole = reads != nullptr && rec && rec->torn == 0;
    bool mapped = whole;
    for (size_t i = first; mapped && i <= last; i++) mapped = reads[i] >= mapped_after;
    if (mapped) {
        std::memcpy(out, cells + o, len);
        return;
    }
    if (whole)
        for (size_t i = first; i <= last; i++)
            if (reads[i] < mapped_after && ++reads[i] == mapped_after && array)
                array->note_mapped((cells_at / read_grain + i) * read_grain);
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(cells_at + o + got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // Past the end of the file (an image cut short): erased, not the mapping.
    if (got < len) std::memset(out + got, 0xFF, len - got);
}

PadView NandArray::PageView::pad_copy(uint32_t pad, std::vector<uint8_t>& copy) const
{
    PadView v = pad_cells(pad);
    if (!v.base) return v;
    if (copy.empty()) {
        copy.resize(page_bytes);
        read_cells(0, page_bytes, copy.data());
    }
    return {copy.data() + (v.base - cells), v.step};
}

PadView NandArray::PageView::pad_written(uint32_t pad) const
{
    if (!written) return {};
    return {written + size_t(pad) * pad_page_bytes, 1};
}

// ---------------------------------------------------------------- operations

void NandArray::erase(uint32_t bank, uint32_t block, uint32_t pads, bool torn, uint32_t failed, uint32_t torn_from)
{
    int64_t s = ensure_slot(bank, block);
    for (uint32_t page = 0; page < shape_.pages_per_block; page++) {
        PageRecord* st = record(s, page, true);
        if (st->programmed == 0 && st->torn == 0 && st->written == 0) continue;
        if (torn) {
            if (page >= torn_from) st->torn |= st->programmed & pads;
        } else if (st->programmed & failed) {
            // Pads that failed the erase keep their cells while the others
            // lose theirs: the page still means what it was programmed with
            // (the erased pads' share moves to nand.written), so its chunks
            // read as the broken codewords they now are, never as silent data.
            uint32_t lost = st->programmed & st->written & pads & ~st->differ;
            if (lost) {
                written_.unit(static_cast<size_t>(s), true);
                written_.reserve(static_cast<size_t>(s), size_t(page) * page_bytes_, page_bytes_);
                st->differ |= lost;  // maps the page's nand.written
                PageView pv = view(s, page, true);
                std::vector<uint8_t> copy;
                for (uint32_t pad = 0; pad < shape_.pads; pad++) {
                    if (!(lost >> pad & 1)) continue;
                    PadView c = pv.pad_copy(pad, copy), w = pv.pad_written(pad);
                    for (uint32_t x = 0; x < shape_.pad_page_bytes; x++) *w.at(x) = c.base ? *c.at(x) : 0xFF;
                }
            }
            st->torn &= ~pads;
            st->programmed &= ~pads;
        } else {
            st->torn &= ~pads;
            st->programmed &= ~pads;
            st->differ &= ~pads;
            st->written &= ~pads;
            if (st->written == 0) st->data_mask = st->parity = st->raw_bytes = st->foreign = 0;
        }
    }
    if (!torn) {
        slots_[static_cast<size_t>(s)].erase_count++;
        write_block_record(s);
    }
}

void NandArray::plane_parity(const PlaneProgram& p, uint8_t* out) const
{
    const uint32_t ppb = shape_.pad_page_bytes;
    const uint32_t valid_pads = shape_.pads >= 32 ? ~0u : (1u << shape_.pads) - 1;
    const uint32_t d = static_cast<uint32_t>(std::popcount(p.data_mask & valid_pads));
    const uint64_t stream_bytes = uint64_t(ppb) * d;
    const uint32_t r = static_cast<uint32_t>(std::min<uint64_t>(p.r, stream_bytes));
    const uint32_t rows = d ? (r + d - 1) / d : 0;
    const uint32_t whole = d ? r / d : 0;
    if (p.raw)
        row_parity(p.raw, d, whole, out);
    else
        row_parity(p.chunked, p.chunked_at, d, whole, out);
    if (rows > whole) {  // the last row ends in erased bytes
        std::vector<uint8_t> last(d, 0xFF);
        const size_t at = size_t(whole) * d, n = r - at;
        if (p.raw)
            std::memcpy(last.data(), p.raw + at, n);
        else
            p.chunked.copy(p.chunked_at + at, n, last.data());
        row_parity(last.data(), d, 1, out + whole);
    }
    std::memset(out + rows, 0xFF, ppb - rows);
}

uint32_t NandArray::program_plane(uint32_t bank, uint32_t block, uint32_t page, const PlaneProgram& p, bool torn)
{
    int64_t s = ensure_slot(bank, block);
    const uint32_t ppb = shape_.pad_page_bytes;
    uint32_t valid_pads = shape_.pads >= 32 ? ~0u : (1u << shape_.pads) - 1;
    uint32_t data_mask = p.data_mask & valid_pads;
    uint32_t layout = (data_mask | 1u << p.parity) & valid_pads;
    uint32_t d = static_cast<uint32_t>(std::popcount(data_mask));
    PageRecord* st = record(s, page, true);
    // Until the cells are stored a failed store (StoreFailed) leaves the
    // layout's pads torn: a page whose program did not take must not read
    // as the erased or earlier page it was, as if that were good data.
    struct TearUnlessStored {
        PageRecord* st;
        uint32_t pads;
        bool stored = false;
        ~TearUnlessStored()
        {
            if (!stored) mark_torn(*st, pads);
        }
    } tear{st, layout};
    uint32_t again = st->programmed & p.store_pads & layout;
    // Cells programmed before keep what they held (AND below): take them out
    // of the old layout first. Pads of the old layout outside the new one
    // are not kept (a driver fault beyond the model).
    std::vector<std::vector<uint8_t>> old;
    if (again) {
        old.resize(shape_.pads);
        PageView before = view(s, page, true);
        std::vector<uint8_t> copy;
        for (uint32_t pad = 0; pad < shape_.pads; pad++) {
            if (!(again >> pad & 1)) continue;
            PadView v = before.pad_copy(pad, copy);
            old[pad].resize(ppb);
            for (uint32_t x = 0; x < ppb; x++) old[pad][x] = v.base ? *v.at(x) : 0xFF;
        }
    }
    // What goes to nand.written is stored through its mapping: its file
    // space is taken before the page changes.
    if ((layout & ~p.store_pads) | again) {
        written_.unit(static_cast<size_t>(s), true);
        written_.reserve(static_cast<size_t>(s), size_t(page) * page_bytes_, page_bytes_);
    }
    // The new layout: the raw stream, erased past its end, then the parity
    // pad. Stored through the file in one call: a page the card never held
    // costs no fault, zero fill and block reservation per memory page.
    view(s, page, true);  // grows the file to the slot and maps it
    uint64_t stream_bytes = uint64_t(ppb) * d;
    uint32_t r = static_cast<uint32_t>(std::min<uint64_t>(p.r, stream_bytes));
    thread_local std::vector<uint8_t> parity, erased;
    thread_local std::vector<iovec> pieces;
    pieces.clear();
    if (p.raw) {
        pieces.push_back({const_cast<uint8_t*>(p.raw), r});
    } else {
        // The payload's chunks go to the file as they are, each followed by
        // its zero check bytes: the raw stream is never made in memory.
        static const uint8_t zeros[512] = {};
        p.chunked.pieces(p.chunked_at, r, [&](const uint8_t* data, uint64_t len) {
            for (uint64_t k; len > 0; len -= k) {
                k = data ? len : std::min<uint64_t>(len, sizeof zeros);
                pieces.push_back({const_cast<uint8_t*>(data ? data : zeros), size_t(k)});
                if (data) data += k;
            }
        });
    }
    const uint8_t* parity_cells = p.parity_cells;
    if (!parity_cells) {
        parity.resize(ppb);
        plane_parity(p, parity.data());
        parity_cells = parity.data();
    }
    size_t fill = static_cast<size_t>(stream_bytes - r);
    if (erased.size() < fill) erased.assign(fill, 0xFF);
    pieces.push_back({erased.data(), fill});
    pieces.push_back({const_cast<uint8_t*>(parity_cells), ppb});
    data_.store(static_cast<size_t>(s), size_t(page) * page_bytes_, pieces.data(), pieces.size());
    tear.stored = true;
    // The cells are in the page cache now: a read of them copies from the
    // mapping, whose first touch maps the memory page (and the cached pages
    // around it) in one fault instead of a read through the file. Nothing is
    // mapped ahead here: most pages a program stores are not read before the
    // recycler drops them, and on a virtual machine the first access of the
    // process to a memory page costs a trip into the hypervisor either way.
    if (PageView v = view(s, page, true); v.reads) {
        const uint64_t grains = (v.cells_at + page_bytes_ - 1) / read_grain - v.cells_at / read_grain + 1;
        for (uint64_t i = 0; i < grains; i++)
            if (v.reads[i] < mapped_after) {
                v.reads[i] = mapped_after;
                note_mapped((v.cells_at / read_grain + i) * read_grain);
            }
    }
    recycle(s, page);
    st->data_mask = data_mask;
    st->parity = p.parity;
    st->raw_bytes = r;
    st->foreign = 0;
    st->written = layout;
    st->programmed = (st->programmed & ~layout) | layout;  // views of the new layout
    // What the pads that do not store (failed, masked out) and the pads
    // programmed twice were meant to hold goes to nand.written; their cells
    // read erased, or the AND of both contents.
    uint32_t differ = (layout & ~p.store_pads) | again;
    if (differ) {
        st->differ |= differ;
        PageView pv = view(s, page, true);
        for (uint32_t pad = 0; pad < shape_.pads; pad++) {
            if (!(differ >> pad & 1)) continue;
            PadView c = pv.pad_cells(pad), w = pv.pad_written(pad);
            for (uint32_t x = 0; x < ppb; x++) *w.at(x) = *c.at(x);
            if (again >> pad & 1)
                for (uint32_t x = 0; x < ppb; x++) *c.at(x) &= old[pad][x];
            else
                for (uint32_t x = 0; x < ppb; x++) *c.at(x) = 0xFF;
        }
    }
    st->differ &= ~(layout & ~differ);
    st->programmed = (st->programmed & ~layout) | (p.store_pads & layout);
    if (torn)
        st->torn |= p.store_pads & layout;
    else
        st->torn &= ~(p.store_pads & layout);
    return again;
}

void NandArray::read(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad, uint32_t offset, uint32_t len,
                     uint8_t* out) const
{
    std::vector<uint8_t> copy;
    PadView c = this->page(bank, block, page).pad_copy(pad, copy);
    for (uint32_t i = 0; i < len; i++) out[i] = c.base ? *c.at(offset + i) : 0xFF;
}

NandArray::PageView NandArray::page(uint32_t bank, uint32_t block, uint32_t page) const
{
    return const_cast<NandArray*>(this)->view(slot_of(bank, block), page, false);
}

std::vector<NandArray::BlockInfo> NandArray::blocks() const
{
    std::vector<BlockInfo> out;
    out.reserve(slots_.size());
    for (const BlockRecord& b : slots_) out.push_back({b.bank, b.block, b.erase_count});
    return out;
}

const PageRecord* NandArray::block_records(uint32_t bank, uint32_t block) const
{
    return const_cast<NandArray*>(this)->record(slot_of(bank, block), 0, false);
}

void NandArray::set_erase_count(uint32_t bank, uint32_t block, uint32_t count)
{
    int64_t s = ensure_slot(bank, block);
    slots_[static_cast<size_t>(s)].erase_count = count;
    write_block_record(s);
}

// The cells of the programmed pads are stored as a raw stream whose layout
// only says where each pad's page lies: its highest programmed pad as the
// "parity" page, the others as data pads. Everything is stored through the
// files, the page record last: an image that cannot take the page (a full
// file system) fails the store with StoreFailed and the page keeps the
// record it had, instead of a fault of the mapping or a record over cells
// that were never stored.
void NandArray::store_foreign(uint32_t bank, uint32_t block, uint32_t page, const std::vector<PadPage>& pads)
{
    const uint32_t ppb = shape_.pad_page_bytes;
    uint32_t programmed = 0, torn = 0, written = 0, differ = 0;
    for (uint32_t pad = 0; pad < shape_.pads && pad < pads.size(); pad++) {
        const PadPage& p = pads[pad];
        if (p.cells) programmed |= 1u << pad;
        if (p.torn) torn |= 1u << pad;
        if (p.written) written |= 1u << pad;
        if (p.meant) differ |= 1u << pad;
    }
    if (!programmed && !torn && !written) return;
    int64_t s = ensure_slot(bank, block);
    PageRecord next{};
    next.programmed = programmed;
    next.torn = torn;
    next.written = written | programmed;
    next.differ = differ;
    next.foreign = 1;
    if (programmed) {
        next.parity = 31u - static_cast<uint32_t>(std::countl_zero(programmed));
        next.data_mask = programmed & ~(1u << next.parity);
        next.raw_bytes = static_cast<uint32_t>(std::popcount(next.data_mask)) * ppb;
        // The page as the file holds it (a pad given in part keeps the rest
        // of its bytes), each given pad's bytes put at its place.
        PageView v = view(s, page, true);
        std::vector<uint8_t> cells(page_bytes_);
        v.read_cells(0, page_bytes_, cells.data());
        PageView at = v;
        at.rec = &next;
        at.cells = cells.data();
        for (uint32_t pad = 0; pad < shape_.pads; pad++) {
            if (!(programmed >> pad & 1)) continue;
            PadView c = at.pad_cells(pad);
            const uint32_t n = pads[pad].length ? std::min(pads[pad].length, ppb) : ppb;
            for (uint32_t x = 0; x < n; x++) *c.at(x) = pads[pad].cells[x];
        }
        iovec piece{cells.data(), page_bytes_};
        try {
            data_.store(static_cast<size_t>(s), size_t(page) * page_bytes_, &piece, 1);
        } catch (const StoreFailed&) {
            // Part of the page may be stored: it reads as a program cut off.
            PageRecord* r = record(s, page, true);
            mark_torn(*r, r->programmed | programmed);
            throw;
        }
    }
    if (differ) {
        // nand.written is stored through its mapping: its file space first.
        uint8_t* w = written_.unit(static_cast<size_t>(s), true);
        written_.reserve(static_cast<size_t>(s), size_t(page) * page_bytes_, page_bytes_);
        for (uint32_t pad = 0; pad < shape_.pads; pad++)
            if (differ >> pad & 1)
                std::memcpy(w + size_t(page) * page_bytes_ + size_t(pad) * ppb, pads[pad].meant,
                            pads[pad].length ? std::min(pads[pad].length, ppb) : ppb);
    }
    *record(s, page, true) = next;
}

bool NandArray::programmed(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad) const
{
    const PageRecord* r = page_record(bank, block, page);
    return r && (r->programmed >> pad & 1);
}

bool NandArray::torn(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad) const
{
    const PageRecord* r = page_record(bank, block, page);
    return r && (r->torn >> pad & 1);
}

uint32_t NandArray::erase_count(uint32_t bank, uint32_t block) const
{
    int64_t s = slot_of(bank, block);
    return s < 0 ? 0 : slots_[static_cast<size_t>(s)].erase_count;
}

}  // namespace talvex::sim::nand
