// Request validation: one validator per request type. Each checks the
// request against the channel's geometry and LEB map, estimates the hardware
// resources the request will need, and sets read_class, bank, done_addr and
// nand_size; reads and appends get their scatter/gather list mapped for DMA
// when the caller has not mapped it.
#include "driver/channel/validate.h"

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/channel/pellix_request.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

// Every refusal of the validators: id, message. Arguments follow the card name.
#define PELLIX_VALIDATE_MESSAGES(X)                                                                   \
    X(READ_BAD_OP, "%s: read has bad op type %s.\n")                                                  \
    X(READ_BAD_SIZE, "%s: read %s failed - bad size (%d)\n")                                          \
    X(READ_BAD_ALIGN, "%s: read %s failed - bad size alignment (%d)\n")                               \
    X(READ_TOO_BIG, "%s: read message failed - bad size %d greater than max %d\n")                    \
    X(READ_UNMAPPED, "%s Read request failed - LEB %d not mapped\n")                                  \
    X(READ_BAD_OFFSET, "%s Read request failed - invalid offset %d\n")                                \
    X(READ_PAST_END, "%s Read request failed - %u bytes at %d+%d pass the end of the erase block\n")  \
    X(READ_RAM, "%s: read failed - size on NAND %d > size of RAM buffers %d\n")                       \
    X(MREAD_UNMAPPED, "%s masked page read request failed - LEB %d not mapped\n")                     \
    X(MREAD_UNALIGNED, "%s: masked page read request failed: read is not page aligned.\n")            \
    X(MREAD_NO_MASK, "%s: masked page read request must specify valid packet mask.\n")                \
    X(APPEND_NO_OPCODE, "%s: APPEND without opcode\n")                                                \
    X(APPEND_TOO_BIG, "%s: Append failed - size %u greater than max %u\n")                            \
    X(APPEND_ZERO, "%s: append message failed - bad size (zero)\n")                                   \
    X(APPEND_BAD_ALIGN, "%s: append %s failed - bad size alignment (%d)\n")                           \
    X(APPEND_NO_POINT, "%s: append %s failed - no append point set\n")                                \
    X(APPEND_RAM, "%s: append failed - size on NAND %d > size of RAM %d buffers\n")                   \
    X(APPEND_MAP, "%s: failed to map append request\n")                                               \
    X(APPEND_NO_PAGE, "%s: append %s failed - channel has no page size\n")                            \
    X(ERASE_UNMAPPED, "%s: attempt to erase unmapped LEB %u\n")                                       \
    X(SAP_UNMAPPED, "%s: SET_APPEND_POINT failed - LEB %d not mapped\n")                              \
    X(SAP_OFFSET, "%s: SET_APPEND_POINT failed - invalid offset %d\n")                                \
    X(SAP_NOT_PAGE, "%s: SET_APPEND_POINT failed -- invalid offset %d -- must be at page boundary\n") \
    X(PP_FORMAT, "%s Page program request failed - packet writes not supported.\n")                   \
    X(PP_UNMAPPED, "%s Write request failed - LEB %d not mapped.\n")                                  \
    X(PP_NOT_PAGE, "%s Page program request failed - address %d+%d not on a page boundary.\n")        \
    X(PP_OUTSIDE, "%s Page program request failed - address %d+%d not inside erase block.\n")         \
    X(PP_END_NOT_PAGE, "%s Page program request failed - end address %d+%d not aligned to a page boundary.\n")

// Each table entry becomes a constant named MSG_ plus its id, so adding a refusal takes one table
// line. The text is a print format: its conversions must match, in order and type, the arguments
// at the call.
#define X(id, text) static constexpr const char MSG_##id[] = text;
PELLIX_VALIDATE_MESSAGES(X)
#undef X

constexpr uint32_t kFooterBufferBytes = 18200;  // closing-record buffer
// A masked read's packet mask is scanned over this many bits, so the caller's mask must have 128
// readable bytes.
constexpr uint32_t kMaskedReadBits = 1024;
// A read carrying any one of these flags keeps the pad choice it came with; take_pad_choice
// returns before touching it.
constexpr uint64_t kReadNoPadChoice = PELLIX_RF_LEBMAP_READ | PELLIX_RF_NO_PAD_CHOICE | PELLIX_RF_RR_REQUEUED;

const char* dev_name(const nand_dev* dev) { return pellix_dev_name(dev); }

// The tests run in this order so that a missing map or an out-of-range LEB is answered before the
// array is indexed. Roles are compared by value: PELLIX_LEB_ROLE_REMOVED and anything numbered
// above it count as unmapped, so a new role's place in the numbering matters.
bool leb_mapped(const nand_dev* dev, uint32_t leb)
{
    const pellix_lebmap* map = dev->lebmap;
    return map && map->lebs && leb < map->blocks && map->lebs[leb].role < PELLIX_LEB_ROLE_REMOVED;
}

