// A formatted card for attach and detach: a simulated card of the small
// profile whose channel runs the real LEB map and can append, formatted
// through the driver's own format (block, cache or persistent trim) with a
// small sector count, its messages captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/blockdev/vkl_bdev.h"
#include "driver/blockdev/vkl_bdev_chan.h"
#include "driver/channel/vkl_channel_lock.h"
#include "driver/board/nvdata.h"
#include "driver/channel/dma_desc.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/nand_dev.h"
#include "driver/tests/rig/chan_fixture.h"
#include "driver/tests/rig/lebmap_card.h"
#include "driver/channel/validate.h"
#include "driver/log/lrbtree.h"
#include "driver/log/vkl_format.h"
#include "driver/log/vkl_mdcache.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/tests/support/temp_root.h"
#include "talvex/ioctl_format.h"

// The logical sectors the card is formatted with.
constexpr uint64_t ATTACH_CARD_SECTORS = 2048;

// A formatted card whose channel can append (as the format tests set it up).
struct attach_card {
    lebmap_card card;
    std::unique_ptr<talvex::kern::testing::DebugCapture> dbg;

    attach_card()
    {
        EXPECT_EQ(card.sc->start_rc, 0);
        nand_dev* d = dev();
        vkl_mblk_pool_init();
        vkl_lrbtree_install_moves();
        for (uint32_t t = 0; t < PELLIX_REQ_NTYPES; t++) test_validate_hook[t] = pellix_validate_rules[t];
        EXPECT_EQ(pellix_ecc_tables_init(d), 0);
        pellix_ioc_tables_destroy(d);
        EXPECT_EQ(pellix_ioc_tables_create(d), 0);
        EXPECT_EQ(pellix_nvdata_init(card.sc->pipe), 0);
        vkl_format_chan_of(d)->format_override_mb[0] = 80000;
        dbg = std::make_unique<talvex::kern::testing::DebugCapture>(card.sc->root);
    }
    nand_dev* dev() const { return card.dev(); }
    int format(bool persistent_trim = false, uint32_t kind = 0)
    {
        varkel_ioctl_format r{};
        r.kind = kind;
        r.sector_size = 512;
        r.capacity = ATTACH_CARD_SECTORS;
        r.volume_id[0] = 0x1234;
        r.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
        r.options[VARKEL_FORMAT_OPT_TRIM] = persistent_trim ? 1 : 0;
        int rc = vkl_format_start(dev(), &r);
        if (rc) return rc;
        vkl_channel_wait_idle(dev());
        return vkl_format_chan_of(dev())->format_result;
    }
    vkl_bdev* bdev() const { return vkl_chan_bdev(dev()); }
    int write(uint64_t lba, uint32_t count, uint8_t fill)
    {
        auto* buf = static_cast<uint8_t*>(kvkl_zalloc(count * 512ull, KVKL_TAG_KOBJ));
        std::memset(buf, fill, count * 512ull);
        int rc = vkl_bdev_write_sectors_sync(bdev(), lba, count, buf);
        kvkl_free(buf);
        return rc;
    }
    // The first byte of every sector, or -1 for a read error.
    std::vector<int> read(uint64_t lba, uint32_t count)
    {
        auto* buf = static_cast<uint8_t*>(kvkl_zalloc(count * 512ull, KVKL_TAG_KOBJ));
        std::vector<int> out;
        if (vkl_bdev_read_sectors_sync(bdev(), lba, count, buf) == 0)
            for (uint32_t i = 0; i < count; i++) out.push_back(buf[i * 512ull]);
        else
            out.assign(count, -1);
        kvkl_free(buf);
        return out;
    }
};
