/*
 * Stands in for the channel's flush operations with a ring of page records that go from open to
 * requested to completed. Appends pass through advance, which reserves a record for a page and
 * requests its flush once the page is full; flush_step fills up a partly written page to send it
 * the same way. Completions retire records from the oldest on and hand their resources back. One
 * mutex guards the ring and its indexes.
 */
#include "driver/channel/tests/support/flush_double.h"

#include <atomic>
#include <mutex>

#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/worker.h"

namespace {

struct record {
    uint16_t leb, page;
    uint32_t bank, page_bytes, tag, seq;
    bool requested, completed;
    uint32_t res[PELLIX_RES_NCLASSES];
    pellix_flush_record fr;
};

constexpr uint32_t RING = 128;
std::mutex lock;
record ring[RING];
// The indexes run freely and are reduced modulo RING on use; 128 divides 2^32, so the slots stay
// in sequence across a wrap.
uint32_t reserved_i, needed_i, completed_i, sequence;   // [completed, needed) requested, [needed, reserved) open
std::atomic<uint32_t> reservations{0}, shortfalls{0};

// The record is charged the full n even when the request holds less: with 1 held and 2 wanted, the
// record gets 2, the request drops to 0 and a shortfall is counted.
void take(pellix_request* req, record& r, uint32_t cls, uint32_t n)
{
    r.res[cls] += n;
    if (!req)
        return;
    if (req->resources[cls] < n) {
        shortfalls++;
        req->resources[cls] = 0;
    } else {
        req->resources[cls] -= n;
    }
}

void reserve(nand_dev* dev, pellix_request* req, const pellix_page_pos& pos)
{
    std::lock_guard<std::mutex> g(lock);
    record& r = ring[reserved_i % RING];
    r = record{};
    r.leb = pos.leb;
    r.page = pos.page;
    r.bank = pos.page % dev->banks;
    r.page_bytes = pellix_page_payload_bytes(dev, pos.leb, pos.page);
    r.seq = ++sequence;
    take(req, r, PELLIX_RES_FLUSH_PAGES, 1);
    take(req, r, PELLIX_RES_BANK_CMD + r.bank, 2);
    take(req, r, PELLIX_RES_PKT_CMD, 2);
    take(req, r, PELLIX_RES_BANK_PARAM + r.bank, dev->two_plane_mode ? 10 : 5);
    reserved_i++;
    reservations++;
    r.fr.leb = pos.leb;
    r.fr.page = pos.page;
    r.fr.bank = r.bank;
    pellix_bank_program(dev, &r.fr, &pos);
}

bool open_record(pellix_page_pos* pos)
{
    std::lock_guard<std::mutex> g(lock);
    if (needed_i == reserved_i)
        return false;
    const record& r = ring[needed_i % RING];
    pos->leb = r.leb;
    pos->page = r.page;
    return true;
}

void request(nand_dev* dev)
{
    std::lock_guard<std::mutex> g(lock);
    record& r = ring[needed_i % RING];
    // Tags count per bank in 24 bits, so 0 follows 0xffffff.
    dev->bank_tag[r.bank] = (dev->bank_tag[r.bank] + 1) & 0xffffff;
    r.tag = dev->bank_tag[r.bank];
    r.requested = true;
    pellix_hwcmd_push(dev, PELLIX_REG_FLUSH_PAGES, 0x37);
    needed_i++;
}

int advance(nand_dev* dev, uint64_t* addr, pellix_request* req, uint32_t bytes)
{
    while (bytes) {
        pellix_page_pos pos;
        pellix_addr_to_page(dev, *addr, &pos);
        pellix_page_pos open;
        if (!open_record(&open))
            reserve(dev, req, pos);
        uint32_t size = pellix_page_payload_bytes(dev, pos.leb, pos.page);
        uint32_t left = size - pos.offset;
        // With 100 bytes left in the page, 99 only move the address; 100 close the page, and the
        // next is not reserved until more bytes come.
        if (bytes < left) {
            *addr += bytes;
            return 0;
        }
        *addr += left;
        bytes -= left;
        request(dev);
    }
    return 0;
}

void flush_step(nand_dev* dev)
{
    pellix_page_pos pos;
    if (!open_record(&pos))
        return;
    pellix_page_pos at;
    pellix_addr_to_page(dev, dev->append_point, &at);
    uint32_t pad = pellix_page_payload_bytes(dev, at.leb, at.page) - at.offset;
    if (pad)
        pellix_do_issue_packetizer_command(dev, PELLIX_PKT_KIND_FILL, pad, 0, 0, 0, false);
    // The null request is not charged: a record is open and `pad` is just what the page has left,
    // so the loop closes it and ends without reserving.
    advance(dev, &dev->append_point, nullptr, pad);
}

uint32_t flush_sequence(nand_dev*)
{
    std::lock_guard<std::mutex> g(lock);
    return sequence;
}

void complete(nand_dev* dev, uint32_t bank, uint32_t tag)
{
    uint32_t back[PELLIX_RES_NCLASSES] = {};
    bool any = false;
    {
        std::lock_guard<std::mutex> g(lock);
        for (uint32_t i = completed_i; i != needed_i; i++) {
            record& r = ring[i % RING];
            // A tag also completes the earlier ones of its bank: 5 covers 3 and 4.
            if (r.bank == bank && pellix_serial_diff(tag, r.tag, 24) >= 0)
                r.completed = true;
        }
        // A finished page behind an unfinished one keeps its resources until that one completes.
        while (completed_i != needed_i && ring[completed_i % RING].completed) {
            record& r = ring[completed_i % RING];
            for (uint32_t c = 0; c < PELLIX_RES_NCLASSES; c++)
                back[c] += r.res[c];
            completed_i++;
            any = true;
        }
    }
    if (any)
        pellix_resources_return_batch(dev, back);
}

bool pending(nand_dev*, uint32_t seq_end)
{
    std::lock_guard<std::mutex> g(lock);
    // Runs to reserved_i, so a page still open counts as pending.
    for (uint32_t i = completed_i; i != reserved_i; i++)
        if (!ring[i % RING].completed && int32_t(ring[i % RING].seq - seq_end) <= 0)
            return true;
    return false;
}

} // namespace

const pellix_flush_ops test_flush_ops = {
    nullptr, flush_step, nullptr, nullptr, flush_sequence, nullptr, complete, pending, nullptr, nullptr, advance,
};

uint32_t test_flush_reserved() { return reservations; }
uint32_t test_flush_shortfalls() { return shortfalls; }
// Old records may stay in the ring, as reserve clears each slot before use; the bank tags live in
// the device and keep counting.
void test_flush_reset()
{
    std::lock_guard<std::mutex> g(lock);
    reserved_i = needed_i = completed_i = sequence = 0;
    reservations = 0;
    shortfalls = 0;
}
