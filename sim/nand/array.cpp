#include "sim/nand/array.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace talvex::sim::nand {

namespace {

constexpr uint32_t blocks_magic = 0x4E414E44;  // "NAND"
constexpr uint32_t blocks_version = 1;
constexpr size_t header_bytes = 32;

struct FileHeader {
    uint32_t magic, version, banks, pads, pages_per_block, pad_page_bytes, block_addr_limit, reserved;
};
static_assert(sizeof(FileHeader) == header_bytes);

void pwrite_all(int fd, const void* buf, size_t len, uint64_t off) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(off));
        if (n <= 0) throw std::runtime_error("nand array: write failed");
        p += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
}

// Reads what is there; bytes past the end of the file read as `fill`.
void pread_fill(int fd, void* buf, size_t len, uint64_t off, uint8_t fill) {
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

} // namespace

NandArray::~NandArray() {
    for (int fd : {data_fd_, blocks_fd_, pages_fd_})
        if (fd >= 0) ::close(fd);
}

bool NandArray::open(const std::string& dir, const ArrayShape& shape, std::string& error) {
    shape_ = shape;
    data_fd_ = ::open((dir + "/nand.data").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    blocks_fd_ = ::open((dir + "/nand.blocks").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    pages_fd_ = ::open((dir + "/nand.pages").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (data_fd_ < 0 || blocks_fd_ < 0 || pages_fd_ < 0) {
        error = "nand: cannot open the array files in " + dir;
        return false;
    }
    FileHeader want{blocks_magic, blocks_version, shape.banks, shape.pads, shape.pages_per_block,
                    shape.pad_page_bytes, shape.block_addr_limit, 0};
    off_t size = ::lseek(blocks_fd_, 0, SEEK_END);
    if (size == 0) {
        pwrite_all(blocks_fd_, &want, sizeof want, 0);
        return true;
    }
    FileHeader have{};
    pread_fill(blocks_fd_, &have, sizeof have, 0, 0);
    if (std::memcmp(&have, &want, sizeof want) != 0) {
        error = "nand: " + dir + "/nand.blocks describes another array shape";
        return false;
    }
    size_t n = (static_cast<size_t>(size) - header_bytes) / sizeof(BlockRecord);
    slots_.resize(n);
    if (n) pread_fill(blocks_fd_, slots_.data(), n * sizeof(BlockRecord), header_bytes, 0);
    for (size_t i = 0; i < n; i++) {
        if (slots_[i].bank >= shape.banks || slots_[i].block >= shape.block_addr_limit) {
            error = "nand: " + dir + "/nand.blocks holds a record outside the array";
            return false;
        }
        index_[key(slots_[i].bank, slots_[i].block)] = static_cast<int64_t>(i);
    }
    return true;
}

bool NandArray::valid(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad) const {
    return bank < shape_.banks && block < shape_.block_addr_limit && page < shape_.pages_per_block &&
           pad < shape_.pads;
}

int64_t NandArray::slot_of(uint32_t bank, uint32_t block) const {
    auto it = index_.find(key(bank, block));
    return it == index_.end() ? -1 : it->second;
}

int64_t NandArray::ensure_slot(uint32_t bank, uint32_t block) {
    int64_t s = slot_of(bank, block);
    if (s >= 0) return s;
    s = static_cast<int64_t>(slots_.size());
    slots_.push_back(BlockRecord{bank, block, 0, 0});
    index_[key(bank, block)] = s;
    write_block_record(s);
    return s;
}

void NandArray::write_block_record(int64_t slot) {
    pwrite_all(blocks_fd_, &slots_[static_cast<size_t>(slot)], sizeof(BlockRecord),
               header_bytes + static_cast<uint64_t>(slot) * sizeof(BlockRecord));
}

NandArray::PageState NandArray::page_state(int64_t slot, uint32_t page) const {
    PageState st;
    if (slot < 0) return st;
    pread_fill(pages_fd_, &st, sizeof st, (static_cast<uint64_t>(slot) * shape_.pages_per_block + page) * sizeof st, 0);
    return st;
}

void NandArray::set_page_state(int64_t slot, uint32_t page, const PageState& st) {
    pwrite_all(pages_fd_, &st, sizeof st, (static_cast<uint64_t>(slot) * shape_.pages_per_block + page) * sizeof st);
}

uint64_t NandArray::data_offset(int64_t slot, uint32_t page, uint32_t pad) const {
    uint64_t slot_bytes = uint64_t(shape_.pages_per_block) * shape_.pads * shape_.pad_page_bytes;
    return static_cast<uint64_t>(slot) * slot_bytes + (uint64_t(page) * shape_.pads + pad) * shape_.pad_page_bytes;
}

void NandArray::erase(uint32_t bank, uint32_t block, uint32_t pads, bool torn) {
    int64_t s = ensure_slot(bank, block);
    for (uint32_t page = 0; page < shape_.pages_per_block; page++) {
        PageState st = page_state(s, page);
        if (st.programmed == 0 && st.torn == 0) continue;
        if (torn) {
            st.torn |= st.programmed & pads;
        } else {
            st.torn &= ~pads;
            st.programmed &= ~pads;
        }
        set_page_state(s, page, st);
    }
    if (!torn) slots_[static_cast<size_t>(s)].erase_count++;
    write_block_record(s);
}

void NandArray::program(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad, const uint8_t* data,
                        bool torn) {
    int64_t s = ensure_slot(bank, block);
    PageState st = page_state(s, page);
    uint32_t bit = 1u << pad;
    std::vector<uint8_t> buf(data, data + shape_.pad_page_bytes);
    if (st.programmed & bit) {
        std::vector<uint8_t> old(shape_.pad_page_bytes);
        pread_fill(data_fd_, old.data(), old.size(), data_offset(s, page, pad), 0xFF);
        for (size_t i = 0; i < buf.size(); i++) buf[i] &= old[i];
    }
    pwrite_all(data_fd_, buf.data(), buf.size(), data_offset(s, page, pad));
    st.programmed |= bit;
    if (torn)
        st.torn |= bit;
    else
        st.torn &= ~bit;
    set_page_state(s, page, st);
}

void NandArray::read(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad, uint32_t offset, uint32_t len,
                     uint8_t* out) const {
    int64_t s = slot_of(bank, block);
    if (s < 0 || !(page_state(s, page).programmed & (1u << pad))) {
        std::memset(out, 0xFF, len);
        return;
    }
    pread_fill(data_fd_, out, len, data_offset(s, page, pad) + offset, 0xFF);
}

bool NandArray::programmed(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad) const {
    return page_state(slot_of(bank, block), page).programmed & (1u << pad);
}

bool NandArray::torn(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad) const {
    return page_state(slot_of(bank, block), page).torn & (1u << pad);
}

uint32_t NandArray::erase_count(uint32_t bank, uint32_t block) const {
    int64_t s = slot_of(bank, block);
    return s < 0 ? 0 : slots_[static_cast<size_t>(s)].erase_count;
}

} // namespace talvex::sim::nand