// Gates both the header bytes in onflash_size and the extra commands for address wrap. With
// bypass_ecc set, packet data is counted at its plain length.
bool packet_headers(const nand_dev* dev, const pellix_request* req)
{
    return req->data_format == PELLIX_FMT_PACKETS && !dev->bypass_ecc;
}

// On-flash size of L bytes: packets carry an 8-byte header each.
uint64_t onflash_size(const nand_dev* dev, const pellix_request* req, uint64_t len)
{
    // With 512-byte payloads, 4096 bytes make 8 packets and take 4096 + 64 = 4160 bytes. The
    // division rounds down, so a trailing partial packet adds no header. A zero payload size falls
    // back to the plain length instead of dividing by zero.
    uint32_t pdb = req->log_layout.packet_data_bytes;
    if (packet_headers(dev, req) && pdb) return len + 8 * (len / pdb);
    return len;
}

// Whether the low 32 bits of the packet addresses wrap within `packets`.
bool packets_wrap(const pellix_request* req, uint64_t packets)
{
    // The sum is done in 64 bits so the carry stays visible. From low bits 0xFFFFFFFE, 2 packets
    // end exactly at 2^32 and do not count as a wrap; 3 do.
    return (req->packet_addr & 0xFFFFFFFFu) + packets > 0x100000000ull;
}

// Consecutive pages go to the banks in turn: with 4 banks, page 6 is on bank 2. A device with no
// banks yields 0 rather than a division by zero.
uint32_t bank_of(const nand_dev* dev, uint32_t page) { return dev->banks ? page % dev->banks : 0; }

// Room left in the list after the request's offset. An offset at or past the end gives 0, since
// the unsigned subtraction would otherwise turn into a huge size and pass the capacity checks.
uint32_t sgl_bytes(const pellix_request* req)
{
    return req->sgl && req->sgl->size > req->sgl_offset ? req->sgl->size - req->sgl_offset : 0;
}

// Estimates accumulate on whatever the counter already holds and stop at 0xFFFFFFFF. Wrapping
// round would make a very large request look cheap.
void res_add(pellix_request* req, uint32_t cls, uint64_t n)
{
    uint64_t v = uint64_t(req->resources[cls]) + n;
    req->resources[cls] = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v);
}

// Maps the request's list for DMA into its map storage; the descriptor
// count is the number of list elements the window covers.
int dma_map_request(pellix_request* req, uint32_t* descriptors)
{
    static_assert(sizeof(kvkl_sgl_map) <= sizeof(pellix_dma_map_storage));
    if (!req->sgl) return -EINVAL;
    // The map is built inside the request's own storage, so dma_map points into the request and is
    // valid only while the request stays where it is.
    kvkl_sgl_map* map = reinterpret_cast<kvkl_sgl_map*>(&req->dma_map_storage);
    *map = kvkl_sgl_map{};
    uint32_t bytes = req->sgl->size > req->sgl_offset ? req->sgl->size - req->sgl_offset : 0;
    // An empty window skips the mapping call but still succeeds and gets a dma_map.
    int rc = bytes ? kvkl_sgl_map_offset(req->sgl, map, req->sgl_offset, bytes) : 0;
    // Returning before dma_map is set keeps a failed request marked as unmapped, which is what
    // map_read and append_rules test.
    if (rc < 0) return rc;
    req->dma_map = map;
    *descriptors = map->count;
    return 0;
}

// A read's list mapped for DMA unless it is already; 0 or the error.
int map_read(pellix_request* req)
{
    // A list the caller mapped is left alone and does not get PELLIX_RF_READ_MAPPED; the flag
    // marks only a mapping made here, which tells the two cases apart later.
    if (req->dma_map) return 0;
    uint32_t count = 0;
    int rc = dma_map_request(req, &count);
    if (rc < 0) return rc;
    req->flags |= PELLIX_RF_READ_MAPPED;
    return 0;
}

// Valid for lists mapped here and by the caller alike, so it must be called after the mapping
// step; before it, the count is 0.
uint32_t mapped_descriptors(const pellix_request* req)
{
    return req->dma_map ? static_cast<const kvkl_sgl_map*>(req->dma_map)->count : 0;
}

}  // namespace

// Index buffer size of the append path: 8 x floor((floor(15 x page_size / 100) + 8191) / 8).
uint32_t pellix_index_buffer_bytes(const nand_dev* dev)
{
    // For a 16384-byte page: 15 percent is 2457, plus 8191 is 10648, already a multiple of 8. The
    // product is taken in 64 bits so a large page size cannot overflow it.
    return 8 * ((uint32_t(uint64_t(dev->page_size) * 15 / 100) + 8191) / 8);
}

