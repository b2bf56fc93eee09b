#include "os/host/nbd_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os/kernel/irql.h"
#include "os/kernel/pool.h"

namespace talvex::host {

using namespace talvex::nbd;

namespace {

bool nt_success(NTSTATUS st) { return st >= 0; }

constexpr uint8_t kScsiFua = 0x08;  // WRITE(16) byte 1: forced unit access

struct SyncCall {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    NTSTATUS status = 0;
    uint64_t information = 0;
};

void sync_complete(vkl_wdf_disk_request* r, NTSTATUS status, uint64_t information)
{
    auto* s = static_cast<SyncCall*>(r->platform);
    std::lock_guard<std::mutex> g(s->lock);
    s->status = status;
    s->information = information;
    s->done = true;
    s->cv.notify_all();
}

// One request to the disk, waited for (only while the export is being set up).
NTSTATUS call(vkl_wdf_disk* disk, vkl_wdf_disk_request& req, bool internal, uint64_t* information)
{
    SyncCall s;
    req.complete = sync_complete;
    req.platform = &s;
    if (internal)
        disk->internal_device_control(disk, &req);
    else
        disk->device_control(disk, &req);
    std::unique_lock<std::mutex> g(s.lock);
    s.cv.wait(g, [&] { return s.done; });
    *information = s.information;
    return s.status;
}

// TALVEX_NBD_REPLY_LOG names a file that gets one line per reply, appended
// before the reply goes out: what a client may have been told survives a
// kill of the process with it (the line is in the kernel's file cache once
// write returns), so a check after a kill can hold the disk to every line.
int reply_log()
{
    static const int fd = [] {
        const char* path = std::getenv("TALVEX_NBD_REPLY_LOG");
        return path && *path ? ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    }();
    return fd;
}

void log_reply(const Request& r, uint32_t error)
{
    const int fd = reply_log();
    if (fd < 0) return;
    static constexpr char kind[] = "RWDFT";  // by command number: read, write, disc, flush, trim
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%c %llu %llu %u %u %u\n", r.type < 5 ? kind[r.type] : '?',
                                static_cast<unsigned long long>(r.cookie), static_cast<unsigned long long>(r.offset),
                                r.length, unsigned(r.flags), error);
    // One write per line: appends of concurrent completions do not interleave.
    if (n > 0) (void)!::write(fd, line, size_t(n));
}

}  // namespace

struct DiskBackend::Piece {
    vkl_wdf_disk_request req{};
    vkl_wdf_srb srb{};
    Job* job = nullptr;
    bool internal = true;
    bool embedded = false;  // one of its job's own pieces, not freed on completion
    uint32_t expect = 0;  // bytes the request must transfer
    alignas(8) uint8_t dsm[sizeof(vkl_dsm_attributes) + 4 + sizeof(vkl_dsm_range)] = {};
};

struct DiskBackend::Job {
    enum Stage : uint8_t { kRead, kReadSpan, kWrite, kEdges, kSpanWrite, kTrim, kFlush };
    DiskBackend* port = nullptr;
    Op* op = nullptr;
    Stage stages[3] = {};
    uint8_t count = 0, next = 0;
    uint8_t used = 0;  // own pieces handed out in the current stage
    std::atomic<uint32_t> left{0};
    std::atomic<uint32_t> error{0};
    // The sector-aligned span of a byte range that does not fall on sectors.
    std::unique_ptr<uint8_t[]> bounce;
    uint64_t span_start = 0, span_len = 0;
    bool locked = false;
    bool fua = false;  // the writes carry forced unit access
    // A stage sends one request, or two (the edges of a span): these serve
    // it without an allocation; a longer stage allocates the rest.
    Piece own[2];
    void add(Stage s) { stages[count++] = s; }
    // A clean piece for the current stage.
    Piece* piece()
    {
        Piece* p;
        if (used < 2) {
            p = &own[used++];
            *p = Piece{};
            p->embedded = true;
        } else {
            p = new Piece;
        }
        p->job = this;
        return p;
    }
    // Ready for another command (a finished job is kept for reuse).
    void reset(DiskBackend* b, Op* o)
    {
        port = b;
        op = o;
        count = next = used = 0;
        left.store(0, std::memory_order_relaxed);
        error.store(0, std::memory_order_relaxed);
        bounce.reset();
        span_start = span_len = 0;
        locked = false;
        fua = false;
    }
};

DiskBackend::DiskBackend(vkl_wdf_disk* disk) : disk_(disk) {}

