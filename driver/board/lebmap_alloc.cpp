// The map's allocation step of channel start-up. Kept apart from the rest of
// the map so that a test program can stand in for this one step (to make it
// fail) while linking the real map code.
#include "driver/board/lebmap.h"

int pellix_lebmap_alloc(nand_dev* dev) { return pellix_lebmap_create(dev); }

void pellix_lebmap_free(nand_dev* dev) { pellix_lebmap_destroy(dev); }
