// The NAND channel of one pipeline, from the hardware's side: bank command
// queues and the NAND array, the direct NAND bus, the interface clock's port,
// the write path (write-data stream, packetizer, write buffer, flush-pages
// programs with parity) and the read path (bank reads in ring order, ECC
// engine with the flip handshake, pad substitution, depacketizer, delivered
// stream for the read DMA), the FIFO limits the driver must keep, fault
// injection and power cuts.
#pragma once
#include <unistd.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/datapath.h"
#include "sim/nand/array.h"
#include "sim/nand/config.h"
#include "sim/nand/ecc.h"
#include "sim/nand/faults.h"
#include "sim/nand/wbuf.h"

namespace talvex::sim::nand {

// Hardware queue depths (accepted but unfinished entries).
inline constexpr uint32_t fifo_bank_commands = 462;
inline constexpr uint32_t fifo_bank_params = 462;
inline constexpr uint32_t fifo_eq_rows = 60;
inline constexpr uint32_t fifo_packetizer = 462;
inline constexpr uint32_t fifo_depacketizer = 462;
inline constexpr uint32_t fifo_flush_pages = 126;
inline constexpr uint32_t fifo_write_descriptors = 510;

class NandChannel final : public PipelineModule, public WriteStreamSink, public ReadStreamSource {
public:
    // Reads the [nand] section and opens the array files of the pipeline.
    static std::unique_ptr<NandChannel> attach(PipelineContext& ctx, std::string& error);
    // Settles what a killed process left in the array files of `dir` (the
    // journal, the write buffer) as a power-on in that layout would, with no
    // channel left attached to `ctx` afterwards.
    static bool recover_at(PipelineContext& ctx, const NandConfig& cfg, const std::string& dir, std::string& error);
    // hooked: the channel claims the pipeline's registers and streams.
    NandChannel(PipelineContext& ctx, const NandConfig& cfg, std::unique_ptr<NandArray> array,
                std::unique_ptr<WriteBufferStore> wbuf, bool hooked = true);
    ~NandChannel() override;

    void controller_reset() override;
    void power_off(bool orderly) override;
    void push(const uint8_t* data, size_t len) override;
    size_t pull(uint8_t* dst, size_t len) override;
    size_t pull_to(size_t len, const std::function<void(const uint8_t*, size_t)>& take) override;

    FaultPlan& faults() { return faults_; }
    const NandConfig& config() const { return cfg_; }
    // Every program handed to the program thread is in the array first.
    NandArray& array()
    {
        store_programs();
        return *array_;
    }
    bool powered() const { return powered_.load(); }
    // Programs the program thread stored that no one has answered yet.
    size_t programs_unanswered();
    uint64_t nand_ops() const { return nand_ops_; }
    // Cuts power now: with `flush`, the write buffer is programmed first
    // (partial page padded after its last whole item).
    void power_cut(bool flush);
    // Lets a stalled bank run its queue (also clears it from the fault plan).
    void release_bank(uint32_t bank);
    size_t delivered_pending() const { return out_.size(); }
    // Busy timing (the card's timing model): bank operations take the time of
    // the operation-time registers (144 read, 148 program, 152 erase, in NAND
    // clock ticks), measured on the host's clock (PipelineContext::now_ns).
    void time_passed() override;
    // Programs handed to the program thread and not yet answered.
    bool holds_work() const override { return programs_out_.load() != 0; }

private:
    struct Triple {
        uint32_t words;  // bits 16-31 of 5448 / 5464
        uint32_t bytes;  // bits 0-15 x 8: r (program) or take (read)
        uint32_t mask;  // data-pad mask
        uint32_t param;  // parity pad (program) or start k (read)
    };
    struct PlaneProg {
        uint32_t row, r, bytes_per_pad, data_mask, parity, pad_mask;
    };
    // A write-buffer page. Its bytes live in a slot of the card image's
    // write buffer (a page the slots cannot take lives on the heap); the
    // slot is given back once the page is programmed (or gone).
    struct OpenPage {
        uint32_t bank = 0;
        std::vector<PlaneProg> planes;
        uint32_t payload_size = 0;
        uint64_t stream_start = 0;
        bool durable = false;
        bool dry_run = false;
        WriteBufferStore* store = nullptr;
        int slot = -1;
        uint8_t* buf = nullptr;
        uint32_t* len = nullptr;
        std::vector<uint8_t> heap;
        uint32_t heap_len = 0;

