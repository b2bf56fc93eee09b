#include "driver/log/vkl_scan.h"

#include <cerrno>
#include <cstring>

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/readpath.h"
#include "driver/channel/sync_helpers.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_records.h"
#include "driver/log/vkl_recover.h"
#include "driver/log/vkl_vbm.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

const char* card(const vkl_log* log) { return pellix_dev_name(log->dev); }

constexpr uint32_t ATTACH_STATE_DETACHING = 3;

// Whether the first chunk of `eb`'s page `page` (offset `at` in the EB)
// reads, and as erased flash.
bool chunk_erased(nand_dev* dev, uint8_t* chunk, uint16_t eb, uint32_t at, uint32_t bytes, bool* read)
{
    *read = varkel_sync_read(dev, pellix_addr_make(eb, at), chunk, bytes, 0) == 0;
    if (!*read) return false;
    for (uint32_t k = 0; k < bytes; k++)
        if (chunk[k] != 0xFF) return false;
    return true;
}

// Whether a cut can have torn the first program of `eb`, whose opener does
// not read: nothing was programmed after it (page 1 reads erased: pages are
// programmed in order), and nothing on its first page past the opener
// reads as written (a torn program spoils its page, chunk by chunk; an
// opener that stops reading on a page whose packets still read is a read
// error over acknowledged data).
bool first_program_torn(vkl_log_file* reader, uint16_t eb)
{
    nand_dev* dev = reader->log->dev;
    const uint32_t bytes = dev->ecc_chunk_size;
    uint8_t* chunk = static_cast<uint8_t*>(reader->log->scan_buffer);
    if (!chunk || !bytes || bytes > dev->page_size) return false;
    bool read = false;
    if (pellix_leb_usable_pages(dev, eb) >= 2 &&
        !chunk_erased(dev, chunk, eb, pellix_page_start_offset(dev, eb, 1), bytes, &read))
        return false;
    const uint32_t end = pellix_page_payload_bytes(dev, eb, 0);
    for (uint32_t at = reader->log->geometry.opener_bytes; at + bytes <= end; at += bytes)
        if (!chunk_erased(dev, chunk, eb, at, bytes, &read) && read) return false;
    return true;
}

int copy_entry(vkl_log_scan_ctx* ctx, uint32_t bytes)
{
    if (bytes > ctx->log->dev->page_size) return -EINVAL;
    return vkl_log_file_copy(ctx->reader, ctx->log->scan_buffer, bytes);
}

// Copies and normalises a record of `kind` into the scan buffer.
int copy_record(vkl_log_scan_ctx* ctx, vkl_record_kind kind, uint32_t bytes)
{
    int r = copy_entry(ctx, bytes);
    if (!r) vkl_record_normalise_kind(kind, ctx->log->scan_buffer, ctx->log->scan_buffer);
    return r;
}

int skip_packet(vkl_log_scan_ctx* ctx) { return vkl_log_file_skip(ctx->reader, ctx->log->geometry.packet_bytes); }

int misplaced(vkl_log_scan_ctx* ctx, const char* fmt, uint8_t op, uint16_t eb, uint32_t off)
{
    kvkl_print(fmt, KVKL_LOG_ERROR, card(ctx->log), int(op), int(eb), int(off));
    vkl_log_file_dump(ctx->reader);
    ctx->reader->error_count++;
    return -EINVAL;
}

