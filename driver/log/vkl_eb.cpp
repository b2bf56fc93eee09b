// Erase-block openers, closing indexes, LEB records and erase notes on the
// channel.
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log_chan.h"
#include "driver/log/vkl_vbm.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "driver/board/lebmap.h"
#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/readpath.h"
#include "driver/log/vkl_log_lowlevel.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_record.h"
#include "driver/platform/services/kvkl_errno.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

constexpr uint16_t NONE = VKL_EB_NONE;
constexpr uint32_t DEFAULT_SECTOR_BYTES = 512;
constexpr uint32_t MD_SECTOR_BYTES = 4096;

// Seconds since 1970 from the platform's 100-ns units since 1601.
uint32_t unix_now()
{
    constexpr uint64_t EPOCH_DIFF = 11644473600ull;
    uint64_t s = kvkl_system_time() / 10000000ull;
    return s > EPOCH_DIFF ? static_cast<uint32_t>(s - EPOCH_DIFF) : 0;
}

// Bytes that hold the identity chunk and the whole opener.
uint32_t opener_read_bytes(const nand_dev* dev) { return pellix_opener_area_bytes(dev->ecc_chunk_size); }
static_assert(VKL_EB_OPENER_BYTES == PELLIX_EB_OPENER_RECORD_BYTES);

void copy_info_from_opener(vkl_log_info* info, const vkl_eb_opener* o)
{
    info->rescan_level = o->rescan_level;
    info->cache_format = (o->format_flags & VKL_EBO_FMT_CACHE) ? 1 : 0;
    info->sparse_format = (o->format_flags & VKL_EBO_FMT_SPARSE) ? 1 : 0;
    info->log_id = o->log_id;
    info->format_sequence = o->format_sequence;
    info->volume_id[0] = o->volume_id[0];
    info->volume_id[1] = o->volume_id[1];
    info->sector_size = o->sector_size;
    info->capacity = o->capacity;
    info->format_param = o->format_param;
    info->persistent_trim = (o->features & VKL_EBO_FEAT_PERSISTENT_TRIM) ? 1 : 0;
    info->atomic_writes = (o->features & VKL_EBO_FEAT_ATOMIC) ? 1 : 0;
}

pellix_lebmap_leb_record* map_record(nand_dev* dev, uint16_t eb)
{
    return const_cast<pellix_lebmap_leb_record*>(pellix_leb_record(dev, eb));
}

void recompute_capacities(nand_dev* dev, uint16_t eb)
{
    pellix_lebmap_leb_record* r = map_record(dev, eb);
    if (!r) return;
    for (uint32_t b = 0; b < dev->banks; b++) pellix_lebmap_compute_bank_capacity(dev, b, eb, r);
}

}  // namespace

void vkl_log_geometry_compute(const nand_dev* dev, uint32_t sector_bytes, vkl_log_geometry* g)
{
    const uint32_t c = dev->ecc_chunk_size ? dev->ecc_chunk_size : 1;
    const uint32_t s = sector_bytes ? sector_bytes : DEFAULT_SECTOR_BYTES;
    const uint32_t p = s + VKL_WORD_BYTES;
    g->sector_bytes = s;
    g->packet_bytes = p;
    g->opener_bytes = pellix_opener_area_bytes(c);
    g->closer_bytes = p * ((p + VKL_EB_INDEX_BYTES - 1) / p);
    g->md_sector_bytes = MD_SECTOR_BYTES;
    g->md_packet_bytes = MD_SECTOR_BYTES + VKL_WORD_BYTES;
    g->md_opener_bytes = g->opener_bytes;
    g->md_closer_bytes = g->closer_bytes;
}

uint32_t vkl_log_nominal_eb_bytes(const nand_dev* dev)
{
    return dev->banks ? dev->block_num_pages / dev->banks * dev->banks * dev->page_size : 0;
}

