// The pipeline's board-management record: created on first use, released at
// controller stop with everything it holds (sensor lists, statistics, the
// lifetime ring, the information-tree nodes). Depends on no other part of
// board management, so that controller start and stop link without them.
#include <cstring>

#include "driver/board/board_chan.h"
#include "driver/board/board_mgmt.h"
#include "driver/board/smp_bus.h"
#include "driver/channel/chan_hooks.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kinfo.h"
#include "driver/platform/services/kvkl_mem.h"
#include "driver/platform/services/kvkl_thread.h"

// The record is published in pipe->board last, once its locks and defaults are in place. A null
// pipeline and a failed allocation both return null, so callers must test the result.
pellix_board* pellix_board_get(pellix_pipeline* pipe)
{
    if (!pipe) return nullptr;
    if (!pipe->board) {
        auto* b = static_cast<pellix_board*>(kvkl_zalloc(sizeof(pellix_board), KVKL_TAG_KOBJ));
        if (!b) return nullptr;
        b->pipe = pipe;
        kvkl_spin_lock_init(&b->adc.lock);
        kvkl_spin_lock_init(&b->smp_lk);
        kvkl_cv_init(&b->smp_cv);
        kvkl_spin_lock_init(&b->alert_lock);
        kvkl_fast_mutex_init(&b->nodes_lock);
        b->locks_ready = 1;
        b->thermal_enabled = 1;
        // A nonzero address in the pipeline overrides the default one; either is cut to its low 8
        // bits.
        b->adc.board_temp_addr =
            uint8_t(pipe->temp_sensor_addr ? pipe->temp_sensor_addr : uint32_t(SMP_ADDR_BOARD_TEMP));
        pipe->board = b;
    }
    return pipe->board;
}

pellix_board* pellix_board_of_dev(nand_dev* dev)
{
    return dev && dev->pipeline ? pellix_board_get(static_cast<pellix_pipeline*>(dev->pipeline)) : nullptr;
}

// Reads pipe->board directly instead of calling pellix_board_get, so that teardown never creates a
// record just to empty it.
void pellix_remove_device_nodes(pellix_pipeline* pipe)
{
    pellix_board* b = pipe ? pipe->board : nullptr;
    if (!b) return;
    // pellix_create_device_nodes holds the same lock while it builds the tree, so a removal cannot
    // run in the middle of a build.
    kvkl_fast_mutex_lock(&b->nodes_lock);
    if (b->dev_dir) kinfo_remove_tree(&b->dev_dir);
    __atomic_store_n(&b->smp_dir, nullptr, __ATOMIC_RELEASE);
    kvkl_fast_mutex_unlock(&b->nodes_lock);
}

void pellix_remove_card_nodes(pellix_pipeline* pipe)
{
    pellix_board* b = pipe ? pipe->board : nullptr;
    if (b && b->card_dir) kinfo_remove_tree(&b->card_dir);
}

// The nodes go first because their show functions reach the board through the pipeline; the lists
// and locks follow, and the pointer is cleared before the record is freed. A second call finds no
// board and returns.
void pellix_board_release(pellix_pipeline* pipe)
{
    pellix_board* b = pipe ? pipe->board : nullptr;
    if (!b) return;
    pellix_remove_device_nodes(pipe);
    pellix_remove_card_nodes(pipe);
    for (auto& row : b->adc.list)
        for (smp_sensor*& l : row) {
            kvkl_free(l);
            l = nullptr;
        }
    for (auto& s : b->thr.stats) pellix_slot_table_free(&s);
    kvkl_free(b->le.ring);
    kvkl_cv_destroy(&b->smp_cv);
    kvkl_spin_lock_destroy(&b->smp_lk);
    kvkl_spin_lock_destroy(&b->adc.lock);
    kvkl_spin_lock_destroy(&b->alert_lock);
    kvkl_fast_mutex_destroy(&b->nodes_lock);
    pipe->board = nullptr;
    kvkl_free(b);
}

uint64_t pellix_posix_time(void)
{
    // Dividing by 10000000 turns 100 ns units into seconds, and 11644473600 is the number of
    // seconds from 1601 to 1970. A clock reading 11644473601 s gives 1; one at or before the
    // offset gives 0 instead of wrapping.
    const uint64_t t = kvkl_system_time() / 10000000u;
    return t > 11644473600ull ? t - 11644473600ull : 0;
}

// The log attaches and detaches on other threads; it answers through its hooks.
bool pellix_board_data_client(nand_dev* dev) { return dev && pellix_chan_flash().log_attached(dev); }

bool pellix_board_lock_mode(nand_dev* dev)
{
    return dev && pellix_board_chan_view(dev).ioctl_lock_count.load(std::memory_order_acquire) != 0;
}
