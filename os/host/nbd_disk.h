// An NBD export over a disk child (vkl_wdf_disk.h): commands become the
// disk's requests as the disk class driver would send them. READ and WRITE
// become READ(16)/WRITE(16) SRBs of at most the adapter's transfer length
// (a FUA write's with forced unit access), FLUSH and a FUA trim's
// synchronisation a SYNCHRONIZE CACHE(10), TRIM a data-set-management trim of
// the whole sectors inside the range. Byte ranges that do not fall on sector
// boundaries are served through a sector-aligned buffer (a write reads its
// partial edge sectors first, serialised against other such writes).
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <deque>

#include "driver/binding/vkl_wdf_disk.h"
#include "os/host/nbd_session.h"

namespace talvex::host {

class DiskBackend final : public nbd::Backend {
public:
    // Asks the disk for its capacity (READ CAPACITY(16)) and transfer limit
    // (adapter property); null with `error` set when it does not answer.
    static std::shared_ptr<DiskBackend> open(vkl_wdf_disk* disk, std::string& error);
    ~DiskBackend() override;

    nbd::ExportInfo info() const override { return info_; }
    void submit(nbd::Op* op) override;
    void shut() override;
    // Pool memory: DMA-visible already, so that the disk maps nothing per
    // transfer (the connection keeps its buffers for the next commands).
    uint8_t* alloc_buffer(size_t len) override;
    void free_buffer(uint8_t* p, size_t len) override;
    uint32_t sector_size() const { return sector_; }

    struct Job;
    struct Piece;

private:
    explicit DiskBackend(vkl_wdf_disk* disk);
    void start_job(Job* j);
    void run_stage(Job* j);
    void read_write(Job* j, bool write, uint64_t offset, uint64_t len, uint8_t* data);
    void stage_done(Job* j);
    void finish(Job* j, uint32_t error);
    static void piece_done(vkl_wdf_disk_request* req, NTSTATUS status, uint64_t information);
    void worker();
    void lock_span(uint64_t start, uint64_t end);
    void unlock_span(uint64_t start, uint64_t end);

    vkl_wdf_disk* disk_;
    nbd::ExportInfo info_;
    uint32_t sector_ = 512;
    uint32_t max_transfer_ = 64 * 1024;

    std::mutex lock_;
    std::condition_variable work_cv_;  // continuations for the worker
    std::condition_variable idle_cv_;  // a command finished, or a span was released
    unsigned pending_ = 0;
    bool shut_ = false;
    bool stop_worker_ = false;
    std::deque<Job*> continuations_;  // next stages, started off the disk's completion threads
    std::thread worker_;
    std::vector<std::pair<uint64_t, uint64_t>> spans_;  // sector-aligned spans of partial writes in progress
    static constexpr size_t kKeepJobs = 256;
    std::vector<Job*> spare_jobs_;  // finished, kept for reuse
};

}  // namespace talvex::host
