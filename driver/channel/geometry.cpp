// NAND geometry and addressing.
#include "driver/channel/geometry.h"

#include <atomic>
#include <bit>
#include <ctime>

#include "driver/channel/log_chan_ops.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

// Besides the cases where no record exists for the number, a missing map or a map without a record
// table also gives null. The size functions below turn that null into 0, so an unknown LEB shows
// up as an empty one.
const pellix_lebmap_leb_record* pellix_leb_record(const nand_dev* dev, uint32_t leb)
{
    const pellix_lebmap* map = dev->lebmap;
    if (!map || !map->lebs || leb >= map->blocks || leb >= PELLIX_LEB_NONE) return nullptr;
    return &map->lebs[leb];
}

// Compares LEB numbers and does not need a record. Without a map no LEB counts as a copy.
bool pellix_leb_is_map_copy(const nand_dev* dev, uint32_t leb)
{
    const pellix_lebmap* map = dev->lebmap;
    return map && (leb == map->copy_leb[0] || leb == map->copy_leb[1]);
}

// Null before the table is published and after it is freed, so callers must cope with an LEB that
// has neither flags nor a cached size.
pellix_eb_info* pellix_eb_info_get(nand_dev* dev, uint32_t leb)
{
    if (!dev->eb_info || leb >= dev->num_erase_blocks) return nullptr;
    return &dev->eb_info[leb];
}

// A missing record reads as no flags set. The load is relaxed because the word is used by itself
// and orders no other data.
static uint32_t eb_flags(nand_dev* dev, uint32_t leb)
{
    pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
    return ebi ? std::atomic_ref<uint32_t>(ebi->flags).load(std::memory_order_relaxed) : 0;
}

// Pages are taken away when three things hold together: the record has the data role, the LEB is
// no map copy and PELLIX_EBI_LWL is set. With 1024 pages and 16 mapped out such an LEB has 1008;
// others keep 1024.
uint32_t pellix_leb_usable_pages(nand_dev* dev, uint32_t leb)
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    if (rec && rec->role == PELLIX_LEB_ROLE_DATA && !pellix_leb_is_map_copy(dev, leb) &&
        (eb_flags(dev, leb) & PELLIX_EBI_LWL))
        return dev->block_num_pages - dev->lwl_mapped_out_pages;
    return dev->block_num_pages;
}

// Plane 0 holds the raw bytes up to the bank's split, and plane 1 gets what is left of the page
// payload. With chunks of 512 payload in 520 raw bytes and a split at 1300, plane 0 has two whole
// chunks (1024) and 260 bytes of a third, so 1284.
uint32_t pellix_bank_plane_payload(nand_dev* dev, uint32_t leb, uint32_t bank, uint32_t plane)
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    if (!rec || bank >= PELLIX_MAX_BANKS || !dev->ecc_chunk_size_raw) return 0;
    uint32_t r = rec->plane_split[bank][0];
    uint32_t p0 = dev->ecc_chunk_size * (r / dev->ecc_chunk_size_raw);
    uint32_t part = r % dev->ecc_chunk_size_raw;
    // Raw bytes past ecc_chunk_size within a chunk hold no payload, so a split 515 bytes into a
    // 520-byte chunk counts as 512.
    p0 += part < dev->ecc_chunk_size ? part : dev->ecc_chunk_size;
    if (plane == 0) return p0;
    uint32_t page = rec->payload_page_bytes[bank];
    return page > p0 ? page - p0 : 0;
}

uint32_t pellix_leb_row_payload(const nand_dev* dev, uint32_t leb)
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    if (!rec) return 0;
    uint32_t sum = 0;
    for (uint32_t b = 0; b < dev->banks; b++) sum += rec->payload_page_bytes[b];
    return sum;
}

// The size is computed once and kept in payload_bytes, where 0 means not computed, so a result of
// 0 is worked out again on the next call. A later change to the usable pages or the map record
// takes effect only after payload_bytes goes back to 0.
uint32_t pellix_leb_payload_bytes(nand_dev* dev, uint32_t leb)
{
    pellix_eb_info* ebi = pellix_eb_info_get(dev, leb);
    if (ebi) {
        uint32_t cached = std::atomic_ref<uint32_t>(ebi->payload_bytes).load(std::memory_order_relaxed);
        if (cached) return cached;
    }
    if (!dev->banks) return 0;
    // Counts whole rows only: 1022 usable pages on 4 banks give 255 rows, and the last two pages
    // add nothing.
    uint32_t bytes = (pellix_leb_usable_pages(dev, leb) / dev->banks) * pellix_leb_row_payload(dev, leb);
    if (ebi) std::atomic_ref<uint32_t>(ebi->payload_bytes).store(bytes, std::memory_order_relaxed);
    return bytes;
}

