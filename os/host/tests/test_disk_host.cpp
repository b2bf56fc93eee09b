// The card's real disk end to end: talvex_dax hosted in this process on a
// machine with one small simulated card, formatted and attached through the
// control device, then served on run/kcd0.nbd to the standard clients
// (qemu-io, nbdcopy, fio); detach and attach on the checkpoint road and on
// the scan road keep every byte; the block-device requests in the wrong
// state answer their errors.
#include "os/host/tests/support/host_machine.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "os/host/host.h"
#include "os/kernel/registry.h"
#include "os/kernel/tests/support/temp_root.h"
#include "os/win32/win32.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_channel.h"
#include "talvex/ioctl_format.h"
#include "talvex/ioctl_info.h"
#include "talvex/ioctl_media.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace kern = talvex::kern;
using talvex::host::DriverHost;
using talvex::host::HostOptions;

const char* const PARAMETERS = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";
constexpr uint64_t kSectors = 16384;  // 8 MiB of 512-byte sectors

struct Result {
    int status = -1;
    std::string output;
};

Result run(const std::vector<std::string>& args)
{
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        std::vector<char*> av;
        for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execvp(av[0], av.data());
        std::fprintf(stderr, "cannot run %s (scripts/deps.sh installs it)\n", av[0]);
        _exit(127);
    }
    close(p[1]);
    Result r;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

bool wait_for(const std::function<bool()>& done)
{
    for (int i = 0; i < 240000; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

bool exists(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::vector<uint8_t> slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> v(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size()));
    return v;
}

class DiskHost : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = kern::testing::make_temp_root();
        ASSERT_FALSE(root_.empty());
        std::string error;
        ASSERT_TRUE(talvex::test::make_machine(root_, {{"small"}}, error)) << error;
        ASSERT_EQ(kern::reg_set_dword(PARAMETERS, "FORMAT_CAPACITY_CLASS_MB", 80000), 0);
    }
    static void TearDownTestSuite()
    {
        std::string cmd = "rm -rf " + root_;
        (void)!std::system(cmd.c_str());
    }
    void SetUp() override
    {
        kern::debugger_mute_stderr(true);
        log_ = std::make_unique<kern::testing::DebugCapture>(root_);
    }
    void TearDown() override
    {
        stop();
        log_.reset();
        kern::debugger_mute_stderr(false);
    }
    void start()
    {
        HostOptions o;
        o.root = root_;
        std::string error;
        ASSERT_EQ(host_.start(o, error), 0) << error;
        started_ = true;
        handle_ = dax_device_open_path("\\\\.\\kcd0");
        ASSERT_NE(handle_, -1);
    }
    void stop()
    {
        if (handle_ != -1) CloseHandle(dax_os_handle_to_native(handle_));
        handle_ = -1;
        if (started_) host_.stop();
        started_ = false;
    }
    int send(uint32_t number, void* buffer) { return dax_ioctl_request(handle_, number, buffer); }
    int attach(uint32_t mode) { return send(VARKEL_IOCTL_ATTACH, &mode); }
    // The format releases the channel just after its last message.
    int attach_after_format(uint32_t mode)
    {
        int rc = -EBUSY;
        wait_for([&] { return (rc = attach(mode)) != -EBUSY; });
        return rc;
    }
    // A client that has just exited may hold its connection a moment longer
    // (the server ends it once it has read the end of the stream and sent
    // what was owed): the detach is refused as busy until then.
    int detach(uint32_t flags)
    {
        int rc = 0;
        wait_for([&] { return (rc = send(VARKEL_IOCTL_DETACH, &flags)) != -EBUSY; });
        return rc;
    }

    // Formats the card (once per suite) and waits for the format's end.
    void format()
    {
        if (formatted_) return;
        varkel_ioctl_format r{};
        r.sector_size = 512;
        r.capacity = kSectors;
        r.volume_id[0] = 0x0102030405060708ull;
        r.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
        ASSERT_EQ(send(VARKEL_IOCTL_FORMAT, &r), 0);
        ASSERT_TRUE(wait_for([&] { return log_->contains("kcd0:0: Format thread exiting"); })) << log_->text();
        ASSERT_TRUE(log_->contains("Talvex format complete."));
        formatted_ = true;
    }
    size_t count(const std::string& what) const
    {
        const std::string t = log_->text();
        size_t n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) n++;
        return n;
    }
    // The text of an information-tree node read through the control device;
    // the request's error when it cannot be read.
    int node(const std::string& path, std::string* text)
    {
        std::vector<char> buf(VARKEL_INFO_DATA_OFFSET + 16384, 0);
        varkel_ioctl_info_proc q{};
        std::snprintf(q.path, sizeof q.path, "%s", path.c_str());
        q.size = 16384;
        q.type = KINFO_TYPE_TEXT;
        q.mode = KINFO_MODE_READ;
        std::memcpy(buf.data(), &q, sizeof q);
        const int rc = send(VARKEL_IOCTL_INFO_PROC, buf.data());
        text->assign(buf.data() + VARKEL_INFO_DATA_OFFSET, strnlen(buf.data() + VARKEL_INFO_DATA_OFFSET, 16384));
        return rc;
    }
    std::string socket() const { return root_ + "/run/kcd0.nbd"; }
    std::string uri() const { return "nbd+unix:///?socket=" + socket(); }

    static std::string root_;
    static bool formatted_;
    DriverHost host_;
    bool started_ = false;
    dax_os_handle handle_ = -1;
    std::unique_ptr<kern::testing::DebugCapture> log_;
};

