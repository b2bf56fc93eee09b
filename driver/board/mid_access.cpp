// MID blocks from the EEPROMs (plain bus or SMP mailbox), the per-card cache,
// and the virtual-controller rewrite of the NAND section.
#include <cstring>

#include "driver/board/board_chan.h"
#include "driver/board/card_regs.h"
#include "driver/board/mid.h"
#include "driver/board/pellix_pipeline.h"
#include "driver/board/smp_bus.h"
#include "driver/board/smp_msg.h"
#include "driver/channel/hw_setup.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

pellix_pipeline* pipe_of(nand_dev* dev) { return static_cast<pellix_pipeline*>(dev->pipeline); }

// Cache and mailbox belong to the master pipeline; a pipeline without a master stands for itself.
// The result is null when the device has no pipeline.
pellix_pipeline* master_of(nand_dev* dev)
{
    pellix_pipeline* p = pipe_of(dev);
    return p && p->master ? p->master : p;
}

// Two plain addresses match on the bus address alone, with path and device ignored. A plain and an
// SMP address never match. Two SMP addresses need the same length, the same path bytes up to that
// length and the same device.
bool addr_match(const pellix_mid_addr& a, const pellix_mid_addr& b)
{
    if (!a.via_smp && !b.via_smp) return a.len_or_addr == b.len_or_addr;
    if (!a.via_smp || !b.via_smp || a.len_or_addr != b.len_or_addr || a.len_or_addr > 8) return false;
    return std::memcmp(a.path, b.path, a.len_or_addr) == 0 && a.device == b.device;
}

smp_addr to_smp(const pellix_mid_addr& a)
{
    smp_addr s{};
    // The length is capped at the size of the path array, so the copy cannot read past it.
    s.len = a.len_or_addr > 8 ? 8 : a.len_or_addr;
    std::memcpy(s.bytes, a.path, s.len);
    return s;
}

}  // namespace

void pellix_mid_cache_init(pellix_mid_cache* cache)
{
    kvkl_fast_mutex_init(&cache->lock);
    cache->lock_ready = 1;
    cache->head = nullptr;
}

// Empties the list but leaves the lock usable, so the cache can fill again. Record pointers
// obtained earlier from pellix_mid_read are invalid afterwards. It takes the lock itself, so the
// caller must not hold it.
void pellix_mid_cache_free(pellix_mid_cache* cache)
{
    if (!cache->lock_ready) return;
    kvkl_fast_mutex_lock(&cache->lock);
    while (pellix_mid_record* r = cache->head) {
        cache->head = r->next;
        kvkl_free(r);
    }
    kvkl_fast_mutex_unlock(&cache->lock);
}

void pellix_mid_cache_destroy(pellix_mid_cache* cache)
{
    if (!cache->lock_ready) return;
    // The records must go first, since freeing them takes the lock destroyed next. Clearing
    // lock_ready makes a second destroy do nothing and makes pellix_mid_read return 1.
    pellix_mid_cache_free(cache);
    kvkl_fast_mutex_destroy(&cache->lock);
    cache->lock_ready = 0;
}

int pellix_mid_cache_find(pellix_mid_cache* cache, const pellix_mid_addr* addr, pellix_mid_record** out)
{
    for (pellix_mid_record* r = cache->head; r; r = r->next)
        if (addr_match(r->addr, *addr)) {
            *out = r;
            return 0;
        }
    return 1;
}