uint32_t pellix_page_payload_bytes(nand_dev* dev, uint32_t leb, uint32_t page)
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    return rec && dev->banks ? rec->payload_page_bytes[page % dev->banks] : 0;
}

uint32_t pellix_page_raw_bytes(nand_dev* dev, uint32_t leb, uint32_t page)
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    return rec && dev->banks ? rec->raw_page_bytes[page % dev->banks] : 0;
}

// Divides by the row payload and then walks the banks of that row, because pages of different
// banks may differ in size. With bank payloads 1000, 1000, 800 and 1000 (row 3800), offset 8700 is
// row 2 with 1100 left, which ends in page 9 at offset 100.
void pellix_addr_to_page(nand_dev* dev, uint64_t addr, pellix_page_pos* pos)
{
    uint32_t leb = pellix_addr_leb(addr);
    uint32_t offset = pellix_addr_offset(addr);
    uint32_t row_payload = pellix_leb_row_payload(dev, leb);
    pos->leb = uint16_t(leb);
    if (!row_payload) {
        // Outside the map: nothing to walk; the caller checks the LEB.
        pos->page = 0;
        pos->offset = offset;
        return;
    }
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    uint32_t row = offset / row_payload;
    uint32_t rest = offset - row * row_payload;
    uint32_t page = row * dev->banks;
    // rest < row_payload, so the walk ends inside this row.
    for (uint32_t b = 0; b < dev->banks && rest >= rec->payload_page_bytes[b]; b++) {
        rest -= rec->payload_page_bytes[b];
        page++;
    }
    pos->page = uint16_t(page);
    pos->offset = rest;
}

// The inverse of the walk in pellix_addr_to_page: with the bank payloads 1000, 1000, 800 and 1000,
// page 9 starts at 2 * 3800 + 1000 = 8600.
uint32_t pellix_page_start_offset(nand_dev* dev, uint32_t leb, uint32_t page)
{
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, leb);
    if (!rec || !dev->banks) return 0;
    uint32_t off = (page / dev->banks) * pellix_leb_row_payload(dev, leb);
    for (uint32_t b = 0; b < page % dev->banks; b++) off += rec->payload_page_bytes[b];
    return off;
}

void pellix_page_to_addr(nand_dev* dev, const pellix_page_pos* pos, uint64_t* addr, uint32_t* page_bytes)
{
    *addr = pellix_addr_make(pos->leb, pellix_page_start_offset(dev, pos->leb, pos->page) + pos->offset);
    if (page_bytes) *page_bytes = pellix_page_payload_bytes(dev, pos->leb, pos->page);
}

void pellix_raw_page_to_addr(nand_dev* dev, const pellix_page_pos* raw, uint64_t* addr)
{
    // Without a raw chunk size the division below is impossible, so the address falls back to the
    // start of the LEB.
    if (raw->leb == PELLIX_LEB_NONE || !dev->ecc_chunk_size_raw) {
        *addr = pellix_addr_make(raw->leb, 0);
        return;
    }
    uint32_t o = raw->offset;
    // Takes out the check bytes of the whole chunks before the offset. With 512 in 520, raw offset
    // 1050 lies after two chunks and becomes 1050 - 16 = 1034.
    o -= (dev->ecc_chunk_size_raw - dev->ecc_chunk_size) * (o / dev->ecc_chunk_size_raw);
    *addr = pellix_addr_make(raw->leb, pellix_page_start_offset(dev, raw->leb, raw->page) + o);
}

