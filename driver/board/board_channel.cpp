// The board-management steps of the channel's life cycle and completion
// records: supplies and set-points at bring-up, the alarm record, the
// throttle bookkeeping, power monitor, thermal and lifetime set-up, and the
// monitor thread of the card's master channel. Kept apart so that programs
// with their own channel doubles link without the board layer.
#include "driver/board/board_channel.h"
#include "driver/board/board_chan.h"
#include "driver/board/board_mgmt.h"
#include "driver/channel/nand_dev.h"

namespace {

pellix_pipeline* pipe_of(nand_dev* dev) { return dev ? static_cast<pellix_pipeline*>(dev->pipeline) : nullptr; }

}  // namespace

int pellix_fpga_voltage_check(nand_dev* dev)
{
    pellix_pipeline* pipe = pipe_of(dev);
    return pipe && pellix_check_fpga_voltages(pipe) ? -1 : 0;
}

void pellix_fpga_setpoints(nand_dev* dev)
{
    if (pellix_pipeline* pipe = pipe_of(dev)) pellix_sysmon_program_alarms(pipe);
}

void pellix_sysmon_alarm(nand_dev* dev, uint32_t header)
{
    if (pellix_pipeline* pipe = pipe_of(dev)) pellix_sysmon_alarm_intr(pipe, header & 0xFFFFFF00u, 1);
}

int pellix_smp_worker_start(nand_dev* dev)
{
    pellix_pipeline* pipe = pipe_of(dev);
    return pipe ? smp_thread_start(pipe) : 0;
}

void pellix_smp_worker_stop(nand_dev* dev)
{
    if (pellix_pipeline* pipe = pipe_of(dev)) smp_thread_stop(pipe);
}

int pellix_throttle_stats_init(nand_dev* dev)
{
    pellix_pipeline* pipe = pipe_of(dev);
    return pipe ? pellix_throttle_init(pipe) : 0;
}

void pellix_throttle_stats_free(nand_dev* dev)
{
    if (pellix_pipeline* pipe = pipe_of(dev)) pellix_throttle_free(pipe);
}

int pellix_powermon_init(nand_dev* dev)
{
    if (pellix_pipeline* pipe = pipe_of(dev)) pmp_configure(pipe);
    return 0;
}

void pellix_powermon_alert(nand_dev* dev)
{
    if (pellix_board_chan* bc = pellix_board_chan_of(dev))
        bc->powermon_alert_pending.store(uint8_t(1), std::memory_order_release);
}

int pellix_thermal_init(nand_dev* dev)
{
    pellix_pipeline* pipe = pipe_of(dev);
    if (pipe && pipe->master == pipe) pellix_thermal_setup(pipe);
    return 0;
}

int pellix_lifetime_init(nand_dev* dev)
{
    pellix_pipeline* pipe = pipe_of(dev);
    return pipe && pipe->master == pipe ? pellix_lifetime_extender_init(pipe) : 0;
}
