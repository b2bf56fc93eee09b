// The storage model: one snapshot of the machine's disks, partitions,
// volumes, file systems, md RAID sets and device-mapper volumes, taken once
// per iteration from Linux (sysfs, the mount table through libmount, file
// systems through libblkid) and walked by the storage handles. Each card's
// disk is in it as the driver serves it: its NBD export, and the block
// device where a kernel NBD client has connected it.
//
// Records are held through shared references: a handle keeps the records it
// was made from, so they outlive the snapshot while the handle lives.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dax {

// Values of storage_allocated_from and storage_used_by.
enum : uint32_t { STORAGE_NONE = 0, STORAGE_DISK = 1, STORAGE_RAID = 2, STORAGE_FILE_SYSTEM = 4 };

// File-system type codes of file_system_type: those of the other platform
// for the types both know, codes of this platform's own from 32 up. One row
// per type: code, the name libblkid and the mount table give it.
#define DAX_FILE_SYSTEM_TYPES(X) \
    X(1, "fat")                  \
    X(2, "vfat")                 \
    X(3, "ntfs")                 \
    X(3, "ntfs3")                \
    X(4, "exfat")                \
    X(32, "ext2")                \
    X(33, "ext3")                \
    X(34, "ext4")                \
    X(35, "xfs")                 \
    X(36, "btrfs")               \
    X(37, "swap")                \
    X(38, "f2fs")                \
    X(39, "jfs")                 \
    X(40, "nilfs2")
// The code of a type name; false for a name without one (no file system).
bool file_system_code(const std::string& type, uint32_t* code);

struct file_system_record {
    uint32_t type = 0;
    uint64_t used_bytes = 0;
    bool has_used_bytes = false;
    std::string label;
    std::set<std::string> mount_points;
    uint8_t system_or_boot = 0;
    uint8_t page_file = 0;
};

struct extent_record {
    uint32_t allocated_from = STORAGE_NONE;
    uint32_t used_by = STORAGE_NONE;
    uint32_t sector_size = 0;
    uint64_t sector_count = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    std::string device_name;
    std::string device_path;
    std::string persistent_uid;
    std::string allocated_from_uid;
    uint64_t devno = 0;  // the block device that holds exactly this extent; 0 for none
    std::shared_ptr<file_system_record> file_system;
    std::vector<std::string> persistent_paths;  // a partition's by-id and by-path links
};

// Ordered by persistent uid, byte-wise; the first of two equal uids stays.
using extent_set = std::map<std::string, std::shared_ptr<extent_record>>;

struct disk_record {
    std::string device_name;
    std::string device_path;
    std::string persistent_uid;
    std::string serial_number;
    uint8_t is_tvx = 0;
    bool has_devno = false;
    uint32_t major = 0, minor = 0;
    uint32_t sector_size = 0;
    uint64_t sector_count = 0;
    uint64_t size = 0;
    extent_set extents;
    std::vector<std::string> persistent_paths;  // by-id and by-path links, a card's export
    // A card's disk: the number N of the export kcdN that serves it. The
    // pipelines of one card share its serial: only this tells their disks apart.
    bool is_card_export = false;
    uint32_t card_number = 0;
};

struct volume_record {
    std::string guid;  // the volume's key: a stable id of the set or file system
    std::string device_name;
    std::string volume_path;
    uint64_t devno = 0;
    uint32_t bytes_per_sector = 0;
    uint64_t sector_count = 0;
    uint64_t size = 0;
    std::set<uint64_t> members;  // block devices the volume is made of
    extent_set extents;  // the disk extents linked to it
    uint8_t raid = 0;
    uint32_t raid_type = 0;
    uint32_t raid_status = 0;
    uint32_t stripe_size = 0;
    std::shared_ptr<extent_record> own_extent;
    // A partitioned array's partitions, in the place of its own extent: each
    // carries its file system as a disk's partition does.
    extent_set partition_extents;
    std::shared_ptr<file_system_record> file_system;  // the facts each extent gets a copy of
    std::vector<std::string> persistent_paths;
};

struct raid_record {
    std::shared_ptr<volume_record> volume;
    std::vector<std::shared_ptr<disk_record>> disks;
    std::string name;
    extent_set extents;  // exactly the volume's own extent
};

// A volume manager's pools: LVM volume groups as device-mapper shows them
// (a mapping whose uuid is "LVM-" and the group's and the volume's ids). The
// physical extent figures live in LVM's own metadata, which this model does
// not read: they stay without value.
struct pool_volume_record {
    std::string name, device_path, persistent_uid;
    uint32_t sector_size = 0;
    uint64_t sector_count = 0, size = 0, physical_extent_size = 0, physical_extent_count = 0;
    bool has_physical_extents = false;
    std::shared_ptr<file_system_record> file_system;
    std::vector<std::string> persistent_paths;
};

struct pool_record {
    std::string name, persistent_uid;
    uint64_t physical_extent_size = 0, physical_extent_count = 0;
    bool has_physical_extents = false;
    uint64_t size = 0;  // the sum of its physical volumes' sizes
    bool has_size = false;  // some physical volume was found
    std::set<uint64_t> members;  // its physical volumes (any block device: partition, disk, array)
    extent_set extents;
    std::map<std::string, std::shared_ptr<pool_volume_record>> volumes;
};

// Where the snapshot reads the machine: "" for this machine, or the root of
// a recorded tree (sys/block, proc/self/mountinfo, proc/swaps, dev/disk,
// etc/blkid.tab as libblkid's cache) in tests. The cards' exports are always
// looked for under the state directory.
void storage_set_root(const std::string& root);
std::string storage_root();

class snapshot {
public:
    enum class walk { disks, pools, raids };
    // Builds the picture; the cursor stands on the first element of the
    // walked set. Throws std::bad_alloc.
    explicit snapshot(walk kind);
    virtual ~snapshot();

    std::map<std::string, std::shared_ptr<disk_record>> disks;
    std::map<std::string, std::shared_ptr<volume_record>> volumes;
    std::map<std::string, std::shared_ptr<raid_record>> raids;
    std::map<std::string, std::shared_ptr<pool_record>> pools;
    std::map<std::string, std::shared_ptr<disk_record>>::iterator disk_cursor;
    std::map<std::string, std::shared_ptr<raid_record>>::iterator raid_cursor;
    std::map<std::string, std::shared_ptr<pool_record>>::iterator pool_cursor;

private:
    void build();
};

// Every byte outside 0x21..0x7E becomes "_".
std::string sanitize_name(std::string text);

// A device path's canonical form: 0, or -22 (no such volume, too long, a
// directory that is no mount point), -27 (a control-device path too long),
// -12 (out of memory). Paths are data: resolved with realpath and stat, never
// through a shell; a block device becomes its device number, a mount point
// the device mounted there, "/dev/kcdN" and "\\.\kcdN" the same card, a bare
// name a name under /dev.
int canonical_device_path(const char* path, std::string* out);
// 0 when both name the same device (letter case aside), else -1.
int compare_device_paths(const char* a, const char* b);

}  // namespace dax
