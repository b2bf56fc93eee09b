// A card with its real modules (NAND side and board) on a temporary root, its
// completion ring running, and two host-side helpers written from the
// hardware description: a bit-banging master on the two-wire bus register
// (4112) and a mailbox client (4120 data, 4128 status).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/smp_msg.h"
#include "sim/card.h"
#include "sim/tests/support/sim_fixture.h"

namespace talvex::sim::test {

struct BoardRig {
    explicit BoardRig(const std::string& profile = "small", const std::string& variant = "standard",
                      unsigned pipes_started = 1);
    TempDir root;
    std::string dir;
    TestDma dma;
    TestIrq irq;
    std::unique_ptr<Card> card;
    uint32_t* cmpl[2] = {nullptr, nullptr};
    uint32_t cmpl_read[2] = {0, 0};

    board::Board& board() { return static_cast<board::BoardModule*>(card->module(0, "board"))->board(); }
    uint32_t reg(uint32_t r, unsigned pipe = 0) { return card->mmio_read32(bar_register_page[pipe] + r); }
    void set_reg(uint32_t r, uint32_t v, unsigned pipe = 0) { card->mmio_write32(bar_register_page[pipe] + r, v); }
    // Record headers posted since the last call (payload-less records only).
    std::vector<uint32_t> records(unsigned pipe = 0);
};

// Host side of the two-wire bus on one pipeline's register 4112.
class TwiHost {
public:
    TwiHost(Card& card, unsigned pipe = 0) : card_(card), pipe_(pipe) {}
    void start();
    void stop();
    bool write_byte(uint8_t b);  // true: acknowledged
    uint8_t read_byte(bool ack);
    // Transactions as the hardware description lists them.
    bool probe(uint8_t addr);
    bool write_reg(uint8_t addr, uint8_t reg, uint8_t v);
    std::optional<uint8_t> read_reg(uint8_t addr, uint8_t reg);  // with STOP between
    bool read_block(uint8_t addr, uint8_t reg, uint8_t* out, size_t n);  // repeated START
    bool write_bytes(uint8_t addr, const std::vector<uint8_t>& bytes);  // START addr bytes... STOP
    unsigned max_clock_polls = 0;  // longest clock stretch seen (polls)

private:
    void set(uint32_t bits, bool on);
    uint32_t get();
    void wait_clock();
    Card& card_;
    unsigned pipe_;
    uint32_t v_ = 0;
};

// Host side of the mailbox: frames out through 4120, replies back.
class MailboxClient {
public:
    explicit MailboxClient(Card& card) : card_(card) {}
    void send_raw(const std::vector<uint8_t>& bytes);
    void send(const board::SmpFrame& f) { send_raw(board::smp_encode(f)); }
    std::vector<uint8_t> drain_raw();  // every byte waiting in the mailbox
    std::vector<board::SmpFrame> receive();  // frames decoded from drain_raw()
    // One request to the command port; the reply frame when one came.
    std::optional<board::SmpFrame> request(const std::vector<uint8_t>& dst, uint8_t cmd, uint32_t offset,
                                           const std::vector<uint8_t>& data = {}, bool write = false,
                                           uint8_t want = 0x40);
    std::vector<uint8_t> address{1, 1, 1};
    uint8_t seq = 1;

private:
    Card& card_;
};

}  // namespace talvex::sim::test