        uint32_t size() const { return *len; }
        void fill(uint32_t to, uint8_t value)
        {
            if (to > *len) std::memset(buf + *len, value, to - *len);
            *len = to;
        }
        // The page has left the write buffer (programmed, or dropped by a
        // dry run): its slot goes back now, not when the last holder lets go,
        // so that a kill after the program never finds it still kept.
        void leave_store()
        {
            if (!store || slot < 0) return;
            heap_len = *len;
            len = &heap_len;
            store->release(static_cast<uint32_t>(slot));
            slot = -1;
            buf = nullptr;
        }
        ~OpenPage() { leave_store(); }
    };
    struct PartRef {
        size_t job_offset;
        uint32_t row, plane_offset, take;
    };
    // One plane part of a bank read inside its job's bytes.
    struct ReadPart {
        size_t start, len;
        uint64_t plane_offset;  // raw offset of the first byte in the plane
        uint32_t d;  // data pads of the read (stripe row length)
        bool programmed;  // the page was programmed since its erase
    };
    // Bytes that grow without a fill when the caller writes them at once,
    // and keep their capacity when cleared (a job's buffers serve many reads).
    class JobBytes {
    public:
        size_t size() const { return n_; }
        size_t capacity() const { return cap_; }
        uint8_t* data() { return p_.get(); }
        const uint8_t* data() const { return p_.get(); }
        uint8_t& operator[](size_t i) { return p_[i]; }
        void clear() { n_ = 0; }
        // `k` more bytes, left for the caller to write whole.
        uint8_t* extend(size_t k)
        {
            reserve(n_ + k);
            uint8_t* at = p_.get() + n_;
            n_ += k;
            return at;
        }
        void resize(size_t n, uint8_t fill)
        {
            if (n > n_) std::memset(extend(n - n_), fill, n - n_);
            n_ = n;
        }
        void assign(const uint8_t* src, size_t n)
        {
            n_ = 0;
            if (n) std::memcpy(extend(n), src, n);
        }

    private:
        void reserve(size_t want)
        {
            if (want <= cap_) return;
            size_t cap = std::max<size_t>({want, 2 * cap_, 8192});
            std::unique_ptr<uint8_t[]> p(new uint8_t[cap]);
            if (n_) std::memcpy(p.get(), p_.get(), n_);
            p_ = std::move(p);
            cap_ = cap;
        }
        std::unique_ptr<uint8_t[]> p_;
        size_t n_ = 0, cap_ = 0;
    };
    struct ReadJob {
        bool ready = false;
        bool marker = false;  // bit-flip report request
        uint32_t ecc_mode = 0;  // 1052's low bits when the bank read was queued
        // What the card read (faults applied) and what the programs meant
        // to store at the same raw offsets: the ECC engine's difference.
        // Until a part of the read can differ (a pad fault, a layout other
        // than the program's, an injected error...) `meant` is not kept:
        // it is `raw` byte for byte, and the engine has nothing to compare.
        JobBytes raw, meant;
        bool split = false;  // `meant` holds its own bytes
        std::vector<ReadPart> parts;
        size_t pos = 0;
        void pad_to(size_t n)
        {  // erased bytes that keep the stream's length
            raw.resize(n, 0xFF);
            if (split) meant.resize(n, 0xFF);
        }
        // From here on `meant` may differ from `raw`: it takes its own copy.
        void split_meant()
        {
            if (split) return;
            meant.assign(raw.data(), raw.size());
            split = true;
        }
        const uint8_t* meant_at(size_t i) const { return split ? meant.data() + i : raw.data() + i; }
        // Ready for another read, buffers kept.
        void reset()
        {
            ready = marker = split = false;
            ecc_mode = 0;
            raw.clear();
            meant.clear();
            parts.clear();
            pos = 0;
        }
    };
    // A byte queue moved in blocks.
    class ByteFifo {
    public:
        size_t size() const { return buf_.size() - head_; }
        bool empty() const { return size() == 0; }
        const uint8_t* data() const { return buf_.data() + head_; }
        void append(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }
        void consume(size_t n)
        {
            head_ += n;
            if (head_ == buf_.size()) {
                buf_.clear();
                head_ = 0;
            } else if (head_ > 65536 && head_ * 2 > buf_.size()) {
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
                head_ = 0;
            }
        }
        void clear()
        {
            buf_.clear();
            head_ = 0;
        }
        // Keeps the front `n` bytes only.
        void truncate(size_t n)
        {
            if (n < size()) buf_.resize(head_ + n);
        }
        void swap(ByteFifo& other)
        {
            buf_.swap(other.buf_);
            std::swap(head_, other.head_);
        }

