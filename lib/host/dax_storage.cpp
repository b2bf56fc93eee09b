// The storage snapshot from Linux. Sysfs gives the block devices, their
// partitions, sizes, identities and the members of md and device-mapper
// sets; libmount parses the mount table and the swap list; libblkid gives
// file-system types and labels (probing the device on this machine, its
// cache file in a recorded tree).
//
// The 32-bit library reads directories and files whose inode numbers and
// sizes need 64 bits: without them readdir ends early with EOVERFLOW.
#define _FILE_OFFSET_BITS 64
#include "lib/host/dax_storage.h"
#include "lib/core/dax_tvx.h"
#include "lib/core/dax_access.h"
#include "os/win32/win32.h"

#include <blkid/blkid.h>
#include <libmount/libmount.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace dax {

namespace {

std::mutex g_root_mutex;
std::string g_root;

// A sysfs attribute's first line, without its line end; false when unreadable.
bool read_line(const std::string& path, std::string* out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n < 0) return false;
    buffer[n] = '\0';
    out->assign(buffer, strnlen(buffer, size_t(n)));
    const size_t end = out->find('\n');
    if (end != std::string::npos) out->resize(end);
    while (!out->empty() && (out->back() == ' ' || out->back() == '\t')) out->pop_back();
    while (!out->empty() && (out->front() == ' ' || out->front() == '\t')) out->erase(0, 1);
    return true;
}

