// 4 KiB random writes and reads per second through the block layer (block
// requests, write reservation, append, metadata map, validity bitmap, read
// rounds) on the zero-latency simulated card, beside the card's raw rate for
// the same transfers measured in the same run: bare channel requests (8-packet
// appends at the append point, 8-packet reads at the addresses they went to)
// with the same number in flight. The ratio is what the block layer costs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <random>
#include <vector>

#include "bench/support/io_window.h"
#include "driver/blockdev/tests/support/bdev_rig.h"
#include "driver/channel/geometry.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/log/vkl_eb.h"
#include "driver/platform/kvkl_mem.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t SS = 512, IO = 4096, SECTORS = IO / SS, DEPTH = 32;

io_window<DEPTH> g_win;

double rate(uint64_t n, Clock::time_point t0)
{
    return double(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- through the block layer ----

void bio_done(vkl_bio*, uint64_t, int status) { g_win.done(status); }

double block_pass(bdev_rig* rig, uint8_t cmd, const std::vector<uint64_t>& lbas, void* buffer)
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
        kvkl_sgl_map_buffer(bio->sgl, buffer, IO);
        vkl_bio_request(bio)->sgl = bio->sgl;
        if (vkl_bio_submit_or_complete(bio) == -ENOSPC)
            std::fprintf(stderr, "no room\n");
    }
    g_win.drain();
    return rate(lbas.size(), t0);
}

// ---- bare channel requests ----

// Where each bare append went: {flash address, first sector}.
std::vector<std::pair<uint64_t, uint64_t>> g_raw;
std::mutex g_raw_lock;

void raw_done(pellix_request* req, kvkl_list_entry*)
{
    if (req->type == PELLIX_REQ_APPEND) {
        std::lock_guard<std::mutex> g(g_raw_lock);
        g_raw.emplace_back(req->addr, req->packet_addr);
    }
    g_win.done(req->status);
}

// Appends of `lbas`, or reads of `places` (then `lbas` is ignored).
double raw_pass(bdev_rig* rig, int32_t type, const std::vector<uint64_t>& lbas,
                const std::vector<std::pair<uint64_t, uint64_t>>& places, void* buffer)
{
    const size_t count = type == PELLIX_REQ_READ ? places.size() : lbas.size();
    nand_dev* dev = rig->dev;
    const pellix_log_layout layout = append_layout(dev);
    auto t0 = Clock::now();
    for (size_t i = 0; i < count; i++) {
        g_win.take();
        varkel_ioctx* ctx = pellix_request_get(dev, PELLIX_GET_WAIT);
        pellix_request* req = ctx->request;
        req->type = type;
        req->data_format = PELLIX_FMT_PACKETS;
        req->length = IO;
        req->log_layout = layout;
        req->opcode = 0x90;
        if (type == PELLIX_REQ_READ) {
            req->addr = places[i].first;
            req->packet_addr = places[i].second;
        } else {
            req->packet_addr = lbas[i];
        }
        req->callback = raw_done;
        kvkl_sgl_map_buffer(req->sgl, buffer, IO);
        varkel_make_request(req);
    }
    g_win.drain();
    return rate(count, t0);
}

} // namespace

int main()
{
    bdev_rig_cfg cfg;
    cfg.pages = 64;
    bdev_rig* rig = bdev_rig_create(cfg);
    if (rig->rc) {
        std::fprintf(stderr, "card set-up failed at %s: %d\n", rig->failed_step.c_str(), rig->rc);
        return 1;
    }
    void* buffer = kvkl_zalloc(IO, KVKL_TAG_KOBJ);
    std::memset(buffer, 0x5A, IO);

    // Writes of both kinds must fit the log beside its runway (no groomer).
    const uint64_t room = rig->log->erased_packets - 8ull * rig->log->packets_per_eb;
    const uint64_t n = room / SECTORS / 2;
    const uint64_t span = rig->log->params.capacity / SECTORS;
    std::mt19937_64 rnd(7);
    std::vector<uint64_t> lbas(n);
    size_t read_count = 0;
    for (auto& l : lbas)
        l = rnd() % span * SECTORS;

    // The two kinds take turns in rounds, so that neither meets a fuller
    // log or a warmer cache than the other.
    constexpr int ROUNDS = 4;
    const size_t per = lbas.size() / ROUNDS;
    double t_bw = 0, t_br = 0, t_rw = 0, t_rr = 0;
    for (int r = 0; r < ROUNDS; r++) {
        std::vector<uint64_t> part(lbas.begin() + long(r * per), lbas.begin() + long((r + 1) * per));
        t_bw += double(part.size()) / block_pass(rig, VKL_BIO_WRITE, part, buffer);
        g_raw.clear();
        t_rw += double(part.size()) / raw_pass(rig, PELLIX_REQ_APPEND, part, {}, buffer);
        // Bare reads do not follow the chain: only appends whole in one block.
        std::vector<std::pair<uint64_t, uint64_t>> places;
        for (auto& p : g_raw) {
            const uint32_t eb = pellix_addr_leb(p.first);
            const uint64_t end = pellix_addr_offset(p.first) + uint64_t(SECTORS) * rig->log->geometry.packet_bytes;
            if (end <= vkl_eb_closer_offset(rig->dev, uint16_t(eb)))
                places.push_back(p);
        }
        std::shuffle(places.begin(), places.end(), rnd);
        std::shuffle(part.begin(), part.end(), rnd);
        t_br += double(part.size()) / block_pass(rig, VKL_BIO_READ, part, buffer);
        t_rr += double(places.size()) / raw_pass(rig, PELLIX_REQ_READ, {}, places, buffer);
        read_count += places.size();
    }
    const double bw = double(per * ROUNDS) / t_bw, rw = double(per * ROUNDS) / t_rw;
    const double br = double(per * ROUNDS) / t_br, rr = double(read_count) / t_rr;

    std::printf("4 KiB random writes, %u in flight: block layer %.0f/s, bare channel appends %.0f/s (%.2fx)\n", DEPTH,
                bw, rw, bw / rw);
    std::printf("4 KiB random reads,  %u in flight: block layer %.0f/s, bare channel reads %.0f/s (%.2fx)\n", DEPTH, br,
                rr, br / rr);
    std::printf("(%llu operations each; %llu failed)\n", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(g_win.errors));
    kvkl_free(buffer);
    bdev_rig_destroy(rig);
    return g_win.errors ? 1 : 0;
}
