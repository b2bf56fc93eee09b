// The card's 32 MiB parallel NOR flash behind its three-register window
// (5120 word address, 5124 data, 5128 control/strobes), with the usual
// command set: read array, read identifier, status, block erase, block
// unlock, buffered program. Kept in the card image as nor.bin, stored
// inverted so that the sparse file's zeros read as erased flash.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace talvex::sim::board {

inline constexpr uint32_t nor_bytes = 32u << 20;
inline constexpr uint32_t nor_version_record = 0x1DC0000;

class Nor {
public:
    ~Nor();
    // Opens (creating when missing) dir/nor.bin. device 0 = no NOR on the card.
    bool open(const std::string& dir, uint16_t device, std::string& error);

    void write_reg(uint32_t reg, uint32_t value);
    uint32_t read_reg(uint32_t reg);

    // Direct access (factory and tests).
    uint16_t word(uint32_t word_addr) const;
    void program_bytes(uint32_t byte_addr, const std::vector<uint8_t>& bytes);  // AND semantics
    bool locked(uint32_t byte_addr) const;
    // Fault: the block holding this byte address never erases (erase error).
    void set_erase_fault(uint32_t byte_addr) { erase_fault_ = byte_addr; }

private:
    enum class Mode : uint8_t { array, ident, status };
    uint32_t block_of(uint32_t byte_addr, uint32_t* start, uint32_t* len) const;
    void command(uint32_t word_addr, uint16_t v);
    void erase_block(uint32_t byte_addr);
    void program_word(uint32_t word_addr, uint16_t v);

    int fd_ = -1;
    uint16_t device_ = 0x891C;
    uint32_t addr_ = 0;
    uint32_t data_ = 0;
    uint32_t control_ = 0;
    Mode mode_ = Mode::array;
    uint8_t status_ = 0x80;
    // Two-cycle commands and the buffered program.
    uint16_t pending_ = 0;
    int buffer_left_ = -1;  // words still to come, -1 waiting for the count
    std::vector<std::pair<uint32_t, uint16_t>> buffer_;
    std::vector<bool> locks_;
    uint32_t erase_fault_ = 0xFFFFFFFF;
    uint32_t e8_addr_ = 0;
};

}  // namespace talvex::sim::board
