// Atomic writes at attach: the scan that finds an atomic write the end of
// the log left unfinished and makes its packets holes, and the pre-scan
// that applies the enumeration-range records earlier recoveries wrote.
#include <cerrno>
#include <cstring>

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_packet.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_records.h"
#include "driver/log/vkl_recover.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

const char* card(const vkl_log* log) { return pellix_dev_name(log->dev); }

bool is_index_page(uint64_t addr)
{
    return addr >= VKL_SYSLBA_INDEX_PAGE_BASE && addr < VKL_SYSLBA_INDEX_PAGE_BASE + 1024;
}

// Packets [first, last] of `eb` become its hole.
void set_hole(vkl_log* log, uint16_t eb, uint32_t first, uint32_t last)
{
    const uint32_t pkt = log->geometry.packet_bytes, opener = log->geometry.opener_bytes;
    vkl_log_eb_hole& h = log->ebs[eb].hole;
    h.first_packet = first;
    h.end_packet = last + 1;
    h.first_offset = first * pkt + opener;
    h.end_offset = (last + 1) * pkt + opener;
}

uint32_t packet_of(const vkl_log* log, uint64_t position)
{
    return (pellix_addr_offset(position) - log->geometry.opener_bytes) / log->geometry.packet_bytes;
}

// The partial-atomic-write record of the members from `first` to `last`
// (positions), EB by EB, kept with the log for the attach to write.
int collect_enum_range(vkl_log* log, uint64_t first, uint64_t last)
{
    vkl_enum_range& rec = log->enum_ranges;
    rec = vkl_enum_range{};
    rec.hdr = vkl_packet_header_make(VKL_OP_SYSTEM, VKL_SYSLBA_ENUM_RANGE_BASE);
    const uint32_t pkt = log->geometry.packet_bytes, opener = log->geometry.opener_bytes;
    if (!pkt) return -EINVAL;
    const uint16_t first_eb = uint16_t(pellix_addr_leb(first)), last_eb = uint16_t(pellix_addr_leb(last));
    uint16_t eb = first_eb;
    while (eb != VKL_EB_NONE && eb < log->dev->num_erase_blocks && rec.entry_count < VKL_ENUM_RANGE_MAX) {
        vkl_enum_range_entry& e = rec.entries[rec.entry_count++];
        e.eb = eb;
        e.sequence = log->ebs[eb].sequence;
        e.first_packet = eb == first_eb ? (pellix_addr_offset(first) - opener) / pkt : 0;
        e.last_packet = eb == last_eb ? (pellix_addr_offset(last) - opener) / pkt : vkl_log_eb_packets(log, eb) - 1;
        if (eb == last_eb) break;
        eb = log->ebs[eb].next;
    }
    return 0;
}

// The members from `oldest` to `newest` (positions) become holes: the whole
// of each EB between them, from the oldest's packet in its EB and up to the
// newest's in its EB. The block device keeps the range to write it.
int apply_members(vkl_log* log, uint64_t oldest, uint64_t newest)
{
    const uint16_t first_eb = static_cast<uint16_t>(pellix_addr_leb(oldest));
    const uint16_t last_eb = static_cast<uint16_t>(pellix_addr_leb(newest));
    uint16_t eb = first_eb;
    for (uint32_t n = 0; eb != VKL_EB_NONE && eb < log->dev->num_erase_blocks && n < VKL_ENUM_RANGE_MAX; n++) {
        const uint32_t from = eb == first_eb ? packet_of(log, oldest) : 0;
        const uint32_t to = eb == last_eb ? packet_of(log, newest) : vkl_log_eb_packets(log, eb) - 1;
        set_hole(log, eb, from, to);
        kvkl_print("%s: dropping %u packets of an unfinished atomic write in EB %d\n", KVKL_LOG_VERBOSE, card(log),
                   unsigned(to - from + 1), int(eb));
        if (eb == last_eb) break;
        eb = log->ebs[eb].next;
    }
    return collect_enum_range(log, oldest, newest);
}

}  // namespace

