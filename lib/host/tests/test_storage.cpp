// The storage model through the exports: a recorded machine (sysfs, mount
// table, swap list and libblkid's cache of a machine with md and
// device-mapper sets), this machine against lsblk, and the walks' edges.
#include "lib/api/dax_api.h"
#include "lib/host/dax_storage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Unpacks a recorded tree (see fixtures/md_dm.tree) below `root`.
void unpack_tree(const std::string& manifest, const std::string& root)
{
    // A manifest line is a kind, a path and the rest of the line. Kind L makes a symlink whose
    // target is that rest, taken as it stands; another kind makes a file with the rest as its
    // content. The path therefore can't contain a space, while the content may.
    std::ifstream in(manifest);
    // A fatal assertion returns from this function alone, which is why the helper returns void;
    // the test that called it goes on with whatever was unpacked.
    ASSERT_TRUE(in) << manifest;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string kind, path;
        fields >> kind >> path;
        std::string rest;
        std::getline(fields, rest);
        // The extraction stops at the blank after the path, so just that one blank is dropped. A
        // second one belongs to the content and is kept.
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        const fs::path target = fs::path(root) / path;
        // Parents are made on demand, so the manifest needs no lines for directories. A symlink's
        // parent is made here too, before the branch on the kind.
        fs::create_directories(target.parent_path());
        if (kind == "L") {
            fs::create_symlink(rest, target);
            continue;
        }
        std::string content;
        for (size_t i = 0; i < rest.size(); ++i) {
            // Two escapes are decoded, \n and \t. Another backslash is copied unchanged, so an
            // octal escape such as \040 in a recorded mount table reaches the storage model still
            // encoded, and the model has to decode it.
            if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == 'n' || rest[i + 1] == 't')) {
                content += rest[i + 1] == 'n' ? '\n' : '\t';
                ++i;
            } else {
                content += rest[i];
            }
        }
        // The marker stands for the directory the tree is unpacked to, so recorded files can name
        // absolute paths inside it. The search resumes at the start of the inserted text, so
        // `root` must not contain the marker itself.
        for (size_t at = 0; (at = content.find("@ROOT@", at)) != std::string::npos;) content.replace(at, 6, root);
        std::ofstream(target) << content;
    }
}

std::string text(const char* value) { return value ? value : "(null)"; }

// Every handle of a walk, by calling `step` until it ends.
template <class Step>
std::vector<dax_handle*> walk(Step step)
{
    // The same cursor goes back into each call, so a walk continues from the handle it gave last.
    // A step used here must pass 0 as its flag: with 1 the call frees the previous handle, which
    // is already in the vector. The caller owns the handles returned and gives them to
    // destroy_all.
    std::vector<dax_handle*> handles;
    dax_handle* cursor = nullptr;
    dax_error_record err{};
    while (step(&cursor, &err)) handles.push_back(cursor);
    // A walk that reached its end leaves error code 0 and a null cursor; a refused one also
    // returns 0 but sets a code. The checks are EXPECT because a fatal assertion can't stand in a
    // function that returns a value.
    EXPECT_EQ(err.code, 0u) << err.message;
    EXPECT_EQ(cursor, nullptr);
    return handles;
}

void destroy_all(std::vector<dax_handle*>& handles)
{
    // The loop variable is a reference, so dax_destroy works on the vector's own element and not
    // on a copy. The vector keeps its length, so its elements are not to be used afterwards.
    for (dax_handle*& h : handles) dax_destroy(&h, nullptr);
}

std::vector<std::string> mount_points(dax_handle* extent)
{
    std::vector<std::string> out;
    dax_handle* fsh = nullptr;
    dax_error_record err{};
    // An extent without a file system gives an empty list, the same result as a file system that
    // is mounted nowhere. Callers that care about the difference ask for the file system handle
    // themselves.
    if (dax_file_system_create_handle_from_extent(extent, &fsh, &err) != 0) return out;
    char** list = nullptr;
    uint16_t count = 0;
    EXPECT_EQ(dax_file_system_mount_points(fsh, &list, &count, &err), 0u);
    // The texts are copied before the handle is destroyed, so the result doesn't depend on it.
    for (uint16_t i = 0; i < count; ++i) out.emplace_back(list[i]);
    dax_destroy(&fsh, nullptr);
    return out;
}

class Storage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal. Each test gets a directory of its own.
        char pattern[] = "/tmp/talvex_storage_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("TALVEX_ROOT", (root + "/state").c_str(), 1);  // no card exports here
        // With this token the restricted fields, such as the device numbers and the file system
        // type, give their values. KindChecksAndRestrictedRows sets it to 0 to see them withheld.
        dax_privileged_token = DAX_ACCESS_CODE;
    }
    void TearDown() override
    {
        // The storage root is put back before the directory is deleted, so that a later test
        // doesn't look for its machine in a tree that is gone.
        dax::storage_set_root("");
        dax_privileged_token = 0;
        dax_run_cleanups();
        // With an error code argument remove_all reports a failure there instead of throwing out
        // of TearDown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void use_recorded_machine(const char* tree = "md_dm.tree")
    {
        // The fixture macro is a string literal and is joined to the slash at compile time. The
        // tree is unpacked first and only then made the storage root, so a test must call this
        // before its first walk.
        unpack_tree(std::string(TALVEX_STORAGE_FIXTURES "/") + tree, root + "/machine");
        dax::storage_set_root(root + "/machine");
    }
    std::string root;
};

