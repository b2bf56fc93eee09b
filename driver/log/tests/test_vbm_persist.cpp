// Persistent bitmap images: the horizon and its cursor, the image request
// and its completion, and the loading at attach with the rescan's helpers:
// an image written and loaded back gives the erase block's bits exactly, and
// an image whose checks fail is not used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "driver/channel/geometry.h"
#include "driver/channel/nand_dev.h"
#include "driver/log/tests/support/log_doubles.h"
#include "driver/log/tests/support/md_fixture.h"
#include "driver/log/vkl_digest.h"
#include "driver/log/vkl_log.h"
#include "driver/log/vkl_mdtree.h"
#include "driver/log/vkl_position.h"
#include "driver/log/vkl_vbm_persist.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_thread.h"

namespace {

struct persist_log : md_log {
    persist_log() : md_log(false, 1ull << 32, 0, true)
    {
        vkl_vbm_persist_init(log());
        log()->map = map;
        for (uint16_t e : chain) kvkl_state_set(&log()->ebs[e].func_state, VKL_LEB_FUNC_CLOSED, 0);
    }
    uint32_t N() { return log()->md.image_sectors; }
    uint64_t seq(uint32_t ordinal) { return log()->ebs[chain_eb(ordinal)].sequence; }
    uint64_t flash(uint32_t ordinal, uint32_t packet)
    {
        const vkl_log_geometry& g = log()->geometry;
        return pellix_addr_make(chain_eb(ordinal), g.opener_bytes + packet * g.packet_bytes);
    }
    std::vector<uint16_t> list()
    {
        std::vector<uint16_t> out;
        for (kvkl_list_entry* l = log()->persist_list.flink; l != &log()->persist_list; l = l->flink)
            out.push_back(static_cast<uint16_t>(
                reinterpret_cast<vkl_log_eb*>(reinterpret_cast<char*>(l) - offsetof(vkl_log_eb, persist_link)) -
                log()->ebs));
        return out;
    }
    void link_chain()
    {
        for (uint16_t e : chain) kvkl_list_insert_tail(&log()->persist_list, &log()->ebs[e].persist_link);
    }
    uint64_t horizon(uint32_t n)
    {
        kvkl_spin_lock(&log()->lock);
        vkl_vbm_persist_horizon(log(), n);
        kvkl_spin_unlock(&log()->lock);
        return log()->persist_horizon;
    }
};

TEST(VbmPersist, TheHorizonSitsHalfWayThroughTheChain)
{
    persist_log m;
    const uint64_t half = (m.log()->packets_per_eb + 1) / 2;
    struct row {
        uint32_t n;
        uint32_t ordinal;
        bool odd;
    } rows[] = {{7, 3, true}, {10, 5, false}, {1, 0, true}, {2, 1, false}, {4, 2, false}, {9, 4, true}};
    for (const row& r : rows) {
        EXPECT_EQ((m.seq(r.ordinal) << 24) | (r.odd ? half : 0), m.horizon(r.n)) << r.n;
        EXPECT_EQ(m.chain_eb(r.ordinal), m.log()->persist.cursor_eb) << r.n;
        EXPECT_EQ(r.ordinal, m.log()->persist.cursor_pos) << r.n;
    }
    // At the append EB the horizon is no later than that EB's persisted key.
    EXPECT_EQ(m.seq(9) << 24, m.horizon(19));
    EXPECT_EQ(m.chain_eb(9), m.log()->persist.cursor_eb);
}

TEST(VbmPersist, RemovingEraseBlocksKeepsTheCursorOnItsOrdinal)
{
    persist_log m;
    m.link_chain();
    m.horizon(9);  // ordinal 4
    ASSERT_EQ(m.chain_eb(4), m.log()->persist.cursor_eb);
    // The cursor's own EB goes: its successor takes its place and ordinal.
    vkl_vbm_persist_remove_eb(m.log(), m.chain_eb(4), 0);
    EXPECT_EQ(m.chain_eb(5), m.log()->persist.cursor_eb);
    EXPECT_EQ(4u, m.log()->persist.cursor_pos);
    ASSERT_EQ(0, vkl_log_unlink_eb(m.log(), m.chain_eb(4)));
    // An older EB goes: the cursor's ordinal drops by one, and the new
    // horizon (8 EBs left: ordinal 4) moves it one on.
    vkl_vbm_persist_remove_eb(m.log(), m.chain_eb(0), 0);
    ASSERT_EQ(0, vkl_log_unlink_eb(m.log(), m.chain_eb(0)));
    EXPECT_EQ(m.chain_eb(6), m.log()->persist.cursor_eb);
    EXPECT_EQ(4u, m.log()->persist.cursor_pos);
    EXPECT_EQ(m.seq(6) << 24, m.log()->persist_horizon);
    const std::vector<uint16_t> left{m.chain_eb(1), m.chain_eb(2), m.chain_eb(3), m.chain_eb(5),
                                     m.chain_eb(6), m.chain_eb(7), m.chain_eb(8), m.chain_eb(9)};
    EXPECT_EQ(left, m.list());
}

// Writes EB e's image through a request as the channel would: the image
// bytes land in the sectors the reads see, at packet `packet` of chain EB
// `at`, and the completion runs.
struct image_writer {
    persist_log& m;
    std::unique_ptr<pellix_request> req = std::make_unique<pellix_request>();
    kvkl_sgl* sgl = kvkl_sgl_alloc(16);
    // From pool, as the log's own records: the header is mapped for DMA.
    vkl_vbm_persist_io& io = *static_cast<vkl_vbm_persist_io*>(kvkl_zalloc(sizeof(vkl_vbm_persist_io), KVKL_TAG_VALUE));
    std::vector<uint8_t> image;

