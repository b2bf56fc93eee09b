// The disk front end serving memory-backed disk children on a temporary run
// directory, for the front end's tests.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "os/host/nbd_disk.h"
#include "os/host/nbd_server.h"
#include "os/host/tests/support/mem_disk.h"

namespace talvex::test {

struct ServedDisk {
    std::string dir;
    std::unique_ptr<MemDisk> mem;
    host::NbdServer server;
    unsigned number = 3;
    // The server's limits (tests of hostile clients make them small).
    host::ListenLimits limits = host::NbdServerOptions{}.limits;
    int remove_deadline_ms = host::NbdServerOptions{}.remove_deadline_ms;

    // A disk of `sectors` sectors served as kcdN, with TCP on a free loopback port.
    void start(uint64_t sectors, uint32_t sector_size = 512, unsigned threads = 2)
    {
        char tmpl[] = "/tmp/talvex-nbd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mem = std::make_unique<MemDisk>(number, sectors, sector_size, threads);
        host::NbdServerOptions o;
        o.run_dir = dir;
        o.policy.host_uid = geteuid();
        o.tcp = "127.0.0.1:0";
        o.limits = limits;
        o.remove_deadline_ms = remove_deadline_ms;
        std::string error;
        ASSERT_EQ(server.start(o, error), 0) << error;
        auto b = host::DiskBackend::open(mem->disk(), error);
        ASSERT_TRUE(b) << error;
        ASSERT_EQ(server.add(number, b), 0);
    }
    void stop()
    {
        server.stop();
        mem.reset();
        if (!dir.empty()) (void)!std::system(("rm -rf " + dir).c_str());
        dir.clear();
    }
    std::string socket() const { return dir + "/kcd" + std::to_string(number) + ".nbd"; }
    std::string uri() const { return "nbd+unix:///?socket=" + socket(); }
};

}  // namespace talvex::test
