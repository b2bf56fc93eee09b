// The paragraphs of a card's active information, warning and error bits in
// the text report: one virtual operation per bit, each printing its
// paragraph (first lines indented by a tab and four blanks, continuation
// lines by a tab and eight). err_warn_printer adds the measured values to
// the temperature and voltage errors, read from the card's handle and printed
// with two decimals.
#pragma once
#include "lib/api/dax.h"

#include <ostream>

namespace vkl {

// One paragraph per active information, warning and error bit. The base
// class prints the fixed texts; err_warn_printer adds the measured values to
// the temperature and voltage errors.
#define VKL_PARAGRAPHS(P)                                                                                           \
    P(print_no_info, "\t    None ")                                                                                 \
    P(print_info_power_governing, "\t    Power write governing activated, performance may be limited. If ",         \
      "\t        this condition persists, switch to a higher powered PCIe slot ",                                   \
      "\t        or attach external power cable. ")                                                                 \
    P(print_info_unactivated_firmware, "\t    Unactivated firmware available - reboot required to activate. ")      \
    P(print_no_warnings, "\t    None ")                                                                             \
    P(print_warn_temperature_near_critical,                                                                         \
      "\t    The temperature of this device is approaching a critical threshold. ")                                 \
    P(print_warn_near_wearout, "\t    The Talvex is close to wearing out - reduced-write mode is ",                 \
      "\t        triggered when reserve is depleted. Formatting to a smaller ",                                     \
      "\t        size will free up reserve. ")                                                                      \
    P(print_warn_bandwidth_not_optimal, "\t    The bandwidth of the PCI slot is not optimal for the Talvex. ")      \
    P(print_warn_pcie_correctable, "\t    PCIe correctable errors were encountered. ")                              \
    P(print_warn_powerloss_protection_disabled,                                                                     \
      "\t    Power loss protection has been disabled on this device, introducing ",                                 \
      "\t        the risk of data corruption in the event of a power failure. ")                                    \
    P(print_warn_power_governing, "\t    Power write governing activated, performance may be limited. If ",         \
      "\t        this condition persists, switch to a higher powered PCIe slot ",                                   \
      "\t        or attach external power cable. ")                                                                 \
    P(print_warn_thermal_governing, "\t    Thermal write governing activated, performance may be limited. If ",     \
      "\t        this condition persists, increase air flow, lower room ",                                          \
      "\t        temperature or reduce write load. ")                                                               \
    P(print_warn_lifespan_governing, "\t    Write lifespan governing activated, performance may be limited. If ",   \
      "\t        this condition persists, reduce write load or consider an ",                                       \
      "\t        Talvex product with a higher write volume rating. ")                                               \
    P(print_warn_minimal_state, "\t    The Talvex is currently running in a minimal state. ")                       \
    P(print_warn_pcie_power_budget, "\t    Over PCIe power budget alarm triggered. ")                               \
    P(print_warn_missing_leb_map, "\t    The Talvex is missing a LEB map. ")                                        \
    P(print_warn_media_upgrade, "\t    A media upgrade is in progress.  The Talvex will not be usable ",            \
      "\t        until it is low-level formatted. ")                                                                \
    P(print_warn_reserve_depleted, "\t    The Talvex reserve is depleted - reduced-write or read-only mode ",       \
      "\t        will be triggered when device is attached. Formatting to a ",                                      \
      "\t        smaller size will free up reserve. ")                                                              \
    P(print_no_errors, "\t    None ")                                                                               \
    P(print_err_internal_error, "\t    The Talvex has encountered an internal error and has been ",                 \
      "\t        temporarily disabled.  All reads and writes will fail. ")                                          \
    P(print_err_bandwidth_incompatible, "\t    The bandwidth of the PCI slot is incompatible with the Talvex. ")    \
    P(print_err_reduced_write, "\t    The Talvex has reduced its write performance. ")                              \
    P(print_err_no_writes, "\t    The Talvex is not allowing write operations. ")                                   \
    P(print_err_temperature_critical, "\t    The temperature of this device is at a critical threshold. All ",      \
      "\t        reads and writes will fail. ")                                                                     \
    P(print_err_temperature_surpassed, "\t    The temperature of this device has surpassed a critical threshold. ", \
      "\t        All reads and writes will fail. ")                                                                 \
    P(print_err_vccint, "\t    VCCint voltage is out of range. All reads and writes will fail. ")                   \
    P(print_err_vccaux, "\t    VCCaux voltage is out of range. All reads and writes will fail. ")                   \
    P(print_err_stellow_exhausted, "\t    The Talvex has exhausted its stellow protection. Promptly ",              \
      "\t        replace the device after backing up its data. ")                                                   \
    P(print_err_pcie_noncorrectable, "\t    PCIe non-correctable errors encountered. ")

// Holds the fixed wording. Each entry of VKL_PARAGRAPHS becomes one virtual method here, so a
// caller that works through a reference or pointer to this class gets either the plain text or a
// subclass's own version without knowing which. The class has no data members; what a method
// prints depends only on its entry.
class err_warn_printer_base {
public:
    // Virtual, so that deleting an err_warn_printer through a pointer to this base runs the right
    // destructor.
    virtual ~err_warn_printer_base() = default;
// Turns one list entry into one method: the first argument is the method's name, the rest are its
// output lines in order. The loop runs over a braced list of C strings, so an entry needs at least
// one line; an empty list would not compile. print_warn_near_wearout has three strings and writes
// three lines, print_no_info has one. Tabs, indents and the blank before each line end come from
// the strings themselves. The handle has no parameter name because a fixed text needs nothing from
// the card.
#define VKL_DECLARE(op, ...)                                        \
    virtual void op(std::ostream& out, dax_handle*)                 \
    {                                                               \
        for (const char* line : {__VA_ARGS__}) out << line << '\n'; \
    }
    // Expands the whole list, so a new paragraph is added in VKL_PARAGRAPHS and not here. The
    // helper macro is dropped straight afterwards, but VKL_PARAGRAPHS stays defined for whoever
    // includes this header; its name must therefore not be reused there for something else.
    VKL_PARAGRAPHS(VKL_DECLARE)
#undef VKL_DECLARE
};

// Replaces just the four paragraphs that carry a measured value; the remaining operations are
// inherited and print their fixed lines. Each override must keep the exact name and parameters
// produced by VKL_DECLARE: renaming one of these four entries in the list, or changing the macro's
// signature, stops this class from compiling because of the override keyword, rather than silently
// leaving a method that is not reached through the base.
class err_warn_printer : public err_warn_printer_base {
public:
    // An override replaces the inherited lines completely, so the fixed sentence appears only if
    // the definition writes it or calls the base method. The base wording is the sentence of bit
    // 0x10 in current_errors_bits (status_fields.cpp), wrapped over two lines; a change of wording
    // has to be made in both places.
    void print_err_temperature_critical(std::ostream& out, dax_handle* card) override;
    // Counterpart of bit 0x20 in current_errors_bits. It is a separate operation from the one
    // above because the two bits are distinct and can be set together.
    void print_err_temperature_surpassed(std::ostream& out, dax_handle* card) override;
    // Counterpart of bit 0x40 in current_errors_bits. Unlike the inherited version, it makes use
    // of the handle, so the caller has to pass the card whose errors are being printed.
    void print_err_vccint(std::ostream& out, dax_handle* card) override;
    // Counterpart of bit 0x80 in current_errors_bits, with the same need for the card's handle.
    void print_err_vccaux(std::ostream& out, dax_handle* card) override;
};

}  // namespace vkl