bool read_u64(const std::string& path, uint64_t* out)
{
    std::string text;
    if (!read_line(path, &text) || text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-') return false;
    *out = v;
    return true;
}

// "major:minor" of a sysfs dev attribute.
bool read_devno(const std::string& path, uint64_t* devno, uint32_t* major_out = nullptr, uint32_t* minor_out = nullptr)
{
    std::string text;
    if (!read_line(path, &text)) return false;
    unsigned major_number = 0, minor_number = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u:%u%c", &major_number, &minor_number, &tail) != 2) return false;
    *devno = makedev(major_number, minor_number);
    if (major_out) *major_out = major_number;
    if (minor_out) *minor_out = minor_number;
    return true;
}

std::vector<std::string> list_dir(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// What the file-system layer knows of one block device.
struct fs_facts {
    std::string type, label, uuid;
    std::set<std::string> mount_points;
    bool swap_active = false;
};

// The mount table and swap list, parsed by libmount, by device number.
void read_mounts(const std::string& root, std::map<uint64_t, fs_facts>* by_devno, std::set<std::string>* swap_sources)
{
    const std::string mountinfo = root + "/proc/self/mountinfo";
    if (libmnt_table* table = mnt_new_table()) {
        if (mnt_table_parse_file(table, mountinfo.c_str()) == 0) {
            libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
            libmnt_fs* fs = nullptr;
            while (it && mnt_table_next_fs(table, it, &fs) == 0) {
                const dev_t devno = mnt_fs_get_devno(fs);
                const char* target = mnt_fs_get_target(fs);
                if (devno == 0 || target == nullptr) continue;
                fs_facts& facts = (*by_devno)[devno];
                facts.mount_points.insert(target);
                if (const char* type = mnt_fs_get_fstype(fs)) facts.type = type;
            }
            mnt_free_iter(it);
        }
        mnt_unref_table(table);
    }
    const std::string swaps = root + "/proc/swaps";
    if (libmnt_table* table = mnt_new_table()) {
        if (mnt_table_parse_swaps(table, swaps.c_str()) == 0) {
            libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
            libmnt_fs* fs = nullptr;
            while (it && mnt_table_next_fs(table, it, &fs) == 0)
                if (const char* source = mnt_fs_get_source(fs)) swap_sources->insert(source);
            mnt_free_iter(it);
        }
        mnt_unref_table(table);
    }
}

// libblkid's answers for one device: its cache file in a recorded tree (which
// names the tree's own device nodes), a probe of the device node on this
// machine (only when it can be opened).
class blkid_reader {
public:
    explicit blkid_reader(const std::string& root) : recorded(!root.empty())
    {
        if (recorded) {
            const std::string file = root + "/etc/blkid.tab";
            if (exists(file) && blkid_get_cache(&cache, file.c_str()) != 0) cache = nullptr;
        }
    }
    ~blkid_reader()
    {
        if (cache) blkid_put_cache(cache);
    }
    blkid_reader(const blkid_reader&) = delete;
    blkid_reader& operator=(const blkid_reader&) = delete;

    void read(const std::string& node, fs_facts* facts)
    {
        if (recorded) {
            if (cache == nullptr) return;
            blkid_dev dev = blkid_get_dev(cache, node.c_str(), BLKID_DEV_FIND);
            if (dev == nullptr) return;
            blkid_tag_iterate iter = blkid_tag_iterate_begin(dev);
            const char* type = nullptr;
            const char* value = nullptr;
            while (iter && blkid_tag_next(iter, &type, &value) == 0) take(facts, type, value);
            blkid_tag_iterate_end(iter);
            return;
        }
        blkid_probe probe = blkid_new_probe_from_filename(node.c_str());
        if (probe == nullptr) return;
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
        if (blkid_do_safeprobe(probe) == 0) {
            for (const char* name : {"TYPE", "LABEL", "UUID"}) {
                const char* value = nullptr;
                if (blkid_probe_lookup_value(probe, name, &value, nullptr) == 0) take(facts, name, value);
            }
        }
        blkid_free_probe(probe);
    }

private:
    static void take(fs_facts* facts, const char* type, const char* value)
    {
        if (type == nullptr || value == nullptr) return;
        if (std::strcmp(type, "TYPE") == 0 && facts->type.empty()) facts->type = value;
        if (std::strcmp(type, "LABEL") == 0) facts->label = value;
        if (std::strcmp(type, "UUID") == 0) facts->uuid = value;
    }
    bool recorded;
    blkid_cache cache = nullptr;
};

// The by-id and by-path links that lead to a device.
std::vector<std::string> persistent_links(const std::string& root, uint64_t devno, const std::string& name)
{
    std::vector<std::string> links;
    for (const char* dir : {"/dev/disk/by-id", "/dev/disk/by-path"}) {
        const std::string base = root + dir;
        for (const std::string& entry : list_dir(base)) {
            const std::string link = base + "/" + entry;
            bool match = false;
            if (root.empty()) {
                struct stat st {};
                match = ::stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == devno;
            } else {
                char target[PATH_MAX];
                const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
                if (n > 0) {
                    target[n] = '\0';
                    const char* leaf = std::strrchr(target, '/');
                    match = std::strcmp(leaf ? leaf + 1 : target, name.c_str()) == 0;
                }
            }
            if (match) links.push_back(std::string(dir) + "/" + entry);
        }
    }
    return links;
}

std::shared_ptr<extent_record> make_extent(uint32_t allocated_from, const std::string& name_source,
                                           const std::string& path, const std::string& uid_source, uint32_t sector_size,
                                           uint64_t offset, uint64_t size)
{
    auto e = std::make_shared<extent_record>();
    e->allocated_from = allocated_from;
    e->sector_size = sector_size;
    e->size = size;
    e->offset = offset;
    e->sector_count = sector_size ? size / sector_size : 0;
    e->device_name = name_source + "_Extent_" + std::to_string(offset);
    e->device_path = path;
    e->persistent_uid = uid_source + "_" + std::to_string(offset);
    e->allocated_from_uid = uid_source;
    return e;
}

std::shared_ptr<file_system_record> make_file_system(const fs_facts& facts)
{
    uint32_t code = 0;
    if (!file_system_code(facts.type, &code)) return nullptr;
    auto fs = std::make_shared<file_system_record>();
    fs->type = code;
    fs->label = facts.label;
    fs->mount_points = facts.mount_points;
    for (const std::string& m : facts.mount_points)
        if (m == "/" || m == "/boot" || m == "/boot/efi") fs->system_or_boot = 1;
    fs->page_file = facts.swap_active ? 1 : 0;
    return fs;
}

// Used bytes of a mounted file system on this machine.
void used_bytes(const std::string& root, file_system_record* fs)
{
    if (!root.empty() || fs->mount_points.empty()) return;
    struct statvfs st {};
    if (::statvfs(fs->mount_points.begin()->c_str(), &st) != 0) return;
    fs->used_bytes = uint64_t(st.f_blocks - st.f_bfree) * st.f_frsize;
    fs->has_used_bytes = true;
}

// One block device of /sys/block.
struct block_device {
    std::string name;
    std::string dir;
    uint64_t devno = 0;
    uint32_t major = 0, minor = 0;
    uint64_t size = 0;  // bytes
    uint32_t sector_size = 512;
};

bool read_block_device(const std::string& dir, const std::string& name, block_device* out)
{
    out->name = name;
    out->dir = dir;
    uint64_t sectors = 0;
    if (!read_devno(dir + "/dev", &out->devno, &out->major, &out->minor)) return false;
    if (!read_u64(dir + "/size", &sectors)) return false;
    if (sectors > UINT64_MAX / 512) return false;
    out->size = sectors * 512;  // sysfs counts 512-byte units whatever the sector size
    uint64_t logical = 0;
    if (read_u64(dir + "/queue/logical_block_size", &logical) && logical > 0 && logical <= 65536)
        out->sector_size = uint32_t(logical);
    return true;
}

// A partition of the device in `dir` (an entry with a "partition" file):
// its device and its start in bytes.
bool read_partition(const std::string& dir, const std::string& part, uint32_t sector_size, block_device* out,
                    uint64_t* start_bytes)
{
    const std::string pdir = dir + "/" + part;
    uint64_t start = 0;
    if (!exists(pdir + "/partition") || !read_block_device(pdir, part, out) || !read_u64(pdir + "/start", &start) ||
        start > UINT64_MAX / 512)
        return false;
    out->sector_size = sector_size;
    *start_bytes = start * 512;  // sysfs counts 512-byte units
    return true;
}

// The card whose export a kernel NBD device serves: the backend text that
// the connecting client gave names the export's socket or its name "kcdN".
bool backend_names_export(const std::string& backend, const std::string& socket, const std::string& export_name)
{
    if (backend.empty()) return false;
    if (backend.find(socket) != std::string::npos) return true;
    size_t at = 0;
    while ((at = backend.find(export_name, at)) != std::string::npos) {
        const size_t end = at + export_name.size();
        const bool left = at == 0 || !std::isalnum(static_cast<unsigned char>(backend[at - 1]));
        const bool right = end == backend.size() || !std::isdigit(static_cast<unsigned char>(backend[end]));
        if (left && right) return true;
        at = end;
    }
    return false;
}

struct card_export {
    uint32_t number = 0;
    std::string socket;
    std::shared_ptr<disk_record> disk;
};

// Each card whose disk the driver serves: the export sockets under the state
// directory, with the card's identity read through its control device. The
// exports are the system's; the identities are the host's answers, awaited
// for one bound in all: a host that is stopped or hung leaves its disks
// without them (serial, size) instead of holding every storage question.
std::vector<card_export> card_exports()
{
    dax_answer_bound bound(DAX_HOST_ANSWER_BOUND_MS);
    std::vector<card_export> cards;
    const std::string run = talvex::win32::state_root() + "/run";
    for (const std::string& entry : list_dir(run)) {
        unsigned number = 0;
        char tail[8] = "";
        if (std::sscanf(entry.c_str(), "kcd%u%7s", &number, tail) != 2 || std::strcmp(tail, ".nbd") != 0) continue;
        if (entry != "kcd" + std::to_string(number) + ".nbd") continue;
        card_export card;
        card.number = number;
        card.socket = run + "/" + entry;
        auto disk = std::make_shared<disk_record>();
        disk->is_card_export = true;
        disk->card_number = number;
        const std::string name = "kcd" + std::to_string(number);
        disk->device_name = name + ".nbd";
        disk->device_path = "nbd+unix:///" + name + "?socket=" + card.socket;
        disk->persistent_paths.push_back(card.socket);
        std::string product, serial;
        tvx_handle* handle = nullptr;
        if (tvx_handle::create_by_path(&handle, nullptr, ("/dev/" + name).c_str()) == 0 && handle) {
            dax_error_record err{};
            const bool opened = handle->open(nullptr) == 0;
            if (dax_attribute_has(handle, DAX_ATTR_SERIAL_NUMBER, &err, nullptr))
                serial = dax_attribute_get_string(handle, DAX_ATTR_SERIAL_NUMBER, &err);
            if (dax_attribute_has(handle, DAX_ATTR_PRODUCT_NAME_SHORT, &err, nullptr))
                product = dax_attribute_get_string(handle, DAX_ATTR_PRODUCT_NAME_SHORT, &err);
            if (dax_attribute_has(handle, DAX_ATTR_SIZE_BYTES, &err, nullptr))
                disk->size = dax_attribute_get_u64(handle, DAX_ATTR_SIZE_BYTES, &err);
            if (dax_attribute_has(handle, DAX_ATTR_SECTOR_SIZE_BYTES, &err, nullptr))
                disk->sector_size = dax_attribute_get_u32(handle, DAX_ATTR_SECTOR_SIZE_BYTES, &err);
            if (opened) handle->close(nullptr);
            delete handle;
        }
        disk->serial_number = serial;
        std::string uid = "Varkel";
        for (const std::string* part : {&product, &serial})
            if (!part->empty()) uid += "_" + *part;
        disk->persistent_uid = sanitize_name(uid + "_" + name);
        disk->is_tvx = disk->persistent_uid.rfind("Varkel_", 0) == 0 ? 1 : 0;
        disk->sector_count = disk->sector_size ? disk->size / disk->sector_size : 0;
        card.disk = std::move(disk);
        cards.push_back(std::move(card));
    }
    return cards;
}

}  // namespace

bool file_system_code(const std::string& type, uint32_t* code)
{
#define DAX_FS_ROW(number, name) \
    if (type == name) {          \
        *code = number;          \
        return true;             \
    }
    DAX_FILE_SYSTEM_TYPES(DAX_FS_ROW)
#undef DAX_FS_ROW
    return false;
}

void storage_set_root(const std::string& root)
{
    std::lock_guard<std::mutex> lock(g_root_mutex);
    g_root = root;
}

std::string storage_root()
{
    std::lock_guard<std::mutex> lock(g_root_mutex);
    return g_root;
}

std::string sanitize_name(std::string text)
{
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7E) c = '_';
    }
    return text;
}