uint32_t vkl_eb_closer_offset(nand_dev* dev, uint16_t eb)
{
    pellix_eb_info* info = pellix_eb_info_get(dev, eb);
    if (info) {
        const uint32_t cached = std::atomic_ref<uint32_t>(info->payload_bytes2).load(std::memory_order_relaxed);
        if (cached) return cached;
    }
    uint32_t n = vkl_packets_in_eb(pellix_leb_payload_bytes(dev, eb), dev->eb_header_bytes, dev->eb_footer_bytes,
                                   dev->packet_bytes);
    uint32_t off = dev->eb_header_bytes + n * dev->packet_bytes;
    if (info) std::atomic_ref<uint32_t>(info->payload_bytes2).store(off, std::memory_order_relaxed);
    return off;
}

// ---- opener ------------------------------------------------------------------------

int vkl_eb_opener_write(nand_dev* dev, void* buffer, uint16_t eb, const vkl_log_geometry* g, vkl_eb_opener** out)
{
    auto* b = static_cast<uint8_t*>(buffer);
    std::memset(b, VKL_OP_FILL, g->opener_bytes);
    pellix_lebmap_build_mac_page(dev, b, eb);
    auto* o = reinterpret_cast<vkl_eb_opener*>(b + dev->ecc_chunk_size);
    std::memset(static_cast<void*>(o), 0, sizeof *o);

    pellix_eb_info* info = pellix_eb_info_get(dev, eb);
    const uint32_t erase_count = info ? __atomic_load_n(&info->erase_count, __ATOMIC_RELAXED) : 0;
    o->hdr = vkl_packet_header_make(VKL_OP_EB_OPENER, VKL_SYSLBA_EB_OPENER_BASE + eb);
    o->one8 = 1;
    o->flags = VKL_EBO_FLAG_WORD_SPLIT;
    o->format_version = VKL_EB_OPENER_VERSION;
    o->opener_bytes = g->opener_bytes;
    o->erase_count = erase_count;
    o->write_time = unix_now();
    o->erasing_eb = NONE;
    if (const pellix_lebmap_leb_record* r = pellix_leb_record(dev, eb))
        for (unsigned k = 0; k < 16; k++) o->pad_masks[k] = r->pad_mask[k / 2][k % 2];
    o->one104 = 1;
    o->closer_bytes = g->closer_bytes;
    o->sector_size = g->sector_bytes;
    o->one168 = 1;

    // The EB is written with the map-out the threshold asks for from now on;
    // its opener says so, so that a later reader lays it out the same way.
    const uint32_t threshold = vkl_log_chan_view(dev).lwl_threshold;
    const bool lwl = threshold != 0 && threshold <= erase_count;
    if (info) {
        if (lwl)
            __atomic_fetch_or(&info->flags, PELLIX_EBI_LWL, __ATOMIC_ACQ_REL);
        else
            __atomic_fetch_and(&info->flags, ~static_cast<uint32_t>(PELLIX_EBI_LWL), __ATOMIC_ACQ_REL);
        std::atomic_ref<uint32_t>(info->payload_bytes).store(0, std::memory_order_relaxed);
        std::atomic_ref<uint32_t>(info->payload_bytes2).store(0, std::memory_order_relaxed);
    }
    if (lwl) o->flags |= VKL_EBO_FLAG_LWL_MAPOUT;
    *out = o;
    return 0;
}

int vkl_eb_opener_read(nand_dev* dev, void* buffer, uint16_t eb, vkl_eb_opener** out, uint32_t read_flags)
{
    const pellix_lebmap_leb_record* r = pellix_leb_record(dev, eb);
    auto* b = static_cast<uint8_t*>(buffer);
    auto* o = reinterpret_cast<vkl_eb_opener*>(b + dev->ecc_chunk_size);
    *out = o;
    if (r && (r->flags & PELLIX_LEB_FLAG_MAC_UNREADABLE)) return -static_cast<int>(EUNCORRECTABLEECC);
    if (r && r->tag == 0 && !dev->bypass_ecc) {
        // Never written since the map was made: erased without a read.
        o->hdr.opcode = VKL_OP_ERASED;
        return 0;
    }
    int rc = varkel_sync_read(dev, pellix_addr_make(eb, 0), b, opener_read_bytes(dev), read_flags ? 32 : 0);
    if (rc) return rc;
    if (b[dev->ecc_chunk_size] == VKL_OP_EB_OPENER) vkl_eb_opener_normalise(o, o);
    return 0;
}

