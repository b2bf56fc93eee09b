/*
 * Builds a log over the doubles, with ten chained erase blocks, a validity bitmap and a metadata
 * map, and cross-checks the three. Construction is ordered: the doubles are reset, the pool and
 * tree moves set up, the log made, its openers linked into a chain, and last the bitmap and map
 * are created on it. check_consistency flattens the map through map_sectors, counts references per
 * EB, and compares them with the bitmap runs eb_bits_set counts, the valid counts, the digest
 * histograms and the map's own counter. The first disagreement ends the check.
 */
#include "driver/log/tests/support/md_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

#include "driver/log/vkl_digest.h"
#include "driver/log/tests/support/log_doubles.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_position.h"

md_log::md_log(bool cache, uint64_t lbalimit, uint32_t pages, bool trim) : ch(32)
{
    g_log_doubles.reset();
    // Set ahead of test_log, so that the log is built for this page count; 0 keeps the channel's
    // default.
    if (pages) ch.dev()->block_num_pages = pages;
    vkl_mblk_pool_init();
    vkl_lrbtree_install_moves();
    vkl_log_info p = test_log_params();
    p.cache_format = cache ? 1 : 0;
    p.persistent_trim = trim ? 1 : 0;
    t = std::make_unique<test_log>(ch, p);
    EXPECT_EQ(0, t->init_rc);
    // EBs 0-1 hold the LEB map; EBs 2-11 are a chain of this log.
    t->set_openers("RR0123456789");
    EXPECT_EQ(0, vkl_log_attach_relink(log()));
    // Following the next links from the head puts the EBs in chain order, so the ordinals that
    // pos() takes count from the head.
    for (uint16_t e = log()->head_eb; e != 0xFFFF; e = log()->ebs[e].next) chain.push_back(e);
    EXPECT_EQ(10u, chain.size());
    EXPECT_EQ(0, vkl_vbm_create(&log()->vbm, ch.dev()->num_erase_blocks * log()->md.bits_per_eb, log()));
    EXPECT_EQ(0, vkl_mdtree_create(&map, log(), 1000, lbalimit));
    // EXPECT does not leave the constructor, so a failed creation must not reach the calls below
    // with a null map.
    if (map) {
        EXPECT_EQ(0, vkl_mdtree_init_trees(map));
        vkl_mdtree_set_invalidate(map, vkl_bdev_invalidate_packets, log_doubles_bdev());
    }
}

md_log::~md_log()
{
    // The map was created on the log that t owns, so it has to go first.
    vkl_mdtree_destroy(map);
    t.reset();
}

uint64_t md_log::pos(uint32_t ordinal, uint32_t packet)
{
    return vkl_log_position(log()->positions_per_eb, chain_eb(ordinal), packet);
}

uint32_t md_log::packets(uint16_t eb) { return vkl_log_eb_packets(log(), eb); }

uint32_t eb_bits_set(vkl_log* log, uint16_t eb, bool* stray)
{
    const uint64_t base = vkl_vbm_bit(log, eb, 0);
    const uint32_t cap = vkl_log_eb_packets(log, eb);
    // Alternating set and clear runs through the bitmap's own searches.
    uint32_t n = 0;
    // Both searches return a distance from their start bit, or the length they were given when
    // they find nothing. With bits 2-4 set and cap 10, p moves to 2, the run is 3 and p becomes 5;
    // the next search returns 5, p reaches 10 and the loop ends with n = 3.
    for (uint64_t p = 0; p < cap;) {
        p += vkl_vbm_find_next_set(log->vbm, base + p, cap - p);
        if (p >= cap) break;
        const uint64_t run = vkl_vbm_find_next_clear(log->vbm, base + p, cap - p);
        n += static_cast<uint32_t>(run);
        p += run;
    }
    if (stray)
        *stray = vkl_vbm_find_next_set(log->vbm, base + cap, log->md.bits_per_eb - cap) != log->md.bits_per_eb - cap;
    return n;
}

