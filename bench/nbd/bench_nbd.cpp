// fio's nbd engine against the card's real disk: talvex_dax hosted in this
// process on one small simulated card, formatted and attached through the
// control device, served on run/kcd0.nbd; beside it nbdkit's memory plugin
// measured the same way in the same run, and the front end alone (the same
// server over a memory disk), which separates the front end's cost from the
// driver's. 4 KiB random reads and writes at queue depth 32 and 1, and 1 MiB
// sequential writes. The goal: the real disk at least 80 % of nbdkit's IOPS
// at QD32. With TALVEX_BENCH_NBD_HOLD=<file> it only serves the two disks
// (their URIs printed) until the file goes, for fio or a profiler by hand.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/dax_device.h"
#include "lib/core/dax_ioctl.h"
#include "os/host/host.h"
#include "os/host/nbd_disk.h"
#include "os/host/nbd_server.h"
#include "os/host/tests/support/mem_disk.h"
#include "os/host/tests/support/host_machine.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/registry.h"
#include "os/win32/win32.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_format.h"

namespace {

// The small card formatted to 64 MiB: the groomer is not built yet, so the
// log only fills; the runs stay well inside the card's free space.
constexpr uint64_t kSectors = 131072;
constexpr uint64_t kDiskBytes = kSectors * 512;
const char* kSeconds = "3";

std::string capture(const std::vector<std::string>& args)
{
    int p[2];
    if (pipe(p) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        std::vector<char*> av;
        for (auto& a : args)
            av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execvp(av[0], av.data());
        _exit(127);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "";
}

struct Job {
    const char* rw;
    const char* bs;
    int depth;
};

// IOPS of one fio job (terse output: field 8 read IOPS, field 49 write IOPS).
double fio_iops(const std::string& uri, const Job& j)
{
    const std::string out = capture({"fio", "--name=bench", "--ioengine=nbd", "--uri=" + uri,
                                     std::string("--rw=") + j.rw, std::string("--bs=") + j.bs,
                                     "--iodepth=" + std::to_string(j.depth), "--size=" + std::to_string(kDiskBytes),
                                     "--time_based", std::string("--runtime=") + kSeconds, "--ramp_time=1",
                                     "--output-format=terse", "--terse-version=3"});
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t semi; (semi = out.find(';', at)) != std::string::npos; at = semi + 1)
        f.push_back(out.substr(at, semi - at));
    const size_t field = std::string(j.rw) == "randread" ? 7 : 48;
    return f.size() > field ? std::atof(f[field].c_str()) : 0.0;
}

bool wait_for_socket(const std::string& path)
{
    for (int i = 0; i < 3000; ++i) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/talvex-bench-nbd-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string root = tmpl;
    std::string error;
    if (!talvex::test::make_machine(root, {{"small"}}, error)) {
        std::fprintf(stderr, "bench_nbd: %s\n", error.c_str());
        return 1;
    }
    talvex::kern::reg_set_base(root + "/registry");
    talvex::kern::reg_set_dword("SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters", "FORMAT_CAPACITY_CLASS_MB",
                                80000);
    talvex::kern::debugger_mute_stderr(true);
    talvex::host::DriverHost host;
    talvex::host::HostOptions o;
    o.root = root;
    if (host.start(o, error) != 0) {
        std::fprintf(stderr, "bench_nbd: %s\n", error.c_str());
        return 1;
    }
    dax_os_handle h = dax_device_open_path("\\\\.\\kcd0");
    varkel_ioctl_format r{};
    r.sector_size = 512;
    r.capacity = kSectors;
    r.options[VARKEL_FORMAT_OPT_RESCAN] = 1;
    int rc = h == -1 ? -ENODEV : dax_ioctl_request(h, VARKEL_IOCTL_FORMAT, &r);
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
    const std::string nbdkit_sock = root + "/nbdkit.sock";
    pid_t nbdkit = fork();
    if (nbdkit == 0) {
        execlp("nbdkit", "nbdkit", "-f", "--exit-with-parent", "-U", nbdkit_sock.c_str(), "memory",
               std::to_string(kDiskBytes).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (!wait_for_socket(nbdkit_sock)) {
        std::fprintf(stderr, "bench_nbd: nbdkit did not start (is it installed?)\n");
        return 1;
    }
    const std::string peer = "nbd+unix:///?socket=" + nbdkit_sock;

    int result = 0;
    const Job jobs[] = {{"randread", "4k", 32}, {"randwrite", "4k", 32}, {"randread", "4k", 1},
                        {"randwrite", "4k", 1},  {"write", "1m", 4}};
    for (const Job& j : jobs) {
        const double a = fio_iops(ours, j);
        const double b = fio_iops(peer, j);
        const double m = fio_iops(front, j);
        std::printf("nbd %-2s %-9s QD%-2d: card's disk %8.0f IOPS, nbdkit memory %8.0f IOPS, ratio %.2f;"
                    " front end over memory %8.0f IOPS\n",
                    j.bs, j.rw, j.depth, a, b, b > 0 ? a / b : 0.0, m);
        if (a == 0 || b == 0)
            result = 1;
    }
    kill(nbdkit, SIGTERM);
    waitpid(nbdkit, nullptr, 0);
    CloseHandle(dax_os_handle_to_native(h));
    mem_server.stop();
    host.stop();
    (void)!std::system(("rm -rf " + root).c_str());
    return result;
}