    private:
        std::vector<uint8_t> buf_;
        size_t head_ = 0;
    };
    struct BankOp {
        bool flush = false;
        uint32_t word = 0;
        uint32_t tag = 0;
        std::vector<uint8_t> params;
        uint32_t mask396 = 0, mask404 = 0, len384 = 0, len388 = 0;
        std::vector<Triple> triples;
        std::shared_ptr<ReadJob> job;
        std::shared_ptr<OpenPage> page;
        uint64_t queued_at = 0;  // busy model: when the command reached the bank
    };
    struct Bank {
        std::deque<BankOp> queue;
        std::vector<uint8_t> params;  // bus bytes since the last command
        uint32_t queued_params = 0;
        uint32_t submitted = 0, completed = 0;
        uint32_t eq_rows = 0;
        uint32_t last_row[2] = {0, 0};
        // The page register holds the last page read (0 or 5); a program, an
        // erase or a reset overwrites it, so a same-page read (8, 9) after one
        // would return other data.
        bool reg_holds_read = false;
        std::array<uint8_t, 32> eq{}, eq_pending{};  // equalization bytes per pad
        uint64_t busy_until = 0;
    };
    struct PktCmd {
        uint32_t mode, count, size, item = 0, pos = 0;
        bool notify;
        uint32_t tmpl780, tmpl776;
    };
    struct DepktCmd {
        uint32_t mode, count, size, item = 0, pos = 0;
        uint32_t serial;
        uint32_t exp780, exp776;
        uint8_t hdr[8];
    };
    struct Segment {
        std::vector<uint8_t> data;
        size_t off = 0;
    };
    struct BusState {
        uint8_t cmd = 0;
        std::vector<uint8_t> addr, data;
        uint32_t out = 0;
    };

    void claim_registers();
    static bool ring_only(uint32_t r);
    uint32_t reg(uint32_t r) const;
    void on_write(uint32_t r, uint32_t v, WriteOrigin origin);
    uint32_t on_read(uint32_t r);
    void fault(const std::string& what);
    // The image could not take an operation's store (`e`), or took one: the
    // first failure of a spell is reported with its reason, and the end of
    // the spell with how many operations failed in it.
    void image_store_failed(const std::string& op, const StoreFailed& e);
    void image_stored();
    void check_plane_pair(uint32_t bank, const char* what, uint32_t row0, uint32_t row1);