int vkl_log_atomic_scan(vkl_log_scan_ctx* ctx, vkl_log_file* rd, uint64_t position)
{
    vkl_log* log = ctx->log;
    const uint16_t eb = static_cast<uint16_t>(pellix_addr_leb(position));
    if (eb >= log->dev->num_erase_blocks) return 0;
    // The walk goes from the end of the position's EB back into its
    // predecessor at most (a range has two entries); read forwards over the
    // same stretch, the members are the atomic-write packets after the last
    // entry that ends such a walk.
    uint16_t from = eb;
    if (eb != log->head_eb && log->ebs[eb].prev != VKL_EB_NONE) from = log->ebs[eb].prev;
    uint64_t oldest = ~0ull, newest = ~0ull;
    int r = 0;
    for (uint16_t at_eb = from;; at_eb = eb) {
        // Each EB on its own: the walk does not stop at the erased end of an
        // EB that an earlier attach moved on from.
        r = vkl_log_file_begin_limited(rd, pellix_addr_make(at_eb, 0), VKL_LOG_FILE_FORWARD, 0);
        if (r) {
            kvkl_print("%s: vkl_log_file_begin failed with result %d\n", KVKL_LOG_ERROR, card(log), r);
            break;
        }
        while (!r) {
            uint8_t op;
            r = vkl_log_get_next_entry(rd, &op);
            if (r) break;
            const uint64_t here = vkl_log_file_addr(rd);
            const uint8_t cls = vkl_opcode_class(op);
            bool ends = false, member = false;
            if (cls == VKL_OP_DATA) {
                member = vkl_opcode_atomic_more(op);
                ends = !member;
            } else if (cls == VKL_OP_SYSTEM) {
                uint8_t hdr[8];
                r = vkl_log_file_copy(rd, hdr, sizeof hdr);
                if (r) {
                    kvkl_print("%s: error %d in copying packet.\n", KVKL_LOG_ERROR, card(log), r);
                    break;
                }
                member = vkl_opcode_atomic_more(op);
                ends = !member && !is_index_page(vkl_packet_header_address(hdr));
            } else if (op == VKL_OP_CHECKPOINT_NOTE || op == VKL_OP_MD_HEADER || op == VKL_OP_MD_BLOCK ||
                       op == VKL_OP_MD_TRAILER) {
                ends = true;
            }
            if (ends) oldest = newest = ~0ull;
            if (member) {
                if (oldest == ~0ull) oldest = here;
                newest = here;
            }
            r = vkl_log_skip_entry(rd, op);
        }
        if (r == -ENOENT) r = 0;
        if (r || at_eb == eb) break;
    }
    if (r == -ENOENT) r = 0;
    if (r) kvkl_print("%s: error %d in reading packet stream.\n", KVKL_LOG_ERROR, card(log), r);
    if (oldest != ~0ull) {
        // What was found is applied whatever ended the walk.
        int a = apply_members(log, oldest, newest);
        if (!r) r = a;
    }
    return r;
}

int vkl_prescan_enum_range(vkl_log_scan_ctx* ctx, void* record, uint64_t)
{
    vkl_log* log = ctx->log;
    if (!log->params.atomic_writes) return 0;
    const auto* rec = static_cast<const vkl_enum_range*>(record);
    for (uint32_t k = 0; k < rec->entry_count && k < VKL_ENUM_RANGE_MAX; k++) {
        const vkl_enum_range_entry& e = rec->entries[k];
        if (e.eb >= log->dev->num_erase_blocks) continue;
        vkl_log_eb* x = &log->ebs[e.eb];
        const uint32_t st = kvkl_state_get(&x->func_state);
        if ((st != VKL_LEB_FUNC_WRITING && st != VKL_LEB_FUNC_CLOSED) || x->sequence != e.sequence) continue;
        // A damaged record may not point outside the EB.
        if (e.first_packet > e.last_packet || e.last_packet >= vkl_log_eb_packets(log, e.eb)) continue;
        set_hole(log, e.eb, e.first_packet, e.last_packet);
    }
    return 0;
}

int vkl_prescan_bitmap_pages(vkl_log_scan_ctx* ctx, const void* header)
{
    const uint64_t position = vkl_log_file_addr(ctx->reader);
    uint32_t count = 0;
    int r = vkl_rescan_measure_run(ctx->reader, &count, header);
    if (r || count == 0 || !ctx->log->params.persistent_trim) return r;
    return vkl_rescan_insert_run(static_cast<vkl_rescan_ctx*>(ctx->user), position, vkl_packet_header_address(header),
                                 count);
}

namespace {

// The only runs the pre-scan's index walk hands on are bitmap images.
int prescan_index_run(vkl_log_scan_ctx* ctx, uint64_t position, uint64_t address, uint32_t count)
{
    if (!ctx->log->params.persistent_trim) return 0;
    return vkl_rescan_insert_run(static_cast<vkl_rescan_ctx*>(ctx->user), position, address, count);
}

}  // namespace

const vkl_log_scan_ops vkl_prescan_ops = {
    .enum_range = vkl_prescan_enum_range,
    .bitmap_pages = vkl_prescan_bitmap_pages,
    .index_run = prescan_index_run,
};

int vkl_log_prescan(vkl_log_scan_ctx* ctx, uint64_t start, uint64_t end)
{
    vkl_log* log = ctx->log;
    int r = vkl_log_scan_tail_init(ctx->reader, -1);
    if (r) return r;
    if (!log->params.persistent_trim && !log->params.atomic_writes) return 0;
    if (log->params.rescan_level == 0) {
        if (log->params.atomic_writes)
            kvkl_print("%s: Drive does not support atomic writes\n", KVKL_LOG_VERBOSE, card(log));
        if (log->params.persistent_trim)
            kvkl_print("%s: Drive does not support persistent trim\n", KVKL_LOG_VERBOSE, card(log));
        return 0;
    }
    (void)end;
    // The tail's walk takes an EB whose erase a cut interrupted out of the
    // chain, which may be the head `start` names: the walk through the
    // indexes starts at the head that is left.
    const uint16_t head = log->head_eb;
    const uint16_t first = head != VKL_EB_NONE ? head : static_cast<uint16_t>(pellix_addr_leb(start));
    r = vkl_index_scan(ctx, first, ~0ull, 0);
    if (r == -ENOENT) r = 0;
    // The images the map now holds give every EB its image and keys.
    if (!r) r = vkl_vbm_persist_load(log, 0);
    if (r) kvkl_print("%s: pre-scan log failed with error %d\n", KVKL_LOG_ERROR, card(log), r);
    return r;
}