std::string DiskHost::root_;
bool DiskHost::formatted_ = false;

// Format, attach, the clients over the real disk, then detach and attach on
// both roads with every byte kept.
TEST_F(DiskHost, FormattedCardIsServedToTheClientsAndKeepsItsBytesAcrossDetach)
{
    start();
    format();
    EXPECT_FALSE(exists(socket())) << "no disk before the attach";
    ASSERT_EQ(attach_after_format(1), 0) << log_->text();
    ASSERT_TRUE(exists(socket())) << log_->text();
    EXPECT_TRUE(log_->contains("Pellix was successfully loaded and attached to the system."));

    const Result info = run({"nbdinfo", "--json", uri()});
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("\"export-size\": " + std::to_string(kSectors * 512)), std::string::npos) << info.output;

    // Odd offsets and lengths, read back and verified.
    const Result io = run({"qemu-io",
                           "-f",
                           "raw",
                           "-c",
                           "write -P 0x5a 1 3",
                           "-c",
                           "write -P 0x33 4095 70001",
                           "-c",
                           "write -P 0x47 1000001 300007",
                           "-c",
                           "write -f -P 0x7e 8388603 5",
                           "-c",
                           "flush",
                           "-c",
                           "read -P 0x5a 1 3",
                           "-c",
                           "read -P 0x33 4095 70001",
                           "-c",
                           "read -P 0x47 1000001 300007",
                           "-c",
                           "read -P 0x7e 8388603 5",
                           "-c",
                           "read -P 0 4 507",
                           uri()});
    ASSERT_EQ(io.status, 0) << io.output;
    EXPECT_EQ(io.output.find("verification failed"), std::string::npos) << io.output;

    // A random file in and out through nbdcopy.
    const std::string in = root_ + "/in.bin", out = root_ + "/out.bin";
    std::vector<uint8_t> data(3 * 1024 * 1024 + 777);
    std::mt19937 rng(7);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    Result r = run({"nbdcopy", in, uri()});
    ASSERT_EQ(r.status, 0) << r.output;
    r = run({"nbdcopy", uri(), out});
    ASSERT_EQ(r.status, 0) << r.output;
    auto back = slurp(out);
    ASSERT_EQ(back.size(), kSectors * 512);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));

    // fio's verification over the disk.
    const Result fio = run({"fio", "--name=verify", "--ioengine=nbd", "--uri=" + uri(), "--rw=randwrite", "--bs=4k",
                            "--offset=4m", "--size=4m", "--iodepth=16", "--verify=crc32c", "--verify_fatal=1",
                            "--do_verify=1", "--verify_state_save=0"});
    ASSERT_EQ(fio.status, 0) << fio.output;
    r = run({"nbdcopy", uri(), out});
    ASSERT_EQ(r.status, 0) << r.output;
    back = slurp(out);

    // Detach with the checkpoint, then without (the scan road): the disk
    // goes and comes back with every byte, including what was written just
    // before the detach.
    const struct {
        uint32_t flags;
        const char* road;
        int pattern;
    } roads[] = {{0, "setting recovered append point", 0x61},
                 {1, "Successfully reattached after unclean shutdown", 0x62}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.flags);
        r = run({"qemu-io", "-f", "raw", "-c", "write -P " + std::to_string(road.pattern) + " 12345 54321", uri()});
        ASSERT_EQ(r.status, 0) << r.output;
        std::fill(back.begin() + 12345, back.begin() + 12345 + 54321, uint8_t(road.pattern));
        const size_t before = count(road.road);
        ASSERT_EQ(detach(road.flags), 0) << log_->text();
        EXPECT_FALSE(exists(socket()));
        ASSERT_EQ(attach(1), 0) << log_->text();
        EXPECT_EQ(count(road.road), before + 1) << log_->text();
        ASSERT_TRUE(exists(socket()));
        r = run({"nbdcopy", uri(), out});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(slurp(out) == back);
    }
}