// ---- closing index ---------------------------------------------------------------------

int vkl_eb_index_read(nand_dev* dev, void** buffer, uint16_t eb, uint32_t* closer_offset, uint32_t read_flags)
{
    if (!*buffer) {
        *buffer = kvkl_malloc(VKL_EB_INDEX_BYTES, KVKL_TAG_VALUE);
        if (!*buffer) return -ENOMEM;
    }
    uint32_t off = vkl_eb_closer_offset(dev, eb);
    if (closer_offset) *closer_offset = off;
    int rc = varkel_sync_read(dev, pellix_addr_make(eb, off), *buffer, VKL_EB_INDEX_BYTES, read_flags);
    if (rc) return rc;
    rc = vkl_record_check(VKL_REC_EB_INDEX, *buffer, VKL_EB_INDEX_BYTES, eb);
    if (rc) return rc;
    vkl_eb_index_normalise(static_cast<vkl_eb_index*>(*buffer), *buffer);
    return 0;
}

// ---- reading every opener ------------------------------------------------------------------

int vkl_log_info_compare(const vkl_log_info* info, const vkl_eb_opener* o, void*, uint16_t eb)
{
    vkl_log_info x{};
    copy_info_from_opener(&x, o);
    const char* what = nullptr;
    if (x.sector_size != info->sector_size)
        what = "eb %d had sector size mismatch\n";
    else if (x.capacity != info->capacity)
        what = "eb %d had capacity mismatch\n";
    else if (x.cache_format != info->cache_format)
        what = "eb %d had cache format mismatch\n";
    else if (x.sparse_format != info->sparse_format)
        what = "eb %d had sparse format mismatch\n";
    else if (x.volume_id[0] != info->volume_id[0] || x.volume_id[1] != info->volume_id[1])
        what = "eb %d had volume id mismatch\n";
    if (!what) return 0;
    kvkl_print(what, KVKL_LOG_VERBOSE, eb);
    return -EINVAL;
}

