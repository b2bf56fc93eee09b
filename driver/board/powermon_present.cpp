// Whether a card has a power monitor, and the monitor chip's register read: an
// object of their own, so that the controller start's power check does not
// draw in the throttle (and what it calls) wherever the start is linked.
#include "driver/board/board_mgmt.h"
#include "driver/board/smp_bus.h"
#include "driver/channel/nand_dev.h"
#include "driver/platform/services/kvkl_thread.h"

int pmp_read_value(pellix_pipeline* pipe, uint8_t reg, uint16_t* out)
{
    nand_dev* dev = pipe->channels[0];
    if (!dev) return -1;
    uint16_t v = 0;
    kvkl_fast_mutex_lock(&smp_lock);
    int rc = smp_bus_select(dev);
    if (rc == 0) rc = smp_bus_read_u16(dev, reg, &v);
    kvkl_fast_mutex_unlock(&smp_lock);
    if (rc != 0) return -1;
    if (out) *out = v;
    return 0;
}

bool pmp_present(pellix_pipeline* pipe)
{
    if (pipe->smp_nodes[PELLIX_NODE_FURTHER].via_smp) return pipe->smp_nodes[PELLIX_NODE_FURTHER].len_or_addr > 0;
    uint16_t v;
    return pmp_read_value(pipe, 0, &v) == 0;
}
