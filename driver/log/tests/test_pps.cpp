// The persistent parameter store over a sector store that stands in for the
// block device's synchronous sector access: creation and alternating index
// copies, inline and sector values, clients, enumeration, damaged copies, and a
// power cut at every sector of an index write.
#include <gtest/gtest.h>

#include <cerrno>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver/log/vkl_pps.h"
#include "os/kernel/tests/support/temp_root.h"

// ---- the sector store ---------------------------------------------------------

namespace {

// Its address is handed to the store as the vkl_bdev, and the vkl_bdev_* functions below cast it
// back, so nothing may read it as a real block device. The sectors map is the medium and outlives
// detach, while the store pointer and mutex are the per-device state the store code reaches
// through the accessors. A power cut is armed by setting writes_left and lasts until power_on.
struct pps_disk {
  pps_disk(uint32_t s, uint64_t r) : sector_size(s), region_sectors(r) { kvkl_fast_mutex_init(&mutex); }
  ~pps_disk() { kvkl_fast_mutex_destroy(&mutex); }
  vkl_bdev* bdev() { return reinterpret_cast<vkl_bdev*>(this); }

  kvkl_fast_mutex mutex;
  vkl_pps_store* store = nullptr;
  uint32_t sector_size;
  uint64_t region_sectors;
  std::map<uint64_t, std::vector<uint8_t>> sectors;  // unwritten sectors read as zeros
  uint64_t sector_writes = 0;
  // Sectors that still reach the medium before the power fails; -1 none armed.
  int64_t writes_left = -1;
  bool powered = true;
  void power_on() { writes_left = -1, powered = true; }
};

// Reverses bdev(). It is valid only for pointers made there, and it drops const because the
// accessors below hand out mutable state.
pps_disk* disk(const vkl_bdev* b) { return reinterpret_cast<pps_disk*>(const_cast<vkl_bdev*>(b)); }

}  // namespace

// Reads ignore the power state and cannot fail, so an error that a test sees under a power cut
// comes from a write.
int vkl_bdev_read_sectors_sync(vkl_bdev* b, uint64_t first, uint32_t count, void* buffer) {
  pps_disk* d = disk(b);
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < count; i++, out += d->sector_size) {
    auto it = d->sectors.find(first + i);
    if (it == d->sectors.end())
      std::memset(out, 0, d->sector_size);
    else
      std::memcpy(out, it->second.data(), d->sector_size);
  }
  return 0;
}

// Sectors land one at a time, so a cut in the middle of a request leaves its first sectors on the
// medium and the rest as they were. With writes_left = 2 and count = 3, two sectors are stored and
// the call returns -EIO.
int vkl_bdev_write_sectors_sync(vkl_bdev* b, uint64_t first, uint32_t count, const void* buffer) {
  pps_disk* d = disk(b);
  auto* in = static_cast<const uint8_t*>(buffer);
  for (uint32_t i = 0; i < count; i++, in += d->sector_size) {
    if (!d->powered || d->writes_left == 0) {
      // Once the cut has happened every later write fails too, until power_on is called.
      d->powered = false;
      return -EIO;
    }
    // The unarmed value -1 is neither zero nor positive, so it is never counted down and writes go
    // on without limit.
    if (d->writes_left > 0) d->writes_left--;
    d->sectors[first + i].assign(in, in + d->sector_size);
    d->sector_writes++;
  }
  return 0;
}

const char* vkl_bdev_name(const vkl_bdev*) { return "kcd0"; }
uint32_t vkl_bdev_pps_sector_size(const vkl_bdev* b) { return disk(b)->sector_size; }
uint64_t vkl_bdev_pps_sectors(const vkl_bdev* b) { return disk(b)->region_sectors; }
// The address of the pointer is returned, not its value, so that the store can be put into the
// slot and taken out again.
vkl_pps_store** vkl_bdev_pps_slot(vkl_bdev* b) { return &disk(b)->store; }
kvkl_fast_mutex* vkl_bdev_pps_mutex(vkl_bdev* b) { return &disk(b)->mutex; }