    explicit image_writer(persist_log& mm) : m(mm)
    {
        req->sgl = sgl;
        req->private_data = &io;
    }
    ~image_writer()
    {
        kvkl_sgl_free(sgl);
        kvkl_free(&io);
    }

    void write(uint16_t eb, uint32_t at, uint32_t packet, int status = 0)
    {
        ASSERT_EQ(0, vkl_vbm_persist_write_eb(m.log(), req.get(), eb));
        const uint32_t S = m.log()->geometry.sector_bytes;
        image.assign(static_cast<size_t>(S) * (m.N() - 1), 0xEE);
        ASSERT_EQ(0, kvkl_sgl_copy_out(sgl, 0, image.data(), static_cast<uint32_t>(image.size())));
        for (uint32_t i = 0; i + 1 < m.N(); i++)
            g_log_doubles.sectors[vkl_vbm_image_sector(m.log(), eb) + i].assign(image.begin() + i * S,
                                                                                image.begin() + (i + 1) * S);
        kvkl_spin_lock(&m.log()->inflight.lock);
        vkl_range_tree_insert(&m.log()->inflight, &io.node);
        kvkl_spin_unlock(&m.log()->inflight.lock);
        req->addr = m.flash(at, packet);
        req->status = status;
        vkl_vbm_persist_write_done(req.get(), nullptr);
    }
};

std::vector<uint32_t> eb_bits(vkl_log* log, uint16_t eb)
{
    std::vector<uint32_t> out;
    const uint32_t cap = vkl_log_eb_packets(log, eb);
    for (uint32_t p = 0; p < cap; p++)
        if (vkl_vbm_test(log->vbm, vkl_vbm_bit(log, eb, p))) out.push_back(p);
    return out;
}

TEST(VbmPersist, TheImageRequestCarriesTheHeaderAndTheLiveBitmapPages)
{
    persist_log m;
    vkl_log* log = m.log();
    const uint16_t e = m.chain_eb(2);
    ASSERT_EQ(0, vkl_vbm_mark_range(log, 1, e, 3, 40));
    pellix_append_point_set(m.ch.dev(), m.flash(8, 100));
    image_writer w(m);
    ASSERT_EQ(0, vkl_vbm_persist_write_eb(log, w.req.get(), e));
    const uint32_t S = log->geometry.sector_bytes;
    EXPECT_EQ(PELLIX_REQ_APPEND, w.req->type);
    EXPECT_EQ(PELLIX_FMT_PACKETS, w.req->data_format);
    EXPECT_EQ(VKL_VBM_IMAGE_BASE + e * uint64_t{m.N()}, w.req->addr);
    EXPECT_EQ(S * (m.N() - 1), w.req->length);
    EXPECT_EQ(0xA0, w.req->opcode);
    EXPECT_EQ(0x2040u, pellix_request_flags(w.req.get()) & 0x2040u);
    EXPECT_EQ(vkl_vbm_persist_write_done, w.req->callback);
    EXPECT_EQ(VKL_VBM_IMAGE_BASE + e * uint64_t{m.N()}, w.io.node.start);
    EXPECT_EQ(m.N() - 1, w.io.node.length);
    std::vector<uint8_t> bytes(S * (m.N() - 1));
    ASSERT_EQ(0, kvkl_sgl_copy_out(w.sgl, 0, bytes.data(), static_cast<uint32_t>(bytes.size())));
    const uint64_t key = (m.seq(8) << 24) | 100;
    uint8_t header[16] = {0, 0, static_cast<uint8_t>(e), static_cast<uint8_t>(e >> 8), 0, 0, 0, 0};
    for (int i = 0; i < 8; i++) header[8 + i] = static_cast<uint8_t>(key >> (8 * i));
    EXPECT_EQ(0, std::memcmp(header, bytes.data(), 16));
    EXPECT_TRUE(std::all_of(bytes.begin() + 16, bytes.begin() + S, [](uint8_t b) { return b == 0; }));
    // Bits 3-42 of the EB: words 0 and 1 of its page.
    const auto* words = reinterpret_cast<const uint32_t*>(bytes.data() + S);
    EXPECT_EQ(0xFFFFFFF8u, words[0]);
    EXPECT_EQ(0x7FFu, words[1]);
    EXPECT_EQ(key, log->ebs[e].persist_pending_key);
    EXPECT_EQ(1u, log->ebs[e].persist_inflight);
}

// A trim's note may lie in the log before the bitmap shows the trim (its
// completion clears the bits later); the image reads the live bitmap, so an
// image taken meanwhile must not claim a key beyond the note, or the rescan
// would pass the note over and take the trimmed packets from the image.
TEST(VbmPersist, AnImageTakenWhileATrimIsOnItsWayIsNoNewerThanTheTrim)
{
    persist_log m;
    vkl_log* log = m.log();
    m.link_chain();
    const uint16_t e = m.chain_eb(2);
    auto key_now = [&] {
        uint8_t header[VKL_VBM_HEADER_BYTES];
        kvkl_spin_lock(&log->lock);
        vkl_vbm_persist_header(log, e, header);
        kvkl_spin_unlock(&log->lock);
        uint64_t k = 0;
        for (int i = 0; i < 8; i++) k |= static_cast<uint64_t>(header[8 + i]) << (8 * i);
        EXPECT_EQ(k, log->ebs[e].persist_pending_key);
        return k;
    };
    vkl_vbm_trim_hold first{}, second{};
    pellix_append_point_set(m.ch.dev(), m.flash(8, 100));
    vkl_vbm_persist_trim_begin(log, &first);
    pellix_append_point_set(m.ch.dev(), m.flash(8, 140));
    vkl_vbm_persist_trim_begin(log, &second);
    pellix_append_point_set(m.ch.dev(), m.flash(9, 10));
    EXPECT_EQ((m.seq(8) << 24) | 100, key_now());
    // The older trim done first or last: the oldest still on its way holds.
    vkl_vbm_persist_trim_end(log, &first);
    EXPECT_EQ((m.seq(8) << 24) | 140, key_now());
    vkl_vbm_persist_trim_end(log, &second);
    vkl_vbm_persist_trim_end(log, &second);  // twice: nothing more
    EXPECT_EQ((m.seq(9) << 24) | 10, key_now());
    pellix_append_point_set(m.ch.dev(), m.flash(9, 20));
    vkl_vbm_persist_trim_begin(log, &first);
    vkl_vbm_persist_trim_begin(log, &second);
    vkl_vbm_persist_trim_end(log, &second);
    pellix_append_point_set(m.ch.dev(), m.flash(9, 30));
    EXPECT_EQ((m.seq(9) << 24) | 20, key_now());
    vkl_vbm_persist_trim_end(log, &first);
    EXPECT_TRUE(kvkl_list_empty(&log->trim_holds));

    // The note itself, at the image's key at the latest, still counts over it.
    for (uint16_t x : m.chain) log->ebs[x].persist_key = (m.seq(9) << 24) | 20;
    EXPECT_EQ(1, vkl_vbm_persist_is_newer(log, (m.seq(9) << 24) | 20));
    EXPECT_EQ(0, vkl_vbm_persist_is_newer(log, (m.seq(9) << 24) | 19));
}

TEST(VbmPersist, ImagesWrittenAndLoadedBackReproduceTheBitmapExactly)
{
    persist_log m;
    vkl_log* log = m.log();
    m.link_chain();
    std::mt19937 rng(23);
    // Random runs in EBs 1-4 of the chain, images written into EB 8.
    std::map<uint16_t, std::vector<uint32_t>> want;
    image_writer w(m);
    uint32_t at = 0;
    for (uint32_t o = 1; o <= 4; o++) {
        const uint16_t e = m.chain_eb(o);
        for (int k = 0; k < 30; k++) {
            const uint32_t first = rng() % (m.packets(e) - 50);
            const uint32_t n = 1 + rng() % 40;
            // Runs apart from those already marked (the valid count follows them).
            if (vkl_vbm_find_next_set(log->vbm, vkl_vbm_bit(log, e, first), n) == n) {
                ASSERT_EQ(0, vkl_vbm_mark_range(log, 1, e, first, n));
            }
        }
        want[e] = eb_bits(log, e);
        pellix_append_point_set(m.ch.dev(), m.flash(8, at));
        w.write(e, 8, at);
        at += m.N() - 1;
        EXPECT_EQ(m.flash(8, at - (m.N() - 1)), log->ebs[e].persist_image_addr);
        EXPECT_EQ(0u, log->ebs[e].persist_inflight);
    }
    // The images' packets are valid and mapped under their system sectors.
    EXPECT_EQ(4 * (m.N() - 1), log->ebs[m.chain_eb(8)].valid_packets);
    EXPECT_EQ(4 * (m.N() - 1), vkl_mdtree_mapped_count(m.map));
    // The keys became the persisted keys; the list is in key order.
    EXPECT_EQ((std::vector<uint16_t>{m.chain_eb(0), m.chain_eb(5), m.chain_eb(6), m.chain_eb(7), m.chain_eb(8),
                                     m.chain_eb(1), m.chain_eb(2), m.chain_eb(3), m.chain_eb(4), m.chain_eb(9)}),
              m.list());
    // A new attach: images found from the map, keys read back.
    for (uint16_t e : m.chain) log->ebs[e].persist_key = log->ebs[e].persist_image_addr = 0;
    ASSERT_EQ(0, vkl_vbm_persist_load(log, 0));
    for (uint32_t o = 1; o <= 4; o++) {
        const uint16_t e = m.chain_eb(o);
        EXPECT_EQ(m.flash(8, (o - 1) * (m.N() - 1)), log->ebs[e].persist_image_addr) << o;
        EXPECT_EQ((m.seq(8) << 24) | ((o - 1) * (m.N() - 1)), log->ebs[e].persist_key) << o;
    }
    EXPECT_EQ(VKL_VBM_NO_IMAGE, log->ebs[m.chain_eb(0)].persist_image_addr);
    EXPECT_EQ(m.seq(0) << 24, log->ebs[m.chain_eb(0)].persist_key);
    // The rescan loads each image into its scratch EB: the same bits exactly.
    struct runs_t {
        std::vector<std::pair<uint64_t, uint32_t>> runs;
    } got;
    vkl_vbm_rescan_cursor c;
    const uint16_t scratch = vkl_vbm_rescan_cursor_init(
        &c, log,
        [](void* ctx, uint64_t flash, uint64_t, uint32_t n) {
            static_cast<runs_t*>(ctx)->runs.push_back({flash, n});
            return 0;
        },
        &got);
    ASSERT_EQ(0u, scratch);  // EB 0 holds an LEB-map copy: not the log's
    for (uint32_t o = 1; o <= 4; o++) {
        const uint16_t e = m.chain_eb(o);
        vkl_vbm_clear_eb_pages(log, e);  // what the rescan's reset leaves
        ASSERT_EQ(0, vkl_vbm_rescan_load_eb(&c, e));
        EXPECT_EQ(want[e], eb_bits(log, scratch)) << o;
        got.runs.clear();
        ASSERT_EQ(0, vkl_vbm_rescan_valid_runs(&c, m.flash(o, 0), m.pos(o, 0), m.packets(e)));
        std::vector<uint32_t> from_runs;
        const vkl_log_geometry& g = log->geometry;
        for (auto [flash, n] : got.runs)
            for (uint32_t i = 0; i < n; i++)
                from_runs.push_back((pellix_addr_offset(flash) - g.opener_bytes) / g.packet_bytes + i);
        EXPECT_EQ(want[e], from_runs) << o;
        for (uint32_t p : {want[e].front(), want[e].front() + 100000u % m.packets(e)})
            EXPECT_EQ(std::count(want[e].begin(), want[e].end(), p) != 0, vkl_vbm_rescan_test(&c, m.flash(o, p)) != 0);
    }
    // An EB without an image passes every packet on.
    ASSERT_EQ(0, vkl_vbm_rescan_load_eb(&c, m.chain_eb(5)));
    got.runs.clear();
    ASSERT_EQ(0, vkl_vbm_rescan_valid_runs(&c, m.flash(5, 7), m.pos(5, 7), 9));
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint32_t>>{{m.flash(5, 7), 9}}), got.runs);
    EXPECT_EQ(1, vkl_vbm_rescan_test(&c, m.flash(5, 3)));
    vkl_vbm_rescan_cursor_destroy(&c);
}

