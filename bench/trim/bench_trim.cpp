// 4 KiB trims per second through the block layer (discard bios, the map's
// removal at completion, and on a persistent-trim card a trim note appended
// per trim) beside 4 KiB random writes per second on the same card in the
// same run, for a card with and one without persistent trim. Every trim
// covers sectors the writes mapped, so each persistent trim writes its note.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <random>
#include <vector>

#include "bench/support/io_window.h"
#include "driver/tests/rig/bdev_rig.h"
#include "driver/platform/services/kvkl_mem.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t SS = 512, IO = 4096, SECTORS = IO / SS, DEPTH = 32;

io_window<DEPTH> g_win;

void bio_done(vkl_bio*, uint64_t, int status) { g_win.done(status); }

double pass(bdev_rig* rig, uint8_t cmd, const std::vector<uint64_t>& lbas, void* buffer)
{
    auto t0 = Clock::now();
    for (uint64_t lba : lbas) {
        g_win.take();
        vkl_bio* bio = vkl_bio_alloc(rig->bdev);
        bio->cmd = cmd;
        bio->start_sector = lba;
        bio->offset = lba * SS;
        bio->size = IO;
        bio->callback = bio_done;
        if (cmd == VKL_BIO_WRITE) {
            kvkl_sgl_map_buffer(bio->sgl, buffer, IO);
            vkl_bio_request(bio)->sgl = bio->sgl;
        }
        if (vkl_bio_submit_or_complete(bio) == -ENOSPC) std::fprintf(stderr, "no room\n");
    }
    g_win.drain();
    return double(lbas.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
}

struct figures {
    double writes, trims;
    uint64_t count;
};

bool run(bool persistent, figures* out)
{
    bdev_rig_cfg cfg;
    cfg.pages = 64;
    cfg.persistent_trim = persistent;
    // Well within what the log holds: writes are never paced or kept waiting.
    cfg.capacity = 100000;
    bdev_rig* rig = bdev_rig_create(cfg);
    if (rig->rc) {
        std::fprintf(stderr, "card set-up failed at %s: %d\n", rig->failed_step.c_str(), rig->rc);
        bdev_rig_destroy(rig);
        return false;
    }
    void* buffer = kvkl_zalloc(IO, KVKL_TAG_KOBJ);
    std::memset(buffer, 0x5A, IO);
    // Writes and notes must fit the log beside its runway (no groomer).
    const uint64_t room = rig->log->erased_packets - 8ull * rig->log->packets_per_eb;
    // A quarter of it: persistent trim also writes the bitmap images.
    const uint64_t n = room / (SECTORS + 1) / 4;
    const uint64_t span = rig->log->params.capacity / SECTORS;
    std::mt19937_64 rnd(11);
    std::vector<uint64_t> lbas(n);
    for (auto& l : lbas) l = rnd() % span * SECTORS;
    // Writes and trims take turns in rounds; each round trims what it wrote.
    constexpr int ROUNDS = 4;
    const size_t per = lbas.size() / ROUNDS;
    double t_w = 0, t_t = 0;
    for (int r = 0; r < ROUNDS; r++) {
        std::vector<uint64_t> part(lbas.begin() + long(r * per), lbas.begin() + long((r + 1) * per));
        t_w += double(part.size()) / pass(rig, VKL_BIO_WRITE, part, buffer);
        std::shuffle(part.begin(), part.end(), rnd);
        t_t += double(part.size()) / pass(rig, VKL_BIO_DISCARD, part, buffer);
    }
    out->writes = double(per * ROUNDS) / t_w;
    out->trims = double(per * ROUNDS) / t_t;
    out->count = per * ROUNDS;
    kvkl_free(buffer);
    bdev_rig_destroy(rig);
    return true;
}

}  // namespace

int main()
{
    figures plain{}, persistent{};
    if (!run(false, &plain) || !run(true, &persistent)) return 1;
    std::printf("4 KiB trims, %u in flight: %.0f/s beside 4 KiB random writes %.0f/s (%.2fx) without persistent trim\n",
                DEPTH, plain.trims, plain.writes, plain.trims / plain.writes);
    std::printf(
        "4 KiB trims, %u in flight: %.0f/s beside 4 KiB random writes %.0f/s (%.2fx) with persistent trim (a note "
        "each)\n",
        DEPTH, persistent.trims, persistent.writes, persistent.trims / persistent.writes);
    std::printf("(%llu operations of each kind per card; %llu failed)\n", static_cast<unsigned long long>(plain.count),
                static_cast<unsigned long long>(g_win.errors));
    return g_win.errors ? 1 : 0;
}
