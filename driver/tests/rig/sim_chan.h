// A channel on a simulated card: a small card image on a temporary root,
// connected to the kernel stand-in's DMA map and to an interrupt path (an
// interrupt thread that runs the drain routine as the deferred call would),
// its BAR mapped for the driver through the channel's register hooks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/channel/channel.h"
#include "driver/channel/lebmap_record.h"
#include "driver/channel/nand_dev.h"
#include "sim/card.h"
#include "talvex/hw.h"

struct sim_irq_path;

struct sim_chan;

struct sim_chan_cfg {
    uint32_t max_requests = 1024;
    bool init = true;  // run pellix_channel_init
    bool start = true;  // and pellix_channel_start
    // A card other than the small one: [nand] and [card] keys replacing the
    // small profile's (a fresh, erased NAND array of that shape); a card key
    // "section.key" names another section of card.ini.
    std::vector<std::pair<std::string, std::string>> nand;
    std::vector<std::pair<std::string, std::string>> card;
    // Runs on the opened card before initialisation (faults, set-up inputs).
    std::function<void(sim_chan*)> before_init;
    // Runs on the new card image's directory before the card is opened.
    std::function<void(const std::string& card_dir)> prepare;
    // The real LEB map: allocated at initialisation and loaded at start
    // (without it the channel has no map and start-up skips the load).
    bool lebmap = false;
    // Factory variant of a new card ("standard": none).
    std::string variant = "standard";
    // Opens the card left under this root (a restart) instead of making one.
    std::string reopen_root;
    // The root outlives the record (sim_chan_release leaves it).
    bool keep_root = false;
    // NAND operations take the time the operation-time registers say, on
    // the kernel stand-in's clock (virtual in tests: time stands still
    // until advanced). The registers are cleared once the channel started:
    // the test sets the times it wants (card register page at 0x8000:
    // 144 new-page read, 148 program, 152 erase, NAND clock ticks).
    bool busy_timing = false;
    // Who carries out the card's doorbells; the environment's
    // TALVEX_SIM_DOORBELLS=posted|inline overrides it (a whole test run in
    // the other model).
    talvex::sim::DoorbellModel doorbells = talvex::sim::DoorbellModel::replay_inline;
    // The drain routine runs on the thread that raised the interrupt, once
    // that thread is below dispatch level (as the host delivers a card's
    // interrupts), instead of on the interrupt thread: a submitter whose
    // doorbell carries out the command ring takes its own interrupt as its
    // issue lock drops.
    bool irq_on_raising_thread = false;
};

struct pellix_pipeline;

struct sim_chan {
    std::string root;
    // The channel's pipeline record (name "kcd0", one channel): what the
    // card layer would give it, so that code reading the pipeline reads one.
    pellix_pipeline* pipe = nullptr;
    std::unique_ptr<talvex::sim::Card> card;
    std::unique_ptr<sim_irq_path> irq;
    nand_dev* dev = nullptr;
    int init_rc = 0;
    int start_rc = 0;
    bool stopped = false;
    bool keep_root = false;
};

sim_chan* sim_chan_create(const sim_chan_cfg& cfg = {});
// Quiesces and stops the channel (unless done), disconnects and frees.
void sim_chan_destroy(sim_chan* sc);
// The interrupt path stops calling the drain routine.
void sim_chan_detach_irq(sim_chan* sc);
// The record and card only (the channel was stopped or never built).
void sim_chan_release(sim_chan* sc);

// ---- requests -------------------------------------------------------------------

// What a completion callback saw.
struct sim_done {
    pellix_request* head;
    int32_t status;
    uint32_t tag;  // the test's own number of the request
    int32_t wq;  // completion queue that ran it (-1: none)
    uint32_t members;
};

struct sim_done_log {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<sim_done> done;
    // Waits (real time, bounded) until `n` completions were seen.
    bool wait_for(size_t n, int seconds = 20);
    std::vector<uint32_t> tags();
    size_t size();
};
sim_done_log& sim_dones();

// A request of `type` on `leb` (erase) with the recording callback; `tag`
// goes to private_data. Null when the pools gave none.
pellix_request* sim_request(nand_dev* dev, int32_t type, uint32_t leb, uint32_t tag);
// Adds a member to a group (a request without context).
pellix_request* sim_member(nand_dev* dev, pellix_request* head, int32_t type, uint32_t leb);

// Requests free in the pools (channel lists and per-processor caches).
uint32_t sim_free_requests(nand_dev* dev);
uint32_t sim_free_ioctx(nand_dev* dev);

// Installs (or, with null, removes) the owner's table as the log does: under
// the issue lock, which the running worker holds while it reads the table.
void sim_set_log_ops(nand_dev* dev, const vkl_log_chan_ops* ops);

// Waits until the worker has run `passes` more passes. The real-time bound
// only ends a hang: a thread that has not had a processor yet on a loaded
// machine is waited for.
bool sim_worker_passes(nand_dev* dev, uint64_t passes, int seconds = 600);
// Waits until `pred` holds (real-time bound as above).
bool sim_wait(const std::function<bool()>& pred, int seconds = 600);
// Takes the drain guard as the interrupt path does: only once no drain runs
// (a running drain gives the guard back when it ends, and would clear a
// guard set under it). Meanwhile drains hand their work over to the holder.
bool sim_take_drain_guard(nand_dev* dev);
// Gives the guard back; true when a drain was asked for meanwhile.
bool sim_give_drain_guard(nand_dev* dev);
// Held around a wait of the test's own (a poll, a join, a condition of the
// test) on a thread that runs the driver (a test's thread that calls it, a
// hook on a driver thread): meanwhile the thread does not hold the virtual
// clock up. Scopes nest; on other threads it does nothing.
struct rig_test_wait {
    rig_test_wait();
    ~rig_test_wait();
    rig_test_wait(const rig_test_wait&) = delete;
    rig_test_wait& operator=(const rig_test_wait&) = delete;
};
// The rig's simulated cards and their interrupt paths hold no work (a test
// moving virtual time asks, beside the clock's idle check); `epoch` moves on
// whenever work comes to them.
bool sim_devices_idle(uint64_t* epoch);

// ---- LEB map ----------------------------------------------------------------------

// A map in which every LEB has all its pads (parity the highest, raw bytes in
// whole chunks), LEBs 0 and 1 being the map copies; installed on the channel
// (dropping the EB payload sizes cached from the map before).
struct sim_full_map {
    pellix_lebmap map{};
    std::vector<pellix_lebmap_leb_record> recs;
};
void sim_full_map_install(nand_dev* dev, sim_full_map& m);