TEST(VbmPersist, AnImageWhoseChecksFailIsNotUsed)
{
    struct row {
        const char* what;
        uint32_t at;  // chain ordinal the image is written in
        void (*spoil)(persist_log& m, uint16_t e);
    } rows[] = {
        {"its last sector is missing from the map", 8,
         [](persist_log& m, uint16_t e) {
             ASSERT_EQ(0, vkl_mdtree_update(m.map, {vkl_vbm_image_sector(m.log(), e) + m.N() - 2, 1}, 0, ~0ull, nullptr,
                                            nullptr));
         }},
        {"its EB is not closed", 8,
         [](persist_log& m, uint16_t e) { kvkl_state_set(&m.log()->ebs[e].func_state, VKL_LEB_FUNC_WRITING, 0); }},
        {"its first packet lies in an older EB than the one it describes", 0, [](persist_log&, uint16_t) {}},
        {"its first sector names another EB", 8,
         [](persist_log& m, uint16_t e) { g_log_doubles.sectors[vkl_vbm_image_sector(m.log(), e)][2] ^= 1; }},
        {"its first sector cannot be read", 8,
         [](persist_log& m, uint16_t e) { g_log_doubles.sector_errors.insert(vkl_vbm_image_sector(m.log(), e)); }},
    };
    for (const row& r : rows) {
        persist_log m;
        vkl_log* log = m.log();
        m.link_chain();
        const uint16_t e = m.chain_eb(3);
        ASSERT_EQ(0, vkl_vbm_mark_range(log, 1, e, 10, 10));
        image_writer w(m);
        w.write(e, r.at, 0);
        ASSERT_EQ(m.flash(r.at, 0), log->ebs[e].persist_image_addr);
        r.spoil(m, e);
        ASSERT_EQ(0, vkl_vbm_persist_load(log, 0));
        EXPECT_EQ(VKL_VBM_NO_IMAGE, log->ebs[e].persist_image_addr) << r.what;
        EXPECT_EQ(m.seq(3) << 24, log->ebs[e].persist_key) << r.what;
        // The image's sectors are out of the map.
        EXPECT_TRUE(map_sectors(m.map, vkl_vbm_image_sector(log, e), m.N()).empty()) << r.what;
    }
}

