// The read-retry slots as the channel's start and stop reach them
// (chan_layers.h); apart from the layer so that a test build can log them.
#include "driver/channel/chan_layers.h"
#include "driver/channel/readretry.h"

int pellix_rr_init(nand_dev* dev) { return pellix_rr_slots_alloc(dev); }
void pellix_rr_free(nand_dev* dev) { pellix_rr_slots_free(dev); }
