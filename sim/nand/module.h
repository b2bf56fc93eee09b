// The NAND side's entry in the card's module list (sim/modules.cpp).
#pragma once
#include "sim/datapath.h"

namespace talvex::sim::nand {
extern const ModuleDesc nand_module;
}  // namespace talvex::sim::nand