// Walks a position forward over pages whose size `page_bytes` gives; a move
// that lands exactly on a page end continues at offset 0 of the next page.
static int page_advance(nand_dev* dev, pellix_page_pos* pos, uint32_t bytes,
                        uint32_t (*page_bytes)(nand_dev*, uint32_t, uint32_t))
{
    uint32_t usable = pellix_leb_usable_pages(dev, pos->leb);
    // 64 bits, so that offset plus bytes cannot wrap.
    uint64_t rest = uint64_t(pos->offset) + bytes;
    for (;;) {
        // A page of size 0 is stepped over, so an LEB without a record runs to its last page and
        // fails instead of looping.
        uint32_t size = page_bytes(dev, pos->leb, pos->page);
        if (rest < size) {
            pos->offset = uint32_t(rest);
            return 0;
        }
        // The move may not reach the end of the last usable page. The position is then left at
        // that page's end, and ending exactly there is an error too.
        if (uint32_t(pos->page) + 1 >= usable) {
            pos->offset = uint32_t(rest < size ? rest : size);
            return -EINVAL;
        }
        rest -= size;
        pos->page++;
        pos->offset = 0;
    }
}

int pellix_page_advance_raw(nand_dev* dev, pellix_page_pos* pos, uint32_t bytes)
{
    return page_advance(dev, pos, bytes, pellix_page_raw_bytes);
}

int pellix_page_advance(nand_dev* dev, pellix_page_pos* pos, uint32_t bytes)
{
    return page_advance(dev, pos, bytes, pellix_page_payload_bytes);
}

// Bit index of the (k+1)-th set bit of m, counting from bit 0.
static uint32_t nth_set_bit(uint32_t m, uint32_t k)
{
    // Each round clears the lowest set bit: for m = 0b10110 and k = 1, bit 1 goes and the answer
    // is bit 2.
    for (uint32_t i = 0; i < k; i++) m &= m - 1;
    return m ? uint32_t(std::countr_zero(m)) : 31;
}

// Payload and check bytes are striped byte by byte over the set bits of the bank's data mask. In
// plane 0 with eight data pads, byte 19 belongs to the fourth set bit (19 % 8 = 3) at pad offset
// 2.
uint32_t pellix_page_byte_to_pad(nand_dev* dev, const pellix_page_pos* raw, uint32_t delta, uint32_t substituted_pad,
                                 uint32_t* pad_offset)
{
    uint32_t page = raw->page;
    uint64_t b = uint64_t(raw->offset) + delta;
    // A byte index equal to the page's size is the first byte of the next page.
    for (uint32_t guard = 0; guard < dev->block_num_pages; guard++) {
        uint32_t size = pellix_page_raw_bytes(dev, raw->leb, page);
        // A size of 0 means there is no record, and walking on would not use up any bytes.
        if (b < size || !size) break;
        b -= size;
        page++;
    }
    const pellix_lebmap_leb_record* rec = pellix_leb_record(dev, raw->leb);
    uint32_t bank = dev->banks ? page % dev->banks : 0;
    uint32_t m = rec ? rec->data_mask[bank] : 0;
    uint32_t n = uint32_t(std::popcount(m));
    // Without data pads the modulo below would divide by zero; the bank's first chip is returned
    // instead.
    if (!n) {
        if (pad_offset) *pad_offset = 0;
        return bank * dev->total_pads * dev->planes;
    }
    uint32_t r0 = rec->plane_split[bank][0];
    uint32_t plane, k, off;
    if (b < r0) {
        plane = 0;
        k = uint32_t(b % n);
        off = uint32_t(b / n);
    } else {
        plane = 1;
        k = uint32_t((b - r0) % n);
        off = uint32_t((b - r0) / n) + 1 + r0 / n;
    }
    uint32_t pad = nth_set_bit(m, k);
    // The substituted pad holds no data in this page; its bytes are on the bank's parity pad.
    if (pad == substituted_pad) pad = rec->parity_pad[bank];
    if (pad_offset) *pad_offset = off;
    return bank * dev->total_pads * dev->planes + pad + (plane ? dev->total_pads : 0);
}

// Packets that still fit in the LEB from the address's offset.
static int64_t packet_room(nand_dev* dev, const pellix_log_layout* layout, uint32_t leb, uint32_t offset)
{
    int64_t payload = pellix_leb_payload_bytes(dev, leb);
    int64_t pb = dev->packet_bytes;
    // Signed on purpose: an LEB without a record has payload 0, which makes the area negative and
    // the room 0.
    int64_t area = payload - dev->eb_header_bytes - dev->eb_footer_bytes;
    // With 4096 bytes each for header, footer and packet and a payload of 100000, the area of
    // 91808 holds 22 packets. At offset 12288 two of them are used, leaving 20.
    int64_t room = pb ? (area / pb) * pb - int64_t(offset) + dev->eb_header_bytes : 0;
    if (area < 0 || room < 0) room = 0;
    return layout->packet_bytes ? room / layout->packet_bytes : 0;
}