// Requests in the wrong state answer their errors and change nothing.
TEST_F(DiskHost, BlockDeviceRequestsInTheWrongStateAnswerTheirErrors)
{
    start();
    format();
    // After a clean stop the card comes back attached by itself (AUTO_ATTACH
    // 1: clean shutdown only).
    if (exists(socket())) {
        ASSERT_EQ(detach(0), 0);
    }
    EXPECT_EQ(detach(0), -EINVAL);
    EXPECT_TRUE(log_->contains("vkl-blk not attached"));
    uint32_t ready = 7;
    EXPECT_EQ(send(VARKEL_IOCTL_DETACH_PREPARE, &ready), -EINVAL);
    uint32_t mode[10] = {1, 1};
    EXPECT_EQ(send(VARKEL_IOCTL_SET_WRITE_MODE, mode), -EINVAL);
    EXPECT_TRUE(log_->contains("Cannot set reduced-write mode: device not attached."));
    uint64_t trim[3] = {0, 8, 1};
    EXPECT_EQ(send(VARKEL_IOCTL_TRIM, trim), -EINVAL);
    EXPECT_TRUE(log_->contains("Invalid request for TRIM. Pellix is not attached."));

    ASSERT_EQ(attach_after_format(1), 0);
    // The library learns that the card is attached from the channel status.
    varkel_ioctl_status st{};
    ASSERT_EQ(send(VARKEL_IOCTL_GET_CHANNEL_STATUS, &st), 0) << "status of an attached card";
    EXPECT_EQ(st.state, 6u);
    EXPECT_EQ(st.owner_kind, 1u);
    EXPECT_EQ(st.progress, -1) << "no attach in progress";
    EXPECT_EQ(attach(1), -EBUSY) << "a second attach";
    EXPECT_TRUE(log_->contains("cannot attach -- channel already locked"));
    ready = 7;
    ASSERT_EQ(send(VARKEL_IOCTL_DETACH_PREPARE, &ready), 0);
    EXPECT_EQ(ready, 1u);
    // A format of the attached card is refused and leaves the disk.
    varkel_ioctl_format f{};
    f.sector_size = 512;
    f.capacity = kSectors;
    EXPECT_LT(send(VARKEL_IOCTL_FORMAT, &f), 0);
    EXPECT_TRUE(exists(socket()));
    // Read-only through the write-mode request: writes fail, reads go on.
    mode[0] = 2;
    mode[1] = 1;
    ASSERT_EQ(send(VARKEL_IOCTL_SET_WRITE_MODE, mode), 0);
    Result r = run({"qemu-io", "-f", "raw", "-c", "write -P 0x11 0 4096", uri()});
    EXPECT_NE(r.status, 0) << r.output;
    mode[0] = 0;
    mode[1] = 0;
    ASSERT_EQ(send(VARKEL_IOCTL_SET_WRITE_MODE, mode), 0);
    r = run({"qemu-io", "-f", "raw", "-c", "write -P 0x11 0 4096", "-c", "read -P 0x11 0 4096", uri()});
    EXPECT_EQ(r.status, 0) << r.output;
    mode[0] = 9;
    EXPECT_EQ(send(VARKEL_IOCTL_SET_WRITE_MODE, mode), -EINVAL);
    ASSERT_EQ(detach(0), 0);
    EXPECT_EQ(detach(0), -EINVAL);
}

