// The NAND array of one pipeline, persisted in the card image directory:
//   nand.data    sparse file of pad pages, one slot of pages per erase block
//                that was ever written (slot order = first use)
//   nand.blocks  header, then one record per slot: bank, block address,
//                erase count
//   nand.pages   per slot and page: programmed-pad mask, torn-pad mask
// A block address is the row address shifted right by the page bits (plane,
// LUN and chip-select bits included). Pages of pads that are not programmed
// read as 0xFF.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvex::sim::nand {

struct ArrayShape {
    uint32_t banks = 1;
    uint32_t pads = 8;
    uint32_t pages_per_block = 64;
    uint32_t pad_page_bytes = 4096;
    uint32_t block_addr_limit = 1;  // block addresses 0 .. limit-1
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
    // pages that held data are marked torn instead of erased.
    void erase(uint32_t bank, uint32_t block, uint32_t pads, bool torn = false);
    // Programs one pad page (pad_page_bytes). A page already programmed keeps
    // the AND of both contents, as NAND cells do; the caller reports that.
    void program(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad, const uint8_t* data,
                 bool torn = false);
    // Reads `len` bytes at `offset` of a pad page; 0xFF when not programmed.
    void read(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad, uint32_t offset, uint32_t len,
              uint8_t* out) const;
    bool programmed(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad) const;
    bool torn(uint32_t bank, uint32_t block, uint32_t page, uint32_t pad) const;
    uint32_t erase_count(uint32_t bank, uint32_t block) const;

private:
    struct PageState {
        uint32_t programmed = 0;
        uint32_t torn = 0;
    };
    int64_t slot_of(uint32_t bank, uint32_t block) const;
    int64_t ensure_slot(uint32_t bank, uint32_t block);
    PageState page_state(int64_t slot, uint32_t page) const;
    void set_page_state(int64_t slot, uint32_t page, const PageState& st);
    void write_block_record(int64_t slot);
    uint64_t data_offset(int64_t slot, uint32_t page, uint32_t pad) const;

    struct BlockRecord {
        uint32_t bank;
        uint32_t block;
        uint32_t erase_count;
        uint32_t reserved;
    };
    ArrayShape shape_;
    int data_fd_ = -1, blocks_fd_ = -1, pages_fd_ = -1;
    std::vector<BlockRecord> slots_;
    std::unordered_map<uint64_t, int64_t> index_;
};

} // namespace talvex::sim::nand