TEST_F(Storage, RecordedMachineDisksPartitionsFileSystemsAndRaidSets)
{
    use_recorded_machine();
    auto disks = walk([](dax_handle** c, dax_error_record* e) { return dax_disk_iterate(c, 0, e); });
    ASSERT_EQ(disks.size(), 4u);  // the empty loop device is no disk
    struct want_disk {
        const char* uid;
        const char* name;
        const char* serial;
        uint32_t major, minor, sector;
        uint64_t size;
        std::vector<std::string> extents;  // "path used-by fs-type mounts..."
    };
    // In the extent rows the number after the path is the used-by code: 4 for a file system, 2 for
    // a RAID set, 0 for neither. sdd1 shows 0 although it is the physical volume of vg1, so pool
    // membership does not appear there. The first extent of sdc is served under the path of the
    // mapping on it.
    const want_disk want[] = {
        {"ATA_Fixture_Disk_A_1.0_SA-0001_naa.5000000000000001",
         "sda",
         "SA-0001",
         8,
         0,
         512,
         4194304ull * 512,
         {"/dev/sda1 4 34 /boot", "/dev/sda2 2"}},
        {"SB-0002_sdb", "sdb", "SB-0002", 8, 16, 4096, 3145728ull * 512, {"/dev/sdb 2"}},
        {"_sdc", "sdc", "", 8, 32, 512, 2097152ull * 512, {"/dev/mapper/vg0-data 4 35 /srv/vault", "/dev/sdc2 4 37"}},
        {"_sdd", "sdd", "", 8, 48, 512, 1048576ull * 512, {"/dev/sdd1 0"}},
    };
    dax_error_record err{};
    // The expected rows are matched by position, so this also checks the order of the walk. The
    // size assertion above keeps the index within `disks`.
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].name);
        dax_handle* d = disks[i];
        EXPECT_EQ(text(dax_persistent_uid(d, &err)), want[i].uid);
        EXPECT_EQ(text(dax_device_name(d, &err)), want[i].name);
        EXPECT_EQ(text(dax_device_path(d, &err)), std::string("/dev/") + want[i].name);
        EXPECT_EQ(text(dax_serial_number(d, &err)), want[i].serial);
        EXPECT_EQ(dax_device_major(d, &err), want[i].major);
        EXPECT_EQ(dax_device_minor(d, &err), want[i].minor);
        EXPECT_EQ(dax_sector_size_bytes(d, &err), want[i].sector);
        EXPECT_EQ(dax_size_bytes(d, &err), want[i].size);
        // Sizes are written in units of 512 bytes, whatever the disk's own sector size. For sdb,
        // 3145728 * 512 = 1610612736 bytes, and divided by its 4096-byte sectors that gives a
        // count of 393216.
        EXPECT_EQ(dax_sector_count(d, &err), want[i].size / want[i].sector);
        EXPECT_EQ(dax_is_tvx(d, &err), 0);
        std::vector<std::string> got;
        auto extents = walk(
            [d](dax_handle** c, dax_error_record* e) { return dax_extent_iterate_allocated_from_disk(d, c, 0, e); });
        for (dax_handle* x : extents) {
            std::string row = text(dax_device_path(x, &err)) + " " + std::to_string(dax_storage_used_by(x, &err));
            EXPECT_EQ(dax_storage_allocated_from(x, &err), uint64_t(dax::STORAGE_DISK));
            EXPECT_EQ(text(dax_allocated_from_uid(x, &err)), want[i].uid);
            dax_handle* fsh = nullptr;
            // Rows are built to match the expected text: an extent with a file system gains its
            // type and mount points, one without ends after the used-by code. The failure must be
            // exactly OBJECT_NOT_FOUND, so another error isn't mistaken for a plain extent.
            if (dax_file_system_create_handle_from_extent(x, &fsh, &err) == 0) {
                row += " " + std::to_string(dax_file_system_type(fsh, &err));
                for (const std::string& m : mount_points(x)) row += " " + m;
                dax_destroy(&fsh, nullptr);
            } else {
                EXPECT_EQ(err.code, DAX_ERR_OBJECT_NOT_FOUND);
            }
            got.push_back(row);
        }
        // The vectors are compared whole, so a missing extent, an extra one or a changed order
        // fails here.
        EXPECT_EQ(got, want[i].extents);
        destroy_all(extents);
    }

    // Extents order by uid text: offset 1048576 before 537919488; names end in the offset.
    dax_handle* first = nullptr;
    ASSERT_EQ(dax_extent_iterate_allocated_from_disk(disks[0], &first, 1, &err), 1);
    EXPECT_EQ(text(dax_device_name(first, &err)), "sda_Extent_1048576");
    char** links = nullptr;
    uint16_t link_count = 0;
    ASSERT_EQ(dax_persistent_paths(first, &links, &link_count, &err), 0u);
    ASSERT_EQ(link_count, 1u);
    EXPECT_EQ(std::string(links[0]), "/dev/disk/by-id/ata-Fixture_Disk_A_SA-0001-part1");
    // The two offsets follow from this size: the extent starts at byte 1048576 and is 1048576 *
    // 512 = 536870912 bytes long, so the next one starts at 537919488.
    EXPECT_EQ(dax_size_bytes(first, &err), 1048576ull * 512);
    // The file system: label, type, flags (the boot volume), used bytes unknown in a recorded tree.
    dax_handle* boot = nullptr;
    ASSERT_EQ(dax_file_system_create_handle_from_extent(first, &boot, &err), 0u);
    EXPECT_EQ(text(dax_file_system_label(boot, &err)), "boot");
    EXPECT_EQ(dax_file_system_flags(boot, &err), 1u);
    EXPECT_EQ(dax_has_used_bytes(boot, &err), 0);
    dax_destroy(&boot, nullptr);
    dax_destroy(&first, nullptr);

    // Persistent paths from by-id and by-path.
    char** list = nullptr;
    uint16_t count = 0;
    ASSERT_EQ(dax_persistent_paths(disks[0], &list, &count, &err), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::string(list[0]), "/dev/disk/by-id/ata-Fixture_Disk_A_SA-0001");
    EXPECT_EQ(std::string(list[1]), "/dev/disk/by-path/pci-0000:00:1f.2-ata-1");
    destroy_all(disks);

    // RAID sets in uid order: md0 (mirror, online) then md1 (parity, rebuilding).
    auto raids = walk([](dax_handle** c, dax_error_record* e) { return dax_raid_iterate(c, 0, e); });
    ASSERT_EQ(raids.size(), 2u);
    EXPECT_EQ(text(dax_persistent_uid(raids[0], &err)), "3a1f0c2e:5b6d7e8f:90a1b2c3:d4e5f607");
    EXPECT_EQ(text(dax_device_path(raids[0], &err)), "/dev/md0");
    EXPECT_EQ(dax_raid_type(raids[0], &err), 4u);
    EXPECT_EQ(dax_raid_status(raids[0], &err), 2u);
    // A mirror has no stripes and answers 0; the parity set md1 below answers 524288 bytes, which
    // is 512 KiB.
    EXPECT_EQ(dax_stripe_size_bytes(raids[0], &err), 0u);
    EXPECT_EQ(dax_size_bytes(raids[0], &err), 3139584ull * 512);
    EXPECT_EQ(text(dax_device_name(raids[1], &err)), "md1");
    EXPECT_EQ(dax_raid_type(raids[1], &err), 8u);
    EXPECT_EQ(dax_raid_status(raids[1], &err), 1u);
    EXPECT_EQ(dax_stripe_size_bytes(raids[1], &err), 524288u);
    ASSERT_EQ(dax_persistent_paths(raids[0], &list, &count, &err), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(list[0]), "/dev/disk/by-id/md-uuid-3a1f0c2e:5b6d7e8f:90a1b2c3:d4e5f607");
    // Its members and its own extent, which carries the file system.
    std::vector<std::string> members;
    auto used =
        walk([&](dax_handle** c, dax_error_record* e) { return dax_extent_iterate_used_by_raid(raids[0], c, 0, e); });
    for (dax_handle* x : used) members.push_back(text(dax_device_path(x, &err)));
    // A member may be a partition or a whole disk: sda2 and sdb are the two extents that the disk
    // table above lists with used-by 2.
    EXPECT_EQ(members, (std::vector<std::string>{"/dev/sda2", "/dev/sdb"}));
    destroy_all(used);
    auto own = walk(
        [&](dax_handle** c, dax_error_record* e) { return dax_extent_iterate_allocated_from_raid(raids[0], c, 0, e); });
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(text(dax_device_name(own[0], &err)), "md0_Extent_0");
    EXPECT_EQ(text(dax_persistent_uid(own[0], &err)), "3a1f0c2e:5b6d7e8f:90a1b2c3:d4e5f607_0");
    EXPECT_EQ(dax_storage_allocated_from(own[0], &err), uint64_t(dax::STORAGE_RAID));
    EXPECT_EQ(dax_storage_used_by(own[0], &err), uint64_t(dax::STORAGE_FILE_SYSTEM));
    EXPECT_EQ(mount_points(own[0]), (std::vector<std::string>{"/srv/data set"}));  // the table's escape decoded
    destroy_all(own);
    destroy_all(raids);

    // The LVM volume group is a pool of two volumes on sdd1; the logical
    // volumes are neither plain volumes nor RAID sets.
    auto pools = walk([](dax_handle** c, dax_error_record* e) { return dax_pool_iterate(c, 0, e); });
    ASSERT_EQ(pools.size(), 1u);
    dax_handle* pool = pools[0];
    EXPECT_EQ(text(dax_device_name(pool, &err)), "vg1");
    EXPECT_EQ(text(dax_persistent_uid(pool, &err)), "vg1vg1vg1vg1vg1vg1vg1vg1vg1vg1vg");
    // The group's size is 1046528 sectors of 512 bytes, 2048 fewer than the 1048576 of the disk
    // sdd it lies on.
    EXPECT_EQ(dax_size_bytes(pool, &err), 1046528ull * 512);
    EXPECT_EQ(dax_has_physical_extent_size_bytes(pool, &err), 0);  // LVM's metadata is not read
    EXPECT_EQ(err.code, DAX_ERR_NOT_AVAILABLE);
    // The two codes differ in meaning. NOT_AVAILABLE says the pool has such a field but its value
    // isn't known; METHOD_NOT_SUPPORTED says a pool has no such field at all. `err` is shared by
    // the calls, so the code must be read before the next one.
    EXPECT_EQ(text(dax_device_path(pool, &err)), "");
    EXPECT_EQ(err.code, DAX_ERR_METHOD_NOT_SUPPORTED);
    auto pvs =
        walk([pool](dax_handle** c, dax_error_record* e) { return dax_extent_iterate_used_by_pool(pool, c, 0, e); });
    ASSERT_EQ(pvs.size(), 1u);
    EXPECT_EQ(text(dax_device_path(pvs[0], &err)), "/dev/sdd1");
    destroy_all(pvs);
    std::vector<std::string> volumes;
    auto lvs =
        walk([pool](dax_handle** c, dax_error_record* e) { return dax_pool_volume_iterate_from_pool(pool, c, 0, e); });
    for (dax_handle* v : lvs)
        volumes.push_back(text(dax_device_name(v, &err)) + " " + text(dax_device_path(v, &err)) + " " +
                          std::to_string(dax_size_bytes(v, &err)));
    // Device-mapper joins group and volume with one hyphen and doubles a hyphen inside a name, so
    // vg1-my--swap splits into group vg1 and volume my-swap. The name is given decoded, the path
    // as the mapping is called. The volumes don't come in the order of their names.
    EXPECT_EQ(volumes, (std::vector<std::string>{"root /dev/mapper/vg1-root 268435456",
                                                 "my-swap /dev/mapper/vg1-my--swap 134217728"}));
    dax_handle* lv_fs = nullptr;
    ASSERT_EQ(dax_file_system_create_handle_from_pool_volume(lvs[0], &lv_fs, &err), 0u) << err.message;
    EXPECT_EQ(text(dax_file_system_label(lv_fs, &err)), "lv");
    dax_destroy(&lv_fs, nullptr);
    // my-swap has no file system to give, so the call fails and `lv_fs` needs no destroy
    // afterwards.
    EXPECT_EQ(dax_file_system_create_handle_from_pool_volume(lvs[1], &lv_fs, &err), DAX_ERR_OBJECT_NOT_FOUND);
    ASSERT_EQ(dax_persistent_paths(lvs[0], &list, &count, &err), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(list[0]), "/dev/disk/by-id/dm-name-vg1-root");
    dax_handle* lv_copy = nullptr;
    ASSERT_EQ(dax_pool_volume_create_by_copy(lvs[1], &lv_copy, &err), 0u);
    // A copy compares equal to the handle it was made from, and is destroyed on its own.
    EXPECT_EQ(dax_compare_pool_volume(lv_copy, lvs[1]), 0);
    dax_destroy(&lv_copy, nullptr);
    destroy_all(lvs);
    dax_handle* found = nullptr;
    ASSERT_EQ(dax_pool_volume_create_handle_by_path(&found, &err, "/dev/mapper/vg1-my--swap"), 0u);
    EXPECT_EQ(text(dax_device_name(found, &err)), "my-swap");
    dax_destroy(&found, nullptr);
    EXPECT_EQ(dax_is_pool_volume("/dev/mapper/vg1-root"), 1);
    EXPECT_EQ(dax_is_raid("/dev/mapper/vg1-root"), 0);
    // A pool serves no device path: never found by one.
    EXPECT_EQ(dax_pool_create_handle_by_path(&found, &err, "/dev/mapper/vg1-root"), DAX_ERR_DEVICE_NOT_FOUND);
    destroy_all(pools);
}

