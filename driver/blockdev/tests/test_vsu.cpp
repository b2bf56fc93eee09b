// Storage units on a cache-formatted card: creation in numbered windows,
// the used count kept by writes, trims and deletion, descriptors that bring
// the units back after a restart (their counts taken as stored after a
// clean stop, counted again from the map after an unclean one), and the
// refusals: unknown types, duplicate UUIDs, oversized units, slots used up,
// and writes or discards that would cross a unit's edge.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "driver/tests/rig/bdev_rig_test.h"
#include "driver/blockdev/vkl_vsu.h"
#include "driver/groomer/vkl_groomer.h"
#include "driver/tests/rig/append_chan.h"
#include "driver/blockdev/vkl_pps.h"
#include "driver/platform/services/kinfo.h"
#include "os/kernel/tests/support/temp_root.h"
#include "talvex/ioctl_media.h"
#include "talvex/le_bytes.h"

namespace {

using talvex::kern::testing::DebugCapture;
constexpr uint32_t SS = 512;

class Vsu : public BdevRigTest {
protected:
    bdev_rig_cfg cfg() override
    {
        bdev_rig_cfg c;
        c.pages = 32;
        c.cache_format = true;
        c.storage_units = true;
        // Trims outlive an unclean stop: the recount finds what was kept.
        c.persistent_trim = true;
        c.capacity = 8192;
        return c;
    }
    vkl_vsu_create_request request(uint8_t tag, uint64_t length = 4096)
    {
        vkl_vsu_create_request r{};
        std::memset(r.uuid, tag, sizeof r.uuid);
        std::memcpy(r.type, vkl_vsu_type2, 16);
        r.logical_base = VKL_VSU_BASE_NONE;
        r.logical_length = length;
        r.min_reserve = 64;
        r.max_allowance = 1024;
        return r;
    }
    vkl_vsu* create(uint8_t tag, uint64_t length = 4096)
    {
        vkl_vsu_create_request r = request(tag, length);
        vkl_vsu* u = nullptr;
        EXPECT_EQ(vkl_vsu_create(bdev, &r, &u), 0);
        return u;
    }
    vkl_vsu* find(uint8_t tag)
    {
        uint8_t uuid[16];
        std::memset(uuid, tag, sizeof uuid);
        vkl_vsu* u = nullptr;
        return vkl_vsu_find_by_uuid(bdev, uuid, &u) == 0 ? u : nullptr;
    }
    int write(uint64_t lba, uint32_t n) { return rig_write(rig, lba, rig_pattern(lba, n, SS, 1)); }
    int trim(uint64_t lba, uint64_t n) { return vkl_bdev_discard(bdev, nullptr, lba, n, nullptr, 0, 1); }
    bool reads_zeros(uint64_t lba, uint32_t n)
    {
        std::vector<uint8_t> got;
        EXPECT_EQ(rig_read(rig, lba, n, &got), 0);
        for (uint8_t b : got)
            if (b) return false;
        return true;
    }
    void restart(bool clean)
    {
        append_sync(rig->ac);
        ASSERT_EQ(rig_restart(rig, clean), 0);
        bdev = rig->bdev;
        log = rig->log;
    }
};

TEST_F(Vsu, UnitsKeepTheirUsedCountThroughWritesTrimsAndRestarts)
{
    const uint64_t window = bdev->vsu->max_unit_sectors;
    ASSERT_EQ(window, 1ull << 42) << "a cache card's windows";
    vkl_vsu* a = create(0xA1);
    vkl_vsu* b = create(0xB2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(vkl_vsu_get_id(a), 0u);
    EXPECT_EQ(vkl_vsu_get_id(b), 1u);
    EXPECT_EQ(a->logical_base, 0u);
    EXPECT_EQ(b->logical_base, window);
    EXPECT_EQ(bdev->vsu->reserved_sum, 128u);

    ASSERT_EQ(write(10, 16), 0);
    ASSERT_EQ(write(12, 4), 0);  // overwritten: nothing new
    ASSERT_EQ(write(window + 5, 8), 0);
    EXPECT_EQ(vkl_vsu_used(a), 16u);
    EXPECT_EQ(vkl_vsu_used(b), 8u);
    ASSERT_EQ(trim(20, 4), 0);
    EXPECT_EQ(vkl_vsu_used(a), 12u);
    EXPECT_TRUE(reads_zeros(20, 4));

    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "clean" : "unclean");
        // Counted after the descriptors were last written (the clean stop
        // writes them; the unclean one finds those of the clean stop).
        const uint32_t n = clean ? 3 : 7;
        ASSERT_EQ(write(100, n), 0);
        restart(clean);
        a = find(0xA1);
        b = find(0xB2);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(vkl_vsu_used(a), 12u + n);
        EXPECT_EQ(vkl_vsu_used(b), 8u);
        EXPECT_EQ(bdev->vsu->reserved_sum, 128u) << "each reserve counted once";
        ASSERT_EQ(trim(100, n), 0);
    }

