/*
 * Simulates a flash card's board: its sensors, alarms, two-wire bus devices, EEPROMs, NOR flash,
 * programming ports and management processor. The handlers that add_pipeline() claims on a
 * register page turn driver reads and writes into work on one Board::Impl, which up to two
 * pipelines share. Changed readings pass through the alarm and power checks, which post records to
 * the pipelines; mailbox bytes are gathered into frames, routed between two simulated nodes and
 * answered through a reply queue. manufacture() first writes the image files; attach() later
 * builds the board once per card, opens its media and wraps it in a module for each pipeline. The
 * test hooks reach the same state through the master context's run_locked().
 */
#include "sim/board/board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <random>

#include "sim/board/old_media.h"
#include "sim/image_file.h"
#include "sim/nand/config.h"
#include "talvex/card_consts.h"

namespace talvex::sim::board {

namespace {

// Register-page offsets served by the board.
enum : uint32_t {
    r_int_mask = 1280,
    r_die = 1296,
    r_core = 1300,
    r_aux = 1304,
    r_temp_alarm = 1308,
    r_link = 1312,
    r_cap_upper = 1352,
    r_cap_lower = 1356,
    r_cap = 1360,
    r_core_ext = 1372,
    r_aux_ext = 1376,
    r_status = 1852,
    // The _first and _last values are both inside the range that add_pipeline() claims for the
    // JTAG port.
    r_jtag_first = 2048,
    r_jtag_last = 2064,
    r_pdi_control = 2176,
    r_pdi_data = 2180,
    r_alert_enable = 3072,
    r_alert_rearm = 3076,
    r_powercut = 3088,
    r_powercut_pre = 3092,
    r_mbox_pause = 4108,
    r_bus = 4112,
    r_mbox_data = 4120,
    r_mbox_status = 4128,
    r_nor_addr = 5120,
    r_nor_data = 5124,
    r_nor_control = 5128,
    r_pci_counters = 5136,
    r_fpga_pending = 4696,
    r_fpga_pending_revision = 4712,
};

// Window bits are ORed into the alarm word, so one record can report several windows that were
// left in the same evaluation.
constexpr uint32_t rec_alarm = 0x5E, rec_power_alert = 0x62;
constexpr uint32_t status_power_good = 1u << 3, status_power_alert = 1u << 14;
constexpr uint32_t mask_alarm_source = 1u << 24;
// Alarm windows (codes, inclusive).
constexpr uint16_t temp_low = 35519, core_low = 20753, core_high = 22937, aux_low = 51882, aux_high = 57344,
                   over_temp_clear = 51124, over_temp_set = 51776;
// 85 C: the alarm word the controller holds until the driver programs another.
constexpr uint32_t temp_alarm_power_on = 0xC7B40000u | ((85u * 1024000u + 279705600u) / 503975u) << 6;
// Caps the reply queue, and also serves as the transmit depth when the configured mailbox_fifo is
// 0.
constexpr uint32_t mbox_queue_limit = 4096;

// One xorshift step on the caller's state, of which the low byte is returned. The sequence repeats
// from run to run for a given seed. The state must start nonzero, because zero maps to zero and
// would give zeros for ever.
uint8_t noise(uint32_t& s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return uint8_t(s);
}

// Appends the low byte first whatever the machine's byte order: 0x12345678 becomes 78 56 34 12.
// Node lists, the NOR version record and the FPGA version file depend on this order.
void put32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
}

// An absent key succeeds and leaves out untouched, so the caller's default stands. Base 0 accepts
// decimal, 0x hexadecimal and leading-zero octal ("010" is 8). Empty text, trailing characters or
// a value above max (itself allowed) fails with a message and does not change out.
bool get_num(const ImageSection& s, const char* key, uint32_t& out, uint32_t max, std::string& error)
{
    auto it = s.find(key);
    if (it == s.end()) return true;
    char* end = nullptr;
    unsigned long v = std::strtoul(it->second.c_str(), &end, 0);
    if (it->second.empty() || *end || v > max) {
        error = std::string("board: bad value for ") + key + ": '" + it->second + "'";
        return false;
    }
    out = uint32_t(v);
    return true;
}

}  // namespace