// Moves to the next LEB unless room for one more packet remains after the move, so the result is a
// place where a packet can start. With room for 20, advancing 19 stays in the LEB, while advancing
// 20 ends at the next LEB's opener offset. When a later next_eb fails, *addr already names the
// last LEB entered.
int pellix_addr_advance_packets(nand_dev* dev, const pellix_log_layout* layout, uint64_t* addr, uint32_t packets)
{
    uint32_t leb = pellix_addr_leb(*addr);
    uint32_t offset = pellix_addr_offset(*addr);
    int64_t left = packets;
    int64_t room = packet_room(dev, layout, leb, offset);
    while (left + 1 > room) {
        if (!dev->log_ops || !dev->log_ops->next_eb) return -ENOTTY;
        uint32_t opener = 0;
        int rc = dev->log_ops->next_eb(dev, &leb, &opener);
        if (rc) return rc;
        offset = opener;
        *addr = pellix_addr_make(leb, offset);
        // The loop condition makes room at most left, so left cannot become negative.
        left -= room;
        room = packet_room(dev, layout, leb, offset);
    }
    *addr = pellix_addr_make(leb, offset + uint32_t(left) * layout->packet_bytes);
    return 0;
}

// Counts set bits from start, with end excluded, and stops at limit. An empty range gives 0.
uint32_t pellix_bitmap_find_run(const uint32_t* bits, uint32_t start, uint32_t end, uint32_t limit)
{
    uint32_t n = 0;
    for (uint32_t i = start; i < end && n < limit; i++, n++)
        if (!(bits[i / 32] & (1u << (i % 32)))) break;
    return n;
}

int pellix_eb_info_init(nand_dev* dev)
{
    if (!dev->num_erase_blocks) return -EINVAL;
    kvkl_state_init(&dev->chan_state, PELLIX_CHAN_STARTING);
    auto* table =
        static_cast<pellix_eb_info*>(kvkl_zalloc(sizeof(pellix_eb_info) * dev->num_erase_blocks, KVKL_TAG_KOBJ));
    if (!table) {
        kvkl_print("%s Failed to allocate EB info table\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        pellix_eb_info_free(dev);
        return -ENOMEM;
    }
    // Blocks start out as if erased an hour ago.
    uint32_t now = uint32_t(time(nullptr)) - 3600;
    for (uint32_t i = 0; i < dev->num_erase_blocks; i++) {
        // All ones stands for no read-retry choice, so this field cannot be left at 0.
        for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) table[i].bank_state[b] = 0xffffffffu;
        table[i].erase_time = now;
    }
    // Set last, so that pellix_eb_info_get does not hand out records that are still being filled.
    dev->eb_info = table;
    return 0;
}

void pellix_eb_info_free(nand_dev* dev)
{
    kvkl_free(dev->eb_info);
    dev->eb_info = nullptr;
}

int varkel_ll_map_user_pages(void* ctx, kvkl_sgl** sgl, void* buffer, uint32_t length)
{
    (void)ctx;
    bool created = false;
    if (!*sgl) {
        uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
        uintptr_t first = start & ~uintptr_t(KVKL_PAGE_SIZE - 1);
        uintptr_t end = start + length;
        // Counts the pages touched, not the length: with 4096-byte pages, 200 bytes starting 4000
        // into a page need 2.
        uint32_t pages = uint32_t((end - first + KVKL_PAGE_SIZE - 1) / KVKL_PAGE_SIZE);
        *sgl = kvkl_sgl_alloc(pages ? pages : 1);
        if (!*sgl) return -ENOMEM;
        created = true;
    }
    int rc = kvkl_sgl_map_buffer(*sgl, buffer, length);
    // A list passed in by the caller stays with the caller when mapping fails.
    if (rc && created) {
        kvkl_sgl_free(*sgl);
        *sgl = nullptr;
    }
    return rc;
}

// Without a list the cursor has no elements and size 0, and the call still returns 0.
int pellix_request_sg_cursor_init(pellix_request* req)
{
    req->cursor.sgl = req->sgl;
    req->cursor.elem = 0;
    req->cursor.byte = 0;
    req->cursor.count = req->sgl ? req->sgl->num_elems : 0;
    req->cursor.size = req->sgl ? req->sgl->size : 0;
    return 0;
}