    // A unit's trim empties it; deletion frees its reserve but not its slot.
    ASSERT_EQ(vkl_vsu_trim(b), 0);
    EXPECT_EQ(vkl_vsu_used(b), 0u);
    EXPECT_TRUE(reads_zeros(window + 5, 8));
    ASSERT_EQ(vkl_vsu_delete(b), 0);
    EXPECT_EQ(vkl_vsu_delete(b), -ENOENT);
    vkl_vsu* found = nullptr;
    EXPECT_EQ(vkl_vsu_find_by_id(bdev, 1, &found), -ENOENT);
    EXPECT_EQ(bdev->vsu->reserved_sum, 64u);
    vkl_vsu* c = create(0xC3);
    ASSERT_TRUE(c);
    EXPECT_EQ(vkl_vsu_get_id(c), 2u) << "a deleted unit's slot is not given out again";
    restart(true);
    EXPECT_EQ(find(0xB2), nullptr) << "deleted for good";
    ASSERT_TRUE(find(0xC3));
    EXPECT_EQ(bdev->vsu->reserved_sum, 128u);
}

TEST_F(Vsu, WritesAndDiscardsThatLeaveAUnitAreRefusedWithNothingMapped)
{
    vkl_vsu* a = create(0xA1, 1000);
    ASSERT_TRUE(a);
    ASSERT_EQ(write(990, 8), 0);
    EXPECT_EQ(write(996, 8), -EINVAL) << "crosses the unit's end";
    EXPECT_EQ(vkl_vsu_used(a), 8u);
    EXPECT_TRUE(reads_zeros(1000, 4)) << "nothing of the refused write mapped past the end";
    std::vector<uint8_t> got;
    ASSERT_EQ(rig_read(rig, 996, 2, &got), 0);
    EXPECT_EQ(got, rig_pattern(996, 2, SS, 1)) << "nor over what the unit held";
    EXPECT_EQ(trim(996, 8), -EINVAL);
    EXPECT_EQ(vkl_vsu_used(a), 8u);
    EXPECT_EQ(write(2000, 8), 0) << "between units nothing is counted";
    EXPECT_EQ(vkl_vsu_used(a), 8u);
}

