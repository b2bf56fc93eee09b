/*
 * Keeps open write-buffer pages in a file mapped shared, so what is stored there outlives the
 * process. Opening sizes and maps the file, resets a header it does not recognise and drops slot
 * records that cannot fit. Alloc and release then hand out slots under one lock, with the in_use
 * flag in the file as the only record of ownership.
 */
#include "sim/nand/wbuf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sim/image_file.h"

namespace talvex::sim::nand {

namespace {
constexpr uint32_t wbuf_magic = 0x46425757;  // "WWBF"
constexpr uint32_t wbuf_version = 1;
constexpr size_t slots_offset = 64;
// 64 + 128 * 128 = 16448 bytes of header and slots, rounded up to five 4096-byte pages.
constexpr size_t payload_offset = 20480;  // header and slot records, page aligned
}  // namespace

bool reserve_mapped_file(int fd, size_t bytes, const std::string& path, std::string& error)
{
    // Mode 0 also keeps the bytes already in the range, so an existing image is not disturbed.
    if (::fallocate(fd, 0, 0, static_cast<off_t>(bytes)) == 0 || errno == EOPNOTSUPP) return true;
    error = "nand: cannot reserve " + std::to_string(bytes) + " bytes for " + path + ": " + std::strerror(errno);
    return false;
}

WriteBufferStore::~WriteBufferStore()
{
    if (map_) ::munmap(map_, bytes_);
    if (fd_ >= 0) ::close(fd_);
}

bool WriteBufferStore::open(const std::string& dir, uint32_t page_bytes, std::string& error)
{
    static_assert(slots_offset + slots * sizeof(Slot) <= payload_offset);
    page_bytes_ = (page_bytes + 4095) / 4096 * 4096;
    bytes_ = payload_offset + size_t(slots) * page_bytes_;
    std::string path = dir + "/nand.wbuf";
    fd_ = image_file_open(path, O_RDWR | O_CREAT, 0600);
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) {
        error = "nand: cannot open " + path;
        return false;
    }
    if (!reserve_mapped_file(fd_, bytes_, path, error)) return false;
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
        // MAP_FAILED is not null, and the destructor unmaps whatever is not null.
        map_ = nullptr;
        error = "nand: cannot map " + path;
        return false;
    }
    map_ = static_cast<uint8_t*>(p);
    header_ = reinterpret_cast<Header*>(map_);
    slots_ = reinterpret_cast<Slot*>(map_ + slots_offset);
    payload_ = map_ + payload_offset;
    // A newly created file reads as zeros and is set up here too; payload bytes are left as they
    // are.
    if (header_->magic != wbuf_magic || header_->version != wbuf_version) {
        std::memset(map_, 0, payload_offset);
        header_->version = wbuf_version;
        header_->magic = wbuf_magic;
    }
    for (uint32_t i = 0; i < slots; i++)
        if (slots_[i].in_use &&
            (slots_[i].planes > 2 || slots_[i].payload_size > page_bytes_ || slots_[i].len > slots_[i].payload_size))
            slots_[i].in_use = 0;  // not a page this card could have kept
    return true;
}

int WriteBufferStore::alloc()
{
    std::lock_guard<std::mutex> g(lock_);
    for (uint32_t i = 0; i < slots; i++) {
        if (slots_[i].in_use) continue;
        Slot& s = slots_[i];
        std::memset(&s, 0, sizeof s);
        // The counter lives in the mapped header, so numbering continues across restarts.
        s.seq = header_->next_seq++;
        s.in_use = 1;
        return static_cast<int>(i);
    }
    return -1;
}

void WriteBufferStore::release(uint32_t i)
{
    std::lock_guard<std::mutex> g(lock_);
    // Only the flag changes; alloc clears the old record when the slot is taken again.
    slots_[i].in_use = 0;
}

}  // namespace talvex::sim::nand
