// The modules a card is built from, beyond the PCI function, register pages,
// rings and DMA engines of sim/card.cpp. A module adds one entry here.
#include "sim/datapath.h"
#include "sim/board/board.h"
#include "sim/nand/module.h"

namespace talvex::sim {

const ModuleDesc* const* card_modules()
{
    static const ModuleDesc* const list[] = {
        &nand::nand_module,
        &board::board_module,
        nullptr,
    };
    return list;
}

}  // namespace talvex::sim
