// The host's start-up as a user meets it: talvex_dax (hosted in this process)
// on a machine of default cards, each formatted to its full advertised size,
// attached and then detached cleanly by the host's stop, so that every start
// brings the cards up and auto-attaches their disks from the checkpoint.
// The figure is the time DriverHost::start takes, up to "running", with one
// card beside the same with four cards (four pipelines), best of a few rounds
// each in the same run; the goal is four within 1.5x of one.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "os/kernel/eventlog.h"
#include "sim/card_image.h"
#include "sim/machine.h"
#include "talvex/ioctl.h"
#include "talvex/ioctl_format.h"

namespace {

constexpr int kRounds = 3;

bool make_machine(const std::string& root, unsigned cards)
{
    std::string error;
    std::vector<talvex::sim::MachineSlot> slots;
    for (unsigned i = 0; i < cards; ++i) {
        const std::string dir = "cards/c" + std::to_string(i);
        if (talvex::sim::card_image_create_variant(root + "/" + dir, "default", "standard", "", error) != 0) {
            std::fprintf(stderr, "bench_startup: %s\n", error.c_str());
            return false;
        }
        slots.push_back({"slot" + std::to_string(i), dir, {0, uint8_t(i + 1), 0, 0}, talvex::hw::InterruptMode::msi});
    }
    if (!talvex::sim::machine_save(root + "/machine.ini", slots, error)) {
        std::fprintf(stderr, "bench_startup: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Formats every card to its largest advertised size and attaches it: the
// formats run side by side on their own threads.
bool format_all(unsigned cards)
{
    std::vector<dax_device_record*> d(cards, nullptr);
    std::vector<dax_os_handle> h(cards, -1);
    for (unsigned i = 0; i < cards; ++i) {
        d[i] = dax_device_open_index(i);
        if (!d[i]) return false;
        h[i] = d[i]->handle;
        varkel_ioctl_format q{};
        q.sector_size = 512;
        if (dax_ioctl_request(h[i], VARKEL_IOCTL_FORMAT_QUERY, &q) != 0) return false;
        varkel_ioctl_format r{};
        r.sector_size = 512;
        r.capacity = varkel_format_get64(&q, VARKEL_FORMAT_Q_MAX_BYTES) / 512;
        if (dax_ioctl_request(h[i], VARKEL_IOCTL_FORMAT, &r) != 0) return false;
    }
    for (unsigned i = 0; i < cards; ++i) {
        uint32_t mode = 1;
        int a = -EBUSY;
        for (int k = 0; a == -EBUSY && k < 600000; k++) {
            a = dax_ioctl_request(h[i], VARKEL_IOCTL_ATTACH, &mode);
            if (a == -EBUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        dax_device_close(d[i]);
        if (a != 0) return false;
    }
    return true;
}

// The disks the host serves: one socket under run/ for each attached card.
unsigned served_disks(const std::string& root)
{
    unsigned n = 0;
    for (unsigned c = 0; c < 64; ++c) {
        struct stat st {};
        if (stat((root + "/run/kcd" + std::to_string(c) + ".nbd").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ++n;
    }
    return n;
}

// Seconds of the best of kRounds starts of the machine with `cards` cards, or
// a negative value on a failure.
double best_start(unsigned cards)
{
    char tmpl[] = "/tmp/talvex-bench-startup-XXXXXX";
    if (!mkdtemp(tmpl)) return -1;
    const std::string root = tmpl;
    setenv("TALVEX_ROOT", root.c_str(), 1);
    double best = -1;
    if (make_machine(root, cards)) {
        talvex::host::HostOptions o;
        o.root = root;
        std::string error;
        bool ok;
        {
            talvex::host::DriverHost host;
            ok = host.start(o, error) == 0 && format_all(cards);
            host.stop();
        }
        if (!ok) std::fprintf(stderr, "bench_startup: %u cards could not be formatted %s\n", cards, error.c_str());
        for (int r = 0; ok && r < kRounds; ++r) {
            talvex::host::DriverHost host;
            const auto t0 = std::chrono::steady_clock::now();
            ok = host.start(o, error) == 0 && host.control_devices().size() == cards;
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // A start whose cards came up without their disks (a format not
            // stored, an attach that failed) measured something else.
            if (ok && served_disks(root) != cards) {
                error = "(" + std::to_string(served_disks(root)) + " disks served)";
                ok = false;
            }
            host.stop();
            if (ok && (best < 0 || s < best)) best = s;
        }
        if (!ok) {
            std::fprintf(stderr, "bench_startup: %u cards did not start %s\n", cards, error.c_str());
            best = -1;
        }
    }
    (void)!std::system(("rm -rf " + root).c_str());
    return best;
}

}  // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    talvex::kern::debugger_mute_stderr(true);
    const double one = best_start(1);
    const double four = best_start(4);
    if (one <= 0 || four <= 0) return 1;
    std::printf(
        "start-up (default cards, formatted, auto-attached from the checkpoint; best of %d):"
        " 1 card %.2f s, 4 cards (4 pipelines) %.2f s = %.2fx (goal: within 1.5x)\n",
        kRounds, one, four, four / one);
    return 0;
}
