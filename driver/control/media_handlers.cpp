// LEB map, media and address requests: per-LEB capacities and page layout,
// the conversions between NAND addresses, data and raw page locations and
// pads, erase counts and per-LEB read counters, groom requests, and the map's
// write-back check, block table load, reset, forget and word set, and the mapped ranges of a region of the disk. Every index from the caller is checked against
// the geometry before it is used; lists are clamped to the LEB count.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "driver/blockdev/vkl_attach.h"
#include "driver/blockdev/vkl_blockdev.h"
#include "driver/board/lebmap.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/channel/geometry.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/nand_dev.h"
#include "driver/control/control_ioctl.h"
#include "driver/control/ctl_bdev.h"
#include "driver/control/ctl_common.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/platform/services/kvkl_mem.h"
#include "talvex/ioctl_lebmap.h"
#include "talvex/ioctl_media.h"

namespace {

// LEBs the channel's map describes (0 without a map).
uint32_t map_lebs(const nand_dev* dev)
{
    const pellix_lebmap* map = dev->lebmap;
    return map && map->lebs ? std::min(map->blocks, dev->num_erase_blocks) : 0;
}

// Data and raw offsets in a page convert chunk by chunk.
uint32_t data_to_raw(const nand_dev* dev, uint32_t data)
{
    const uint32_t d = dev->ecc_chunk_size, r = dev->ecc_chunk_size_raw;
    return d && r > d ? data + (r - d) * (data / d) : data;
}
uint32_t raw_to_data(const nand_dev* dev, uint32_t raw)
{
    const uint32_t d = dev->ecc_chunk_size, r = dev->ecc_chunk_size_raw;
    return d && r > d ? raw - (r - d) * (raw / r) : raw;
}

// A page location inside the LEB's usable pages and the page's size.
bool location_ok(nand_dev* dev, const varkel_page_location& loc, bool raw)
{
    if (loc.leb >= map_lebs(dev) || loc.page >= pellix_leb_usable_pages(dev, loc.leb)) return false;
    const uint32_t size =
        raw ? pellix_page_raw_bytes(dev, loc.leb, loc.page) : pellix_page_payload_bytes(dev, loc.leb, loc.page);
    return loc.offset < size;
}

bool address_ok(nand_dev* dev, uint64_t addr)
{
    const uint32_t leb = pellix_addr_leb(addr);
    return leb < map_lebs(dev) && pellix_addr_offset(addr) < pellix_leb_payload_bytes(dev, leb);
}

// Plane 0's data bytes: its raw bytes converted chunk by chunk, a partial
// chunk counting at most one chunk's data.
uint32_t plane0_data(const nand_dev* dev, uint32_t raw0)
{
    const uint32_t d = dev->ecc_chunk_size, r = dev->ecc_chunk_size_raw;
    if (!d || !r) return raw0;
    return (raw0 / r) * d + std::min(raw0 % r, d);
}

template <typename Fill>
int leb_list(void* user, pellix_pipeline* pipe, nand_dev* dev, uint32_t entry_bytes, Fill fill)
{
    varkel_ioctl_leb_list h;
    if (int rc = vkl_ctl_copy_in(&h, user, sizeof h)) return rc;
    if (!vkl_ctl_channel_ok(pipe, h.channel)) return -EINVAL;
    // Never more entries than the card has LEBs, whatever the caller claims.
    const uint32_t count = dev->eb_info ? dev->num_erase_blocks : 0;
    const uint64_t n = std::min<uint64_t>(h.capacity, count);
    const uint64_t bytes = n * entry_bytes;
    auto* body = static_cast<uint8_t*>(bytes ? kvkl_malloc(size_t(bytes), KVKL_TAG_VALUE) : nullptr);
    if (bytes && !body) return -ENOMEM;
    for (uint32_t leb = 0; leb < n; leb++) fill(pellix_eb_info_get(dev, leb), body + uint64_t(leb) * entry_bytes);
    h.leb_count = count;
    int rc = vkl_ctl_copy_out(user, &h, sizeof h);
    if (rc == 0 && bytes) rc = vkl_ctl_copy_out(static_cast<uint8_t*>(user) + sizeof h, body, size_t(bytes));
    kvkl_free(body);
    return rc;
}

uint32_t atomic_load(const uint32_t& w) { return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(w)).load(); }

}  // namespace