DiskBackend::~DiskBackend()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_worker_ = true;
        work_cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    for (Job* j : spare_jobs_) delete j;
}

std::shared_ptr<DiskBackend> DiskBackend::open(vkl_wdf_disk* disk, std::string& error)
{
    std::shared_ptr<DiskBackend> b(new DiskBackend(disk));
    uint64_t information = 0;

    uint8_t cap[32] = {};
    vkl_wdf_srb srb{};
    srb.function = VKL_SRB_FUNCTION_EXECUTE_SCSI;
    srb.cdb_length = 16;
    srb.cdb[0] = VKL_SCSI_SERVICE_ACTION_IN16;
    srb.cdb[1] = 0x10;  // READ CAPACITY(16)
    put32(srb.cdb + 10, sizeof cap);
    srb.data_transfer_length = sizeof cap;
    srb.data_buffer = cap;
    vkl_wdf_disk_request req{};
    req.srb = &srb;
    if (!nt_success(call(disk, req, true, &information)) || srb.srb_status != VKL_SRB_STATUS_SUCCESS ||
        information < 12) {
        error = "the disk does not report its capacity";
        return nullptr;
    }
    const uint64_t last_lba = get64(cap);
    const uint32_t block = get32(cap + 8);
    if (block < 512 || block > 65536 || (block & (block - 1)) || last_lba >= UINT64_MAX / block) {
        error = "the disk reports an unusable geometry";
        return nullptr;
    }
    b->sector_ = block;

    // The adapter's transfer limit, as the disk class driver splits by it.
    vkl_storage_property_query q{1, 0, {}};
    vkl_storage_adapter_descriptor d{};
    vkl_wdf_disk_request preq{};
    preq.code = VKL_IOCTL_STORAGE_QUERY_PROPERTY;
    preq.in_buffer = &q;
    preq.in_len = sizeof q;
    preq.out_buffer = &d;
    preq.out_len = sizeof d;
    uint64_t max = b->max_transfer_;
    if (nt_success(call(disk, preq, false, &information)) && information >= 16 && d.maximum_transfer_length) {
        max = d.maximum_transfer_length;
        if (d.maximum_physical_pages > 1) max = std::min<uint64_t>(max, (d.maximum_physical_pages - 1ull) * 4096);
    }
    max = std::min<uint64_t>(max, kMaxPayload);
    b->max_transfer_ = static_cast<uint32_t>(std::max<uint64_t>(max / block * block, block));

    b->info_.size = (last_lba + 1) * block;
    b->info_.flags = kHasFlags | kSendFlush | kSendFua | kSendTrim | kCanMultiConn;
    b->info_.min_block = 1;
    b->info_.preferred_block = std::max<uint32_t>(block, 4096);
    b->info_.max_block = kMaxPayload;
    b->worker_ = std::thread([p = b.get()] { p->worker(); });
    return b;
}

void DiskBackend::submit(Op* op)
{
    Job* j = nullptr;
    bool others = false;
    {
        std::unique_lock<std::mutex> g(lock_);
        if (shut_) {
            g.unlock();
            op->session->complete(op, NBD_ESHUTDOWN);
            return;
        }
        others = pending_++ > 0;
        if (!spare_jobs_.empty()) {
            j = spare_jobs_.back();
            spare_jobs_.pop_back();
        }
    }
    if (!j) j = new Job;
    j->reset(this, op);
    const Request& r = op->req;
    const bool fua = r.flags & kCmdFlagFua;
    const uint64_t ss = sector_;
    const bool aligned = r.offset % ss == 0 && r.length % ss == 0;
    switch (r.type) {
    case CMD_READ:
    case CMD_WRITE:
        if (r.length == 0) return finish(j, NBD_OK);
        if (!aligned) {
            j->span_start = r.offset / ss * ss;
            j->span_len = (r.offset + r.length + ss - 1) / ss * ss - j->span_start;
            j->bounce.reset(new (std::nothrow) uint8_t[j->span_len]);
            if (!j->bounce) return finish(j, NBD_ENOMEM);
        }
        if (r.type == CMD_READ) {
            j->add(aligned ? Job::kRead : Job::kReadSpan);
        } else if (aligned) {
            j->add(Job::kWrite);
        } else {
            lock_span(j->span_start, j->span_start + j->span_len);
            j->locked = true;
            j->add(Job::kEdges);
            j->add(Job::kSpanWrite);
        }
        // A FUA write carries forced unit access in its WRITE(16)s: the
        // disk answers each once its sectors are durable.
        j->fua = r.type == CMD_WRITE && fua;
        break;
    case CMD_FLUSH: j->add(Job::kFlush); break;
    case CMD_TRIM: {
        // Only whole sectors inside the range: the disk trims every sector it is given.
        const uint64_t start = (r.offset + ss - 1) / ss * ss, end = (r.offset + r.length) / ss * ss;
        if (start < end) {
            j->span_start = start;
            j->span_len = end - start;
            j->add(Job::kTrim);
        }
        if (fua) j->add(Job::kFlush);
        if (!j->count) return finish(j, NBD_OK);
        break;
    }
    default: return finish(j, NBD_EINVAL);
    }
    // With others outstanding the connection has more to submit: the card's
    // interrupts go to the interrupt thread instead of running here.
    kern::SubmitterBusy busy(others);
    run_stage(j);
}

