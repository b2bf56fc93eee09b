// DMA descriptors, packetizer buffer tables, DMA engines and PCI counters.
#include "driver/channel/dma_desc.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

// Runs are cut at multiples of this value, so the high address word of a descriptor holds for all
// bytes of its run.
constexpr uint64_t FOUR_GIB = 1ull << 32;
// Longest run one descriptor carries; the controller refuses larger ones.
constexpr uint32_t MAX_RUN = 1u << 28;

uint32_t engine_base(const nand_dev* dev, uint32_t direction)
{
    return direction == PELLIX_DMA_READ ? dev->regs.rengine_base : dev->regs.wengine_base;
}

// Sets the bytes left from the element's length and the present offset, so elem and offset must be
// set before the call. Past the last element the result is 0.
void cursor_load_elem(pellix_dma_cursor* cur)
{
    cur->remaining = cur->elem < cur->sgl->num_elems ? cur->sgl->elems[cur->elem].length - cur->offset : 0;
}

// n must not exceed remaining, or the unsigned count wraps. An advance by 0 over an empty element
// still steps to the next one, which is how pellix_dma_queue gets past it.
void cursor_advance(pellix_dma_cursor* cur, uint32_t n)
{
    cur->offset += n;
    cur->remaining -= n;
    cur->handed += n;
    if (cur->remaining == 0 && cur->elem < cur->sgl->num_elems) {
        cur->elem++;
        cur->offset = 0;
        cursor_load_elem(cur);
    }
}

// Whether the submission batch of the request still has members to issue.
bool batch_pending(const pellix_request* req)
{
    // The count is kept on the group's head; a request without a group is its own head.
    const pellix_request* head = req->group ? req->group : req;
    return head->unissued != 0;
}

// The resource class is PELLIX_RES_DMA_WRITE plus the direction, so the read class has to follow
// the write class directly. A descriptor that asks for a completion sets without_completion back
// to 0; pellix_dma_queue tests that streak against PELLIX_DMA_NO_COMPLETION_LIMIT.
void emit_run(pellix_dma_cursor* cur, uint64_t bus, uint32_t len, bool last)
{
    pellix_request* req = cur->req;
    nand_dev* dev = req->channel;
    pellix_request_resource_add(req, PELLIX_RES_DMA_WRITE + cur->direction, 1);
    pellix_dma_descriptor(dev, bus, len, cur->direction, last);
    if (cur->stats) {
        cur->stats->descriptors++;
        cur->stats->without_completion = last ? 0 : cur->stats->without_completion + 1;
    }
}

}  // namespace

// Bit 31 of the length word is the completion flag, so length must stay below 2^31. The serial of
// the direction counts descriptors modulo 2^24: after 0xffffff comes 0. pellix_dma_queue copies it
// into the request as the end of its transfer.
void pellix_dma_descriptor(nand_dev* dev, uint64_t bus, uint32_t length, uint32_t direction, bool last)
{
    uint32_t base = engine_base(dev, direction);
    pellix_hwcmd_push_abs(dev, base + PELLIX_DMA_REG_LENGTH, length | (last ? uint32_t(PELLIX_DMA_LAST) : 0u));
    pellix_hwcmd_push_abs(dev, base + PELLIX_DMA_REG_ADDR_LO, uint32_t(bus));
    pellix_hwcmd_push_abs(dev, base + PELLIX_DMA_REG_ADDR_HI, uint32_t(bus >> 32));
    if (direction == PELLIX_DMA_READ)
        dev->dma_read_serial = (dev->dma_read_serial + 1) & 0xffffff;
    else
        dev->dma_write_serial = (dev->dma_write_serial + 1) & 0xffffff;
}

void pellix_dma_cursor_init(pellix_dma_cursor* cur, pellix_request* req, kvkl_sgl* sgl, uint32_t direction,
                            uint32_t skip)
{
    *cur = pellix_dma_cursor{};
    cur->req = req;
    cur->sgl = sgl;
    cur->direction = direction;
    nand_dev* dev = req ? req->channel : nullptr;
    cur->stats = dev ? &dev->dma_stats[direction & 1] : nullptr;
    if (!sgl) return;
    // The request's offset applies to its own list only; the list of a packetizer buffer is read
    // from its first byte.
    if (req && sgl == req->sgl) skip += req->sgl_offset;
    // With two elements of 4096 bytes, skip 5000 ends at element 1, offset 904, and skip 4096 at
    // element 1, offset 0. A skip past the end leaves elem at num_elems, where pellix_dma_queue
    // finds nothing to queue.
    while (cur->elem < sgl->num_elems && skip >= sgl->elems[cur->elem].length) {
        skip -= sgl->elems[cur->elem].length;
        cur->elem++;
    }
    cur->offset = cur->elem < sgl->num_elems ? skip : 0;
    cursor_load_elem(cur);
}