snapshot::snapshot(walk kind)
{
    build();
    disk_cursor = kind == walk::disks ? disks.begin() : disks.end();
    raid_cursor = kind == walk::raids ? raids.begin() : raids.end();
    pool_cursor = kind == walk::pools ? pools.begin() : pools.end();
}

snapshot::~snapshot()
{
    pools.clear();
    raids.clear();
    volumes.clear();
    disks.clear();
}

namespace {

// The mount table and swap list, read once for the whole snapshot.
struct mount_table {
    std::map<uint64_t, fs_facts> mounted;
    std::set<std::string> swaps;
};

mount_table read_mount_table(const std::string& root)
{
    mount_table table;
    read_mounts(root, &table.mounted, &table.swaps);
    return table;
}

// What the file-system layer knows of each block device: the mount table's
// entries, then libblkid's answers.
class fs_facts_reader {
public:
    explicit fs_facts_reader(const std::string& tree) : root(tree), mounts(read_mount_table(tree)), blkid(tree) {}

    fs_facts facts_of(const block_device& dev)
    {
        fs_facts facts;
        auto it = mounts.mounted.find(dev.devno);
        if (it != mounts.mounted.end()) facts = it->second;
        blkid.read(root + "/dev/" + dev.name, &facts);
        facts.swap_active = mounts.swaps.count("/dev/" + dev.name) != 0;
        return facts;
    }

private:
    const std::string& root;
    mount_table mounts;
    blkid_reader blkid;
};

// The walk over the block devices and what it finds: every volume and disk
// (linked with each other once all are read) and the LVM pools.
struct device_scan {
    const std::string& root;
    fs_facts_reader& fs;
    std::vector<card_export>& cards;
    std::map<std::string, std::shared_ptr<pool_record>>& pools;
    std::vector<std::shared_ptr<volume_record>> volumes;
    std::vector<std::shared_ptr<disk_record>> disks;
};

// The devices a set or a mapping is made of, by device number.
void read_slaves(const std::string& dir, std::set<uint64_t>* members)
{
    for (const std::string& slave : list_dir(dir + "/slaves")) {
        uint64_t devno = 0;
        if (read_devno(dir + "/slaves/" + slave + "/dev", &devno)) members->insert(devno);
    }
}

// The volume of a partition or of a disk without partitions, when it holds a
// file system.
void add_simple_volume(device_scan& scan, const block_device& dev, const std::string& path, uint64_t offset_size)
{
    fs_facts facts = scan.fs.facts_of(dev);
    auto fs = make_file_system(facts);
    if (!fs) return;
    used_bytes(scan.root, fs.get());
    auto v = std::make_shared<volume_record>();
    v->guid = facts.uuid.empty() ? dev.name : facts.uuid;
    v->device_name = dev.name;
    v->volume_path = path;
    v->devno = dev.devno;
    v->bytes_per_sector = dev.sector_size;
    v->size = offset_size;
    v->sector_count = dev.sector_size ? offset_size / dev.sector_size : 0;
    v->members.insert(dev.devno);
    v->file_system = fs;
    scan.volumes.push_back(v);
}

// A device-mapper name "group-volume", a "-" inside either name doubled.
void split_lvm_name(const std::string& dm_name, std::string* group, std::string* volume)
{
    size_t at = 0;
    for (; at < dm_name.size(); ++at) {
        if (dm_name[at] != '-') {
            *group += dm_name[at];
        } else if (at + 1 < dm_name.size() && dm_name[at + 1] == '-') {
            *group += '-', ++at;
        } else {
            break;
        }
    }
    for (++at; at < dm_name.size(); ++at) {
        *volume += dm_name[at];
        if (dm_name[at] == '-' && at + 1 < dm_name.size() && dm_name[at + 1] == '-') ++at;
    }
}

// A logical volume of LVM: a volume of the pool its group is. False for a
// mapping that is not one.
bool add_lvm_volume(device_scan& scan, const block_device& dev, const std::string& dir)
{
    std::string uuid, dm_name;
    read_line(dir + "/dm/uuid", &uuid);
    read_line(dir + "/dm/name", &dm_name);
    if (uuid.rfind("LVM-", 0) != 0 || uuid.size() < 4 + 64) return false;
    std::string group, volume;
    split_lvm_name(dm_name, &group, &volume);
    const std::string group_id = uuid.substr(4, 32);
    auto& pool = scan.pools[group_id];
    if (!pool) {
        pool = std::make_shared<pool_record>();
        pool->persistent_uid = group_id;
        pool->name = group;
    }
    read_slaves(dir, &pool->members);
    auto v = std::make_shared<pool_volume_record>();
    v->name = volume;
    v->device_path = "/dev/mapper/" + dm_name;
    v->persistent_uid = uuid.substr(36);
    v->sector_size = dev.sector_size;
    v->size = dev.size;
    v->sector_count = dev.sector_size ? dev.size / dev.sector_size : 0;
    v->file_system = make_file_system(scan.fs.facts_of(dev));
    if (v->file_system) used_bytes(scan.root, v->file_system.get());
    v->persistent_paths = persistent_links(scan.root, dev.devno, dev.name);
    pool->volumes.emplace(v->persistent_uid, v);
    return true;
}

// An md array's path, level, state, stripe and identity.
void read_md_set(const std::string& dir, const std::string& name, volume_record* v)
{
    v->volume_path = "/dev/" + name;
    v->raid = 1;
    std::string level, state, action, text;
    read_line(dir + "/md/level", &level);
    read_line(dir + "/md/array_state", &state);
    read_line(dir + "/md/sync_action", &action);
    v->raid_type = level == "linear"                                            ? 2
                   : level == "raid0"                                           ? 3
                   : level == "raid1"                                           ? 4
                   : (level == "raid4" || level == "raid5" || level == "raid6") ? 8
                                                                                : 0;
    const bool offline = state.empty() || state == "clear" || state == "inactive" || state == "suspended";
    v->raid_status = !offline ? 2 : (action == "recover" || action == "resync") ? 1 : 0;
    uint64_t chunk = 0;
    if (v->raid_type != 2 && v->raid_type != 4 && read_u64(dir + "/md/chunk_size", &chunk) && chunk <= UINT32_MAX)
        v->stripe_size = uint32_t(chunk);
    if (read_line(dir + "/md/uuid", &text) && !text.empty()) v->guid = text;
}

// A device-mapper device's path and identity; one over more than one device
// is a set of a kind this model does not tell apart (type 0).
void read_dm_set(const std::string& dir, const std::string& name, volume_record* v)
{
    std::string dm_name, text;
    read_line(dir + "/dm/name", &dm_name);
    v->volume_path = dm_name.empty() ? "/dev/" + name : "/dev/mapper/" + dm_name;
    v->raid = v->members.size() > 1 ? 1 : 0;
    std::string suspended;
    if (v->raid) v->raid_status = read_line(dir + "/dm/suspended", &suspended) && suspended == "0" ? 2 : 0;
    if (read_line(dir + "/dm/uuid", &text) && !text.empty()) v->guid = text;
    if (v->guid.empty()) v->guid = dm_name;
}

// A partitioned set: its partitions hold the file systems.
void add_set_partitions(device_scan& scan, const block_device& dev, const std::string& dir, volume_record* v)
{
    for (const std::string& part : list_dir(dir)) {
        block_device pdev;
        uint64_t start = 0;
        if (!read_partition(dir, part, dev.sector_size, &pdev, &start)) continue;
        auto e = make_extent(STORAGE_RAID, dev.name, "/dev/" + part, v->guid, dev.sector_size, start, pdev.size);
        e->devno = pdev.devno;
        e->persistent_paths = persistent_links(scan.root, pdev.devno, part);
        e->file_system = make_file_system(scan.fs.facts_of(pdev));
        if (e->file_system) {
            used_bytes(scan.root, e->file_system.get());
            e->used_by = STORAGE_FILE_SYSTEM;
        }
        v->partition_extents.emplace(e->persistent_uid, e);
    }
}

// The volume of an md array or a device-mapper device.
void add_set_volume(device_scan& scan, const block_device& dev, const std::string& dir, bool is_md)
{
    auto v = std::make_shared<volume_record>();
    v->device_name = dev.name;
    v->devno = dev.devno;
    v->bytes_per_sector = dev.sector_size;
    v->size = dev.size;
    v->sector_count = dev.sector_size ? dev.size / dev.sector_size : 0;
    read_slaves(dir, &v->members);
    if (is_md)
        read_md_set(dir, dev.name, v.get());
    else
        read_dm_set(dir, dev.name, v.get());
    if (v->guid.empty()) v->guid = dev.name;
    add_set_partitions(scan, dev, dir, v.get());
    fs_facts facts = scan.fs.facts_of(dev);
    v->file_system = make_file_system(facts);
    if (v->file_system) used_bytes(scan.root, v->file_system.get());
    v->persistent_paths = persistent_links(scan.root, dev.devno, dev.name);
    scan.volumes.push_back(v);
}

// The card's disk when the device is a kernel NBD device connected to a
// card's export, else null.
std::shared_ptr<disk_record> served_card_disk(device_scan& scan, const std::string& dir, const std::string& name)
{
    std::shared_ptr<disk_record> disk;
    if (name.rfind("nbd", 0) != 0) return disk;
    std::string backend;
    read_line(dir + "/backend", &backend);
    for (card_export& card : scan.cards)
        if (backend_names_export(backend, card.socket, "kcd" + std::to_string(card.number))) disk = card.disk;
    return disk;
}

// A disk of its own, named by its identity in sysfs.
std::shared_ptr<disk_record> local_disk(const std::string& dir, const std::string& name)
{
    auto disk = std::make_shared<disk_record>();
    disk->device_name = name;
    disk->device_path = "/dev/" + name;
    std::string vendor, model, revision, serial, id;
    read_line(dir + "/device/vendor", &vendor);
    read_line(dir + "/device/model", &model);
    read_line(dir + "/device/rev", &revision);
    if (!read_line(dir + "/serial", &serial) || serial.empty()) read_line(dir + "/device/serial", &serial);
    if (!read_line(dir + "/wwid", &id) || id.empty()) read_line(dir + "/device/wwid", &id);
    std::string uid;
    for (const std::string* part : {&vendor, &model, &revision, &serial})
        if (!part->empty()) uid += (uid.empty() ? "" : "_") + *part;
    uid += "_" + (id.empty() ? name : id);
    disk->persistent_uid = sanitize_name(uid);
    disk->serial_number = serial;
    disk->is_tvx = disk->persistent_uid.rfind("Varkel_", 0) == 0 ? 1 : 0;
    return disk;
}

// The disk a block device is, with its number, size and links: the card's
// disk when the device serves a card's export (known by this name and path
// too), else a new disk.
std::shared_ptr<disk_record> disk_of(device_scan& scan, const block_device& dev, const std::string& dir)
{
    std::shared_ptr<disk_record> disk = served_card_disk(scan, dir, dev.name);
    if (disk) {
        disk->persistent_paths.push_back(disk->device_path);
        disk->device_path = "/dev/" + dev.name;
        disk->device_name = dev.name;
    } else {
        disk = local_disk(dir, dev.name);
        scan.disks.push_back(disk);
    }
    disk->has_devno = true;
    disk->major = dev.major;
    disk->minor = dev.minor;
    disk->sector_size = dev.sector_size;
    disk->size = dev.size;
    disk->sector_count = dev.sector_size ? dev.size / dev.sector_size : 0;
    for (const std::string& link : persistent_links(scan.root, dev.devno, dev.name))
        disk->persistent_paths.push_back(link);
    return disk;
}

// Partitions are the disk's extents, each a volume too; a disk without any is
// one extent.
void add_disk_extents(device_scan& scan, disk_record* disk, const block_device& dev, const std::string& dir)
{
    for (const std::string& part : list_dir(dir)) {
        block_device pdev;
        uint64_t start = 0;
        if (!read_partition(dir, part, dev.sector_size, &pdev, &start)) continue;
        auto e = make_extent(STORAGE_DISK, disk->device_name, "/dev/" + part, disk->persistent_uid, dev.sector_size,
                             start, pdev.size);
        e->devno = pdev.devno;
        e->persistent_paths = persistent_links(scan.root, pdev.devno, part);
        disk->extents.emplace(e->persistent_uid, e);
        add_simple_volume(scan, pdev, "/dev/" + part, pdev.size);
    }
    if (disk->extents.empty()) {
        auto e = make_extent(STORAGE_DISK, disk->device_name, disk->device_path, disk->persistent_uid, dev.sector_size,
                             0, dev.size);
        e->devno = dev.devno;
        disk->extents.emplace(e->persistent_uid, e);
        add_simple_volume(scan, dev, disk->device_path, dev.size);
    }
}

// Every block device of /sys/block: an LVM volume, an md or device-mapper
// set, or a disk with its partitions.
void scan_block_devices(device_scan& scan)
{
    const std::string sys_block = scan.root + "/sys/block";
    for (const std::string& name : list_dir(sys_block)) {
        block_device dev;
        const std::string dir = sys_block + "/" + name;
        if (!read_block_device(dir, name, &dev) || dev.size == 0) continue;
        const bool is_md = exists(dir + "/md");
        const bool is_dm = exists(dir + "/dm");
        if (is_dm && add_lvm_volume(scan, dev, dir)) continue;
        if (is_md || is_dm) {
            add_set_volume(scan, dev, dir, is_md);
            continue;
        }
        std::shared_ptr<disk_record> disk = disk_of(scan, dev, dir);
        add_disk_extents(scan, disk.get(), dev, dir);
    }
}

// The cards' disks. One served without a kernel client is one extent (its
// space as the card serves it), as a disk without partitions is.
void add_card_disks(device_scan& scan)
{
    for (card_export& card : scan.cards) {
        disk_record& d = *card.disk;
        if (d.extents.empty()) {
            auto e =
                make_extent(STORAGE_DISK, d.device_name, d.device_path, d.persistent_uid, d.sector_size, 0, d.size);
            d.extents.emplace(e->persistent_uid, e);
        }
        scan.disks.push_back(card.disk);
    }
}

// Links every volume with the disk extents it is made of, then keeps it.
void link_volumes(device_scan& scan, std::map<std::string, std::shared_ptr<volume_record>>& volumes)
{
    for (auto& v : scan.volumes) {
        for (auto& d : scan.disks)
            for (auto& [uid, e] : d->extents) {
                if (e->devno == 0 || v->members.count(e->devno) == 0) continue;
                if (!v->raid) {
                    e->device_path = v->volume_path;
                    if (v->file_system) {
                        e->file_system = std::make_shared<file_system_record>(*v->file_system);
                        e->used_by = STORAGE_FILE_SYSTEM;
                    }
                } else {
                    e->used_by = STORAGE_RAID;
                }
                v->extents.emplace(uid, e);
            }
        volumes.emplace(v->guid, v);
    }
}

// Every volume that is not simple is a RAID set with one extent of its own.
void add_raids(std::map<std::string, std::shared_ptr<volume_record>>& volumes,
               const std::map<std::string, std::shared_ptr<disk_record>>& disks,
               std::map<std::string, std::shared_ptr<raid_record>>& raids)
{
    for (auto& [guid, v] : volumes) {
        if (!v->raid) continue;
        auto e = make_extent(STORAGE_RAID, v->device_name, v->volume_path, v->guid, v->bytes_per_sector, 0, v->size);
        e->devno = v->devno;
        if (v->file_system) {
            e->file_system = std::make_shared<file_system_record>(*v->file_system);
            e->used_by = STORAGE_FILE_SYSTEM;
        }
        v->own_extent = e;
        auto r = std::make_shared<raid_record>();
        r->volume = v;
        for (auto& [uid, d] : disks) r->disks.push_back(d);
        r->name = v->guid;
        if (v->partition_extents.empty())
            r->extents.emplace(e->persistent_uid, e);
        else
            r->extents = v->partition_extents;
        raids.emplace(r->name, r);
    }
}

// A pool's physical volumes are the extents of the block devices it is made
// of: disk partitions and disks, RAID sets and their partitions, or another
// volume (an encrypted one), which gets an extent of its own here.
void add_pool_extents(const std::vector<std::shared_ptr<disk_record>>& all_disks,
                      std::map<std::string, std::shared_ptr<volume_record>>& volumes,
                      std::map<std::string, std::shared_ptr<pool_record>>& pools)
{
    std::map<uint64_t, std::shared_ptr<extent_record>> by_devno;
    for (auto& d : all_disks)
        for (auto& [uid, e] : d->extents) by_devno.emplace(e->devno, e);
    for (auto& [guid, v] : volumes) {
        for (auto& [uid, e] : v->partition_extents) by_devno.emplace(e->devno, e);
        if (v->own_extent) by_devno.emplace(v->devno, v->own_extent);
    }
    for (auto& [id, pool] : pools)
        for (const uint64_t member : pool->members) {
            auto found = by_devno.find(member);
            std::shared_ptr<extent_record> e = found == by_devno.end() ? nullptr : found->second;
            if (!e)
                for (auto& [guid, v] : volumes)
                    if (v->devno == member) {
                        e = make_extent(STORAGE_NONE, v->device_name, v->volume_path, v->guid, v->bytes_per_sector, 0,
                                        v->size);
                        e->devno = v->devno;
                        by_devno.emplace(member, e);
                    }
            if (!e || member == 0) continue;
            pool->extents.emplace(e->persistent_uid, e);
            pool->size += e->size;
            pool->has_size = true;
        }
}

}  // namespace

