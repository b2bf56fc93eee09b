// How a card's NAND pads are divided between the two virtual controllers of
// a split. The pads form groups of four that alternate between the
// controllers (even groups to controller 0, odd groups to controller 1), so
// each controller gets half of every module of eight pads: physical pad p
// is pad (p mod 4) + (p div 8) x 4 of controller (p div 4) mod 2. Pads
// beyond the last whole module (pad 24 of a 25-pad bank) belong to neither
// half. A card of fewer than two modules cannot be divided.
//
// The cells stay where they are; the card image keeps each pipeline's pads
// in its own array (pipeline 1 under pipeline1/), so a split or merge that
// takes effect at a power-on moves every programmed pad page into the
// arrays of the new division. What a controller then reads of a page the
// other division wrote is each pad's cells, but never a codeword: those
// pages are kept foreign (array.h) and read as uncorrectable chunks.
#pragma once
#include <cstdint>
#include <string>

#include "sim/datapath.h"
#include "sim/nand/array.h"
#include "sim/nand/config.h"

namespace talvex::sim::nand {

// Pads of each controller of a split of `total` pads; 0 when not divisible.
uint32_t divided_pads(uint32_t total);
// The controller (0 or 1) and its own number of physical pad `p`; false for
// a pad that belongs to neither.
bool divided_pad(uint32_t total, uint32_t p, uint32_t& controller, uint32_t& pad);
// A controller's channel of a divided card: half the pads, one of them
// parity, on modules of four pads (the pads-per-module word 2).
NandConfig divided_config(const NandConfig& whole);

ArrayShape array_shape(const NandConfig& cfg);
std::string pipeline_dir(const std::string& card_dir, unsigned pipeline);

// Brings the card image's arrays into this power-on's division (divided or
// whole) when the last power-on left the other one: what a killed process
// left is settled first in the old layout, then the pad pages move. A move
// cut off by a kill is finished (or started again) by the next power-on.
bool settle_division(PipelineContext& ctx, const NandConfig& whole, bool divided, std::string& error);

}  // namespace talvex::sim::nand