namespace {
struct collect {
    vkl_log* log;
    std::map<uint64_t, uint64_t>* out;
};
int collect_cb(lrbtree_range* r, void* ctx, uint64_t position, lrbtree_entry_rec*)
{
    auto* c = static_cast<collect*>(ctx);
    // Values below VKL_LOG_POS_FIRST are not packet positions and are repeated unchanged for the
    // whole run. Real positions advance along the chain, since a run may go on in the next EB.
    for (uint64_t i = 0; i < r->length; i++)
        (*c->out)[r->first + i] = position < VKL_LOG_POS_FIRST ? position : vkl_log_addr_advance(c->log, position, i);
    return 0;
}
}  // namespace

std::map<uint64_t, uint64_t> map_sectors(vkl_mdtree* map, uint64_t first, uint64_t length)
{
    std::map<uint64_t, uint64_t> out;
    collect c{map->log, &out};
    const vkl_mdtree_range_callbacks cb{collect_cb, nullptr, nullptr};
    EXPECT_EQ(0, vkl_mdtree_enumerate(map, {first, length}, &cb, &c, 0));
    return out;
}

std::string check_consistency(md_log& m, const std::vector<std::pair<uint64_t, uint64_t>>& zones,
                              std::map<uint64_t, uint64_t>* sectors)
{
    vkl_log* log = m.log();
    const uint32_t n_ebs = m.ch.dev()->num_erase_blocks;
    std::vector<uint32_t> referenced(n_ebs, 0), user(n_ebs, 0);
    std::map<uint64_t, uint64_t> seen;  // position -> sector
    uint64_t mapped = 0;
    std::ostringstream err;
    std::map<uint64_t, uint64_t> all;
    // The zones together must cover the whole mapped space, because the final check uses the map's
    // total. merge keeps the entry already there, so a sector in two zones counts once.
    for (auto [first, len] : zones) all.merge(map_sectors(m.map, first, len));
    if (sectors) *sectors = all;
    {
        for (auto [sector, pos] : all) {
            mapped++;
            // Such a sector counts as mapped but refers to no packet.
            if (pos < VKL_LOG_POS_FIRST) continue;
            uint16_t eb;
            uint32_t packet;
            if (!vkl_log_position_split(log->positions_per_eb, pos, &eb, &packet) || eb >= n_ebs) {
                err << "sector " << sector << " maps to bad position " << pos;
                return err.str();
            }
            if (!seen.emplace(pos, sector).second) {
                err << "packet " << eb << "," << packet << " mapped by sectors " << seen[pos] << " and " << sector;
                return err.str();
            }
            if (!vkl_vbm_test(log->vbm, vkl_vbm_bit(log, eb, packet))) {
                err << "sector " << sector << " maps to invalid packet " << eb << "," << packet;
                return err.str();
            }
            referenced[eb]++;
            // Sectors from 2^48 up still count as references, but carry no digest value and so
            // stay out of the user count.
            if (sector < (1ull << 48)) user[eb]++;
        }
    }
    uint64_t user_total = 0;
    uint64_t log_hist = 0;
    for (uint16_t eb = 0; eb < n_ebs; eb++) {
        bool stray = false;
        const uint32_t bits = eb_bits_set(log, eb, &stray);
        const uint32_t valid = log->ebs[eb].valid_packets;
        // The bitmap, the EB's counter and the map's references are three separate tallies of the
        // same packets.
        if (stray || bits != valid || valid != referenced[eb]) {
            err << "EB " << eb << ": valid " << valid << ", bits " << bits << ", referenced " << referenced[eb]
                << (stray ? ", bits past its packets" : "");
            return err.str();
        }
        if (log->params.cache_format) {
            uint64_t h = 0;
            for (uint64_t v : log->ebs[eb].digest_hist) h += v;
            // Only user data carries digest values.
            if (h != user[eb]) {
                err << "EB " << eb << ": digest histogram holds " << h << " packets, user packets " << user[eb];
                return err.str();
            }
            user_total += user[eb];
        }
    }
    if (log->params.cache_format) {
        for (uint64_t v : log->digest.hist) log_hist += v;
        if (log_hist != user_total) {
            err << "log digest histogram " << log_hist << " vs user packets " << user_total;
            return err.str();
        }
    }
    if (mapped != vkl_mdtree_mapped_count(m.map)) {
        err << "mapped sectors " << mapped << " vs counters " << vkl_mdtree_mapped_count(m.map);
        return err.str();
    }
    return "";
}