void snapshot::build()
{
    const std::string root = storage_root();
    fs_facts_reader fs(root);
    std::vector<card_export> cards = card_exports();
    device_scan scan{root, fs, cards, pools, {}, {}};
    scan_block_devices(scan);
    add_card_disks(scan);
    link_volumes(scan, volumes);
    for (auto& d : scan.disks) disks.emplace(d->persistent_uid, d);
    add_raids(volumes, disks, raids);
    add_pool_extents(scan.disks, volumes, pools);
}

// ---- device paths ----

int canonical_device_path(const char* path, std::string* out)
{
    try {
        if (path == nullptr) return -22;
        std::string text = path;
        if (strncasecmp(text.c_str(), "/dev/kcd", 8) == 0) {
            if (text.size() - 5 > 255) return -27;
            *out = "\\\\.\\" + text.substr(5);
            return 0;
        }
        if (strncasecmp(text.c_str(), "\\\\.\\kcd", 7) == 0) {
            if (text.size() >= 260) return -27;
            *out = text;
            return 0;
        }
        if (text.size() >= PATH_MAX) return -22;
        // The other platform's prefixes name the same devices.
        if (text.rfind("\\\\.\\", 0) == 0 || text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);
        if (text.empty()) return -22;
        if (text.find("://") != std::string::npos) {  // an export's address is kept as it stands
            *out = text;
            return 0;
        }
        if (text.find('/') == std::string::npos) text = "/dev/" + text;
        char resolved[PATH_MAX];
        if (::realpath(text.c_str(), resolved) == nullptr) {
            // A device this machine does not have (a recorded tree): the text.
            while (text.size() > 1 && text.back() == '/') text.pop_back();
            *out = text;
            return 0;
        }
        struct stat st {};
        if (::stat(resolved, &st) != 0) return -22;
        if (S_ISBLK(st.st_mode)) {
            *out = "block:" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
            return 0;
        }
        if (S_ISDIR(st.st_mode)) {
            // A mount point names the device mounted there; another directory nothing.
            struct stat parent {};
            const std::string up = std::string(resolved) + "/..";
            const bool mount_point =
                std::strcmp(resolved, "/") == 0 ||
                (::stat(up.c_str(), &parent) == 0 && (parent.st_dev != st.st_dev || parent.st_ino == st.st_ino));
            if (!mount_point) return -22;
            *out = "block:" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
            return 0;
        }
        *out = resolved;
        return 0;
    } catch (const std::bad_alloc&) {
        return -12;
    }
}

int compare_device_paths(const char* a, const char* b)
{
    std::string ca, cb;
    if (a == nullptr || b == nullptr || canonical_device_path(a, &ca) != 0 || canonical_device_path(b, &cb) != 0)
        return -1;
    return strcasecmp(ca.c_str(), cb.c_str()) == 0 ? 0 : -1;
}

}  // namespace dax