void pellix_read_bank_resources(nand_dev* dev, pellix_request* req, uint32_t bank)
{
    // The mask keeps the index inside the per-bank resource classes, which follow one another from
    // bank 0. It acts as a modulo only while PELLIX_MAX_BANKS is a power of two.
    bank &= PELLIX_MAX_BANKS - 1;
    // Charged once per page touched: one command and 5 parameters with two_plane_mode 0, two
    // commands and 20 parameters with it at 1.
    res_add(req, PELLIX_RES_BANK_CMD + bank, dev->two_plane_mode + 1);
    res_add(req, PELLIX_RES_BANK_PARAM + bank, 15 * dev->two_plane_mode + 5);
    if (dev->eq_capable) {
        res_add(req, PELLIX_RES_BANK_CMD + bank, 1);
        res_add(req, PELLIX_RES_BANK_EQ + bank, PELLIX_EQ_ROWS);
        // Bit 29 of eq_mode decides whether extra parameters are charged at all; bit 30 only picks
        // between 5 and 3 of them.
        if (dev->eq_mode & (1u << 29)) res_add(req, PELLIX_RES_BANK_PARAM + bank, (dev->eq_mode & (1u << 30)) ? 5 : 3);
    }
}

// The result depends on S itself, because a larger append needs more index entries and so leaves
// less room. Callers therefore compare S with the space computed for that same S.
uint64_t pellix_append_block_space(const nand_dev* dev, const pellix_request* req, uint64_t S)
{
    // The packet area of the smallest block: its usable pages at the smallest
    // page size, less opener and footer.
    uint64_t pages = dev->block_num_pages;
    // Mapped-out pages are taken off only when fewer than the block has, which keeps the unsigned
    // count from going below zero.
    if (dev->lwl_map && dev->lwl_mapped_out_pages < pages) pages -= dev->lwl_mapped_out_pages;
    const uint64_t area = pages * dev->min_page_size;
    const uint64_t pkt = req->log_layout.packet_bytes;
    // Two index buffers and two pages for alignment, page skip and pair
    // padding; and the request's own index entries (at most a run entry and
    // a marker per packet, each chunk's 40-byte head), on flash in packets of
    // at most twice their payload.
    uint64_t reserve = uint64_t(req->log_layout.eb_header_bytes) + req->log_layout.eb_footer_bytes +
                       2ull * pellix_index_buffer_bytes(dev) + 2ull * dev->min_page_size;
    // For S = 4160 and 520-byte packets there are 8 packets, so this adds 2 x (128 + 8 + 64) + 520
    // = 920 bytes. The packet count rounds up, and a zero packet size skips the term rather than
    // dividing by it.
    if (pkt) reserve += 2 * (16 * ((S + pkt - 1) / pkt) + 8 + 64) + pkt;
    // When the fixed parts alone fill the block the answer is 0, which makes append_rules refuse
    // any append with data.
    return area > reserve ? area - reserve : 0;
}

// Returns the largest payload, in whole packets, that passes the size limits of append_rules, or 0
// when the packet size or the geometry is not set. The limits are repeated in the lambda below, so
// a change to one place has to be made in the other too.
uint64_t pellix_append_max_length(const nand_dev* dev, const pellix_request* req)
{
    const uint32_t pdb = req->log_layout.packet_data_bytes;
    if (!pdb || !dev->min_page_size || !dev->block_num_pages || !dev->max_append_nand_bytes) return 0;
    // Takes a packet count. Growing n raises both L and S while the block space shrinks, so once a
    // count fails the larger ones fail as well; that is what lets the two loops below stop at the
    // maximum.
    auto fits = [&](uint64_t n) {
        const uint64_t L = n * pdb, S = onflash_size(dev, req, L);
        if ((req->flags & (PELLIX_RF_SKIP_PAGE | PELLIX_RF_MIN_CONTIG)) && L > dev->min_page_size / 2) return false;
        return L <= dev->max_request_bytes && S <= dev->max_append_nand_bytes &&
               S <= pellix_append_block_space(dev, req, S);
    };
    // The block's room shrinks by the index entries as the append grows:
    // start from the room of an empty append, then step to the largest fit.
    uint64_t n = pellix_append_block_space(dev, req, 0) / (onflash_size(dev, req, pdb) + 32);
    while (fits(n + 1)) n++;
    while (n && !fits(n)) n--;
    // The starting guess charges 32 bytes per packet, twice the 16-byte index entry, to land near
    // the answer. If it is too low the first loop climbs; if too high the second one descends. The
    // result is payload bytes, without headers.
    return n * pdb;
}

