/*
 * Serves disk requests out of an anonymous memory mapping. Both callbacks installed in disk_ lead
 * to queue(), which parks a request while the disk is held, hands it to a worker, or runs it on
 * the caller's thread. run() then takes the SCSI or the control path, and either one ends in a
 * single finish(). lock_ guards the two queues and the flags but not the disk's bytes: requests
 * run outside it, so with several workers they may complete out of order.
 */
#include "os/host/tests/support/mem_disk.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace talvex::test {

namespace {

constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS kInvalidBlockLength = static_cast<NTSTATUS>(0xC0000109u);
constexpr NTSTATUS kInvalidDeviceRequest = static_cast<NTSTATUS>(0xC0000010u);
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BBu);

// Big-endian, as CDB fields are: the bytes 00 00 01 00 with n = 4 give 256. n is at most 8.
uint64_t be(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}
// Fills from the last byte backwards: 512 in 4 bytes becomes 00 00 02 00.
void put_be(uint8_t* p, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The SRB status is stored before complete(), which may give the request back to its owner;
// nothing touches the request afterwards. Control requests may come without an SRB.
void finish(vkl_wdf_disk_request* req, NTSTATUS st, uint64_t info, uint8_t srb_status)
{
    if (req->srb) req->srb->srb_status = srb_status;
    req->complete(req, st, info);
}

}  // namespace

MemDisk::MemDisk(uint32_t card_number, uint64_t sectors, uint32_t sector_size, unsigned threads)
    : size_(sectors * sector_size), sector_(sector_size)
{
    // Untouched pages stay unallocated, as a large disk's unwritten sectors.
    void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(m);
    disk_.card_number = card_number;
    disk_.context = this;
    disk_.device_control = on_device_control;
    disk_.internal_device_control = on_internal;
    // Workers start last, since they may use the mapping and the queue at once.
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
}

// Workers drain queue_ before they return, and the mapping goes only after they are joined. Held
// requests are not run here, so release() has to come first.
MemDisk::~MemDisk()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
        cv_.notify_all();
    }
    for (auto& t : threads_) t.join();
    ::munmap(data_, size_);
}

void MemDisk::on_device_control(vkl_wdf_disk* d, vkl_wdf_disk_request* req)
{
    static_cast<MemDisk*>(d->context)->queue(req, false);
}

void MemDisk::on_internal(vkl_wdf_disk* d, vkl_wdf_disk_request* req)
{
    static_cast<MemDisk*>(d->context)->queue(req, true);
}

void MemDisk::queue(vkl_wdf_disk_request* req, bool internal)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (holding_) {
            held_.push_back({req, internal});
            // Workers and wait_held() share cv_; waking just one could pick a worker and leave the
            // waiter asleep.
            cv_.notify_all();
            return;
        }
        if (!threads_.empty()) {
            queue_.push_back({req, internal});
            cv_.notify_one();
            return;
        }
    }
    // Outside lock_, because a completion that submits another request would lock it again and
    // deadlock.
    run({req, internal});
}

void MemDisk::worker()
{
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
        // An empty queue here means stop_ is set; requests queued before the stop are still
        // served.
        if (queue_.empty()) return;
        Item it = queue_.front();
        queue_.pop_front();
        g.unlock();
        run(it);
        g.lock();
    }
}

void MemDisk::hold()
{
    std::lock_guard<std::mutex> g(lock_);
    holding_ = true;
}

void MemDisk::release()
{
    std::deque<Item> items;
    {
        std::lock_guard<std::mutex> g(lock_);
        holding_ = false;
        // The held requests run on the caller's thread in arrival order, without the lock. New
        // ones no longer wait and may overtake them.
        items.swap(held_);
    }
    for (auto& it : items) run(it);
}

void MemDisk::wait_held(size_t n)
{
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [&] { return held_.size() >= n; });
}

void MemDisk::run(const Item& it)
{
    if (it.internal)
        scsi(it.req);
    else
        control(it.req);
}