// Overlays the section's keys on the defaults already in cfg. Both manufacture() and attach() use
// it, so an image is made and opened under the same limits. The fault and mailbox fields are
// written as they are parsed, so cfg may be partly changed when this returns false.
bool board_config_from_section(const ImageSection& s, BoardConfig& cfg, std::string& error)
{
    // get_num() writes a uint32_t, while several of these fields are narrower or boolean. The
    // locals start from cfg so that an absent key keeps its default, and the limits passed below
    // make the later casts lossless.
    uint32_t type = cfg.board_type, ext = cfg.external_power, adp = cfg.adapter_power_device, pm = cfg.power_monitor,
             nor = cfg.nor_device, limit = cfg.power_limit_mw;
    if (!get_num(s, "board_type", type, 0xFFFF, error) || !get_num(s, "external_power", ext, 1, error) ||
        !get_num(s, "adapter_power_device", adp, 1, error) || !get_num(s, "power_monitor", pm, 1, error) ||
        !get_num(s, "nor_device", nor, 0xFFFF, error) || !get_num(s, "power_limit_mw", limit, 1000000, error) ||
        !get_num(s, "fault_jtag_verify", cfg.fault_jtag_verify, 1000000, error) ||
        !get_num(s, "fault_boot_nak", cfg.fault_boot_nak, 1000000, error) ||
        !get_num(s, "fault_nor_erase", cfg.fault_nor_erase, 0xFFFFFFFF, error) ||
        !get_num(s, "fault_nvm_busy", cfg.fault_nvm_busy, 1000000, error) ||
        !get_num(s, "fault_read_claim", cfg.fault_read_claim, 1000000, error) ||
        !get_num(s, "fault_base_nak", cfg.fault_base_nak, 1000000, error) ||
        !get_num(s, "fault_adapter_drop", cfg.fault_adapter_drop, 1000000, error) ||
        !get_num(s, "mailbox_fifo", cfg.mailbox_fifo, 4096, error) ||
        !get_num(s, "mailbox_byte_us", cfg.mailbox_byte_us, 1000000, error) ||
        !get_num(s, "eeprom_write_us", cfg.eeprom_write_us, 1000000, error))
        return false;
    uint32_t pdi = cfg.pdi;
    if (!get_num(s, "pdi", pdi, 1, error)) return false;
    cfg.pdi = pdi != 0;
    // 0 means the board has no NOR part; manufacture() then stops before it would write the
    // version record.
    if (nor != 0 && nor != 0x891C && nor != 0x8919) {
        error = "board: nor_device must be 0, 0x891C or 0x8919";
        return false;
    }
    cfg.board_type = uint16_t(type);
    cfg.external_power = ext != 0;
    cfg.adapter_power_device = adp != 0;
    cfg.power_monitor = pm != 0;
    cfg.nor_device = uint16_t(nor);
    cfg.power_limit_mw = limit;
    if (auto it = s.find("smp_mode"); it != s.end()) {
        if (it->second != "run" && it->second != "boot") {
            error = "board: smp_mode must be 'run' or 'boot'";
            return false;
        }
        cfg.smp_mode = it->second == "run" ? SmpMode::run : SmpMode::boot;
    }
    // The variant is only checked here and v is discarded. manufacture() parses the text again
    // when it builds the controller EEPROM, relying on this check having passed.
    if (auto it = s.find("mid"); it != s.end()) {
        MidVariant v;
        if (!mid_variant_from_text(it->second, v)) {
            error = "board: unknown mid variant '" + it->second + "'";
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- devices

namespace {

// The analogue state behind the board. Register handlers, bus devices and node lists all read this
// one object, and the test hooks change it. Codes are raw 16-bit values; voltages and currents are
// in mV and mA, temperatures in tenths of a degree.
struct Readings {
    // These codes start inside their windows, so a fresh board raises no alarm: core 21845 lies
    // between 20753 and 22937, aux 54613 between 51882 and 57344, and capacitor 24000 is above the
    // charged threshold of 20928.
    uint16_t code[4] = {40700, 21845, 54613, 24000};  // die, core, aux, capacitor
    uint16_t die_highest = 40700;
    // The extremes start at the initial reading rather than at zero, since set_code() widens them
    // with min and max and a low of 0 could never rise.
    uint16_t core_lo = 21845, core_hi = 21845, aux_lo = 54613, aux_hi = 54613;
    int board_dc = 350;
    int nand_dc[3] = {420, 430, 425};
    uint32_t v12_mv = 12050, i12_ma = 1100, ext_mv = 0, fan_rpm = 5400;
    bool power_good = true;
    uint32_t pci[13] = {};
    uint32_t link_bits = 0;
};

class Selector final : public RegDevice {
public:
    // Only register 1 holds state, cut to four bits: writing 0xFF reads back 0x0F. Writes to other
    // registers are accepted and dropped.
    Selector() : RegDevice(0xE0) {}
    uint8_t state = 0;

protected:
    uint8_t reg_read(uint8_t reg, unsigned) override { return reg == 1 ? state : 0; }
    bool reg_write(uint8_t reg, unsigned, uint8_t v) override
    {
        if (reg == 1) state = v & 0x0F;
        return true;
    }
};

class TempSensor final : public RegDevice {
public:
    // Keeps a reference to the readings, so a temperature set by a test hook shows at the next
    // read without any update call.
    explicit TempSensor(const Readings& r) : RegDevice(0x98), r_(r) {}

protected:
    // Converts tenths to whole degrees in a signed byte, truncating towards zero: 350 reads as 35
    // and -15 as -1.
    uint8_t reg_read(uint8_t reg, unsigned) override { return reg == 0 ? uint8_t(int8_t(r_.board_dc / 10)) : 0; }
    bool reg_write(uint8_t, unsigned, uint8_t) override { return true; }
    const Readings& r_;
};

class LedController final : public RegDevice {
public:
    LedController() : RegDevice(0xC4) {}
    uint8_t regs[8] = {0, 0, 0, 0, 0, 0x55, 0, 0};  // selector: LED 0 off (code 1), others off

protected:
    // The register number advances with each byte of a transfer and wraps after eight, so a
    // transfer that starts at 6 covers 6, 7, 0, 1 and so on.
    uint8_t reg_read(uint8_t reg, unsigned i) override { return regs[(reg + i) & 7]; }
    bool reg_write(uint8_t reg, unsigned i, uint8_t v) override
    {
        regs[(reg + i) & 7] = v;
        return true;
    }
};

// 16-bit registers, high byte first. Shunt 2 mOhm.
class PowerMonitor final : public RegDevice {
public:
    // reset() samples the readings at once, so the Readings object passed in must already be
    // constructed.
    explicit PowerMonitor(const Readings& r) : RegDevice(0x80), r_(r) { reset(); }
    uint16_t regs[32] = {};
    // Returns the chip to its power-on registers. The configuration word must be set before
    // sample(), because its gain bits choose the range; 0x399F has both set, giving 32000 units.
    // The calibration register stays 0, so current and power read 0 until the driver writes it.
    void reset()
    {
        std::memset(regs, 0, sizeof regs);
        regs[0] = 0x399F;
        regs[20] = 0xFF02;  // upper comparator: no limit in force
        regs[21] = 0xFFF0;
        sample(true);
    }
    // Turns the calibrated current code back into mA and multiplies by a fixed 12.15 V, not by the
    // measured voltage. With the driver's calibration and 1100 mA the code is 901, which gives
    // 1099 mA and 13352 mW.
    uint32_t power_mw() const
    {
        int32_t ma = int32_t(int16_t(current_raw())) * 40000 / 32767;
        return ma > 0 ? uint32_t(ma) * 12150 / 1000 : 0;
    }
    // The limit is the high byte of register 20 in steps of 600 mW: 0x2900 means 41 * 600 = 24600
    // mW, and the power-on 0xFF means 153000 mW.
    uint32_t limit_mw() const { return uint32_t(regs[20] >> 8) * 600; }
    // Takes a new conversion into the present registers (3 shunt, 4 voltage, 6 current) and then
    // widens the peaks: 7 and 8 are shunt high and low, 9 and 10 voltage high and low, 11 the
    // highest power.
    void sample(bool reset_peaks = false)
    {
        regs[3] = shunt_raw();
        // The voltage register counts half millivolts: 12050 mV is stored as 24100.
        regs[4] = uint16_t(r_.v12_mv << 1);
        regs[6] = current_raw();
        // Scales power so that 480000 mW is 19660: 13352 mW becomes 546. The same formula appears
        // where a write resets the power peak; the two must stay equal.
        uint16_t pw = uint16_t(uint64_t(power_mw()) * 19660 / 480000);
        // Needed after the registers are cleared, because the low peaks 8 and 10 would otherwise
        // stay at 0 through the std::min() calls below.
        if (reset_peaks) regs[7] = regs[8] = regs[3], regs[9] = regs[10] = regs[4], regs[11] = pw;
        regs[7] = std::max(regs[7], regs[3]);
        regs[8] = std::min(regs[8], regs[3]);
        regs[9] = std::max(regs[9], regs[4]);
        regs[10] = std::min(regs[10], regs[4]);
        regs[11] = std::max(regs[11], pw);
    }
    // Set by the Board constructor to evaluate_power(), so a register write that puts the present
    // power above the limit raises the alert at once.
    std::function<void()> on_limit;

protected:
    // The chip's own arithmetic: the shunt reading (10 uV per unit over the
    // 2 milliohm shunt) saturates at the range the configuration's gain bits
    // (11-12) choose (40 mV << gain); the current register is that reading
    // times the calibration word (22; 0 at power-on, so an unset chip reads
    // no current and no power). 0x068D, the word the driver writes, gives
    // 40,000 mA full scale.
    static constexpr uint32_t driver_calibration = 0x068D;
    // 1100 mA across 2 milliohm is 2.2 mV, which reads as 220. Gain 0 stops at 4000 units (20 A),
    // and gain 3 at 32000.
    uint16_t shunt_raw() const
    {
        uint32_t range = 4000u << ((regs[0] >> 11) & 3);
        return uint16_t(std::min<uint32_t>(r_.i12_ma * 2 / 10, std::min<uint32_t>(range, 0x7FFF)));
    }
    // Clamps the current first to what the shunt range can show and then to 40 A, so a low gain
    // also limits the calculated current: at gain 0 a 30 A load reads as 20 A. The result scales
    // with the calibration word, and the last clamp keeps it positive as a signed 16-bit value.
    uint16_t current_raw() const
    {
        uint64_t range_ma = uint64_t(4000u << ((regs[0] >> 11) & 3)) * 10 / 2;
        uint64_t ma = std::min<uint64_t>({r_.i12_ma, range_ma, 40000});
        uint64_t raw = ma * 32767 / 40000 * regs[22] / driver_calibration;
        return uint16_t(std::min<uint64_t>(raw, 0x7FFF));
    }
    // A long read runs on into the following registers: i / 2 steps the register, and even
    // positions give the high byte.
    uint8_t reg_read(uint8_t reg, unsigned i) override
    {
        uint16_t v = regs[(reg + i / 2) & 31];
        return i % 2 == 0 ? uint8_t(v >> 8) : uint8_t(v);
    }
    // Accepts two data bytes and refuses more. Nothing is stored here; transaction_done() applies
    // the word once it is complete, so no half-written register is ever used.
    bool reg_write(uint8_t, unsigned i, uint8_t) override { return i < 2; }
    // Applies a finished write. Bit 15 of register 0 resets the chip, the peaks take nothing but
    // the value 1, and the measured registers 3, 4 and 6 ignore writes. A transfer shorter than
    // two bytes changes nothing.
    void transaction_done(uint8_t reg, const std::vector<uint8_t>& d) override
    {
        if (d.size() < 2 || reg >= 32) return;
        uint16_t v = uint16_t(d[0] << 8 | d[1]);
        if (reg == 0 && (v & 0x8000)) {
            reset();
        } else if (reg >= 7 && reg <= 11) {
            if (v == 1) {  // writing 1 resets a peak to the present reading
                uint16_t pw = uint16_t(uint64_t(power_mw()) * 19660 / 480000);
                regs[reg] = reg <= 8 ? regs[3] : reg <= 10 ? regs[4] : pw;
            }
        } else if (reg != 3 && reg != 4 && reg != 6) {
            regs[reg] = v;
            if (reg == 0 || reg == 22) sample();  // the next conversion uses them
        }
        // Configuration and calibration change the calculated power, and register 20 changes the
        // limit, so each may push power over the limit without any change in load. This also runs
        // after a reset.
        if ((reg == 0 || reg == 20 || reg == 22) && on_limit) on_limit();
    }
    const Readings& r_;
};

// Adapter power controller: query written to 0xDE, 4-byte answer read from
// 0xDF most significant byte first.
class AdapterPower final : public TwiDevice {
public:
    // Stores a reference to the board's external-power flag, so an answer reflects the flag at the
    // time it is read.
    explicit AdapterPower(const bool& ext) : ext_(ext) {}
    DeviceFault fault = DeviceFault::none;
    bool answers(uint8_t a) const override { return fault != DeviceFault::silent && a == 0xDE; }
    // A write address starts a new query, while a read address (bit 0 set) keeps the query just
    // sent, since read() works out its answer from it. Both restart the answer at its first byte.
    bool begin(uint8_t addr_byte) override
    {
        if (!(addr_byte & 1)) query_.clear();
        out_ = 0;
        return true;
    }
    // The byte is stored before the length is tested. A query with a fifth byte therefore no
    // longer has size 4, and read() answers it with a zero status.
    bool write(uint8_t b) override
    {
        query_.push_back(b);
        return query_.size() <= 4;
    }
    uint8_t read() override
    {
        if (fault == DeviceFault::garbage) return noise(seed_);
        uint32_t status = 0;
        if (query_.size() == 4 && query_[0] == 0x04 && query_[1] == 0x00) {
            // Rebuilds a register offset from the last two query bytes. For 04 00 3D 8F, 0x3D -
            // 0x3C gives 0x400 and 0x8F << 2 gives 0x23C, together 0x63C. With external power the
            // reply is then 00 00 00 04, followed by 0xFF for reads past the fourth byte.
            uint32_t r = uint32_t(query_[2] - 0x3C) << 10 | uint32_t(query_[3]) << 2;
            if (r == 0x63C && ext_) status = 0x04;  // bit 2: external power connected
        }
        unsigned i = out_++;
        return i < 4 ? uint8_t(status >> (8 * (3 - i))) : 0xFF;
    }

private:
    const bool& ext_;
    std::vector<uint8_t> query_;
    unsigned out_ = 0;
    uint32_t seed_ = 0xBEEF;
};

}  // namespace

// ---------------------------------------------------------------- Impl

struct Board::Impl {
    // The context the board was built with, used for the image directory, the clock and the test
    // hooks' lock. It is separate from pipes[0], which is null until pipeline 0 is added and again
    // after it is removed.
    PipelineContext& master;
    BoardConfig cfg;
    std::vector<PipelineContext*> pipes = std::vector<PipelineContext*>(2, nullptr);
    // Must stay declared before temp and pm. Members are built in declaration order, and the power
    // monitor samples these readings in its constructor.
    Readings rd;
    TwiBus bus;
    std::unique_ptr<Eeprom> eeproms[3];  // 0xA0, 0xA8, 0xB0
    // The descriptors stay open for the board's lifetime because each EEPROM's write callback uses
    // its own; -1 marks one that was not opened.
    int eeprom_fd[3] = {-1, -1, -1};
    Selector selector;
    TempSensor temp{rd};
    LedController leds;
    PowerMonitor pm{rd};
    // Only binds a reference to the flag declared next, which is not initialised yet at this
    // point, so AdapterPower's constructor must not read it.
    AdapterPower adapter_power{ext_connected};
    bool ext_connected = false;
    Nor nor;
    Jtag jtag;
    Pdi pdi{cfg.pdi};

    // Management processor: its application and its base code, each with a
    // boot loader of its own.
    class ProgramBus;
    class SmpBus;
    std::unique_ptr<TwiDevice> smp_bus;
    class SmpBaseBus;
    std::unique_ptr<TwiDevice> smp_base_bus;
    // True for the boards whose controller sensors are left out of the application's bus list and
    // are read from the base code instead.
    bool base_code_lists() const { return !cfg.message_board && (cfg.board_type == 4 || cfg.board_type == 5); }
    // Shared by reference with the application's bus device. Restarting into the boot loader over
    // the bus therefore also silences the mailbox, through smp_answers().
    SmpMode mode = SmpMode::run;
    DeviceFault smp_fault = DeviceFault::none;
    uint8_t reply_claim = 0;
    unsigned reply_claims_left = 0;
    unsigned read_claims_left = 0;
    uint32_t seed = 0x2468ACE1;
    bool mbox_paused = false;
    // mbox_in holds bytes the driver sent that the processor has not yet taken; mbox_out holds
    // encoded reply bytes waiting for the driver to read.
    std::deque<uint8_t> mbox_in, mbox_out;
    SmpReceiver rx;
    // The limit that command 32 reads and writes. It takes part in the alert check only on message
    // boards; on others the power monitor's register decides.
    uint32_t smp_limit_mw = 25000;
    uint8_t msg_leds[4] = {0, 0, 0, 0};
    std::map<uint8_t, uint32_t> list_cut;  // list item -> answer bytes (test hook)
    std::vector<uint8_t> endurance;
    // A boot loader's flash and state; the programmed pages are kept in the
    // card image under `file`.
    struct BootFlash {
        const char* file;
        // Indexed by page number. A page skipped during programming is an empty vector until
        // flash_image() pads it.
        std::vector<std::vector<uint8_t>> pages;
        uint16_t page = 0;
        bool open = false;  // between commands 21 and 22
        uint8_t status = 0;  // register 2: 0 ready, 1 a refused step
        unsigned naks = 0;  // page writes still to refuse (fault)
    };
    BootFlash app_flash{"smp_app.bin", {}}, base_flash{"smp_base.bin", {}};
    SmpMode base_mode = SmpMode::run;
    unsigned adapter_drops = 0;  // adapter pieces (command 18) still to drop (fault)

    // System monitor, per pipeline.
    uint32_t out_bits[2] = {0, 0};
    uint32_t latched[2] = {0, 0};  // windows left while 1280 bit 24 masked the source
    // Holds back further power records until the driver re-arms the alert or pipeline 0 is reset.
    bool alert_pending = false;

    // Copies the configured start values and loads the fault counters. Several of these can be
    // changed later by test hooks, so cfg holds the initial value, not the present one.
    Impl(PipelineContext& m, const BoardConfig& c) : master(m), cfg(c)
    {
        mode = c.smp_mode;
        smp_limit_mw = c.power_limit_mw;
        jtag.fail_verify(c.fault_jtag_verify);
        pdi.part().stay_busy(c.fault_nvm_busy);
        read_claims_left = c.fault_read_claim;
        app_flash.naks = c.fault_boot_nak;
        base_flash.naks = c.fault_base_nak;
        adapter_drops = c.fault_adapter_drop;
        ext_connected = c.external_power;
        rd.ext_mv = c.external_power ? 12050 : 0;
    }

    // Pipeline 0 receives the power alert; the result may be null and callers must test it.
    PipelineContext* master_pipe() { return pipes[0]; }

    // The programmed pages in order (a missing page reads erased).
    static std::vector<uint8_t> flash_image(const BootFlash& f)
    {
        // Pads each page to 128 bytes so that a page's file offset is its number times 128. With
        // only pages 0 and 2 programmed the result is 384 bytes, the middle 128 of them 0xFF.
        std::vector<uint8_t> out;
        for (const auto& p : f.pages) {
            std::vector<uint8_t> page = p;
            page.resize(128, 0xFF);
            out.insert(out.end(), page.begin(), page.end());
        }
        return out;
    }
    // The processor's flash is part of the card: smp_app.bin (smp_base.bin) in the image.
    void save_flash(const BootFlash& f)
    {
        // Rewrites the whole file at each call. ProgramBus calls it after every committed page, so
        // the file follows an update page by page. If the file cannot be opened, the pages remain
        // in memory only.
        std::vector<uint8_t> img = flash_image(f);
        std::string path = master.image_dir() + "/" + f.file;
        int fd = image_file_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return;
        (void)!::write(fd, img.data(), img.size());
        ::close(fd);
    }

    // The power-cut capacitor holds enough charge to flush the write buffer
    // while its reading is at least this code (the bottom of the window the
    // driver accepts as a healthy capacitor).
    static constexpr uint16_t capacitor_charged_code = 20928;
    // Holds a yes or no derived from the reading: true from code 20928 up. It must be updated
    // whenever the capacitor code changes, as set_code() does.
    std::shared_ptr<PowerCutCapacitor> capacitor;

    // ---- system monitor ----
    uint32_t violated(unsigned p)
    {
        // Works out the set of windows that a pipeline's readings are outside now. Die and
        // capacitor limits come from that pipeline's own registers, so the two pipelines can
        // differ; core and aux limits are fixed. An empty slot yields no bits.
        PipelineContext* ctx = pipes[p];
        if (!ctx) return 0;
        RegisterPage& pg = ctx->registers();
        uint32_t bits = 0;
        uint16_t die = rd.code[0], core = rd.code[1], aux = rd.code[2], cap = rd.code[3];
        if (die < temp_low || die > (pg.stored(r_temp_alarm) & 0xFFFF)) bits |= alarm_temperature;
        if (core < core_low || core > core_high) bits |= alarm_core;
        if (aux < aux_low || aux > aux_high) bits |= alarm_aux;
        // Over-temperature has hysteresis and so needs the previous out_bits. It sets above 51776
        // and holds down to 51124: 51500 on the way up is no alarm, but after a peak of 52000 it
        // still counts as one.
        if (die > over_temp_set || (die >= over_temp_clear && (out_bits[p] & alarm_over_temperature)))
            bits |= alarm_over_temperature;
        if (cap < (pg.stored(r_cap_lower) & 0xFFFF)) bits |= alarm_capacitor_low;
        if (cap > (pg.stored(r_cap_upper) & 0xFFFF)) bits |= alarm_capacitor_high;
        return bits;
    }
    // A value that leaves its window raises 0x5E with the window's bit; one
    // that comes back, or stays outside, raises nothing.
    void evaluate()
    {
        // Posts only newly set bits. If core was already out and aux now leaves too, the record
        // carries the aux bit alone. violated() must run before out_bits is overwritten, because
        // it reads the old over-temperature bit.
        for (unsigned p = 0; p < 2; p++) {
            if (!pipes[p]) continue;
            uint32_t now = violated(p);
            uint32_t fresh = now & ~out_bits[p];
            out_bits[p] = now;
            if (!fresh) continue;
            // A masked event is remembered rather than lost. The bit stays latched even if the
            // reading returns to its window before the driver unmasks the source.
            if (pipes[p]->registers().stored(r_int_mask) & mask_alarm_source)
                latched[p] |= fresh;  // raised once the driver unmasks the source
            else
                pipes[p]->post_record(rec_alarm | fresh);
        }
        evaluate_power();
    }
    // Message boards multiply the raw readings (12050 mV * 1100 mA gives 13255 mW). Other boards
    // see what the monitor chip calculates, which is 0 until its calibration is written.
    uint32_t power_mw() const { return cfg.message_board ? rd.v12_mv * rd.i12_ma / 1000 : pm.power_mw(); }
    uint32_t limit_mw() const
    {
        // Without a monitor the limit is the largest value, so evaluate_power() can never find
        // power above it.
        if (!cfg.power_monitor) return UINT32_MAX;
        return cfg.message_board ? smp_limit_mw : pm.limit_mw();
    }
    void evaluate_power()
    {
        // Raises at most one alert until it is re-armed, and only while bit 0 of the enable
        // register is set. Power equal to the limit raises nothing. Callers run this after any
        // change to load, limit or enable, as nothing polls it.
        PipelineContext* m = master_pipe();
        if (!m || alert_pending || !(m->registers().stored(r_alert_enable) & 1)) return;
        if (power_mw() <= limit_mw()) return;
        alert_pending = true;
        m->post_record(rec_power_alert);
    }
    // The single path for changing a sensor code: it stores the value, widens the highest and
    // lowest marks, updates the capacitor state and then checks the windows. Writing rd.code
    // directly would skip the alarms.
    void set_code(Reading r, uint16_t v)
    {
        rd.code[unsigned(r)] = v;
        if (r == Reading::die) rd.die_highest = std::max(rd.die_highest, v);
        if (r == Reading::core) rd.core_lo = std::min(rd.core_lo, v), rd.core_hi = std::max(rd.core_hi, v);
        if (r == Reading::aux) rd.aux_lo = std::min(rd.aux_lo, v), rd.aux_hi = std::max(rd.aux_hi, v);
        if (r == Reading::capacitor) capacitor->set(v >= capacitor_charged_code);
        evaluate();
    }

    // ---- node tree ----
    struct Node {
        // The path from the root of the tree: the adapter is {1}, and the controller, on the
        // adapter's link 1, is {1, 1}. deliver() compares it with a frame's destination.
        std::vector<uint8_t> addr;
        uint8_t kind;
        uint8_t device_code;
        uint32_t flags;
        // Null until open_media() sets it; command 7 then answers with a byte count of 0.
        Eeprom* eeprom;
        uint8_t nand_mask;
    };
    Node adapter_node{{1}, 2, 0x21, 0, nullptr, 0};
    Node ctrl_node{{1, 1}, 0, 0x10, 0, nullptr, 0};
    // The adapter microcontroller, programmed by the controller node on
    // behalf of the host (commands 18 and 19).
    Xmega adapter_mcu;
    // Set by operation 1 and cleared by operation 3 of command 19. adapter_write() refuses data
    // outside that span.
    bool adapter_programming = false;

    // Command 19 {operation, value}: fuses, chip erase, begin, user signature erase, finish.
    bool adapter_command(uint32_t off, const uint8_t* d, uint8_t n)
    {
        // False makes command() drop the request, so the host gets no reply instead of an error
        // code. An operation needs exactly two data bytes and the offset that belongs to it.
        if (n != 2) return false;
        Xmega& x = adapter_mcu;
        switch (d[0]) {
        case 0:
            if (off < Xmega::fuse_base || off >= Xmega::fuse_base + Xmega::fuse_count) return false;
            x.fuses_[off - Xmega::fuse_base] = d[1];
            return true;
        case 2:
            if (off != 0) return false;
            // The chip erase clears both flash sections and fuse 7, but keeps the user signature
            // and the other fuses; the signature has its own erase below.
            std::fill(x.app.begin(), x.app.end(), 0xFF);
            std::fill(x.boot.begin(), x.boot.end(), 0xFF);
            x.fuses_[7] = 0xFF;
            return true;
        case 1:
            if (off != 0) return false;
            adapter_programming = true;
            return true;
        case 4:
            if (off != Xmega::usig_base || d[1] != 0x18) return false;
            std::fill(x.usig.begin(), x.usig.end(), 0xFF);
            return true;
        case 3:
            if (off != 0) return false;
            // Finishing is the step that writes adapter_mcu.bin. Everything before it lives in
            // memory only.
            adapter_programming = false;
            save_adapter_mcu();
            return true;
        default: return false;
        }
    }
    // Command 18: 64-byte pieces into the adapter's flash, boot section or user signature.
    bool adapter_write(uint32_t off, const uint8_t* d, uint8_t n)
    {
        Xmega& x = adapter_mcu;
        // Refuses pieces that are empty, over 64 bytes, sent outside programming or aimed at a
        // locked part. These checks come before the drop counter, so a refused piece does not use
        // up an injected fault.
        if (!adapter_programming || n == 0 || n > 64 || x.locked()) return false;
        if (adapter_drops > 0) {
            adapter_drops--;
            return false;  // lost on the way: not acknowledged, nothing written
        }
        // Copies a piece only if it lies wholly inside one memory. The off < base test must come
        // first, since the unsigned off - base would otherwise wrap.
        auto put = [&](std::vector<uint8_t>& mem, uint32_t base) {
            if (off < base || off - base + n > mem.size()) return false;
            std::copy(d, d + n, mem.begin() + (off - base));
            return true;
        };
        // Tries the three regions in turn. A piece that matches none, or crosses the end of one,
        // writes nothing and returns false.
        return put(x.app, Xmega::app_base) || put(x.boot, Xmega::boot_base) || put(x.usig, Xmega::usig_base);
    }
    void save_adapter_mcu()
    {
        // The file is the flash, boot section, user signature and fuses laid end to end without a
        // header, so the order and sizes here are its format.
        std::vector<uint8_t> img = adapter_mcu.app;
        img.insert(img.end(), adapter_mcu.boot.begin(), adapter_mcu.boot.end());
        img.insert(img.end(), adapter_mcu.usig.begin(), adapter_mcu.usig.end());
        img.insert(img.end(), adapter_mcu.fuses_, adapter_mcu.fuses_ + Xmega::fuse_count);
        std::string path = master.image_dir() + "/adapter_mcu.bin";
        int fd = image_file_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return;
        (void)!::write(fd, img.data(), img.size());
        ::close(fd);
    }

    // False in boot mode as well as under the silent fault. Garbage still counts as answering,
    // because to_host() spoils those replies itself.
    bool smp_answers() const { return mode == SmpMode::run && smp_fault != DeviceFault::silent; }

    // Sends a frame to the driver, applying the injected faults. The false byte counts go in
    // before smp_encode(), so they arrive in a properly encoded frame, whereas the garbage fault
    // replaces the encoded bytes, framing included.
    void to_host(SmpFrame f)
    {
        if ((f.flags & 1) && f.payload.size() >= 8 && reply_claims_left) {
            f.payload[2] = reply_claim;
            // Counts only replies to port 6 that carry data and are not identify replies (command
            // 0). Because this is an else branch, a reply that took the first fault does not use
            // up this one.
            reply_claims_left--;
        } else if ((f.flags & 1) && f.dport == 6 && f.payload.size() > 8 && f.payload[0] != 0 && read_claims_left) {
            f.payload[2] = 200;  // a read reply claiming more than any reply holds
            read_claims_left--;
        }
        std::vector<uint8_t> wire = smp_encode(f);
        if (smp_fault == DeviceFault::garbage)
            for (uint8_t& b : wire) b = noise(seed);
        // Bytes beyond the queue limit are lost, so a driver that stops reading can find the last
        // frame cut short.
        for (uint8_t b : wire)
            if (mbox_out.size() < mbox_queue_limit) mbox_out.push_back(b);
    }

    // Builds the node's fixed-size record afresh on each request. Multi-byte values are stored low
    // byte first, and the host reads the record in windows through read_item().
    std::vector<uint8_t> descriptor(const Node& n)
    {
        std::vector<uint8_t> d(card::smp_desc_bytes, 0);
        d[card::smp_desc_node] = uint8_t(n.addr.size());
        d[card::smp_desc_kind] = n.kind;
        d[card::smp_desc_device] = n.device_code;
        d[card::smp_desc_subnodes] = 1;
        d[card::smp_desc_subnode_mask] = 0;
        d[card::smp_desc_nand_mask] = n.nand_mask;
        for (int i = 0; i < 4; i++) d[card::smp_desc_flags + i] = uint8_t(n.flags >> (8 * i));
        for (int i = 0; i < 4; i++) {
            d[card::smp_desc_boot_version + i] = uint8_t(cfg.smp_boot_version >> (8 * i));
            d[card::smp_desc_app_version + i] = uint8_t(cfg.smp_app_version >> (8 * i));
        }
        // Limits: degrees C (warning, throttle, shutdown, maximum), then watts.
        const uint8_t limits[8] = {75, 85, 95, 105, 25, 25, 75, 75};
        std::memcpy(&d[card::smp_desc_limits], limits, 8);
        return d;
    }
    // A list entry is five bytes, an id and a value with its low byte first. The hosts' byte
    // counts and list cuts are in bytes, not entries.
    static void entry(std::vector<uint8_t>& v, uint8_t id, uint32_t value)
    {
        v.push_back(id);
        put32(v, value);
    }
    // The adapter lists one sensor (5 bytes); the controller lists three NAND sensors and the
    // junction (20 bytes). Values are tenths of a degree, and a negative one is sent in two's
    // complement.
    std::vector<uint8_t> temperatures(const Node& n)
    {
        std::vector<uint8_t> v;
        if (&n == &adapter_node) {
            entry(v, 0x80, uint32_t(rd.board_dc));
        } else {
            for (int i = 0; i < 3; i++) entry(v, uint8_t(0x89 + i), uint32_t(rd.nand_dc[i]));
            // Code to tenths of a degree: 40700 * 503975 / 65536 is 312984 millikelvin; less
            // 273150 that is 39834, and divided by 100 it is 398, or 39.8 C. The product needs 64
            // bits.
            int32_t j = (int32_t(uint64_t(rd.code[0]) * 503975u / 65536u) - 273150) / 100;
            entry(v, 0x8C, uint32_t(j));
        }
        return v;
    }
    // Five entries, 25 bytes. The 12 V and external values follow the readings; entries 19 and 20
    // are constants.
    std::vector<uint8_t> powers()
    {
        std::vector<uint8_t> v;
        entry(v, 29, rd.v12_mv);
        entry(v, 30, rd.i12_ma);
        entry(v, 31, rd.ext_mv);
        entry(v, 19, 3300);  // 3.3V rail
        entry(v, 20, 650);
        return v;
    }

    // One request at a node: the reply payload, or nothing (dropped).
    std::optional<std::vector<uint8_t>> command(Node& n, const SmpFrame& f, uint8_t in_link, bool& no_address)
    {
        // The request has an 8-byte header: command, flags (bit 0 is write), byte count, one byte
        // echoed untouched, and a 32-bit offset with its low byte first. The reply starts with a
        // copy of that header. Returning nothing means the host hears no answer, which is how a
        // refusal looks to it.
        const auto& p = f.payload;
        if (p.size() < 8) return std::nullopt;
        uint8_t cmd = p[0], want = p[2];
        bool write = p[1] & 1;
        // Guarantees that a write really carries want bytes, so the cases below can index data up
        // to want without testing again.
        if (write && p.size() < 8u + want) return std::nullopt;
        uint32_t off = uint32_t(p[4] | p[5] << 8 | p[6] << 16 | uint32_t(p[7]) << 24);
        std::vector<uint8_t> r(p.begin(), p.begin() + 8);
        r[1] |= 1;
        // Answers a window of an item: at most 64 bytes, at most what was asked, and no more than
        // remains. A 25-byte list read at offset 20 with want 64 returns 5 bytes and says 5 in the
        // count, so a host can step through a longer item.
        auto read_item = [&](const std::vector<uint8_t>& item) {
            uint32_t n_ = 0;
            if (off < item.size()) n_ = std::min<uint32_t>({uint32_t(item.size()) - off, want, 64});
            r[2] = uint8_t(n_);
            r.insert(r.end(), item.begin() + off, item.begin() + off + n_);
            return r;
        };
        // The reply to a write is the bare header with a count of 0.
        auto ack = [&]() {
            r[2] = 0;
            return r;
        };
        // Applies set_list_cut() to the power, temperature and fan lists, looked up by command
        // number. It only shortens; a cut longer than the list has no effect.
        auto cut = [&](std::vector<uint8_t> list) {
            auto it = list_cut.find(cmd);
            if (it != list_cut.end() && it->second < list.size()) list.resize(it->second);
            return list;
        };
        const uint8_t* data = p.data() + 8;
        switch (cmd) {
        case 0: {  // identify
            if (write) return std::nullopt;
            // Clears the count and offset before the reply is built. For the controller {1, 1} the
            // count is 4 and the data is 3, 1, 1 and the link the request came in on.
            std::fill(r.begin() + 2, r.end(), 0);
            if (n.addr.empty()) {
                no_address = true;
                return r;
            }
            r[2] = uint8_t(n.addr.size() + 2);
            r.push_back(uint8_t(n.addr.size() + 1));
            r.insert(r.end(), n.addr.begin(), n.addr.end());
            r.push_back(in_link);
            return r;
        }
        case card::smp_cmd_descriptor: return write ? std::nullopt : std::optional(read_item(descriptor(n)));
        case 3: {
            std::vector<uint8_t> kids{card::smp_host_link, 0};
            return write ? std::nullopt : std::optional(read_item(kids));
        }
        case 5: return ack();
        case 7: {
            // The top byte of the offset selects a device and the low 24 bits the address in it.
            // Only device 0 exists; for others even a write is answered, with a count of 0.
            uint32_t dev = off >> 24, at = off & 0xFFFFFF;
            if (dev != 0 || !n.eeprom) {
                r[2] = 0;
                return r;
            }
            if (!write) {
                off = at;
                return read_item(n.eeprom->bytes());
            }
            // Bytes past the end of the block are skipped without an error, and the write is still
            // acknowledged.
            for (uint32_t i = 0; i < want && at + i < mid_block_bytes; i++) n.eeprom->poke(at + i, data[i]);
            return ack();
        }
        // The list and power commands depend on the flags that the descriptor also reports, so a
        // node drops requests for what it does not claim to have.
        case 8:
            if (!(n.flags & card::smp_flag_power_list) || write) return std::nullopt;
            return read_item(cut(powers()));
        case 9:
            if (!(n.flags & card::smp_flag_temp_list) || write) return std::nullopt;
            return read_item(cut(temperatures(n)));
        case 10:
            if (!(n.flags & card::smp_flag_led_node) || !write) return std::nullopt;
            // The offset names the LED as a single bit: 1, 2 and 4 are LEDs 0 to 2. Any other
            // offset changes nothing but is acknowledged.
            for (unsigned led = 0; led < 3; led++)
                if (off == (1u << led) && want >= 1) msg_leds[led] = data[0] & 3;
            return ack();
        case 32: {
            if (!(n.flags & card::smp_flag_power_node)) return std::nullopt;
            if (write) {
                // A write with fewer than four bytes keeps the old limit. The check that follows
                // matters because a lowered limit can fall below the present power.
                if (want >= 4)
                    smp_limit_mw = uint32_t(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24);
                evaluate_power();
                return ack();
            }
            std::vector<uint8_t> v;
            // A read returns two words, the limit and a value 100 mW below it: 25000 and 24900 by
            // default.
            put32(v, smp_limit_mw);
            put32(v, smp_limit_mw - 100);
            return read_item(v);
        }
        case 34: {
            if (!(n.flags & card::smp_flag_fan_list) || write) return std::nullopt;
            std::vector<uint8_t> v;
            entry(v, 0, rd.fan_rpm);
            return read_item(cut(v));
        }
        case 18:
            // The adapter is programmed through the controller node alone. A refused or dropped
            // piece yields no reply, so the host has to treat silence as a failed write.
            if (&n != &ctrl_node || !write || !adapter_write(off, data, want)) return std::nullopt;
            return ack();
        case 19:
            if (&n != &ctrl_node || !write || !adapter_command(off, data, want)) return std::nullopt;
            return ack();
        case 43:
            if (!(n.flags & card::smp_flag_endurance) || !write) return std::nullopt;
            endurance.assign(data, data + want);
            return ack();
        default: return std::nullopt;
        }
    }

    // Routes a frame from `at` (arrived on link `in_link`) until it is served,
    // leaves towards the host or is dropped.
    void deliver(Node* at, SmpFrame f, uint8_t in_link)
    {
        // Four passes are just enough for a host request to the adapter: the controller hands it
        // up, the adapter serves it, the adapter routes the reply down, and the controller sends
        // it out. The bound also ends a frame that would otherwise circulate.
        for (int hops = 0; hops < 4; hops++) {
            uint8_t link = 0;
            SmpRoute route = smp_route(at->addr, f.dst, &link);
            if (route == SmpRoute::parent) {
                if (at != &ctrl_node) return;  // the adapter is the root
                // The controller hangs on the adapter's link 1, so that is the arrival link
                // reported by identify; the child branch below tests the same number.
                at = &adapter_node;
                in_link = 1;
                continue;
            }
            if (route == SmpRoute::child) {
                if (at == &adapter_node && link == 1) {
                    at = &ctrl_node;
                    in_link = 0;
                    continue;
                }
                if (at == &ctrl_node && link == card::smp_host_link) to_host(f);
                return;
            }
            // Ignoring frames marked as replies keeps a node from answering an answer, including
            // one that routes back to the node that made it.
            if (f.dport != 3 || (f.flags & 1)) return;  // only requests to the command port
            bool no_address = false;
            auto reply = command(*at, f, in_link, no_address);
            if (!reply) return;
            SmpFrame out;
            // The reply swaps addresses and ports. Flag bit 0 marks it as a reply, and bit 1 is
            // added when the node has no address.
            out.dst = f.src;
            out.src = at->addr;
            out.flags = uint8_t(1 | (no_address ? 2 : 0));
            out.sport = f.dport;
            out.dport = f.sport;
            out.payload = *reply;
            // [0] is the node at the other end of the link the request came on.
            if (f.src.size() == 1 && f.src[0] == 0) {
                // Such a sender has no routable address, so its reply goes straight back, and only
                // when the request reached the controller over the host link. In other cases it is
                // dropped.
                if (at == &ctrl_node && in_link == card::smp_host_link) to_host(out);
                return;
            }
            // The reply takes the request's place and is routed by the same loop, starting from
            // the node that served it.
            f = std::move(out);
            in_link = 0;
        }
    }

    // Bytes that arrive while the processor does not answer are discarded, though they still leave
    // the FIFO. A frame is delivered within the call that feeds its last byte.
    void mailbox_byte(uint8_t b)
    {
        if (!smp_answers()) return;  // nobody reads the mailbox
        if (auto f = rx.feed(b)) deliver(&ctrl_node, std::move(*f), card::smp_host_link);
    }
    // The processor takes the transmit FIFO's bytes one per mailbox_byte_us
    // of device time (all at once without a byte time); an idle or paused
    // processor banks no time.
    uint64_t mbox_taken_ns = 0;
    // Gives the byte count at which the FIFO is full and further writes are lost.
    size_t mbox_depth() const { return cfg.mailbox_fifo ? cfg.mailbox_fifo : mbox_queue_limit; }
    void pump_mailbox()
    {
        // With a byte time of 100 us, mbox_taken_ns at 0, the clock at 250 us and three bytes
        // waiting, two are taken and the mark moves to 200 us. The third is due at 300 us. Time
        // advances only when a register access calls this.
        const uint64_t per = uint64_t(cfg.mailbox_byte_us) * 1000;
        const uint64_t now = per ? master.now_ns() : 0;
        while (!mbox_paused && !mbox_in.empty()) {
            if (per) {
                // Returns without moving the mark to now, so the part of a byte time that has
                // already passed counts towards the next byte.
                if (now < mbox_taken_ns + per) return;
                mbox_taken_ns += per;
            }
            uint8_t b = mbox_in.front();
            mbox_in.pop_front();
            mailbox_byte(b);
        }
        mbox_taken_ns = now;
    }
};

// A program of the management processor on the bus with its boot loader:
// the application (0x88, boot loader 0x8A) or its base code (0x8C, 0x8E).
// Command 0xF0 with 0 restarts the program into its boot loader; both boot
// loaders take pages alike.
class Board::Impl::ProgramBus : public RegDevice {
public:
    // Keeps references to the mode and flash held in Impl. The mailbox, test hooks and bus
    // therefore see one state, and Impl must outlive this device.
    ProgramBus(Board::Impl& b, uint8_t run_addr, uint8_t boot_addr, SmpMode& mode, BootFlash& flash)
        : RegDevice(run_addr), b_(b), boot_addr_(boot_addr), mode_(mode), flash_(flash)
    {}

protected:
    virtual uint8_t run_read(uint8_t reg, unsigned i) = 0;
    // Only one of the two addresses answers at a time. After a mode switch the driver has to
    // continue at the other one.
    bool answers_as(uint8_t a) const { return a == (mode_ == SmpMode::run ? addr_ : boot_addr_); }
    uint8_t reg_read(uint8_t reg, unsigned i) override
    {
        // In run mode the register map belongs to the derived class; the map below is the boot
        // loader's and is the same for both programs.
        if (mode_ == SmpMode::run) return run_read(reg, i);
        switch (reg) {
        case 2: return flash_.status;
        // Sends the top three bytes of the version, highest first. The lowest byte is not reported
        // here.
        case 16: return i < 3 ? uint8_t(b_.cfg.smp_boot_version >> (24 - 8 * i)) : 0;
        case 17: return i == 0 ? uint8_t(page_bytes) : i == 1 ? uint8_t(page_bytes >> 8) : 0;
        case 26: return 0;
        default: return 0xFF;
        }
    }
    bool reg_write(uint8_t reg, unsigned index, uint8_t) override
    {
        // The page-data fault refuses a page's first byte; the transfer is lost.
        if (mode_ == SmpMode::boot && reg == 19 && index == 0 && flash_.naks > 0) {
            flash_.naks--;
            refused_ = true;
            return false;
        }
        return true;
    }
    void transaction_done(uint8_t reg, const std::vector<uint8_t>& d) override
    {
        // Taken and cleared before anything else, so a refusal affects this transfer alone,
        // whatever mode or register follows.
        bool refused = refused_;
        refused_ = false;
        if (mode_ == SmpMode::run) {
            if (reg == 0xF0 && d.size() == 1 && d[0] == 0) mode_ = SmpMode::boot;
            return;
        }
        // The boot loader takes pages only while programming is open, a page
        // number in its flash, and exactly one page of data; anything else is
        // a refused step (status 1) that the next open clears.
        switch (reg) {
        // Selects the page for the next commit. A bad number keeps the old page and sets status 1.
        // Data loaded earlier is invalidated in either case, so the page number has to be sent
        // before its data.
        case 18:
            if (d.size() == 2 && unsigned(d[0] << 8 | d[1]) < max_pages)
                flash_.page = uint16_t(d[0] << 8 | d[1]);
            else
                flash_.status = 1;
            page_valid_ = false;
            break;
        case 19:
            page_ = d;
            // A transfer refused by the injected fault leaves the status unchanged here. The
            // failure shows at command 20, which finds no valid page and sets status 1.
            page_valid_ = !refused && d.size() == page_bytes;
            if (!page_valid_ && !refused) flash_.status = 1;
            break;
        case 20:
            // Commits the loaded page. It needs an open session, valid data and the single byte 1.
            if (!flash_.open || !page_valid_ || d.size() != 1 || d[0] != 1) {
                flash_.status = 1;
                break;
            }
            // Grows the table up to this page. Pages passed over stay empty and are later written
            // out as 0xFF.
            if (flash_.pages.size() <= flash_.page) flash_.pages.resize(flash_.page + 1u);
            flash_.pages[flash_.page] = page_;
            // Each commit uses up its data, so repeating command 20 without new data is a refused
            // step.
            page_valid_ = false;
            b_.save_flash(flash_);
            break;
        case 21:
            // Opening drops all pages held in memory, so an update must send the complete program.
            // The saved file keeps its old contents until the first page is committed.
            flash_.open = true;
            flash_.status = 0;
            flash_.pages.clear();
            break;
        case 22: flash_.open = false; break;
        // Starts the program again: programming closes, and the device returns to its run address.
        case 25:
            flash_.open = false;
            mode_ = SmpMode::run;
            break;
        default: break;
        }
    }

    static constexpr uint16_t page_bytes = 128;
    static constexpr unsigned max_pages = 512;  // 64 KiB of flash
    Board::Impl& b_;

private:
    uint8_t boot_addr_;
    SmpMode& mode_;
    BootFlash& flash_;
    std::vector<uint8_t> page_;
    bool page_valid_ = false, refused_ = false;
};

// The application: run mode at 0x88, boot loader at 0x8A.
class Board::Impl::SmpBus final : public ProgramBus {
public:
    explicit SmpBus(Board::Impl& b) : ProgramBus(b, 0x88, 0x8A, b.mode, b.app_flash) {}
    // The silent fault hides the application in both modes, its boot loader address included.
    bool answers(uint8_t a) const override { return b_.smp_fault != DeviceFault::silent && answers_as(a); }
    // Overrides the register read so that garbage replaces the data in run and boot mode alike;
    // otherwise each byte advances the position in the register.
    uint8_t read() override
    {
        if (b_.smp_fault == DeviceFault::garbage) return noise(b_.seed);
        return reg_read(ptr_, index_++);
    }

protected:
    // A read past the end of a list gives 0xFF, as an idle bus would.
    static uint8_t byte_of(const std::vector<uint8_t>& v, unsigned i) { return i < v.size() ? v[i] : 0xFF; }
    uint8_t run_read(uint8_t reg, unsigned i) override
    {
        const BoardConfig& c = b_.cfg;
        switch (reg) {
        case 1:
        case 2:
        // Registers 1 to 3 give the top three version bytes, highest first: register 1 shifts by
        // 24, 2 by 16 and 3 by 8.
        case 3: return uint8_t(c.smp_app_version >> (24 - 8 * (reg - 1)));
        case 4: return 0;  // position 0; no update needed by either image
        // Registers 0x10 and 0x12 give the byte counts of the lists at 0x11 and 0x13. With all
        // sensors listed the temperature count is 5 + 20 = 25; when the base code lists the
        // controller's, it is 5.
        case 0x10: return i == 0 ? uint8_t(bus_temperatures().size()) : 0;
        case 0x11: return byte_of(bus_temperatures(), i);
        case 0x12: return i == 0 ? uint8_t(b_.powers().size()) : 0;
        case 0x13: return byte_of(b_.powers(), i);
        default: return 0;
        }
    }

private:
    // Adapters of types 4 and 5 keep the controller's sensors (NAND and
    // junction) with the base code at 0x8C; the others list every sensor here.
    std::vector<uint8_t> bus_temperatures()
    {
        auto t = b_.temperatures(b_.adapter_node);
        if (!b_.base_code_lists()) {
            auto u = b_.temperatures(b_.ctrl_node);
            t.insert(t.end(), u.begin(), u.end());
        }
        return t;
    }
};

// The base code at 0x8C (boot loader 0x8E), heard while the application
// runs. On adapters of types 4 and 5 it lists the controller's temperatures
// (registers 0x10/0x11); it measures no power (0x12 reads a byte count of 0).
class Board::Impl::SmpBaseBus final : public ProgramBus {
public:
    explicit SmpBaseBus(Board::Impl& b) : ProgramBus(b, 0x8C, 0x8E, b.base_mode, b.base_flash) {}
    bool answers(uint8_t a) const override
    {
        // Depends on the application's mode as well as its own, so the base code drops off the bus
        // while the application is being programmed.
        return b_.smp_fault != DeviceFault::silent && b_.mode == SmpMode::run && answers_as(a);
    }

protected:
    uint8_t run_read(uint8_t reg, unsigned i) override
    {
        switch (reg) {
        // The controller's four entries make 20 bytes, the same list that the application adds to
        // its own on the other boards.
        case 0x10: return i == 0 ? uint8_t(b_.temperatures(b_.ctrl_node).size()) : 0;
        case 0x11: {
            auto t = b_.temperatures(b_.ctrl_node);
            return i < t.size() ? t[i] : 0xFF;
        }
        default: return 0;
        }
    }
};

// ---------------------------------------------------------------- Board

Board::Board(PipelineContext& master, const BoardConfig& cfg) : impl_(std::make_unique<Impl>(master, cfg))
{
    // Bus devices are created here rather than as Impl members because they need references into a
    // finished Impl. The EEPROMs are still absent, so open_media() must follow before the board is
    // used.
    Impl& b = *impl_;
    b.capacitor = power_cut_capacitor(master);
    // Sets the state from the initial reading; after this it changes only in set_code().
    b.capacitor->set(b.rd.code[3] >= Impl::capacitor_charged_code);
    b.smp_bus = std::make_unique<Impl::SmpBus>(b);
    b.bus.attach(&b.selector);
    b.bus.attach(&b.temp);
    b.bus.attach(&b.leds);
    b.bus.attach(b.smp_bus.get());
    b.smp_base_bus = std::make_unique<Impl::SmpBaseBus>(b);
    b.bus.attach(b.smp_base_bus.get());
    // A message board has no monitor chip on the bus; its limit is handled by command 32 at the
    // adapter node instead.
    if (!cfg.message_board && cfg.power_monitor) b.bus.attach(&b.pm);
    if (cfg.adapter_power_device) b.bus.attach(&b.adapter_power);
    // Capturing b by reference works because Impl is on the heap and also owns pm, so it lives as
    // long as the callback.
    b.pm.on_limit = [&b] { b.evaluate_power(); };
    // Without a power monitor the adapter is no power node (no limit, no alert).
    b.adapter_node.flags = card::smp_flag_power_list | card::smp_flag_temp_list | card::smp_flag_fan_list |
                           card::smp_flag_endurance | (cfg.power_monitor ? card::smp_flag_power_node : 0);
    b.ctrl_node.flags = card::smp_flag_temp_list | card::smp_flag_led_node;
}

Board::~Board()
{
    for (int fd : impl_->eeprom_fd)
        if (fd >= 0) ::close(fd);
}

bool Board::open_media(std::string& error)
{
    // Opens the three EEPROM files and the NOR flash, creating EEPROM files that do not exist.
    // False means error has been set, and attach() then gives the board up.
    Impl& b = *impl_;
    static const uint8_t bases[3] = {0xA0, 0xA8, 0xB0};
    for (int i = 0; i < 3; i++) {
        char name[32];
        // Gives names such as eeprom_a0.bin, which must match those that manufacture() and
        // configured_pipelines() use.
        std::snprintf(name, sizeof name, "/eeprom_%02x.bin", bases[i]);
        std::string path = b.master.image_dir() + name;
        int fd = image_file_open(path, O_RDWR | O_CREAT, 0600);
        std::vector<uint8_t> bytes(mid_block_bytes, 0xFF);
        if (fd < 0) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
        // A failed read counts as zero bytes, so the device starts erased instead of failing to
        // open.
        if (n < 0) n = 0;
        std::fill(bytes.begin() + n, bytes.end(), 0xFF);  // a short file reads as erased
        // Recorded before the later steps that can fail, so the destructor closes it in any case.
        b.eeprom_fd[i] = fd;
        // Each changed byte is written through to the same offset of the file, so the image
        // follows the device without a separate save.
        b.eeproms[i] = std::make_unique<Eeprom>(
            bases[i], bytes, [fd](uint32_t off, uint8_t v) { (void)!::pwrite(fd, &v, 1, off_t(off)); });
        // The card's clock and write_ns give the part a write time in device time, scaled here
        // from microseconds to nanoseconds.
        b.eeproms[i]->now = [&b] { return b.master.now_ns(); };
        b.eeproms[i]->write_ns = uint64_t(b.cfg.eeprom_write_us) * 1000;
        b.bus.attach(b.eeproms[i].get());
    }
    // The controller node exposes the 0xA0 part and the adapter node the 0xA8 part through command
    // 7. These pointers are borrowed from eeproms.
    b.ctrl_node.eeprom = b.eeproms[0].get();
    b.adapter_node.eeprom = b.eeproms[1].get();
    // The node's NAND-present mask is the module mask its MID declares.
    for (const MidSectionData& s : mid_parse(b.eeproms[0]->bytes()))
        if (s.type == mid_nand) b.ctrl_node.nand_mask = uint8_t(s.number(15));
    if (!b.nor.open(b.master.image_dir(), b.cfg.nor_device, error)) return false;
    b.nor.set_erase_fault(b.cfg.fault_nor_erase);
    return true;
}

void Board::add_pipeline(PipelineContext& ctx)
{
    // Connects one pipeline's register page to the shared board. Indexes above 1 are ignored. The
    // handlers capture Impl by reference, so the board must outlive their use.
    Impl& b = *impl_;
    unsigned p = ctx.pipeline_index();
    if (p >= 2) return;
    // Must come before violated(), which looks the context up in this table.
    b.pipes[p] = &ctx;
    RegisterPage& pg = ctx.registers();
    // The low half of this word is the die limit: (85 * 1024000 + 279705600) / 503975 is 727, and
    // shifted left by 6 that is 46528, which violated() compares with the die code.
    pg.store(r_temp_alarm, temp_alarm_power_on);
    // The capacitor window starts fully open, 0 to 0xFFFF, so it raises nothing until the driver
    // programs limits.
    pg.store(r_cap_upper, 0xFFFF);
    pg.store(r_cap_lower, 0);
    // Records what is already outside as the starting point, so only later changes raise alarms.
    // It has to follow the three stores above, which supply the limits.
    b.out_bits[p] = b.violated(p);

    auto ro = [&pg](uint32_t reg, std::function<uint32_t(uint32_t)> fn) {
        pg.claim(reg, reg, {nullptr, std::move(fn)});
    };
    auto wo = [&pg](uint32_t reg, std::function<void(uint32_t, uint32_t, WriteOrigin)> fn) {
        pg.claim(reg, reg, {std::move(fn), nullptr});
    };
    Readings& rd = b.rd;
    // The present code is in the low half and the highest seen in the high half: 40700 in both
    // reads as 0x9EFC9EFC.
    ro(r_die, [&rd](uint32_t) { return uint32_t(rd.code[0]) | uint32_t(rd.die_highest) << 16; });
    ro(r_core, [&rd](uint32_t) { return uint32_t(rd.code[1]); });
    ro(r_aux, [&rd](uint32_t) { return uint32_t(rd.code[2]); });
    ro(r_cap, [&rd](uint32_t) { return uint32_t(rd.code[3]); });
    // The lowest code takes bits 0 to 15 in full. The highest keeps only its top ten bits, in bits
    // 22 to 31: 21845 becomes 341.
    ro(r_core_ext, [&rd](uint32_t) { return uint32_t(rd.core_lo) | uint32_t(rd.core_hi >> 6) << 22; });
    ro(r_aux_ext, [&rd](uint32_t) { return uint32_t(rd.aux_lo) | uint32_t(rd.aux_hi >> 6) << 22; });
    for (uint32_t r : {r_temp_alarm, r_cap_upper, r_cap_lower})
        wo(r, [&b](uint32_t, uint32_t, WriteOrigin) { b.evaluate(); });
    // A window left while the alarm source was masked stays latched until
    // the driver unmasks it.
    wo(r_int_mask, [&b, &ctx, p](uint32_t, uint32_t v, WriteOrigin) {
        // Unmasking delivers the latched windows as one record and then clears them, so each
        // masked event is reported once. Writes that keep the bit set leave the latch alone.
        if (!(v & mask_alarm_source) && b.latched[p]) {
            ctx.post_record(rec_alarm | b.latched[p]);
            b.latched[p] = 0;
        }
    });
    ImageSection pci = ctx.image_section("pci");
    // Read once when the pipeline is added; the handler captures the numbers, not the section,
    // which ends with this function.
    uint32_t speed = uint32_t(std::strtoul(pci.count("link_speed") ? pci["link_speed"].c_str() : "3", nullptr, 0));
    uint32_t width = uint32_t(std::strtoul(pci.count("link_width") ? pci["link_width"].c_str() : "8", nullptr, 0));
    // Speed is in bits 0 to 3 and width in bits 4 to 9, so the defaults 3 and 8 give 0x83.
    // set_link_status() can affect only the bits above these.
    ro(r_link, [&rd, speed, width](uint32_t) { return (speed & 15) | (width & 63) << 4 | (rd.link_bits & ~0x3FFu); });
    ro(r_status, [&b, &pg](uint32_t) {
        // Bits 3 and 14 are computed at each read, overriding the stored ones; the others come
        // from the page as stored.
        uint32_t v = pg.stored(r_status) & ~(status_power_good | status_power_alert);
        return v | (b.rd.power_good ? status_power_good : 0) | (b.alert_pending ? status_power_alert : 0);
    });
    // Enabling the alert while power is already over the limit has to raise it now, since no
    // reading may change afterwards.
    wo(r_alert_enable, [&b](uint32_t, uint32_t, WriteOrigin) { b.evaluate_power(); });
    wo(r_alert_rearm, [&b, p](uint32_t, uint32_t v, WriteOrigin) {
        // Only pipeline 0 can re-arm, matching where the record is posted. Checking again at once
        // means that a lasting overload raises a new alert for each re-arm.
        if (p == 0 && (v & 1)) {
            b.alert_pending = false;
            b.evaluate_power();
        }
    });
    // Power-cut flush controls (3088, 3092) are stored; the NAND side reads 3088.
    pg.claim(r_jtag_first, r_jtag_last,
             {[&b](uint32_t r, uint32_t v, WriteOrigin) { b.jtag.write_reg(r, v); },
              [&b](uint32_t r) { return b.jtag.read_reg(r); }});
    pg.claim(r_pdi_control, r_pdi_data,
             {[&b](uint32_t r, uint32_t v, WriteOrigin) { b.pdi.write_reg(r, v); },
              [&b](uint32_t r) { return b.pdi.read_reg(r); }});
    pg.claim(r_mbox_pause, r_mbox_pause,
             {[&b](uint32_t, uint32_t v, WriteOrigin) {
                  // Bit 0 set lets the processor run and clear pauses it. Pumping straight after
                  // lets it take waiting bytes when it resumes.
                  b.mbox_paused = (v & 1) == 0;
                  b.pump_mailbox();
              },
              [&b](uint32_t) { return !b.mbox_paused && b.smp_answers() ? 0x80000000u : 0u; }});
    pg.claim(r_bus, r_bus,
             {[&b, p](uint32_t, uint32_t v, WriteOrigin) { b.bus.host_write(p, v); },
              [&b, p](uint32_t) { return b.bus.host_read(p); }});
    pg.claim(r_mbox_data, r_mbox_data,
             {[&b](uint32_t, uint32_t v, WriteOrigin) {
                  // The first call takes bytes already due, which frees room, and with an empty
                  // queue moves the byte clock to now so that the new byte waits its full time.
                  // The second takes the new byte at once when no byte time is configured.
                  b.pump_mailbox();
                  if (b.mbox_in.size() < b.mbox_depth()) b.mbox_in.push_back(uint8_t(v));  // else lost
                  b.pump_mailbox();
              },
              [&b](uint32_t) {
                  // An empty queue also reads as a byte value, 0xFF, so the driver has to look at
                  // bit 0 of the status register to tell it from data.
                  if (b.mbox_out.empty()) return 0xFFu;
                  uint8_t v = b.mbox_out.front();
                  b.mbox_out.pop_front();
                  return uint32_t(v);
              }});
    ro(r_mbox_status, [&b](uint32_t) {
        // Pumping here lets a driver that only polls the status see the FIFO drain. Bit 0 means
        // there is no reply byte, bit 3 that the transmit FIFO is full.
        b.pump_mailbox();
        return (b.mbox_out.empty() ? 1u : 0u) | (b.mbox_in.size() >= b.mbox_depth() ? 8u : 0u);
    });
    pg.claim(r_nor_addr, r_nor_control,
             {[&b](uint32_t r, uint32_t v, WriteOrigin) { b.nor.write_reg(r, v); },
              [&b](uint32_t r) { return b.nor.read_reg(r); }});
    // The FPGA image an update wrote into NOR states its version here; the
    // card keeps it beside the image (fpga_firmware.bin) and runs it from
    // its next power-on (Card::open).
    if (p == 0)
        for (uint32_t r : {r_fpga_pending, r_fpga_pending_revision})
            wo(r, [&b, &pg](uint32_t, uint32_t, WriteOrigin) {
                std::vector<uint8_t> words;
                put32(words, pg.stored(r_fpga_pending));
                put32(words, pg.stored(r_fpga_pending_revision));
                // Both registers run this handler and the file always gets both words. A zero
                // version word leaves the file alone, so writing the revision first saves nothing
                // until the version follows.
                if (pg.stored(r_fpga_pending) == 0) return;
                // The image's files are its owner's alone (0600), as the factory makes them.
                const int fd =
                    image_file_open(b.master.image_dir() + "/fpga_firmware.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd >= 0) {
                    (void)!::fchmod(fd, 0600);  // one an older card left 0644
                    (void)!::write(fd, words.data(), words.size());
                    ::close(fd);
                }
            });
    pg.claim(r_pci_counters, r_pci_counters + 48,
             {nullptr, [&rd](uint32_t r) { return rd.pci[(r - r_pci_counters) / 4]; }});
}

void Board::remove_pipeline(PipelineContext& ctx)
{
    // Empties the slot so that evaluate() and evaluate_power() stop posting to a context that is
    // going away. The board itself and the other pipeline carry on.
    if (ctx.pipeline_index() < 2) impl_->pipes[ctx.pipeline_index()] = nullptr;
}

void Board::controller_reset(unsigned pipe)
{
    // The reset sequence clears the write-path control; a pending power
    // alert is part of the controller's state.
    if (pipe < 2 && impl_->pipes[pipe]) impl_->pipes[pipe]->registers().store(r_powercut, 0);
    // out_bits is left as it is, so a reading that was outside its window before the reset raises
    // no second alarm after it.
    if (pipe == 0) impl_->alert_pending = false;
}

// ---- test hooks ----

#define TALVEX_LOCKED(...) impl_->master.run_locked([&] { __VA_ARGS__; })

// The hooks in this section do their work inside the master's run_locked(). Those that return
// something copy it into a local there and return it afterwards, so no reference to the board's
// state escapes.
void Board::set_reading(Reading r, uint16_t code) { TALVEX_LOCKED(impl_->set_code(r, code)); }
uint16_t Board::reading(Reading r)
{
    uint16_t v = 0;
    TALVEX_LOCKED(v = impl_->rd.code[unsigned(r)]);
    return v;
}
// In tenths of a degree, unlike set_reading(), which takes raw codes. It runs no alarm check, as
// these sensors have no window.
void Board::set_board_temperature(int t) { TALVEX_LOCKED(impl_->rd.board_dc = t); }
void Board::set_nand_temperature(unsigned i, int t) { TALVEX_LOCKED(if (i < 3) impl_->rd.nand_dc[i] = t); }
void Board::set_power(uint32_t mv, uint32_t ma)
{
    // sample() brings the monitor's registers and peaks up to date, and the check after it may
    // post the alert before this call returns.
    TALVEX_LOCKED(impl_->rd.v12_mv = mv; impl_->rd.i12_ma = ma; impl_->pm.sample(); impl_->evaluate_power());
}
// The adapter controller reports a connection from 9000 mV up, while the power list shows the
// exact value: 8999 reads as 8999 mV there but as not connected here.
void Board::set_external_power(uint32_t mv) { TALVEX_LOCKED(impl_->rd.ext_mv = mv; impl_->ext_connected = mv >= 9000); }
void Board::set_fan(uint32_t rpm) { TALVEX_LOCKED(impl_->rd.fan_rpm = rpm); }
void Board::set_list_cut(uint8_t item, uint32_t bytes)
{
    // UINT32_MAX removes the cut and restores the full list; 0 makes the list empty.
    TALVEX_LOCKED(if (bytes == UINT32_MAX) impl_->list_cut.erase(item); else impl_->list_cut[item] = bytes);
}
void Board::set_power_good(bool g) { TALVEX_LOCKED(impl_->rd.power_good = g); }
void Board::set_pci_counter(unsigned i, uint32_t v) { TALVEX_LOCKED(if (i < 13) impl_->rd.pci[i] = v); }
void Board::set_link_status(uint32_t bits) { TALVEX_LOCKED(impl_->rd.link_bits = bits); }
// Sets the fault on whichever device covers the address. 0x88 and 0x8A share one fault for the
// whole processor, so they also affect its mailbox, and silence there hides the base code too. An
// address that matches nothing is ignored.
void Board::set_device_fault(uint8_t addr, DeviceFault f)
{
    TALVEX_LOCKED({
        Impl& b = *impl_;
        for (auto& e : b.eeproms)
            if (e && e->covers(addr)) e->fault = f;
        if (addr == 0xE0) b.selector.fault = f;
        if (addr == 0x98) b.temp.fault = f;
        if (addr == 0xC4) b.leds.fault = f;
        if (addr == 0x80) b.pm.fault = f;
        if (addr == 0xDE) b.adapter_power.fault = f;
        if (addr == 0x88 || addr == 0x8A) b.smp_fault = f;
    });
}
void Board::set_smp_fault(DeviceFault f) { TALVEX_LOCKED(impl_->smp_fault = f); }
void Board::set_smp_reply_claim(uint8_t claimed, unsigned replies)
{
    // Replaces the byte count in the next replies of at least 8 payload bytes. While any of these
    // remain, the configured read-claim fault waits.
    TALVEX_LOCKED(impl_->reply_claim = claimed; impl_->reply_claims_left = replies);
}
void Board::set_smp_mode(SmpMode m) { TALVEX_LOCKED(impl_->mode = m); }
void Board::set_stretch(unsigned polls) { TALVEX_LOCKED(impl_->bus.set_stretch(polls)); }
void Board::set_eeprom_write_busy(unsigned n)
{
    TALVEX_LOCKED(for (auto& e : impl_->eeproms) if (e) e->write_busy_attempts = n);
}
std::vector<uint8_t> Board::eeprom(uint8_t base)
{
    // Any address the part covers will do. The result is empty if no part matches or the media are
    // not open.
    std::vector<uint8_t> out;
    TALVEX_LOCKED(for (auto& e : impl_->eeproms) if (e && e->covers(base)) out = e->bytes());
    return out;
}
std::array<uint8_t, 4> Board::led_states()
{
    std::array<uint8_t, 4> s{};
    TALVEX_LOCKED({
        Impl& b = *impl_;
        if (b.cfg.message_board) {
            // On message boards the states come from command 10, which sets LEDs 0 to 2; the
            // fourth stays 0.
            for (int i = 0; i < 4; i++) s[i] = b.msg_leds[i];
        } else {
            // One register holds four 2-bit codes with LED 0 lowest. The power-on value 0x55 gives
            // code 1 for each, which the table turns into 0 for LED 0 and which stays 1 for the
            // others.
            uint8_t sel = b.leds.regs[5];
            static const uint8_t led0[4] = {1, 0, 2, 3};  // LED 0's on and off codes are swapped
            s[0] = led0[sel & 3];
            for (int i = 1; i < 4; i++) s[i] = sel >> (2 * i) & 3;
        }
    });
    return s;
}
std::vector<uint8_t> Board::endurance_report()
{
    std::vector<uint8_t> v;
    TALVEX_LOCKED(v = impl_->endurance);
    return v;
}
uint32_t Board::power_limit_mw()
{
    // Gives UINT32_MAX when the board has no power monitor, so callers must not take the result as
    // a configured number.
    uint32_t v = 0;
    TALVEX_LOCKED(v = impl_->limit_mw());
    return v;
}
SmpMode Board::smp_mode()
{
    SmpMode m = SmpMode::run;
    TALVEX_LOCKED(m = impl_->mode);
    return m;
}
uint16_t Board::nor_word(uint32_t a)
{
    uint16_t v = 0;
    TALVEX_LOCKED(v = impl_->nor.word(a));
    return v;
}

std::vector<uint32_t> Board::fpga_image()
{
    std::vector<uint32_t> v;
    TALVEX_LOCKED(v = impl_->jtag.image());
    return v;
}
bool Board::fpga_configured()
{
    bool c = false;
    TALVEX_LOCKED(c = impl_->jtag.configured());
    return c;
}
void Board::set_jtag_verify_faults(unsigned n) { TALVEX_LOCKED(impl_->jtag.fail_verify(n)); }
std::vector<uint8_t> Board::smp_image()
{
    // The programmed application padded to whole pages, the same bytes that save_flash() writes;
    // empty before the first commit after an open.
    std::vector<uint8_t> v;
    TALVEX_LOCKED(v = Impl::flash_image(impl_->app_flash));
    return v;
}
void Board::set_boot_naks(unsigned n) { TALVEX_LOCKED(impl_->app_flash.naks = n); }
std::vector<uint8_t> Board::mcu_memory(uint32_t a, uint32_t bytes)
{
    // Reads the part behind the PDI port, not the adapter's microcontroller. The range may cross
    // regions: each address is looked up on its own, and those outside all four memories read
    // 0xFF, so the result has exactly the requested length.
    std::vector<uint8_t> v;
    TALVEX_LOCKED({
        Xmega& x = impl_->pdi.part();
        for (uint32_t i = 0; i < bytes; i++) {
            uint32_t at = a + i;
            if (at >= Xmega::app_base && at < Xmega::app_base + Xmega::app_bytes)
                v.push_back(x.app[at - Xmega::app_base]);
            else if (at >= Xmega::boot_base && at < Xmega::boot_base + Xmega::boot_bytes)
                v.push_back(x.boot[at - Xmega::boot_base]);
            else if (at >= Xmega::usig_base && at < Xmega::usig_base + Xmega::usig_bytes)
                v.push_back(x.usig[at - Xmega::usig_base]);
            else if (at >= Xmega::fuse_base && at < Xmega::fuse_base + Xmega::fuse_count)
                v.push_back(x.fuses_[at - Xmega::fuse_base]);
            else
                v.push_back(0xFF);
        }
    });
    return v;
}

#undef TALVEX_LOCKED

// ---------------------------------------------------------------- module

BoardModule::BoardModule(PipelineContext& ctx, std::shared_ptr<Board> board) : ctx_(ctx), board_(std::move(board))
{
    // Joins the pipeline to the board for the module's lifetime; the destructor takes it out
    // again. The shared pointer keeps the board alive until the last module is gone.
    board_->add_pipeline(ctx_);
}
BoardModule::~BoardModule() { board_->remove_pipeline(ctx_); }
void BoardModule::controller_reset() { board_->controller_reset(ctx_.pipeline_index()); }

namespace {

// Fills the board section from the NAND geometry, so that the capacity and block figures in the
// MID agree with the NAND side. False means the profile is unknown to the NAND side or gives an
// invalid configuration.
bool profile_defaults(const std::string& profile, ImageSection& s)
{
    // The MID describes the NAND side the profile builds.
    ImageSection ns;
    nand::NandConfig nc;
    std::string error;
    if (!nand::nand_profile_defaults(profile, ns) || !nand::config_from_section(ns, nc, error)) return false;
    uint32_t rc = nc.raw_chunk_bytes();
    // Payload of one page across the data pads: the raw bytes are divided into whole raw chunks
    // first, and each counts only its payload bytes. Reordering the division would change the
    // rounding.
    uint64_t page_payload = uint64_t(nc.pad_page_bytes()) * nc.data_pads / rc * nc.chunk_bytes();
    // Counts all pads, not just the data pads, because this figure feeds the endurance estimate of
    // bytes written to flash.
    uint64_t raw = uint64_t(nc.pad_page_bytes()) * nc.total_pads * nc.part->pages_per_block * nc.banks * nc.block_count;
    uint64_t payload = page_payload * nc.part->pages_per_block * nc.banks * nc.block_count;
    // Eight pads to a module, rounded up: 25 pads make 4 modules, and the mask below becomes 15.
    uint32_t modules = (nc.total_pads + 7) / 8;
    s["product"] = "Talvex simulated flash card";
    s["part_number"] = card::sim_part_number;
    // Advertises nine tenths of the payload in units of 10^6 bytes; max_capacity_mb gives the
    // whole.
    s["capacity_mb"] = std::to_string(payload * 9 / 10 / 1000000);
    s["max_capacity_mb"] = std::to_string(payload / 1000000);
    // Raw bytes times 3000 cycles for MLC or 30000 otherwise, in units of 10^12 bytes. A small
    // profile would round to 0, so at least 1 is stated.
    s["endurance_tb"] = std::to_string(std::max<uint64_t>(1, raw * (nc.part->mlc ? 3000 : 30000) / 1000000000000ull));
    s["leb_count"] = std::to_string(nc.block_count);
    s["two_plane"] = nc.planes == 2 ? "1" : "0";
    s["module_mask"] = std::to_string((1u << modules) - 1);
    s["powercut_level"] = "1";
    s["capacitor_monitor"] = "1";
    s["mid"] = "good";
    s["board_type"] = "7";
    s["external_power"] = "1";
    s["adapter_power_device"] = "0";
    s["power_monitor"] = "1";
    s["smp_mode"] = "run";
    s["nor_device"] = "0x891C";
    s["power_limit_mw"] = "25000";
    s["old_media"] = "0";
    return true;
}

uint32_t num(const ImageSection& s, const char* key, uint32_t dflt)
{
    // Does no error checking: text that is not a number gives 0, not the default. Values that need
    // checking go through get_num().
    auto it = s.find(key);
    return it == s.end() ? dflt : uint32_t(std::strtoul(it->second.c_str(), nullptr, 0));
}

// Returns 0 or a negative errno value, the convention of manufacture(). A short write counts as
// -EIO and leaves the partial file behind.
int write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    int fd = image_file_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -errno;
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    int rc = n == ssize_t(bytes.size()) ? 0 : -EIO;
    ::close(fd);
    return rc;
}

// The firmware version record the start checks read through the NOR window.
std::vector<uint8_t> version_record()
{
    // Ten 32-bit words (40 bytes) followed by two 64-byte texts, 168 bytes in all. The layout is
    // positional, so adding or dropping a field moves everything after it.
    std::vector<uint8_t> r;
    put32(r, 0xCAFED00D);
    put32(r, 0x000100A8);
    for (uint32_t v : {7u, 1u, 20u, 11800u}) put32(r, v);
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    put32(r, uint32_t(tm.tm_mday));
    // std::tm counts months from 0 and years from 1900, so both need correcting. The date is UTC.
    put32(r, uint32_t(tm.tm_mon + 1));
    put32(r, uint32_t(tm.tm_year + 1900));
    put32(r, 11800);
    auto text = [&r](const char* s) {
        // The buffer is zeroed, so each text is padded with zero bytes; longer text is cut to 63
        // characters and stays terminated.
        char buf[64] = {};
        std::snprintf(buf, sizeof buf, "%s", s);
        r.insert(r.end(), buf, buf + 64);
    };
    text("talvex-sim controller");
    text("simulated controller firmware");
    return r;
}

int manufacture(const std::string& dir, const ImageSection& s, unsigned pipelines)
{
    // Writes a new card's board files. The section is checked before the first file is touched, so
    // a bad value leaves the directory as it was. Later failures return a negative errno value and
    // may leave some files written.
    BoardConfig cfg;
    std::string error;
    if (!board_config_from_section(s, cfg, error)) {
        std::fprintf(stderr, "talvex-sim: %s\n", error.c_str());
        return -EINVAL;
    }
    MidInputs in;
    auto text = [&s](const char* k, const std::string& d) {
        auto it = s.find(k);
        return it == s.end() ? d : it->second;
    };
    std::string serial = text("card_serial", "TV000000000000");
    in.product = text("product", in.product);
    in.product_serial = serial;
    in.board_serial = serial + "-B";
    in.part_number = text("part_number", "");
    in.board_type = cfg.board_type;
    in.capacitor_monitor = uint8_t(num(s, "capacitor_monitor", 1));
    in.capacity_mb = num(s, "capacity_mb", 0);
    in.max_capacity_mb = num(s, "max_capacity_mb", 0);
    in.endurance_tb = num(s, "endurance_tb", 0);
    in.two_plane = uint8_t(num(s, "two_plane", 0));
    // The MID field is 16 bits wide, so larger counts are clamped to 65535 rather than wrapped by
    // the cast.
    in.leb_count = uint16_t(std::min<uint32_t>(num(s, "leb_count", 65535), 65535));
    in.module_mask = uint8_t(num(s, "module_mask", 0));
    in.powercut_level = uint8_t(num(s, "powercut_level", 1));
    in.lifetime_extender = num(s, "lifetime_extender", 0) != 0;
    in.virtual_controllers = uint8_t(pipelines);
    in.page_pair = uint8_t(num(s, "page_pair", 0));
    in.clock_period_ps = uint16_t(num(s, "nand_clock_period_ps", 0));
    in.clock_delay_ps = uint16_t(num(s, "nand_clock_delay_ps", 0));
    in.valid_delay = uint8_t(num(s, "nand_valid_delay", 0));
    MidVariant v = MidVariant::good;
    // The text was already accepted by board_config_from_section(), so the result needs no test;
    // without a key the text is "good".
    mid_variant_from_text(text("mid", "good"), v);
    int rc = write_file(dir + "/eeprom_a0.bin", mid_controller_block(in, v));
    // 0xFF is the erased state; the other two EEPROMs start out empty.
    std::vector<uint8_t> blank(mid_block_bytes, 0xFF);
    if (rc == 0) rc = write_file(dir + "/eeprom_a8.bin", blank);
    if (rc == 0) rc = write_file(dir + "/eeprom_b0.bin", blank);
    if (rc < 0) return rc;
    // 0 writes none, 2 selects form 2, and any other number selects form 1.
    if (uint32_t form = uint32_t(num(s, "old_media", 0))) {
        ImageSection ns;
        for (const auto& kv : s)
            if (kv.first.starts_with("nand.")) ns[kv.first.substr(5)] = kv.second;
        if (!write_old_media(dir, ns, error, form == 2 ? 2 : 1)) {
            std::fprintf(stderr, "talvex-sim: board: %s\n", error.c_str());
            return -EINVAL;
        }
    }
    // Without a NOR part there is nowhere to keep the version record, so the card is complete
    // here.
    if (cfg.nor_device == 0) return 0;
    Nor nor;
    if (!nor.open(dir, cfg.nor_device, error)) {
        std::fprintf(stderr, "talvex-sim: %s\n", error.c_str());
        return -EIO;
    }
    nor.program_bytes(nor_version_record, version_record());
    return 0;
}

std::unique_ptr<PipelineModule> attach(PipelineContext& ctx)
{
    // The slot belongs to the card, not the pipeline. The first pipeline to attach builds the
    // board and becomes its master; a later one finds the slot filled and shares it. Taking it by
    // reference is what makes the assignment below last.
    std::shared_ptr<void>& slot = ctx.card_shared("board");
    if (!slot) {
        BoardConfig cfg;
        std::string error;
        ImageSection fw = ctx.image_section("firmware");
        uint32_t caps = fw.count("capabilities") ? uint32_t(std::strtoul(fw["capabilities"].c_str(), nullptr, 0)) : 0;
        if (!board_config_from_section(ctx.image_section("board"), cfg, error)) {
            // Reports the reason and returns null. The slot is still empty, so a failed board is
            // never shared.
            ctx.driver_fault("board: " + error);
            return nullptr;
        }
        // Comes from bit 28 of the firmware capabilities, not from the board section, and must be
        // set before the Board constructor, which uses it to decide what goes on the bus.
        cfg.message_board = (caps & (1u << 28)) != 0;
        auto board = std::make_shared<Board>(ctx, cfg);
        if (!board->open_media(error)) {
            ctx.driver_fault("board: " + error);
            return nullptr;
        }
        slot = board;
    }
    return std::make_unique<BoardModule>(ctx, std::static_pointer_cast<Board>(slot));
}

// The controller EEPROM's NAND section says how many virtual controllers the
// card is configured as (tag 24, which the driver's reconfiguration
// rewrites): 2 or more runs two pipelines. No say without a valid NAND
// section (a blank or damaged MID).
unsigned configured_pipelines(const std::string& dir)
{
    // Returns 0 when the file gives no answer: it cannot be opened, is empty, or has no NAND
    // section. Bytes past a short file stay 0xFF. Within a valid section a missing tag counts as
    // one controller.
    std::vector<uint8_t> bytes(mid_block_bytes, 0xFF);
    int fd = image_file_open(dir + "/eeprom_a0.bin", O_RDONLY);
    if (fd < 0) return 0;
    ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (n <= 0) return 0;
    for (const MidSectionData& sec : mid_parse(bytes))
        if (sec.type == mid_nand) return sec.number(24, 1) >= 2 ? 2 : 1;
    return 0;
}

}  // namespace

// The entries are matched by position, so their order has to follow the fields of ModuleDesc.
const ModuleDesc board_module = {"board", profile_defaults, manufacture, attach, configured_pipelines};

}  // namespace talvex::sim::board