// The cache lock is held from the lookup through the EEPROM read to the insertion, so two callers
// asking for the same address cannot both add a record. The record stays owned by the cache; the
// caller must not free it.
int pellix_mid_read(nand_dev* dev, const pellix_mid_addr* addr, pellix_mid_record** out)
{
    pellix_pipeline* mp = master_of(dev);
    if (!mp || !mp->mid_cache.lock_ready) return 1;
    nand_dev* mdev = mp->channels[0] ? mp->channels[0] : dev;
    pellix_mid_cache* cache = &mp->mid_cache;
    kvkl_fast_mutex_lock(&cache->lock);
    int rc = 0;
    if (pellix_mid_cache_find(cache, addr, out) == 0) goto done;
    // The check comes after the lookup, so blocks already cached are still served in lock mode;
    // only a new EEPROM read is refused.
    if (pellix_board_chan_view(mdev).ioctl_lock_count.load(std::memory_order_acquire)) {
        kvkl_print("Cannot read non-cached MID in lock mode.\n", KVKL_LOG_VERBOSE);
        rc = -EINVAL;
        goto done;
    }
    {
        auto* r = static_cast<pellix_mid_record*>(kvkl_zalloc(sizeof(pellix_mid_record), KVKL_TAG_KOBJ));
        if (!r) {
            rc = 1;
            goto done;
        }
        r->addr = *addr;
        int err = addr->via_smp ? pellix_mid_read_smp(dev, addr, r->block)
                                : pellix_mid_read_raw(dev, addr->len_or_addr, r->block);
        // A failed read leaves nothing in the cache, so the next call tries the EEPROM again.
        if (err) {
            kvkl_free(r);
            rc = 1;
            goto done;
        }
        // Blocks in the current format start with the 0x02 marker, so a smaller first byte
        // suggests MID1. When conversion fails, the block is cached as read with converted left at
        // 0, and the call still succeeds.
        if (r->block[0] < 2) {
            uint16_t used = 0;
            if (pellix_mid1_convert(r->block, addr, &used) == 0) {
                r->converted = 1;
                r->header[0] = uint8_t(used);
                r->header[1] = uint8_t(used >> 8);
            }
        }
        r->next = nullptr;
        // The record is linked only once it is complete, and at the tail, so the list keeps the
        // order of reading.
        pellix_mid_record** tail = &cache->head;
        while (*tail) tail = &(*tail)->next;
        *tail = r;
        *out = r;
    }
done:
    kvkl_fast_mutex_unlock(&cache->lock);
    return rc;
}

int pellix_mid_read_raw(nand_dev* dev, uint8_t bus_addr, uint8_t* out)
{
    // For base 0xA0 the pages below are read from 0xA0, 0xA2, 0xA4 and 0xA6. An error on a later
    // page leaves the earlier ones already written to out.
    if (bus_addr == 0) return -EFAULT;
    // Four 256-byte pages at base, base + 2, base + 4 and base + 6.
    for (uint32_t page = 0; page < 4; ++page)
        if (smp_bus_read_256_retry(dev, uint8_t(bus_addr + 2 * page), 0, out + 256 * page)) return -EIO;
    return 0;
}

int pellix_mid_read_smp(nand_dev* dev, const pellix_mid_addr* addr, uint8_t* out)
{
    if (addr->len_or_addr == 0) return -EFAULT;
    pellix_pipeline* mp = master_of(dev);
    smp_addr dst = to_smp(*addr);
    // The device number goes into the top byte of the offset: device 2 reads from 0x02000000.
    // Anything short of a full block counts as an error.
    uint32_t n = smp_mailbox_read(mp, &dst, 7, uint32_t(addr->device) << 24, PELLIX_MID_BYTES, out);
    return n < PELLIX_MID_BYTES ? -EIO : 0;
}

int smp_raw_transfer(nand_dev* dev, uint8_t bus_addr, const uint8_t* data, uint32_t length)
{
    // The lock is held over the whole sequence of pause, write and resume, so other holders of
    // smp_lock cannot use the bus while the mailbox is stopped.
    kvkl_fast_mutex_lock(&smp_lock);
    smp_bus_select(dev);
    pellix_reg_write(dev, SMP_MAILBOX_PAUSE_REG, 0);
    // Bit 31 still set after the pause request means the mailbox is running, so the EEPROM is not
    // touched.
    if (pellix_reg_read(dev, SMP_MAILBOX_PAUSE_REG) & 0x80000000u) {
        kvkl_fast_mutex_unlock(&smp_lock);
        return -1;
    }
    int rc = smp_eeprom_write(dev, bus_addr, data, length);
    uint8_t back = 0;
    smp_bus_read_reg(dev, bus_addr, 0, &back);
    // The mailbox is restarted whether or not the write succeeded.
    pellix_reg_write(dev, SMP_MAILBOX_PAUSE_REG, 1);
    int result = rc == 0 ? int(length) : -EIO;
    // A missing restart is reported only after a good write, and only on cards with the
    // message-board capability; a bus error keeps its own code.
    if (rc == 0 && !(pellix_reg_read(dev, SMP_MAILBOX_PAUSE_REG) & 0x80000000u) &&
        (pellix_reg_read(dev, PELLIX_REG_CAPS) & PELLIX_CAPS_MESSAGE_BOARD))
        result = -ENOENT;
    kvkl_fast_mutex_unlock(&smp_lock);
    return result;
}

