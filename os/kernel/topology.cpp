#include "os/kernel/topology.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace talvex::kern {

namespace {

struct TopoState {
    std::mutex mu;
    std::optional<Topology> over;
    std::optional<Topology> machine;
    std::map<uint64_t, CpuAddedFn> subs;
    uint64_t next = 1;
    // Processor count of the topology in force, for the hot path that only
    // needs it (0 until first asked); kept in step under `mu`.
    std::atomic<uint32_t> cpu_count{0};
};

TopoState& tp()
{
    static TopoState* s = new TopoState;
    return *s;
}

// Parses a sysfs cpu list ("0-3,8").
std::vector<uint32_t> parse_list(const std::string& text)
{
    std::vector<uint32_t> v;
    size_t i = 0;
    while (i < text.size()) {
        char* end = nullptr;
        unsigned long a = std::strtoul(text.c_str() + i, &end, 10);
        if (end == text.c_str() + i) break;
        unsigned long b = a;
        i = static_cast<size_t>(end - text.c_str());
        if (i < text.size() && text[i] == '-') {
            b = std::strtoul(text.c_str() + i + 1, &end, 10);
            i = static_cast<size_t>(end - text.c_str());
        }
        for (unsigned long c = a; c <= b && c < 4096; c++) v.push_back(static_cast<uint32_t>(c));
        while (i < text.size() && (text[i] == ',' || text[i] == '\n' || text[i] == ' ')) i++;
    }
    return v;
}

std::string read_file(const std::string& path)
{
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

}  // namespace

Topology topology_read_machine(pid_t who)
{
    Topology t;
    long n = sysconf(_SC_NPROCESSORS_CONF);
    t.cpu_count = n > 0 ? static_cast<uint32_t>(n) : 1;
    t.active.assign(t.cpu_count, false);
    t.cpu_node.assign(t.cpu_count, 0);
    std::vector<uint32_t> online = parse_list(read_file("/sys/devices/system/cpu/online"));
    if (online.empty())
        for (uint32_t c = 0; c < t.cpu_count; c++) online.push_back(c);
    // Only the processors this process may run on: a host started on some
    // of the machine's (taskset, a cpuset) keeps its per-processor threads
    // and their work there instead of binding them to processors it was not
    // given (where they would compete with whatever was put there).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool masked = sched_getaffinity(who, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0;
    bool any = false;
    for (uint32_t c : online)
        if (c < t.cpu_count && (!masked || (c < CPU_SETSIZE && CPU_ISSET(c, &allowed)))) {
            t.active[c] = true;
            any = true;
        }
    // A mask naming none of the online processors says nothing usable.
    if (!any)
        for (uint32_t c : online)
            if (c < t.cpu_count) t.active[c] = true;
    // NUMA nodes: /sys/devices/system/node/nodeN/cpulist.
    uint32_t max_node = 0;
    if (DIR* d = opendir("/sys/devices/system/node")) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("node", 0) != 0 || name.size() < 5) continue;
            char* end = nullptr;
            unsigned long node = std::strtoul(name.c_str() + 4, &end, 10);
            if (*end != '\0' || node > 65535) continue;
            if (node > max_node) max_node = static_cast<uint32_t>(node);
            for (uint32_t c : parse_list(read_file("/sys/devices/system/node/" + name + "/cpulist")))
                if (c < t.cpu_count) t.cpu_node[c] = static_cast<uint16_t>(node);
        }
        closedir(d);
    }
    t.node_count = max_node + 1;
    return t;
}

Topology topology()
{
    TopoState& s = tp();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.over) return *s.over;
    if (!s.machine) s.machine = topology_read_machine(getpid());
    s.cpu_count.store(s.machine->cpu_count, std::memory_order_relaxed);
    return *s.machine;
}

void topology_override(const Topology& t)
{
    std::lock_guard<std::mutex> g(tp().mu);
    Topology c = t;
    if (c.cpu_count == 0) c.cpu_count = 1;
    c.active.resize(c.cpu_count, false);
    c.cpu_node.resize(c.cpu_count, 0);
    if (c.node_count == 0) c.node_count = 1;
    tp().over = c;
    tp().cpu_count.store(c.cpu_count, std::memory_order_relaxed);
}

void topology_reset()
{
    std::lock_guard<std::mutex> g(tp().mu);
    tp().over.reset();
    tp().cpu_count.store(tp().machine ? tp().machine->cpu_count : 0, std::memory_order_relaxed);
}

uint32_t topology_current_cpu()
{
    int c = sched_getcpu();
    uint32_t cpu = c < 0 ? 0 : static_cast<uint32_t>(c);
    // Called on every pool get and put: read the cached count, not a copy of the topology.
    uint32_t n = tp().cpu_count.load(std::memory_order_relaxed);
    if (n == 0) n = topology().cpu_count;
    return n ? cpu % n : 0;
}

uint64_t topology_subscribe(CpuAddedFn fn)
{
    std::lock_guard<std::mutex> g(tp().mu);
    uint64_t id = tp().next++;
    tp().subs.emplace(id, std::move(fn));
    return id;
}

void topology_unsubscribe(uint64_t id)
{
    std::lock_guard<std::mutex> g(tp().mu);
    tp().subs.erase(id);
}

void topology_add_cpu(uint32_t cpu, uint16_t node)
{
    std::vector<CpuAddedFn> fns;
    {
        TopoState& s = tp();
        std::lock_guard<std::mutex> g(s.mu);
        if (!s.over) {
            if (!s.machine) s.machine = topology_read_machine(getpid());
            s.over = *s.machine;
        }
        Topology& t = *s.over;
        if (cpu >= t.cpu_count) {
            t.cpu_count = cpu + 1;
            t.active.resize(t.cpu_count, false);
            t.cpu_node.resize(t.cpu_count, 0);
        }
        t.active[cpu] = true;
        t.cpu_node[cpu] = node;
        if (node >= t.node_count) t.node_count = node + 1u;
        for (auto& [id, fn] : s.subs) fns.push_back(fn);
    }
    for (auto& fn : fns) fn(cpu);
}

}  // namespace talvex::kern
