// Minimal doubles of some layers the channel's life cycle calls (DMA engines,
// buffer tables, read retry's entry, the LEB map's allocation). Each logs its
// name; a test may make one fail. Board management (supplies, set-points,
// alarms, throttle, power monitor, thermal, lifetime extender, the monitor
// thread) and the old media's channel code are the driver's own: tests reach
// their failures through the simulated card or refused allocations. The
// board's hooks table with the map's allocation doubled, and the log's hooks,
// are installed for the channel before any test runs (and again at each reset).
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

struct nand_dev;

struct chan_double_state {
    std::mutex lock;
    std::vector<std::string> log;
    std::string fail;  // the call that fails (returns -12), "" none
    int fail_rc = -12;
    std::string fail_channel_in;  // the call that marks the channel failed
    bool real_lebmap = false;  // the map's allocation builds the real map
    std::set<void*> real_maps;  // maps it built that are not freed yet
};
chan_double_state& chan_doubles();
void chan_doubles_reset();
std::vector<std::string> chan_doubles_log();
// Installs the channel's hook tables the doubles make.
void chan_doubles_install();
