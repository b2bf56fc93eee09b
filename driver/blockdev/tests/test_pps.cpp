// The persistent parameter store on the block device: its sectors are system
// sectors that the device writes into its log on the simulated card and reads
// back through its map, as the store's own reads and writes do. Creation and
// alternating index copies, inline and sector values, clients, enumeration,
// damaged copies, and an index write torn after any of its sectors.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/tests/rig/bdev_rig.h"
#include "driver/blockdev/vkl_pps.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/tests/support/temp_root.h"

namespace {

using talvex::kern::testing::DebugCapture;

constexpr uint64_t R = VKL_PPS_REGION_START;

uint64_t u64_at(const std::vector<uint8_t>& s, size_t off)
{
    uint64_t v;
    std::memcpy(&v, s.data() + off, 8);
    return v;
}

class PpsTest : public ::testing::Test {
protected:
    static constexpr uint32_t S = 512;
    static constexpr uint64_t C = 16384 / S;  // default copy size in sectors

    void SetUp() override
    {
        dir_ = talvex::kern::testing::make_temp_root();
        bdev_rig_cfg cfg;
        cfg.pages = 64;
        rig_ = bdev_rig_create(cfg);
        ASSERT_EQ(rig_->rc, 0) << rig_->failed_step;
        ASSERT_EQ(vkl_bdev_sector_size(b()), S);
        // A region of 256 sectors: two default copies and a data area of 192.
        b()->pps_sectors = 256;
        name_ = vkl_bdev_name(b());
    }
    void TearDown() override
    {
        if (rig_ && rig_->bdev) vkl_pps_detach(b());
        bdev_rig_destroy(rig_);
        std::filesystem::remove_all(dir_);
    }
    vkl_bdev* b() { return rig_->bdev; }
    void reattach()
    {
        vkl_pps_detach(b());
        ASSERT_EQ(0, vkl_pps_attach(b()));
        ASSERT_TRUE(vkl_pps_is_ready(b()));
    }
    // A sector as the device reads it, and a sector written over.
    std::vector<uint8_t> sector(uint64_t s)
    {
        std::vector<uint8_t> out;
        EXPECT_EQ(rig_read(rig_, s, 1, &out), 0) << s;
        return out;
    }
    void put_sector(uint64_t s, const std::vector<uint8_t>& bytes) { ASSERT_EQ(rig_write(rig_, s, bytes), 0) << s; }
    // Sectors the device has written so far.
    uint64_t written()
    {
        kvkl_spin_lock(&b()->stats_lock);
        const uint64_t bytes = b()->stats.bytes_written;
        kvkl_spin_unlock(&b()->stats_lock);
        return bytes / S;
    }
    // Start marker: the first entry, its sequence at byte 14 + 8 of the entry.
    uint64_t start_sequence(uint64_t copy) { return u64_at(sector(copy), 32 + 14 + 8); }

