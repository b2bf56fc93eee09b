// The card layer's part of the driver's load and unload: its globals and the
// per-processor completion queues with their threads.

#include "driver/board/pellix_card.h"
#include "driver/channel/chan_hooks.h"
#include "driver/binding/kvkl_driver_deps.h"
#include "driver/platform/services/kvkl_steps.h"
#include "driver/platform/services/kvkl_wq.h"

namespace {

struct load_job {};

int load_card_globals(load_job&) { return pellix_card_globals_init(); }
void load_card_globals_undo(load_job&, int) { pellix_card_globals_exit(); }

int load_completion_queues(load_job&) { return vkl_cpu_wq_init(); }
void load_completion_queues_undo(load_job&, int) { vkl_cpu_wq_exit(); }

// The card layer's load; pellix_global_exit is its undo once it has run.
const kvkl_step<load_job> load_steps[] = {
    {"card globals", load_card_globals, load_card_globals_undo},
    {"completion queues", load_completion_queues, load_completion_queues_undo},
};

}  // namespace

int pellix_global_init(void)
{
    load_job j;
    return kvkl_steps_run(load_steps, j, "card layer load", "talvex_dax");
}

void pellix_global_exit(void)
{
    pellix_card_globals_exit();
    vkl_cpu_wq_exit();
    pellix_board_hooks_install(nullptr);
}
