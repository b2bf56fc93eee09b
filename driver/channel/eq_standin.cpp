// Stand-ins for board management's temperature readings until that layer is
// built: no temperature is known (the weighted age then falls back to the
// controller's sample less 10, reported as unlikely and taken at 0 C). Board
// management's own definitions replace these.
#include "driver/channel/eq.h"

__attribute__((weak)) int32_t smp_nand_temperature(pellix_pipeline*) { return 0; }
__attribute__((weak)) int32_t smp_core_temperature(pellix_pipeline*) { return 0; }
__attribute__((weak)) int32_t pellix_eq_core_sample(nand_dev*) { return 0; }
