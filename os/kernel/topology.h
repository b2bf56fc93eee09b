// Processor and NUMA topology, from the machine (sched_getcpu, the online
// processors the process may run on, /sys/devices/system/node) unless a
// test overrides it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace talvex::kern {

struct Topology {
    uint32_t cpu_count = 1;  // highest processor index + 1
    std::vector<bool> active;  // per processor
    std::vector<uint16_t> cpu_node;  // node of each processor
    uint32_t node_count = 1;  // highest node number + 1

    // The lowest active processor; cpu_count when none is.
    uint32_t first_active() const
    {
        for (uint32_t c = 0; c < cpu_count && c < active.size(); c++)
            if (active[c]) return c;
        return cpu_count;
    }
};

Topology topology();
// The machine's processors as `who` (a process or thread id) may use them:
// online and in its affinity mask. topology() reads it once for the process.
Topology topology_read_machine(pid_t who);
// Override (tests); an empty optional-like reset goes back to the machine's.
void topology_override(const Topology& t);
void topology_reset();
uint32_t topology_current_cpu();

// Processor-change notification: called with the processor index after a
// processor was added (topology_add_cpu).
using CpuAddedFn = std::function<void(uint32_t cpu)>;
uint64_t topology_subscribe(CpuAddedFn fn);
void topology_unsubscribe(uint64_t id);
// Test hook: makes processor `cpu` active (growing the topology) and notifies.
void topology_add_cpu(uint32_t cpu, uint16_t node);

}  // namespace talvex::kern