int dispatch_system(vkl_log_scan_ctx* ctx, uint64_t position)
{
    const vkl_log_scan_ops* ops = ctx->ops;
    uint8_t hdr[8];
    int r = vkl_log_file_copy(ctx->reader, hdr, sizeof hdr);
    if (r) return r;
    uint64_t addr = vkl_packet_header_address(hdr);
    const uint32_t pkt = ctx->log->geometry.packet_bytes;
    switch (vkl_system_lba_classify(addr, nullptr)) {
    case VKL_SYSLBA_LEB_RECORD:
        if (!ops->leb_record) break;
        r = copy_entry(ctx, pkt);
        if (r) return r;
        vkl_leb_record_normalise(static_cast<vkl_leb_record*>(ctx->log->scan_buffer), ctx->log->scan_buffer);
        (void)ops->leb_record(ctx, ctx->log->scan_buffer, position);
        return skip_packet(ctx);
    case VKL_SYSLBA_PPS:
    case VKL_SYSLBA_VSU_TABLE:
        if (ops->data) return ops->data(ctx, hdr);
        break;
    case VKL_SYSLBA_VBM_IMAGE:
        if (ops->bitmap_pages) return ops->bitmap_pages(ctx, hdr);
        break;
    case VKL_SYSLBA_ENUM_RANGE:
        if (!ops->enum_range) break;
        r = copy_record(ctx, VKL_REC_ENUM_RANGE, sizeof(vkl_enum_range));
        if (!r) r = ops->enum_range(ctx, ctx->log->scan_buffer, position);
        if (!r) r = skip_packet(ctx);
        return r;
    case VKL_SYSLBA_TRIM_NOTE:
        if (!ops->trim_note) break;
        r = copy_entry(ctx, pkt);
        if (!r) r = ops->trim_note(ctx, ctx->log->scan_buffer, position);
        if (!r) r = skip_packet(ctx);
        return r;
    case VKL_SYSLBA_ERASE_NOTE:
        if (!ops->erase_note) break;
        r = copy_record(ctx, VKL_REC_ERASE_NOTE, sizeof(vkl_erase_note));
        if (!r) r = ops->erase_note(ctx, ctx->log->scan_buffer);
        if (!r) r = skip_packet(ctx);
        return r;
    default: break;
    }
    return skip_packet(ctx);
}

}  // namespace

void vkl_log_scan_ctx_init(vkl_log_scan_ctx* ctx, vkl_log* log, vkl_log_file* reader, const vkl_log_scan_ops* ops,
                           void* user)
{
    std::memset(ctx, 0, sizeof *ctx);
    ctx->staging_eb = VKL_EB_NONE;
    ctx->cur_eb = VKL_EB_NONE;
    ctx->counted_eb = VKL_EB_NONE;
    ctx->reader = reader;
    ctx->ops = ops;
    ctx->log = log;
    ctx->user = user;
}

