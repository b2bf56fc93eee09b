// The standard Linux NBD clients against the disk front end serving a
// memory-backed disk child: nbdinfo, qemu-io, nbdcopy and fio's nbd engine
// (installed by scripts/deps.sh). And the host itself: without a disk child
// it serves no export.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "driver/binding/pellix_fdo.h"
#include "driver/binding/vkl_disk.h"
#include "driver/binding/vkl_wdf_disk.h"
#include "os/host/host.h"
#include "os/kernel/registry.h"
#include "os/host/tests/support/nbd_fixture.h"

namespace {

using talvex::test::ServedDisk;

constexpr uint64_t kSectors = 65536;  // 32 MiB

struct Result {
    int status = -1;
    std::string output;  // standard output and error
};

// Runs a program found on PATH with these arguments (no shell).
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

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::vector<uint8_t> slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> v(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size()));
    return v;
}

class NbdClients : public ::testing::Test {
protected:
    // A disk that completes at once, on the connection's own thread (the raw
    // protocol tests use one that completes on threads of its own).
    void SetUp() override { disk_.start(kSectors, 512, 0); }
    void TearDown() override { disk_.stop(); }
    ServedDisk disk_;
};

TEST_F(NbdClients, NbdinfoReportsTheExport)
{
    const std::string tcp = "nbd://127.0.0.1:" + std::to_string(disk_.server.tcp_port()) + "/kcd3";
    for (const std::string& uri : {disk_.uri(), tcp}) {
        SCOPED_TRACE(uri);
        const Result r = run({"nbdinfo", "--json", uri});
        ASSERT_EQ(r.status, 0) << r.output;
        for (const char* want : {"\"export-size\": 33554432", "\"can_flush\": true", "\"can_fua\": true",
                                 "\"can_trim\": true", "\"can_multi_conn\": true", "\"is_read_only\": false",
                                 "\"block_size_minimum\": 1", "\"block_size_maximum\": 33554432"})
            EXPECT_NE(r.output.find(want), std::string::npos) << want << "\n" << r.output;
    }
    const Result list = run({"nbdinfo", "--list", disk_.uri()});
    ASSERT_EQ(list.status, 0) << list.output;
    EXPECT_NE(list.output.find("export=\"kcd3\""), std::string::npos) << list.output;
}

// Patterns at odd offsets and lengths (inside a sector, across sectors,
// across the transfer limit, at the end of the disk), each read back and
// verified by qemu-io; the bytes around each range stay as they were.
TEST_F(NbdClients, QemuIoWritesAndVerifiesPatternsAtOddOffsets)
{
    const uint64_t size = kSectors * 512;
    struct Case {
        uint64_t offset;
        uint32_t length;
        int pattern;
    } cases[] = {
        {1, 3, 0x5a},        {511, 2, 0x11},   {4095, 70001, 0x33}, {1000001, 300007, 0x47}, {2 << 20, 262144, 0x6c},
        {size - 5, 5, 0x7e}, {513, 1022, 0x21}};
    std::vector<std::string> args = {"qemu-io", "-f", "raw"};
    for (const Case& k : cases) {
        args.push_back("-c");
        args.push_back("write -P " + std::to_string(k.pattern) + " " + std::to_string(k.offset) + " " +
                       std::to_string(k.length));
    }
    for (const Case& k : cases) {
        args.push_back("-c");
        args.push_back("read -P " + std::to_string(k.pattern) + " " + std::to_string(k.offset) + " " +
                       std::to_string(k.length));
    }
    // The bytes between the first ranges stayed zero.
    args.insert(args.end(), {"-c", "read -P 0 0 1", "-c", "read -P 0 4 507", "-c", "read -P 0 1535 2560"});
    args.push_back(disk_.uri());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("verification failed"), std::string::npos) << r.output;

    // Checked on the disk itself: every range exactly, the bytes next to it untouched.
    const uint8_t* d = disk_.mem->bytes();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.offset);
        EXPECT_EQ(std::count(d + k.offset, d + k.offset + k.length, k.pattern), static_cast<long>(k.length));
    }
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[511], 0x11);
    EXPECT_EQ(d[512], 0x11);
    EXPECT_EQ(d[4094], 0);
    EXPECT_EQ(d[4095 + 70001], 0);
    EXPECT_EQ(d[1000000], 0);
    EXPECT_EQ(d[1000001 + 300007], 0);
    EXPECT_EQ(d[size - 6], 0);

    // A pattern that is not there is reported as such (the check above means something).
    const Result wrong = run({"qemu-io", "-f", "raw", "-c", "read -P 0x99 1 3", disk_.uri()});
    EXPECT_NE(wrong.status, 0);
    EXPECT_EQ(disk_.mem->refused, 0u);
}

TEST_F(NbdClients, NbdcopyCopiesAFileInAndOutByteIdentically)
{
    const std::string in = disk_.dir + "/in.bin", out = disk_.dir + "/out.bin";
    const auto data = random_bytes(5 * 1024 * 1024 + 777, 42);  // not a whole number of sectors
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    Result r = run({"nbdcopy", in, disk_.uri()});
    ASSERT_EQ(r.status, 0) << r.output;
    r = run({"nbdcopy", disk_.uri(), out});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto back = slurp(out);
    ASSERT_EQ(back.size(), kSectors * 512);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(std::count(back.begin() + static_cast<long>(data.size()), back.end(), 0),
              static_cast<long>(back.size() - data.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), disk_.mem->bytes()));
}

