// The NAND channel's read path: bank reads of plane parts (pad faults, pad
// substitution, what the program meant beside what the cells give), the ECC
// engine with its flip handshake, the depacketizer and the delivered stream
// the read DMA pulls.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "sim/nand/channel.h"
#include "sim/nand/channel_regs.h"
#include "sim/nand/division.h"
#include "sim/nand/layout.h"
#include "talvex/le_bytes.h"

namespace talvex::sim::nand {

namespace {

uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint8_t garbage(uint32_t bank, uint32_t row, uint32_t pad, uint32_t off, uint32_t salt)
{
    return static_cast<uint8_t>(
        mix((uint64_t(bank) << 56) ^ (uint64_t(pad) << 48) ^ (uint64_t(row) << 24) ^ off ^ (uint64_t(salt) << 40)));
}

uint32_t report_words(uint32_t slots)
{
    if (slots == 0) return 0;
    if (slots <= 2) return 8;
    if (slots <= 4) return 9;
    if (slots == 5) return 10;
    if (slots == 6) return 12;
    if (slots <= 13) return 14;
    return slots;
}

}  // namespace

// A plane part of a bank read: the bytes the card reads with the read's data
// mask (faults of the pads applied, the substituted pad rebuilt from parity)
// and, at the same raw offsets, what the page's program meant to store,
// de-striped with the program's own layout (the cells where they hold it,
// the written copy where they do not). The ECC engine compares the two.
void NandChannel::read_plane_part(uint32_t bank, uint32_t row, const Triple& tr, uint32_t column, uint32_t pad_mask,
                                  uint32_t sub, ReadJob& job)
{
    static const std::vector<uint8_t> erased(65536, 0xFF);
    const uint32_t ppb = cfg_.pad_page_bytes();
    uint32_t m = tr.mask & valid_pads();
    uint32_t d = static_cast<uint32_t>(std::popcount(m));
    size_t base = job.raw.size();
    if (d == 0 || tr.bytes == 0) {
        job.pad_to(base + tr.bytes);
        if (tr.bytes) fault("bank read with an empty data-pad mask");
        return;
    }
    uint64_t o = uint64_t(column) * d + tr.param;
    if ((o + tr.bytes - 1) / d >= ppb) {
        job.pad_to(base + tr.bytes);
        fault("bank read past the end of the pad page (pad offset " + std::to_string((o + tr.bytes - 1) / d) + ")");
        return;
    }
    uint32_t pb = phys_bank(bank);
    uint32_t block = row >> cfg_.page_bits(), page = row & (cfg_.part->pages_per_block - 1);
    NandArray::PageView pv = array_->page(pb, block, page);
    PageRecord st = pv.rec ? *pv.rec : PageRecord{};
    bool torn_erased = st.torn && !cfg_.torn_reads_garbage;  // torn pages read as erased
    bool programmed = st.written != 0 && !torn_erased;
    job.parts.push_back({base, tr.bytes, o, d, programmed});
    if (st.written == 0 && st.programmed == 0 && faults_.absent_pads.empty() && faults_.dead_pads.empty()) {
        job.pad_to(base + tr.bytes);  // an erased page: 0xFF both ways
        return;
    }

    // The common read: the program's own data pads, all stored, no pad
    // faults and no substitution: the raw stream as is, and it is what was
    // meant (nothing for the ECC engine to compare; `meant` is not split).
    if (faults_.absent_pads.empty() && faults_.dead_pads.empty() && faults_.pad_bits.empty() && st.torn == 0 &&
        !(sub < 32 && (m >> sub & 1)) && st.data_mask == m && (st.programmed & m) == m && pv.cells && st.differ == 0 &&
        !st.foreign && o + tr.bytes <= st.raw_bytes) {
        uint8_t* out = job.raw.extend(tr.bytes);
        pv.read_cells(o, tr.bytes, out);
        if (job.split) std::memcpy(job.meant.extend(tr.bytes), out, tr.bytes);
        return;
    }
    // What was read and what was meant may differ from here on.
    job.split_meant();
    job.pad_to(base + tr.bytes);
    const PadView erased_view = PadView::plain(erased.data());
    // The cells as read through the file: a page here may be one whose
    // program the image did not store (torn, over holes of the file).
    std::vector<uint8_t> page_copy;
    auto cells = [&](uint32_t pad) -> PadView {
        if (torn_erased) return erased_view;
        PadView v = pv.pad_copy(pad, page_copy);
        return v.base ? v : erased_view;
    };
    // Pads whose reading differs from their cells get a copy of their page.
    std::vector<std::vector<uint8_t>> copies;
    auto copy_of = [&](PadView v) -> std::vector<uint8_t>& {
        copies.emplace_back(ppb, 0xFF);
        for (uint32_t x = 0; x < ppb; x++) copies.back()[x] = *v.at(x);
        return copies.back();
    };
    auto as_read = [&](uint32_t pad) -> PadView {
        BankPad k{bank, pad};
        bool absent = faults_.absent_pads.count(k) != 0, dead = faults_.dead_pads.count(k) != 0;
        bool torn = (st.torn >> pad & 1) && !torn_erased;
        bool weak = false;
        for (const PadBitError& e : faults_.pad_bits) weak |= e.bank == bank && e.row == row && e.pad == pad;
        if (!absent && !dead && !torn && !weak) return cells(pad);
        std::vector<uint8_t>& c = copy_of(cells(pad));
        if (absent) {
            std::fill(c.begin(), c.end(), 0x00);
        } else if (dead) {
            for (uint32_t i = 0; i < ppb; i++) c[i] = garbage(bank, row, pad, i, 1);
        } else if (torn) {
            for (uint32_t i = 0; i < ppb; i++) c[i] ^= garbage(bank, row, pad, i, 2);
        }
        for (const PadBitError& e : faults_.pad_bits)
            if (e.bank == bank && e.row == row && e.pad == pad && e.offset < ppb &&
                (e.cured_by_eq < 0 || banks_[bank].eq[pad % 32] != e.cured_by_eq))
                c[e.offset] ^= e.mask;
        return PadView::plain(c.data());
    };
    copies.reserve(d + 2);
    PadView src[32];
    uint32_t order[32];
    uint32_t i = 0;
    for (uint32_t pad = 0; pad < 32; pad++)
        if (m >> pad & 1) order[i++] = pad;
    bool plain = true;  // every pad reads as its cells
    for (i = 0; i < d; i++) {
        src[i] = as_read(order[i]);
        plain &= src[i].base == cells(order[i]).base;
    }
    // Pad substitution: the substituted data pad's bytes are rebuilt from
    // the parity pad and the other data pads, errors and all.
    for (i = 0; i < d; i++) {
        if (order[i] != sub) continue;
        uint32_t parity_candidates = pad_mask & valid_pads() & ~m;
        if (!parity_candidates) {
            fault("pad substitution without a parity pad in the pad mask");
            break;
        }
        std::vector<uint8_t>& c = copy_of(as_read(static_cast<uint32_t>(std::countr_zero(parity_candidates))));
        for (uint32_t j = 0; j < d; j++)
            if (j != i)
                for (uint32_t x = 0; x < ppb; x++) c[x] ^= *src[j].at(x);
        src[i] = PadView::plain(c.data());
        plain = false;
    }
    // Read with the program's own data pads, all stored: the raw stream as is.
    bool as_stored = plain && st.data_mask == m && (st.programmed & m) == m && !torn_erased;
    if (as_stored)
        pv.read_cells(o, tr.bytes, job.raw.data() + base);
    else
        gather(src, d, o, tr.bytes, job.raw.data() + base);
    if (!programmed) return;  // meant stays erased
    if (st.foreign) {
        // Written under another division of the pads: the bytes are the
        // cells, but no chunk of them was ever a codeword of this layout.
        for (uint32_t x = 0; x < tr.bytes; x++)
            job.meant[base + x] = job.raw[base + x] ^ garbage(bank, row, 0, uint32_t(o + x), 3);
        return;
    }
    if (as_stored && st.differ == 0 && o + tr.bytes <= st.raw_bytes) {
        std::memcpy(job.meant.data() + base, job.raw.data() + base, tr.bytes);
        return;
    }
    // What the program meant, in its own layout.
    uint32_t dp = static_cast<uint32_t>(std::popcount(st.data_mask));
    if (dp == 0 || o >= st.raw_bytes) return;
    PadView msrc[32];
    i = 0;
    for (uint32_t pad = 0; pad < 32 && i < dp; pad++) {
        if (!(st.data_mask >> pad & 1)) continue;
        PadView w = (st.differ >> pad & 1) ? pv.pad_written(pad) : cells(pad);
        msrc[i++] = w.base ? w : erased_view;
    }
    uint64_t len = std::min<uint64_t>(tr.bytes, st.raw_bytes - o);
    gather(msrc, dp, o, static_cast<uint32_t>(len), job.meant.data() + base);
}

// Seeded error rate: errors for the chunks that start inside [start, start + len)
// of the job, drawn from a deterministic generator.
void NandChannel::add_rate_errors(uint32_t bank, uint32_t row, ReadJob& job, size_t start, size_t len)
{
    const ErrorRate& er = faults_.error_rate;
    uint32_t rc = cfg_.raw_chunk_bytes(), n = cfg_.ecc_n();
    uint32_t block = row >> cfg_.page_bits();
    double mean = er.base + er.per_erase * array_->erase_count(phys_bank(bank), block) +
                  er.per_read * reads_since_erase_[{phys_bank(bank), block}];
    for (size_t c = (start + rc - 1) / rc * rc; c + rc <= job.raw.size() && c < start + len; c += rc) {
        uint64_t x = mix(er.seed ^ (uint64_t(bank) << 48) ^ (uint64_t(row) << 16) ^ (c / rc) ^ (rate_draws_++ << 32));
        // count ~ mean, spread +-50%
        double u = double(x >> 11) / double(1ull << 53);
        uint32_t count = static_cast<uint32_t>(mean * (0.5 + u) + 0.5);
        for (uint32_t e = 0; e < count; e++) {
            x = mix(x);
            uint32_t p = static_cast<uint32_t>(x % (uint64_t(rc) * 8));
            if (codeword_index(p) < n) job.raw[c + p / 8] ^= uint8_t(1u << (p % 8));
        }
    }
}

void NandChannel::exec_read(uint32_t bank, BankOp& op)
{
    uint32_t code = op.word & 0xF, sub = op.word >> 5 & 31;
    uint32_t mode = cfg_.part->two_plane_mode;
    Bank& b = banks_[bank];
    uint32_t q = 1u << cfg_.page_bits();
    auto col_at = [&](size_t i) { return uint32_t(op.params[i] | op.params[i + 1] << 8); };
    auto row_at = [&](size_t i) { return op.params[i] | op.params[i + 1] << 8 | uint32_t(op.params[i + 2]) << 16; };
    struct Part {
        uint32_t plane, row, col;
    };
    struct {  // at most a part per plane
        Part at[2];
        size_t n = 0;
        size_t size() const { return n; }
        void push_back(const Part& p) { at[n++] = p; }
        const Part& operator[](size_t i) const { return at[i]; }
        const Part* begin() const { return at; }
        const Part* end() const { return at + n; }
    } parts;
    size_t n = op.params.size();
    bool ok = true;
    if ((code == 8 || code == 9) && !b.reg_holds_read)
        fault("same-page read on bank " + std::to_string(bank) +
              " after a program, erase or reset: the page register holds other data");
    if (code == 0 || code == 5) b.reg_holds_read = true;
    if (code == 0) {
        ok = n == 5;
        if (ok) {
            b.last_row[0] = row_at(2);
            parts.push_back({0, row_at(2), col_at(0)});
        }
    } else if (code == 8) {  // one plane: continues the row of the last 0 (or 8 with a row)
        ok = n == 2 || n == 5;
        if (ok) {
            if (n == 5) b.last_row[0] = row_at(2);
            parts.push_back({0, b.last_row[0], col_at(0)});
        }
    } else if (code == 5) {
        ok = n == 20;
        if (ok) {
            uint32_t row0, row1, c0, c1;
            bool repeats;  // the mode's later row cycles name the same rows
            if (mode == 1) {
                c0 = col_at(0), row0 = row_at(2), c1 = col_at(5), row1 = row_at(7);
                repeats = std::equal(op.params.begin(), op.params.begin() + 10, op.params.begin() + 10);
            } else if (mode == 3) {
                row0 = row_at(0), row1 = row_at(3), c0 = col_at(6), c1 = col_at(13);
                repeats = row_at(8) == row0 && row_at(15) == row1;
            } else {  // two rows, then the plane-select pairs (zero column, row, column)
                row0 = row_at(0), row1 = row_at(3), c0 = col_at(11), c1 = col_at(18);
                repeats = row_at(8) == row0 && row_at(15) == row1;
            }
            check_plane_pair(bank, "two-plane read", row0, row1);
            if (!repeats)
                fault("two-plane read on bank " + std::to_string(bank) + ": the address cycles name other rows");
            b.last_row[0] = row0;
            b.last_row[1] = row1;
            if (op.len384) parts.push_back({0, row0, c0});
            if (op.len388) parts.push_back({1, row1, c1});
        }
    } else {  // 9: same page, one plane part
        ok = n == 7;
        if (ok) {
            uint32_t plane, col;
            if (mode == 3) {
                uint32_t row = row_at(2);
                plane = (row & q) ? 1 : 0;
                col = col_at(0);
                b.last_row[plane] = row;
            } else {
                plane = (row_at(2) & q) ? 1 : 0;
                col = col_at(5);
                if (row_at(2) != b.last_row[plane])
                    fault("same-page read on bank " + std::to_string(bank) + " names row " + std::to_string(row_at(2)) +
                          ", not the row the plane holds");
            }
            parts.push_back({plane, b.last_row[plane], col});
        }
    }
    if (!ok)
        fault("bank read (code " + std::to_string(code) + ") on bank " + std::to_string(bank) + " with " +
              std::to_string(n) + " address bytes");
    ReadJob& job = *op.job;
    for (size_t i = 0; i < op.triples.size(); i++) {
        const Triple& t = op.triples[i];
        if (i >= parts.size()) {  // undecodable: keep the stream's length
            job.pad_to(job.raw.size() + t.bytes);
            continue;
        }
        const Part& p = parts[i];
        uint32_t mask = (code == 0 || code == 8) ? op.mask404 : (p.plane ? op.mask404 : op.mask396);
        size_t start = job.raw.size();
        if (!block_in_part(p.row >> cfg_.page_bits())) {
            fault("bank read of block address " + std::to_string(p.row >> cfg_.page_bits()) +
                  " outside the part's blocks, LUNs and remap");
            job.pad_to(job.raw.size() + t.bytes);
            continue;
        }
        read_plane_part(bank, p.row, t, p.col, mask, sub, job);
        // Injected chunk errors, keyed by where each chunk starts.
        uint32_t rc = cfg_.raw_chunk_bytes();
        uint32_t plane_off0 = p.col * static_cast<uint32_t>(std::popcount(t.mask & valid_pads())) + t.param;
        for (ChunkErrors& ce : faults_.chunk_errors) {
            if (ce.bank != bank || ce.row != p.row || ce.reads == 0) continue;
            if (ce.plane_offset < plane_off0 || ce.plane_offset >= plane_off0 + t.bytes) continue;
            size_t at = start + (ce.plane_offset - plane_off0);
            if ((at % rc) != 0) continue;
            if (ce.skip > 0) {
                ce.skip--;
                continue;
            }
            job.split_meant();  // the flips are in what was read only
            for (uint32_t bit : ce.bits)
                if (bit / 8 < rc && at + bit / 8 < job.raw.size()) job.raw[at + bit / 8] ^= uint8_t(1u << (bit % 8));
            if (ce.reads > 0) ce.reads--;
        }
    }
    if (faults_.error_rate.on) {
        job.split_meant();
        size_t off = 0;
        for (size_t i = 0; i < parts.size() && i < op.triples.size(); i++) {
            add_rate_errors(bank, parts[i].row, job, off, op.triples[i].bytes);
            off += op.triples[i].bytes;
        }
    }
    if (code == 0 || code == 5)
        for (const Part& p : parts) reads_since_erase_[{phys_bank(bank), p.row >> cfg_.page_bits()}]++;
    if (job.raw.size() % cfg_.raw_chunk_bytes() != 0)
        fault("bank read of " + std::to_string(job.raw.size()) + " bytes is not whole ECC chunks");
    job.ready = true;
    pump_ecc();
}

// ---------------------------------------------------------------- read path

void NandChannel::pump_ecc()
{
    while (powered_ && !holding_ && !jobs_.empty()) {
        ReadJob& j = *jobs_.front();
        if (!j.ready) break;
        if (j.marker) {
            post_report();
        } else {
            uint32_t rc = cfg_.raw_chunk_bytes();
            while (j.pos + rc <= j.raw.size()) {
                bool held = process_chunk(j);
                j.pos += rc;
                if (held) return;
            }
            reads_in_flight_--;
        }
        std::shared_ptr<ReadJob> done = std::move(jobs_.front());
        jobs_.pop_front();
        recycle(done);
    }
    pump_depacketizer();
}

std::shared_ptr<NandChannel::ReadJob> NandChannel::new_job()
{
    if (spare_jobs_.empty()) return std::make_shared<ReadJob>();
    std::shared_ptr<ReadJob> j = std::move(spare_jobs_.back());
    spare_jobs_.pop_back();
    return j;
}

// A job nobody else holds any more (its bank command and its place in the
// engine's queue both gone) goes back for another read; jobs of large reads
// are let go rather than keep their buffers.
void NandChannel::recycle(std::shared_ptr<ReadJob>& job)
{
    constexpr size_t kept_bytes = 256 * 1024;
    if (job.use_count() == 1 && spare_jobs_.size() < spare_jobs_kept && job->raw.capacity() <= kept_bytes &&
        job->meant.capacity() <= kept_bytes) {
        job->reset();
        spare_jobs_.push_back(std::move(job));
    }
    job.reset();
}

// One chunk through the engine; true when it is held for the flip handshake.
bool NandChannel::process_chunk(ReadJob& j)
{
    uint32_t rc = cfg_.raw_chunk_bytes(), cs = cfg_.chunk_bytes();
    const uint8_t* raw = j.raw.data() + j.pos;
    const uint8_t* meant = j.meant_at(j.pos);
    uint32_t serial = chunk_serial_;
    chunk_serial_ = (chunk_serial_ + 1) & 0xFFFFFF;
    // The read's ECC mode: 0 and 1 check and correct; 2 bypasses the check
    // (the chunk's data as stored, uncorrected, no event, never
    // uncorrectable; the layout still strips the check bytes); 3 bypasses
    // ECC and layout (the raw chunk, check bytes included).
    if (j.ecc_mode == 3) {
        ecc_deliver(raw, rc);
        return false;
    }
    // A chunk of pages never programmed since their erase: erased, no check.
    bool programmed = false;
    for (const ReadPart& p : j.parts) programmed |= p.programmed && p.start < j.pos + rc && j.pos < p.start + p.len;
    if (!programmed) {
        static const std::vector<uint8_t> ff(65536, 0xFF);
        ecc_deliver(ff.data(), cs);
        return false;
    }
    if (j.ecc_mode == 2) {
        ecc_deliver(raw, cs);
        return false;
    }
    if (faults_.validator_failures > 0) {
        faults_.validator_failures--;
        ctx_.post_record(0x31 | serial << 8);
    }
    if (!j.split || std::memcmp(raw, meant, rc) == 0) {
        ecc_deliver(raw, cs);
        return false;
    }
    std::vector<uint32_t> errors;
    uint32_t n = cfg_.ecc_n();
    for (uint32_t i = 0; i < rc; i++) {
        uint8_t diff = raw[i] ^ meant[i];
        for (uint32_t bit = 0; diff && bit < 8; bit++)
            if (diff >> bit & 1) {
                uint32_t p = 8 * i + bit;
                if (codeword_index(p) < n) errors.push_back(p);
            }
    }
    if (errors.empty()) {  // differences outside the code only
        ecc_deliver(meant, cs);
        return false;
    }
    if (errors.size() <= cfg_.ecc_hw && (reg(r_hw_correct) & 1)) {
        for (uint32_t p : errors) {
            size_t at = j.pos + p / 8;
            uint32_t slot = 0;
            for (const ReadPart& part : j.parts)
                if (at >= part.start && at < part.start + part.len)
                    slot = static_cast<uint32_t>((part.plane_offset + (at - part.start)) % part.d);
            if (raw[p / 8] >> (p % 8) & 1)
                rber_a_[slot % 32]++;
            else
                rber_b_[slot % 32]++;
        }
        ecc_deliver(meant, cs);
        return false;
    }
    std::vector<uint32_t> s = odd_syndromes(gf_, n, cfg_.ecc_t, errors);
    ctx_.post_record(rec_ecc, syndrome_record(serial, cfg_.ecc_m, s));
    holding_ = true;
    held_.assign(raw, raw + rc);
    flips_.clear();
    return true;
}

void NandChannel::flip_write(uint32_t value)
{
    if (!holding_) {
        fault("ECC flip position " + std::to_string(value) + " written with no chunk held");
        return;
    }
    if (value != 0xFFFFFFFF) {
        if (value >= held_.size() * 8)
            fault("ECC flip position " + std::to_string(value) + " outside the chunk");
        else
            flips_.push_back(value);
        return;
    }
    for (uint32_t p : flips_) held_[p / 8] ^= uint8_t(1u << (p % 8));
    holding_ = false;
    ecc_deliver(held_.data(), cfg_.chunk_bytes());
    pump_ecc();  // the rest of the held read continues
}

void NandChannel::post_report()
{
    uint32_t slots = cfg_.total_pads == 25 ? 24 : cfg_.total_pads;
    uint32_t k = report_words(slots);
    std::vector<uint32_t> payload(k + 1, 0);
    rber_seq_ += faults_.report_sequence_skip;
    faults_.report_sequence_skip = 0;
    payload[0] = rber_seq_++;
    for (uint32_t i = 0; i < k && i < 32; i++)
        payload[1 + i] = std::min<uint32_t>(rber_a_[i], 0xFFFF) | std::min<uint32_t>(rber_b_[i], 0xFFFF) << 16;
    rber_a_.fill(0);
    rber_b_.fill(0);
    ctx_.post_record(rec_rber, payload);
}

void NandChannel::ecc_deliver(const uint8_t* data, size_t n) { payload_.append(data, n); }

void NandChannel::deliver(const uint8_t* data, size_t n)
{
    out_.append(data, n);
    delivered_ = true;
}

// The ECC output's front `n` bytes delivered. A read's bytes usually move by
// handing over the buffer they are in, not by a copy of them: a page's data is
// most of what the ECC gave, and only the rest after it goes back.
void NandChannel::deliver_payload(size_t n)
{
    if (out_.empty() && n * 2 >= payload_.size()) {
        out_.swap(payload_);
        payload_.append(out_.data() + n, out_.size() - n);
        out_.truncate(n);
        delivered_ = true;
    } else {
        deliver(payload_.data(), n);
        payload_.consume(n);
    }
}

void NandChannel::pump_depacketizer()
{
    static const uint8_t zeros[4096] = {};
    while (powered_ && !depkt_.empty()) {
        DepktCmd& c = depkt_.front();
        bool stalled = false;
        while (c.item < c.count && !stalled) {
            if (c.mode == 0 && c.size) {
                // Delivered as it comes, item bounds aside: the rest of the
                // command's bytes move in one piece (the whole read's bytes
                // usually by a swap, not a copy).
                if (payload_.empty()) {
                    stalled = true;
                    break;
                }
                const uint64_t at = uint64_t(c.item) * c.size + c.pos;
                const size_t k =
                    static_cast<size_t>(std::min<uint64_t>(uint64_t(c.count) * c.size - at, payload_.size()));
                deliver_payload(k);
                c.item = static_cast<uint32_t>((at + k) / c.size);
                c.pos = static_cast<uint32_t>((at + k) % c.size);
                continue;
            }
            while (c.pos < c.size) {
                uint32_t want = c.size - c.pos;
                if (c.mode == 1) {
                    uint32_t k = std::min<uint32_t>(want, sizeof zeros);
                    deliver(zeros, k);
                    c.pos += k;
                    continue;
                }
                if (payload_.empty()) {
                    stalled = true;
                    break;
                }
                if (c.mode == 2 && c.pos < 8) {
                    uint32_t k = std::min<uint32_t>({8 - c.pos, want, static_cast<uint32_t>(payload_.size())});
                    std::memcpy(c.hdr + c.pos, payload_.data(), k);
                    payload_.consume(k);
                    c.pos += k;
                    if (c.pos == 8) {
                        uint32_t got780 = le::get32(c.hdr), got776 = le::get32(c.hdr + 4);
                        if (faults_.header_mismatches > 0) {
                            faults_.header_mismatches--;
                            got776 ^= 1;
                        }
                        uint32_t exp776 = c.exp776 + c.item;
                        if (got780 != c.exp780 || got776 != exp776) {
                            uint32_t payload[4] = {c.exp780, exp776, got780, got776};
                            ctx_.post_record(rec_depkt_fail | (c.item & 0xFF) << 8 | c.serial << 16, payload);
                        }
                    }
                    continue;
                }
                uint32_t k = std::min<uint32_t>(want, static_cast<uint32_t>(payload_.size()));
                if (c.mode != 3)
                    deliver_payload(k);
                else
                    payload_.consume(k);
                c.pos += k;
            }
            if (stalled) break;
            c.item++;
            c.pos = 0;
        }
        if (stalled) break;
        depkt_.pop_front();
    }
    if (delivered_) {
        delivered_ = false;
        ctx_.read_data_ready();
    }
}

size_t NandChannel::pull(uint8_t* dst, size_t len)
{
    return pull_to(len, [dst](const uint8_t* p, size_t n) { std::memcpy(dst, p, n); });
}

size_t NandChannel::pull_to(size_t len, const std::function<void(const uint8_t*, size_t)>& take)
{
    size_t k = std::min(len, out_.size());
    if (k == 0) return 0;
    take(out_.data(), k);
    out_.consume(k);
    return k;
}

}  // namespace talvex::sim::nand