void DiskBackend::run_stage(Job* j)
{
    const Request& r = j->op->req;
    uint8_t* data = j->op->data.get();
    uint8_t* bounce = j->bounce.get();
    j->used = 0;
    switch (j->stages[j->next++]) {
    case Job::kRead: return read_write(j, false, r.offset, r.length, data);
    case Job::kReadSpan: return read_write(j, false, j->span_start, j->span_len, bounce);
    case Job::kWrite: return read_write(j, true, r.offset, r.length, data);
    case Job::kEdges: {
        // The partial first and last sectors; the rest of the span is overwritten whole.
        const uint64_t last = j->span_start + j->span_len - sector_;
        const bool head = r.offset % sector_ != 0;
        const bool tail = (r.offset + r.length) % sector_ != 0 && !(head && last == j->span_start);
        if (head && tail) {
            // Both in one stage: count both before either can complete.
            j->left.store(2);
            read_write(j, false, j->span_start, sector_, bounce);
            return read_write(j, false, last, sector_, bounce + (last - j->span_start));
        }
        return read_write(j, false, head ? j->span_start : last, sector_, bounce + (head ? 0 : last - j->span_start));
    }
    case Job::kSpanWrite:
        std::memcpy(bounce + (r.offset - j->span_start), data, r.length);
        return read_write(j, true, j->span_start, j->span_len, bounce);
    case Job::kTrim: {
        Piece* p = j->piece();
        p->internal = false;
        vkl_dsm_attributes a{};
        a.size = sizeof a;
        a.action = VKL_DSM_ACTION_TRIM;
        a.data_set_ranges_offset = sizeof a + 4;  // ranges 8-byte aligned, as Windows lays them out
        a.data_set_ranges_length = sizeof(vkl_dsm_range);
        const vkl_dsm_range range{j->span_start, j->span_len};
        std::memcpy(p->dsm, &a, sizeof a);
        std::memcpy(p->dsm + a.data_set_ranges_offset, &range, sizeof range);
        p->req.code = VKL_IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES;
        p->req.in_buffer = p->dsm;
        p->req.in_len = sizeof p->dsm;
        p->req.complete = piece_done;
        p->req.platform = p;
        j->left.store(1);
        disk_->device_control(disk_, &p->req);
        return;
    }
    case Job::kFlush: {
        Piece* p = j->piece();
        p->srb.function = VKL_SRB_FUNCTION_EXECUTE_SCSI;
        p->srb.cdb_length = 10;
        p->srb.cdb[0] = VKL_SCSI_SYNCHRONIZE_CACHE10;
        p->req.srb = &p->srb;
        p->req.complete = piece_done;
        p->req.platform = p;
        j->left.store(1);
        disk_->internal_device_control(disk_, &p->req);
        return;
    }
    }
}

// READ(16)/WRITE(16) requests of at most the transfer limit over [offset, offset + len).
// The caller of a multi-range stage has set `left` already; otherwise it is set here.
void DiskBackend::read_write(Job* j, bool write, uint64_t offset, uint64_t len, uint8_t* data)
{
    // An edge stage counts its two sector reads itself (one piece each).
    if (j->left.load() == 0) j->left.store(static_cast<uint32_t>((len + max_transfer_ - 1) / max_transfer_));
    // The job lives until its last piece completes: nothing of it is touched
    // once the last piece is handed over.
    for (uint64_t at = 0; at < len;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len - at, max_transfer_));
        Piece* p = j->piece();
        p->srb.function = VKL_SRB_FUNCTION_EXECUTE_SCSI;
        p->srb.cdb_length = 16;
        p->srb.cdb[0] = write ? VKL_SCSI_WRITE16 : VKL_SCSI_READ16;
        if (write && j->fua) p->srb.cdb[1] = kScsiFua;
        put64(p->srb.cdb + 2, (offset + at) / sector_);
        put32(p->srb.cdb + 10, n / sector_);
        p->srb.data_transfer_length = n;
        p->srb.data_buffer = data + at;
        p->expect = n;
        p->req.srb = &p->srb;
        p->req.complete = piece_done;
        p->req.platform = p;
        at += n;
        disk_->internal_device_control(disk_, &p->req);
    }
}