int vkl_ioctl_get_leb_info(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_leb_info r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    if (r.leb >= map_lebs(dev)) return -EINVAL;
    r.pages = uint16_t(pellix_leb_usable_pages(dev, r.leb));
    r.data_bytes = pellix_leb_payload_bytes(dev, r.leb);
    // Whole rows of bank pages, at each bank's raw page size.
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, r.leb);
    uint64_t row_raw = 0;
    for (uint32_t b = 0; rec && b < dev->banks && b < PELLIX_MAX_BANKS; b++) row_raw += rec->raw_page_bytes[b];
    r.raw_bytes = dev->banks ? uint32_t(r.pages / dev->banks * row_raw) : 0;
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_leb_address_info(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_leb_address r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    if (r.leb >= map_lebs(dev) || r.page >= dev->block_num_pages) {
        // Everything after the address the caller gave reads all ones.
        r.data_bytes = r.page_offset = r.raw_bytes = 0xFFFFFFFFu;
        r.plane_data[0] = r.plane_data[1] = r.plane_raw[0] = r.plane_raw[1] = 0xFFFFFFFFu;
        return vkl_ctl_copy_out(user, &r, sizeof r);
    }
    r.data_bytes = pellix_page_payload_bytes(dev, r.leb, r.page);
    r.page_offset = pellix_page_start_offset(dev, r.leb, r.page);
    r.raw_bytes = pellix_page_raw_bytes(dev, r.leb, r.page);
    r.plane_data[0] = r.plane_data[1] = r.plane_raw[0] = r.plane_raw[1] = 0;
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, r.leb);
    if (rec && dev->banks) {
        const uint32_t raw0 = std::min(rec->plane_split[r.page % dev->banks][0], r.raw_bytes);
        const uint32_t data0 = std::min(plane0_data(dev, raw0), r.data_bytes);
        r.plane_raw[0] = raw0;
        r.plane_data[0] = data0;
        if (dev->planes > 1) {
            r.plane_raw[1] = r.raw_bytes - raw0;
            r.plane_data[1] = r.data_bytes - data0;
        }
    }
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_address_to_pad(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_nand_address r{};
    if (int rc = vkl_ctl_copy_in(&r, user, VARKEL_ADDRESS_TO_PAD_BYTES)) return rc;
    uint32_t out[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    if (address_ok(dev, r.address)) {
        pellix_page_pos pos;
        pellix_addr_to_page(dev, r.address, &pos);
        pos.offset = data_to_raw(dev, pos.offset);
        out[0] = pellix_page_byte_to_pad(dev, &pos, 0, r.flags, nullptr);
        const uint32_t pads = dev->data_pads ? dev->data_pads : 1;
        out[1] = (pos.offset + pos.offset % pads) / pads;
    }
    std::memcpy(&r.data, out, sizeof out);
    return vkl_ctl_copy_out(user, &r, VARKEL_ADDRESS_TO_PAD_BYTES);
}

int vkl_ioctl_convert_address(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_nand_address r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    const uint32_t from = r.flags & 0xFF;
    varkel_page_location data{}, raw{};
    uint64_t addr = r.address;
    switch (from) {
    case VARKEL_ADDR_FROM_NAND: {
        if (!address_ok(dev, addr)) return -EINVAL;
        pellix_page_pos pos;
        pellix_addr_to_page(dev, addr, &pos);
        data = {pos.leb, pos.page, pos.offset};
        raw = {pos.leb, pos.page, data_to_raw(dev, pos.offset)};
        break;
    }
    case VARKEL_ADDR_FROM_DATA:
        data = r.data;
        if (!location_ok(dev, data, false)) return -EINVAL;
        raw = {data.leb, data.page, data_to_raw(dev, data.offset)};
        addr = (addr & ~0xFFFFFFFFFFFFull) | uint64_t(data.leb) << 32 |
               uint32_t(pellix_page_start_offset(dev, data.leb, data.page) + data.offset);
        break;
    case VARKEL_ADDR_FROM_RAW:
        raw = r.raw;
        if (!location_ok(dev, raw, true)) return -EINVAL;
        data = {raw.leb, raw.page, raw_to_data(dev, raw.offset)};
        addr = (addr & ~0xFFFFFFFFFFFFull) | uint64_t(raw.leb) << 32 |
               uint32_t(pellix_page_start_offset(dev, raw.leb, raw.page) + data.offset);
        break;
    default: return -EINVAL;
    }
    if (r.flags & VARKEL_ADDR_WANT_NAND) r.address = addr;
    if (r.flags & VARKEL_ADDR_WANT_DATA) r.data = data;
    if (r.flags & VARKEL_ADDR_WANT_RAW) r.raw = raw;
    return vkl_ctl_copy_out(user, &r, sizeof r);
}

int vkl_ioctl_get_erase_counts(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    return leb_list(user, pipe, dev, 4, [](const pellix_eb_info* ebi, uint8_t* out) {
        const uint32_t v = ebi ? atomic_load(ebi->erase_count) : 0;
        std::memcpy(out, &v, 4);
    });
}

int vkl_ioctl_get_leb_records(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    // An LEB's record: its reads since the last erase, bank by bank.
    return leb_list(user, pipe, dev, 4 * VARKEL_LEB_RECORD_WORDS, [](const pellix_eb_info* ebi, uint8_t* out) {
        for (uint32_t b = 0; b < VARKEL_LEB_RECORD_WORDS; b++) {
            const uint32_t v = ebi && b < PELLIX_MAX_BANKS ? atomic_load(ebi->reads_since_erase[b]) : 0;
            std::memcpy(out + 4 * b, &v, 4);
        }
    });
}

int vkl_ioctl_set_erase_counts(void* user, pellix_pipeline* pipe, pellix_pipeline*, nand_dev* dev)
{
    if (!dev->vc_transition_pending) return -EINVAL;
    varkel_ioctl_set_erase_counts r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    if (!vkl_ctl_channel_ok(pipe, r.channel) || !dev->eb_info) return -EINVAL;
    const uint32_t count = dev->num_erase_blocks;
    const uint32_t first = r.first == VARKEL_LEB_ALL ? 0 : r.first;
    const uint32_t last = r.last == VARKEL_LEB_ALL ? count - 1 : r.last;
    if (!count || first > last || last >= count) return -EINVAL;
    for (uint32_t leb = first; leb <= last; leb++) {
        std::atomic_ref<uint32_t>(pellix_eb_info_get(dev, leb)->erase_count).store(r.erase_count);
        pellix_eq_restart_leb(dev, leb);
    }
    return 0;
}

namespace {

// Grooms the LEB through the attach owner (held while it does); without one
// the request is only noted in the EB's flag word. An LEB the channel does
// not have is refused.
int groom(nand_dev* dev, uint32_t leb)
{
    pellix_eb_info* ebi = leb < map_lebs(dev) ? pellix_eb_info_get(dev, leb) : nullptr;
    if (!ebi) return -EINVAL;
    if (const vkl_ctl_bdev_ref ref(dev); ref && dev->log_ops && dev->log_ops->request_groom)
        return dev->log_ops->request_groom(dev, leb, 0);
    std::atomic_ref<uint32_t>(ebi->flags).fetch_or(PELLIX_EBI_NEEDS_SCAN);
    return -ENOTTY;
}

}  // namespace

int vkl_ioctl_groom_leb(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    uint16_t leb;
    if (int rc = vkl_ctl_copy_in(&leb, user, sizeof leb)) return rc;
    return groom(dev, leb);
}

int vkl_ioctl_groom_append_leb(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    const uint16_t leb = uint16_t(pellix_addr_leb(pellix_append_point(dev)));
    if (int rc = groom(dev, leb)) return rc;
    return vkl_ctl_copy_out(user, &leb, sizeof leb);
}

// ---- destructive map requests ---------------------------------------------------------------

// Both rewrite the copies on flash: only while nobody else uses the channel.
int vkl_ioctl_leb_map_check(void*, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    return vkl_ctl_run_exclusive(
        dev, [](void*, nand_dev* d) { return pellix_lebmap_check_copies(d); }, nullptr);
}

int vkl_ioctl_load_bitmap(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    if (!dev || !dev->lebmap || !dev->lebmap->lebs) return -EINVAL;
    auto* body = static_cast<uint8_t*>(kvkl_malloc(VARKEL_BLOCK_TABLE_BYTES, KVKL_TAG_VALUE));
    if (!body) return -ENOMEM;
    int rc = vkl_ctl_copy_in(body, user, VARKEL_BLOCK_TABLE_BYTES);
    if (rc == 0)
        rc = vkl_ctl_run_exclusive(
            dev, [](void* b, nand_dev* d) { return pellix_lebmap_set_body(d, static_cast<const uint8_t*>(b)); }, body);
    kvkl_free(body);
    return rc;
}

int vkl_ctl_reset_leb_map(void*, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    return vkl_ctl_run_exclusive(
        dev, [](void*, nand_dev* d) { return pellix_lebmap_reset(d), 0; }, nullptr);
}

int vkl_ctl_forget_leb_map(void*, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    return vkl_ctl_run_exclusive(
        dev,
        [](void*, nand_dev* d) {
            pellix_lebmap* map = d->lebmap;
            if (!map) return 0;
            // The map in memory stays; the channel no longer has one of its own
            // on flash, so an attach finds none.
            kvkl_fast_mutex_lock(&map->mutex);
            map->is_new = 1;
            for (uint32_t i = 0; i < 2; i++) {
                map->copy_leb[i] = PELLIX_LEB_NONE;
                map->valid[i] = 0;
            }
            kvkl_fast_mutex_unlock(&map->mutex);
            return 0;
        },
        nullptr);
}

int vkl_ioctl_set_leb_word(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    varkel_ioctl_leb_word r;
    if (int rc = vkl_ctl_copy_in(&r, user, sizeof r)) return rc;
    if (r.leb >= map_lebs(dev)) return -EINVAL;
    return vkl_ctl_run_exclusive(
        dev,
        [](void* c, nand_dev* d) {
            const auto* w = static_cast<const varkel_ioctl_leb_word*>(c);
            // The tag, and the layout the channel's page mode grants.
            kvkl_fast_mutex_lock(&d->lebmap->mutex);
            pellix_lebmap_set_leb_layout(d, w->leb, w->value, PELLIX_LEB_LAYOUT_RANDOMIZED);
            kvkl_fast_mutex_unlock(&d->lebmap->mutex);
            return 0;
        },
        &r);
}

int vkl_ioctl_get_mapped_ranges(void* user, pellix_pipeline*, pellix_pipeline*, nand_dev* dev)
{
    const vkl_ctl_bdev_ref ref(dev);
    vkl_bdev* bdev = ref.get();
    if (!bdev) return -EINVAL;
    varkel_ioctl_mapped_ranges h;
    int rc = vkl_ctl_copy_in(&h, user, sizeof h);
    // The whole list (header, then the entries from offset 32) stays within
    // one bounded buffer, whatever capacity the caller claims.
    const uint64_t bytes = (uint64_t(h.capacity) + 2) * sizeof(varkel_mapped_range);
    if (rc == 0 && bytes > VARKEL_MAPPED_RANGES_MAX_BYTES) rc = -EINVAL;
    // A list of no or one entry is shorter than the header it starts with.
    const size_t room = std::max<size_t>(size_t(bytes), sizeof h);
    uint8_t* buffer = nullptr;
    if (rc == 0) {
        buffer = static_cast<uint8_t*>(kvkl_malloc(room, KVKL_TAG_VALUE));
        rc = buffer ? 0 : -ENOMEM;
    }
    if (rc == 0) {
        std::memset(buffer, 0, room);
        std::memcpy(buffer, &h, sizeof h);
        rc = vkl_collect_mapped_ranges(bdev, reinterpret_cast<varkel_ioctl_mapped_ranges*>(buffer));
        if (rc == 0) rc = vkl_ctl_copy_out(user, buffer, size_t(bytes));
    }
    kvkl_free(buffer);
    return rc;
}
