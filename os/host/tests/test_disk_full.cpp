// A full file system under the state directory: talvex_dax is started as
// run.sh starts it, the card formatted and attached, acknowledged writes
// made, and then the file system holding the card image is filled while
// writes go on. The host must live on, answer every request (an error is an
// answer), unload within its bound (SIGTERM) or die by SIGKILL, and once the
// space is back the next start attaches the card with every acknowledged
// write readable. One row per file system and way of unloading:
//   tmpfs   a small tmpfs mounted at the root (needs the right to mount)
//   ext4    a small ext4 file system in an image file on a loop device
//           (needs the right to mount and a loop device)
//   flag    the root on the test's own file system, the image's stores made
//           to fail with ENOSPC by the simulator's TALVEX_SIM_FULL_FLAG,
//           for runners that may not mount anything
// A row whose file system cannot be had is skipped with a line saying so.
// The long rows keep writing through a full spell of more pages than the
// card's write buffer can keep: once a page the card was to flush is lost
// the device turns read-only (one warning), so the writes after it fail
// quickly instead of being acknowledged into pages the card cannot keep.
// The table's figures are printed.
#include "os/host/tests/support/host_child.h"
#include "os/host/tests/support/host_machine.h"
#include "os/host/tests/support/nbd_client.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "os/kernel/registry.h"
#include "os/win32/win32.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_format.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace kern = talvex::kern;
using talvex::test::Client;

const char* const PARAMETERS = "SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters";
constexpr uint64_t kSectors = 16384;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBlocks = uint32_t(kSectors * 512 / kBlock);
constexpr uint32_t kBefore = 32;  // writes acknowledged before the file system fills
constexpr uint32_t kDuring = 16;  // writes sent while it is full
// A long spell: 64 KiB writes, more than the card's write buffer (128 pages
// of up to two planes of 7 x 8640 bytes) holds.
constexpr uint32_t kLongDuring = 320, kLongBlocks = 16;
const char* const kReadOnly = "WARNING: Entering read-only mode.";
// Only a guard against a hang (a loaded machine under ASan starts and
// unloads the host in seconds): the unload's own bound is the host's.
constexpr auto kGuard = std::chrono::seconds(300);

std::vector<uint8_t> block_data(uint32_t block, uint32_t gen) { return talvex::test::block_data(block, gen, kBlock); }

std::string tail(const std::string& log) { return log.size() > 6000 ? log.substr(log.size() - 6000) : log; }

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

enum class Fs { tmpfs, ext4, flag };
struct Row {
    Fs fs;
    bool kill;
    const char* name;
    bool long_spell = false;
};

struct Figures {
    uint32_t before = 0, during_acked = 0, during_failed = 0, during_lost = 0;
    double unload_s = -1;
    int attach = 1;
    uint32_t read_back = 0, missing = 0;
    bool alive = false;
    size_t read_only = 0;  // warnings of the read-only switch in the host's log
};

size_t count_of(const std::string& log, const std::string& what)
{
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + what.size())) n++;
    return n;
}

