// The card's board management, one per card and shared by its pipelines: the
// two-wire bus with its devices, the management processor (run mode, boot
// loader, mailbox and message-protocol node tree), the system monitor with
// its alarm windows, the power alert, the NOR flash window and the PDI
// status. The module "board" attaches it to every pipeline's register page.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/devices.h"
#include "sim/board/jtag.h"
#include "sim/board/mid.h"
#include "sim/board/nor.h"
#include "sim/board/pdi.h"
#include "sim/board/smp_msg.h"
#include "sim/board/twi.h"
#include "sim/datapath.h"

namespace talvex::sim::board {

extern const ModuleDesc board_module;

// Alarm status bits of record 0x5E.
inline constexpr uint32_t alarm_temperature = 0x100, alarm_core = 0x200, alarm_aux = 0x400,
                          alarm_over_temperature = 0x800, alarm_capacitor_low = 0x1000, alarm_capacitor_high = 0x2000;

// System-monitor readings (16-bit codes).
enum class Reading : uint8_t { die, core, aux, capacitor };

// The die sensor's code for `celsius` degrees (the inverse of the driver's
// conversion, rounded so that it converts back to exactly `celsius`).
constexpr uint16_t die_code(int celsius) { return uint16_t(((celsius + 273) * 65536 + 503) / 504); }

enum class SmpMode : uint8_t { run, boot };

// The [board] settings (card.ini); the factory also takes the MID inputs from them.
struct BoardConfig {
    bool message_board = true;  // from capability bit 28 of [firmware]
    uint16_t board_type = 7;
    bool external_power = true;  // the adapter power controller's answer
    bool adapter_power_device = false;
    bool power_monitor = true;  // 0x80 on a bus board
    SmpMode smp_mode = SmpMode::run;
    uint16_t nor_device = 0x891C;
    uint32_t smp_app_version = 0x01020300;  // major, minor, micro, revision (high byte first)
    uint32_t smp_boot_version = 0x01000000;
    uint32_t power_limit_mw = 25000;
    // Programming-port faults (tests): verify read-outs of the FPGA that come
    // back wrong, page writes the boot loader refuses, a NOR block (byte
    // address) that never erases.
    uint32_t fault_jtag_verify = 0;
    uint32_t fault_boot_nak = 0;
    uint32_t fault_nor_erase = 0xFFFFFFFF;
    uint32_t fault_nvm_busy = 0;  // NVM operations of the PDI part that never finish
    uint32_t fault_read_claim = 0;  // read replies to host port 6 (the tools') that claim 200 data bytes
    uint32_t fault_base_nak = 0;  // page writes the base code's boot loader refuses
    uint32_t fault_adapter_drop = 0;  // adapter microcontroller pieces (command 18) dropped unacknowledged
    bool pdi = true;  // false: firmware without a PDI port (0xCAFECAFE)
    // Mailbox transmit FIFO (host to management processor): its depth in
    // bytes (0: the 4,096-byte queue) and the time the processor takes to
    // take one byte out, on the device clock (0: at once). Status bit 3
    // reads full while the FIFO holds `mailbox_fifo` bytes; a byte written
    // then is lost.
    uint32_t mailbox_fifo = 0;
    uint32_t mailbox_byte_us = 0;
    // The MID EEPROMs' write cycle on the device clock: after a write the
    // device acknowledges nothing (reads see a bus without a device) for
    // this long.
    uint32_t eeprom_write_us = 5000;
};
bool board_config_from_section(const ImageSection& s, BoardConfig& cfg, std::string& error);

class Board {
public:
    Board(PipelineContext& master, const BoardConfig& cfg);
    ~Board();
    bool open_media(std::string& error);  // EEPROM files and NOR of the card image

    void add_pipeline(PipelineContext& ctx);
    void remove_pipeline(PipelineContext& ctx);
    void controller_reset(unsigned pipe);

    // ---- Test hooks (call from outside the card; they take the card's lock) ----
    void set_reading(Reading r, uint16_t code);
    uint16_t reading(Reading r);
    void set_board_temperature(int tenths_c);
    void set_nand_temperature(unsigned i, int tenths_c);  // i 0-2
    void set_power(uint32_t mv, uint32_t ma);  // 12 V slot supply
    void set_external_power(uint32_t mv);  // 0: not connected
    void set_fan(uint32_t rpm);
    void set_power_good(bool good);
    void set_pci_counter(unsigned i, uint32_t v);  // 5136 + 4 i, i < 13
    void set_link_status(uint32_t bits);  // 1312 bits 10-31 (20 MSI mode, 21 retrain, errors)
    void set_device_fault(uint8_t addr, DeviceFault f);  // bus devices by 8-bit address
    void set_smp_fault(DeviceFault f);  // the management processor (bus and mailbox)
    void set_smp_mode(SmpMode m);
    // The next `replies` replies sent to the host claim `claimed` data bytes
    // (payload byte 2) whatever they carry; framing and checksum stay right.
    void set_smp_reply_claim(uint8_t claimed, unsigned replies);
    void set_stretch(unsigned polls);
    void set_eeprom_write_busy(unsigned attempts);
    // Message boards: the answers of list item 8 (power), 9 (temperatures) or
    // 34 (fans) end after `bytes` bytes (UINT32_MAX: the whole list again).
    void set_list_cut(uint8_t item, uint32_t bytes);
    std::vector<uint8_t> eeprom(uint8_t base);  // 0xA0, 0xA8, 0xB0
    std::array<uint8_t, 4> led_states();  // 0 off, 1 on, 2 slow, 3 fast
    std::vector<uint8_t> endurance_report();  // last command 43 data
    uint32_t power_limit_mw();
    SmpMode smp_mode();
    uint16_t nor_word(uint32_t word_addr);
    // The FPGA image the JTAG port holds and whether it started from it.
    std::vector<uint32_t> fpga_image();
    bool fpga_configured();
    void set_jtag_verify_faults(unsigned n);
    // The management processor's programmed application (boot-loader pages).
    std::vector<uint8_t> smp_image();
    void set_boot_naks(unsigned n);
    // The controller microcontroller behind the PDI port: its flash, boot
    // section, user signature row and fuses.
    std::vector<uint8_t> mcu_memory(uint32_t pdi_address, uint32_t bytes);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The per-pipeline face of the board (what Card::module(pipe, "board") returns).
class BoardModule final : public PipelineModule {
public:
    BoardModule(PipelineContext& ctx, std::shared_ptr<Board> board);
    ~BoardModule() override;
    void controller_reset() override;
    Board& board() { return *board_; }

private:
    PipelineContext& ctx_;
    std::shared_ptr<Board> board_;
};

}  // namespace talvex::sim::board