int vkl_log_scan_loop(vkl_log_scan_ctx* ctx, uint64_t end)
{
    vkl_log* log = ctx->log;
    const vkl_log_scan_ops* ops = ctx->ops;
    const vkl_log_geometry& g = log->geometry;
    for (;;) {
        if (kvkl_state_get(&log->state) != VKL_LOG_SCANNING ||
            log->dev->attach_state.load(std::memory_order_acquire) == ATTACH_STATE_DETACHING) {
            kvkl_print("interrupted scan\n", KVKL_LOG_VERBOSE);
            return -EINTR;
        }
        uint8_t op;
        int r = vkl_log_get_next_entry(ctx->reader, &op);
        if (r) return r;
        const uint16_t eb = vkl_log_file_eb(ctx->reader);
        const uint32_t off = vkl_log_file_offset(ctx->reader);
        const uint64_t position = pellix_addr_make(eb, off);
        if (position == end) return 0;
        if (eb != ctx->cur_eb) {
            ctx->cur_eb = eb;
            r = vkl_log_scan_stage_eb(ctx, eb);
            if (r) return r;
        }
        const vkl_log_eb_hole& hole = log->ebs[eb].hole;
        if (hole.end_offset > hole.first_offset && off >= hole.first_offset && off < hole.end_offset) {
            r = vkl_log_file_skip(ctx->reader, hole.end_offset - off);
            if (r) return r;
            continue;
        }
        uint8_t cls = vkl_opcode_class(op);
        uint8_t rec[48];
        switch (cls) {
        case VKL_OP_EB_OPENER:
            kvkl_print("%s: Found EB opener at wrong offset: %d+%d\n", KVKL_LOG_ERROR, card(log), int(eb), int(off));
            return -EINVAL;
        case VKL_OP_EB_INDEX: r = vkl_log_file_skip(ctx->reader, g.closer_bytes); break;
        case VKL_OP_FORMAT_STAMP:
        case VKL_OP_SKIP_8E:
        case VKL_OP_SKIP_8F: r = skip_packet(ctx); break;
        case VKL_OP_MD_TRAILER: r = vkl_log_file_skip(ctx->reader, sizeof(vkl_md_trailer)); break;
        case VKL_OP_CHECKPOINT_NOTE:
            if (!ops->checkpoint_note) {
                r = vkl_log_file_skip(ctx->reader, 40);
                break;
            }
            r = vkl_log_file_copy(ctx->reader, rec, 40);
            if (!r) r = vkl_log_file_skip(ctx->reader, 40);
            if (!r) r = ops->checkpoint_note(ctx, rec);
            break;
        case VKL_OP_MD_HEADER:
            if (!ops->md_header) {
                r = vkl_log_file_skip(ctx->reader, 40);
                break;
            }
            r = vkl_log_file_copy(ctx->reader, rec, 40);
            if (r) {
                kvkl_print("scan metadata header failed\n", KVKL_LOG_VERBOSE);
                return r;
            }
            r = vkl_log_file_skip(ctx->reader, 40);
            if (!r) r = ops->md_header(ctx, rec, position);
            break;
        case VKL_OP_MD_BLOCK:
            if (!ops->md_block) {
                r = vkl_log_file_skip(ctx->reader, g.md_packet_bytes);
                break;
            }
            r = vkl_log_file_copy(ctx->reader, rec, 8);
            if (!r) r = ops->md_block(ctx, rec);
            break;
        case VKL_OP_DATA:
            if (!ops->data) {
                r = skip_packet(ctx);
                break;
            }
            r = vkl_log_file_copy(ctx->reader, rec, 8);
            if (!r) r = ops->data(ctx, rec);
            break;
        case VKL_OP_SYSTEM: r = dispatch_system(ctx, position); break;
        case VKL_OP_SPACE_F3:
        case VKL_OP_SPACE_F7:
        case VKL_OP_ERASED:
            return misplaced(ctx, "%s: Space opcode %d @ %d:%d returned by vkl_log_get_next_entry -- aborting\n", op,
                             eb, off);
        default: return misplaced(ctx, "%s: Unknown opcode %d @ %d:%d\n", op, eb, off);
        }
        if (r) return r;
        if (eb != ctx->counted_eb) {
            ctx->counted_eb = eb;
            log->scan_done_ebs.fetch_add(1, std::memory_order_acq_rel);
        }
    }
}

int vkl_log_scan_stage_eb(vkl_log_scan_ctx* ctx, uint16_t eb)
{
    if (!ctx->staging) return 0;
    ctx->staging_loaded = 0;
    int r = vkl_vbm_rescan_load_eb(ctx->staging, eb);
    if (r) {
        kvkl_print("%s: unable to load the bitmap image of EB %d (%d)\n", KVKL_LOG_ERROR, card(ctx->log), int(eb), r);
        return r;
    }
    ctx->staging_loaded = ctx->staging->image;
    return 0;
}

int vkl_log_scan_range(vkl_log_scan_ctx* ctx, uint64_t start, uint64_t end, int use_index, uint32_t read_flags)
{
    vkl_log* log = ctx->log;
    int r;
    // Persistent trim: the first erased (or foreign) EB lends its bitmap pages
    // to the image of the EB being scanned.
    vkl_vbm_rescan_cursor cursor;
    bool staged = false;
    if (log->params.persistent_trim && !ctx->staging && log->vbm) {
        ctx->staging_eb = vkl_vbm_rescan_cursor_init(&cursor, log, nullptr, nullptr);
        staged = ctx->staging_eb != VKL_EB_NONE;
        if (staged) ctx->staging = &cursor;
    }
    if (use_index && log->params.rescan_level == 1 && !log->params.persistent_trim) {
        r = vkl_index_scan(ctx, static_cast<uint16_t>(pellix_addr_leb(start)), end, read_flags);
    } else {
        r = vkl_log_file_begin(ctx->reader, start, VKL_LOG_FILE_FORWARD);
        if (r)
            kvkl_print("%s: vkl_log_file_begin failed with result %d\n", KVKL_LOG_ERROR, card(log), r);
        else
            r = vkl_log_scan_loop(ctx, end);
    }
    if (ctx->reader->error_count)
        r = -EINVAL;
    else if (r == -ENOENT)
        r = 0;
    if (!r && log->params.corrupt_ebs) r = -EINVAL;
    if (!r && ctx->reader->last_opcode == VKL_OP_SPACE_F3) {
        log->flags.fetch_or(VKL_LOG_FLAG_POWER_CUT, std::memory_order_acq_rel);
        kvkl_print("%s: Powercut detected\n", KVKL_LOG_VERBOSE, card(log));
    }
    if (staged) {
        vkl_vbm_clear_eb_pages(log, ctx->staging_eb);
        vkl_vbm_rescan_cursor_destroy(&cursor);
        ctx->staging = nullptr;
        ctx->staging_eb = VKL_EB_NONE;
        ctx->staging_loaded = 0;
    }
    if (r) kvkl_print("%s: scan log failed with error %d\n", KVKL_LOG_VERBOSE, card(log), r);
    return r;
}

