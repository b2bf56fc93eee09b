// fio's nbd engine against the card's real disk as a user has it: talvex_dax
// hosted in this process on the machine it makes by itself (one card of the
// default profile, as ./run.sh starts it, with the driver's default
// parameters), the card formatted to its full advertised size and attached
// through the control device, served on run/kcd0.nbd. Beside it, measured the
// same way in the same run: nbdkit's memory plugin, nbdkit's file plugin on a
// sparse file in the same file system as the card image (a peer that, like
// the card, writes a file), and the front end alone (the same server over a
// memory disk that completes on a thread of its own), which separates the
// front end's cost from the driver's.
//
// fio works in the first 64 MiB of each disk, written whole beforehand (1 MiB
// sequential writes), so that reads find data (the card answers a sector
// never written without reading the flash, nbdkit likewise). Jobs: 4 KiB
// random reads and writes at queue depth 32 and 1, 1 MiB sequential writes at
// 4, and 4 KiB random writes at 32 over the first 256 GiB (where every write
// lands on a sector never written: the peers' sparse stores grow, the card's
// log does not care; the front end over memory is too small for it); each
// job runs on the disks in turn, for three rounds, and the median of the
// rounds is shown (single runs swing by a third on a shared machine). Beside
// each card figure, the groomer's work during that job's runs (erase blocks
// erased, bytes copied; from the information tree): on a card this size the
// log does not come near the groomer's water marks, and the figures say so
// instead of assuming it. Goals: the real disk at least 80 % of nbdkit
// memory's IOPS at QD32, 90 % of it for 4 KiB writes at QD1, and 80 % of
// nbdkit file's for 1 MiB sequential writes.
//
// The card's log writes every write to flash it has not written since the
// format, so its image file takes each one where the file held nothing;
// nbdkit file rewriting the same 64 MiB finds them in the page cache. One
// more job sets the two side by side on the same footing: 1 MiB sequential
// writes at QD4 where neither disk was written before (each round its own
// 16 GiB from 64 GiB on; nbdkit memory, which would hold it all in memory,
// and the front end over memory, too small, sit it out).
//
// With TALVEX_BENCH_NBD_HOLD=<file> it only serves the two disks (their URIs
// printed) until the file goes, for fio or a profiler by hand.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "os/host/host.h"
#include "os/host/nbd_disk.h"
#include "os/host/nbd_server.h"
#include "os/host/tests/support/mem_disk.h"
#include "os/kernel/eventlog.h"
#include "os/win32/win32.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_format.h"
#include "talvex/ioctl_info.h"