TEST_F(Vsu, CreationRefusals)
{
    DebugCapture dbg(dir);
    ASSERT_TRUE(create(0xA1));
    struct row {
        const char* what;
        void (*change)(vkl_vsu_create_request&, const vkl_vsu_manager*);
        int rc;
    };
    const row rows[] = {
        {"type 1", [](vkl_vsu_create_request& r, const vkl_vsu_manager*) { std::memcpy(r.type, vkl_vsu_type1, 16); },
         -EINVAL},
        {"unknown type", [](vkl_vsu_create_request& r, const vkl_vsu_manager*) { r.type[0] ^= 1; }, -EINVAL},
        {"flags", [](vkl_vsu_create_request& r, const vkl_vsu_manager*) { r.flags = 1; }, -252},
        {"another sector size", [](vkl_vsu_create_request& r, const vkl_vsu_manager*) { r.sector_size = 4096; },
         -EINVAL},
        {"larger than a window",
         [](vkl_vsu_create_request& r, const vkl_vsu_manager* m) { r.logical_length = m->max_unit_sectors + 1; },
         -EFBIG},
        {"reserve beyond the log", [](vkl_vsu_create_request& r, const vkl_vsu_manager*) { r.min_reserve = ~0ull / 2; },
         -EFBIG},
        {"a base that overlaps a unit", [](vkl_vsu_create_request& r, const vkl_vsu_manager*) { r.logical_base = 100; },
         -EINVAL},
        {"duplicate UUID", [](vkl_vsu_create_request& r, const vkl_vsu_manager*) { std::memset(r.uuid, 0xA1, 16); },
         -EEXIST},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        vkl_vsu_create_request req = request(0x55);
        r.change(req, bdev->vsu);
        vkl_vsu* u = nullptr;
        EXPECT_EQ(vkl_vsu_create(bdev, &req, &u), r.rc);
        EXPECT_EQ(bdev->vsu->count, 1u);
    }
    EXPECT_TRUE(dbg.contains(std::string(vkl_bdev_name(bdev)) + ": Duplicate VSU ID"));

    // Sixty-four slots over the card's life, deleted units' included.
    for (uint32_t k = 1; k < VKL_VSU_MAX; k++) {
        vkl_vsu* u = create(uint8_t(k));
        ASSERT_TRUE(u);
        ASSERT_EQ(vkl_vsu_delete(u), 0);
    }
    vkl_vsu_create_request req = request(0x77);
    vkl_vsu* u = nullptr;
    EXPECT_EQ(vkl_vsu_create(bdev, &req, &u), -ENOSPC);
}

TEST_F(Vsu, ANewerDescriptorAttachesReadOnlyWithItsUnit)
{
    vkl_vsu* a = create(0xA1);
    ASSERT_TRUE(a);
    // The descriptor as a newer driver would have written it.
    std::vector<uint8_t> sector;
    ASSERT_EQ(rig_read(rig, a->descriptor_addr, 1, &sector), 0);
    vkl_vsu_descriptor d;
    std::memcpy(&d, sector.data(), sizeof d);
    EXPECT_EQ(d.magic, VKL_VSU_MAGIC);
    d.version = 3;
    std::memcpy(sector.data(), &d, sizeof d);
    ASSERT_EQ(rig_write(rig, a->descriptor_addr, sector), 0);
    // A clean stop writes the descriptors again: an unclean one keeps this.
    restart(false);
    EXPECT_TRUE(bdev->flags & VKL_BDEV_READ_ONLY);
    EXPECT_TRUE(find(0xA1));
    EXPECT_EQ(write(0, 1), -EROFS);
    EXPECT_EQ(trim(0, 1), -EROFS);
}

namespace {

// The value of an information node as a reader gets it; -1 when there is
// no such value node.
int64_t info_value(const std::string& path)
{
    kinfo_lock();
    kinfo_node* n = kinfo_find(path.c_str());
    int64_t v = -1;
    if (n && n->type != KINFO_TYPE_DIR && n->size <= 8) {
        uint64_t raw = 0;
        kinfo_access rd{n->type, n->size, &raw};
        if (n->accessor ? n->accessor(n->data, KINFO_ACCESS_READ, &rd, nullptr) == 0
                        : (std::memcpy(&raw, n->data, n->size), true))
            v = int64_t(raw);
    }
    kinfo_unlock();
    return v;
}

}  // namespace