void pellix_dma_queue(pellix_dma_cursor* cur, uint32_t bytes)
{
    pellix_request* req = cur->req;
    nand_dev* dev = req->channel;
    kvkl_sgl* sgl = cur->sgl;
    uint64_t run_bus = 0;
    uint32_t run_len = 0;
    // Each pass takes one piece and either lengthens the open run or emits that run and opens a
    // new one. The final run is therefore still in hand after the loop, where the completion flag
    // can be decided.
    while (bytes && sgl && cur->elem < sgl->num_elems) {
        const kvkl_sgl_elem* e = &sgl->elems[cur->elem];
        uint32_t take = cur->remaining < bytes ? cur->remaining : bytes;
        uint64_t bus = e->paddr + cur->offset;
        if (!e->paddr || !take) {
            kvkl_print("BAD SGL: state->cur_ptr = %p\n", KVKL_LOG_ERROR, static_cast<const void*>(e));
            kvkl_sgl_dump(sgl, nullptr, "bad dma: ");
            // take is 0 only for an empty element, since bytes is not 0 inside the loop. Without
            // the step to the next element the loop would not end.
            if (!take) {
                cursor_advance(cur, 0);
                continue;
            }
        } else if ((bus | take) & (PELLIX_DMA_ALIGN - 1)) {
            kvkl_print("Unaligned DMA addr 0x%llu len %lx\n", KVKL_LOG_ERROR, static_cast<unsigned long long>(bus),
                       static_cast<unsigned long>(take));
            kvkl_sgl_dump(sgl, nullptr, "unaligned ");
            kvkl_sgl_dump(sgl, nullptr, "bad sgl");
        }
        // A piece that crosses a 4 GiB boundary is two pieces.
        uint64_t boundary = (bus | (FOUR_GIB - 1)) + 1;
        // For bus 0xFFFFF000 and take 0x2000 the boundary is 0x100000000 and take becomes 0x1000;
        // the other 0x1000 bytes are the next pass's piece.
        if (bus + take > boundary) take = uint32_t(boundary - bus);
        // The test of the run's end is needed because two pieces cut at a 4 GiB boundary are
        // adjacent in bus address and would otherwise be joined again.
        bool joins = run_len && bus == run_bus + run_len && ((run_bus + run_len) & (FOUR_GIB - 1)) != 0 &&
                     run_len + take <= MAX_RUN;
        if (joins) {
            run_len += take;
        } else {
            if (run_len) emit_run(cur, run_bus, run_len, false);
            run_bus = bus;
            run_len = take;
        }
        bytes -= take;
        cursor_advance(cur, take);
    }
    if (run_len) {
        pellix_dma_stats* st = cur->stats;
        // A write is never flagged. A read is flagged if the list covered all the bytes asked for
        // and either use_new_io_sched is set, the batch has nothing left to issue, or at least
        // four descriptors in a row went without a completion.
        bool last = cur->direction == PELLIX_DMA_READ && bytes == 0 &&
                    (dev->use_new_io_sched || !batch_pending(req) ||
                     (st && st->without_completion >= PELLIX_DMA_NO_COMPLETION_LIMIT));
        emit_run(cur, run_bus, run_len, last);
    }
    if (cur->direction == PELLIX_DMA_READ)
        req->dma_reads_end = dev->dma_read_serial;
    else
        req->dma_writes_end = dev->dma_write_serial;
}