// The mapped ranges of a region: adjacent runs joined, a full list counting
// what did not fit, and the refusals: no disk, a list above 16 KiB.
TEST_F(DiskHost, MappedRangesOfARegionAreListedAndJoined)
{
    start();
    format();
    varkel_ioctl_mapped_ranges h{};
    if (exists(socket())) {
        ASSERT_EQ(detach(0), 0);
    }
    EXPECT_EQ(send(VARKEL_IOCTL_GET_MAPPED_RANGES, &h), -EINVAL) << "no disk";
    ASSERT_EQ(attach_after_format(1), 0) << log_->text();

    // The region [8192, 12288) emptied, then three runs written into it:
    // the first two written apart but adjacent, so they come back as one.
    constexpr uint64_t R = 8192, N = 4096;
    uint64_t trim[3] = {R, N, 1};  // first, count, wait
    ASSERT_EQ(send(VARKEL_IOCTL_TRIM, trim), 0);
    const auto at = [](uint64_t sector) { return std::to_string(sector * 512); };
    const Result io = run({"qemu-io", "-f", "raw", "-c", "write -P 1 " + at(R + 8) + " 4096", "-c",
                           "write -P 2 " + at(R + 16) + " 2048", "-c", "write -P 3 " + at(R + 100) + " 512", "-c",
                           "write -P 4 " + at(R + 2000) + " 8192", "-c", "flush", uri()});
    ASSERT_EQ(io.status, 0) << io.output;

    struct List {
        varkel_ioctl_mapped_ranges h;
        varkel_mapped_range more[8];
    };
    const struct {
        uint32_t capacity;
        uint32_t filled, not_fit;
    } cases[] = {{8, 3, 0}, {3, 3, 0}, {1, 1, 1}, {0, 0, 1}};
    const varkel_mapped_range want[] = {{R + 8, 12}, {R + 100, 1}, {R + 2000, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        List l{};
        l.h.first = R;
        l.h.count = N;
        l.h.capacity = c.capacity;
        l.h.unit = VARKEL_MAPPED_RANGES_UNIT_NONE;
        l.more[7] = {77, 77};  // beyond capacity 8: the caller's, untouched
        ASSERT_EQ(send(VARKEL_IOCTL_GET_MAPPED_RANGES, &l), 0);
        EXPECT_EQ(l.h.first, R);
        EXPECT_EQ(l.h.filled, c.filled);
        EXPECT_EQ(l.h.not_fit, c.not_fit);
        const varkel_mapped_range* e = &l.h.entry0;
        for (uint32_t i = 0; i < c.filled; i++) {
            EXPECT_EQ(e[i].first, want[i].first) << i;
            EXPECT_EQ(e[i].count, want[i].count) << i;
        }
        EXPECT_EQ(l.more[7].first, 77u);
    }
    // A unit id that no unit has counts as none.
    List l{};
    l.h.first = R;
    l.h.count = 200;
    l.h.capacity = 8;
    l.h.unit = 5;
    ASSERT_EQ(send(VARKEL_IOCTL_GET_MAPPED_RANGES, &l), 0);
    EXPECT_EQ(l.h.filled, 2u);

    // At most 16 KiB in all: 1,022 entries are served, 1,023 refused.
    std::vector<varkel_mapped_range> big(1024 + 2);
    auto* bh = reinterpret_cast<varkel_ioctl_mapped_ranges*>(big.data());
    bh->first = R;
    bh->count = N;
    bh->capacity = 1023;
    bh->unit = VARKEL_MAPPED_RANGES_UNIT_NONE;
    EXPECT_EQ(send(VARKEL_IOCTL_GET_MAPPED_RANGES, bh), -EINVAL);
    bh->capacity = 1022;
    ASSERT_EQ(send(VARKEL_IOCTL_GET_MAPPED_RANGES, bh), 0);
    EXPECT_EQ(bh->filled, 3u);
    bh->capacity = 0xFFFFFFFFu;
    EXPECT_EQ(send(VARKEL_IOCTL_GET_MAPPED_RANGES, bh), -EINVAL) << "a capacity whose size wraps";
    // A region past the map's end.
    bh->capacity = 4;
    bh->first = ~0ull - 2;
    EXPECT_EQ(send(VARKEL_IOCTL_GET_MAPPED_RANGES, bh), -EINVAL);
    ASSERT_EQ(detach(0), 0);
}

// The attached disk's groomer and background scanner show in the host's
// information tree below the log's directory, and go with the detach.
TEST_F(DiskHost, TheGroomerAndScannerNodesAreInTheHostsTree)
{
    start();
    format();
    if (!exists(socket())) {
        ASSERT_EQ(attach_after_format(1), 0);
    }
    std::string text;
    ASSERT_EQ(node(".varkel.vkl.kcd0.data.groomer.scanner.data", &text), 0);
    EXPECT_EQ(text.rfind("3 ", 0), 0u) << text;
    ASSERT_EQ(node(".varkel.vkl.kcd0.data.groomer.scanner.stats", &text), 0);
    EXPECT_FALSE(text.empty());
    ASSERT_EQ(node(".varkel.vkl.kcd0.data.groomer.state", &text), 0);
    EXPECT_FALSE(text.empty());
    ASSERT_EQ(detach(0), 0);
    EXPECT_NE(node(".varkel.vkl.kcd0.data.groomer.scanner.data", &text), 0);
}

}  // namespace