void MemDisk::scsi(vkl_wdf_disk_request* req)
{
    vkl_wdf_srb* srb = req->srb;
    if (!srb || srb->function != VKL_SRB_FUNCTION_EXECUTE_SCSI) {
        ++refused;
        return finish(req, kInvalidDeviceRequest, 0, VKL_SRB_STATUS_INVALID_REQUEST);
    }
    const uint8_t* cdb = srb->cdb;
    switch (cdb[0]) {
    case VKL_SCSI_READ16:
    case VKL_SCSI_WRITE16: {
        const uint64_t lba = be(cdb + 2, 8);
        const uint64_t count = be(cdb + 10, 4);
        const uint64_t len = srb->data_transfer_length;
        // With 512-byte sectors a count of 8 needs a length of exactly 4096; the limit of 0x20000
        // bytes is 256 such sectors.
        if (srb->cdb_length != 16 || len % sector_ || count * sector_ != len || len > kMaxTransfer ||
            !srb->data_buffer) {
            ++refused;
            return finish(req, kInvalidParameter, 0, VKL_SRB_STATUS_INVALID_REQUEST);
        }
        // Checking lba first keeps the product and the subtraction from wrapping. On a disk of
        // 2048 sectors of 512 bytes, lba 2047 leaves 512 bytes, so a length of 1024 is refused.
        if (lba > size_ / sector_ || len > size_ - lba * sector_) {
            ++refused;
            return finish(req, kInvalidBlockLength, 0, VKL_SRB_STATUS_BAD_SRB_BLOCK_LENGTH);
        }
        if (cdb[0] == VKL_SCSI_READ16) {
            std::memcpy(srb->data_buffer, data_ + lba * sector_, len);
            ++reads;
        } else {
            std::memcpy(data_ + lba * sector_, srb->data_buffer, len);
            ++writes;
            // Bit 3 is FUA. It is only counted, as memory has no cache to write through.
            if (cdb[1] & 0x08) ++fua_writes;
        }
        return finish(req, kSuccess, len, VKL_SRB_STATUS_SUCCESS);
    }
    case VKL_SCSI_SYNCHRONIZE_CACHE10: ++flushes; return finish(req, kSuccess, 0, VKL_SRB_STATUS_SUCCESS);
    case VKL_SCSI_SERVICE_ACTION_IN16: {
        if (srb->data_transfer_length < 12 || !srb->data_buffer) {
            ++refused;
            return finish(req, kInvalidParameter, 0, VKL_SRB_STATUS_INVALID_REQUEST);
        }
        auto* out = static_cast<uint8_t*>(srb->data_buffer);
        // The address of the last sector, not the number of sectors: 2048 sectors report 2047.
        put_be(out, size_ / sector_ - 1, 8);
        put_be(out + 8, sector_, 4);
        return finish(req, kSuccess, 12, VKL_SRB_STATUS_SUCCESS);
    }
    default: ++refused; return finish(req, kInvalidDeviceRequest, 0, VKL_SRB_STATUS_INVALID_REQUEST);
    }
}

void MemDisk::control(vkl_wdf_disk_request* req)
{
    if (req->code == VKL_IOCTL_STORAGE_QUERY_PROPERTY) {
        vkl_storage_property_query q{};
        if (req->in_len < sizeof q) return finish(req, kInvalidParameter, 0, 0);
        std::memcpy(&q, req->in_buffer, sizeof q);
        if (q.property_id != 1 || q.query_type != 0) return finish(req, kNotSupported, 0, 0);
        vkl_storage_adapter_descriptor d{};
        d.version = d.size = sizeof d;
        d.maximum_transfer_length = kMaxTransfer;
        d.maximum_physical_pages = 256;
        d.alignment_mask = 7;
        // A shorter output buffer gets the descriptor's leading bytes and still succeeds, with n
        // telling how many.
        const uint32_t n = std::min<uint32_t>(req->out_len, sizeof d);
        std::memcpy(req->out_buffer, &d, n);
        return finish(req, kSuccess, n, 0);
    }
    if (req->code == VKL_IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES) {
        vkl_dsm_attributes a{};
        if (req->in_len < sizeof a) return finish(req, kInvalidParameter, 0, 0);
        std::memcpy(&a, req->in_buffer, sizeof a);
        if (a.action != VKL_DSM_ACTION_TRIM) return finish(req, kSuccess, 0, 0);
        // This flag wins over a range list, which is then not read; the whole disk counts as one
        // trim.
        if (a.flags & VKL_DSM_FLAG_ENTIRE_DATA_SET_RANGE) {
            std::memset(data_, 0, size_);
            ++trims;
            trimmed_bytes += size_;
            return finish(req, kSuccess, 0, 0);
        }
        // A range list reaching beyond the input is refused whole.
        if (a.data_set_ranges_offset > req->in_len ||
            a.data_set_ranges_length > req->in_len - a.data_set_ranges_offset ||
            a.data_set_ranges_length % sizeof(vkl_dsm_range)) {
            ++refused;
            return finish(req, kInvalidParameter, 0, 0);
        }
        const auto* base = static_cast<const uint8_t*>(req->in_buffer) + a.data_set_ranges_offset;
        for (uint32_t i = 0; i < a.data_set_ranges_length / sizeof(vkl_dsm_range); ++i) {
            vkl_dsm_range r;
            // Copied out, since the caller's offset need not align the range.
            std::memcpy(&r, base + i * sizeof r, sizeof r);
            // As the disk layer: offset and length divided by the sector size.
            const uint64_t first = r.starting_offset / sector_, count = r.length_in_bytes / sector_;
            // A length of 1000 with 512-byte sectors trims one sector. When a range is refused,
            // those before it stay zeroed and counted.
            if (first > size_ / sector_ || count > size_ / sector_ - first) {
                ++refused;
                return finish(req, kInvalidParameter, 0, 0);
            }
            std::memset(data_ + first * sector_, 0, count * sector_);
            ++trims;
            trimmed_bytes += count * sector_;
        }
        return finish(req, kSuccess, 0, 0);
    }
    ++refused;
    finish(req, kInvalidDeviceRequest, 0, 0);
}

}  // namespace talvex::test
