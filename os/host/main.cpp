// talvex_dax: the driver host process. Runs in the foreground (also as a
// service's main process); SIGTERM or SIGINT unloads the driver in order.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>

#include "os/host/host.h"

namespace {

constexpr const char* kVersion = "3.2.8.1350";

// The caller picks the stream: requested help goes to stdout, while the help after an unknown
// option goes to stderr with the error.
void usage(FILE* out)
{
    std::fprintf(out,
                 "Usage: talvex_dax [options]\n"
                 "Loads the driver for every card of the machine and serves the cards' control devices.\n"
                 "\n"
                 "  --root DIR          state directory (default: $TALVEX_ROOT or /var/lib/talvex)\n"
                 "  --admin-group NAME  members of this group may also open the control devices\n"
                 "  --nbd-tcp ADDR:PORT also serve the disks over TCP on this loopback address\n"
                 "                      (127.x.x.x:PORT or [::1]:PORT; export names kcdN; the\n"
                 "                      control devices' access rule applies to the peer's user)\n"
                 "  --version           print the version and exit\n"
                 "  --help              print this help and exit\n"
                 "\n"
                 "Runs in the foreground; SIGTERM or SIGINT stops it.\n");
}

}  // namespace

// Exit status is 0 after help, version or a signalled stop, 1 when the host fails to start, and 2
// for a bad command line. Options are parsed after the environment is read, so they override it,
// and a repeated option's last value wins.
int main(int argc, char** argv)
{
    talvex::host::HostOptions opts;
    const char* env_root = std::getenv("TALVEX_ROOT");
    // An unset and an empty variable both select the default directory.
    opts.root = env_root && *env_root ? env_root : "/var/lib/talvex";
    if (const char* g = std::getenv("TALVEX_ADMIN_GROUP")) opts.admin_group = g;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the value and moves the loop index past it: with --root at i
        // = 1 it returns argv[2] and leaves i at 2, so the loop goes on at 3. A value that looks
        // like an option is still taken as the value.
        auto value = [&](const char* opt) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "talvex_dax: %s needs a value\n", opt);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--version" || a == "-v") {
            std::printf("talvex_dax %s\n", kVersion);
            return 0;
        } else if (a == "--root") {
            opts.root = value("--root");
        } else if (a.rfind("--root=", 0) == 0) {
            // The prefix is 7 characters long, so "--root=/srv/t" yields "/srv/t".
            opts.root = a.substr(7);
        } else if (a == "--admin-group") {
            opts.admin_group = value("--admin-group");
        } else if (a.rfind("--admin-group=", 0) == 0) {
            opts.admin_group = a.substr(14);
        } else if (a == "--nbd-tcp") {
            opts.nbd_tcp = value("--nbd-tcp");
        } else if (a.rfind("--nbd-tcp=", 0) == 0) {
            opts.nbd_tcp = a.substr(10);
        } else {
            std::fprintf(stderr, "talvex_dax: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Only an explicitly empty --root gets here, since the default has already replaced an empty
    // variable.
    if (opts.root.empty()) {
        std::fprintf(stderr, "talvex_dax: empty state directory\n");
        return 2;
    }

    // Every thread started from here on inherits the blocked signals; only
    // this thread takes them, synchronously.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Must come before the host starts its threads. A stop signal that arrives during start stays
    // pending until sigwait takes it, so startup is not cut short.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a socket whose peer has gone then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    talvex::host::DriverHost host;
    std::string error;
    if (host.start(opts, error) != 0) {
        std::fprintf(stderr, "talvex_dax: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& line : host.pipeline_states()) std::fprintf(stderr, "talvex_dax: %s\n", line.c_str());
    std::fprintf(stderr, "talvex_dax: running on %s (%zu control devices)\n", opts.root.c_str(),
                 host.control_devices().size());
    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::fprintf(stderr, "talvex_dax: %s, unloading\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    // The stop signals are still blocked here, so a second one cannot interrupt the unload.
    host.stop();
    return 0;
}