int pellix_dma_check(const nand_dev* dev, const kvkl_sgl* sgl, uint32_t skip, uint32_t bytes)
{
    const char* name = pellix_dev_name(dev);
    // Summed in 64 bits, so that a large skip plus bytes does not wrap.
    uint64_t end = uint64_t(skip) + bytes;
    uint64_t at = 0;
    for (uint32_t i = 0; sgl && i < sgl->num_elems && at < end; i++) {
        const kvkl_sgl_elem* e = &sgl->elems[i];
        uint64_t next = at + e->length;
        // Elements that end at or before skip are passed over, except empty ones, which are
        // refused there too. Elements from end onwards are not looked at.
        if (next > skip || !e->length) {
            if (!e->paddr || !e->length) {
                kvkl_print("%s: DMA list piece %u has address 0x%llx length %u; request refused\n", KVKL_LOG_ERROR,
                           name, i, static_cast<unsigned long long>(e->paddr), e->length);
                return -EINVAL;
            }
            // from and to bound the part of the element that is transferred. With skip 512, bytes
            // 1024 and a first element of 4096 they are 512 and 1536, so only that part has to be
            // aligned.
            uint64_t from = at < skip ? skip - at : 0;
            uint64_t to = next > end ? end - at : e->length;
            if (((e->paddr + from) | (to - from)) & (PELLIX_DMA_ALIGN - 1)) {
                kvkl_print("%s: DMA list piece %u at 0x%llx length %u is not 8-byte aligned; request refused\n",
                           KVKL_LOG_ERROR, name, i, static_cast<unsigned long long>(e->paddr + from),
                           uint32_t(to - from));
                return -EINVAL;
            }
        }
        at = next;
    }
    // A null list counts as 0 bytes and is refused unless skip and bytes are both 0.
    if (at < end) {
        kvkl_print("%s: DMA list holds %llu bytes, transfer needs %llu; request refused\n", KVKL_LOG_ERROR, name,
                   static_cast<unsigned long long>(at), static_cast<unsigned long long>(end));
        return -EINVAL;
    }
    return 0;
}

int pellix_dma_request_check(pellix_request* req)
{
    switch (req->type) {
    case PELLIX_REQ_APPEND:
    case PELLIX_REQ_READ:
    case PELLIX_REQ_PAGE_PROGRAM:
    case PELLIX_REQ_MASKED_READ: break;
    default: return 0;
    }
    if (req->data_format == PELLIX_FMT_ZEROS || !req->sgl) return 0;
    // The offset is cut to the list's size so that the subtraction below cannot wrap.
    uint32_t off = req->sgl_offset < req->sgl->size ? req->sgl_offset : req->sgl->size;
    return pellix_dma_check(req->channel, req->sgl, off, req->sgl->size - off);
}

// ---------------------------------------------------------------------------
// Packetizer buffer tables

void pellix_ioc_dma_free(pellix_ioc_table* table)
{
    // Goes over the full array, not just table->slots, and clears what it frees. It can thus undo
    // a half-built table and be called again on the same one, as the failure path of
    // pellix_ioc_tables_create does.
    for (uint32_t i = 0; i < PELLIX_IOC_MAX_SLOTS; i++) {
        if (table->sgl[i]) kvkl_sgl_free(table->sgl[i]);
        if (table->buffer[i]) kvkl_free_tag(table->buffer[i], KVKL_TAG_KOBJ);
        table->sgl[i] = nullptr;
        table->buffer[i] = nullptr;
        table->bits[i] = 0;
    }
    table->slots = 0;
    table->filling = -1;
}

