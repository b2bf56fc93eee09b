// A card image: the directory $TALVEX_ROOT/cards/<name>/ that is the card.
// card.ini holds the card's fixed identity (PCI ids, link, firmware values,
// pipelines) and one section per module (sim/datapath.h); the modules keep
// their own contents (NAND, NOR, EEPROMs) as further files in the directory.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/datapath.h"
#include "talvex/card_consts.h"
#include "sim/ini.h"

namespace talvex::sim {

// The identity fields of card.ini: X(section, key, default, min, max).
#define TALVEX_CARD_FIELDS(X)                                             \
    X(card, pipelines, 1, 1, 2)                                           \
    X(card, windowed, 0, 0, 1)                                            \
    X(card, controller_kind, 3, 2, 3)                                     \
    X(pci, vendor_id, card::pci_vendor_id, 0, 0xFFFF)                     \
    X(pci, device_id, card::pci_device_id, 0, 0x2FFF)                     \
    X(pci, subsystem_vendor_id, card::pci_subsystem_vendor_id, 0, 0xFFFF) \
    X(pci, subsystem_device_id, card::pci_subsystem_device_id, 0, 0xFFFF) \
    X(pci, revision_id, card::pci_revision_id, 0, 0xFF)                   \
    X(pci, link_speed, 3, 1, 3)                                           \
    X(pci, link_width, 8, 1, 32)                                          \
    X(pci, max_payload_code, 2, 0, 5)                                     \
    X(pci, slot_power_value, 250, 0, 0xFF)                                \
    X(pci, slot_power_scale, 1, 0, 3)                                     \
    X(firmware, running_version, 109500, 0, 0xFFFFFFFF)                   \
    X(firmware, controller_version, 0x700414, 0, 0xFFFFFFFF)              \
    X(firmware, vcs_version, 11800, 0, 0xFFFFFFFF)                        \
    X(firmware, platform_version, 18, 0, 0xFFFFFFFF)                      \
    X(firmware, capabilities, 0x10000000, 0, 0xFFFFFFFF)                  \
    X(firmware, capture_inversion, 1, 0, 1)                               \
    X(firmware, aux_clock_hz, 0, 0, 0xFFFFFFFF)                           \
    X(firmware, nand_clock_hz, 0, 0, 0xFFFFFFFF)                          \
    X(firmware, vcs_uid0, 0x5A17C0DE, 0, 0xFFFFFFFF)                      \
    X(firmware, vcs_uid1, 0, 0, 0xFFFFFFFF)                               \
    X(firmware, vcs_uid2, 0, 0, 0xFFFFFFFF)                               \
    X(firmware, vcs_uid3, 0, 0, 0xFFFFFFFF)                               \
    X(firmware, vcs_uid4, 0, 0, 0xFFFFFFFF)

struct CardIdentity {
#define TALVEX_X(sec, key, def, lo, hi) uint32_t key = def;
    TALVEX_CARD_FIELDS(TALVEX_X)
#undef TALVEX_X
    std::string profile;
    std::string serial;
};

// Named manufacturing profiles: X(name, pipelines, windowed, link_width,
// capabilities, description). Capability bit 28: a message-protocol board;
// without it a board of plain bus devices. The modules add their own
// settings of each profile (ModuleDesc::profile_defaults).
#define TALVEX_CARD_PROFILES(X)                                                          \
    X(default, 1, 0, 8, 0x10000000, "one pipeline, direct register access, x8 link")     \
    X(dual, 2, 0, 8, 0x10000000, "two pipelines (virtual controllers), x8 link")         \
    X(windowed, 1, 1, 8, 0x10000000, "one pipeline, windowed register access")           \
    X(narrow, 1, 0, 2, 0x10000000, "one pipeline on an x2 link")                         \
    X(small, 1, 0, 8, 0x10000000, "one pipeline, small NAND geometry (tests)")           \
    X(bus, 1, 0, 8, 0, "one pipeline, board of plain bus devices (no message protocol)") \
    X(small_bus, 1, 0, 8, 0, "small NAND geometry, board of plain bus devices (tests)")

// Factory variants (faults a new card can be made with, for tests):
// X(name, settings, description); settings are "section.key=value" pairs,
// separated by spaces, applied over the profile's settings.
// Names are spelled as written (they are stringified): the formatter would
// put spaces around their hyphens.
// clang-format off
#define TALVEX_CARD_VARIANTS(X)                                                                          \
    X(standard, "", "a new card as its profile makes it")                                               \
    X(no-map, "nand.map_copies=0", "no LEB map on flash")                                               \
    X(bad-map-copy, "nand.map_corrupt=primary", "the primary LEB-map copy corrupted, the shadow good")  \
    X(mid-missing-section, "board.mid=missing_nand", "the MID lacks its NAND section")                  \
    X(mid-bad-checksum, "board.mid=bad_crc", "the MID's NAND section fails its checksum")               \
    X(no-part-number, "board.part_number=", "a MID without a part number (as cards made before the factory wrote one)") \
    X(old-firmware, "firmware.running_version=109000", "firmware older than the driver accepts")        \
    X(no-external-power, "board.board_type=2 board.adapter_power_device=1 board.external_power=0 board.power_monitor=0", \
      "an adapter that needs external power, without it and without a power monitor")                 \
    X(smp-boot-loader, "board.smp_mode=boot", "the management processor stuck in its boot loader")     \
    X(fw-faults, "board.fault_jtag_verify=1 board.fault_boot_nak=7 board.fault_nor_erase=0x1000000 board.fault_nvm_busy=1 board.fault_read_claim=2 board.fault_base_nak=7 board.fault_adapter_drop=12", \
      "programming ports that fail once: one FPGA verify read-out, seven boot-loader page writes (application and base code each), one NVM operation, two mailbox read replies, twelve adapter microcontroller pieces; one NOR block never erases") \
    X(adapter-type-4, "board.board_type=4", "an adapter of type 4 (its management processor keeps the sensor lists)") \
    X(adapter-type-5, "board.board_type=5", "an adapter of board type 5 (taken as adapter type 4)")                  \
    X(mid-nand-overrides, "board.page_pair=1 board.nand_clock_period_ps=15000 board.nand_clock_delay_ps=2000 board.nand_valid_delay=5", \
      "a MID that asks for the page-pair map and overrides the NAND clock")                              \
    X(lifetime-extender, "board.lifetime_extender=1",                                                  \
      "a MID that allows the lifetime extender (NAND tags 6-9 set)")                                    \
    X(two-modules, "nand.pads=16 nand.data_pads=15 nand.dry_run_bytes=276480 board.module_mask=3",      \
      "two NAND modules of eight pads (a card that can be split into two virtual controllers)")        \
    X(old-format, "firmware.capabilities=0 board.mid=mid1 board.old_media=1 nand.map_copies=0",        \
      "an old-format card: a bus board with the MID1 layout, old LEB map with its event log, old erase-block headers and NV data") \
    X(old-format-map2, "firmware.capabilities=0 board.mid=mid1 board.old_media=2 nand.map_copies=0",  \
      "an old-format card whose old map header has its second form (its magic at byte 36)")
// clang-format on

struct ProfileInfo {
    const char* name;
    const char* description;
};
std::vector<ProfileInfo> card_profiles();
std::vector<ProfileInfo> card_variants();

struct CardImage {
    std::string dir;
    CardIdentity id;
    Ini ini;  // the whole card.ini, module sections included
};

inline constexpr uint32_t card_image_format = 1;

// Factory step: creates a new card image in `dir` (which must not exist or be
// empty) from the named profile. An empty serial gets a fresh random one.
// Returns 0, or a negative errno with `error` set.
int card_image_create(const std::string& dir, const std::string& profile, const std::string& serial, std::string& error,
                      const ModuleDesc* const* modules = card_modules());
// The same with a factory variant (TALVEX_CARD_VARIANTS; "standard" is none).
int card_image_create_variant(const std::string& dir, const std::string& profile, const std::string& variant,
                              const std::string& serial, std::string& error,
                              const ModuleDesc* const* modules = card_modules());
// Reads a card image; false with `error` set when card.ini is missing or bad.
bool card_image_open(const std::string& dir, CardImage& out, std::string& error);

}  // namespace talvex::sim
