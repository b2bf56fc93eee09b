// Attach recovery on the simulated small card with a log filling most of its
// erase blocks: the unclean rescan (through the closing indexes, and entry by
// entry) beside the time to read only each EB's opener and closing index on
// the same card, and the clean attach (the checkpoint loaded) beside the
// rescan of the same log.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/channel/geometry.h"
#include "driver/channel/tests/support/log_sim.h"
#include "driver/log/vkl_checkpoint.h"
#include "driver/log/vkl_eb.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_recover.h"
#include "driver/log/vkl_vbm.h"
#include "driver/platform/kvkl_mem.h"

namespace {

constexpr uint64_t LBAS = 60000;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct bench_life {
    log_sim& s;
    vkl_mdtree* map = nullptr;
    vkl_recover_target target{};
    explicit bench_life(log_sim& sim) : s(sim)
    {
        s.attach();
        vkl_mdtree_create(&map, &s.log, LBAS, LBAS);
        vkl_mdtree_set_invalidate(map, vkl_bdev_invalidate_packets, nullptr);
        target = {&s.log, map};
        s.dev->attach_state = 2;
    }
    ~bench_life()
    {
        vkl_mdtree_destroy(map);
        s.drop();
    }
};

} // namespace

int main()
{
    log_sim s(16, 1);
    uint64_t packets = 0;
    size_t ebs = 0;
    {
        bench_life l(s);
        vkl_mdtree_init_trees(l.map);
        vkl_vbm_create(&s.log.vbm, uint64_t(s.dev->num_erase_blocks) * s.log.md.bits_per_eb, &s.log);
        kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
        s.advance();
        std::mt19937 rng(3);
        // Fill the card's erase blocks but a few with runs of 1-64 sectors.
        while (s.log.erased_count > 4) {
            uint64_t lba = rng() % (LBAS - 64);
            uint32_t n = 1 + rng() % 64;
            uint64_t at = s.append_data(lba, n, uint32_t(lba));
            uint16_t eb = uint16_t(pellix_addr_leb(at));
            uint32_t p = (pellix_addr_offset(at) - s.log.geometry.opener_bytes) / s.log.geometry.packet_bytes;
            uint32_t k = std::min(n, vkl_log_eb_packets(&s.log, eb) - p);
            vkl_mdtree_add(l.map, {lba, k}, vkl_log_position(s.log.positions_per_eb, eb, p), nullptr, nullptr);
            vkl_vbm_mark_range(&s.log, 1, eb, p, k);
            if (k < n) {
                uint16_t next = s.ebs[eb].next;
                vkl_mdtree_add(l.map, {lba + k, n - k}, vkl_log_position(s.log.positions_per_eb, next, 0), nullptr,
                               nullptr);
                vkl_vbm_mark_range(&s.log, 1, next, 0, n - k);
            }
            packets += n;
        }
        s.sync();
        ebs = s.chain().size();
    }

    // Openers and closing indexes only.
    double headers;
    {
        bench_life l(s);
        std::vector<uint8_t> buf(s.dev->page_size);
        void* index = nullptr;
        auto t0 = std::chrono::steady_clock::now();
        for (uint16_t e : s.chain()) {
            vkl_eb_opener* o = nullptr;
            vkl_eb_opener_read(s.dev, buf.data(), e, &o, 0);
            uint32_t closer = 0;
            vkl_eb_index_read(s.dev, &index, e, &closer, 0);
        }
        headers = seconds_since(t0);
        kvkl_free(index);
    }
    // The unclean rescan of the whole log: entry by entry (fast-rescan
    // level 0) and through the closing indexes (level 1).
    double rescan_at[2] = {};
    for (uint32_t level : {0u, 1u}) {
        s.params.rescan_level = level;
        bench_life l(s);
        auto t0 = std::chrono::steady_clock::now();
        int r = vkl_log_recover(&l.target, VKL_ATTACH_FORCE_RESCAN);
        rescan_at[level] = seconds_since(t0);
        if (r)
            std::printf("rescan at level %u failed: %d\n", level, r);
        if (level == 1) {
            kvkl_state_set(&s.log.state, VKL_LOG_RUNNING, 0);
            vkl_metadata_checkpoint(&l.target);
        }
    }
    const double rescan = rescan_at[1];
    // The clean attach of the checkpoint just written.
    double clean;
    {
        bench_life l(s);
        auto t0 = std::chrono::steady_clock::now();
        int r = vkl_log_recover(&l.target, 0);
        clean = seconds_since(t0);
        if (r || s.dev->attach_state != 4)
            std::printf("clean attach failed: %d (attach state %u)\n", r, s.dev->attach_state);
    }
    std::printf("log: %zu erase blocks, %llu packets written\n", ebs, static_cast<unsigned long long>(packets));
    std::printf("unclean rescan through the closing indexes: %.2f ms; openers and closing indexes only: %.2f ms "
                "(rescan %.1fx)\n",
                rescan * 1e3, headers * 1e3, headers > 0 ? rescan / headers : 0.0);
    std::printf("unclean rescan entry by entry: %.2f ms (%.1fx the indexed rescan)\n", rescan_at[0] * 1e3,
                rescan > 0 ? rescan_at[0] / rescan : 0.0);
    std::printf("clean attach: %.2f ms; rescan: %.2f ms (clean attach %.1fx faster)\n", clean * 1e3, rescan * 1e3,
                clean > 0 ? rescan / clean : 0.0);
    return 0;
}