int pellix_ioc_dma_init(nand_dev* dev, pellix_ioc_table* table, uint32_t slots, uint32_t buffer_size, const char* name)
{
    std::memset(table, 0, sizeof(*table));
    table->filling = -1;
    table->name = name;
    table->buffer_size = buffer_size;
    if (slots > PELLIX_IOC_MAX_SLOTS) slots = PELLIX_IOC_MAX_SLOTS;
    table->slots = slots;
    // One entry more than the rounded-up page count, for a buffer that starts inside a page: with
    // 4096-byte pages, 18200 bytes need 5 pages when aligned but can touch 6.
    uint32_t pages = (buffer_size + KVKL_PAGE_SIZE - 1) / KVKL_PAGE_SIZE + 1;
    for (uint32_t i = 0; i < slots; i++) {
        table->buffer[i] = kvkl_zalloc(buffer_size ? buffer_size : 8, KVKL_TAG_KOBJ);
        table->sgl[i] = table->buffer[i] ? kvkl_sgl_alloc(pages) : nullptr;
        if (!table->buffer[i] || !table->sgl[i]) {
            kvkl_print("%s: Failed to allocate IOC buffer\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
            pellix_ioc_dma_free(table);
            return -ENOMEM;
        }
        if (kvkl_sgl_map_buffer(table->sgl[i], table->buffer[i], buffer_size)) {
            kvkl_print("%s: Failed to map IOC DMA map\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
            pellix_ioc_dma_free(table);
            return -ENOMEM;
        }
    }
    return 0;
}

int32_t pellix_ioc_take(pellix_ioc_table* table)
{
    // fetch_or returns the bits from before, so of several callers racing for a slot only the one
    // that saw the bit clear gets it. For the others the operation changes nothing.
    for (uint32_t i = 0; i < table->slots; i++)
        if (!(std::atomic_ref<uint32_t>(table->bits[i]).fetch_or(PELLIX_IOC_IN_USE) & PELLIX_IOC_IN_USE))
            return int32_t(i);
    return -1;
}

void pellix_ioc_dma_map(pellix_request* req, pellix_ioc_table* table, int32_t slot, uint32_t bytes)
{
    if (slot < 0 || uint32_t(slot) >= table->slots) return;
    if (bytes > table->buffer_size) bytes = table->buffer_size;
    pellix_dma_cursor* cur = &table->cursor[slot];
    pellix_dma_cursor_init(cur, req, table->sgl[slot], PELLIX_DMA_WRITE, 0);
    std::atomic_ref<uint32_t>(table->bits[slot]).fetch_or(PELLIX_IOC_MAPPED);
    pellix_dma_queue(cur, bytes);
}

int pellix_ioc_tables_create(nand_dev* dev)
{
    auto* t = static_cast<pellix_ioc_table*>(kvkl_zalloc(sizeof(pellix_ioc_table) * PELLIX_IOC_TABLES, KVKL_TAG_KOBJ));
    if (!t) {
        kvkl_print("%s: Failed to allocate IOC buffer\n", KVKL_LOG_ERROR, pellix_dev_name(dev));
        return -ENOMEM;
    }
    // The log publishes eb_header_bytes only at attach, after the channel has
    // started: size the buffers for the opener area its chunk size gives.
    uint32_t opener = dev->eb_header_bytes;
    // The larger of the two sizes is used; word_bytes stands in when neither is known. The
    // rounding to 8 bytes below keeps the buffer a multiple of PELLIX_DMA_ALIGN.
    if (dev->ecc_chunk_size) opener = std::max(opener, pellix_opener_area_bytes(dev->ecc_chunk_size));
    if (!opener) opener = dev->word_bytes;
    opener = (opener + 7) & ~7u;
    // 15 percent of the page size plus nearly 8 KiB, as a multiple of 8: a page_size of 16384
    // gives 2457 + 8191 = 10648 bytes.
    uint32_t index = 8 * ((15 * dev->page_size / 100 + 8191) / 8);
    int rc = pellix_ioc_dma_init(dev, &t[0], PELLIX_IOC_OPENER_SLOTS, opener, "opener");
    if (!rc) rc = pellix_ioc_dma_init(dev, &t[1], PELLIX_IOC_FOOTER_SLOTS, PELLIX_IOC_FOOTER_BYTES, "footer");
    if (!rc) rc = pellix_ioc_dma_init(dev, &t[2], PELLIX_IOC_INDEX_SLOTS, index, "index");
    if (rc) {
        for (uint32_t i = 0; i < PELLIX_IOC_TABLES; i++) pellix_ioc_dma_free(&t[i]);
        kvkl_free_tag(t, KVKL_TAG_KOBJ);
        return rc;
    }
    // Published only once all three tables are built, so pellix_ioc_table_get returns either null
    // or a complete table.
    dev->ioc_tables = t;
    return 0;
}

void pellix_ioc_tables_destroy(nand_dev* dev)
{
    if (!dev->ioc_tables) return;
    for (uint32_t i = 0; i < PELLIX_IOC_TABLES; i++) pellix_ioc_dma_free(&dev->ioc_tables[i]);
    kvkl_free_tag(dev->ioc_tables, KVKL_TAG_KOBJ);
    dev->ioc_tables = nullptr;
}

pellix_ioc_table* pellix_ioc_table_get(nand_dev* dev, int table)
{
    if (!dev->ioc_tables || table < 0 || table >= int(PELLIX_IOC_TABLES)) return nullptr;
    return &dev->ioc_tables[table];
}

bool pellix_ioc_slot_release(nand_dev* dev, int table, int32_t slot)
{
    pellix_ioc_table* t = pellix_ioc_table_get(dev, table);
    if (!t || slot < 0 || uint32_t(slot) >= t->slots) return false;
    std::atomic_ref<uint32_t> bits(t->bits[slot]);
    // A slot that is not in use is left alone and reported as false, so a second release of the
    // same slot has no effect while nobody has taken it again.
    if (!(bits.load() & PELLIX_IOC_IN_USE)) return false;
    bits.fetch_and(~(PELLIX_IOC_IN_USE | PELLIX_IOC_MAPPED));
    return true;
}

// ---------------------------------------------------------------------------
// PCI status counters

void pellix_pci_counters_snapshot(nand_dev* dev, pellix_pci_sample* out)
{
    out->time_us = kvkl_time_us();
    for (uint32_t i = 0; i < PELLIX_PCI_COUNTERS; i++)
        out->counters[i] = pellix_reg_read(dev, PELLIX_REG_PCI_COUNTERS + 4 * i);
}