// Extents as rows "path allocated-from used-by [fs-type mounts...]".
std::vector<std::string> extent_rows(const std::vector<dax_handle*>& extents)
{
    std::vector<std::string> rows;
    dax_error_record err{};
    for (dax_handle* x : extents) {
        std::string row = text(dax_device_path(x, &err)) + " " + std::to_string(dax_storage_allocated_from(x, &err)) +
                          " " + std::to_string(dax_storage_used_by(x, &err));
        dax_handle* fsh = nullptr;
        // A failure here isn't reported: the row then just ends after its two codes, as in
        // "/dev/md2p2 2 0".
        if (dax_file_system_create_handle_from_extent(x, &fsh, &err) == 0) {
            row += " " + std::to_string(dax_file_system_type(fsh, &err));
            for (const std::string& m : mount_points(x)) row += " " + m;
            dax_destroy(&fsh, nullptr);
        }
        rows.push_back(row);
    }
    return rows;
}

// RAID sets under other layers: a partitioned set's partitions are its
// extents (its file system found by path), and sets are physical volumes of
// LVM's pools, whose extents and sizes they give.
TEST_F(Storage, PartitionedRaidSetsAndPoolsOnRaidSets)
{
    use_recorded_machine("md_parts_lvm.tree");
    dax_error_record err{};
    auto raids = walk([](dax_handle** c, dax_error_record* e) { return dax_raid_iterate(c, 0, e); });
    ASSERT_EQ(raids.size(), 2u);
    EXPECT_EQ(text(dax_device_name(raids[0], &err)), "md2");
    auto own = walk(
        [&](dax_handle** c, dax_error_record* e) { return dax_extent_iterate_allocated_from_raid(raids[0], c, 0, e); });
    // Read the first row as allocated from a RAID set (2), used by a file system (4) of type 34,
    // mounted at /srv/mirror. md2p2 is the physical volume of vg2, yet its used-by code is 0, as
    // for sdd1 on the other machine.
    EXPECT_EQ(extent_rows(own), (std::vector<std::string>{"/dev/md2p1 2 4 34 /srv/mirror", "/dev/md2p2 2 0"}));
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(text(dax_device_name(own[0], &err)), "md2_Extent_1048576");
    EXPECT_EQ(dax_size_bytes(own[0], &err), 1048576ull * 512);
    char** links = nullptr;
    uint16_t count = 0;
    ASSERT_EQ(dax_persistent_paths(own[0], &links, &count, &err), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(links[0]), "/dev/disk/by-id/md-uuid-2e2e2e2e:00000000:11111111:22222222-part1");
    destroy_all(own);
    own = walk(
        [&](dax_handle** c, dax_error_record* e) { return dax_extent_iterate_allocated_from_raid(raids[1], c, 0, e); });
    // A set without partitions is a single extent under the set's own path.
    EXPECT_EQ(extent_rows(own), std::vector<std::string>{"/dev/md3 2 0"});
    destroy_all(own);
    destroy_all(raids);

    // The file system on the set's partition, found by its path.
    dax_handle* extent = nullptr;
    // The lookup gives two handles, the extent and what holds it, and the caller destroys both.
    // The holder may be a disk or a RAID set, so its kind is asked for before anything relies on
    // it.
    dax_handle* holder = nullptr;
    ASSERT_EQ(dax_extent_create_handle_by_path(&extent, &holder, &err, "/dev/md2p1"), 0u) << err.message;
    EXPECT_EQ(dax_from_handle(holder)->type_id(), DAX_KIND_RAID);
    EXPECT_EQ(mount_points(extent), std::vector<std::string>{"/srv/mirror"});
    dax_destroy(&extent, nullptr);
    dax_destroy(&holder, nullptr);
    EXPECT_EQ(dax_is_extent("/dev/md2p2"), 1);

    // Each pool: its physical volume and the size it gives.
    struct want_pool {
        const char* name;
        std::vector<std::string> extents;
        uint64_t size;
    };
    const want_pool want[] = {{"vg2", {"/dev/md2p2 2 0"}, 1040384ull * 512},
                              {"vg3", {"/dev/md3 2 0"}, 2095104ull * 512}};
    auto pools = walk([](dax_handle** c, dax_error_record* e) { return dax_pool_iterate(c, 0, e); });
    // The pools are indexed by the expected rows below, so a wrong count has to end the test here.
    ASSERT_EQ(pools.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].name);
        dax_handle* pool = pools[i];
        EXPECT_EQ(text(dax_device_name(pool, &err)), want[i].name);
        EXPECT_EQ(dax_has_size_bytes(pool, &err), 1);
        EXPECT_EQ(dax_size_bytes(pool, &err), want[i].size);
        auto pvs = walk(
            [pool](dax_handle** c, dax_error_record* e) { return dax_extent_iterate_used_by_pool(pool, c, 0, e); });
        EXPECT_EQ(extent_rows(pvs), want[i].extents);
        destroy_all(pvs);
    }
    destroy_all(pools);
}