    // Bank side.
    void bank_command(uint32_t word);
    void program_word(uint32_t word);
    void flush_pages(uint32_t value);
    void queue_op(uint32_t bank, BankOp op);
    void run_bank(uint32_t bank);
    void run_head(uint32_t bank, uint64_t done);
    bool busy() const { return ctx_.timing() == TimingModel::busy; }
    // The write buffer is flushed when power goes: 3088 bit 0 and a charged capacitor.
    bool flush_armed() const;
    bool head_due(uint32_t bank, uint64_t& done) const;
    void exec(uint32_t bank, BankOp& op);
    void recycle_op(BankOp& op);
    uint64_t op_ns(const BankOp& op) const;
    void exec_read(uint32_t bank, BankOp& op);
    void exec_erase(uint32_t bank, BankOp& op);
    void exec_reset(uint32_t bank, uint32_t tag);
    void exec_flush(uint32_t bank, BankOp& op);
    void program_page(OpenPage& page, std::vector<uint8_t>& status, bool torn);
    // A page program in three parts: checked against the fault plan (the
    // status of the pads that fail, the planes to store: false when there
    // are none), stored (journal, cells, slot given back, journal; on the
    // program thread or the caller's), and reported (driver faults, planes
    // the image did not take).
    struct Plan {
        uint32_t block, page;
        PlaneProgram prog;
        size_t raw_at, plane;
        uint32_t again = 0;  // pads programmed twice
        bool store_failed = false;
    };
    bool plan_page(OpenPage& page, std::vector<uint8_t>& status, std::vector<Plan>& plans);
    // What a program stores, made ready by a helper thread while the program
    // waits in the queue, one entry per plan: its raw stream made whole from
    // the payload's chunks and check bytes, and its parity pad. The program
    // thread then writes each plane's cells in three pieces, not one pair
    // of pieces per chunk (the file system's write of many small pieces cost
    // it a third more than of one), and works out no parity (a quarter of
    // its time). The buffers are the programmer's, handed back once the
    // program is stored.
    struct PlanCells {
        // Not started, being made by the helper, ready, left to the program.
        enum : int { fresh, making, ready, own };
        std::atomic<int> state{fresh};
        std::vector<std::vector<uint8_t>> raw, pads;
    };
    PlaneProgram plane_program(const OpenPage& page, const Plan& plan) const;
    void prepare_cells(const OpenPage& page, const std::vector<Plan>& plans, PlanCells& out) const;
    // `cells`: the plans' cells made ready before (null: made here).
    void store_page(OpenPage& page, std::vector<Plan>& plans, bool torn, bool steps, const PlanCells* cells = nullptr);
    void report_page(const OpenPage& page, const std::vector<Plan>& plans, std::vector<uint8_t>& status);
    void answer_flush(uint32_t bank, uint32_t tag, const std::vector<uint8_t>& status);
    // Flush programs run beside the thread that rings the card: queued in
    // order to one program thread per channel (the array and its journal
    // take one operation at a time), answered under the pipeline's lock once
    // their cells are in the image. Whatever else touches the array or
    // answers on a bank settles them first.
    struct Program {
        uint32_t bank = 0, tag = 0;
        std::shared_ptr<OpenPage> page;
        std::vector<uint8_t> status;
        std::vector<Plan> plans;
        std::shared_ptr<PlanCells> cells;
    };
    class Programmer;
    bool programs_aside() const;
    Programmer& programmer();
    void store_programs();  // every program handed over is stored (no answer yet)
    void settle_programs();  // ... and answered; under the pipeline's lock
    void answer_programs();  // answers the programs stored; under the pipeline's lock
    void step(ProgramStep s);  // the test hook at each step of a program
    bool count_nand_op(bool& run, bool& torn);
    uint32_t scripted_failures(ScriptedFailure::Op op, uint32_t bank, uint32_t block, int page, uint32_t pads,
                               std::vector<uint8_t>& status, size_t plane_at);
    void post_status(uint32_t bank, uint32_t tag, const std::vector<uint8_t>& status);
    void post_bank_done(uint32_t bank, uint32_t tag);
    uint32_t valid_pads() const;
    bool block_in_part(uint32_t block_address) const;
    uint32_t phys_bank(uint32_t bank) const { return bank % cfg_.banks; }
    bool bank_absent(uint32_t bank) const;
    void add_rate_errors(uint32_t bank, uint32_t row, ReadJob& job, size_t start, size_t len);
    void read_plane_part(uint32_t bank, uint32_t row, const Triple& tr, uint32_t column, uint32_t pad_mask,
                         uint32_t sub, ReadJob& job);

    // Write path.
    void pump_packetizer();
    size_t wb_room(size_t enough) const;  // room in the open pages, counted up to `enough`
    void wb_put(const uint8_t* data, size_t n);
    void wb_grew(OpenPage& p, size_t k);  // k bytes written at the page's end
    // The stream's next bytes in one piece (the descriptor being pushed,
    // else the oldest kept one): where, and how many; null when none.
    const uint8_t* stream_front(size_t& avail) const;
    void stream_drop(size_t n);  // n bytes of the front piece are taken
    size_t stream_to_wb(size_t n);  // moves up to n bytes of the stream into the open pages
    uint32_t pack_items(const PktCmd& c);  // whole header items in one pass; how many

    // Read path.
    std::shared_ptr<ReadJob> new_job();
    void recycle(std::shared_ptr<ReadJob>& job);
    void pump_ecc();
    bool process_chunk(ReadJob& job);
    void flip_write(uint32_t value);
    void post_report();
    void ecc_deliver(const uint8_t* data, size_t n);
    void pump_depacketizer();
    void deliver(const uint8_t* data, size_t n);
    void deliver_payload(size_t n);

    // Direct bus and clock port.
    void bus_cycle(uint32_t word);
    void bus_latch(uint32_t bank, uint32_t word);
    void bus_strobe(uint32_t bank);
    uint8_t pad_output(uint32_t bank, uint32_t pad, const BusState& st) const;
    void drp_write(uint32_t value);

    void lose_power(bool flush);
    std::shared_ptr<OpenPage> new_page(uint32_t bank, const std::vector<PlaneProg>& planes, uint32_t payload_size,
                                       bool durable);
    void recover_image();
    void reset_state();
    void retain_write_buffer();
    void flush_write_buffer_now(std::deque<std::shared_ptr<OpenPage>>& pages);

