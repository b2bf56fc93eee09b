// The write buffer's pages kept in the card image (nand.wbuf, a shared
// mapping): what the packetizer put into each open page, the page's program
// layout, and the power-cut flush arming. A process killed with pages open
// leaves them there; the next attach performs the power-cut flush where it
// was armed, as the card's capacitor would have.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

namespace talvex::sim::nand {

// A card-image file stored through a shared mapping takes all its disk
// blocks at once: a store into a hole the file system cannot fill would end
// the process with SIGBUS, where the open can say why. False with `error`
// set when the file system refuses (one without the call allocates on the
// store, as before).
bool reserve_mapped_file(int fd, size_t bytes, const std::string& path, std::string& error);

class WriteBufferStore {
public:
    static constexpr uint32_t slots = 128;  // more than the 126 pages the driver may open

    struct PlaneRec {
        uint32_t row, r, bytes_per_pad, data_mask, parity, pad_mask;
    };
    struct Slot {  // 128 bytes, host order
        uint32_t in_use, bank, planes, payload_size;
        // unstored: 1 when the page's program failed for want of room in
        // the image: the card keeps it and stores it once the image takes
        // it (0 in images made before the field).
        uint32_t len, durable, unstored, reserved1;
        uint64_t seq, stream_start;
        PlaneRec plane[2];
        uint8_t reserved[128 - 48 - 48];
    };
    struct Header {  // 64 bytes
        uint32_t magic, version, armed, reserved0;
        uint64_t next_seq, wb_total, last_item_end;
        uint8_t reserved[64 - 40];
    };
    static_assert(sizeof(Slot) == 128 && sizeof(Header) == 64);

    // Maps `dir`/nand.wbuf (created when missing) with room for pages of up
    // to `page_bytes` payload bytes. False with `error` on failure.
    bool open(const std::string& dir, uint32_t page_bytes, std::string& error);
    ~WriteBufferStore();

    Header& header() { return *header_; }
    Slot& slot(uint32_t i) { return slots_[i]; }
    uint8_t* payload(uint32_t i) { return payload_ + uint64_t(i) * page_bytes_; }
    uint32_t page_bytes() const { return page_bytes_; }
    // A free slot, marked in use with the next sequence number; -1 when full.
    // A page is given back on the thread that programs it, while others are
    // taken: both under the store's lock.
    int alloc();
    void release(uint32_t i);

private:
    int fd_ = -1;
    size_t bytes_ = 0;
    uint8_t* map_ = nullptr;
    Header* header_ = nullptr;
    Slot* slots_ = nullptr;
    uint8_t* payload_ = nullptr;
    uint32_t page_bytes_ = 0;
    std::mutex lock_;
};

}  // namespace talvex::sim::nand
