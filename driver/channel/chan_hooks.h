// What the channel asks of the layers above it, as tables those layers
// install: the board's (supplies and alarms, board management, the soft ECC
// codec, the LEB map), the flash layer's (erase counts, format) and the
// groomer's (its deferred work). The channel never names a function above it.
//
// A table is installed whole (every slot set) and stays valid for as long as
// the program runs. With none installed the channel runs on a card with
// nothing above it: every hook does nothing and reports success, no map, no
// temperature.
#pragma once

#include <atomic>
#include <cstdint>

struct nand_dev;
struct pellix_request;
struct pellix_pipeline;

// The firmware archive's information block the controller keeps in its
// configuration flash (the board reads it at controller start; valid when
// its magic matched; the channel's dumps print it).
struct pellix_fw_info {
    uint8_t valid;
    uint32_t words[8];  // bytes 8-39
    char name[65];  // bytes 40-103
    char description[65];  // bytes 104-167
};

// Wanted/granted layouts of an LEB (the board's map grants them).
enum : uint32_t {
    PELLIX_LEB_LAYOUT_PLAIN = 0,
    PELLIX_LEB_LAYOUT_ALTERNATE = 1,
    PELLIX_LEB_LAYOUT_RANDOMIZED = 2,
};

// ---- the board ------------------------------------------------------------------
// Installed by the board layer when it starts a controller (before the
// channel's initialisation); one table for every card of the program.
struct pellix_board_hooks {
    // FPGA supplies, set-points, system-monitor alarm (completion record 0x5E).
    int (*fpga_voltage_check)(nand_dev* dev);  // 0, or negative on a bad supply
    void (*fpga_setpoints)(nand_dev* dev);
    void (*sysmon_alarm)(nand_dev* dev, uint32_t header);
    // Management processor worker, throttle, power monitor, thermal, lifetime.
    int (*smp_worker_start)(nand_dev* dev);
    void (*smp_worker_stop)(nand_dev* dev);
    int (*throttle_stats_init)(nand_dev* dev);
    void (*throttle_stats_free)(nand_dev* dev);
    int (*powermon_init)(nand_dev* dev);
    int (*thermal_init)(nand_dev* dev);
    int (*lifetime_init)(nand_dev* dev);
    // Software ECC codec of the old media.
    int (*soft_ecc_init)(nand_dev* dev);
    void (*soft_ecc_free)(nand_dev* dev);
    // The LEB map: its allocation, load, alerts, layouts and identity records.
    int (*lebmap_alloc)(nand_dev* dev);
    void (*lebmap_free)(nand_dev* dev);
    int (*lebmap_detect_vc_transition)(nand_dev* dev);
    // *upgrade set when an old map format waits for its upgrade; -2 no map.
    int (*lebmap_load)(nand_dev* dev, bool* upgrade);
    void (*lebmap_eb_alert)(nand_dev* dev, uint32_t eb, bool damaged);
    // Stores the tag and grants a layout (PELLIX_LEB_LAYOUT_*); returns the one granted.
    uint32_t (*lebmap_set_leb_layout)(nand_dev* dev, uint32_t leb, uint16_t tag, uint32_t wanted);
    void (*lebmap_reset_leb_layout)(nand_dev* dev, uint32_t leb);
    // 1 when a completed read holds a decodable identity record of its LEB.
    int (*lebmap_decode_request_mac)(nand_dev* dev, const pellix_request* req);
    // Writes a transfer's page-layout entries to the command ring.
    void (*lebmap_emit_page_layout)(nand_dev* dev, uint32_t leb, uint32_t offset, uint32_t length, uint32_t page,
                                    int second_register);
    // Temperatures the data ages at: NAND sensors' mean (degrees), board
    // sensor (tenths), controller's last thermal sample (degrees); 0 none.
    int32_t (*nand_temperature)(pellix_pipeline* pipe);
    int32_t (*core_temperature)(pellix_pipeline* pipe);
    int32_t (*eq_core_sample)(nand_dev* dev);
    // What the channel tells the board: it went to minimal mode for
    // `reasons` (PELLIX_MINIMAL_*), or the power monitor's alert record came.
    void (*minimal_reason)(nand_dev* dev, uint32_t reasons);
    void (*powermon_alert)(nand_dev* dev);
    // The firmware information block read at controller start; null when
    // none valid was read.
    const pellix_fw_info* (*fw_info)(const nand_dev* dev);
};

// ---- the flash layer (log, format) ------------------------------------------------
// Installed by the flash layer at its global initialisation.
struct pellix_flash_hooks {
    // Seeds the erase counts from the openers on flash at channel start.
    int (*erase_count_recover)(nand_dev* dev);
    // Aborts the channel's running format, if any, and waits for it to end.
    int (*format_abort)(nand_dev* dev);
    // The metadata footprint of the channel's log in bytes, now and at its
    // peak (the board's information nodes print them).
    void (*md_footprint)(const nand_dev* dev, uint64_t* now, uint64_t* peak);
    // Whether a log (a data client) is attached to the channel; asked by the
    // board's monitor thread, which holds none of the log's locks.
    bool (*log_attached)(const nand_dev* dev);
};

// ---- the groomer --------------------------------------------------------------------
// Installed by the groomer when it is set up on a log.
struct pellix_groomer_hooks {
    // The worker saw a scan flagged: the channel's groomer, if it runs, runs
    // its deferred requests.
    void (*poll_deferred)(nand_dev* dev);
};

// A null table puts back the one that does nothing.
void pellix_board_hooks_install(const pellix_board_hooks* hooks);
void pellix_flash_hooks_install(const pellix_flash_hooks* hooks);
void pellix_groomer_hooks_install(const pellix_groomer_hooks* hooks);

// What the channel calls through (never null).
namespace pellix_hooks_detail {
extern std::atomic<const pellix_board_hooks*> board;
extern std::atomic<const pellix_flash_hooks*> flash;
extern std::atomic<const pellix_groomer_hooks*> groomer;
}  // namespace pellix_hooks_detail
inline const pellix_board_hooks& pellix_chan_board(void)
{
    return *pellix_hooks_detail::board.load(std::memory_order_acquire);
}
inline const pellix_flash_hooks& pellix_chan_flash(void)
{
    return *pellix_hooks_detail::flash.load(std::memory_order_acquire);
}
inline const pellix_groomer_hooks& pellix_chan_groomer(void)
{
    return *pellix_hooks_detail::groomer.load(std::memory_order_acquire);
}