TEST(VbmPersist, LoadingSortsTheListByPersistedKeyKeepingEqualKeysInOrder)
{
    persist_log m;
    vkl_log* log = m.log();
    m.link_chain();
    const uint64_t keys[10] = {50, 20, 90, 20, 10, 70, 20, 5, 90, 60};
    for (uint32_t o = 0; o < 10; o++) log->ebs[m.chain_eb(o)].persist_key = keys[o];
    ASSERT_EQ(0, vkl_vbm_persist_load(log, 1));
    std::vector<uint16_t> want;
    for (uint32_t o : {7, 4, 1, 3, 6, 0, 9, 5, 2, 8}) want.push_back(m.chain_eb(o));
    EXPECT_EQ(want, m.list());
    // A note at the oldest image's own key was appended after that image was
    // taken: it still counts.
    EXPECT_EQ(1, vkl_vbm_persist_is_newer(log, 6));
    EXPECT_EQ(1, vkl_vbm_persist_is_newer(log, 5));
    EXPECT_EQ(0, vkl_vbm_persist_is_newer(log, 4));
}

TEST(VbmPersist, AFailedImageWriteFailsTheLogOnceAndRecordsNothing)
{
    persist_log m;
    vkl_log* log = m.log();
    m.link_chain();
    kvkl_state_set(&log->state, VKL_LOG_RUNNING, 0);
    const uint16_t e = m.chain_eb(3);
    image_writer w(m);
    w.write(e, 8, 0, -EIO);
    EXPECT_EQ(VKL_LOG_UNRECOVERABLE_ERROR, kvkl_state_get(&log->state));
    EXPECT_EQ(VKL_VBM_NO_IMAGE, log->ebs[e].persist_image_addr);
    EXPECT_EQ(m.seq(3) << 24, log->ebs[e].persist_key);
    EXPECT_EQ(0u, vkl_mdtree_mapped_count(m.map));
    EXPECT_EQ(0u, log->ebs[e].persist_inflight);
}