// Adds the worst-case needs of an append of S on-flash bytes. append_rules passes the real size;
// validate_append_point passes 0 and still gets the charge for index buffers, opener and footer.
int pellix_append_resources(nand_dev* dev, pellix_request* req, uint64_t S)
{
    // Both sizes are divisors below, and a zero bank count would underflow the rounding for r.
    if (!dev->min_page_size || !dev->max_append_nand_bytes || !dev->banks) {
        kvkl_print(MSG_APPEND_NO_PAGE, KVKL_LOG_ERROR, dev_name(dev), pellix_data_format_name(req->data_format));
        return -EINVAL;
    }
    // B also feeds the DMA write estimate, where the shift by 11 with the low bit cleared gives
    // two per started 4096 bytes: 10648 spans 3, so 6 are charged.
    const uint64_t B = pellix_index_buffer_bytes(dev);
    const uint64_t H = 2 * B - dev->word_bytes + dev->packet_bytes + S;
    const uint64_t lwl = dev->lwl_pad_pages;
    const uint64_t slc = dev->slc_mode_feature ? 2ull * dev->banks : 0;
    // Pages to be written, rounded up, with one more once H fills a page. With 16384-byte pages, H
    // = 20000 and no padding or SLC pages, n is 2 + 1 = 3.
    const uint64_t n =
        (H + dev->min_page_size - 1) / dev->min_page_size + (H >= dev->min_page_size ? 1 : 0) + lwl + slc;
    // Pages per bank, rounded up: 3 pages over 4 banks give (3 + 3) >> 2 = 1. The shift equals a
    // division only while banks is 1 << banks_log2. Each bank is then charged for r + 1 pages,
    // here 4 commands.
    const uint64_t r = (n + dev->banks - 1) >> dev->banks_log2;
    res_add(req, PELLIX_RES_FLUSH_PAGES, n + 1);
    res_add(req, PELLIX_RES_PKT_CMD, 2 * n + 3);
    for (uint32_t b = 0; b < dev->banks && b < PELLIX_MAX_BANKS; b++) {
        res_add(req, PELLIX_RES_BANK_CMD + b, 2 * (r + 1));
        res_add(req, PELLIX_RES_BANK_PARAM + b, (dev->two_plane_mode ? 10 : 5) * (r + 1));
    }
    // Zero-fill appends skip this charge. An ordinary append has S at most max_append_nand_bytes,
    // so the quotient is 0, or 1 at the exact limit; page programs are not held to that limit and
    // can add more.
    if (req->data_format != PELLIX_FMT_ZEROS)
        res_add(req, PELLIX_RES_PKT_CMD, 12 + 2 * (S / dev->max_append_nand_bytes) + 2 * (lwl + slc));
    // The opener, footer and index chunks of an erase-block transition go by
    // DMA whatever the request's own data: a zero-fill append crosses erase
    // blocks too.
    res_add(req, PELLIX_RES_DMA_WRITE,
            9 + (kFooterBufferBytes + 4095) / 4096 + (uint64_t(dev->eb_header_bytes) + 4095) / 4096 +
                (((B + 4095) >> 11) & ~uint64_t(1)));
    res_add(req, PELLIX_RES_PKT_CMD, 10);
    return 0;
}