namespace {

// A cache card's device is the caching client's raw device: reported with
// its link, served to no NBD client, handed to the in-process caching driver
// through the cache interface, and gone with the detach.
TEST_F(DiskHost, ACacheCardIsTheCachingClientsRawDeviceAndNoExport)
{
    start();
    // The suite's next test formats a block card again; an earlier one may
    // have left the card attached (the start attaches a cleanly detached card).
    formatted_ = false;
    detach(0);
    varkel_ioctl_format r{};
    r.kind = VARKEL_FORMAT_KIND_CACHE;
    r.sector_size = 512;
    r.capacity = kSectors;
    r.volume_id[0] = 0x0102030405060709ull;
    r.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
    ASSERT_EQ(send(VARKEL_IOCTL_FORMAT, &r), 0);
    ASSERT_TRUE(wait_for([&] { return log_->contains("kcd0:0: Format thread exiting"); })) << log_->text();
    ASSERT_EQ(attach_after_format(1), 0) << log_->text();
    EXPECT_EQ(host_.raw_devices(),
              std::vector<std::string>{"kcd0: \\Device\\qblk0 VklBlkHdCompat \\DosDevices\\qblk0"});
    EXPECT_FALSE(exists(socket())) << "a raw device is no disk for NBD clients";

    uint32_t status = 0;
    void* h = host_.open(0, "", &status);
    ASSERT_NE(h, nullptr) << std::hex << status;
    varkel_cache_interface ci{};
    uint64_t info = 0;
    EXPECT_EQ(host_.ioctl(h, VARKEL_IOCTL_GET_CACHE_INTERFACE, &ci, sizeof ci, &ci, sizeof ci, &info), 0u);
    EXPECT_EQ(info, sizeof ci);
    EXPECT_NE(ci.block_device, 0u);
    EXPECT_NE(ci.disk_device, 0u);
    EXPECT_NE(ci.call_entry, 0u);
    host_.close(h);

    ASSERT_EQ(detach(0), 0) << log_->text();
    EXPECT_TRUE(host_.raw_devices().empty());
    EXPECT_FALSE(exists(socket()));
}

}  // namespace