    PipelineContext& ctx_;
    NandConfig cfg_;
    bool hooked_ = true;
    std::unique_ptr<NandArray> array_;
    std::unique_ptr<WriteBufferStore> wbuf_;  // before every holder of pages
    GaloisField gf_;
    std::shared_ptr<PowerCutCapacitor> capacitor_;
    FaultPlan faults_;
    // Read without the card's locks by whoever watches for a cut.
    std::atomic<bool> powered_{true};
    uint64_t nand_ops_ = 0;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> reads_since_erase_;  // (bank, block) -> reads
    uint64_t rate_draws_ = 0;
    bool cutting_ = false;
    int cut_flush_ = -1;  // the flush decision of a cut this channel fired (-1: none)
    // Operations failed since the image last took a store (program thread or pipeline lock).
    std::atomic<uint64_t> store_failures_{0};
    // TALVEX_SIM_FULL_FLAG: while the file it names exists, the image takes
    // no store, as on a full file system (for tests that cannot mount one).
    std::string full_flag_;
    void follow_full_flag()
    {
        if (!full_flag_.empty()) array_->set_full(::access(full_flag_.c_str(), F_OK) == 0);
    }

    std::vector<Bank> banks_;
    // Buffers of bank commands carried out, for the next commands.
    static constexpr size_t spare_op_buffers_kept = 64;
    std::vector<std::vector<uint8_t>> spare_params_;
    std::vector<std::vector<Triple>> spare_triples_;
    std::vector<Triple> prog_triples_, read_triples_;

    // Write path state.
    std::deque<Segment> stream_;
    // The descriptor being pushed, while nothing waits before it: the
    // packetizer takes it in place; only what it leaves is queued.
    const uint8_t* pushing_ = nullptr;
    size_t pushing_left_ = 0;
    // Buffers of consumed segments, for the next descriptors (a few: the
    // stream rarely holds more than a request's descriptors).
    static constexpr size_t spare_segments_kept = 32;
    std::vector<std::vector<uint8_t>> spare_segments_;
    std::deque<PktCmd> pkt_;
    uint32_t pkt_completed_ = 0;
    std::deque<std::shared_ptr<OpenPage>> wb_;
    uint32_t flushes_queued_ = 0;
    uint64_t wb_total_ = 0, last_item_end_ = 0;
    std::deque<std::shared_ptr<OpenPage>> retained_;  // write buffer kept across a controller reset
    // Pages whose program the image could not store (reported failed): the
    // card keeps them in the write buffer and programs them again once the
    // image takes a store, or at the next attach of the image, unless their
    // block is erased first. An acknowledged write the power-cut flush
    // covers is then not lost to a full disk under the image. Only pages
    // in slots of `nand.wbuf` are kept: one opened after the kept pages took
    // every slot lives in memory only, and its failed program stays failed.
    std::deque<std::shared_ptr<OpenPage>> unstored_;
    std::mutex unstored_lock_;
    bool restoring_ = false;
    void keep_unstored(OpenPage& page);
    void restore_unstored();
    void drop_unstored(uint32_t pbank, uint32_t block);
    std::unique_ptr<Programmer> programmer_;  // made with the first program handed over
    pid_t programmer_pid_ = 0;
    // Programs handed over and not yet answered: changed under the pipeline's
    // lock, so that whoever holds it sees at once that there is nothing to settle.
    std::atomic<uint32_t> programs_out_{0};

    // Read path state.
    std::deque<std::shared_ptr<ReadJob>> jobs_;
    // Jobs done with, buffers kept, for the next reads.
    static constexpr size_t spare_jobs_kept = 64;
    std::vector<std::shared_ptr<ReadJob>> spare_jobs_;
    uint32_t reads_in_flight_ = 0;
    uint32_t chunk_serial_ = 0;
    bool holding_ = false;
    std::vector<uint8_t> held_;
    std::vector<uint32_t> flips_;
    ByteFifo payload_;
    std::deque<DepktCmd> depkt_;
    uint32_t depkt_serial_ = 0;
    ByteFifo out_;
    bool delivered_ = false;
    uint32_t rber_seq_ = 0;
    std::array<uint32_t, 32> rber_a_{}, rber_b_{};

    // Direct bus, features, clock port.
    std::vector<BusState> bus_;
    uint32_t bus_bank_ = 0;
    uint32_t bus_prev_ = 0;
    std::array<uint32_t, 8> bus_data_{};
    std::map<std::pair<uint32_t, uint32_t>, std::map<uint8_t, std::array<uint8_t, 4>>> features_;
    std::vector<uint8_t> vendor_bytes_;
    std::array<uint16_t, 128> drp_port_{};
    uint16_t drp_data_ = 0;
    bool drp_ready_ = false, drp_locked_ = true, drp_reset_ = false;
};

}  // namespace talvex::sim::nand
