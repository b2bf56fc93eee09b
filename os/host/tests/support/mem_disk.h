// A disk child backed by memory, for the front end's tests and benchmark until
// the driver's disk layer exists. It answers what the front end sends the way
// the disk layer does (READ(16)/WRITE(16) with the SRB's transfer length,
// SYNCHRONIZE CACHE, READ CAPACITY(16), the adapter property, data-set
// management trim) and is stricter where a front-end fault would show: a
// transfer over the adapter limit, a CDB count that disagrees with the
// transfer length, or a partial sector is refused and counted.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/binding/vkl_wdf_disk.h"

namespace talvex::test {

class MemDisk {
public:
    // `threads` completion threads; 0 completes every request inline.
    MemDisk(uint32_t card_number, uint64_t sectors, uint32_t sector_size = 512, unsigned threads = 2);
    ~MemDisk();
    MemDisk(const MemDisk&) = delete;
    MemDisk& operator=(const MemDisk&) = delete;

    vkl_wdf_disk* disk() { return &disk_; }
    uint64_t size() const { return size_; }
    uint8_t* bytes() { return data_; }

    static constexpr uint32_t kMaxTransfer = 0x20000;

    std::atomic<uint64_t> reads{0}, writes{0}, fua_writes{0}, flushes{0}, trims{0}, trimmed_bytes{0}, refused{0};

    // Requests wait (counted) instead of running until release().
    void hold();
    void release();
    // Waits until at least `n` requests are held.
    void wait_held(size_t n);

private:
    struct Item {
        vkl_wdf_disk_request* req;
        bool internal;
    };
    static void on_device_control(vkl_wdf_disk* d, vkl_wdf_disk_request* req);
    static void on_internal(vkl_wdf_disk* d, vkl_wdf_disk_request* req);
    void queue(vkl_wdf_disk_request* req, bool internal);
    void run(const Item& it);
    void scsi(vkl_wdf_disk_request* req);
    void control(vkl_wdf_disk_request* req);
    void worker();

    vkl_wdf_disk disk_{};
    uint64_t size_;
    uint32_t sector_;
    uint8_t* data_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    std::deque<Item> held_;
    bool holding_ = false, stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace talvex::test
