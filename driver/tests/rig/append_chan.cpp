#include "driver/tests/rig/append_chan.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "driver/channel/append.h"
#include "driver/channel/chan_layers.h"
#include "driver/channel/dma_desc.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/flush.h"
#include "driver/channel/geometry.h"
#include "driver/channel/hwcmd.h"
#include "driver/channel/log_chan_ops.h"
#include "driver/channel/pellix_issue.h"
#include "driver/channel/readpath.h"
#include "driver/channel/validate.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/clock.h"

namespace {

// The log's areas for 512-byte sectors: the opener record (16,584 bytes) in
// whole ECC chunks plus one, the closing index (10,016 bytes) in whole packets.
constexpr uint32_t SECTOR = 512, OPENER_RECORD = 16584, INDEX_RECORD = 10016;

int alloc_append_eb(nand_dev* dev, uint32_t* eb, void* buffer, uint32_t* bytes)
{
    append_owner& o = append_owners();
    if (o.rc) return o.rc;
    if (o.next.empty()) return -28;
    *eb = o.next.front();
    o.next.pop_front();
    o.opened.push_back(*eb);
    auto img = append_opener_image(dev, *eb);
    memcpy(buffer, img.data(), img.size());
    *bytes = uint32_t(img.size());
    return 0;
}

const vkl_log_chan_ops owner_ops = {
    nullptr, alloc_append_eb, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

append_owner& append_owners()
{
    static append_owner o;
    return o;
}

std::vector<uint8_t> append_opener_image(const nand_dev* dev, uint32_t leb)
{
    std::vector<uint8_t> img(dev->eb_header_bytes, 0xFA);
    uint64_t lba = 0xFFFFFFFFFE0000ull + leb;
    img[0] = 0x84;
    img[1] = uint8_t(lba >> 48);
    img[2] = uint8_t(lba >> 32);
    img[3] = uint8_t(lba >> 40);
    for (int i = 0; i < 4; i++) img[4 + i] = uint8_t(lba >> (8 * i));
    return img;
}

append_chan* append_chan_create(uint32_t pages, uint32_t index_mode, const sim_chan_cfg* cfg)
{
    auto* ac = new append_chan;
    ac->sc = cfg ? sim_chan_create(*cfg) : sim_chan_create();
    // Virtual time once set-up (which waits for the card) is done: a lazy
    // flush deadline passing while a test looks at the append point would
    // pad the open page under it on a loaded machine.
    talvex::kern::clock_set_virtual(true);
    if (ac->sc->init_rc || ac->sc->start_rc) {
        // A channel that did not come up has no geometry to lay a log on:
        // the test fails here, not in what follows.
        const std::string why = "channel did not come up: init " + std::to_string(ac->sc->init_rc) + ", start " +
                                std::to_string(ac->sc->start_rc);
        append_chan_destroy(ac);
        throw std::runtime_error(why);
    }
    nand_dev* dev = ac->dev = ac->sc->dev;
    if (pages) dev->block_num_pages = pages;

    sim_full_map_install(dev, ac->lebmap);
    for (uint32_t e = 0; e < dev->num_erase_blocks; e++)
        if (pellix_eb_info* ebi = pellix_eb_info_get(dev, e)) ebi->flags = 0;

    // Set-up derived the page sizes and limits for the card's whole LEB; the
    // short LEB's append limit follows the same rule.
    EXPECT_EQ(dev->page_size, ac->lebmap.recs[2].payload_page_bytes[0]);
    dev->max_append_nand_bytes = dev->block_num_pages * dev->min_page_size;

    // Log layout of 512-byte sectors.
    uint32_t c = dev->ecc_chunk_size;
    dev->packet_data_bytes = SECTOR;
    dev->packet_bytes = SECTOR + 8;
    dev->eb_header_bytes = c * ((OPENER_RECORD + c - 1) / c + 1);
    dev->eb_footer_bytes = dev->packet_bytes * ((INDEX_RECORD + dev->packet_bytes - 1) / dev->packet_bytes);
    dev->index_mode = index_mode;
    pellix_ioc_tables_destroy(dev);
    EXPECT_EQ(pellix_ioc_tables_create(dev), 0);
    EXPECT_EQ(pellix_ioc_table_get(dev, PELLIX_IOC_INDEX)->buffer_size, pellix_index_buffer_bytes(dev));
    // The real validation rules and estimates.
    for (uint32_t t = 0; t < PELLIX_REQ_NTYPES; t++) test_validate_hook[t] = pellix_validate_rules[t];

    EXPECT_EQ(dev->flush_ops, &pellix_flush_default_ops);
    dev->log_ops = &owner_ops;
    append_owners() = append_owner{};
    dev->append_point = pellix_addr_make(PELLIX_LEB_NONE, 0);
    return ac;
}

void append_chan_destroy(append_chan* ac)
{
    // Real time again: stopping the channel sleeps while flushes drain.
    talvex::kern::clock_set_virtual(false);
    sim_chan_destroy(ac->sc);
    for (auto& [req, b] : ac->buffers) kvkl_free(b);
    delete ac;
}

pellix_log_layout append_layout(const nand_dev* dev)
{
    return {dev->eb_header_bytes, dev->eb_footer_bytes, dev->packet_data_bytes, dev->packet_bytes};
}

pellix_request* append_request(append_chan* ac, int32_t type, uint32_t format, const std::vector<uint8_t>& data,
                               uint32_t len)
{
    varkel_ioctx* ctx = pellix_request_get(ac->dev, PELLIX_GET_WAIT);
    if (!ctx) return nullptr;
    pellix_request* req = ctx->request;
    req->type = type;
    req->data_format = format;
    req->length = len;
    req->log_layout = append_layout(ac->dev);
    req->addr = pellix_append_point(ac->dev);
    if (format != PELLIX_FMT_ZEROS && len) {
        void* buf = kvkl_zalloc(len, KVKL_TAG_KOBJ);
        ac->buffers.emplace_back(req, buf);
        if (!data.empty()) memcpy(buf, data.data(), data.size() < len ? data.size() : len);
        EXPECT_EQ(varkel_ll_map_user_pages(ctx, &req->sgl, buf, len), 0);
    }
    return req;
}

int32_t append_submit_wait(pellix_request* req)
{
    varkel_ioctx* ctx = req->ioctx;
    req->flags |= PELLIX_RF_SYNC;
    std::atomic_ref<uint32_t>(ctx->flags).store(0);
    int32_t rc = varkel_make_request(req);
    varkel_ioctx_wait(ctx);
    return rc ? rc : req->status;
}

void append_request_done(append_chan* ac, pellix_request* req)
{
    pellix_request_put(req);
    // The newest buffer made for it: a request is reused once put.
    for (auto it = ac->buffers.rbegin(); it != ac->buffers.rend(); ++it) {
        if (it->first == req) {
            kvkl_free(it->second);
            ac->buffers.erase(std::next(it).base());
            break;
        }
    }
}

int32_t append_erase(append_chan* ac, uint32_t leb)
{
    pellix_request* req = append_request(ac, PELLIX_REQ_ERASE, PELLIX_FMT_UNINITIALIZED, {}, 0);
    req->addr = pellix_addr_make(leb, 0);
    int32_t rc = append_submit_wait(req);
    pellix_request_put(req);
    if (!rc) append_owners().next.push_back(leb);
    return rc;
}

int32_t append_read(append_chan* ac, uint32_t leb, uint32_t off, uint32_t len, std::vector<uint8_t>* out,
                    uint64_t flags)
{
    auto* buf = static_cast<uint8_t*>(kvkl_zalloc(len, KVKL_TAG_KOBJ));
    int32_t rc = varkel_sync_read(ac->dev, pellix_addr_make(leb, off), buf, len, flags);
    out->assign(buf, buf + len);
    kvkl_free(buf);
    return rc;
}

void append_sync(append_chan* ac)
{
    nand_dev* dev = ac->dev;
    kvkl_spin_lock(&dev->issue_lock);
    if (dev->flush_ops && dev->flush_ops->flush_step) dev->flush_ops->flush_step(dev);
    pellix_hwcmd_ring_flush(dev);
    kvkl_spin_unlock(&dev->issue_lock);
    EXPECT_TRUE(sim_wait([&] {
        return !dev->flush_ops->pending || !dev->flush_ops->pending(dev, dev->flush_ops->flush_sequence(dev));
    }));
}

append_groom_ring append_make_ring(const std::vector<std::tuple<uint32_t, uint8_t, uint64_t>>& runs)
{
    append_groom_ring g;
    uint32_t n = 0;
    for (auto& r : runs) n += std::get<0>(r);
    g.size = n + 1;
    g.bytes.assign(size_t(g.size) * PELLIX_DESC_BYTES, 0);
    uint32_t i = 0;
    for (auto& [len, op, lba] : runs) {
        for (uint32_t j = 0; j < len; j++) {
            uint8_t* d = &g.bytes[size_t(i + j) * PELLIX_DESC_BYTES];
            uint32_t next = i + j + 1;
            memcpy(d + 16, &next, 4);
            memcpy(d + 24, &next, 4);
            uint32_t word = j == 0 ? 0 : 1;  // a run's first descriptor starts it
            memcpy(d + 20, &word, 4);
            memcpy(d + 28, &word, 4);
            uint64_t l = lba + j;
            memcpy(d + 8, &l, 8);
            d[32] = op;
        }
        // The collection walk goes run to run: the run's length is the
        // distance to the next run's descriptor.
        uint8_t* d = &g.bytes[size_t(i) * PELLIX_DESC_BYTES];
        uint32_t next = i + len;
        memcpy(d + 24, &next, 4);
        i += len;
    }
    g.end = n;
    return g;
}
