// The metadata map's set-up at attach, and the invalidation callback the
// block device installs in every tree of its map.
#include <atomic>
#include <cerrno>

#include "driver/board/board_chan.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/services/kvkl_print.h"

namespace {

using ull = unsigned long long;

// Node fill the estimate assumes: floor((2 x fan-out + 2) / 3).
constexpr uint64_t fill(uint64_t fanout) { return (2 * fanout + 2) / 3; }
// Rounds up, and 0 stays 0, so no runs means no leaves; b must not be 0.
constexpr uint64_t div_up(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The groom engine when `eb` is the EB it grooms, else null. The engine
// publishes its EB under the map's write lock, which every invalidation runs
// under; it keeps its record while an EB is published.
vkl_groom_engine* grooming(vkl_log* log, uint16_t eb)
{
    // The groomer is tested first, so agent_ops is not used on a log without one.
    if (!log->groomer || log->active_eb.load(std::memory_order_acquire) != eb) return nullptr;
    return log->agent_ops->engine(log->groomer);
}

}  // namespace

// Works from sector counts up to tree pages. For a capacity of 1,000,000 with 32-bit keys and no
// settings, leaves filled to 302 give 3312, index nodes filled to 227 give 15 + 1, and with the
// fixed 3 the total is 3331 pages.
void vkl_mdtree_estimate_pages(nand_dev* channel, const vkl_log_info* info, const vkl_mdtree_settings* settings,
                               vkl_mdtree_estimate* e)
{
    *e = {};
    const uint64_t S = info->sector_size ? info->sector_size : 512;
    const uint64_t L = (info->cache_format || info->sparse_format) ? (1ull << 48) : info->capacity;
    // Counts the sectors that fit when each takes S + 8 bytes, 520 for a 512-byte sector. Dividing
    // before multiplying drops the unused tail of each erase block.
    const uint64_t T = vkl_log_nominal_eb_bytes(channel) / (S + 8) * channel->num_erase_blocks;
    const uint64_t K = L <= T ? info->format_param + L : T;
    e->lbalimit = L;
    e->capacity = K;
    // This width serves the page count; the trees get theirs from their own spans when the map is
    // created.
    e->key_bits = (K <= (1ull << 32) && L < (1ull << 32)) ? 32 : 48;
    const uint64_t leaf_fill = fill(e->key_bits == 32 ? 453 : 370);
    const uint64_t index_fill = fill(e->key_bits == 32 ? 340 : 291);
    const uint64_t X = settings ? settings->expected_io_bytes : 0;
    uint64_t runs = K;
    // With 4096 expected bytes and 512-byte sectors, eight sectors share a run. A size below one
    // sector would make X / S zero, so it is caught before the division.
    if (X) runs = X < S ? 0 : K / (X / S);
    uint64_t N = div_up(runs, leaf_fill);
    uint64_t I = 0;
    // Adds one index level per pass until a single node remains; zero or one leaf needs none.
    for (uint64_t n = N; n > 1;) {
        n = div_up(n, index_fill);
        I += n;
    }
    uint64_t P = N + 3 + I;
    const uint64_t cap = settings ? settings->memory_cap_mib : 0;
    if (cap) {
        const uint64_t cap_pages = cap * (1ull << 20) / 4104;
        if (cap_pages < P) {
            // Both counts are scaled by the old P, so P must be recomputed last. An 8 MiB cap
            // allows 2044 pages, turning 3312 leaves and 16 index nodes into 2032 and 9, again
            // 2044 with the 3.
            N = N * cap_pages / P;
            I = I * cap_pages / P;
            P = N + 3 + I;
        }
    }
    e->runs = runs;
    e->leaves = N;
    e->index_nodes = I;
    e->pages = P;
}

int vkl_mdtree_setup(vkl_bdev* bdev, nand_dev* channel, const vkl_log_info* info, vkl_log* log,
                     const vkl_mdtree_settings* settings, vkl_mdtree** out, vkl_mdtree_estimate* estimate)
{
    *out = nullptr;
    vkl_mdtree_estimate e;
    vkl_mdtree_estimate_pages(channel, info, settings, &e);
    // Handed over before anything can fail, so the caller has the figures on error too.
    if (estimate) *estimate = e;
    // The reservation comes before the map is created, so a failure here leaves no map to destroy.
    if (pellix_board_chan_view(channel).preallocate) {
        int rc = vkl_mdcache_reserve(log, 4);
        if (rc == 0) rc = vkl_mdcache_reserve(log, e.index_nodes + 1);
        if (rc == 0) rc = vkl_mdcache_reserve(log, e.leaves + 1);
        if (rc) {
            kvkl_print(
                "%s: Insufficient system memory to initialize or pre-allocate metadata blocks, (%lluMiB) needed\n",
                KVKL_LOG_ERROR, channel->name, static_cast<ull>(e.pages * 4096 >> 20));
            return rc;
        }
    }
    vkl_mdtree* m = nullptr;
    int rc = vkl_mdtree_create(&m, log, e.capacity, e.lbalimit);
    if (rc) {
        kvkl_print("%s: mdtree initialization failed\n", KVKL_LOG_ERROR, channel->name);
        return rc;
    }
    // Installed before the log points at the map, so a user who finds the map through the log also
    // finds the callbacks in place.
    vkl_mdtree_set_invalidate(m, vkl_bdev_invalidate_packets, bdev);
    log->map = m;
    *out = m;
    return 0;
}

// ---- invalidation ------------------------------------------------------------------------------

int vkl_bdev_invalidate_packets(lrbtree* tree, void*, uint64_t first_sector, uint64_t log_position,
                                uint32_t sector_count, void* context)
{
    // The log comes from the tree; the block device passed as context is not used.
    vkl_log* log = tree->log;
    const auto* origin = static_cast<const vkl_update_origin*>(context);
    if (!log || !log->dev) return -EINVAL;
    uint16_t eb;
    uint32_t packet;
    if (!vkl_log_position_split(log->positions_per_eb, log_position, &eb, &packet) || eb >= log->dev->num_erase_blocks)
        return -EINVAL;
    const bool digests = log->params.cache_format;
    uint64_t sector = first_sector;
    uint32_t left = sector_count;
    // Handles one erase block per pass, following the log's order. Ten packets from packet 95 of a
    // 100-packet block become five there and five from packet 0 of the next.
    while (left) {
        const uint32_t cap = vkl_log_eb_packets(log, eb);
        // The bound is fetched anew for each block. A packet at or past it must be refused, or the
        // unsigned cap - packet below would wrap.
        if (packet >= cap) return -EINVAL;
        const uint32_t n = left < cap - packet ? left : cap - packet;
        vkl_log_eb* rec = &log->ebs[eb];
        // The EB being groomed: the engine's lock for the whole piece (before
        // the EB's own), and its slots of these packets are not written.
        vkl_groom_engine* engine = grooming(log, eb);
        kvkl_spinlock* engine_lock = engine ? log->agent_ops->engine_lock(engine) : nullptr;
        // Lock order is engine, then digest, with release in reverse.
        if (engine_lock) kvkl_spin_lock(engine_lock);
        if (digests) kvkl_spin_lock(&rec->digest_lock);
        int rc = vkl_vbm_mark_range(log, 0, eb, packet, n);
        // Sectors from 2^48 up, which include the whole "sys" sub-range, have their packets marked
        // but consume no digest.
        if (rc == 0 && digests && sector < (1ull << 48)) rc = vkl_digest_consume(log, eb, packet, n, origin);
        if (digests) kvkl_spin_unlock(&rec->digest_lock);
        // Runs even if the marking failed, and still under the engine's lock; the error is
        // returned only after both locks are released.
        if (engine) log->agent_ops->drop_slots(engine, packet, n);
        if (engine_lock) kvkl_spin_unlock(engine_lock);
        if (rc) return rc;
        left -= n;
        sector += n;
        // Leaves before asking for a next block, which might not exist when the run ends with this
        // one.
        if (!left) break;
        const vkl_log_chan_ops* ops = log->dev->log_ops;
        if (!ops || !ops->next_eb) return -ENOTTY;
        uint32_t next = eb, opener = 0;
        rc = ops->next_eb(log->dev, &next, &opener);
        if (rc) return rc;
        // Checked at full width, before the cast to 16 bits and the use as an index into ebs.
        if (next >= log->dev->num_erase_blocks) return -EIO;
        eb = static_cast<uint16_t>(next);
        packet = 0;
    }
    return 0;
}
