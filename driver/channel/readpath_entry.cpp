// The entry points through which the channel's life cycle, worker and
// retirement reach the DMA, ECC and read-path layers (declared in
// chan_layers.h). They live apart from the layers themselves so that a test
// build can supply its own in their place and still use the layers.
#include "driver/channel/chan_layers.h"
#include "driver/channel/dma_desc.h"
#include "driver/channel/ecc_hw.h"
#include "driver/channel/readpath.h"

int pellix_dma_engines_start(nand_dev* dev) { return pellix_dma_engines_on(dev); }
void pellix_dma_engines_stop(nand_dev* dev) { pellix_dma_engines_off(dev); }
int pellix_ioc_tables_init(nand_dev* dev) { return pellix_ioc_tables_create(dev); }
void pellix_ioc_tables_free(nand_dev* dev) { pellix_ioc_tables_destroy(dev); }
bool pellix_ioc_release(nand_dev* dev, int table, int32_t slot) { return pellix_ioc_slot_release(dev, table, slot); }
void pellix_ecc_tables_free(nand_dev* dev) { pellix_ecc_decoder_free(dev); }
void pellix_ecc_event(nand_dev* dev, uint32_t words) { pellix_ecc_event_record(dev, dev->ecc_check_buffer, words); }
void pellix_depkt_leftover_discard(nand_dev* dev) { pellix_depkt_discard_tail(dev); }
void varkel_ioctx_complete(varkel_ioctx* ctx) { varkel_ioctx_signal(ctx); }