void DiskBackend::piece_done(vkl_wdf_disk_request* req, NTSTATUS status, uint64_t information)
{
    auto* p = static_cast<Piece*>(req->platform);
    Job* j = p->job;
    const bool ok =
        nt_success(status) && (!p->internal || p->srb.srb_status == VKL_SRB_STATUS_SUCCESS) && information >= p->expect;
    if (!p->embedded) delete p;
    if (!ok) {
        uint32_t none = NBD_OK;
        j->error.compare_exchange_strong(none, NBD_EIO);
    }
    if (j->left.fetch_sub(1) == 1) j->port->stage_done(j);
}

void DiskBackend::stage_done(Job* j)
{
    if (j->error.load() || j->next == j->count) return finish(j, j->error.load());
    // Completion threads never wait for the disk: the next stage starts on the worker.
    std::lock_guard<std::mutex> g(lock_);
    continuations_.push_back(j);
    work_cv_.notify_one();
}

void DiskBackend::worker()
{
    pthread_setname_np(pthread_self(), "nbd-disk");
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        work_cv_.wait(g, [&] { return stop_worker_ || !continuations_.empty(); });
        if (continuations_.empty()) return;
        Job* j = continuations_.front();
        continuations_.pop_front();
        const bool shut = shut_;
        g.unlock();
        if (shut)
            finish(j, NBD_ESHUTDOWN);
        else
            run_stage(j);
        g.lock();
    }
}

void DiskBackend::finish(Job* j, uint32_t error)
{
    Op* op = j->op;
    if (!error && op->req.type == CMD_READ && j->bounce)
        std::memcpy(op->data.get(), j->bounce.get() + (op->req.offset - j->span_start), op->req.length);
    if (j->locked) unlock_span(j->span_start, j->span_start + j->span_len);
    j->bounce.reset();
    {
        std::lock_guard<std::mutex> g(lock_);
        --pending_;
        // Kept for the next command, up to the most a connection has in flight.
        if (spare_jobs_.size() < kKeepJobs)
            spare_jobs_.push_back(j);
        else
            delete j;
        if (shut_) idle_cv_.notify_all();
    }
    log_reply(op->req, error);
    // The session keeps this backend alive until the op's reply is out.
    op->session->complete(op, error);
}

namespace {
constexpr uint32_t kBufferTag = 0x4264624eu;  // "NbdB" in memory order: command payloads
}  // namespace

// Buffers of the size kept for reuse come from the pool; larger ones,
// allocated per command, come from the heap as before (fresh pool pages per
// command cost more than the mapping they would save).
uint8_t* DiskBackend::alloc_buffer(size_t len)
{
    if (len > nbd::Session::kKeepBuffer) return Backend::alloc_buffer(len);
    return static_cast<uint8_t*>(kern::pool_alloc(len, kBufferTag));
}

void DiskBackend::free_buffer(uint8_t* p, size_t len)
{
    if (len > nbd::Session::kKeepBuffer) return Backend::free_buffer(p, len);
    if (p) kern::pool_free(p);
}

void DiskBackend::shut()
{
    std::unique_lock<std::mutex> g(lock_);
    shut_ = true;
    idle_cv_.wait(g, [&] { return pending_ == 0; });
}

void DiskBackend::lock_span(uint64_t start, uint64_t end)
{
    std::unique_lock<std::mutex> g(lock_);
    idle_cv_.wait(g, [&] {
        return std::none_of(spans_.begin(), spans_.end(), [&](auto& s) { return s.first < end && start < s.second; });
    });
    spans_.emplace_back(start, end);
}

void DiskBackend::unlock_span(uint64_t start, uint64_t end)
{
    std::lock_guard<std::mutex> g(lock_);
    spans_.erase(std::find(spans_.begin(), spans_.end(), std::make_pair(start, end)));
    idle_cv_.notify_all();
}

}  // namespace talvex::host
