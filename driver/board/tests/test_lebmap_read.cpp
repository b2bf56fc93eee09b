// Reading an erase block's identity record: the read's request, its errors,
// and the decode that follows (the flash read is a double that serves a page
// this test wrote with the map's own encoder).
#include <gtest/gtest.h>
#include "driver/tests/rig/small_channel.h"

#include <cstring>
#include <memory>
#include <vector>

#include "driver/board/lebmap.h"
#include "driver/channel/geometry.h"
#include "driver/channel/readpath.h"
#include "driver/platform/services/kvkl_sync.h"

namespace {

// Shared by the double and the test: page and rc are set before a read, while addr, flags and
// length keep only the latest request, so they must be checked before another read is made.
struct FakeFlash {
    std::vector<uint8_t> page;
    int32_t rc = 0;
    uint64_t addr = 0, flags = 0;
    uint32_t length = 0;
} flash;

}  // namespace

int32_t varkel_sync_read(nand_dev*, uint64_t addr, void* buffer, uint32_t length, uint64_t flags)
{
    flash.addr = addr;
    flash.length = length;
    flash.flags = flags;
    // The copy stops at the shorter of the two sizes, and it happens even when rc is an error, so
    // a case can pair a failing status with a record that still decodes.
    std::memcpy(buffer, flash.page.data(), length < flash.page.size() ? length : flash.page.size());
    return flash.rc;
}

namespace {

struct Channel {
    std::unique_ptr<nand_dev> dev = std::make_unique<nand_dev>();
    std::vector<pellix_eb_info> eb_info = std::vector<pellix_eb_info>(16);
    Channel()
    {
        nand_dev* d = dev.get();
        small_channel_geometry(d, "kcd7");
        d->num_erase_blocks = 16;
        d->block_num_pages = 128;
        d->page_size = 57344;
        // The device holds a raw pointer into the vector, so eb_info must not be resized while the
        // channel lives.
        d->eb_info = eb_info.data();
        EXPECT_EQ(pellix_lebmap_alloc(d), 0);
    }
    ~Channel()
    {
        pellix_lebmap_free(dev.get());
        kvkl_spin_lock_destroy(&dev->leb_lock);
    }
};

TEST(LebmapReadMac, ReadsTheFirstChunkAsAMapReadAndApplies)
{
    Channel writer, reader;
    flash.page.assign(1024, 0);
    ASSERT_EQ(pellix_lebmap_build_mac_page(writer.dev.get(), flash.page.data(), 7), 0);
    std::vector<uint8_t> verify(57344);
    struct Case {
        const char* what;
        int32_t read_rc;
        bool erased;
        int want;
        bool unreadable;
    } const cases[] = {
        {"clean read", 0, false, 0, false},
        {"uncorrectable but the record check passed", PELLIX_EUECC_BMOK, false, 0, false},
        {"uncorrectable", PELLIX_EUECC, false, PELLIX_EUECC, true},
        {"I/O error", -5, false, -5, true},
        {"erased block", 0, true, -2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new channel for each case, so a tag or unreadable flag left by an earlier case cannot
        // satisfy this one.
        Channel r;
        std::vector<uint8_t> saved = flash.page;
        // The read itself succeeds here; the -2 comes from the all-0xFF content, and the block is
        // not marked unreadable.
        if (c.erased) flash.page.assign(1024, 0xFF);
        flash.rc = c.read_rc;
        EXPECT_EQ(pellix_lebmap_read_mac(r.dev.get(), verify.data(), 7), c.want);
        EXPECT_EQ(flash.addr, pellix_addr_make(7, 0));
        EXPECT_EQ(flash.length, 1024u);
        EXPECT_EQ(flash.flags, 0x1200u);
        const pellix_lebmap_leb_record& rec = r.dev->lebmap->lebs[7];
        EXPECT_EQ(bool(rec.flags & PELLIX_LEB_FLAG_MAC_UNREADABLE), c.unreadable);
        if (c.want == 0) {
            EXPECT_EQ(rec.tag, writer.dev->lebmap->lebs[7].tag);
        }
        flash.page = saved;
    }
    // With 16 erase blocks the last LEB is 15. The double still holds a good page and rc 0 from
    // the last case, so -22 cannot come from the flash read.
    EXPECT_EQ(pellix_lebmap_read_mac(reader.dev.get(), verify.data(), 16), -22) << "outside the map";
    flash.rc = 0;
}

}  // namespace