TEST(VbmPersist, AReclaimedEraseBlocksImageIsVoid)
{
    persist_log m;
    vkl_log* log = m.log();
    m.link_chain();
    const uint16_t e = m.chain_eb(3), holder = m.chain_eb(8);
    image_writer w(m);
    w.write(e, 8, 0);
    ASSERT_EQ(m.N() - 1, log->ebs[holder].valid_packets);
    ASSERT_EQ(0, vkl_vbm_persist_reset_eb(log, e));
    EXPECT_EQ(VKL_VBM_NO_IMAGE, log->ebs[e].persist_image_addr);
    EXPECT_EQ(0u, log->ebs[e].persist_key);
    EXPECT_EQ(0u, log->ebs[e].persist_pending_key);
    EXPECT_EQ(0u, vkl_mdtree_mapped_count(m.map));
    // The image's packets went invalid through the map's invalidation.
    EXPECT_EQ(0u, log->ebs[holder].valid_packets);
    // Without the persistent-trim flag nothing happens.
    md_log plain;
    EXPECT_EQ(0, vkl_vbm_persist_reset_eb(plain.log(), plain.chain_eb(3)));
    EXPECT_EQ(0, vkl_vbm_persist_is_newer(plain.log(), 1));
}

TEST(VbmPersist, StartTakesTheChannelsRequestsAndListsTheChainInOrder)
{
    persist_log m;
    vkl_log* log = m.log();
    nand_dev* dev = m.ch.dev();
    ASSERT_EQ(0, pellix_initialize_request_allocator(dev));
    // Free requests of the channel, in its list and its processor caches.
    auto free_requests = [dev] {
        uint64_t n = dev->free_request_count;
        for (uint32_t i = 0; i < kvkl_cpu_count(); i++) n += dev->percpu_pools[i].request_count;
        return n;
    };
    const uint64_t free_before = free_requests();
    ASSERT_EQ(0, vkl_vbm_persist_start(log));
    ASSERT_NE(nullptr, log->persist.io);
    for (uint32_t i = 0; i < VKL_VBM_PERSIST_REQUESTS; i++) EXPECT_NE(nullptr, log->persist.io[i].req);
    EXPECT_EQ(m.chain, m.list());
    EXPECT_EQ((m.seq(5) << 24), log->persist_horizon);  // ten EBs: ordinal 5
    EXPECT_NE(nullptr, log->persist.kick);
    EXPECT_EQ(free_before - VKL_VBM_PERSIST_REQUESTS, free_requests());
    vkl_vbm_persist_free_requests(log);
    EXPECT_EQ(nullptr, log->persist.io);
    EXPECT_EQ(nullptr, log->persist.kick);
    EXPECT_EQ(free_before, free_requests());
    pellix_request_allocator_free(dev);
    // Without the persistent-trim flag there is nothing to start.
    md_log plain;
    EXPECT_EQ(0, vkl_vbm_persist_start(plain.log()));
    EXPECT_EQ(nullptr, plain.log()->persist.io);
}

}  // namespace