TEST_F(NbdClients, FioNbdEngineRunsAVerifyJob)
{
    const Result r = run({"fio", "--name=verify", "--ioengine=nbd", "--uri=" + disk_.uri(), "--rw=randwrite", "--bs=4k",
                          "--size=8m", "--iodepth=16", "--verify=crc32c", "--verify_fatal=1", "--do_verify=1",
                          "--verify_state_save=0", "--output-format=terse", "--terse-version=3"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("verify:"), std::string::npos) << r.output;  // no verification failure
    EXPECT_GE(disk_.mem->writes, 2048u);
    EXPECT_GE(disk_.mem->reads, 2048u);
}

// qemu-io's flush and discard, and a FUA write, reach the disk as a cache
// synchronisation, trims and a write with forced unit access.
TEST_F(NbdClients, FlushAndTrimFromQemuIoReachTheDisk)
{
    const uint64_t flushes = disk_.mem->flushes, trims = disk_.mem->trims, fua = disk_.mem->fua_writes;
    const Result r = run({"qemu-io", "-f", "raw", "-c", "write -P 0x42 0 65536", "-c", "flush", "-c",
                          "discard 8192 16384", "-c", "write -f -P 0x43 65536 4096", disk_.uri()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_GE(disk_.mem->flushes, flushes + 1);  // the flush
    EXPECT_GE(disk_.mem->fua_writes, fua + 1);  // the FUA write
    EXPECT_GT(disk_.mem->trims, trims);
    const uint8_t* d = disk_.mem->bytes();
    EXPECT_EQ(std::count(d + 8192, d + 8192 + 16384, 0), 16384);
    EXPECT_EQ(std::count(d, d + 8192, 0x42), 8192);
    EXPECT_EQ(std::count(d + 65536, d + 65536 + 4096, 0x43), 4096);
}

std::vector<std::string> nbd_sockets(const std::string& run)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(run.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).find(".nbd") != std::string::npos) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// The driver's scan for children, standing in for the disk layer: reports a
// memory-backed disk child through the card device's child list.
talvex::test::MemDisk* g_child = nullptr;
vkl_wdf_device* g_parent = nullptr;
NTSTATUS g_present_status[2];
void report_child(vkl_wdf_device* dev)
{
    g_parent = dev;
    g_child->disk()->parent = dev;
    g_present_status[0] = dev->ops->child_present(dev, g_child->disk());
    g_present_status[1] = dev->ops->child_present(dev, g_child->disk());  // a rescan: no change
}

// The host serves a disk child the driver reports on run/kcdN.nbd, for the
// standard clients, until it is reported missing.
TEST(NbdHost, ServesTheDiskChildTheDriverReportsUntilItIsMissing)
{
    char tmpl[] = "/tmp/talvex-nbd-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    talvex::kern::reg_set_base(root + "/registry");
    const char* params = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";
    ASSERT_EQ(talvex::kern::reg_set_dword(params, "PARALLEL_ATTACH", 1), 0);  // the scan at start
    ASSERT_EQ(talvex::kern::reg_set_dword(params, "VKL_CHUNK_SIZE_MB", 4), 0);
    // The disk child is the test's own: the card's channel stays down.
    ASSERT_EQ(talvex::kern::reg_set_dword(params, "FORCE_MINIMAL_MODE", 1), 0);
    talvex::test::MemDisk child(7, 8192);
    g_child = &child;
    static vkl_disk_layer_ops reporting;
    reporting = vkl_disk_layer_default;
    reporting.scan_children = report_child;
    vkl_disk_layer_install_for_test(&reporting);
    {
        talvex::host::DriverHost host;
        talvex::host::HostOptions o;
        o.root = root;
        std::string error;
        ASSERT_EQ(host.start(o, error), 0) << error;
        ASSERT_NE(g_parent, nullptr);
        EXPECT_EQ(g_present_status[0], 0);
        EXPECT_EQ(g_present_status[1], 0);
        EXPECT_EQ(nbd_sockets(root + "/run"), std::vector<std::string>{"kcd7.nbd"});

        const std::string uri = "nbd+unix:///?socket=" + root + "/run/kcd7.nbd";
        const Result r = run({"qemu-io", "-f", "raw", "-c", "write -P 0x3c 1000 5000", "-c", "flush", "-c",
                              "read -P 0x3c 1000 5000", uri});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(std::count(child.bytes() + 1000, child.bytes() + 6000, 0x3c), 5000);
        EXPECT_GE(child.flushes, 1u);

        g_parent->ops->child_missing(g_parent, child.disk());
        EXPECT_TRUE(nbd_sockets(root + "/run").empty());
        EXPECT_NE(run({"nbdinfo", uri}).status, 0);
        host.stop();
    }
    vkl_disk_layer_install_for_test(nullptr);
    (void)!std::system(("rm -rf " + root).c_str());
}

// The host serves an export only for a disk child the driver reports; the
// driver has none to report until a card is attached.
TEST(NbdHost, ServesNoExportWithoutADiskChild)
{
    char tmpl[] = "/tmp/talvex-nbd-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    talvex::kern::reg_set_base(root + "/registry");
    ASSERT_EQ(
        talvex::kern::reg_set_dword("SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters", "FORCE_MINIMAL_MODE", 1),
        0);
    {
        talvex::host::DriverHost host;
        talvex::host::HostOptions o;
        o.root = root;
        o.nbd_tcp = "10.1.2.3:10809";
        std::string error;
        EXPECT_NE(host.start(o, error), 0);
        EXPECT_NE(error.find("loopback"), std::string::npos) << error;
    }
    {
        talvex::host::DriverHost host;
        talvex::host::HostOptions o;
        o.root = root;
        o.nbd_tcp = "127.0.0.1:0";
        std::string error;
        ASSERT_EQ(host.start(o, error), 0) << error;
        EXPECT_FALSE(host.control_devices().empty());
        EXPECT_TRUE(nbd_sockets(root + "/run").empty());
        host.stop();
    }
    (void)!std::system(("rm -rf " + root).c_str());
}

}  // namespace