// ---------------------------------------------------------------------------
// Virtual controllers

uint64_t pellix_mid_scale_value(nand_dev* dev, uint64_t value, bool to_multiple, uint32_t n)
{
    pellix_pipeline* mp = master_of(dev);
    const uint64_t p = dev->data_pads, q = dev->total_pads, r = dev->parity_pads;
    const bool split = (mp && mp->next) || (mp && mp->mid.virtual_controllers > 1);
    if (split) {
        int64_t d = int64_t(q * n) - int64_t(r);
        if (d <= 0 || p == 0) return 0;
        // Results for the single layout are rounded up to the next hundred: 1234 becomes 1300.
        // Results for the multiple layout are only truncated by the division.
        if (!to_multiple) return ((uint64_t(d) * value) / p + 99) / 100 * 100;
        return (p * value) / uint64_t(d);
    }
    if (n == 0) return 0;
    int64_t d = int64_t(q / n) - int64_t(r);
    // A result of 0 stands for a pad layout that leaves no usable pads or would divide by zero.
    if (d <= 0 || p == 0) return 0;
    if (to_multiple) return (uint64_t(d) * value) / p;
    return ((p * value) / uint64_t(d) + 99) / 100 * 100;
}

namespace {

struct block_writer {
    uint8_t* out;
    uint32_t pos;  // next free byte
    uint32_t sec;  // start of the open section
    // Keeps back the two CRC bytes and the block's closing 0, which may at the latest be the last
    // byte of the block.
    bool ok(uint32_t n) const { return pos + n + 2 <= PELLIX_MID_BYTES - 1; }
    void open(uint8_t type)
    {
        sec = pos;
        out[pos++] = PELLIX_MID_MARKER;
        out[pos++] = type;
        pos += 2;
    }
    void item(uint8_t tag, uint8_t len, const uint8_t* v)
    {
        if (!ok(2u + len)) return;
        out[pos++] = tag;
        out[pos++] = len;
        std::memcpy(out + pos, v, len);
        pos += len;
    }
    void close()
    {
        uint32_t n = pos - (sec + 4);
        uint16_t l = uint16_t(n + 2);
        out[sec + 2] = uint8_t(l);
        out[sec + 3] = uint8_t(l >> 8);
        uint16_t c = pellix_mid_crc16(out + sec + 4, n);
        out[pos++] = uint8_t(c);
        out[pos++] = uint8_t(c >> 8);
    }
};

struct vc_copy {
    nand_dev* dev;
    block_writer* w;
    bool nand;
    bool multiple;
    uint32_t n;
};

// Passed to pellix_mid_walk_items to copy one item into the open section. Sections other than NAND
// go through unchanged.
void copy_item(void* c, uint8_t tag, uint8_t len, const uint8_t* v)
{
    auto* x = static_cast<vc_copy*>(c);
    // The old count is dropped here; the block builder adds a new one for the multiple layout, so
    // a single-layout block ends up without tag 24.
    if (x->nand && tag == 24) return;
    if (x->nand && (tag == 1 || tag == 3 || tag == 23)) {
        uint64_t s = pellix_mid_scale_value(x->dev, pellix_mid_item_number(len, v), x->multiple, x->n);
        // Scaled values are capped at 32 bits and stored as four bytes even if the source item was
        // shorter, so the section can grow.
        uint32_t s32 = s > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(s);
        uint8_t b[4] = {uint8_t(s32), uint8_t(s32 >> 8), uint8_t(s32 >> 16), uint8_t(s32 >> 24)};
        x->w->item(tag, 4, b);
        return;
    }
    x->w->item(tag, len, v);
}

struct vc_probe {
    bool multiple;
};
void probe_item(void* c, uint8_t tag, uint8_t len, const uint8_t* v)
{
    // A missing tag 24, or a value of 0 or 1, counts as the single layout.
    if (tag == 24 && pellix_mid_item_number(len, v) > 1) static_cast<vc_probe*>(c)->multiple = true;
}

}  // namespace