    static vkl_pps_key key(uint16_t client, uint16_t b, uint16_t c) { return vkl_pps_key{{client, b, 0, c}}; }
    static std::vector<uint8_t> value(uint32_t n, uint8_t seed)
    {
        std::vector<uint8_t> v(n);
        for (uint32_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
        return v;
    }
    // Values travel in kernel memory, as the control requests hand them over:
    // whole sectors move between it and the card directly.
    std::vector<uint8_t> get(uint16_t client, uint16_t b, uint16_t c, int* rc = nullptr)
    {
        const uint32_t size = 256 * 1024;
        auto* buf = static_cast<uint8_t*>(kvkl_zalloc(size, KVKL_TAG_KOBJ));
        uint32_t n = 0;
        vkl_pps_key k = key(client, b, c);
        int r = vkl_pps_get(this->b(), &k, buf, size, &n);
        if (rc) *rc = r;
        std::vector<uint8_t> out(buf, buf + (r == 0 ? n : 0));
        kvkl_free(buf);
        return out;
    }
    int set(uint16_t client, uint16_t b, uint16_t c, const std::vector<uint8_t>& v)
    {
        vkl_pps_key k = key(client, b, c);
        auto* buf = static_cast<uint8_t*>(kvkl_zalloc(v.size() ? v.size() : 1, KVKL_TAG_KOBJ));
        if (!v.empty()) std::memcpy(buf, v.data(), v.size());
        const int r = vkl_pps_set(this->b(), &k, buf, static_cast<uint32_t>(v.size()));
        kvkl_free(buf);
        return r;
    }

    std::string dir_;
    std::string name_;
    bdev_rig* rig_ = nullptr;
};

TEST_F(PpsTest, AFreshCardGetsAStoreInCopyZeroAndIndexWritesAlternate)
{
    DebugCapture dbg(dir_);
    ASSERT_EQ(0, vkl_pps_attach(b()));
    EXPECT_TRUE(dbg.contains(name_ + ": No PPS found. Creating new.\n"));
    EXPECT_TRUE(dbg.contains(name_ + " Persistent parameter store created.\n"));
    ASSERT_TRUE(vkl_pps_is_ready(b()));
    const std::vector<uint8_t> c0 = sector(R);
    EXPECT_EQ(0x00100000u, static_cast<uint32_t>(u64_at(c0, 0)));
    EXPECT_EQ(0x00010000u, static_cast<uint32_t>(u64_at(c0, 0) >> 32));
    EXPECT_EQ(VKL_PPS_KEY_START, u64_at(c0, 32));
    EXPECT_EQ(0x505053696E697430ull, u64_at(c0, 32 + 14));
    EXPECT_EQ(2u, start_sequence(R));
    EXPECT_EQ(0u, start_sequence(R + C)) << "copy 1 starts zeroed";

    ASSERT_EQ(0, vkl_pps_write_index(b()));
    EXPECT_EQ(3u, start_sequence(R + C));
    ASSERT_EQ(0, vkl_pps_write_index(b()));
    EXPECT_EQ(4u, start_sequence(R));

    DebugCapture again(dir_);
    reattach();
    EXPECT_TRUE(again.contains(name_ + ": Found valid PPS in copy 0.\n"));
    ASSERT_EQ(0, vkl_pps_write_index(b()));
    EXPECT_EQ(5u, start_sequence(R + C)) << "the sequence goes on from the copy found";
}

TEST_F(PpsTest, ValuesOfEverySizeSurviveDetachAndAttach)
{
    ASSERT_EQ(0, vkl_pps_attach(b()));
    const std::vector<uint32_t> sizes = {0, 1, 17, 18, 19, S - 1, S, S + 1, 3 * S + 7, 20 * S};
    for (size_t i = 0; i < sizes.size(); i++)
        ASSERT_EQ(0, set(6, 1, static_cast<uint16_t>(i), value(sizes[i], static_cast<uint8_t>(i)))) << sizes[i];
    reattach();
    for (size_t i = 0; i < sizes.size(); i++) {
        int rc = -1;
        EXPECT_EQ(value(sizes[i], static_cast<uint8_t>(i)), get(6, 1, static_cast<uint16_t>(i), &rc)) << sizes[i];
        EXPECT_EQ(0, rc);
    }
}

TEST_F(PpsTest, EighteenBytesStayInTheIndexNineteenTakeOneDataSector)
{
    ASSERT_EQ(0, vkl_pps_attach(b()));
    uint64_t before = written();
    ASSERT_EQ(0, set(6, 0, 1, value(18, 1)));
    EXPECT_EQ(1u, written() - before) << "the index of 5 entries: one sector";
    before = written();
    ASSERT_EQ(0, set(6, 0, 2, value(19, 2)));
    EXPECT_EQ(2u, written() - before);
    // Sector values are taken from the top of the data area.
    const std::vector<uint8_t> top = sector(R + 255);
    EXPECT_EQ(value(19, 2), std::vector<uint8_t>(top.begin(), top.begin() + 19));
}

TEST_F(PpsTest, SectorsComeFirstFitAndOldValuesGiveThemBackOnlyOnceTheIndexNoLongerNamesThem)
{
    ASSERT_EQ(0, vkl_pps_attach(b()));
    const uint32_t run = 60 * S;  // the data area holds 192 sectors
    for (uint16_t i = 1; i <= 3; i++) ASSERT_EQ(0, set(6, 0, i, value(run, static_cast<uint8_t>(i))));
    EXPECT_EQ(-EFBIG, set(6, 0, 4, value(13 * S, 4))) << "12 sectors left";
    vkl_pps_key k = key(6, 0, 2);
    ASSERT_EQ(0, vkl_pps_delete(b(), &k));
    EXPECT_EQ(-ENOENT, vkl_pps_delete(b(), &k));
    EXPECT_EQ(-ENOSPC, set(6, 0, 4, value(65 * S, 4))) << "72 sectors free, no run of 65";
    // Replacing the lowest value by a larger one would fit only if its own
    // sectors were given back before the new index is written.
    EXPECT_EQ(-ENOSPC, set(6, 0, 3, value(70 * S, 5)));
    EXPECT_EQ(value(run, 3), get(6, 0, 3)) << "a refused set keeps the old value";
    ASSERT_EQ(0, set(6, 0, 3, value(run, 6)));
    EXPECT_EQ(value(run, 6), get(6, 0, 3));
    for (uint16_t i : {1, 3}) {
        vkl_pps_key del = key(6, 0, i);
        ASSERT_EQ(0, vkl_pps_delete(b(), &del));
    }
    const std::vector<uint8_t> full = value(192 * S, 7);
    ASSERT_EQ(0, set(6, 0, 9, full)) << "every data sector is free again";
    reattach();
    EXPECT_EQ(full, get(6, 0, 9));
    EXPECT_EQ(-EFBIG, set(6, 0, 3, value(19, 4))) << "attach counts the loaded value's sectors as used";
    EXPECT_EQ(0, set(6, 0, 3, value(18, 4))) << "inline values need no sectors";
}

TEST_F(PpsTest, RequestsThatCannotBeServedAreRefusedWithTheirErrors)
{
    EXPECT_EQ(-EEXIST, set(6, 0, 1, value(4, 1))) << "not attached";
    ASSERT_EQ(0, vkl_pps_attach(b()));
    EXPECT_EQ(-EINVAL, vkl_pps_attach(b())) << "attached twice";
    int rc = 0;
    get(6, 0, 9, &rc);
    EXPECT_EQ(-ENOENT, rc);
    ASSERT_EQ(0, set(6, 0, 1, value(40, 1)));
    uint8_t small[8];
    uint32_t n = 0;
    vkl_pps_key k = key(6, 0, 1);
    EXPECT_EQ(-EFBIG, vkl_pps_get(b(), &k, small, sizeof small, &n));
    EXPECT_EQ(40u, n) << "the size is reported";
    // The store's own entries are not values: a write there could break the markers.
    // Nor are they read as values: client 1, parts 1 and 1, is the start marker.
    for (uint16_t client : {0, 1, 2, 5, 65531, 65535}) {
        EXPECT_EQ(-EINVAL, set(client, 1, 1, value(4, 1))) << client;
        vkl_pps_key sys = key(client, 1, 1);
        EXPECT_EQ(-EINVAL, vkl_pps_delete(b(), &sys)) << client;
        get(client, 1, 1, &rc);
        EXPECT_EQ(-EINVAL, rc) << client;
    }
    reattach();
    EXPECT_EQ(value(40, 1), get(6, 0, 1));
    // Raw access stays inside the region and within the write limit.
    std::vector<uint8_t> buf(2049 * S);
    DebugCapture dbg(dir_);
    EXPECT_EQ(-EINVAL, vkl_pps_write_sectors(b(), R, buf.data(), 2049 * S));
    EXPECT_TRUE(dbg.contains(name_ + " Attempt to write 2049 sectors to the PPS. Max is 2048 sectors.\n"));
    EXPECT_EQ(-EINVAL, vkl_pps_write_sectors(b(), R - 1, buf.data(), S));
    EXPECT_EQ(-EINVAL, vkl_pps_read_sectors(b(), R + 255, 2 * S, buf.data(), 2 * S));
    EXPECT_EQ(-E2BIG, vkl_pps_read_sectors(b(), R, 2 * S, buf.data(), S));
}

TEST_F(PpsTest, ClientsGetStableIdsUntilTheyRunOut)
{
    ASSERT_EQ(0, vkl_pps_attach(b()));
    const uint8_t a[16] = {1, 2, 3}, c[16] = {9, 9, 9};
    uint32_t id = 0;
    EXPECT_EQ(-ENOENT, vkl_pps_client_lookup(b(), a, &id));
    EXPECT_EQ(5u, id);
    ASSERT_EQ(0, vkl_pps_client_open(b(), a, &id));
    EXPECT_EQ(6u, id);
    ASSERT_EQ(0, vkl_pps_client_open(b(), a, &id));
    EXPECT_EQ(6u, id) << "the same UUID keeps its id";
    ASSERT_EQ(0, vkl_pps_client_open(b(), c, &id));
    EXPECT_EQ(7u, id);
    reattach();
    ASSERT_EQ(0, vkl_pps_client_lookup(b(), c, &id));
    EXPECT_EQ(7u, id);
    ASSERT_EQ(0, vkl_pps_client_close(b(), 7));
    EXPECT_EQ(-ENOENT, vkl_pps_client_close(b(), 7));
    EXPECT_EQ(-ENOENT, vkl_pps_client_lookup(b(), c, &id));

    // A registration at the last id on the medium: the next client finds no id.
    vkl_pps_detach(b());
    const uint64_t last = VKL_PPS_KEY_CLIENT + 6;
    for (uint64_t copy : {R, R + C}) {
        std::vector<uint8_t> bytes = sector(copy);
        for (size_t off = 0; off + 32 <= bytes.size(); off += 32)
            if (u64_at(bytes, off) == last) {
                const uint64_t k = VKL_PPS_KEY_CLIENT + 65530;
                std::memcpy(bytes.data() + off, &k, 8);
            }
        put_sector(copy, bytes);
    }
    reattach();
    DebugCapture dbg(dir_);
    EXPECT_EQ(-EMFILE, vkl_pps_client_open(b(), c, &id));
    EXPECT_TRUE(dbg.contains("PPS: Out of client-id handles.\n"));
    ASSERT_EQ(0, vkl_pps_client_lookup(b(), a, &id));
    EXPECT_EQ(65530u, id);
}

TEST_F(PpsTest, EnumerationWalksEachScopeAndSkipsTheStoresOwnEntries)
{
    ASSERT_EQ(0, vkl_pps_attach(b()));
    const uint8_t a[16] = {1};
    uint32_t id;
    ASSERT_EQ(0, vkl_pps_client_open(b(), a, &id));
    const std::vector<std::array<uint16_t, 3>> keys = {{6, 0, 1}, {6, 0, 2}, {6, 3, 0}, {6, 3, 5},
                                                       {7, 1, 1}, {9, 0, 0}, {9, 2, 2}, {65530, 1, 1}};
    for (const auto& k : keys) ASSERT_EQ(0, set(k[0], k[1], k[2], value(k[2] + 1u, 1)));
    auto walk = [&](uint32_t scope, uint16_t client, uint16_t part_b) {
        std::vector<std::array<uint16_t, 3>> seen;
        vkl_pps_enum r{};
        r.scope = scope;
        r.client = client;
        r.part_b = part_b;
        for (int rc = vkl_pps_enum_first(b(), &r); rc == 0; rc = vkl_pps_enum_next(b(), &r)) {
            seen.push_back({r.out_client, r.out_part_b, r.out_part_c});
            EXPECT_EQ(r.out_part_c + 1u, r.out_length);
        }
        return seen;
    };
    using L = std::vector<std::array<uint16_t, 3>>;
    EXPECT_EQ(keys, walk(VKL_PPS_ENUM_ALL, 0, 0));
    EXPECT_EQ((L{{6, 0, 1}, {7, 1, 1}, {9, 0, 0}, {65530, 1, 1}}), walk(VKL_PPS_ENUM_CLIENTS, 0, 0));
    EXPECT_EQ((L{{6, 0, 1}, {6, 3, 0}}), walk(VKL_PPS_ENUM_CLIENT, 6, 0));
    EXPECT_EQ((L{{6, 0, 1}, {6, 0, 2}, {6, 3, 0}, {6, 3, 5}}), walk(VKL_PPS_ENUM_CLIENT_ALL, 6, 0));
    EXPECT_EQ((L{{6, 3, 0}, {6, 3, 5}}), walk(VKL_PPS_ENUM_CLIENT_B, 6, 3));
    EXPECT_EQ((L{{9, 2, 2}}), walk(VKL_PPS_ENUM_CLIENT_B, 9, 2));
    EXPECT_EQ(L{}, walk(VKL_PPS_ENUM_CLIENT, 8, 0));
    EXPECT_EQ(L{}, walk(6, 0, 0)) << "an unknown scope";
}

// An index write that the power cut after k of its sectors: the copy being
// written holds its first k new sectors and its old ones after them. The
// attach finds the other copy, with every value that was there before.
TEST_F(PpsTest, AnIndexWriteTornAfterAnyOfItsSectorsLeavesTheOlderCopyWithItsValues)
{
    ASSERT_EQ(0, vkl_pps_attach(b()));
    // Enough entries for a three-sector index.
    for (uint16_t i = 0; i < 40; i++) ASSERT_EQ(0, set(6, 1, i, value(i % 30, static_cast<uint8_t>(i))));
    const uint32_t n = 3;
    auto older_values_intact = [&](const std::string& what) {
        for (uint16_t i = 0; i < 40; i++) EXPECT_EQ(value(i % 30, static_cast<uint8_t>(i)), get(6, 1, i)) << what;
    };
    // Index writes go to the copy that is not current; a torn one leaves the
    // current copy as it was, so each cut tears the same copy.
    const uint64_t at = start_sequence(R) > start_sequence(R + C) ? R + C : R;
    for (uint32_t cut = 0; cut <= n; cut++) {
        const std::string what = "torn after " + std::to_string(cut) + " of " + std::to_string(n) + " sectors";
        std::vector<std::vector<uint8_t>> old;
        for (uint32_t s = 0; s < n; s++) old.push_back(sector(at + s));
        ASSERT_EQ(0, set(6, 2, uint16_t(cut), value(25, uint8_t(cut)))) << what;
        for (uint32_t s = cut; s < n; s++) put_sector(at + s, old[s]);
        DebugCapture dbg(dir_);
        reattach();
        older_values_intact(what);
        int rc = 0;
        get(6, 2, uint16_t(cut), &rc);
        if (cut < n) {
            EXPECT_EQ(-ENOENT, rc) << what;
            EXPECT_TRUE(dbg.contains(name_ + ": Found valid PPS in copy " + std::to_string(at == R ? 1 : 0))) << what;
        } else {
            EXPECT_EQ(0, rc) << "the whole index reached the medium";
        }
    }
    // The store goes on from the copy it found.
    ASSERT_EQ(0, set(6, 3, 0, value(25, 98)));
    reattach();
    EXPECT_EQ(value(25, 98), get(6, 3, 0));
    older_values_intact("after the cuts");
}

// A set whose writes the device refuses leaves the value neither in memory
// nor on the medium.
TEST_F(PpsTest, ASetTheDeviceCannotWriteLeavesNoValue)
{
    ASSERT_EQ(0, vkl_pps_attach(b()));
    ASSERT_EQ(0, set(6, 1, 1, value(25, 1)));
    for (uint32_t len : {8u, 25u}) {
        SCOPED_TRACE(len);
        ASSERT_EQ(0, vkl_bdev_set_write_mode(b(), VKL_WRITE_MODE_READ_ONLY, VKL_FAIL_USER));
        EXPECT_NE(0, set(6, 1, 2, value(len, 2)));
        int rc = 0;
        get(6, 1, 2, &rc);
        EXPECT_EQ(-ENOENT, rc) << "memory agrees with the medium";
        ASSERT_EQ(0, vkl_bdev_set_write_mode(b(), VKL_WRITE_MODE_NORMAL, 0));
        reattach();
        get(6, 1, 2, &rc);
        EXPECT_EQ(-ENOENT, rc);
        EXPECT_EQ(value(25, 1), get(6, 1, 1));
    }
    ASSERT_EQ(0, set(6, 1, 2, value(25, 2))) << "the store goes on";
    reattach();
    EXPECT_EQ(value(25, 2), get(6, 1, 2));
}

TEST_F(PpsTest, DamagedCopiesAreSkippedAndADamagedValueFailsTheAttachWithoutWriting)
{
    ASSERT_EQ(0, vkl_pps_attach(b()));
    ASSERT_EQ(0, set(6, 0, 1, value(4, 1)));  // copy 1, sequence 3
    ASSERT_EQ(0, set(6, 0, 2, value(4, 2)));  // copy 0, sequence 4
    // Each copy's index fits its first sector.
    const std::vector<uint8_t> good0 = sector(R), good1 = sector(R + C);
    auto restore = [&] {
        vkl_pps_detach(b());
        put_sector(R, good0);
        put_sector(R + C, good1);
    };

    // Copy 0's entries: start marker, copy-1 start, entry count, the two
    // values, end marker; each value at byte 14 of its entry.
    constexpr size_t START_SEQUENCE = 32 + 14 + 8, COUNT = 32 + 2 * 32 + 14;
    // An entry count whose end lands on copy 1's end marker (the fifth entry
    // of copy 1's first sector), one sector past copy 0.
    constexpr uint64_t INTO_COPY1 = (C * S + 32 + 5 * 32 - 32) / 32;
    struct Case {
        const char* what;
        uint64_t sector;
        std::vector<std::pair<size_t, uint64_t>> words;  // offset, new value
        bool second_value;  // the copy still found holds the newer value
    };
    const Case cases[] = {
        {"copy 0 header", R, {{0, 0x1234}}, false},
        {"copy 0 end marker text", R, {{32 + 5 * 32 + 14, 0x41}}, false},
        {"copy 0 entry count beyond the copy", R, {{COUNT, 100000}}, false},
        // Read that far, with copy 1's sequence in its start marker, copy 0
        // would end in copy 1's valid end marker.
        {"copy 0 entry count reaching into copy 1", R, {{COUNT, INTO_COPY1}, {START_SEQUENCE, 3}}, false},
        {"copy 1 header", R + C, {{0, 0x1234}}, true},
    };
    for (const Case& c : cases) {
        restore();
        std::vector<uint8_t> bytes = sector(c.sector);
        for (const auto& [offset, word] : c.words) std::memcpy(bytes.data() + offset, &word, 8);
        put_sector(c.sector, bytes);
        reattach();
        EXPECT_EQ(value(4, 1), get(6, 0, 1)) << c.what;
        int rc = 0;
        get(6, 0, 2, &rc);
        EXPECT_EQ(c.second_value ? 0 : -ENOENT, rc) << c.what;
    }

    // Both copies damaged: a new store.
    restore();
    for (uint64_t copy : {R, R + C}) {
        std::vector<uint8_t> bytes = sector(copy);
        bytes[0] ^= 1;
        put_sector(copy, bytes);
    }
    reattach();
    int rc = 0;
    get(6, 0, 1, &rc);
    EXPECT_EQ(-ENOENT, rc);

    // A sector value that points outside the data area.
    restore();
    ASSERT_EQ(0, vkl_pps_attach(b()));
    ASSERT_EQ(0, set(6, 0, 3, value(100, 3)));  // copy 1, entry 5 (after the client values)
    vkl_pps_detach(b());
    std::vector<uint8_t> bytes = sector(R + C);
    uint64_t outside = R + 1;
    bool patched = false;
    for (size_t off = 32; off + 32 <= S; off += 32)
        if (u64_at(bytes, off) == (6ull << 48 | 3)) {
            std::memcpy(bytes.data() + off + 14, &outside, 8);
            patched = true;
        }
    ASSERT_TRUE(patched);
    put_sector(R + C, bytes);
    const uint64_t writes = written();
    DebugCapture dbg(dir_);
    EXPECT_EQ(-EIO, vkl_pps_attach(b()));
    EXPECT_FALSE(vkl_pps_is_ready(b()));
    EXPECT_EQ(writes, written()) << "nothing is written over a damaged store";
    EXPECT_TRUE(dbg.contains(name_ + ": PPS index copy 1 is damaged.\n"));
}

TEST_F(PpsTest, AStoreWithLargerCopiesIsFoundAgain)
{
    ASSERT_EQ(0, vkl_pps_attach(b()));
    uint8_t request[16] = {};
    uint32_t size = 20000;
    std::memcpy(request + 8, &size, 4);
    ASSERT_EQ(0, vkl_pps_create(b(), request));
    const uint64_t copy1 = R + (20000 + S) / S;
    for (uint16_t i = 0; i < 300; i++) ASSERT_EQ(0, set(6, 0, i, value(8, static_cast<uint8_t>(i))));
    reattach();
    for (uint16_t i = 0; i < 300; i += 37) EXPECT_EQ(value(8, static_cast<uint8_t>(i)), get(6, 0, i));
    EXPECT_NE(0u, start_sequence(copy1));
    EXPECT_EQ(-EINVAL, vkl_pps_create(nullptr, request));
}

TEST_F(PpsTest, NoRegionNoStore)
{
    b()->pps_sectors = 0;
    EXPECT_EQ(0, vkl_pps_attach(b()));
    EXPECT_FALSE(vkl_pps_is_ready(b()));
    EXPECT_EQ(-EINVAL, vkl_pps_create(b(), nullptr));
}

}  // namespace