namespace {

using talvex::kern::testing::DebugCapture;
using talvex::kern::testing::KernelTest;

constexpr uint64_t R = VKL_PPS_REGION_START;

// Copied bytewise because the offsets used here, such as 32 + 14 = 46, are not aligned for a
// 64-bit load. The caller must make sure that off + 8 lies within the sector.
uint64_t u64_at(const std::vector<uint8_t>& s, size_t off) {
  uint64_t v;
  std::memcpy(&v, s.data() + off, 8);
  return v;
}

// Each test starts with an empty region of 256 sectors of 512 bytes. The two index copies take 32
// sectors each, which leaves 192 for data; the capacity tests depend on these numbers.
struct PpsTest : KernelTest {
  static constexpr uint32_t S = 512;
  static constexpr uint64_t C = 16384 / S;  // default copy size in sectors
  pps_disk d{S, 256};
  vkl_bdev* b() { return d.bdev(); }

  // Also runs after tests whose attach failed or that never attached d, so detach has to accept a
  // device without a store.
  void TearDown() override {
    vkl_pps_detach(b());
    KernelTest::TearDown();
  }
  // Drops the state in memory, so that whatever is read afterwards must have come from the medium.
  // It also disarms a pending power cut, so a cut has to be armed after this call. A failed ASSERT
  // here ends only this helper, not the calling test.
  void reattach() {
    vkl_pps_detach(b());
    d.power_on();
    ASSERT_EQ(0, vkl_pps_attach(b()));
    ASSERT_TRUE(vkl_pps_is_ready(b()));
  }
  // The third word stays 0. Read as one 64-bit number in the index, the client is in the top 16
  // bits and c in the lowest, so key(6, 0, 3) is 6 << 48 | 3.
  static vkl_pps_key key(uint16_t client, uint16_t b, uint16_t c) { return vkl_pps_key{{client, b, 0, c}}; }
  std::vector<uint8_t> value(uint32_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // The sum wraps at 256. Seed 99 gives 99, 106, 113 and so on, and two values with different
    // seeds differ in every byte.
    for (uint32_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
  }
  // A failed get returns an empty vector, just like a stored value of length 0, so callers that
  // must tell them apart pass rc. The 256 KiB buffer is twice the size of the whole region and
  // thus never the reason for -EFBIG.
  std::vector<uint8_t> get(uint16_t client, uint16_t b, uint16_t c, int* rc = nullptr) {
    std::vector<uint8_t> out(256 * 1024);
    uint32_t n = 0;
    vkl_pps_key k = key(client, b, c);
    // The parameter b hides the method of the same name, hence this->b().
    int r = vkl_pps_get(this->b(), &k, out.data(), static_cast<uint32_t>(out.size()), &n);
    if (rc) *rc = r;
    out.resize(r == 0 ? n : 0);
    return out;
  }
  int set(uint16_t client, uint16_t b, uint16_t c, const std::vector<uint8_t>& v) {
    vkl_pps_key k = key(client, b, c);
    return vkl_pps_set(this->b(), &k, v.data(), static_cast<uint32_t>(v.size()));
  }
};

// Start marker: the first entry, its sequence at byte 14 + 8 of the entry.
uint64_t start_sequence(pps_disk& d, uint64_t copy) { return u64_at(d.sectors[copy], 32 + 14 + 8); }

TEST_F(PpsTest, AFreshCardGetsAStoreInCopyZeroAndIndexWritesAlternate) {
  DebugCapture dbg(root_);
  ASSERT_EQ(0, vkl_pps_attach(b()));
  EXPECT_TRUE(dbg.contains("kcd0: No PPS found. Creating new.\n"));
  EXPECT_TRUE(dbg.contains("kcd0 Persistent parameter store created.\n"));
  ASSERT_TRUE(vkl_pps_is_ready(b()));
  const std::vector<uint8_t>& c0 = d.sectors[R];
  // The 64-bit read at offset 0 covers two 32-bit header words: the low half is the word at byte
  // 0, the high half the one at byte 4.
  EXPECT_EQ(0x00100000u, static_cast<uint32_t>(u64_at(c0, 0)));
  EXPECT_EQ(0x00010000u, static_cast<uint32_t>(u64_at(c0, 0) >> 32));
  EXPECT_EQ(VKL_PPS_KEY_START, u64_at(c0, 32));
  EXPECT_EQ(0x505053696E697430ull, u64_at(c0, 32 + 14));
  EXPECT_EQ(2u, start_sequence(d, R));
  EXPECT_EQ(0u, start_sequence(d, R + C)) << "copy 1 starts zeroed";

  // Each write goes to the copy that is not current, with a sequence one higher: copy 0 holds 2,
  // copy 1 gets 3, then copy 0 gets 4.
  ASSERT_EQ(0, vkl_pps_write_index(b()));
  EXPECT_EQ(3u, start_sequence(d, R + C));
  ASSERT_EQ(0, vkl_pps_write_index(b()));
  EXPECT_EQ(4u, start_sequence(d, R));

  DebugCapture again(root_);
  reattach();
  EXPECT_TRUE(again.contains("kcd0: Found valid PPS in copy 0.\n"));
  // Copy 0 with sequence 4 won over copy 1 with 3, so the next write must spare copy 0 and put 5
  // into copy 1.
  ASSERT_EQ(0, vkl_pps_write_index(b()));
  EXPECT_EQ(5u, start_sequence(d, R + C)) << "the sequence goes on from the copy found";
}

TEST_F(PpsTest, ValuesOfEverySizeSurviveDetachAndAttach) {
  ASSERT_EQ(0, vkl_pps_attach(b()));
  // The sizes surround both boundaries: 18 and 19 bytes, where a value moves out of the index, and
  // one sector less or more a byte. 3 * S + 7 is 1543 bytes and ends in a partly filled fourth
  // sector.
  const std::vector<uint32_t> sizes = {0, 1, 17, 18, 19, S - 1, S, S + 1, 3 * S + 7, 20 * S};
  for (size_t i = 0; i < sizes.size(); i++)
    ASSERT_EQ(0, set(6, 1, static_cast<uint16_t>(i), value(sizes[i], static_cast<uint8_t>(i)))) << sizes[i];
  reattach();
  for (size_t i = 0; i < sizes.size(); i++) {
    int rc = -1;
    EXPECT_EQ(value(sizes[i], static_cast<uint8_t>(i)), get(6, 1, static_cast<uint16_t>(i), &rc)) << sizes[i];
    // Needed for size 0, where a failed get would return the same empty vector.
    EXPECT_EQ(0, rc);
  }
}

TEST_F(PpsTest, EighteenBytesStayInTheIndexNineteenTakeOneDataSector) {
  ASSERT_EQ(0, vkl_pps_attach(b()));
  uint64_t before = d.sector_writes;
  ASSERT_EQ(0, set(6, 0, 1, value(18, 1)));
  uint64_t index_write = d.sector_writes - before;  // the index of 5 entries: one sector
  EXPECT_EQ(1u, index_write);
  before = d.sector_writes;
  ASSERT_EQ(0, set(6, 0, 2, value(19, 2)));
  // One sector for the data and one for the index that names it.
  EXPECT_EQ(2u, d.sector_writes - before);
  // Sector values are taken from the top of the data area.
  EXPECT_EQ(value(19, 2), std::vector<uint8_t>(d.sectors[R + 255].begin(), d.sectors[R + 255].begin() + 19));
}

TEST_F(PpsTest, SectorsComeFirstFitAndOldValuesGiveThemBackOnlyOnceTheIndexNoLongerNamesThem) {
  ASSERT_EQ(0, vkl_pps_attach(b()));
  const uint32_t run = 60 * S;  // the data area holds 192 sectors
  // Filled from the top, the values lie at region sectors 196 to 255, 136 to 195 and 76 to 135.
  // That leaves 64 to 75 free, right above the two index copies.
  for (uint16_t i = 1; i <= 3; i++) ASSERT_EQ(0, set(6, 0, i, value(run, static_cast<uint8_t>(i))));
  // -EFBIG means that the request exceeds the total free space, here 13 sectors against 12.
  // -ENOSPC below means that the total would do but no single run is long enough.
  EXPECT_EQ(-EFBIG, set(6, 0, 4, value(13 * S, 4))) << "12 sectors left";
  vkl_pps_key k = key(6, 0, 2);
  ASSERT_EQ(0, vkl_pps_delete(b(), &k));
  EXPECT_EQ(-ENOENT, vkl_pps_delete(b(), &k));
  // The free space is in two pieces, 60 sectors from the deleted value and the 12 at the bottom,
  // with value 3 between them.
  EXPECT_EQ(-ENOSPC, set(6, 0, 4, value(65 * S, 4))) << "72 sectors free, no run of 65";
  // Replacing the lowest value by a larger one would fit only if its own
  // sectors were given back before the new index is written.
  EXPECT_EQ(-ENOSPC, set(6, 0, 3, value(70 * S, 5)));
  EXPECT_EQ(value(run, 3), get(6, 0, 3)) << "a refused set keeps the old value";
  // The new data goes into the 60-sector hole left by value 2. The old run is released after that,
  // so the index on the medium never names sectors that are being overwritten.
  ASSERT_EQ(0, set(6, 0, 3, value(run, 6)));
  EXPECT_EQ(value(run, 6), get(6, 0, 3));
  for (uint16_t i : {1, 3}) {
    vkl_pps_key del = key(6, 0, i);
    ASSERT_EQ(0, vkl_pps_delete(b(), &del));
  }
  // This needs one run of all 192 sectors, so a single sector lost by the replace or the deletes
  // above would make it fail.
  const std::vector<uint8_t> full = value(192 * S, 7);
  ASSERT_EQ(0, set(6, 0, 9, full)) << "every data sector is free again";
  reattach();
  EXPECT_EQ(full, get(6, 0, 9));
  EXPECT_EQ(-EFBIG, set(6, 0, 3, value(19, 4))) << "attach counts the loaded value's sectors as used";
  EXPECT_EQ(0, set(6, 0, 3, value(18, 4))) << "inline values need no sectors";
}

TEST_F(PpsTest, RequestsThatCannotBeServedAreRefusedWithTheirErrors) {
  // Client 6 is a valid one, so the missing store is the only reason for the refusal.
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
  for (uint16_t client : {0, 1, 2, 5, 65531, 65535}) {
    EXPECT_EQ(-EINVAL, set(client, 1, 1, value(4, 1))) << client;
    vkl_pps_key sys = key(client, 1, 1);
    EXPECT_EQ(-EINVAL, vkl_pps_delete(b(), &sys)) << client;
  }
  reattach();
  EXPECT_EQ(value(40, 1), get(6, 0, 1));
  // Raw access stays inside the region and within the write limit.
  std::vector<uint8_t> buf(2049 * S);
  DebugCapture dbg(root_);
  // So many sectors would overrun the 256-sector region as well, so it is the message that shows
  // which check refused the request.
  EXPECT_EQ(-EINVAL, vkl_pps_write_sectors(b(), R, buf.data(), 2049 * S));
  EXPECT_TRUE(dbg.contains("kcd0 Attempt to write 2049 sectors to the PPS. Max is 2048 sectors.\n"));
  EXPECT_EQ(-EINVAL, vkl_pps_write_sectors(b(), R - 1, buf.data(), S));
  // The first of the two sectors is the last one of the region; only the second lies outside.
  EXPECT_EQ(-EINVAL, vkl_pps_read_sectors(b(), R + 255, 2 * S, buf.data(), 2 * S));
  // Both sectors are inside the region, but the buffer given has room for just one.
  EXPECT_EQ(-E2BIG, vkl_pps_read_sectors(b(), R, 2 * S, buf.data(), S));
}

TEST_F(PpsTest, ClientsGetStableIdsUntilTheyRunOut) {
  ASSERT_EQ(0, vkl_pps_attach(b()));
  const uint8_t a[16] = {1, 2, 3}, c[16] = {9, 9, 9};
  uint32_t id = 0;
  EXPECT_EQ(-ENOENT, vkl_pps_client_lookup(b(), a, &id));
  // A failed lookup still fills in the id: 5, one below the first id that open hands out.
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
  const uint64_t last = VKL_PPS_KEY_CLIENT + 6;
  for (auto& [sector, bytes] : d.sectors)
    for (size_t off = 0; off + 32 <= bytes.size(); off += 32)
      if (u64_at(bytes, off) == last) {
        uint64_t k = VKL_PPS_KEY_CLIENT + 65530;
        std::memcpy(bytes.data() + off, &k, 8);
      }
  reattach();
  DebugCapture dbg(root_);
  // Ids 6 to 65529 are unused at this point and open still fails, so gaps below the highest
  // registered id are not filled.
  EXPECT_EQ(-EMFILE, vkl_pps_client_open(b(), c, &id));
  EXPECT_TRUE(dbg.contains("PPS: Out of client-id handles.\n"));
  ASSERT_EQ(0, vkl_pps_client_lookup(b(), a, &id));
  EXPECT_EQ(65530u, id);
}

TEST_F(PpsTest, EnumerationWalksEachScopeAndSkipsTheStoresOwnEntries) {
  ASSERT_EQ(0, vkl_pps_attach(b()));
  const uint8_t a[16] = {1};
  uint32_t id;
  // Puts a registration entry into the index, which none of the walks below may report.
  ASSERT_EQ(0, vkl_pps_client_open(b(), a, &id));
  // The full walk is compared with this list as it stands, so its order is the order the walk must
  // deliver.
  const std::vector<std::array<uint16_t, 3>> keys = {{6, 0, 1}, {6, 0, 2}, {6, 3, 0}, {6, 3, 5},
                                                     {7, 1, 1}, {9, 0, 0}, {9, 2, 2}, {65530, 1, 1}};
  // The length is part c plus one, which lets the walk check out_length from the key alone.
  for (const auto& k : keys) ASSERT_EQ(0, set(k[0], k[1], k[2], value(k[2] + 1u, 1)));
  auto walk = [&](uint32_t scope, uint16_t client, uint16_t part_b) {
    std::vector<std::array<uint16_t, 3>> seen;
    vkl_pps_enum r{};
    r.scope = scope;
    r.client = client;
    r.part_b = part_b;
    // Any nonzero result ends the walk, be it the end or an error; an unknown scope therefore
    // shows up as an empty list.
    for (int rc = vkl_pps_enum_first(b(), &r); rc == 0; rc = vkl_pps_enum_next(b(), &r)) {
      seen.push_back({r.out_client, r.out_part_b, r.out_part_c});
      EXPECT_EQ(r.out_part_c + 1u, r.out_length);
    }
    return seen;
  };
  using L = std::vector<std::array<uint16_t, 3>>;
  EXPECT_EQ(keys, walk(VKL_PPS_ENUM_ALL, 0, 0));
  // One entry for each client, the first of its keys.
  EXPECT_EQ((L{{6, 0, 1}, {7, 1, 1}, {9, 0, 0}, {65530, 1, 1}}), walk(VKL_PPS_ENUM_CLIENTS, 0, 0));
  // One entry for each different part b of client 6, again the first key.
  EXPECT_EQ((L{{6, 0, 1}, {6, 3, 0}}), walk(VKL_PPS_ENUM_CLIENT, 6, 0));
  EXPECT_EQ((L{{6, 0, 1}, {6, 0, 2}, {6, 3, 0}, {6, 3, 5}}), walk(VKL_PPS_ENUM_CLIENT_ALL, 6, 0));
  EXPECT_EQ((L{{6, 3, 0}, {6, 3, 5}}), walk(VKL_PPS_ENUM_CLIENT_B, 6, 3));
  EXPECT_EQ((L{{9, 2, 2}}), walk(VKL_PPS_ENUM_CLIENT_B, 9, 2));
  EXPECT_EQ(L{}, walk(VKL_PPS_ENUM_CLIENT, 8, 0));
  EXPECT_EQ(L{}, walk(6, 0, 0)) << "an unknown scope";
}

TEST_F(PpsTest, APowerCutAtEverySectorOfAnIndexWriteLeavesACopyWithEveryOlderValue) {
  ASSERT_EQ(0, vkl_pps_attach(b()));
  // Enough entries for a three-sector index.
  for (uint16_t i = 0; i < 40; i++) ASSERT_EQ(0, set(6, 1, i, value(i % 30, static_cast<uint8_t>(i))));
  const auto before = d.sectors;
  for (int64_t cut = 0; cut <= 3; cut++) {
    d.sectors = before;
    reattach();
    // Armed after reattach, which would clear it. With 0 the data sector is already lost; with 1
    // the data lands but no index sector does; with 2 or 3 the new index copy is left half
    // written.
    d.writes_left = cut;
    int rc = set(6, 2, 0, value(25, 99));  // one data sector, then the index
    d.power_on();
    int now = 0;
    get(6, 2, 0, &now);
    EXPECT_EQ(-ENOENT, now) << "memory agrees with the medium after a failed set, cut " << cut;
    vkl_pps_detach(b());
    d.power_on();
    ASSERT_EQ(0, vkl_pps_attach(b())) << cut;
    for (uint16_t i = 0; i < 40; i++) EXPECT_EQ(value(i % 30, static_cast<uint8_t>(i)), get(6, 1, i)) << cut;
    int got = 0;
    get(6, 2, 0, &got);
    EXPECT_NE(0, rc) << cut;
    EXPECT_EQ(-ENOENT, got) << "a failed set leaves no value, cut " << cut;
    ASSERT_EQ(0, set(6, 2, 0, value(25, 98))) << "the store goes on after the cut " << cut;
    reattach();
    EXPECT_EQ(value(25, 98), get(6, 2, 0)) << cut;
  }
  d.sectors = before;
  reattach();
  // One data sector and three index sectors are exactly four writes, so the set succeeds. This
  // also proves that the cuts 0 to 3 above covered every write of the operation.
  d.writes_left = 4;
  EXPECT_EQ(0, set(6, 2, 0, value(25, 99)));
  reattach();
  EXPECT_EQ(value(25, 99), get(6, 2, 0));
}

TEST_F(PpsTest, DamagedCopiesAreSkippedAndADamagedValueFailsTheAttachWithoutWriting) {
  ASSERT_EQ(0, vkl_pps_attach(b()));
  ASSERT_EQ(0, set(6, 0, 1, value(4, 1)));  // copy 1, sequence 3
  ASSERT_EQ(0, set(6, 0, 2, value(4, 2)));  // copy 0, sequence 4
  // In this state copy 0 is the newer one with both values, and copy 1 knows only the first.
  const auto good = d.sectors;

  struct Case {
    const char* what;
    uint64_t sector;
    size_t offset;
    uint64_t word;
    bool second_value;  // the copy still found holds the newer value
  };
  // The value of entry n starts at byte 32 + n * 32 + 14. In copy 0 entry 2 holds the entry count,
  // entries 3 and 4 are the two values and entry 5 is the end marker, whose text is at 32 + 160 +
  // 14 = 206.
  const Case cases[] = {
      {"copy 0 header", R, 0, 0x1234, false},
      {"copy 0 end marker text", R, 32 + 5 * 32 + 14, 0x41, false},
      {"copy 0 entry count beyond the copy", R, 32 + 2 * 32 + 14, 100000, false},
      {"copy 1 header", R + C, 0, 0x1234, true},
  };
  for (const Case& c : cases) {
    d.sectors = good;
    std::memcpy(d.sectors[c.sector].data() + c.offset, &c.word, 8);
    reattach();
    EXPECT_EQ(value(4, 1), get(6, 0, 1)) << c.what;
    int rc = 0;
    get(6, 0, 2, &rc);
    // With copy 0 damaged the store falls back to sequence 3, written before the second value was
    // set, so -ENOENT is right there.
    EXPECT_EQ(c.second_value ? 0 : -ENOENT, rc) << c.what;
  }

  // Both copies damaged: a new store.
  d.sectors = good;
  d.sectors[R][0] ^= 1;
  d.sectors[R + C][0] ^= 1;
  reattach();
  int rc = 0;
  get(6, 0, 1, &rc);
  EXPECT_EQ(-ENOENT, rc);

  // A sector value that points outside the data area.
  vkl_pps_detach(b());
  d.sectors = good;
  // Copy 0 with sequence 4 is current again, so the next set writes its index to copy 1, the copy
  // patched below.
  ASSERT_EQ(0, vkl_pps_attach(b()));
  ASSERT_EQ(0, set(6, 0, 3, value(100, 3)));  // copy 1, entry 5 (after the client values)
  vkl_pps_detach(b());
  // The second sector of index copy 0, which a data value can never occupy.
  uint64_t outside = R + 1;
  bool patched = false;
  for (size_t off = 32; off + 32 <= S; off += 32)
    if (u64_at(d.sectors[R + C], off) == (6ull << 48 | 3)) {
      // For a value kept in sectors, the field at byte 14 of the entry holds its first sector
      // instead of inline bytes.
      std::memcpy(d.sectors[R + C].data() + off + 14, &outside, 8);
      patched = true;
    }
  ASSERT_TRUE(patched);
  uint64_t writes = d.sector_writes;
  DebugCapture dbg(root_);
  // Copy 0 is still intact with sequence 4, but the attach neither falls back to it nor creates a
  // new store.
  EXPECT_EQ(-EIO, vkl_pps_attach(b()));
  EXPECT_FALSE(vkl_pps_is_ready(b()));
  EXPECT_EQ(writes, d.sector_writes) << "nothing is written over a damaged store";
  EXPECT_TRUE(dbg.contains("kcd0: PPS index copy 1 is damaged.\n"));
}

TEST_F(PpsTest, AStoreWithLargerCopiesIsFoundAgain) {
  ASSERT_EQ(0, vkl_pps_attach(b()));
  uint8_t request[16] = {};
  // The wanted copy size in bytes is a 32-bit number at byte 8 of the request.
  uint32_t size = 20000;
  std::memcpy(request + 8, &size, 4);
  ASSERT_EQ(0, vkl_pps_create(b(), request));
  // 20512 / 512 gives 40, so copy 1 starts 40 sectors after copy 0 and not 32 as with the default
  // size. An attach that assumed the default would look in the wrong place.
  const uint64_t copy1 = R + (20000 + S) / S;
  for (uint16_t i = 0; i < 300; i++) ASSERT_EQ(0, set(6, 0, i, value(8, static_cast<uint8_t>(i))));
  reattach();
  for (uint16_t i = 0; i < 300; i += 37) EXPECT_EQ(value(8, static_cast<uint8_t>(i)), get(6, 0, i));
  EXPECT_NE(0u, start_sequence(d, copy1));
  EXPECT_EQ(-EINVAL, vkl_pps_create(nullptr, request));
}

TEST_F(PpsTest, NoRegionNoStore) {
  pps_disk none(S, 0);
  // A device without a region is no error: attach succeeds but leaves the store not ready.
  EXPECT_EQ(0, vkl_pps_attach(none.bdev()));
  EXPECT_FALSE(vkl_pps_is_ready(none.bdev()));
  EXPECT_EQ(-EINVAL, vkl_pps_create(none.bdev(), nullptr));
}

}  // namespace