// The older unit table in the parameter store: at the next start its
// entries in use become units with descriptors (their counts taken again
// from the map, not from the table) and the table goes; the units show in
// the information tree; a start after an unclean stop marks every unit
// rescanned in the store, one after a clean stop does not.
TEST_F(Vsu, TheOlderUnitTableIsTakenOverAndUnitsAreMarkedRescanned)
{
    static const uint8_t old_client[16] = {0x0d, 0x06, 0x0e, 0x71, 0x06, 0xa6, 0x49, 0xda,
                                           0x91, 0xed, 0x65, 0x7b, 0x46, 0xbe, 0x72, 0xd1};
    static const uint8_t marker_client[16] = {0x38, 0x47, 0x95, 0xc8, 0xf1, 0xb9, 0x59, 0x4f,
                                              0xc2, 0x8c, 0xa1, 0x26, 0x04, 0x3f, 0xba, 0x87};
    ASSERT_TRUE(vkl_pps_is_ready(bdev));
    uint8_t uuid[16];
    std::memset(uuid, 0xA1, sizeof uuid);
    // A 16-byte head (version 3, two entries), then 56 bytes an entry; the
    // second entry is not in use.
    std::vector<uint8_t> table(16 + 2 * 56);
    le::put32(&table[0], 3);
    le::put32(&table[4], 2);
    uint8_t* e = &table[16];
    le::put32(e, 1);  // in use
    le::put32(e + 4, 2);  // type 2
    std::memcpy(e + 8, uuid, 16);
    le::put64(e + 24, 4096);  // sectors
    le::put64(e + 32, 64);  // reserve
    le::put64(e + 40, 1024);  // allowance
    le::put64(e + 48, 7);  // used, as the table last had it
    uint32_t client = 0;
    ASSERT_EQ(vkl_pps_client_open(bdev, old_client, &client), 0);
    const vkl_pps_key key{{uint16_t(client), 1, 0, 1}};
    ASSERT_EQ(vkl_pps_set(bdev, &key, table.data(), uint32_t(table.size())), 0);
    ASSERT_EQ(write(100, 4), 0);

    if (!kinfo_root) {
        ASSERT_EQ(kinfo_root_init(), 0);
    }
    char text[37];
    vkl_vsu_uuid_text(uuid, text);
    for (const bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "clean stop" : "unclean stop");
        restart(clean);
        vkl_vsu* unit = find(0xA1);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(vkl_vsu_get_id(unit), 0u);
        EXPECT_EQ(unit->logical_base, 0u);
        EXPECT_EQ(unit->logical_length, 4096u);
        EXPECT_EQ(unit->min_reserve, 64u);
        EXPECT_EQ(unit->max_allowance, 1024u);
        EXPECT_EQ(vkl_vsu_used(unit), 4u) << "counted from the map";
        uint32_t size = 0;
        EXPECT_EQ(vkl_pps_get(bdev, &key, nullptr, 0, &size), -ENOENT) << "the older table is gone";

        uint32_t marker = 0, unit_client = 0, mark = 0;
        ASSERT_EQ(vkl_pps_client_open(bdev, marker_client, &marker), 0);
        ASSERT_EQ(vkl_pps_client_open(bdev, uuid, &unit_client), 0);
        const vkl_pps_key mark_key{{uint16_t(marker), uint16_t(unit_client), 0, 1}};
        const int got = vkl_pps_get(bdev, &mark_key, &mark, sizeof mark, &size);
        if (clean) {
            EXPECT_EQ(got, -ENOENT);
        } else {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(mark, 1u);
        }

        // The units' nodes under a device directory; they go with the manager.
        kinfo_node* dir = nullptr;
        ASSERT_EQ(kinfo_mkdir(kinfo_root, "vsu_test", &dir), 0);
        ASSERT_EQ(vkl_vsu_info_nodes(bdev->vsu, dir), 0);
        const std::string at = std::string("varkel.vsu_test.VSU.") + text;
        EXPECT_EQ(info_value(at + ".logical-base"), 0);
        EXPECT_EQ(info_value(at + ".logical-len"), 4096);
        EXPECT_EQ(info_value(at + ".phys_usage"), 4);
        EXPECT_EQ(info_value(at + ".phys_min_reserved_sectors"), 64);
        EXPECT_EQ(info_value(at + ".phys_max_allowed_sectors"), 1024);
        EXPECT_EQ(info_value(at + ".handle"), 0) << "the unit's id";
        vkl_vsu_manager_fini(bdev);
        kinfo_lock();
        EXPECT_EQ(kinfo_find("varkel.vsu_test.VSU"), nullptr) << "the nodes go with the manager";
        kinfo_unlock();
        kinfo_remove_tree(&dir);
        // Back as the restart expects it.
        ASSERT_EQ(vkl_vsu_manager_init(bdev), 0);
    }
}

