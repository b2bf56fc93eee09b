// The text report: header, then per adapter its block, its cards' blocks and,
// for an attached card, its storage units' blocks. Values are the report's
// texts; the lines marked "live" read the library again through the entries'
// handles, without an error record (a failed read is no value). The stream
// prints floats in fixed notation; the device-size, unit-size and endurance
// lines set its precision to two decimals and leave it so, and the measured
// values of the error paragraphs take the precision the stream has then
// (six before any of those lines).
#include "tools/status/status.h"
#include "tools/status/err_warn_printer.h"

#include <cstdio>
#include <functional>
#include <ostream>

namespace status {

namespace {

// Reads one value through its pair of library calls. The presence call comes first, and a null
// handle or a negative answer gives nullopt without the getter being called, so callers choose
// their own fallback with value_or or an if.
template <class T>
std::optional<T> live_read(dax_handle* h, uint8_t (*has)(dax_handle*, dax_error_record*),
                           T (*get)(dax_handle*, dax_error_record*))
{
    if (h == nullptr || !has(h, nullptr)) return std::nullopt;
    return get(h, nullptr);
}
// Pastes the name into both calls, so a name works here only if both exports exist. LIVE(h, oem)
// calls dax_has_oem and dax_oem; LIVE(h, has_pcie_fatal_errors) calls
// dax_has_has_pcie_fatal_errors and dax_has_pcie_fatal_errors.
#define LIVE(h, name) live_read(h, dax_has_##name, dax_##name)

// A live float with its unit in the stream's precision, or "Unavailable".
template <class T>
std::string value_or_unavailable(const std::ostream& out, const std::optional<T>& v, const char* unit)
{
    if (!v) return "Unavailable";
    // Room for the largest finite double in fixed notation: 309 digits, a sign, the point and the
    // six decimals the report uses at most.
    char text[400];
    // The stream's precision is passed as the %.*f argument because the text is built outside the
    // stream; without it the number would not follow the report's current setting.
    std::snprintf(text, sizeof text, "%.*f", static_cast<int>(out.precision()), static_cast<double>(*v));
    return text + std::string(unit);
}

// A float the report computes, printed on a line that leaves the stream at
// two decimals.
std::string two_decimals(std::ostream& out, float value)
{
    // The returned text does not depend on this setting. It is made for what is printed later, and
    // it lasts over the following cards too, since print_text sets six decimals only once.
    out.precision(2);
    return fixed2(value);
}

// A separator is written only once there is text before it, so leading empty parts leave no trace:
// {"", "SN:1"} gives "SN:1". An empty part further on keeps its separators: {"A", "", "B"} gives
// "A, , B".
std::string join(const std::vector<std::string>& parts, const char* sep)
{
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// Own branding: the maker's numbers rather than the OEM's.
bool own_branded(dax_handle* h, const slot& oem_sku)
{
    // Either sign of an OEM is enough to make this false: a nonzero flag or a present SKU. A flag
    // that cannot be read counts as zero, so the SKU alone decides then.
    const auto oem = LIVE(h, oem);
    return (!oem || *oem == 0) && !oem_sku;
}

// Writes the tab and the line end even when no part is there. print_adapter relies on this to
// finish a line it has begun with a module's name.
void product_line(std::ostream& out, std::vector<std::string> parts) { out << '\t' << join(parts, ", ") << '\n'; }

// Tests presence, not content: a slot that holds an empty text still adds its bare label.
void add_if(std::vector<std::string>& parts, const char* label, const slot& s)
{
    if (s) parts.push_back(label + *s);
}

// With board name X, legacy 1 and replacement 2, own branding prints "X, PN:1, Alt PN:2" and OEM
// branding "X, PN:2". With all three absent there is no line at all.
void part_number_line(std::ostream& out, bool own, const slot& board_name, const slot& legacy, const slot& replacement)
{
    if (!board_name && !legacy && !replacement) return;
    std::vector<std::string> parts;
    add_if(parts, "", board_name);
    if (own) {
        add_if(parts, "PN:", legacy);
        add_if(parts, "Alt PN:", replacement);
    } else {
        // For an OEM the replacement takes the place of the legacy number. An empty replacement
        // must not hide the legacy one, hence the test for content besides presence.
        add_if(parts, "PN:", replacement && !replacement->empty() ? replacement : legacy);
    }
    product_line(out, parts);
}

// The line needs both versions; one alone prints nothing.
void smp_versions(std::ostream& out, const slot& app, const slot& boot)
{
    if (app && boot) out << "\tSMP(AVR) Versions: App Version: " << *app << ", Boot Version: " << *boot << '\n';
}

// Unlike the link line, this one is printed without a value too and then says "unavailable".
void slot_power(std::ostream& out, const slot& watts)
{
    out << "\tPCIe slot available power: " << (watts ? *watts + "W" : std::string("unavailable")) << '\n';
}

// Printed only for errors beyond correctable ones.
void bus_errors(std::ostream& out, dax_handle* h)
{
    // A flag that cannot be read counts as not set, so a failed read never adds a word to the
    // line.
    const bool correctable = LIVE(h, has_pcie_correctable_errors).value_or(0) != 0;
    const bool nonfatal = LIVE(h, has_pcie_nonfatal_errors).value_or(0) != 0;
    const bool fatal = LIVE(h, has_pcie_fatal_errors).value_or(0) != 0;
    const bool unsupported = LIVE(h, has_pcie_unrecognized_reqs).value_or(0) != 0;
    // The correctable flag is left out of this test on purpose: alone it prints nothing, while
    // together with a fatal error the line reads "correctable, fatal".
    if (!nonfatal && !fatal && !unsupported) return;
    std::vector<std::string> words;
    if (correctable) words.push_back("correctable");
    if (nonfatal) words.push_back("non-fatal");
    if (fatal) words.push_back("fatal");
    if (unsupported) words.push_back("unsupported request");
    out << "\tPCIe bus errors: " << join(words, ", ") << '\n';
}

// All three values or no line, as the sentence cannot be read with one of them missing.
void link_line(std::ostream& out, const slot& lanes, const slot& speed, const slot& bandwidth)
{
    if (lanes && speed && bandwidth)
        out << "\tPCIe negotiated link: " << *lanes << " lanes at " << *speed << " Gt/sec each, " << *bandwidth
            << " MBytes/sec total\n";
}

// Begins with a tab so that it serves both as a line of its own in a unit's block and as the rest
// of a line in the card's list, after "kcd0:".
void id_line(std::ostream& out, const vsu_entry& v)
{
    const slot& id = v.fields[vsu_field::numeric_id];
    const slot& uid = v.fields[vsu_field::persistent_uid];
    out << "\tID:" << (id ? *id : "unavailable") << ", UUID:" << (uid ? *uid : "unavailable") << '\n';
}

// The bound is checked before the table is indexed. With three words, 2 gives the third word and 3
// gives the text "3", so a value beyond the table is still reported.
std::string word_of(const word_table& w, uint64_t v)
{
    return v < w.word_count ? std::string(w.words[v]) : std::to_string(v);
}

void print_header(const report& r, std::ostream& out, const char* device)
{
    out << '\n'
        << "Found " << r.device_count << " Talvex device" << (r.device_count > 1 ? "s" : "") << " in this system";
    // The names carry their leading blank, and the order here is the order in the line. Two of the
    // first and one of the second give " with 2 Pellix Twinboards 1 Kestrin".
    const std::pair<uint16_t, const char*> boards[] = {{r.twinboard_count, " Pellix Twinboard"},
                                                       {r.kestrin_count, " Kestrin"},
                                                       {r.brannoc_count, " Brannoc"},
                                                       {r.unknown_adapter_count, " unknown adapter"}};
    // Set by the first kind that has a count, so "with" appears once, and not at all when every
    // count is zero.
    bool with = false;
    for (const auto& [n, name] : boards) {
        if (n == 0) continue;
        if (!with) out << " with";
        with = true;
        out << ' ' << n << name << (n > 1 ? "s" : "");
    }
    if (device) out << " as device '" << device << "'";
    out << '\n';
    // The driver's version is stored per card, so it is taken from the first card found. Adapters
    // without cards are passed over; with no card at all the line says "Unavailable".
    const device_entry* first = nullptr;
    for (const auto& a : r.adapters)
        if (!a.devices.empty()) {
            first = &a.devices.front();
            break;
        }
    out << "Driver version: ";
    if (first && first->fields[tvx_field::driver_version]) {
        out << *first->fields[tvx_field::driver_version];
        // The build is printed only behind a version, never alone.
        if (first->fields[tvx_field::driver_build_ver]) out << " build " << *first->fields[tvx_field::driver_build_ver];
    } else {
        out << "Unavailable";
    }
    out << "\n\n";
}

// Prints the heading, the product line and the list of modules in either mode; errwarn drops what
// lies between. The cards' own blocks follow from print_text.
void print_adapter(const adapter_entry& a, std::ostream& out, uint64_t mask, bool errwarn)
{
    const auto& f = a.fields;
    using A = adapter_field;
    out << "Adapter: " << (f[A::board_kind] ? *f[A::board_kind] : "unavailable") << '\n';
    // Decided once for the adapter and used again for its modules below, so both parts show the
    // same kind of numbers.
    const bool own = own_branded(a.handle, f[A::oem_sku]);
    {
        std::vector<std::string> parts;
        add_if(parts, "", f[A::product_name]);
        if (own) {
            add_if(parts, "Product Number:", f[A::part_number_sku]);
            add_if(parts, "SN:", f[A::serial_number]);
            add_if(parts, "VKL SN:", f[A::vkl_serial_number]);
        } else {
            add_if(parts, "Product Number:", f[A::oem_sku]);
            // An OEM adapter without an OEM serial number falls back to the plain one, under the
            // same label.
            add_if(parts, "SN:", f[A::oem_serial_number] ? f[A::oem_serial_number] : f[A::serial_number]);
        }
        product_line(out, parts);
    }
    if (!errwarn) {
        if (mask & detail_part_number)
            part_number_line(out, own, f[A::board_name], f[A::part_number_legacy], f[A::oem_part_number_replacement]);
        if (mask & detail_smp_versions) smp_versions(out, f[A::smp_app_version], f[A::smp_boot_version]);
        // Does not depend on the mask: an active override is shown in each report that is not
        // limited to errors and warnings.
        if (LIVE(a.handle, external_power_override).value_or(0) != 0) out << "\tExternal Power Override: ON\n";
        // Three outcomes: no reading prints nothing, zero is reported whatever the mask, and a
        // connected supply is mentioned only when that detail was asked for.
        if (const auto connected = LIVE(a.handle, external_power_connected)) {
            if (*connected == 0)
                out << "\tExternal Power: NOT connected\n";
            else if (mask & detail_external_power)
                out << "\tExternal Power: connected\n";
        }
        if (mask & detail_voltages) {
            // Collects the readings that are present and drops the whole line if none is. With an
            // average of 11.90 alone the voltage line reads "PCIe Bus voltage: avg 11.90V".
            auto reading = [&](const char* title, std::initializer_list<std::pair<const char*, size_t>> items,
                               const char* unit) {
                std::vector<std::string> parts;
                for (const auto& [label, idx] : items)
                    if (f[idx]) parts.push_back(std::string(label) + *f[idx] + unit);
                if (!parts.empty()) out << title << join(parts, " ") << '\n';
            };
            reading("\tPCIe Bus voltage: ",
                    {{"avg ", A::bus_volts}, {"min ", A::bus_min_volts}, {"max ", A::bus_peak_volts}}, "V");
            reading("\tPCIe Bus current: ", {{"avg ", A::bus_amps}, {"max ", A::bus_peak_amps}}, "A");
            reading("\tPCIe Bus power: ", {{"avg ", A::bus_watts}, {"max ", A::bus_peak_watts}}, "W");
        }
        if (f[A::power_limit_watts]) out << "\tPCIe Power limit threshold: " << *f[A::power_limit_watts] << "W\n";
        if (mask & detail_slot_power) slot_power(out, f[A::pcie_slot_power_watts]);
        if (mask & detail_bus_errors) bus_errors(out, a.handle);
        if (mask & detail_link)
            link_line(out, f[A::pcie_link_lanes], f[A::pcie_link_speed_gtps], f[A::pcie_bandwidth_mbps]);
    }
    out << "\tConnected Talvex modules:\n";
    for (const auto& d : a.devices) {
        using T = tvx_field;
        // Starts the line without ending it; product_line below adds the tab, the numbers and the
        // line end, as in "kcd0:" followed by a tab and "SN:...".
        if (d.fields[T::device_name]) out << "\t  " << *d.fields[T::device_name] << ":";
        std::vector<std::string> parts;
        // Under OEM branding the SKU comes from the adapter, not from the module's own fields.
        add_if(parts, "Product Number:", own ? d.fields[T::part_number_sku] : f[A::oem_sku]);
        add_if(parts, "SN:", d.fields[T::serial_number]);
        if (own) add_if(parts, "VKL SN:", d.fields[T::oem_serial_number]);
        product_line(out, parts);
    }
    out << '\n';
}

// Prints the head line and product line, then either the details or, with errwarn, at most the
// all-clear, and last the paragraphs for the active bits. The paragraphs come in both modes.
void print_card(const adapter_entry& a, const device_entry& d, std::ostream& out, uint64_t mask, bool errwarn)
{
    using T = tvx_field;
    const auto& f = d.fields;
    dax_handle* h = d.handle;
    // Kept for the whole block: the head line and the list of contained units further down both go
    // by this one reading.
    const auto state = LIVE(h, tvx_state);

    // Head line.
    if (f[T::device_name]) out << *f[T::device_name] << '\t';
    if (state) {
        // The reason goes on a second, indented line. The line end is written after all the
        // branches, so it is also there when no reason is known.
        if (*state == 5) {
            out << "Status unknown: Driver is in MINIMAL MODE:\n\t\t";
            // These two states end their own line, so the common line end below leaves a blank
            // line after the notice.
            if (f[T::minimal_mode_reason]) out << *f[T::minimal_mode_reason];
        } else if (*state == 6 || *state == 7) {
            out << word_of(words_tvx_state, *state) << ": DEVICE IS OFFLINE. ALL READS AND WRITES WILL FAIL!\n";
        } else {
            out << word_of(words_tvx_state, *state);
            // Progress is shown for the remaining states except 2, the attached one, and only if
            // the card gives a percentage.
            if (*state != 2 && f[T::client_progress_pct]) out << " (" << *f[T::client_progress_pct] << "%)";
        }
    } else {
        out << "Status unknown";
    }
    out << '\n';

    // The three bit sets are read once, so the notice near the top and the paragraphs at the end
    // agree. A set that cannot be read counts as empty.
    const uint64_t info = LIVE(h, current_info).value_or(0);
    const uint64_t warnings = LIVE(h, current_warnings).value_or(0);
    const uint64_t errors = LIVE(h, current_errors).value_or(0);
    const bool own = own_branded(h, f[T::oem_sku]);
    {
        std::vector<std::string> parts;
        add_if(parts, "", f[T::board_name]);
        add_if(parts, "Product Number:", own ? f[T::part_number_sku] : f[T::oem_sku]);
        add_if(parts, "SN:", f[T::serial_number]);
        product_line(out, parts);
    }

    if (errwarn) {
        // Info bits do not count here: a card with info alone gets this line and then its ACTIVE
        // INFO paragraph.
        if (errors == 0 && warnings == 0) out << "\n\tNo warnings or errors detected.\n";
    } else {
        // Nonzero if an option besides the persistent one was given. With -p alone it is 0, so the
        // lines tested against it stay away. The widening comes before the complement so that the
        // complement covers all 64 bits of the mask.
        const uint64_t any_but_persistent = mask & ~uint64_t(detail_persistent);
        if (errors != 0 || warnings != 0)
            out << "!! --->\tThere are active errors or warnings on this device!  Read below for details.\n";
        if (mask & detail_part_number)
            part_number_line(out, own, f[T::board_name], f[T::part_number_legacy], f[T::oem_part_number_replacement]);
        if (mask & detail_smp_versions) smp_versions(out, f[T::smp_app_version], f[T::smp_boot_version]);
        // The slot is given relative to the adapter, so the line needs an adapter that could be
        // read. Board name and serial number are added as far as they are known.
        if (!a.unavailable && f[T::location_in_adapter]) {
            out << "\tLocated in slot " << *f[T::location_in_adapter];
            if (a.fields[adapter_field::board_name]) out << " of " << *a.fields[adapter_field::board_name];
            if (a.fields[adapter_field::vkl_serial_number])
                out << " SN:" << *a.fields[adapter_field::vkl_serial_number];
            out << '\n';
        }
        // Absent and zero both mean no line. The reason is printed only beneath the warning, never
        // by itself.
        if (const auto throttling = LIVE(h, write_throttling_state); throttling && *throttling != 0) {
            out << "\tWARNING: " << word_of(words_write_throttling_state, *throttling) << '\n';
            if (f[T::write_throttling_reason]) out << "\t    " << *f[T::write_throttling_reason] << '\n';
        }
        // Exactly 1 counts as active; other levels print nothing.
        if (LIVE(h, write_reg_total_level).value_or(0) == 1) out << "\tWrite governing: Active\n";
        if (mask & detail_powerloss) {
            const auto avail = LIVE(h, powerloss_protect_avail);
            const auto enabled = LIVE(h, powerloss_protect_enabled);
            // Both readings must exist for a line, and both must be nonzero for "protected":
            // available but not enabled reads "not available".
            if (avail && enabled)
                out << "\tPowerloss protection: " << (*avail && *enabled ? "protected" : "not available") << '\n';
        }
        if (f[T::write_pwr_throttling_sec_since_last])
            out << "\tLast Power Monitor Incident: " << *f[T::write_pwr_throttling_sec_since_last] << " sec\n";
        // The label and the line end are written in any case. The comma depends on the address:
        // "PCI:02:00.0, Slot Number:4" with both, "PCI:Slot Number:4" without an address.
        out << "\tPCI:";
        if (f[T::pci_addr]) out << *f[T::pci_addr];
        if (f[T::pci_slot_num]) out << (f[T::pci_addr] ? ", " : "") << "Slot Number:" << *f[T::pci_slot_num];
        out << '\n';
        // The live vendor read decides whether the line appears; the four values are the report's
        // texts, and a missing one leaves its place empty.
        if ((mask & detail_pci_ids) && LIVE(h, pci_vendor_id)) {
            auto v = [&](size_t i) { return f[i] ? *f[i] : std::string(); };
            out << "\tVendor:" << v(T::pci_vendor_id) << ", Device:" << v(T::pci_device_id)
                << ", Sub vendor:" << v(T::pci_subsys_vendor_id) << ", Sub device:" << v(T::pci_subsys_device_id)
                << '\n';
        }
        if (f[T::fw_current_version]) {
            out << "\tFirmware v" << *f[T::fw_current_version];
            if (f[T::fw_current_revision]) out << ", rev " << *f[T::fw_current_revision];
            if (f[T::fw_current_release_status]) out << ' ' << *f[T::fw_current_release_status];
            out << '\n';
        }
        {
            const auto major = LIVE(h, fpga_unactivated_major_ver);
            const auto minor = LIVE(h, fpga_unactivated_minor_ver);
            const auto micro = LIVE(h, fpga_unactivated_micro_ver);
            const auto revision = LIVE(h, fpga_unactivated_revision);
            // All four reads must succeed, and a version of 0.0.0 means that nothing waits for
            // activation. The revision must be readable but its value does not matter: 0.0.0 with
            // revision 5 prints nothing.
            if (major && minor && micro && revision && (*major || *minor || *micro)) {
                out << "\t  Unactivated Firmware v";
                if (f[T::fpga_unactivated_version]) {
                    out << *f[T::fpga_unactivated_version];
                    if (f[T::fpga_unactivated_revision]) out << ", rev " << *f[T::fpga_unactivated_revision];
                }
                out << " -- Reboot required to activate\n";
            }
        }
        // Shown with any option other than the persistent one, not with a detail bit of its own.
        if (any_but_persistent && f[T::optrom_current_version]) {
            out << "\tUEFI Option ROM v" << *f[T::optrom_current_version];
            if (f[T::optrom_current_revision]) out << ", rev " << *f[T::optrom_current_revision];
            out << ' ' << optrom_word(f[T::optrom_enabled]) << '\n';
        }
        // Decimal gigabytes: 16384 sectors of 512 bytes are 8388608 bytes, which print as "0.01
        // GBytes". The other branch leaves the precision alone, so a card without a size does not
        // change how later values look.
        if (const auto size = LIVE(h, size_bytes))
            out << '\t' << two_decimals(out, static_cast<float>(*size) / 1000000000.0f) << " GBytes device size\n";
        else
            out << "\tGeometry and capacity information not available.\n";
        if (mask & detail_format) {
            out << "\tFormat: ";
            // Whether the card is formatted is judged by the live format version. The pieces are
            // then added one by one, and the line end below serves both branches.
            if (LIVE(h, format_version)) {
                if (f[T::format_version]) out << 'v' << *f[T::format_version] << ", ";
                if (f[T::sector_count]) out << *f[T::sector_count] << " sectors";
                if (f[T::sector_size_bytes]) out << " of " << *f[T::sector_size_bytes] << " bytes";
            } else {
                out << "not low-level formatted";
            }
            out << '\n';
        }
        // The same helpers as in the adapter's block, here with the card's own values.
        if (mask & detail_slot_power) slot_power(out, f[T::pcie_slot_power_watts]);
        if (mask & detail_bus_errors) bus_errors(out, h);
        if (mask & detail_link)
            link_line(out, f[T::pcie_link_lanes], f[T::pcie_link_speed_gtps], f[T::pcie_bandwidth_mbps]);
        // The peak is only an addition to the current reading; without that there is no line. The
        // voltage lines below follow the same rule.
        if (f[T::temp_internal_deg_c]) {
            out << "\tInternal temperature: " << *f[T::temp_internal_deg_c] << " degC";
            if (f[T::temp_internal_peak_deg_c]) out << ", max " << *f[T::temp_internal_peak_deg_c] << " degC";
            out << '\n';
        }
        if (mask & detail_voltages) {
            if (f[T::vccint_avg_volts]) {
                out << "\tInternal voltage: avg " << *f[T::vccint_avg_volts] << 'V';
                if (f[T::vccint_peak_volts]) out << ", max " << *f[T::vccint_peak_volts] << 'V';
                out << '\n';
            }
            if (f[T::vccaux_avg_volts]) {
                out << "\tAux voltage: avg " << *f[T::vccaux_avg_volts] << 'V';
                if (f[T::vccaux_peak_volts]) out << ", max " << *f[T::vccaux_peak_volts] << 'V';
                out << '\n';
            }
        }
        if (const auto reserve = LIVE(h, reserve_status)) {
            // A percentage that is missing leaves an empty text before its percent sign instead of
            // dropping the line.
            auto v = [&](size_t i) { return f[i] ? *f[i] : std::string(); };
            out << "\tReserve space status: " << word_of(words_reserve_status, *reserve)
                << "; Reserves: " << v(T::reserve_space_pct) << "%, warn at " << v(T::reserve_warning_threshold_percent)
                << "%\n";
        }
        if (any_but_persistent)
            if (const auto media = LIVE(h, active_media_pct)) out << "\tActive media: " << fixed2(*media) << "%\n";
        if (mask & detail_endurance)
            if (const auto tb = LIVE(h, rated_endurance_tbytes)) {
                // Terabytes to petabytes: 17500 prints as "17.50 PB". Like the size line, this
                // changes the precision for the measured values that follow.
                out << "\tRated PBW: " << two_decimals(out, static_cast<float>(*tb) / 1000.0f) << " PB";
                if (f[T::rated_writes_remaining_percent])
                    out << ", " << *f[T::rated_writes_remaining_percent] << "% remaining";
                out << '\n';
            }
        // A counter that cannot be read prints as 0 here and in the RAM lines, so the layout stays
        // the same.
        if (mask & detail_data_volume)
            out << "\tLifetime data volumes:\n\t   Physical bytes written: "
                << group_digits(LIVE(h, total_physical_bytes_written).value_or(0))
                << "\n\t   Physical bytes read   : " << group_digits(LIVE(h, total_physical_bytes_read).value_or(0))
                << '\n';
        if (mask & detail_ram)
            out << "\tRAM usage:\n\t   Current: " << group_digits(LIVE(h, ram_usage_current_bytes).value_or(0))
                << " bytes\n\t   Peak   : " << group_digits(LIVE(h, ram_usage_peak_bytes).value_or(0)) << " bytes\n";
        // Lists the units by name and ID only; print_text prints their full blocks after this
        // card's block.
        if (state && *state == 2 && !d.vsus.empty()) {
            out << "\tContained VSUs:\n";
            for (const auto& v : d.vsus) {
                const slot& name = v.fields[vsu_field::device_name];
                out << "\t  " << (name ? *name : "vsu") << ':';
                id_line(out, v);
            }
        }
    }

    // The paragraphs of the active bits.
    vkl::err_warn_printer printer;
    using op = void (vkl::err_warn_printer_base::*)(std::ostream&, dax_handle*);
    // Bit i selects the i-th entry of the list: warnings of 0x5 print the first and the third
    // paragraph. Bits beyond the list print nothing but still bring the title.
    auto paragraphs = [&](uint64_t bits, const char* title, std::initializer_list<op> ops) {
        if (bits == 0) return;
        out << "\n\t" << title << '\n';
        uint64_t bit = 1;
        for (op o : ops) {
            // The pointers name members of the base class but are called on the derived printer,
            // so a virtual member reaches its override.
            if (bits & bit) (printer.*o)(out, h);
            bit <<= 1;
        }
    };
    using B = vkl::err_warn_printer_base;
    paragraphs(info, "ACTIVE INFO:", {&B::print_info_power_governing, &B::print_info_unactivated_firmware});
    // The order of this list is the bit order. An entry added or removed in the middle would shift
    // the texts of all later bits.
    paragraphs(
        warnings, "ACTIVE WARNINGS:",
        {&B::print_warn_temperature_near_critical, &B::print_warn_near_wearout, &B::print_warn_bandwidth_not_optimal,
         &B::print_warn_pcie_correctable, &B::print_warn_powerloss_protection_disabled, &B::print_warn_power_governing,
         &B::print_warn_thermal_governing, &B::print_warn_lifespan_governing, &B::print_warn_minimal_state,
         &B::print_warn_pcie_power_budget, &B::print_warn_missing_leb_map, &B::print_warn_media_upgrade,
         &B::print_warn_reserve_depleted});
    // Also in bit order: 0x10 is the critical temperature and 0x40 the VCCint voltage.
    paragraphs(errors, "ACTIVE ERRORS:",
               {&B::print_err_internal_error, &B::print_err_bandwidth_incompatible, &B::print_err_reduced_write,
                &B::print_err_no_writes, &B::print_err_temperature_critical, &B::print_err_temperature_surpassed,
                &B::print_err_vccint, &B::print_err_vccaux, &B::print_err_stellow_exhausted,
                &B::print_err_pcie_noncorrectable});
    out << '\n';
}

// Has no errwarn parameter: the block of an attached card's unit is printed in that mode as well.
void print_vsu(const vsu_entry& v, std::ostream& out, uint64_t mask)
{
    using V = vsu_field;
    const auto& f = v.fields;
    out << (f[V::device_name] ? *f[V::device_name] : "vsu")
        << "\tState: " << (f[V::vsu_state] ? *f[V::vsu_state] : "unavailable")
        << ", Type: " << (f[V::vsu_type] ? *f[V::vsu_type] : "unavailable") << '\n';
    id_line(out, v);
    // The same conversion as for the card, with the same lasting effect on the precision.
    if (const auto size = LIVE(v.handle, size_bytes))
        out << '\t' << two_decimals(out, static_cast<float>(*size) / 1000000000.0f) << " GBytes device size\n";
    else
        out << "\tCapacity information not available.\n";
    if (mask & detail_format) {
        // The live sector size decides between the format and the notice. The three sector counts
        // below are independent of it and appear as far as they are present.
        if (LIVE(v.handle, sector_size_bytes)) {
            out << "\tFormat: ";
            if (f[V::sector_count]) out << *f[V::sector_count] << " sectors";
            if (f[V::sector_size_bytes]) out << " of " << *f[V::sector_size_bytes] << " bytes";
        } else {
            out << "\tBlock information not available.";
        }
        out << '\n';
        if (f[V::in_use_physical_sectors]) out << "\tSectors In Use: " << *f[V::in_use_physical_sectors] << '\n';
        if (f[V::max_physical_allowed_sectors])
            out << "\tMax Physical Sectors Allowed: " << *f[V::max_physical_allowed_sectors] << '\n';
        if (f[V::min_physical_reserved_sectors])
            out << "\tMin Physical Sectors Reserved: " << *f[V::min_physical_reserved_sectors] << '\n';
    }
    out << '\n';
}

}  // namespace

void print_text(const report& r, std::ostream& out, uint64_t detail, const char* device, bool errwarn)
{
    out << std::fixed;
    // Set once, before the loop. Once a size line has been printed for one card, the error
    // paragraphs of the cards after it have two decimals as well.
    out.precision(6);
    print_header(r, out, device);
    for (const auto& a : r.adapters) {
        // An adapter that could not be read loses only its own block; its cards are still printed.
        if (!a.unavailable) print_adapter(a, out, detail, errwarn);
        for (const auto& d : a.devices) {
            print_card(a, d, out, detail, errwarn);
            // The fallback has all bits set and so cannot equal 2: a card whose state cannot be
            // read prints no unit blocks.
            if (LIVE(d.handle, tvx_state).value_or(~uint64_t(0)) == 2)
                for (const auto& v : d.vsus) print_vsu(v, out, detail);
        }
    }
}

}  // namespace status

namespace vkl {

namespace {

using status::live_read;
using status::value_or_unavailable;

// The alert value when the card's current alert is of `type`.
std::string alarm(const std::ostream& out, dax_handle* card, uint32_t type, const char* unit)
{
    // The type is compared as a whole, not as a bit set, so a standing alert shows its value only
    // in the paragraph that passes the same number: 1, 2, 4 or 8 below. The others say
    // "Unavailable".
    const auto t = LIVE(card, current_sysmon_alert_type);
    return t && *t == type ? value_or_unavailable(out, LIVE(card, current_sysmon_alert_value), unit) : "Unavailable";
}

}  // namespace

void err_warn_printer::print_err_temperature_critical(std::ostream& out, dax_handle* card)
{
    // The base class prints the fixed sentence first; the override only adds the measured line
    // beneath it, and so do the three that follow.
    err_warn_printer_base::print_err_temperature_critical(out, card);
    out << "\t        Alarm value is " << alarm(out, card, 1, " degC") << ", Allowed range is "
        << value_or_unavailable(out, LIVE(card, temp_setpoint_low_deg_c), " degC") << " to "
        << value_or_unavailable(out, LIVE(card, temp_setpoint_shutdown_deg_c), " degC") << ".\n";
}

void err_warn_printer::print_err_temperature_surpassed(std::ostream& out, dax_handle* card)
{
    // Same shape as the critical case, but with alert type 8 and the overtemp pair of setpoints as
    // the range.
    err_warn_printer_base::print_err_temperature_surpassed(out, card);
    out << "\t        Alarm value is " << alarm(out, card, 8, " degC") << ", Allowed range is "
        << value_or_unavailable(out, LIVE(card, overtemp_setpoint_low_deg_c), " degC") << " to "
        << value_or_unavailable(out, LIVE(card, overtemp_setpoint_high_deg_c), " degC") << ".\n";
}

void err_warn_printer::print_err_vccint(std::ostream& out, dax_handle* card)
{
    err_warn_printer_base::print_err_vccint(out, card);
    // Each value is read separately, so one that fails becomes "Unavailable" in its place and the
    // rest of the line stands.
    out << "\t        Min/Avg/Max " << value_or_unavailable(out, LIVE(card, vccint_min_volts), "V") << '/'
        << value_or_unavailable(out, LIVE(card, vccint_avg_volts), "V") << '/'
        << value_or_unavailable(out, LIVE(card, vccint_peak_volts), "V") << ", Alarm value is "
        << alarm(out, card, 2, "V") << ", Allowed range is "
        << value_or_unavailable(out, LIVE(card, vccint_setpoint_low_volts), "V") << " to "
        << value_or_unavailable(out, LIVE(card, vccint_setpoint_high_volts), "V") << ".\n";
}

void err_warn_printer::print_err_vccaux(std::ostream& out, dax_handle* card)
{
    err_warn_printer_base::print_err_vccaux(out, card);
    // The counterpart for the other supply, with alert type 4 and its own setpoints.
    out << "\t        Min/Current/Max " << value_or_unavailable(out, LIVE(card, vccaux_min_volts), "V") << '/'
        << value_or_unavailable(out, LIVE(card, vccaux_avg_volts), "V") << '/'
        << value_or_unavailable(out, LIVE(card, vccaux_peak_volts), "V") << ", Alarm value is "
        << alarm(out, card, 4, "V") << ", Allowed range is "
        << value_or_unavailable(out, LIVE(card, vccaux_setpoint_low_volts), "V") << " to "
        << value_or_unavailable(out, LIVE(card, vccaux_setpoint_high_volts), "V") << ".\n";
}

}  // namespace vkl
