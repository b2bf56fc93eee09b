// Stand-ins for the equalization layer's read-retry sweep until that layer
// is built: no sweep attempts, nothing to adopt. The layer's own definitions
// replace these.
#include "driver/channel/readretry.h"

__attribute__((weak)) bool pellix_eq_prepare_read(nand_dev*, pellix_rr_slot*) { return false; }
__attribute__((weak)) void pellix_eq_adopt_read(nand_dev*, pellix_request* req, pellix_rr_slot*)
{
    req->flags &= ~PELLIX_RF_EQ_SETTINGS;
}