namespace {

// The part of each disk fio works in.
constexpr uint64_t kSectors = 131072;
constexpr uint64_t kDiskBytes = kSectors * 512;
// The wide job's range, and the size of the peers' disks.
constexpr uint64_t kWideBytes = uint64_t(256) << 30;
const char* kSeconds = "3";
constexpr int kRounds = 3;

std::string capture(const std::vector<std::string>& args)
{
    int p[2];
    if (pipe(p) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        std::vector<char*> av;
        for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execvp(av[0], av.data());
        _exit(127);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "";
}

struct Job {
    const char* rw;
    const char* bs;
    int depth;
    uint64_t range;  // bytes fio works in: from the disk's start, or from the round's own place
    bool fresh = false;  // each round from its own never written place
};

// The fresh job's range and where its rounds start.
constexpr uint64_t kFreshBytes = uint64_t(16) << 30;
constexpr uint64_t kFreshFrom = uint64_t(64) << 30;

// IOPS of one fio job in round `round` (terse output: field 8 read IOPS,
// field 49 write IOPS).
double fio_iops(const std::string& uri, const Job& j, int round)
{
    const uint64_t offset = j.fresh ? kFreshFrom + uint64_t(round) * kFreshBytes : 0;
    const std::string out =
        capture({"fio", "--name=bench", "--ioengine=nbd", "--uri=" + uri, std::string("--rw=") + j.rw,
                 std::string("--bs=") + j.bs, "--iodepth=" + std::to_string(j.depth),
                 "--offset=" + std::to_string(offset), "--size=" + std::to_string(j.range), "--time_based",
                 std::string("--runtime=") + kSeconds, "--ramp_time=1", "--output-format=terse", "--terse-version=3"});
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t semi; (semi = out.find(';', at)) != std::string::npos; at = semi + 1)
        f.push_back(out.substr(at, semi - at));
    const size_t field = std::string(j.rw) == "randread" ? 7 : 48;
    return f.size() > field ? std::atof(f[field].c_str()) : 0.0;
}

// Writes the working part of a disk once, sequentially.
bool fill(const std::string& uri)
{
    return !capture({"fio", "--name=fill", "--ioengine=nbd", "--uri=" + uri, "--rw=write", "--bs=1m", "--iodepth=4",
                     "--size=" + std::to_string(kDiskBytes), "--output-format=terse", "--terse-version=3"})
                .empty();
}

// The text of an information-tree node read through the control device
// (empty when it cannot be read).
std::string info_text(dax_os_handle h, const char* path)
{
    constexpr uint32_t kText = 4096;
    std::vector<char> buf(VARKEL_INFO_DATA_OFFSET + kText + 1, 0);
    varkel_ioctl_info_proc q{};
    std::snprintf(q.path, sizeof q.path, "%s", path);
    q.size = kText;
    q.type = KINFO_TYPE_TEXT;
    q.mode = KINFO_MODE_READ;
    std::memcpy(buf.data(), &q, sizeof q);
    if (dax_ioctl_request(h, VARKEL_IOCTL_INFO_PROC, buf.data()) != 0) return "";
    return std::string(buf.data() + VARKEL_INFO_DATA_OFFSET);
}

// The groomer's counters of the attached log; false when they cannot be read.
struct GroomCount {
    unsigned long long erased = 0, erased_bytes = 0, copied = 0;
};
bool groom_count(dax_os_handle h, GroomCount& c)
{
    const std::string t = info_text(h, ".varkel.vkl.kcd0.data.groomer.stats");
    return std::sscanf(t.c_str(), "Blocks Erased: %llu Bytes: %llu Data copied: %llu", &c.erased, &c.erased_bytes,
                       &c.copied) == 3;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

bool wait_for_socket(const std::string& path)
{
    for (int i = 0; i < 3000; ++i) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/talvex-bench-nbd-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    std::string error;
    // The host makes its default machine in an empty root, as ./run.sh's does;
    // the control device is found through TALVEX_ROOT.
    setenv("TALVEX_ROOT", root.c_str(), 1);
    talvex::kern::debugger_mute_stderr(true);
    talvex::host::DriverHost host;
    talvex::host::HostOptions o;
    o.root = root;
    if (host.start(o, error) != 0) {
        std::fprintf(stderr, "bench_nbd: %s\n", error.c_str());
        return 1;
    }
    dax_os_handle h = dax_device_open_path("\\\\.\\kcd0");
    // The format a user gets by default: the largest size the card advertises.
    varkel_ioctl_format q{};
    q.sector_size = 512;
    int rc = h == -1 ? -ENODEV : dax_ioctl_request(h, VARKEL_IOCTL_FORMAT_QUERY, &q);
    const uint64_t formatted = varkel_format_get64(&q, VARKEL_FORMAT_Q_MAX_BYTES);
    varkel_ioctl_format r{};
    r.sector_size = 512;
    r.capacity = formatted / 512;
    r.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
    if (rc == 0) rc = dax_ioctl_request(h, VARKEL_IOCTL_FORMAT, &r);
    uint32_t mode = 1;
    // The format runs on its own thread; attach finds the channel busy until it ends.
    for (int i = 0; rc == 0 && i < 600000; i++) {
        const int a = dax_ioctl_request(h, VARKEL_IOCTL_ATTACH, &mode);
        if (a != -EBUSY) {
            rc = a;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string ours = "nbd+unix:///?socket=" + root + "/run/kcd0.nbd";
    if (rc != 0 || !wait_for_socket(root + "/run/kcd0.nbd")) {
        std::fprintf(stderr, "bench_nbd: the card's disk was not served (%d)\n", rc);
        return 1;
    }

    // The front end alone: the same server over a memory disk that completes
    // on a thread of its own, as the card's disk does.
    talvex::test::MemDisk mem(7, kSectors, 512, 1);
    talvex::host::NbdServer mem_server;
    {
        talvex::host::NbdServerOptions mo;
        mo.run_dir = root + "/run";
        mo.policy.host_uid = geteuid();
        auto b = talvex::host::DiskBackend::open(mem.disk(), error);
        if (!b || mem_server.start(mo, error) != 0 || mem_server.add(7, b) != 0) {
            std::fprintf(stderr, "bench_nbd: the memory disk was not served: %s\n", error.c_str());
            return 1;
        }
    }
    const std::string front = "nbd+unix:///?socket=" + root + "/run/kcd7.nbd";
    if (const char* hold = std::getenv("TALVEX_BENCH_NBD_HOLD")) {
        std::printf("serving %s %s\n", ours.c_str(), front.c_str());
        std::fflush(stdout);
        struct stat st;
        while (stat(hold, &st) == 0) usleep(100000);
        mem_server.stop();
        host.stop();
        (void)!std::system(("rm -rf " + root).c_str());
        return 0;
    }
    // nbdkit with one plugin on its own socket; an empty URI when it did not start.
    std::vector<pid_t> nbdkits;
    auto start_nbdkit = [&](const std::string& name, const std::vector<std::string>& plugin) {
        const std::string sock = root + "/nbdkit-" + name + ".sock";
        std::vector<std::string> args = {"nbdkit", "-f", "--exit-with-parent", "-U", sock};
        args.insert(args.end(), plugin.begin(), plugin.end());
        std::vector<char*> av;
        for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execvp(av[0], av.data());
            _exit(127);
        }
        nbdkits.push_back(pid);
        return pid > 0 && wait_for_socket(sock) ? "nbd+unix:///?socket=" + sock : std::string();
    };
    // The file peer's disk lies beside the card image (the card directory is
    // under the root), sparse like the card's array files.
    const std::string peer_file = root + "/nbdkit-file.img";
    const int pf = ::open(peer_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool sized = pf >= 0 && ftruncate(pf, static_cast<off_t>(kWideBytes)) == 0;
    if (pf >= 0) ::close(pf);
    const std::string peer = start_nbdkit("memory", {"memory", std::to_string(kWideBytes)});
    const std::string peer_f = sized ? start_nbdkit("file", {"file", peer_file}) : std::string();
    if (peer.empty() || peer_f.empty()) {
        std::fprintf(stderr, "bench_nbd: nbdkit did not start (is it installed?)\n");
        return 1;
    }

    int result = 0;
    if (!fill(ours) || !fill(peer) || !fill(peer_f) || !fill(front)) {
        std::fprintf(stderr, "bench_nbd: the disks could not be written before the jobs\n");
        result = 1;
    }
    std::printf(
        "card: default profile, formatted to %.1f GB (512-byte sectors); fio in its first %llu MiB,"
        " written once before the jobs (%.3f %% of the formatted size)\n",
        double(formatted) / 1e9, static_cast<unsigned long long>(kDiskBytes >> 20),
        100.0 * double(kDiskBytes) / double(formatted));
    const Job jobs[] = {{"randread", "4k", 32, kDiskBytes}, {"randwrite", "4k", 32, kDiskBytes},
                        {"randread", "4k", 1, kDiskBytes},  {"randwrite", "4k", 1, kDiskBytes},
                        {"write", "1m", 4, kDiskBytes},     {"write", "1m", 4, kFreshBytes, true},
                        {"randwrite", "4k", 32, kWideBytes}};
    for (const Job& j : jobs) {
        const bool wide = j.range > kDiskBytes;
        std::vector<double> a, b, f, m;
        GroomCount before, after;
        const bool counted = groom_count(h, before);
        for (int round = 0; round < kRounds; ++round) {
            a.push_back(fio_iops(ours, j, round));
            if (!j.fresh) b.push_back(fio_iops(peer, j, round));
            f.push_back(fio_iops(peer_f, j, round));
            if (!wide) m.push_back(fio_iops(front, j, round));
        }
        const double ma = median(a), mb = median(b), mf = median(f);
        std::printf("nbd %-2s %-9s QD%-2d %-7s: card's disk %8.0f IOPS, ", j.bs, j.rw, j.depth,
                    j.fresh ? "fresh"
                    : wide  ? "256 GiB"
                            : "64 MiB",
                    ma);
        if (!j.fresh) std::printf("nbdkit memory %8.0f IOPS (ratio %.2f), ", mb, mb > 0 ? ma / mb : 0.0);
        std::printf("nbdkit file %8.0f IOPS (ratio %.2f)", mf, mf > 0 ? ma / mf : 0.0);
        if (!wide) std::printf("; front end over memory %8.0f IOPS", median(m));
        if (counted && groom_count(h, after))
            std::printf("; groomer: %llu EBs erased, %llu MiB copied\n", after.erased - before.erased,
                        (after.copied - before.copied) >> 20);
        else
            std::printf("; groomer: counters not readable\n");
        std::fflush(stdout);
        if (ma == 0 || (!j.fresh && mb == 0) || mf == 0) result = 1;
    }
    for (pid_t pid : nbdkits) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    CloseHandle(dax_os_handle_to_native(h));
    mem_server.stop();
    host.stop();
    (void)!std::system(("rm -rf " + root).c_str());
    return result;
}