bool pellix_mid_build_vc_block(nand_dev* dev, const uint8_t* src, uint8_t* out, bool multiple, uint32_t n)
{
    std::memset(out, 0xFF, PELLIX_MID_BYTES);
    block_writer w{out, 0, 0};
    bool had_nand = false;
    pellix_mid_section s;
    // A section takes its 4 header bytes plus its length, which already includes the CRC.
    for (uint32_t off = 0; off < PELLIX_MID_BYTES && pellix_mid_section_at(src, off, &s); off += s.length + 4u) {
        // A section needs its header and checksum, and the block its closing
        // 0, before it is opened: a start near the end would write past it.
        if (!w.ok(4)) break;
        const bool nand = s.type == PELLIX_MID_NAND;
        had_nand |= nand;
        w.open(s.type);
        vc_copy c{dev, &w, nand, multiple, n};
        pellix_mid_walk_items(&s, copy_item, &c);
        if (nand && multiple) {
            uint8_t b = uint8_t(n);
            w.item(24, 1, &b);
        }
        w.close();
    }
    out[w.pos] = 0;
    return had_nand;
}

// Walks from the node's own SMP path up through its shorter prefixes: for path 1.2.3 it tries
// 1.2.3, then 1.2, then 1. Prefixes that cannot be read or have no NAND section are passed over.
int pellix_mid_configure_virtual_controller(nand_dev* dev, bool multiple, uint32_t n)
{
    pellix_pipeline* pipe = pipe_of(dev);
    pellix_pipeline* mp = master_of(dev);
    const char* name = pipe ? pipe->name : "kcd??";
    const char* kind = multiple ? "multiple" : "single";
    const char* plural = multiple ? "s" : "";
    kvkl_print("%s: Configuring for %s virtual controller%s.\n", KVKL_LOG_VERBOSE, name, kind, plural);
    if (!mp) return 1;
    const pellix_mid_addr own = mp->smp_nodes[PELLIX_NODE_SMP];
    const uint32_t plen = own.via_smp ? own.len_or_addr : 0;
    if (plen == 0 || plen > 8) {
        kvkl_print("%s: Unable to find address for virtual controller mid rewrite.\n", KVKL_LOG_ERROR, name);
        return 1;
    }
    bool rewritten = false;
    for (uint32_t len = plen; len >= 1; --len) {
        pellix_mid_addr a = own;
        a.len_or_addr = uint8_t(len);
        a.device = 0;
        a.via_smp = 1;
        pellix_mid_record* rec = nullptr;
        if (pellix_mid_read(dev, &a, &rec) != 0 || !rec) continue;
        bool has_nand = false;
        vc_probe pr{false};
        pellix_mid_section s;
        for (uint32_t off = 0; off < PELLIX_MID_BYTES && pellix_mid_section_at(rec->block, off, &s);
             off += s.length + 4u)
            if (s.type == PELLIX_MID_NAND) {
                has_nand = true;
                pellix_mid_walk_items(&s, probe_item, &pr);
            }
        // Only single against multiple is compared, not the controller count.
        if (has_nand && pr.multiple == multiple) {
            kvkl_print("%s: Already configured for %s virtual controller%s.\n", KVKL_LOG_VERBOSE, name, kind, plural);
            return 0;
        }
        uint8_t block[PELLIX_MID_BYTES];
        if (!pellix_mid_build_vc_block(dev, rec->block, block, multiple, n)) continue;
        // Written, then read back and compared: a failed, short or differing
        // write is a failure and this prefix does not count as rewritten.
        smp_addr dst = to_smp(a);
        uint32_t wrote = smp_mailbox_write(mp, &dst, 7, 0, PELLIX_MID_BYTES, block);
        bool ok = wrote == PELLIX_MID_BYTES;
        if (ok) {
            uint8_t back[PELLIX_MID_BYTES];
            // Read through the mailbox directly, because pellix_mid_read would return the old
            // block from the cache.
            ok = pellix_mid_read_smp(dev, &a, back) == 0 && std::memcmp(back, block, PELLIX_MID_BYTES) == 0;
        }
        if (!ok) {
            kvkl_print("%s: Virtual controller MID rewrite failed.\n", KVKL_LOG_ERROR, name);
            continue;
        }
        rewritten = true;
    }
    // One rewritten prefix is enough for success.
    if (!rewritten) return 1;
    // The cache still holds the blocks from before the rewrite, so it is emptied to make later
    // reads fetch the new ones. This has to wait until the loop is done, as rec points into the
    // cache.
    pellix_mid_cache_free(&mp->mid_cache);
    return 0;
}