namespace {

// Walks `eb` for erase notes: `last` gets the last one (with `only` other
// than VKL_EB_NONE, the last that names that EB), `found` whether there was
// one. 0 once the walk reached the EB's end, else the reader's error.
int last_erase_note(vkl_log_file* reader, uint16_t eb, uint16_t only, vkl_erase_note* last, bool* found)
{
    *found = false;
    int r = vkl_log_file_begin_limited(reader, pellix_addr_make(eb, 0), VKL_LOG_FILE_FORWARD, 0);
    while (!r) {
        uint8_t op;
        r = vkl_log_get_next_entry(reader, &op);
        if (r) break;
        if (vkl_opcode_class(op) == VKL_OP_SYSTEM) {
            uint8_t hdr[8];
            r = vkl_log_file_copy(reader, hdr, 8);
            if (r) break;
            if (vkl_system_lba_classify(vkl_packet_header_address(hdr), nullptr) == VKL_SYSLBA_ERASE_NOTE) {
                vkl_erase_note note;
                r = vkl_log_file_copy(reader, &note, sizeof note);
                if (r) break;
                vkl_erase_note_normalise(&note, &note);
                if (only == VKL_EB_NONE || note.eb == only) {
                    *last = note;
                    *found = true;
                }
            }
        }
        r = vkl_log_skip_entry(reader, op);
    }
    return r == -ENOENT ? 0 : r;
}

// Whether the first erase note of `candidate`'s reclaim, which the tail does
// not hold, is on flash. The reclaim names its EB in the openers of the EBs
// it opens after that note: the note lies in the last EB before the run of
// EBs whose openers name it, the tail's own run. An EB of the run that does
// not read, or a run that reaches the candidate or the head, finds nothing.
bool noted_before_tail(vkl_log_file* reader, uint16_t tail, uint16_t candidate)
{
    vkl_log* log = reader->log;
    nand_dev* dev = log->dev;
    uint16_t eb = log->ebs[tail].prev;
    for (uint32_t n = 0; n < log->eb_count && eb != VKL_EB_NONE && eb < dev->num_erase_blocks && eb != candidate; n++) {
        if (kvkl_state_get(&log->ebs[eb].func_state) != VKL_LEB_FUNC_CLOSED) return false;
        vkl_eb_opener* o = nullptr;
        if (vkl_eb_opener_read(dev, log->scan_buffer, eb, &o, 0) || !o || o->hdr.opcode != VKL_OP_EB_OPENER)
            return false;
        if (o->erasing_eb != candidate) {
            vkl_erase_note note{};
            bool found = false;
            (void)last_erase_note(reader, eb, candidate, &note, &found);
            return found && note.has_masks;
        }
        if (eb == log->head_eb) return false;
        eb = log->ebs[eb].prev;
    }
    return false;
}

}  // namespace

