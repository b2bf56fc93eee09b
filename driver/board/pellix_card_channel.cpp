// Links controller start to the channel layer's own functions (kept apart so
// that a program that calls only the card layer does not pull in the channel).
#include "driver/board/pellix_card.h"
#include "driver/channel/channel.h"

void pellix_card_channel_link(void)
{
    pellix_card_channel = {pellix_channel_init, pellix_channel_start, pellix_channel_quiesce, pellix_channel_stop};
}
