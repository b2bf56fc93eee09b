// 4 KiB random reads and writes at queue depth 32 through fio's nbd engine:
// the disk front end serving a memory-backed disk child, beside nbdkit's
// memory plugin measured the same way in the same run. The front end aims at
// or above nbdkit (it must not be what limits the driver).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/host/nbd_disk.h"
#include "os/host/nbd_server.h"
#include "os/host/tests/support/mem_disk.h"

namespace {

constexpr uint64_t kDiskBytes = 256ull << 20;
const char* kSeconds = "5";

// Runs argv, returns its standard output ("" when it fails).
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

// IOPS of one fio job (terse output: field 8 read IOPS, field 49 write IOPS).
double fio_iops(const std::string& uri, const char* rw)
{
    const std::string out = capture({"fio", "--name=bench", "--ioengine=nbd", "--uri=" + uri, std::string("--rw=") + rw,
                                     "--bs=4k", "--iodepth=32", "--size=" + std::to_string(kDiskBytes),
                                     "--time_based", std::string("--runtime=") + kSeconds, "--ramp_time=1",
                                     "--output-format=terse", "--terse-version=3"});
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t semi; (semi = out.find(';', at)) != std::string::npos; at = semi + 1) f.push_back(out.substr(at, semi - at));
    const size_t field = std::string(rw) == "randread" ? 7 : 48;
    return f.size() > field ? std::atof(f[field].c_str()) : 0.0;
}

bool wait_for_socket(const std::string& path)
{
    for (int i = 0; i < 500; ++i) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) return true;
        usleep(10000);
    }
    return false;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/talvex-bench-nbd-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;

    // kcd0: the memory disk completes inline, as nbdkit's memory plugin does
    // its copy: the front end's own cost. kcd1: it completes on two threads of
    // its own, as the driver's disk completes on its completion threads.
    talvex::test::MemDisk inline_disk(0, kDiskBytes / 512, 512, 0);
    talvex::test::MemDisk threaded_disk(1, kDiskBytes / 512, 512, 2);
    talvex::host::NbdServer server;
    talvex::host::NbdServerOptions o;
    o.run_dir = dir;
    o.policy.host_uid = geteuid();
    std::string error;
    if (server.start(o, error) != 0) {
        std::fprintf(stderr, "bench_nbd: %s\n", error.c_str());
        return 1;
    }
    for (auto* m : {&inline_disk, &threaded_disk}) {
        auto backend = talvex::host::DiskBackend::open(m->disk(), error);
        if (!backend || server.add(m->disk()->card_number, backend) != 0) {
            std::fprintf(stderr, "bench_nbd: cannot serve the memory disk: %s\n", error.c_str());
            return 1;
        }
    }
    const std::string ours = "nbd+unix:///?socket=" + dir + "/kcd0.nbd";
    const std::string ours_threaded = "nbd+unix:///?socket=" + dir + "/kcd1.nbd";

    const std::string nbdkit_sock = dir + "/nbdkit.sock";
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

    int rc = 0;
    for (const char* rw : {"randread", "randwrite"}) {
        const double a = fio_iops(ours, rw);
        const double t = fio_iops(ours_threaded, rw);
        const double b = fio_iops(peer, rw);
        std::printf("nbd 4k %-9s QD32: front end %8.0f IOPS (disk completing on 2 threads: %8.0f), "
                    "nbdkit memory %8.0f IOPS, ratio %.2f\n",
                    rw, a, t, b, b > 0 ? a / b : 0.0);
        if (a == 0 || t == 0 || b == 0) rc = 1;
    }
    kill(nbdkit, SIGTERM);
    waitpid(nbdkit, nullptr, 0);
    server.stop();
    (void)!std::system(("rm -rf " + dir).c_str());
    return rc;
}
