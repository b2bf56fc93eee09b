#include "sim/nand/division.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "sim/image_file.h"
#include "sim/nand/channel.h"

namespace talvex::sim::nand {

namespace fs = std::filesystem;

namespace {

// The array's own files; the write buffer is not moved (settled and dropped).
const char* const kArrayFiles[] = {"nand.blocks", "nand.pages", "nand.data", "nand.written", "nand.journal"};
// Where a move builds the new arrays ("0", "1") before they replace the old
// ones; "done" marks them complete.
const char* const kMoveDir = "nand.division";

// The pads the array files of `dir` hold (0: no array there yet).
uint32_t stored_pads(const std::string& dir)
{
    uint32_t header[8] = {};
    int fd = image_file_open(dir + "/nand.blocks", O_RDONLY);
    if (fd < 0) return 0;
    ssize_t n = ::pread(fd, header, sizeof header, 0);
    ::close(fd);
    return n == ssize_t(sizeof header) ? header[3] : 0;
}

bool exists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

void sync_dir(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Moves the built arrays into place: idempotent, so a kill in the middle is
// finished by the next power-on.
bool finish_move(const std::string& card_dir, unsigned targets, std::string& error)
{
    const std::string move = card_dir + "/" + kMoveDir;
    std::error_code ec;
    for (unsigned t = 0; t < 2; t++) {
        const std::string to = pipeline_dir(card_dir, t);
        if (t > 0) ::mkdir(to.c_str(), 0700);
        for (const char* f : kArrayFiles) {
            const std::string from = move + "/" + std::to_string(t) + "/" + f;
            if (exists(from)) {
                fs::rename(from, to + "/" + f, ec);
                if (ec) {
                    error = "nand: cannot move " + from + ": " + ec.message();
                    return false;
                }
            } else if (t >= targets) {
                fs::remove(to + "/" + f, ec);  // a merged card has no second array
            }
        }
        // Pages the write buffer kept were programmed by the settling step.
        fs::remove(to + "/nand.wbuf", ec);
    }
    sync_dir(card_dir);
    fs::remove_all(move, ec);
    return true;
}

struct Source {
    std::unique_ptr<NandArray> array;
    uint32_t controller;  // which half it holds (divided), or 0 (whole)
};

}  // namespace

uint32_t divided_pads(uint32_t total)
{
    const uint32_t modules = total / 8;
    return modules >= 2 ? modules * 4 : 0;
}

bool divided_pad(uint32_t total, uint32_t p, uint32_t& controller, uint32_t& pad)
{
    if (p >= total / 8 * 8 || divided_pads(total) == 0) return false;
    controller = p / 4 % 2;
    pad = p % 4 + p / 8 * 4;
    return true;
}

NandConfig divided_config(const NandConfig& whole)
{
    NandConfig half = whole;
    half.total_pads = divided_pads(whole.total_pads);
    half.data_pads = half.total_pads - 1;
    half.pads_per_module = 2;
    return half;
}

ArrayShape array_shape(const NandConfig& cfg)
{
    return ArrayShape{cfg.banks, cfg.total_pads, cfg.part->pages_per_block, cfg.pad_page_bytes(),
                      1u << (24 - cfg.page_bits())};
}

std::string pipeline_dir(const std::string& card_dir, unsigned pipeline)
{
    return pipeline == 0 ? card_dir : card_dir + "/pipeline" + std::to_string(pipeline);
}

static bool settle(PipelineContext& ctx, const NandConfig& whole, bool divided, std::string& error)
{
    const std::string card_dir = ctx.image_dir();
    const std::string move = card_dir + "/" + kMoveDir;
    const uint32_t half = divided_pads(whole.total_pads);
    if (half == 0) return true;
    if (exists(move + "/done") && !finish_move(card_dir, exists(move + "/1") ? 2 : 1, error))
        return false;  // (a kill cut the last move short after its arrays were complete)
    std::error_code ec;
    fs::remove_all(move, ec);  // a move cut off before its arrays were complete starts again

    const uint32_t have = stored_pads(card_dir);
    if (have == 0) return true;  // nothing stored yet: the arrays open in this layout
    const bool was_divided = have == half && half != whole.total_pads;
    if (was_divided == divided) return true;
    if (!was_divided && have != whole.total_pads) return true;  // not an array of this card's division

    // Settle the old layout's journal and write buffer as its power-on would.
    const NandConfig old_cfg = was_divided ? divided_config(whole) : whole;
    const unsigned old_arrays = was_divided ? 2 : 1;
    std::vector<Source> sources;
    for (unsigned t = 0; t < old_arrays; t++) {
        const std::string dir = pipeline_dir(card_dir, t);
        if (t > 0 && stored_pads(dir) != old_cfg.total_pads) continue;  // never driven: erased
        if (!NandChannel::recover_at(ctx, old_cfg, dir, error)) return false;
        Source s{std::make_unique<NandArray>(), t};
        if (!s.array->open(dir, array_shape(old_cfg), error)) return false;
        sources.push_back(std::move(s));
    }

    // The new arrays, built aside.
    const NandConfig new_cfg = divided ? divided_config(whole) : whole;
    const unsigned new_arrays = divided ? 2 : 1;
    std::vector<std::unique_ptr<NandArray>> targets;
    for (unsigned t = 0; t < new_arrays; t++) {
        const std::string dir = move + "/" + std::to_string(t);
        ::mkdir(move.c_str(), 0700);  // the host's alone, as the image (its files open only there)
        ::mkdir(dir.c_str(), 0700);
        targets.push_back(std::make_unique<NandArray>());
        if (!targets.back()->open(dir, array_shape(new_cfg), error)) return false;
    }

    // Physical pad p of the whole card: where it is in the old and new arrays.
    struct Place {
        int array = -1;
        uint32_t pad = 0;
    };
    auto place = [&](bool in_halves, uint32_t p) {
        Place at;
        if (!in_halves) return Place{0, p};
        uint32_t c, q;
        if (divided_pad(whole.total_pads, p, c, q)) at = Place{int(c), q};
        return at;
    };
    const uint32_t ppb = whole.pad_page_bytes(), pages = whole.part->pages_per_block;
    // Where a torn page reads as erased (not the factory's setting), cells
    // dropped would read as erased pages: there every page keeps its cells.
    const bool cells_dropped = whole.torn_reads_garbage;
    const uint32_t chunk = whole.raw_chunk_bytes();
    // Every (bank, block) any source holds, with the largest erase count.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> blocks;
    for (const Source& s : sources)
        for (const NandArray::BlockInfo& b : s.array->blocks()) {
            uint32_t& c = blocks[{b.bank, b.block}];
            c = std::max(c, b.erase_count);
        }
    std::vector<uint8_t> cells(size_t(whole.total_pads) * ppb), meant(size_t(whole.total_pads) * ppb);
    // A move of a card that holds data takes a while: say what it does.
    const std::string card_name = fs::path(card_dir).filename().string();
    std::fprintf(stderr, "talvex-sim: %s: moving the pages of %zu blocks into the %s layout of its pads\n",
                 card_name.c_str(), blocks.size(), divided ? "split" : "merged");
    const auto began = std::chrono::steady_clock::now();
    auto said = began;
    size_t done = 0;
    for (const auto& [key, count] : blocks) {
        const auto [bank, block] = key;
        if (const auto now = std::chrono::steady_clock::now(); now - said >= std::chrono::seconds(2)) {
            said = now;
            std::fprintf(stderr, "talvex-sim: %s: %zu of %zu blocks moved\n", card_name.c_str(), done, blocks.size());
        }
        done++;
        if (count)
            for (auto& t : targets) t->set_erase_count(bank, block, count);
        const PageRecord* recs[2] = {};
        for (const Source& s : sources) recs[s.controller] = s.array->block_records(bank, block);
        for (uint32_t page = 0; page < pages; page++) {
            bool used = false;
            for (const PageRecord* r : recs) used |= r && (r[page].programmed | r[page].torn | r[page].written);
            if (!used) continue;
            // No chunk of a moved page is a codeword of the new layout, so
            // its cells are never read as data again, but for the identity
            // records in the first chunk of a block's first page (each data
            // pad holds a copy), which the driver still decodes to see the
            // pads of the layout that wrote them. Those are what a block
            // keeps: its other pages are kept as programs cut off (torn,
            // their contents unreliable), and the move reads and writes a
            // few bytes per pad of one page per block instead of every page
            // the card holds.
            const bool keep_cells = page == 0 || !cells_dropped;
            NandArray::PageView views[2];
            for (const Source& s : sources) views[s.controller] = s.array->page(bank, block, page);
            // The heads of a kept page, read through the file in two pieces
            // (the data pads' bytes interleaved, then the parity pad's), not
            // pad by pad through the mapping, whose faults read far around
            // each byte asked for.
            std::vector<uint8_t> heads[2], copies[2];
            uint32_t head_of[2] = {ppb, ppb};
            for (unsigned c = 0; c < 2 && keep_cells && cells_dropped; c++) {
                const NandArray::PageView& v = views[c];
                if (!v.rec || !v.cells || !v.rec->programmed) continue;
                const uint32_t d = uint32_t(std::popcount(v.rec->data_mask));
                if (d == 0) continue;
                const uint32_t head = std::min(ppb, (chunk + d - 1) / d);
                head_of[c] = head;
                heads[c].resize(size_t(head) * (d + 1));
                v.read_cells(0, size_t(head) * d, heads[c].data());
                v.read_cells(uint64_t(d) * ppb, head, heads[c].data() + size_t(head) * d);
            }
            std::vector<std::vector<NandArray::PadPage>> out(new_arrays,
                                                             std::vector<NandArray::PadPage>(new_cfg.total_pads));
            for (uint32_t p = 0; p < whole.total_pads; p++) {
                const Place from = place(was_divided, p), to = place(divided, p);
                if (from.array < 0 || to.array < 0) continue;  // a pad of neither half
                const NandArray::PageView& v = views[from.array];
                if (!v.rec) continue;
                const PageRecord& r = *v.rec;
                const uint32_t bit = 1u << from.pad;
                if (!((r.programmed | r.torn | r.written) & bit)) continue;
                NandArray::PadPage& pp = out[size_t(to.array)][to.pad];
                if (!keep_cells) {
                    pp.torn = pp.written = true;
                    continue;
                }
                pp.torn = r.torn & bit;
                pp.written = r.written & bit;
                // The pad's share of the page's first raw chunk (its bytes
                // are striped over the program's data pads).
                const uint32_t head = head_of[from.array];
                pp.length = head;
                const std::vector<uint8_t>& got = heads[from.array];
                const uint32_t d = uint32_t(std::popcount(r.data_mask));
                uint8_t* dst = cells.data() + size_t(p) * ppb;
                if (!got.empty() && (r.programmed & bit) && (r.data_mask & bit)) {
                    const uint32_t k = uint32_t(std::popcount(r.data_mask & (bit - 1)));
                    for (uint32_t x = 0; x < head; x++) dst[x] = got[k + size_t(x) * d];
                    pp.cells = dst;
                } else if (!got.empty() && (r.programmed & bit) && from.pad == r.parity) {
                    std::memcpy(dst, got.data() + size_t(head) * d, head);
                    pp.cells = dst;
                } else if (PadView c = v.pad_copy(from.pad, copies[from.array]); c.base) {
                    for (uint32_t x = 0; x < head; x++) dst[x] = *c.at(x);
                    pp.cells = dst;
                }
                if (PadView w = v.pad_written(from.pad); w.base && (r.differ & bit)) {
                    uint8_t* dst = meant.data() + size_t(p) * ppb;
                    for (uint32_t x = 0; x < head; x++) dst[x] = *w.at(x);
                    pp.meant = dst;
                }
            }
            for (unsigned t = 0; t < new_arrays; t++) targets[t]->store_foreign(bank, block, page, out[t]);
        }
    }
    std::fprintf(stderr, "talvex-sim: %s: %zu blocks moved in %.1f s\n", card_name.c_str(), blocks.size(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    targets.clear();  // unmapped and closed: complete on file
    sources.clear();
    for (unsigned t = 0; t < new_arrays; t++) sync_dir(move + "/" + std::to_string(t));
    if (const int fd = image_file_open(move + "/done", O_WRONLY | O_CREAT | O_TRUNC, 0600); fd >= 0) {
        ::close(fd);
    } else {
        error = "nand: cannot mark " + move + " complete";
        return false;
    }
    sync_dir(move);
    return finish_move(card_dir, new_arrays, error);
}

// A store the new arrays' files do not take (a full file system) fails the
// move, which leaves the old arrays as they are and starts again at the
// next power-on.
bool settle_division(PipelineContext& ctx, const NandConfig& whole, bool divided, std::string& error)
{
    try {
        return settle(ctx, whole, divided, error);
    } catch (const StoreFailed& e) {
        error = std::string("nand: cannot move the pages into the new layout of the pads: ") + e.what();
        return false;
    }
}

}  // namespace talvex::sim::nand