// The unit's used-count node read while writes change the count (the
// count moves under the manager's mutex; the node is read under the info
// tree's): every value read is one the count had, never above the last,
// and the last read is the count. ThreadSanitizer saw the node's plain
// read race with the writes' update.
TEST_F(Vsu, TheUsedCountNodeReadsBesideWrites)
{
    vkl_vsu* a = create(0xA1);
    ASSERT_TRUE(a);
    if (!kinfo_root) {
        ASSERT_EQ(kinfo_root_init(), 0);
    }
    kinfo_node* dir = nullptr;
    ASSERT_EQ(kinfo_mkdir(kinfo_root, "vsu_race", &dir), 0);
    vkl_vsu_info_remove(bdev->vsu);  // made again under a directory of the test's
    ASSERT_EQ(vkl_vsu_info_nodes(bdev->vsu, dir), 0);
    char text[37];
    vkl_vsu_uuid_text(a->uuid, text);
    const std::string node = std::string("varkel.vsu_race.VSU.") + text + ".phys_usage";
    const uint32_t writes = 200;
    std::atomic<bool> done{false};
    std::atomic<int64_t> bad{-2};
    std::thread reader([&] {
        int64_t last = 0;
        while (!done.load()) {
            const int64_t v = info_value(node);
            if ((v < last || v > int64_t(writes)) && bad.load() == -2) bad = v;
            last = v;
        }
    });
    for (uint32_t i = 0; i < writes; i++) ASSERT_EQ(write(uint64_t(i) * 8, 1), 0);
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), -2) << "read a count the unit never had";
    EXPECT_EQ(info_value(node), int64_t(writes));
    EXPECT_EQ(vkl_vsu_used(a), uint64_t(writes));
    vkl_vsu_info_remove(bdev->vsu);
    kinfo_remove_tree(&dir);
    if (bdev->info_dir) {
        EXPECT_EQ(vkl_vsu_info_nodes(bdev->vsu, bdev->info_dir), 0);
    }
}

// The mapped ranges of a unit's region are counted from the unit's base,
// whether or not the list filled up.
TEST_F(Vsu, MappedRangesOfAUnitAreCountedFromItsBase)
{
    const uint64_t window = bdev->vsu->max_unit_sectors;
    ASSERT_TRUE(create(0xA1) && create(0xB2));
    ASSERT_EQ(write(7, 2), 0);
    ASSERT_EQ(write(window + 5, 8), 0);
    ASSERT_EQ(write(window + 40, 4), 0);
    struct {
        varkel_ioctl_mapped_ranges h;
        varkel_mapped_range more[3];
    } l{};
    const struct {
        uint32_t unit, capacity;
        uint64_t first;
        uint32_t filled, not_fit;
        uint64_t first_entry;
    } cases[] = {
        {1, 4, 0, 2, 0, 5},
        {1, 1, 0, 1, 1, 5},
        {0, 4, 0, 1, 0, 7},
        {VARKEL_MAPPED_RANGES_UNIT_NONE, 4, window, 2, 0, window + 5},
        {9, 4, window, 2, 0, window + 5},  // no such unit: none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        l = {};
        l.h.first = c.first;
        l.h.count = 100;
        l.h.capacity = c.capacity;
        l.h.unit = c.unit;
        ASSERT_EQ(vkl_collect_mapped_ranges(bdev, &l.h), 0);
        EXPECT_EQ(l.h.filled, c.filled);
        EXPECT_EQ(l.h.not_fit, c.not_fit);
        EXPECT_EQ(l.h.entry0.first, c.first_entry);
        EXPECT_EQ(l.h.first, c.first) << "the header keeps the caller's region";
    }
    EXPECT_EQ(l.more[0].first, 40u + window);
    EXPECT_EQ(l.more[0].count, 4u);
}

}  // namespace
