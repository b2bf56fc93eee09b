/*
 * Walks a log's chain of erase blocks in units of packets and relates packets to flash pages.
 * Advancing a position follows the next links in log->ebs and counts off each block's packet
 * capacity, while the order builder flattens the same chain into two lookup arrays held by the
 * log. The page helpers turn a packet into a byte offset, round it down to its page and convert
 * that back to a packet index, from which a masked page read is set up.
 */
#include "driver/log/vkl_position.h"

#include <cerrno>
#include <cstring>

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_log.h"
#include "driver/platform/services/kvkl_mem.h"

uint32_t vkl_log_eb_packets(vkl_log* log, uint16_t eb)
{
    const vkl_log_geometry& g = log->geometry;
    return vkl_packets_in_eb(pellix_leb_payload_bytes(log->dev, eb), g.opener_bytes, g.closer_bytes, g.packet_bytes);
}

uint64_t vkl_log_addr_advance(vkl_log* log, uint64_t a, uint64_t n)
{
    uint16_t e;
    uint32_t p;
    if (!vkl_log_position_split(log->positions_per_eb, a, &e, &p)) return a;
    uint32_t cap = vkl_log_eb_packets(log, e);
    if (p + n < cap) return a + n;
    // What is left of n after this block's remaining packets is an index into the next block. With
    // cap 100, p 90 and n 25, r is 15. A position at or past cap uses up nothing here.
    uint64_t r = n - (cap > p ? cap - p : 0);
    for (;;) {
        nand_dev* dev = log->dev;
        // The block number is checked against the device before it indexes log->ebs.
        if (!dev || vkl_log_of(dev) != log || e >= dev->num_erase_blocks) return VKL_LOG_POS_INVALID;
        uint16_t next = log->ebs[e].next;
        if (next == VKL_EB_NONE) return VKL_LOG_POS_INVALID;
        e = next;
        cap = vkl_log_eb_packets(log, e);
        if (r < cap) return vkl_log_position(log->positions_per_eb, e, static_cast<uint32_t>(r));
        // A block too small for the remainder is skipped whole.
        r -= cap;
    }
}

int vkl_log_build_eb_order(vkl_log* log)
{
    // One entry more than there are erase blocks. Arrays from an earlier call are reused and
    // refilled, not allocated again.
    const uint32_t n = log->dev->num_erase_blocks + 1;
    if (!log->chain_order) log->chain_order = static_cast<uint16_t*>(kvkl_malloc(n * sizeof(uint16_t), KVKL_TAG_VALUE));
    if (!log->chain_ebs) log->chain_ebs = static_cast<uint16_t*>(kvkl_malloc(n * sizeof(uint16_t), KVKL_TAG_VALUE));
    if (!log->chain_order || !log->chain_ebs) {
        kvkl_free(log->chain_order);
        kvkl_free(log->chain_ebs);
        log->chain_order = log->chain_ebs = nullptr;
        return -ENOMEM;
    }
    std::memset(log->chain_order, 0xFF, n * sizeof(uint16_t));
    std::memset(log->chain_ebs, 0xFF, n * sizeof(uint16_t));
    uint16_t e = log->head_eb;
    // A chain 5, 2, 7 gives chain_order[5] = 0, [2] = 1, [7] = 2 and chain_ebs = 5, 2, 7. The
    // chain_len bound also ends the walk if the links form a loop.
    for (uint32_t i = 0; i < log->chain_len && e != VKL_EB_NONE && e < n - 1; i++) {
        log->chain_order[e] = static_cast<uint16_t>(i);
        log->chain_ebs[i] = e;
        e = log->ebs[e].next;
    }
    return 0;
}

namespace {

// Start offset in the EB's payload of the page holding byte O + p x P + x.
uint32_t page_start(vkl_log* log, uint16_t eb, uint32_t packet, uint32_t extra, uint32_t* page)
{
    const vkl_log_geometry& g = log->geometry;
    uint64_t at = g.opener_bytes + static_cast<uint64_t>(packet) * g.packet_bytes + extra;
    pellix_page_pos pos{};
    pellix_addr_to_page(log->dev, pellix_addr_make(eb, static_cast<uint32_t>(at)), &pos);
    *page = pos.page;
    return pellix_page_start_offset(log->dev, eb, pos.page);
}

}  // namespace

uint32_t vkl_log_packets_before(vkl_log* log, uint16_t eb, uint32_t packet, uint32_t extra)
{
    uint32_t page;
    uint32_t start = page_start(log, eb, packet, extra, &page);
    const vkl_log_geometry& g = log->geometry;
    // Page 0's payload begins after the opener area.
    if (start < g.opener_bytes) start = g.opener_bytes;
    // The division rounds down, so a packet that straddles the page start is the one returned.
    // With a 64-byte opener, 520-byte packets and a page at 4096, 4032 / 520 gives packet 7, which
    // began on the page before.
    return (start - g.opener_bytes) / g.packet_bytes;
}

int vkl_log_packet_read_setup(vkl_log* log, pellix_request* req, uint16_t eb, uint32_t packet, uint32_t extra,
                              void* mask)
{
    uint32_t page;
    uint32_t start = page_start(log, eb, packet, extra, &page);
    const vkl_log_geometry& g = log->geometry;
    req->addr = pellix_addr_make(eb, start);
    req->type = PELLIX_REQ_MASKED_READ;
    req->data_format = PELLIX_FMT_RAW;
    req->length = 0;
    req->log_layout.eb_header_bytes = g.opener_bytes;
    req->log_layout.eb_footer_bytes = g.closer_bytes;
    req->log_layout.packet_data_bytes = g.sector_bytes;
    req->log_layout.packet_bytes = g.packet_bytes;
    req->packet_addr = vkl_log_packets_before(log, eb, packet, extra);
    std::memset(mask, 0, 128);
    // The request keeps only the address of the mask, so the buffer must stay valid for as long as
    // the request uses it.
    req->packet_span = reinterpret_cast<uintptr_t>(mask);
    return 0;
}