namespace {

// ---- reads ---------------------------------------------------------------------

// The stored pad choice of the erase block for a bank becomes the read's.
void take_pad_choice(nand_dev* dev, pellix_request* req, uint32_t leb, uint32_t bank)
{
    if (req->flags & kReadNoPadChoice) return;
    // The bounds check uses the erase block count, since the info lookup below is by LEB.
    if (!dev->eb_info || leb >= dev->num_erase_blocks) return;
    // The value is loaded once into a local, so the test and the copy see the same choice even if
    // another thread updates the slot. Relaxed order gives no guarantee about other fields.
    uint32_t choice = __atomic_load_n(&pellix_eb_info_get(dev, leb)->bank_state[bank], __ATOMIC_RELAXED);
    // All ones means that no choice is stored; the read then keeps its own pad state and the valid
    // flag is not set for this bank.
    if (choice == 0xFFFFFFFFu) return;
    req->rr_pad[bank] = choice;
    // The LEB is recorded beside the choice, so each bank's entry tells which erase block it came
    // from.
    req->rr_leb[bank] = uint16_t(leb);
    req->flags |= PELLIX_RF_RR_PAD_VALID;
}

// Only the head of a merge chain has a length: any other member returns 0, which validate_read
// refuses as a bad size. A request with no merge_head counts itself alone, even if merge_next is
// set.
uint64_t read_chain_length(const pellix_request* req)
{
    if (req->merge_head && req->merge_head != req) return 0;
    uint64_t len = 0;
    for (const pellix_request* r = req; r; r = r->merge_next) {
        len += r->length;
        if (!req->merge_head) break;
    }
    return len;
}

// Read tail: depacketizer commands, buffer size, the busy slot, DMA mapping.
int read_tail(nand_dev* dev, pellix_request* req, uint64_t L, uint64_t S)
{
    const uint32_t fmt = req->data_format;
    res_add(req, PELLIX_RES_DEPKT_CMD, 3);
    if (fmt == PELLIX_FMT_CHECK_READ) res_add(req, PELLIX_RES_DEPKT_CMD, 1);
    // The division relies on validate_read having refused packet reads with a zero payload size.
    if (packet_headers(dev, req) && packets_wrap(req, L / req->log_layout.packet_data_bytes))
        res_add(req, PELLIX_RES_DEPKT_CMD, 1);
    // L covers the whole merge chain, so the head's list must hold the data of all its members. A
    // check read is exempt, as its list is a single word whatever the length read.
    if (fmt != PELLIX_FMT_CHECK_READ && L > sgl_bytes(req)) {
        kvkl_print(MSG_READ_RAM, KVKL_LOG_ERROR, dev_name(dev), int(L), int(sgl_bytes(req)));
        return -EINVAL;
    }
    res_add(req, PELLIX_RES_NAND_BUSY, 1);
    // The busy slot is counted as issued as well as needed, so the two counters move together.
    req->resources_issued[PELLIX_RES_NAND_BUSY] += 1;
    // Mapping has to come before the next charge, which reads the descriptor count from the map.
    if (int rc = map_read(req)) return rc;
    res_add(req, PELLIX_RES_DMA_READ, mapped_descriptors(req));
    req->nand_size = fmt == PELLIX_FMT_ZEROS ? 0 : uint32_t(S);
    return 0;
}

int validate_read(nand_dev* dev, pellix_request* req)
{
    const uint32_t fmt = req->data_format;
    const char* fname = pellix_data_format_name(fmt);
    const uint32_t pdb = req->log_layout.packet_data_bytes;
    const uint32_t word = dev->word_bytes;
    const uint64_t L = read_chain_length(req);
    if (fmt != PELLIX_FMT_RAW && fmt != PELLIX_FMT_PACKETS && fmt != PELLIX_FMT_ZEROS && fmt != PELLIX_FMT_CHECK_READ) {
        kvkl_print(MSG_READ_BAD_OP, KVKL_LOG_ERROR, dev_name(dev), fname);
        return -EINVAL;
    }
    // The zero test on pdb stands before the division by it. Raw reads may reach 8 x 0xFFFFFF =
    // 134217720 bytes, and packet reads 2048 packets.
    if (L == 0 || (fmt == PELLIX_FMT_RAW && L > 8ull * 0xFFFFFF) ||
        (fmt == PELLIX_FMT_PACKETS && (pdb == 0 || L / pdb > 2048))) {
        kvkl_print(MSG_READ_BAD_SIZE, KVKL_LOG_ERROR, dev_name(dev), fname, int(L));
        return -EINVAL;
    }
    if (word == 0 || L % word || (fmt == PELLIX_FMT_PACKETS && L % pdb)) {
        kvkl_print(MSG_READ_BAD_ALIGN, KVKL_LOG_ERROR, dev_name(dev), fname, int(L));
        return -EINVAL;
    }
    if (L > dev->max_request_bytes) {
        kvkl_print(MSG_READ_TOO_BIG, KVKL_LOG_ERROR, dev_name(dev), int(L), int(dev->max_request_bytes));
        return -EINVAL;
    }
    // A check read must supply a list window of exactly one word; a mismatch is refused without a
    // message.
    if (fmt == PELLIX_FMT_CHECK_READ && sgl_bytes(req) != word) return -EINVAL;
    const uint64_t S = onflash_size(dev, req, L);
    // Zero-fill reads leave before the LEB checks, so their address need not be mapped, and bank
    // and done_addr are not set.
    if (fmt == PELLIX_FMT_ZEROS) {
        req->read_class = PELLIX_READ_CLASS_ZERO;
        return read_tail(dev, req, L, S);
    }
    req->read_class = PELLIX_READ_CLASS_FLASH;
    const uint32_t leb = pellix_addr_leb(req->addr);
    const uint32_t off = pellix_addr_offset(req->addr);
    // An unmapped LEB returns -EIO, while a malformed request returns -EINVAL, so callers can tell
    // the two apart.
    if (!leb_mapped(dev, leb)) {
        kvkl_print(MSG_READ_UNMAPPED, KVKL_LOG_ERROR, dev_name(dev), int(leb));
        return -EIO;
    }
    if (off % word) {
        kvkl_print(MSG_READ_BAD_OFFSET, KVKL_LOG_ERROR, dev_name(dev), int(off));
        return -EINVAL;
    }
    req->done_addr = req->addr;
    pellix_page_pos pos;
    pellix_addr_to_page(dev, req->addr, &pos);
    req->bank = bank_of(dev, pos.page);
    // Charge every bank page the read touches; a read running past the last
    // usable page of the erase block is refused rather than walked forever.
    const uint32_t pages = pellix_leb_usable_pages(dev, leb);
    // With 16384 payload bytes per page, a start offset of 12288 and S = 8192, the first page
    // gives 4096 bytes and the second the rest, so two bank pages are charged.
    uint64_t left = S;
    uint32_t page = pos.page, in_page = pos.offset;
    while (left) {
        if (page >= pages) {
            kvkl_print(MSG_READ_PAST_END, KVKL_LOG_ERROR, dev_name(dev), uint32_t(S), int(leb), int(off));
            return -EINVAL;
        }
        const uint32_t bank = bank_of(dev, page);
        const uint32_t bytes = pellix_page_payload_bytes(dev, leb, page);
        // A page whose payload ends at or before the start offset is passed over without a charge.
        // The test also keeps bytes - in_page from underflowing.
        if (bytes > in_page) {
            pellix_read_bank_resources(dev, req, bank);
            take_pad_choice(dev, req, leb, bank);
            const uint64_t take = bytes - in_page;
            left -= take < left ? take : left;
        }
        page++;
        // Only the first page is entered part way; later ones are read from their start.
        in_page = 0;
    }
    res_add(req, PELLIX_RES_DEPKT_CMD, 1);
    return read_tail(dev, req, L, S);
}

// Counts the edges between selected and skipped runs, lowest bit of each byte first. With bits 4
// to 7 set, the edges are at 4 and 8, giving 2. The scan starts from 0, so a mask beginning with a
// set bit has an edge at bit 0, and a run reaching the last bit has no closing edge.
uint32_t mask_transitions(const uint8_t* mask)
{
    uint32_t changes = 0, prev = 0;
    for (uint32_t i = 0; i < kMaskedReadBits; i++) {
        uint32_t bit = (mask[i / 8] >> (i % 8)) & 1u;
        changes += bit != prev;
        prev = bit;
    }
    return changes;
}

int validate_masked_read(nand_dev* dev, pellix_request* req)
{
    const uint32_t leb = pellix_addr_leb(req->addr);
    if (!leb_mapped(dev, leb)) {
        kvkl_print(MSG_MREAD_UNMAPPED, KVKL_LOG_ERROR, dev_name(dev), int(leb));
        return -EIO;
    }
    pellix_page_pos pos;
    pellix_addr_to_page(dev, req->addr, &pos);
    // A page beyond the usable ones is refused here too, under the same message as an unaligned
    // address.
    if (pos.offset != 0 || pos.page >= pellix_leb_usable_pages(dev, leb)) {
        kvkl_print(MSG_MREAD_UNALIGNED, KVKL_LOG_ERROR, dev_name(dev));
        return -EINVAL;
    }
    // For this request type packet_span carries a pointer to the mask, not a span; the buffer must
    // stay readable during validation.
    const uint8_t* mask = reinterpret_cast<const uint8_t*>(uintptr_t(req->packet_span));
    if (!mask) {
        kvkl_print(MSG_MREAD_NO_MASK, KVKL_LOG_ERROR, dev_name(dev));
        return -EINVAL;
    }
    req->bank = bank_of(dev, pos.page);
    pellix_read_bank_resources(dev, req, req->bank);
    take_pad_choice(dev, req, leb, req->bank);
    if (int rc = map_read(req)) return rc;
    // Two commands are the base and each edge adds two, so one run in the middle of the page costs
    // 2 + 2 x 2 = 6.
    res_add(req, PELLIX_RES_DEPKT_CMD, 2 + 2 * mask_transitions(mask));
    res_add(req, PELLIX_RES_NAND_BUSY, 1);
    req->resources_issued[PELLIX_RES_NAND_BUSY] += 1;
    res_add(req, PELLIX_RES_DMA_READ, mapped_descriptors(req));
    // The whole page payload is counted, however few packets the mask selects.
    req->nand_size = pellix_page_payload_bytes(dev, leb, pos.page);
    req->read_class = PELLIX_READ_CLASS_FLASH;
    return 0;
}

// ---- appends ---------------------------------------------------------------------

int append_rules(nand_dev* dev, pellix_request* req, bool page_program)
{
    const uint32_t fmt = req->data_format;
    const char* fname = pellix_data_format_name(fmt);
    const uint32_t pdb = req->log_layout.packet_data_bytes;
    const uint32_t pkt = req->log_layout.packet_bytes;
    const uint64_t needs_packet = PELLIX_RF_SKIP_PAGE | PELLIX_RF_PAD_START | PELLIX_RF_PAD_END;
    // Formats that count packets need a packet size; raw packets also their on-flash size.
    if (((fmt == PELLIX_FMT_PACKETS || fmt == PELLIX_FMT_RAW_PACKETS || (req->flags & needs_packet)) && !pdb) ||
        (fmt == PELLIX_FMT_RAW_PACKETS && !pkt)) {
        pellix_request_dump(req, "bad pktg:");
        return -EINVAL;
    }
    if (fmt == PELLIX_FMT_PACKETS && !req->opcode) {
        kvkl_print(MSG_APPEND_NO_OPCODE, KVKL_LOG_VERBOSE, dev_name(dev));
        return -EINVAL;
    }
    const uint64_t L = req->length;
    const uint64_t S = onflash_size(dev, req, L);
    if (L > dev->max_request_bytes) {
        kvkl_print(MSG_APPEND_TOO_BIG, KVKL_LOG_ERROR, dev_name(dev), uint32_t(L), dev->max_request_bytes);
        return -EINVAL;
    }
    // With either flag the payload may take at most half of the smallest page: 8192 bytes for a
    // 16384-byte page. pellix_append_max_length applies the same limit.
    if ((req->flags & (PELLIX_RF_SKIP_PAGE | PELLIX_RF_MIN_CONTIG)) && L > dev->min_page_size / 2) {
        kvkl_print(MSG_APPEND_TOO_BIG, KVKL_LOG_ERROR, dev_name(dev), uint32_t(L), dev->min_page_size / 2);
        return -EINVAL;
    }
    if (!page_program && S > dev->max_append_nand_bytes) {
        kvkl_print(MSG_APPEND_TOO_BIG, KVKL_LOG_ERROR, dev_name(dev), uint32_t(S), dev->max_append_nand_bytes);
        return -EINVAL;
    }
    // Larger than a block holds: the append would cross two block ends,
    // which neither its estimate nor the packetizer's split allow for.
    if (!page_program && dev->min_page_size && dev->block_num_pages && S > pellix_append_block_space(dev, req, S)) {
        kvkl_print(MSG_APPEND_TOO_BIG, KVKL_LOG_ERROR, dev_name(dev), uint32_t(S),
                   uint32_t(pellix_append_block_space(dev, req, S)));
        return -EINVAL;
    }
    if (L == 0) {
        kvkl_print(MSG_APPEND_ZERO, KVKL_LOG_ERROR, dev_name(dev));
        return -EINVAL;
    }
    if (!dev->word_bytes || L % dev->word_bytes || (fmt == PELLIX_FMT_PACKETS && L % pdb) ||
        (fmt == PELLIX_FMT_RAW_PACKETS && L % pkt)) {
        kvkl_print(MSG_APPEND_BAD_ALIGN, KVKL_LOG_ERROR, dev_name(dev), fname, int(L));
        return -EINVAL;
    }
    // No append point is reported as -ENOSPC, apart from the -EINVAL of a malformed request.
    if (!page_program && pellix_addr_leb(pellix_append_point(dev)) == PELLIX_LEB_NONE) {
        kvkl_print(MSG_APPEND_NO_POINT, KVKL_LOG_ERROR, dev_name(dev), fname);
        return -ENOSPC;
    }
    // Zero-fill appends carry no data, so they need no list and skip the mapping below as well.
    if (fmt != PELLIX_FMT_ZEROS && L > sgl_bytes(req)) {
        kvkl_print(MSG_APPEND_RAM, KVKL_LOG_ERROR, dev_name(dev), int(L), int(sgl_bytes(req)));
        return -EINVAL;
    }
    // The estimate can still refuse the request, so it runs before the mapping; a failure here
    // leaves nothing newly mapped.
    int rc = pellix_append_resources(dev, req, S);
    if (rc < 0) return rc;
    if (fmt == PELLIX_FMT_PACKETS || fmt == PELLIX_FMT_RAW_PACKETS) res_add(req, PELLIX_RES_DMA_WRITE, 1);
    if (packet_headers(dev, req)) {
        if (packets_wrap(req, L / pdb)) res_add(req, PELLIX_RES_PKT_CMD, 1);
        if (req->flags & PELLIX_RF_LAST_PACKET_SEP) res_add(req, PELLIX_RES_PKT_CMD, 1);
    }
    req->nand_size = uint32_t(S);
    if (fmt != PELLIX_FMT_ZEROS) {
        // As with reads, the flag is set only for a mapping made here, but the descriptors are
        // charged in either case.
        if (!req->dma_map) {
            uint32_t count = 0;
            rc = dma_map_request(req, &count);
            if (rc < 0) {
                kvkl_print(MSG_APPEND_MAP, KVKL_LOG_ERROR, dev_name(dev));
                return rc;
            }
            req->flags |= PELLIX_RF_APPEND_MAPPED;
        }
        res_add(req, PELLIX_RES_DMA_WRITE, mapped_descriptors(req));
    }
    return 0;
}

int validate_append(nand_dev* dev, pellix_request* req) { return append_rules(dev, req, false); }

// Also asked about the end of a page program, which may lie exactly at the end of the erase
// block's payload.
bool at_page_start(nand_dev* dev, uint64_t addr)
{
    pellix_page_pos pos;
    pellix_addr_to_page(dev, addr, &pos);
    return pos.offset == 0;
}

int validate_page_program(nand_dev* dev, pellix_request* req)
{
    const uint32_t leb = pellix_addr_leb(req->addr);
    const uint32_t off = pellix_addr_offset(req->addr);
    if (req->data_format != PELLIX_FMT_RAW && req->data_format != PELLIX_FMT_ZEROS) {
        kvkl_print(MSG_PP_FORMAT, KVKL_LOG_ERROR, dev_name(dev));
        return -EINVAL;
    }
    if (!leb_mapped(dev, leb)) {
        kvkl_print(MSG_PP_UNMAPPED, KVKL_LOG_ERROR, dev_name(dev), int(leb));
        return -EIO;
    }
    if (!at_page_start(dev, req->addr)) {
        kvkl_print(MSG_PP_NOT_PAGE, KVKL_LOG_ERROR, dev_name(dev), int(leb), int(off));
        return -EINVAL;
    }
    // The sum is kept in 64 bits so that a large length cannot wrap back inside the erase block.
    const uint64_t end = uint64_t(off) + req->length;
    if (end > pellix_leb_payload_bytes(dev, leb)) {
        kvkl_print(MSG_PP_OUTSIDE, KVKL_LOG_ERROR, dev_name(dev), int(leb), int(end));
        return -EINVAL;
    }
    // Both ends must sit on page boundaries, so only whole pages are programmed. A zero length
    // passes this test, since end equals start, and is refused later by append_rules.
    if (!at_page_start(dev, pellix_addr_make(leb, uint32_t(end)))) {
        kvkl_print(MSG_PP_END_NOT_PAGE, KVKL_LOG_ERROR, dev_name(dev), int(leb), int(end));
        return -EINVAL;
    }
    return append_rules(dev, req, true);
}

// ---- erase and append points ------------------------------------------------------------

int validate_erase(nand_dev* dev, pellix_request* req)
{
    const uint32_t leb = pellix_addr_leb(req->addr);
    if (!leb_mapped(dev, leb)) {
        kvkl_print(MSG_ERASE_UNMAPPED, KVKL_LOG_ERROR, dev_name(dev), leb);
        return -EINVAL;
    }
    // The charge covers PELLIX_MAX_BANKS banks, not just the device's own count: 2 commands each,
    // with 3 parameters, or 6 when two_plane_mode is 1.
    for (uint32_t b = 0; b < PELLIX_MAX_BANKS; b++) {
        res_add(req, PELLIX_RES_BANK_CMD + b, 2);
        res_add(req, PELLIX_RES_BANK_PARAM + b, 3 * (dev->two_plane_mode + 1));
    }
    req->nand_size = pellix_leb_payload_bytes(dev, leb);
    return 0;
}

int validate_append_point(nand_dev* dev, pellix_request* req)
{
    const uint32_t leb = pellix_addr_leb(req->addr);
    const uint32_t off = pellix_addr_offset(req->addr);
    // PELLIX_LEB_NONE skips the address checks and goes straight to the estimate. It is the same
    // value append_rules takes to mean that no append point is set.
    if (leb != PELLIX_LEB_NONE) {
        if (leb >= dev->num_erase_blocks) return -EINVAL;
        if (!leb_mapped(dev, leb)) {
            kvkl_print(MSG_SAP_UNMAPPED, KVKL_LOG_ERROR, dev_name(dev), int(leb));
            return -EIO;
        }
        // An offset equal to the payload size is accepted by this test, so the point may stand at
        // the very end of a block.
        if (off > pellix_leb_payload_bytes(dev, leb)) {
            kvkl_print(MSG_SAP_OFFSET, KVKL_LOG_ERROR, dev_name(dev), int(off));
            return -EINVAL;
        }
        if (!at_page_start(dev, req->addr)) {
            kvkl_print(MSG_SAP_NOT_PAGE, KVKL_LOG_ERROR, dev_name(dev), int(off));
            return -EINVAL;
        }
    }
    return pellix_append_resources(dev, req, 0);
}

// Barriers and noops pass with the request untouched, so nothing is added to their estimate.
int validate_nothing(nand_dev*, pellix_request*) { return 0; }

}  // namespace

// Indexed by the request type's number, so the order is part of the contract. A missing entry
// would shift the later ones and leave a null pointer in the last slot; types of 10 or more must
// be refused before the lookup.
const pellix_validate_fn pellix_validate_rules[10] = {
    validate_erase,  // 0 erase
    validate_append,  // 1 append
    validate_read,  // 2 read
    validate_append_point,  // 3 set append point
    validate_nothing,  // 4 barrier
    validate_nothing,  // 5 noop
    validate_page_program,  // 6 page program
    validate_append_point,  // 7 advance append point
    validate_append_point,  // 8 close append_point
    validate_masked_read,  // 9 masked_page read
};
