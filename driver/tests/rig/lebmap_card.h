// A simulated card whose channel runs the real LEB map: allocated at
// initialisation, loaded at start. Its card image outlives the channel so
// that a test can restart the channel on what the flash holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/tests/rig/sim_chan.h"

namespace talvex::sim::nand {
class NandArray;
class NandChannel;
struct NandConfig;
}  // namespace talvex::sim::nand

struct lebmap_card {
    sim_chan* sc = nullptr;
    std::string root;

    // A new card of the small profile as the factory variant makes it;
    // `prepare` may change its NAND array before the card opens;
    // `before_init` runs on the opened card first (set-up inputs).
    explicit lebmap_card(const std::string& variant = "standard",
                         const std::function<void(const std::string& card_dir)>& prepare = {},
                         const std::function<void(sim_chan*)>& before_init = {});
    ~lebmap_card();
    nand_dev* dev() const { return sc->dev; }
    talvex::sim::nand::NandChannel* nand() const;
    // Stops the channel and starts it again on the same card (the map loads
    // from flash). `before_init` runs on the reopened card first.
    void restart(const std::function<void(sim_chan*)>& before_init = {});
    // Cuts power to the card, then fails the channel so that every waiter
    // returns: what a dead host leaves behind.
    void lose_power();
    // The card no longer answers (its power was cut); safe from any thread.
    bool dead() const;
};

// Opens the NAND array of the small card in `card_dir` (not yet opened as a
// card) and hands it to `change` with the card's NAND configuration.
void lebmap_card_with_array(
    const std::string& card_dir,
    const std::function<void(talvex::sim::nand::NandArray&, const talvex::sim::nand::NandConfig&)>& change);
// Erases blocks of the small card's array in `card_dir` (every bank).
void lebmap_card_erase_blocks(const std::string& card_dir, const std::vector<uint32_t>& blocks);

// What a copy on flash holds: its header passes and its log has `count`
// entities in `pages` pages; count -1 when the copy is not whole.
struct lebmap_copy_state {
    int header = -1;  // the header check's result
    int count = -1;
    uint16_t pages = 0;
    uint16_t tag = 0;  // the identity record's tag
};
lebmap_copy_state lebmap_card_copy(nand_dev* dev, uint32_t copy);

// Both copies on flash are whole and hold as many entities as the map.
void lebmap_card_expect_copies_good(nand_dev* dev);

// The media event log's entities (the query's bytes after its header).
std::vector<uint8_t> lebmap_card_entities(nand_dev* dev);
