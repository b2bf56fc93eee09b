// Faults a test can script into the NAND side. Everything here is read by
// the channel model at the moment the affected operation runs; changing it
// between operations is the way to script a sequence.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace talvex::sim::nand {

using BankPad = std::pair<uint32_t, uint32_t>;  // (bank, pad)

struct OpFailure {
    uint8_t status = 0xE1;  // the pad's status byte in the 0x10 + b record
    int remaining = -1;  // operations that still fail; -1 forever
};

// Bit errors of one ECC chunk, placed where the chunk starts: bank, the row
// of the plane part that holds the chunk's first byte, and that byte's raw
// offset inside the plane page. Positions are raw-chunk bit numbers.
struct ChunkErrors {
    uint32_t bank = 0;
    uint32_t row = 0;
    uint32_t plane_offset = 0;
    std::vector<uint32_t> bits;
    int reads = -1;  // reads that still see the errors; -1 forever
    int skip = 0;  // reads that pass before the errors appear
};

// One stored bit of one pad page that reads flipped (a weak cell): it moves
// with the pad, so a substituted read rebuilds it away.
struct PadBitError {
    uint32_t bank = 0;
    uint32_t row = 0;  // row address of the pad page (block and page)
    uint32_t pad = 0;
    uint32_t offset = 0;  // byte inside the pad page
    uint8_t mask = 1;  // bits flipped
    int cured_by_eq = -1;  // the pad's equalization byte (6180+) under which it reads right; -1 none
};

// A seeded bit-error rate: every programmed chunk read gets a number of bit
// errors drawn around base + per_erase x erase count + per_read x reads of
// the block since its erase (placed at random inside the code).
struct ErrorRate {
    bool on = false;
    uint64_t seed = 1;
    double base = 0, per_erase = 0, per_read = 0;
};

// A scripted program or erase failure: on `bank`, the operations that match
// (block address, and for programs the page; -1 any) are counted from 1, and
// the `nth` one fails, with the `times - 1` after it (times 0: every one from
// the nth on). It fails on `pad` (-1: every pad of the operation) with
// `status` in the 0x10 + b record, before the 0x20 + b.
struct ScriptedFailure {
    enum class Op : uint8_t { program, erase };
    Op op = Op::program;
    uint32_t bank = 0;
    int pad = -1;
    int64_t block = -1;
    int page = -1;
    uint32_t nth = 1;
    uint32_t times = 1;
    uint8_t status = 0xE1;
    uint32_t seen = 0;  // matching operations so far (kept by the card)
};

// The steps of a page program, each a store to the card image: the journal
// names the program, the cells are programmed, the write-buffer slot is
// given back (then the journal is cleared). A test that stops the process at
// one of them cuts power between two stores.
enum class ProgramStep : uint8_t { journalled, programmed, released };

enum class CutInFlight : uint8_t {
    torn,  // the operation at the cut is left half done
    clean,  // the operation at the cut never started
    // As torn, but an erase at the cut leaves its blocks' first page as it
    // was (it still reads as programmed): a part can lose power before the
    // erase has drained every page.
    torn_first_page_kept,
};

struct FaultPlan {
    std::map<BankPad, OpFailure> program_fail;  // flush programs
    std::map<BankPad, OpFailure> erase_fail;
    std::map<BankPad, OpFailure> reset_fail;
    std::vector<ScriptedFailure> scripted;  // keyed by block and page, at the Nth operation
    std::set<BankPad> dead_pads;  // read garbage; programs and erases report success
    std::set<BankPad> absent_pads;  // no answer on the bus, 0x00 status in reset records
    std::set<BankPad> write_protected;  // READ STATUS 0x60, programs and erases fail with 0x60
    std::map<BankPad, std::vector<uint8_t>> id_override;  // READ ID bytes of one pad (8 bytes)
    std::set<uint32_t> absent_banks;  // never complete a command, bus reads 0x00
    std::set<uint32_t> stalled_banks;  // commands queue until the bank is released
    bool drp_never_locks = false;
    uint32_t reported_pads = 0;  // 4612 reports this pad count, 212 one less (0: the real ones)
    uint32_t failed_pad_groups = 0;  // register 4152 reads these group bits clear
    std::vector<ChunkErrors> chunk_errors;
    std::vector<PadBitError> pad_bits;
    ErrorRate error_rate;
    uint32_t header_mismatches = 0;  // the next n checked headers read with a damaged LBA
    uint32_t validator_failures = 0;  // the next n programmed chunks also post 0x31 (ECC validator)
    uint32_t report_sequence_skip = 0;  // the next bit-flip report skips this many sequence numbers
    // Power cut: when NAND operation number `cut_at_op` (programs and erases,
    // counted from 1 since the channel was attached) is about to run.
    uint64_t cut_at_op = 0;
    CutInFlight cut_in_flight = CutInFlight::torn;
    // Power-cut flush at that cut: -1 as register 3088 bit 0 says, 0 no, 1 yes.
    int cut_flush = -1;
    // Called at each step of every page program (dry runs excluded).
    std::function<void(ProgramStep)> program_step;
};

}  // namespace talvex::sim::nand