int vkl_log_scan_tail_init(vkl_log_file* reader, int32_t which)
{
    vkl_log* log = reader->log;
    nand_dev* dev = log->dev;
    const uint16_t tail = log->tail_eb;
    uint16_t candidate = VKL_EB_NONE;
    bool noted = false;  // an erase note names the candidate, not only the opener
    if (tail != VKL_EB_NONE) {
        vkl_eb_opener* o = nullptr;
        int r = vkl_eb_opener_read(dev, log->scan_buffer, tail, &o, 0);
        if (r) {
            kvkl_print("%s: unable to read last EB opener during scan initialization (%d)\n", KVKL_LOG_ERROR, card(log),
                       r);
            return r;
        }
        if (o && o->hdr.opcode == VKL_OP_EB_OPENER) candidate = o->erasing_eb;
        const uint16_t walk = which < 0 ? tail : static_cast<uint16_t>(which);
        vkl_erase_note note{};
        r = last_erase_note(reader, walk, VKL_EB_NONE, &note, &noted);
        if (r) {
            kvkl_print("%s: failed to advance offset: opcode: %d addr: %d+%d logf addr: %d+%d\n", KVKL_LOG_ERROR,
                       card(log), 0, int(walk), 0, int(vkl_log_file_eb(reader)), int(vkl_log_file_offset(reader)));
            return -EIO;
        }
        if (noted) candidate = note.has_masks ? note.eb : VKL_EB_NONE;
        // Only the opener names it: its note is in an earlier EB, or was lost
        // with the cut.
        if (!noted && candidate < dev->num_erase_blocks &&
            kvkl_state_get(&log->ebs[candidate].func_state) == VKL_LEB_FUNC_CLOSED)
            noted = noted_before_tail(reader, tail, candidate);
    }
    // The EB whose erase a power cut interrupted: the erase note's replay
    // erases it again. A closed EB that only the opener names, its note on
    // flash in no EB, is not one, however much of it reads: the note may have
    // been lost with the cut, and the erase waits for it on flash. It keeps
    // its place in the chain.
    bool erasing = false;
    if (candidate != VKL_EB_NONE && candidate < dev->num_erase_blocks) {
        vkl_log_eb* e = &log->ebs[candidate];
        uint32_t st = kvkl_state_get(&e->func_state);
        if (st != VKL_LEB_FUNC_RETIRED && !(st == VKL_LEB_FUNC_CLOSED && !noted)) {
            if (st == VKL_LEB_FUNC_CLOSED) {
                vkl_vbm_persist_remove_eb(log, candidate, 0);
                vkl_log_unlink_eb(log, candidate);
            }
            if (st != VKL_LEB_FUNC_CORRUPT) {
                if (log->params.corrupt_ebs >= VKL_CORRUPT_EBS_MAX) {
                    kvkl_print("%s: too many corrupt ebs\n", KVKL_LOG_ERROR, card(log));
                    return -EIO;
                }
                log->params.corrupt_ebs++;
                kvkl_state_set(&e->func_state, VKL_LEB_FUNC_CORRUPT, 0);
            }
            erasing = true;
        }
    }
    const uint64_t others = log->params.corrupt_ebs - (erasing && log->params.corrupt_ebs ? 1 : 0);
    if (others == 0) return 0;
    // Beside it, at most one EB whose opener does not read because the cut
    // tore its first program: it holds nothing and is erased again now. Any
    // other stops the rescan, and nothing is touched.
    if (others == 1) {
        for (uint32_t e = log->first_eb; e < uint32_t(log->first_eb) + log->eb_count; e++) {
            vkl_log_eb* c = &log->ebs[e];
            if (e == candidate || kvkl_state_get(&c->func_state) != VKL_LEB_FUNC_CORRUPT ||
                c->member == VKL_EB_IN_CHAIN)
                continue;
            if (!first_program_torn(reader, static_cast<uint16_t>(e))) break;
            kvkl_print("%s: re-erasing EB %d whose first program a power cut tore\n", KVKL_LOG_VERBOSE, card(log),
                       int(e));
            log->params.corrupt_ebs--;
            // Erased (into the erased list at the end of the recovery), or retired.
            vkl_recover_erase_eb(log, static_cast<uint16_t>(e));
            return 0;
        }
    }
    kvkl_print("%s: too many corrupt ebs\n", KVKL_LOG_ERROR, card(log));
    return -EIO;
}