int vkl_match_or_add_log_info(nand_dev* dev, vkl_log_info* infos, void* reserved, uint16_t eb, const vkl_eb_opener* o)
{
    if (o->log_id != VKL_LOG_ID) {
        kvkl_print("EB %d has invalid log_id: %d\n", KVKL_LOG_ERROR, eb, o->log_id);
        return -EINVAL;
    }
    uint64_t addr = vkl_packet_header_addr(&o->hdr);
    if (addr != VKL_SYSLBA_EB_OPENER_BASE + eb) {
        kvkl_print("EB %d has EBO number mismatch: %d\n", KVKL_LOG_ERROR, eb,
                   static_cast<int>(addr - VKL_SYSLBA_EB_OPENER_BASE));
        return -EINVAL;
    }
    // A cache format is no anomaly here: attach, the storage units and the
    // destager serve it. Openers that disagree on it within one format are
    // still refused by the comparison below.
    for (unsigned k = 0; k < VKL_LOG_INFOS; k++) {
        vkl_log_info* s = &infos[k];
        if (s->log_id == 0) {
            copy_info_from_opener(s, o);
            return 0;
        }
        if (s->log_id != o->log_id) continue;
        if (o->format_sequence > s->format_sequence) {
            copy_info_from_opener(s, o);
            vkl_log_chan_of(dev)->format_anomaly = 1;
        } else if (o->format_sequence < s->format_sequence) {
            vkl_log_chan_of(dev)->format_anomaly = 1;
        } else if (vkl_log_info_compare(s, o, reserved, eb)) {
            kvkl_print("%s: Possible incomplete format detected.\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
            return -EINVAL;
        }
        return 0;
    }
    kvkl_print("Too many logs in channel, no room for log id: %d\n", KVKL_LOG_ERROR, o->log_id);
    for (unsigned k = 0; k < VKL_LOG_INFOS; k++)
        kvkl_print("Existing log %d id: %d\n", KVKL_LOG_ERROR, k, infos[k].log_id);
    return -ENOSPC;
}

int vkl_read_eb_headers(nand_dev* dev, vkl_log_eb* ebs, vkl_log_info* infos, void*, uint32_t read_flags)
{
    std::memset(infos, 0, sizeof(vkl_log_info) * VKL_LOG_INFOS);
    // The opener read covers the identity chunk and the whole opener, which
    // may be more than one page.
    uint32_t size = dev->page_size > opener_read_bytes(dev) ? dev->page_size : opener_read_bytes(dev);
    vkl_log_chan* lc = vkl_log_chan_of(dev);
    if (!lc) return -ENOMEM;
    void* buffer = kvkl_malloc(size, KVKL_TAG_VALUE);
    if (!buffer) return -ENOMEM;
    lc->format_anomaly = 0;
    const char* name = pellix_dev_name(dev);
    int rc = 0;
    for (uint32_t i = 0; i < dev->num_erase_blocks && i < NONE && rc == 0; i++) {
        const uint16_t eb = static_cast<uint16_t>(i);
        vkl_log_eb* e = &ebs[eb];
        const pellix_lebmap_leb_record* r = pellix_leb_record(dev, eb);
        if (!r || r->role == PELLIX_LEB_ROLE_REMOVED || pellix_leb_is_map_copy(dev, eb)) {
            kvkl_state_set(&e->proc_state, VKL_LEB_PROC_BRICK, 0);
            kvkl_state_set(&e->func_state, VKL_LEB_FUNC_RETIRED, 0);
            continue;
        }
        kvkl_state_set(&e->proc_state, VKL_LEB_PROC_NORMAL, 0);
        vkl_eb_opener* o = nullptr;
        if (vkl_eb_opener_read(dev, buffer, eb, &o, read_flags) != 0) {
            // A cut may leave two: an erase under way and a new EB's opener
            // (the recovery decides whether each is one of those).
            if (infos[0].corrupt_ebs < VKL_CORRUPT_EBS_MAX) {
                kvkl_state_set(&e->func_state, VKL_LEB_FUNC_CORRUPT, 0);
                infos[0].corrupt_ebs++;
                continue;
            }
            kvkl_print("%s: failed in reading eb headers at EB %d, corrupt eb header (read failed).\n",
                       KVKL_LOG_VERBOSE, name, eb);
            rc = -EINVAL;
            break;
        }
        if (o->hdr.opcode == VKL_OP_ERASED) {
            kvkl_state_set(&e->func_state, VKL_LEB_FUNC_ERASED, 0);
            continue;
        }
        if (o->hdr.opcode != VKL_OP_EB_OPENER) {
            kvkl_print("%s: failed in reading eb headers at EB %d, corrupt eb header (bogus opcode 0x%x)\n",
                       KVKL_LOG_VERBOSE, name, eb, o->hdr.opcode);
            rc = -EINVAL;
            break;
        }
        if (o->format_version < VKL_EB_OPENER_VERSION_MIN || o->format_version > VKL_EB_OPENER_VERSION_MAX) {
            kvkl_print("%s: unsupported format version %d\n", KVKL_LOG_ERROR, name, o->format_version);
            rc = -EBADF;
            break;
        }
        if (pellix_eb_info* info = pellix_eb_info_get(dev, eb)) info->erase_time = o->write_time;
        e->format_version = o->format_version;
        e->sequence = o->sequence;
        e->log_info_id = o->format_sequence;
        int m = vkl_match_or_add_log_info(dev, infos, nullptr, eb, o);
        if (m == -ENOSPC) {
            kvkl_print("%s: failed in reading eb headers at EB %d, too many logs in channel\n", KVKL_LOG_VERBOSE, name,
                       eb);
            rc = -EINVAL;
        } else if (m) {
            kvkl_print(
                "%s: failed in reading eb headers at EB %d, corrupt eb header (vkl_match_or_add_log_info failed)\n",
                KVKL_LOG_VERBOSE, name, eb);
            rc = -EINVAL;
        }
    }
    kvkl_free(buffer);
    return rc;
}

// ---- LEB record and erase note --------------------------------------------------------------

void vkl_leb_record_build(nand_dev* dev, uint16_t eb, int erased, vkl_leb_record* out)
{
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    out->hdr = vkl_packet_header_make(VKL_OP_SYSTEM, VKL_SYSLBA_LEB_RECORD_BASE + eb);
    if (pellix_eb_info* info = pellix_eb_info_get(dev, eb)) {
        out->erase_count = __atomic_load_n(&info->erase_count, __ATOMIC_RELAXED) + (erased ? 1 : 0);
        out->erase_time = info->erase_time;
    }
    if (const pellix_lebmap_leb_record* r = pellix_leb_record(dev, eb))
        for (unsigned b = 0; b < 8; b++) out->bank_masks[2 * b] = out->bank_masks[2 * b + 1] = r->combined_mask[b];
}

void vkl_erase_note_build(nand_dev* dev, uint16_t eb, int with_masks, vkl_erase_note* out)
{
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    out->hdr = vkl_packet_header_make(VKL_OP_SYSTEM, VKL_SYSLBA_ERASE_NOTE_BASE);
    out->has_masks = with_masks ? 1 : 0;
    out->eb = eb;
    if (pellix_eb_info* info = pellix_eb_info_get(dev, eb)) {
        out->erase_count = __atomic_load_n(&info->erase_count, __ATOMIC_RELAXED);
        out->erase_time = info->erase_time;
    }
    if (with_masks)
        if (const pellix_lebmap_leb_record* r = pellix_leb_record(dev, eb))
            for (unsigned k = 0; k < 16; k++) out->pad_masks[k] = r->pad_mask[k / 2][k % 2];
}

namespace {

// Completion hook of an LEB record's append: the log learns where the
// record of the described EB now lies.
void leb_record_done(pellix_request* req, kvkl_list_entry*)
{
    nand_dev* dev = req->channel;
    vkl_log* log = vkl_log_of(dev);
    if (!log || dev->log_ops != &vkl_log_channel_ops || req->status) return;
    const uint64_t described = vkl_packet_header_address(req->inline_data) - VKL_SYSLBA_LEB_RECORD_BASE;
    const uint32_t written = pellix_addr_leb(req->addr);
    const uint32_t offset = pellix_addr_offset(req->addr);
    const vkl_log_geometry& g = log->geometry;
    if (described >= dev->num_erase_blocks || offset < g.opener_bytes || !g.packet_bytes) return;
    vkl_log_note_leb_record(log, static_cast<uint16_t>(described), static_cast<uint16_t>(written),
                            (offset - g.opener_bytes) / g.packet_bytes);
}

}  // namespace

int vkl_write_leb_record(void* context, uint16_t eb, int erased, uint32_t append_flags)
{
    nand_dev* dev = *static_cast<nand_dev**>(context);
    vkl_leb_record rec;
    vkl_leb_record_build(dev, eb, erased, &rec);
    uint8_t flash[VKL_LEB_RECORD_BYTES];
    vkl_record_encode_kind(VKL_REC_LEB_RECORD, flash, &rec);
    return varkel_sync_append(context, flash, sizeof flash, append_flags, nullptr, leb_record_done);
}

int vkl_write_erase_note(void* context, uint16_t eb, int with_masks, uint32_t append_flags)
{
    nand_dev* dev = *static_cast<nand_dev**>(context);
    vkl_erase_note note;
    vkl_erase_note_build(dev, eb, with_masks, &note);
    uint8_t flash[VKL_ERASE_NOTE_BYTES];
    vkl_record_encode_kind(VKL_REC_ERASE_NOTE, flash, &note);
    return varkel_sync_append(context, flash, sizeof flash, append_flags, nullptr, nullptr);
}

int vkl_log_note_leb_record(vkl_log* log, uint16_t eb, uint16_t written_eb, uint32_t packet)
{
    if (eb >= log->dev->num_erase_blocks || written_eb >= log->dev->num_erase_blocks) return -EINVAL;
    vkl_log_eb* e = &log->ebs[eb];
    int rc = 0;
    // The newest record's packet is valid, the one it replaces no longer.
    if (log->vbm) {
        rc = vkl_vbm_mark_range(log, 1, written_eb, packet, 1);
        uint16_t old_eb;
        uint32_t old_packet;
        if (rc == 0 && e->last_leb_record != ~0ull &&
            vkl_log_position_split(log->positions_per_eb, e->last_leb_record, &old_eb, &old_packet))
            rc = vkl_vbm_mark_range(log, 0, old_eb, old_packet, 1);
    }
    e->last_leb_record = vkl_log_position(log->positions_per_eb, written_eb, packet);
    return rc;
}

// ---- erase counts at card start -----------------------------------------------------------------

namespace {

// The identity record first: it tells an erased EB from a written one and
// gives the EB its layout for the opener's read.
constexpr uint64_t IDENTITY_READ_FLAGS = 0x1200;

int32_t identity_read_start(nand_dev* dev, uint8_t* b, uint16_t eb, varkel_ioctx** ctx)
{
    return varkel_read_start(dev, pellix_addr_make(eb, 0), b, dev->ecc_chunk_size, IDENTITY_READ_FLAGS, ctx);
}

// The rest of an EB's reading once its identity record is in `buffer` (the
// read's status in `rc`).
int take_identity(nand_dev* dev, void* buffer, uint16_t eb, int rc)
{
    auto* b = static_cast<uint8_t*>(buffer);
    if (rc == 0 || rc == -static_cast<int>(EUECC_BMOK)) rc = pellix_lebmap_apply_mac(dev, eb, b, dev->ecc_chunk_size);
    if (rc == -ENOENT) {
        b[dev->ecc_chunk_size] = VKL_OP_ERASED;
        pellix_lebmap_reset_leb(dev, eb);
        if (pellix_lebmap_leb_record* r = map_record(dev, eb)) r->flags |= PELLIX_LEB_FLAG_SEEN_ERASED;
        return 0;
    }
    if (rc) {
        pellix_lebmap_reset_leb(dev, eb);
        return rc;
    }
    vkl_eb_opener* o = nullptr;
    rc = vkl_eb_opener_read(dev, buffer, eb, &o, 0);
    if (rc) return rc;
    if (o->hdr.opcode == VKL_OP_ERASED) {
        pellix_lebmap_reset_leb(dev, eb);
        return 0;
    }
    if (o->hdr.opcode != VKL_OP_EB_OPENER) return 0;
    pellix_eb_info* info = pellix_eb_info_get(dev, eb);
    if (info) {
        info->erase_count = o->erase_count;
        info->erase_time = o->write_time;
    }
    if (o->format_version >= 1024 && info) {
        if ((o->flags & VKL_EBO_FLAG_LWL_MAPOUT) && vkl_log_chan_view(dev).lwl_threshold) {
            __atomic_fetch_or(&info->flags, PELLIX_EBI_LWL, __ATOMIC_ACQ_REL);
            std::atomic_ref<uint32_t>(info->payload_bytes).store(0, std::memory_order_relaxed);
            std::atomic_ref<uint32_t>(info->payload_bytes2).store(0, std::memory_order_relaxed);
        }
        if (o->flags & VKL_EBO_FLAG_WORD_SPLIT)
            __atomic_fetch_or(&info->flags, PELLIX_EBI_SPLIT_WORDS, __ATOMIC_ACQ_REL);
    }
    if (pellix_lebmap_leb_record* r = map_record(dev, eb))
        for (unsigned k = 0; k < 16; k++) r->pad_mask[k / 2][k % 2] = o->pad_masks[k];
    recompute_capacities(dev, eb);
    return 0;
}

// EBs whose identity records the erase-count scan keeps in flight: one read
// at a time paid a request's whole round trip (and its wake-ups) per EB, and
// a few at a time still paid a completion hand-over per few reads (a card's
// thousands of EBs, most erased, are most of its start's processor time).
// Well within the channel's request pool (at least 1024), with one to spare
// for an EB's opener read.
constexpr uint32_t IDENTITY_READS_IN_FLIGHT = 256;

bool erase_count_wanted(nand_dev* dev, uint32_t i)
{
    const pellix_lebmap_leb_record* r = pellix_leb_record(dev, static_cast<uint16_t>(i));
    return r && r->role != PELLIX_LEB_ROLE_REMOVED;
}

}  // namespace

int vkl_erase_count_read_eb(nand_dev* dev, void* buffer, uint16_t eb)
{
    varkel_ioctx* ctx = nullptr;
    int rc = identity_read_start(dev, static_cast<uint8_t*>(buffer), eb, &ctx);
    if (ctx) rc = varkel_read_finish(ctx);
    return take_identity(dev, buffer, eb, rc);
}

int vkl_erase_count_recover(nand_dev* dev)
{
    const uint32_t c = dev->ecc_chunk_size;
    const uint32_t area = pellix_opener_area_bytes(c);
    struct in_flight {
        varkel_ioctx* ctx;
        int32_t rc;
        uint16_t eb;
    };
    // The ring of reads in flight, one identity record per read, and one
    // opener area: the EBs are taken up one at a time, each EB's record copied
    // to the area its opener read then fills.
    const size_t ring_bytes = sizeof(in_flight) * IDENTITY_READS_IN_FLIGHT;
    auto* mem =
        static_cast<uint8_t*>(kvkl_malloc(ring_bytes + size_t(c) * IDENTITY_READS_IN_FLIGHT + area, KVKL_TAG_VALUE));
    if (!mem) return -ENOMEM;
    auto* ring = reinterpret_cast<in_flight*>(mem);
    uint8_t* const buffers = mem + ring_bytes;
    uint8_t* const opener = buffers + size_t(c) * IDENTITY_READS_IN_FLIGHT;
    const uint32_t end = dev->num_erase_blocks < NONE ? dev->num_erase_blocks : NONE;
    uint32_t next = 0;  // the next EB whose read is still to start
    uint32_t head = 0, count = 0;
    bool seeded = false;
    for (;;) {
        // The reads go out in EB order and are taken up in the same order, so
        // every EB is dealt with as reading them one by one did: the records an
        // EB's reading changes are its own (and the erase counts seeded below).
        while (count < IDENTITY_READS_IN_FLIGHT && next < end) {
            const uint32_t i = next++;
            if (!erase_count_wanted(dev, i)) continue;
            const uint32_t slot = (head + count++) % IDENTITY_READS_IN_FLIGHT;
            in_flight& f = ring[slot];
            f.eb = static_cast<uint16_t>(i);
            f.ctx = nullptr;
            f.rc = identity_read_start(dev, buffers + size_t(slot) * c, f.eb, &f.ctx);
        }
        if (!count) break;
        in_flight& f = ring[head];
        const uint8_t* record = buffers + size_t(head) * c;
        head = (head + 1) % IDENTITY_READS_IN_FLIGHT;
        count--;
        const uint16_t eb = f.eb;
        const int32_t read = f.ctx ? varkel_read_finish(f.ctx) : f.rc;
        std::memcpy(opener, record, c);
        if (take_identity(dev, opener, eb, read) != 0 || seeded) continue;
        // The first EB read gives every other EB a starting point, which EBs
        // read later overwrite and unreadable ones keep. The map copies' EBs
        // carry no erase count of their own (no opener): they seed nothing.
        if (pellix_leb_is_map_copy(dev, eb)) continue;
        seeded = true;
        pellix_eb_info* src = pellix_eb_info_get(dev, eb);
        for (uint32_t k = 0; k < dev->num_erase_blocks; k++) {
            pellix_eb_info* dst = pellix_eb_info_get(dev, k);
            if (k == eb || !dst || !src) continue;
            dst->erase_count = src->erase_count;
            dst->erase_time = src->erase_time;
        }
    }
    kvkl_free(mem);
    return 0;
}