class DiskFull : public talvex::test::HostChildFixture<::testing::TestWithParam<Row>> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/talvex-full-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        root_ = base_ + "/root";
        ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    }
    void TearDown() override
    {
        end_host();
        if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
        (void)!std::system(("rm -rf " + base_).c_str());
    }
    // The file system of the row at the root; false (and why) when the
    // runner cannot have it.
    bool mount_fs(Fs fs, std::string& why)
    {
        if (fs == Fs::flag) return true;
        if (fs == Fs::tmpfs) {
            if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=96m,mode=0700") != 0) {
                why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
                return false;
            }
            mounted_ = true;
            return true;
        }
        const std::string img = base_ + "/fs.img";
        if (run("truncate -s 96M " + img) != 0 || run("mkfs.ext4 -q -F -m 0 " + img) != 0) {
            why = "no mkfs.ext4";
            return false;
        }
        if (run("mount -o loop " + img + " " + root_) != 0) {
            why = "cannot mount an ext4 image on a loop device";
            return false;
        }
        mounted_ = true;
        ::chmod(root_.c_str(), 0700);
        return true;
    }
    // Takes every block the file system has left.
    void fill()
    {
        if (GetParam().fs == Fs::flag) {
            std::ofstream(flag_) << "full\n";
            return;
        }
        const int fd = ::open((root_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> chunk(1 << 20, 0x5A);
        for (size_t n = chunk.size(); n >= 512; n /= 2)
            while (::write(fd, chunk.data(), n) == ssize_t(n)) {}
        ::fsync(fd);
        ::close(fd);
    }
    void free_space() { ::unlink(GetParam().fs == Fs::flag ? flag_.c_str() : (root_ + "/filler").c_str()); }
    void start_host()
    {
        if (GetParam().fs == Fs::flag)
            HostChildFixture::start_host(root_, base_, "TALVEX_SIM_FULL_FLAG", flag_);
        else
            HostChildFixture::start_host(root_, base_);
    }
    int attach(uint32_t mode)
    {
        int rc = -EBUSY;
        for (int i = 0; i < 10000 && (rc = dax_ioctl_request(handle_, VARKEL_IOCTL_ATTACH, &mode)) == -EBUSY; i++)
            std::this_thread::sleep_for(1ms);
        return rc;
    }
    // Ends the host as the row says; the seconds a SIGTERM took (-1: no end
    // within the guard).
    double unload()
    {
        close_dev();
        const auto began = std::chrono::steady_clock::now();
        kill(pid_, GetParam().kill ? SIGKILL : SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() - began > kGuard) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        exit_status_ = status;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }

    std::string base_, root_, flag_ = "";
    bool mounted_ = false;
    int exit_status_ = 0;
};

TEST_P(DiskFull, TheHostLivesAndEveryAcknowledgedWriteReadsBackOnceThereIsRoom)
{
    const Row& row = GetParam();
    flag_ = base_ + "/image-full";
    std::string why;
    if (!mount_fs(row.fs, why)) {
        std::printf("%s: skipped, %s\n", row.name, why.c_str());
        GTEST_SKIP() << why;
    }
    std::string error;
    ASSERT_TRUE(talvex::test::make_machine(root_, {{"small"}}, error)) << error;
    kern::reg_set_base(root_ + "/registry");
    ASSERT_EQ(kern::reg_set_dword(PARAMETERS, "FORMAT_CAPACITY_CLASS_MB", 80000), 0);
    start_host();
    varkel_ioctl_format f{};
    f.sector_size = 512;
    f.capacity = kSectors;
    f.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
    ASSERT_EQ(dax_ioctl_request(handle_, VARKEL_IOCTL_FORMAT, &f), 0);
    ASSERT_TRUE(wait_log("Format thread exiting")) << host_log();
    ASSERT_EQ(attach(1), 0) << host_log();
    const std::string sock = root_ + "/run/kcd0.nbd";

    Figures fig;
    std::vector<uint32_t> acked(kBlocks, 0);  // per block: the generation last acknowledged
    uint32_t gen = 0;
    std::mt19937 rng(7);
    {
        Client c(sock);
        ASSERT_TRUE(c.open());
        for (uint32_t i = 0; i < kBefore; i++) {
            const uint32_t block = rng() % kBlocks;
            ASSERT_EQ(c.write(uint64_t(block) * kBlock, block_data(block, ++gen), talvex::nbd::kCmdFlagFua), 0u);
            acked[block] = gen;
            fig.before++;
        }
        fill();
        // One at a time, each durable: an answer with an error is an
        // answer; no answer within the client's guard is a hang.
        const uint32_t during = row.long_spell ? kLongDuring : kDuring;
        const uint32_t blocks = row.long_spell ? kLongBlocks : 1;
        for (uint32_t i = 0; i < during; i++) {
            const uint32_t block = rng() % (kBlocks / blocks) * blocks;
            std::vector<uint8_t> data;
            ++gen;
            for (uint32_t b = 0; b < blocks; b++) {
                const std::vector<uint8_t> one = block_data(block + b, gen);
                data.insert(data.end(), one.begin(), one.end());
            }
            const uint32_t e = c.write(uint64_t(block) * kBlock, data, talvex::nbd::kCmdFlagFua);
            if (e == 0) {
                for (uint32_t b = 0; b < blocks; b++) acked[block + b] = gen;
                fig.during_acked++;
            } else if (e == UINT32_MAX) {
                fig.during_lost++;
                break;
            } else {
                fig.during_failed++;
            }
        }
    }
    // The card stores its programs behind their answers: the unload comes
    // once the image has refused one, however slowly the card's threads run.
    const bool refused = wait_log("the card image could not store");
    fig.alive = waitpid(pid_, nullptr, WNOHANG) == 0;
    fig.unload_s = unload();
    const std::string full_log = host_log();
    fig.read_only = count_of(full_log, kReadOnly);
    free_space();

    start_host();
    if (!Client(sock).open())
        fig.attach = attach(1);
    else
        fig.attach = 0;
    if (fig.attach == 0) {
        Client c(sock);
        ASSERT_TRUE(c.open());
        for (uint32_t block = 0; block < kBlocks; block++) {
            if (!acked[block]) continue;
            std::vector<uint8_t> got;
            const uint32_t e = c.call(talvex::nbd::CMD_READ, uint64_t(block) * kBlock, kBlock, 0, {}, &got);
            if (e == 0 && got == block_data(block, acked[block]))
                fig.read_back++;
            else
                fig.missing++;
        }
    }
    std::printf(
        "%-12s writes acknowledged before the fill %u; while full: acknowledged %u, failed %u, unanswered %u; "
        "host alive %s; read-only warnings %zu; unload %.1f s; attach %d; acknowledged blocks read back %u, "
        "missing %u\n",
        row.name, fig.before, fig.during_acked, fig.during_failed, fig.during_lost, fig.alive ? "yes" : "no",
        fig.read_only, fig.unload_s, fig.attach, fig.read_back, fig.missing);
    EXPECT_TRUE(refused) << "the image never filled";
    EXPECT_TRUE(fig.alive) << tail(full_log);
    EXPECT_EQ(fig.during_lost, 0u) << "a write was never answered";
    if (row.long_spell) {
        EXPECT_GT(fig.during_failed, 0u) << "every write of a long full spell was acknowledged";
        EXPECT_EQ(fig.read_only, 1u) << tail(full_log);
    }
    if (!row.kill) {
        EXPECT_GE(fig.unload_s, 0) << "the unload did not end";
        EXPECT_TRUE(WIFEXITED(exit_status_) && WEXITSTATUS(exit_status_) == 0) << "exit status " << exit_status_;
    }
    EXPECT_EQ(fig.attach, 0) << "while full:\n" << tail(full_log) << "\nafter:\n" << tail(host_log());
    EXPECT_EQ(fig.missing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, DiskFull,
                         ::testing::Values(Row{Fs::tmpfs, false, "tmpfs_clean"}, Row{Fs::tmpfs, true, "tmpfs_kill"},
                                           Row{Fs::ext4, false, "ext4_clean"}, Row{Fs::ext4, true, "ext4_kill"},
                                           Row{Fs::flag, false, "flag_clean"}, Row{Fs::flag, true, "flag_kill"},
                                           Row{Fs::flag, false, "flag_long_clean", true},
                                           Row{Fs::flag, true, "flag_long_kill", true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