TEST_F(Storage, PathsAreFoundInEveryFormAndRefusedWhenUnknown)
{
    use_recorded_machine();
    dax_error_record err{};
    struct row {
        const char* path;
        const char* disk;  // by device name; null: 2
    };
    const row rows[] = {{"sdb", "sdb"},        {"/dev/sdb", "sdb"}, {"\\\\.\\SDB", "sdb"}, {"\\\\?\\sdb\\", nullptr},
                        {"/dev/sdz", nullptr}, {nullptr, nullptr},  {"", nullptr}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.path ? r.path : "(null)");
        // A value no real handle has. A failed lookup must leave the output untouched, which the
        // last check in the loop sees by finding it still there. It is never dereferenced, because
        // a success overwrites it first.
        dax_handle* d = reinterpret_cast<dax_handle*>(8);
        const dax_error_code code = dax_disk_create_handle_by_path(&d, &err, r.path);
        if (r.disk) {
            ASSERT_EQ(code, 0u) << err.message;
            EXPECT_EQ(text(dax_device_name(d, &err)), r.disk);
            dax_destroy(&d, nullptr);
        } else {
            EXPECT_EQ(code, DAX_ERR_DEVICE_NOT_FOUND);
            EXPECT_EQ(d, reinterpret_cast<dax_handle*>(8));
        }
    }
    EXPECT_EQ(dax_is_disk("/dev/sdc"), 1);
    EXPECT_EQ(dax_is_disk("/dev/sdc1"), 0);
    EXPECT_EQ(dax_is_raid("/DEV/MD0"), 1);
    EXPECT_EQ(dax_is_raid("/dev/sda"), 0);
    EXPECT_EQ(dax_is_pool("/dev/sda"), 0);
    EXPECT_EQ(dax_is_pool_volume("/dev/sda"), 0);

    // An extent by path, with the disk or RAID set that holds it.
    dax_handle* extent = nullptr;
    dax_handle* holder = nullptr;
    // The path of a mapping leads to the extent under it: the holder is the disk sdc, and the
    // extent's name is built from the disk and the byte offset, not from the mapping.
    ASSERT_EQ(dax_extent_create_handle_by_path(&extent, &holder, &err, "/dev/mapper/vg0-data"), 0u);
    EXPECT_EQ(text(dax_device_name(holder, &err)), "sdc");
    EXPECT_EQ(text(dax_device_name(extent, &err)), "sdc_Extent_1048576");
    dax_destroy(&extent, nullptr);
    dax_destroy(&holder, nullptr);
    // md0 names a RAID set and also that set's own extent, so the same path answers here as an
    // extent with the set as its holder.
    ASSERT_EQ(dax_extent_create_handle_by_path(&extent, &holder, &err, "/dev/md0"), 0u);
    EXPECT_EQ(dax_from_handle(holder)->type_id(), DAX_KIND_RAID);
    dax_destroy(&extent, nullptr);
    dax_destroy(&holder, nullptr);
    EXPECT_EQ(dax_extent_create_handle_by_path(&extent, &holder, &err, "/dev/nothing"), DAX_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(dax_is_extent("/dev/sdc2"), 1);

    // Canonical forms: control devices in both spellings; a long one is refused.
    std::string a, b;
    EXPECT_EQ(dax::compare_device_paths("/dev/KCD3", "\\\\.\\kcd3"), 0);
    // This path is 308 characters long and is refused with another code than the 5000 characters
    // below, so the two limits can be told apart.
    EXPECT_EQ(dax::canonical_device_path(("/dev/kcd" + std::string(300, '1')).c_str(), &a), -27);
    EXPECT_EQ(dax::canonical_device_path(std::string(5000, 'x').c_str(), &a), -22);
    // A shell's characters are only characters.
    EXPECT_EQ(dax::canonical_device_path("/dev/x; touch /tmp/talvex_never", &a), 0);
    EXPECT_FALSE(fs::exists("/tmp/talvex_never"));
    // A directory that is no mount point names nothing; a mount point its device.
    EXPECT_EQ(dax::canonical_device_path(root.c_str(), &a), -22);
    struct stat st {};
    ASSERT_EQ(stat("/", &st), 0);
    // These lookups use the real file system of this machine, even with the recorded tree in
    // place. If stat gives device 8:1 for /, the canonical form is "block:8:1".
    ASSERT_EQ(dax::canonical_device_path("/", &a), 0);
    EXPECT_EQ(a, "block:" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
    // Another spelling of the root directory, which must lead to the same device.
    ASSERT_EQ(dax::canonical_device_path("/proc/..", &b), 0);
    EXPECT_EQ(a, b);
}

TEST_F(Storage, WalksFromCopiesOlderHandlesAndEndedWalksDoNotContinue)
{
    use_recorded_machine();
    dax_error_record err{};
    dax_handle* first = nullptr;
    // The flag 0 keeps the handle that is passed in, so older handles stay valid for the checks
    // below and each has to be destroyed by the test.
    ASSERT_EQ(dax_disk_iterate(&first, 0, &err), 1);
    dax_handle* copy = nullptr;
    ASSERT_EQ(dax_disk_create_by_copy(first, &copy, &err), 0u);
    EXPECT_EQ(dax_compare_disk(first, copy), 0);
    EXPECT_EQ(text(dax_device_path(copy, &err)), "/dev/sda");
    // A copy holds no walk: refused, and the copy itself is left alone.
    dax_handle* cursor = copy;
    EXPECT_EQ(dax_disk_iterate(&cursor, 0, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(cursor, nullptr);
    // The walk goes on from the newest handle only.
    dax_handle* second = first;
    ASSERT_EQ(dax_disk_iterate(&second, 0, &err), 1);
    cursor = first;
    EXPECT_EQ(dax_disk_iterate(&cursor, 0, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_HANDLE);
    // The comparison follows the order of the walk: sdb comes after sda.
    EXPECT_GT(dax_compare_disk(second, first), 0);
    // The snapshot goes with the last step; the handles keep their records.
    cursor = second;
    // The flag 1 frees the handle passed in, so `second` must not be used from here on. The walk
    // stands at sdc after this call and at sdd after the next.
    ASSERT_EQ(dax_disk_iterate(&cursor, 1, &err), 1);  // frees the second
    ASSERT_EQ(dax_disk_iterate(&cursor, 1, &err), 1);  // and the third
    dax_handle* third = cursor;  // the last disk
    // A walk's end and a refusal both return 0 and are told apart by the error code: 0 here,
    // INVALID_HANDLE when the same handle is tried again below. The flag is 0, so the last handle
    // outlives the end and can be tried.
    EXPECT_EQ(dax_disk_iterate(&cursor, 0, &err), 0);
    EXPECT_EQ(err.code, 0u);
    cursor = third;
    EXPECT_EQ(dax_disk_iterate(&cursor, 0, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(text(dax_device_name(first, &err)), "sda");
    EXPECT_EQ(text(dax_device_name(third, &err)), "sdd");

    // The same for an extent walk: a copy and an older handle hold no position.
    dax_handle* x1 = nullptr;
    ASSERT_EQ(dax_extent_iterate_allocated_from_disk(first, &x1, 0, &err), 1);
    dax_handle* x2 = x1;
    ASSERT_EQ(dax_extent_iterate_allocated_from_disk(first, &x2, 0, &err), 1);
    dax_handle* xc = x1;
    EXPECT_EQ(dax_extent_iterate_allocated_from_disk(first, &xc, 0, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_HANDLE);
    dax_handle* x_copy = nullptr;
    ASSERT_EQ(dax_extent_create_by_copy(x2, &x_copy, &err), 0u);
    xc = x_copy;
    EXPECT_EQ(dax_extent_iterate_allocated_from_disk(first, &xc, 0, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_HANDLE);
    // A walk of another kind from this handle: it holds no position there either.
    xc = x2;
    // `first` is a disk, and the set's walk checks its container, so this is refused whatever the
    // cursor holds.
    EXPECT_EQ(dax_extent_iterate_used_by_raid(first, &xc, 0, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_HANDLE);  // the container is no RAID set
    // The records outlive the disk handles and the snapshot.
    for (dax_handle** h : {&first, &third, &copy}) dax_destroy(h, nullptr);
    EXPECT_EQ(text(dax_device_path(x2, &err)), "/dev/sda2");
    for (dax_handle** h : {&x1, &x2, &x_copy}) dax_destroy(h, nullptr);

    // A handle of another kind in the cursor starts a new walk and is not destroyed.
    dax_handle* host = nullptr;
    ASSERT_EQ(dax_host_create(&host, &err), 0u);
    cursor = host;
    // The flag 1 asks for the passed handle to be freed, but the host handle isn't one of this
    // walk. Reading a field from it two lines below shows it is still alive.
    ASSERT_EQ(dax_disk_iterate(&cursor, 1, &err), 1);
    EXPECT_EQ(text(dax_device_name(cursor, &err)), "sda");
    EXPECT_EQ(dax_has_ram_total_physical_bytes(host, &err), 1);
    dax_destroy(&cursor, nullptr);
    dax_destroy(&host, nullptr);
}

TEST_F(Storage, KindChecksAndRestrictedRows)
{
    use_recorded_machine();
    // SetUp opened the restricted fields; this closes them before the first handle is made.
    dax_privileged_token = 0;
    dax_error_record err{};
    dax_handle* disk = nullptr;
    ASSERT_EQ(dax_disk_iterate(&disk, 0, &err), 1);
    // A withheld field gives 0 along with NOT_AVAILABLE, so the value alone can't be told from a
    // real 0. The path and the size are given without access.
    EXPECT_EQ(dax_device_major(disk, &err), 0u);
    EXPECT_EQ(err.code, DAX_ERR_NOT_AVAILABLE);
    EXPECT_STREQ(err.message, "device_major is not available.");
    EXPECT_EQ(text(dax_device_path(disk, &err)), "/dev/sda");
    // Asking a disk for a RAID field gives METHOD_NOT_SUPPORTED, while a call that needs a certain
    // kind of handle, such as a set's extent walk or a copy, gives INVALID_HANDLE.
    EXPECT_EQ(dax_raid_type(disk, &err), 0u);
    EXPECT_EQ(err.code, DAX_ERR_METHOD_NOT_SUPPORTED);
    EXPECT_EQ(dax_has_stripe_size_bytes(disk, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_METHOD_NOT_SUPPORTED);
    dax_handle* other = nullptr;
    EXPECT_EQ(dax_extent_iterate_allocated_from_raid(disk, &other, 1, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(dax_file_system_create_handle_from_extent(disk, &other, &err), DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(dax_raid_create_by_copy(disk, &other, &err), DAX_ERR_INVALID_HANDLE);
    EXPECT_EQ(dax_file_system_set_recache_interval_seconds(17, &err), 0u);
    EXPECT_EQ(dax_pool_set_cache_file_enabled(1, &err), 0u);
    EXPECT_EQ(dax_pool_volume_iterate_from_pool(disk, &other, 1, &err), 0);
    EXPECT_EQ(err.code, DAX_ERR_INVALID_HANDLE);
    // A flush copies the same values again from the record.
    EXPECT_EQ(dax_clear_cache(disk, &err), 0u);
    EXPECT_EQ(dax_size_bytes(disk, &err), 4194304ull * 512);
    // A file system's mount points after a flush: a fresh list, the same texts.
    dax_handle* extent = nullptr;
    ASSERT_EQ(dax_extent_iterate_allocated_from_disk(disk, &extent, 0, &err), 1);
    dax_handle* fsh = nullptr;
    ASSERT_EQ(dax_file_system_create_handle_from_extent(extent, &fsh, &err), 0u);
    EXPECT_EQ(dax_file_system_type(fsh, &err), 0u);  // restricted without access
    EXPECT_EQ(err.code, DAX_ERR_NOT_AVAILABLE);
    char** list = nullptr;
    uint16_t count = 0;
    // The mount points are given without access, unlike the type just above.
    ASSERT_EQ(dax_file_system_mount_points(fsh, &list, &count, &err), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(list[0], "/boot");
    EXPECT_EQ(dax_clear_cache(fsh, &err), 0u);
    // The list is fetched again after the flush instead of reading the earlier pointer, which
    // belonged to the cache before it.
    ASSERT_EQ(dax_file_system_mount_points(fsh, &list, &count, &err), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(list[0], "/boot");
    EXPECT_EQ(dax_file_system_mount_points(extent, &list, &count, &err), DAX_ERR_INVALID_HANDLE);
    dax_destroy(&fsh, nullptr);
    dax_destroy(&extent, nullptr);
    dax_destroy(&disk, nullptr);
}

// ---- this machine, against lsblk ----

std::string run_lsblk()
{
    // An empty result means lsblk can't be used, and the callers skip. In the command below
    // --bytes gives exact numbers instead of rounded sizes with a unit, and --paths gives full
    // names that can be compared with dax_device_path.
    if (access("/usr/bin/lsblk", X_OK) != 0 && access("/bin/lsblk", X_OK) != 0) return {};
    // A fixed command line, no caller input.
    FILE* p = popen(
        "lsblk --json --bytes --paths -o NAME,KNAME,MAJ:MIN,SIZE,TYPE,LOG-SEC,FSTYPE,MOUNTPOINTS 2>/dev/null", "r");
    if (p == nullptr) return {};
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// The few fields the test compares, from lsblk's JSON (one object per
// device, children nested); a small reader of its regular layout.
struct lsblk_device {
    // Values are kept as text, numbers as well, and an unquoted null is kept as the word "null". A
    // missing parent is an empty text and marks a device at the top level.
    std::map<std::string, std::string> fields;
    std::vector<std::string> mounts;
    std::string parent;
};

// The outer object has depth 1, a top-level device 2 and a child 3 or more, so objects from depth
// 2 on are devices. `parents` is a stack with the names of the devices whose child lists are open;
// its last entry is the parent of the next nested device.
std::vector<lsblk_device> parse_lsblk(const std::string& json)
{
    std::vector<lsblk_device> devices;
    std::vector<std::string> parents;
    size_t i = 0;
    lsblk_device* current = nullptr;
    int depth = 0;
    auto read_string = [&](size_t& at) {
        std::string s;
        ++at;
        while (at < json.size() && json[at] != '"') {
            if (json[at] == '\\' && at + 1 < json.size()) ++at;
            s += json[at++];
        }
        ++at;
        return s;
    };
    while (i < json.size()) {
        const char c = json[i];
        if (c == '{') {
            ++depth;
            if (depth >= 2) {
                devices.push_back({});
                if (!parents.empty() && depth > 2) devices.back().parent = parents.back();
                // The pointer is taken anew after each push_back, since growing the vector can
                // move its elements.
                current = &devices.back();
            }
            ++i;
        } else if (c == '}') {
            --depth;
            ++i;
        } else if (c == '"') {
            const std::string key = read_string(i);
            while (i < json.size() && (json[i] == ' ' || json[i] == ':')) ++i;
            if (key == "blockdevices") {
                ++i;  // the list of devices itself
                continue;
            }
            if (key == "children") {
                // This needs "name" to come before "children" in the object. The device's other
                // fields must come earlier too, because `current` moves on to each child and isn't
                // set back when the list ends.
                parents.push_back(current ? current->fields["name"] : "");
                continue;
            }
            if (json[i] == '"') {
                const std::string value = read_string(i);
                if (current) current->fields[key] = value;
            } else if (json[i] == '[') {
                ++i;
                // Only quoted entries are taken, so a list of [null] leaves the device without
                // mount points. The closing bracket is consumed here as well; otherwise the branch
                // for ']' would take a parent off the stack.
                while (i < json.size() && json[i] != ']') {
                    if (json[i] == '"' && current)
                        current->mounts.push_back(read_string(i));
                    else
                        ++i;
                }
                ++i;
            } else {
                // An unquoted value runs to the next comma, brace or line end: "size":8388608, is
                // stored as 8388608.
                size_t end = json.find_first_of(",}\n", i);
                if (current) current->fields[key] = json.substr(i, end - i);
                i = end;
            }
        } else if (c == ']') {
            // Closes a list of children. The outermost list also ends here, and by then the stack
            // is empty, hence the check.
            if (!parents.empty()) parents.pop_back();
            ++i;
        } else {
            ++i;
        }
    }
    return devices;
}

// Every disk, partition and RAID set that lsblk lists, compared field by
// field with a fresh walk of the storage model; the number compared.
size_t compare_with_lsblk(const std::string& json)
{
    const std::vector<lsblk_device> devices = parse_lsblk(json);
    EXPECT_FALSE(devices.empty());

    dax_error_record err{};
    std::map<std::string, dax_handle*> disks;
    auto all = walk([](dax_handle** c, dax_error_record* e) { return dax_disk_iterate(c, 0, e); });
    // The maps only borrow the handles. `all` and `sets` own them and are destroyed at the end, so
    // the loop below skips devices with continue and never returns early.
    for (dax_handle* d : all) disks[text(dax_device_path(d, &err))] = d;
    std::map<std::string, dax_handle*> raids;
    auto sets = walk([](dax_handle** c, dax_error_record* e) { return dax_raid_iterate(c, 0, e); });
    for (dax_handle* r : sets) raids[text(dax_device_path(r, &err))] = r;

    size_t compared = 0;
    for (const lsblk_device& dev : devices) {
        const std::string& type = dev.fields.at("type");
        const std::string& name = dev.fields.at("name");
        SCOPED_TRACE(name + " " + type);
        const uint64_t size = std::stoull(dev.fields.at("size"));
        // lsblk may list a loop device with nothing attached at size 0, and the model doesn't
        // count that as a disk.
        if (size == 0) continue;
        if (type == "disk" || type == "loop") {
            if (dev.parent.size()) continue;  // a device over others is not a disk of its own
            auto it = disks.find(name);
            if (it == disks.end()) {
                ADD_FAILURE() << "no disk " << name;
                continue;
            }
            dax_handle* d = it->second;
            EXPECT_EQ(dax_size_bytes(d, &err), size);
            EXPECT_EQ(std::to_string(dax_device_major(d, &err)) + ":" + std::to_string(dax_device_minor(d, &err)),
                      dev.fields.at("maj:min"));
            EXPECT_EQ(std::to_string(dax_sector_size_bytes(d, &err)), dev.fields.at("log-sec"));
            ++compared;
        } else if (type == "part") {
            // A partition is looked up through its parent disk, since the model serves it as an
            // extent of that disk and not as a device of its own.
            auto it = disks.find(dev.parent);
            if (it == disks.end()) {
                ADD_FAILURE() << "no disk " << dev.parent;
                continue;
            }
            bool found = false;
            auto extents = walk([&](dax_handle** c, dax_error_record* e) {
                return dax_extent_iterate_allocated_from_disk(it->second, c, 0, e);
            });
            for (dax_handle* x : extents) {
                // Extents are compared by size here. The path can't be relied on, as it may be
                // that of a mapping on the partition, like /dev/mapper/vg0-data on sdc.
                if (dax_size_bytes(x, &err) != size) continue;
                found = true;
                if (!dev.mounts.empty() && dev.mounts[0] != "null") {
                    auto got = mount_points(x);
                    // The check goes one way: each mount point lsblk reports must be in the
                    // model's list, while the model may list more.
                    for (const std::string& m : dev.mounts)
                        EXPECT_NE(std::find(got.begin(), got.end(), m), got.end()) << m;
                }
            }
            destroy_all(extents);
            EXPECT_TRUE(found);
            ++compared;
        } else if (type.rfind("raid", 0) == 0 || type == "linear") {
            // lsblk gives the level in the type, such as raid1, so only the beginning of the word
            // is compared.
            auto it = raids.find(name);
            if (it == raids.end()) {
                ADD_FAILURE() << "no RAID set " << name;
                continue;
            }
            EXPECT_EQ(dax_size_bytes(it->second, &err), size);
            ++compared;
        } else if (type == "dm" && raids.count(name)) {
            // A mapping is compared only when the model lists it as a RAID set. The count above
            // matters for the lookup too, because operator[] would add a null handle for an
            // unknown name.
            EXPECT_EQ(dax_size_bytes(raids[name], &err), size);
            ++compared;
        }
        // Mount points of a whole disk carrying a file system.
        if ((type == "disk" || type == "loop") && !dev.mounts.empty() && dev.fields.count("fstype") &&
            dev.fields.at("fstype") != "null") {
            uint32_t code = 0;
            // A file system type without a code in the model has no file system handle to compare,
            // so the device is passed over.
            if (!dax::file_system_code(dev.fields.at("fstype"), &code)) continue;
            auto extents = walk([&](dax_handle** c, dax_error_record* e) {
                // The lookup by name can't add an empty entry: a disk or loop device missing from
                // the map has already left the loop above, and so has one with a parent.
                return dax_extent_iterate_allocated_from_disk(disks[name], c, 0, e);
            });
            // A file system written on the whole disk leaves room for just one extent. The failure
            // path frees the extents as well, since it leaves before the usual destroy.
            if (extents.size() != 1u) {
                ADD_FAILURE() << name << " has " << extents.size() << " extents";
                destroy_all(extents);
                continue;
            }
            auto got = mount_points(extents[0]);
            for (const std::string& m : dev.mounts) EXPECT_NE(std::find(got.begin(), got.end(), m), got.end()) << m;
            destroy_all(extents);
        }
    }
    destroy_all(all);
    destroy_all(sets);
    return compared;
}

TEST_F(Storage, ThisMachineAsLsblkReportsIt)
{
    const std::string json = run_lsblk();
    if (json.empty()) GTEST_SKIP() << "no lsblk here";
    // The count guards against a comparison that passes because nothing was compared.
    EXPECT_GT(compare_with_lsblk(json), 0u);
}

// Runs a program with its arguments (no shell) and gives its standard output.
bool run_program(const std::vector<std::string>& argv, std::string* out = nullptr)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The child's standard output goes into the pipe and its error output to /dev/null, so a
        // program's messages don't mix with the test's own.
        dup2(pipe_fds[1], 1);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, 2);
        close(pipe_fds[0]);
        std::vector<char*> args;
        // The pointers refer to the strings in `argv`, which stay alive in the child until execv
        // replaces it. The list must end in a null pointer.
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv doesn't search PATH, so the first argument has to be a full path, as find_program
        // gives.
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and the flush of buffers
        // the child has inherited from the test, and 127 makes the parent return false.
        _exit(127);
    }
    // The parent has to close its copy of the write end, or the read below would never see the end
    // of the output.
    close(pipe_fds[1]);
    std::string text;
    char buffer[1024];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    // The output is read to its end before the wait; a child that fills the pipe would otherwise
    // block while the parent waits for it.
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (out) *out = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string find_program(const char* name)
{
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    // An empty text means the program wasn't found in the four directories; the callers test for
    // it before running anything.
    return {};
}

// Loop devices and device-mapper volumes this test makes, removed again.
class built_devices {
public:
    ~built_devices()
    {
        // Mappings go before the loop devices, since a loop device can't be released while a
        // mapping holds it. The last one made goes first.
        for (auto it = maps.rbegin(); it != maps.rend(); ++it) run_program({dmsetup, "remove", *it});
        for (const std::string& loop : loops) run_program({losetup, "-d", loop});
    }
    std::string losetup = find_program("losetup");
    std::string dmsetup = find_program("dmsetup");
    std::vector<std::string> loops;
    std::vector<std::string> maps;
};

TEST_F(Storage, DevicesTheTestBuildsAsLsblkReportsThem)
{
    // Declared before anything is made, so the destructor also cleans up when an assertion or a
    // skip leaves the test early. It runs before TearDown, so the devices are released before
    // their image files are deleted.
    built_devices built;
    const std::string mkfs = find_program("mkfs.ext4");
    if (geteuid() != 0 || built.losetup.empty() || mkfs.empty() || access("/dev/loop-control", W_OK) != 0)
        GTEST_SKIP() << "this machine does not let the test make loop devices";
    // Device-mapper only where the kernel offers it (not in unprivileged containers).
    const bool with_dm =
        !built.dmsetup.empty() && access("/dev/mapper/control", W_OK) == 0 && run_program({built.dmsetup, "version"});
    const std::string json_before = run_lsblk();
    if (json_before.empty()) GTEST_SKIP() << "no lsblk here";
    // Three 8 MiB loop devices: one with a file system, two striped by device-mapper.
    for (int i = 0; i < 3; ++i) {
        const std::string file = root + "/image" + std::to_string(i);
        std::ofstream(file).close();
        // Sets the length without writing data: 8 << 20 is 8388608 bytes, which the loop device
        // then shows as its size.
        ASSERT_EQ(truncate(file.c_str(), 8 << 20), 0);
        if (i == 0) {
            // The file system is written into the image before it is attached, so the loop device
            // carries it from the start.
            ASSERT_TRUE(run_program({mkfs, "-q", "-F", "-L", "talvex-test", file}));
        }
        std::string loop;
        // --find takes a free loop device and --show prints its name, which arrives here without
        // the newline. It is recorded at once below, so a skip in a later round still detaches the
        // earlier ones.
        if (!run_program({built.losetup, "--find", "--show", file}, &loop)) GTEST_SKIP() << "no loop device available";
        built.loops.push_back(loop);
    }
    // The process id keeps the mapping's name apart from that of another run at the same time.
    const std::string name = "talvex-test-" + std::to_string(getpid());
    // The table starts at sector 0 and has 32768 sectors of 512 bytes, 16777216 in all, which is
    // both 8 MiB devices together. It has 2 stripes in chunks of 8 sectors (4096 bytes), and each
    // device is used from its sector 0.
    const std::string table = "0 32768 striped 2 8 " + built.loops[1] + " 0 " + built.loops[2] + " 0";
    if (with_dm) {
        ASSERT_TRUE(run_program({built.dmsetup, "create", name, "--table", table}));
        built.maps.push_back(name);
    }

    dax_error_record err{};
    dax_handle* disk = nullptr;
    ASSERT_EQ(dax_disk_create_handle_by_path(&disk, &err, built.loops[0].c_str()), 0u) << err.message;
    EXPECT_EQ(dax_size_bytes(disk, &err), uint64_t(8) << 20);
    dax_handle* extent = nullptr;
    ASSERT_EQ(dax_extent_iterate_allocated_from_disk(disk, &extent, 0, &err), 1);
    dax_handle* fsh = nullptr;
    ASSERT_EQ(dax_file_system_create_handle_from_extent(extent, &fsh, &err), 0u) << err.message;
    EXPECT_EQ(dax_file_system_type(fsh, &err), 34u);
    EXPECT_EQ(std::string(dax_file_system_label(fsh, &err)), "talvex-test");
    for (dax_handle** h : {&fsh, &extent, &disk}) dax_destroy(h, nullptr);

    // The other two loop devices: whole disks of one extent each.
    for (int i = 1; i < 3; ++i) {
        ASSERT_EQ(dax_disk_create_handle_by_path(&disk, &err, built.loops[i].c_str()), 0u) << err.message;
        ASSERT_EQ(dax_extent_iterate_allocated_from_disk(disk, &extent, 1, &err), 1);
        EXPECT_EQ(std::string(dax_device_path(extent, &err)), built.loops[i]);
        // The mapping is what makes these two devices members of a set; where it couldn't be made
        // they must show no user.
        EXPECT_EQ(dax_storage_used_by(extent, &err), uint64_t(with_dm ? dax::STORAGE_RAID : dax::STORAGE_NONE));
        for (dax_handle** h : {&extent, &disk}) dax_destroy(h, nullptr);
    }
    // The three loop devices alone give a count of 3; other devices of the machine may add to it.
    EXPECT_GE(compare_with_lsblk(run_lsblk()), 3u);
    if (!with_dm) {
        std::printf("no device-mapper here: the loop devices alone were compared\n");
        return;
    }

    dax_handle* raid = nullptr;
    ASSERT_EQ(dax_raid_create_handle_by_path(&raid, &err, ("/dev/mapper/" + name).c_str()), 0u) << err.message;
    EXPECT_EQ(dax_size_bytes(raid, &err), uint64_t(16) << 20);
    EXPECT_EQ(dax_raid_type(raid, &err), 0u);  // a mapping this model does not tell apart
    EXPECT_EQ(dax_raid_status(raid, &err), 2u);
    // A set, because the order in which the two members come isn't part of this check.
    std::set<std::string> members;
    dax_handle* member = nullptr;
    // The flag 1 frees each member as the walk moves on, the last one included, so nothing is left
    // to destroy. The path is copied into the set before that happens.
    while (dax_extent_iterate_used_by_raid(raid, &member, 1, &err)) {
        members.insert(dax_device_path(member, &err));
        EXPECT_EQ(dax_storage_used_by(member, &err), uint64_t(dax::STORAGE_RAID));
    }
    EXPECT_EQ(members, (std::set<std::string>{built.loops[1], built.loops[2]}));
    dax_destroy(&raid, nullptr);

    // lsblk runs again so that its list and the walk both describe the machine with the mapping in
    // place.
    EXPECT_GT(compare_with_lsblk(run_lsblk()), 3u);
}

}  // namespace
