// What every device tool shares: program name and banner, the version text,
// the exit codes and the map from library result codes to them, library start
// with its two refusals, the console interrupt flag, and the per-device table
// with the loop that starts, watches and collects one long operation per card.
//
// Output rules: usage and results as each tool prints them; errors on standard
// error; the progress display only on a terminal (a pipe or a file gets the
// result lines alone).
#pragma once
#include "lib/api/dax.h"
#include "lib/core/dax_error.h"  // the result codes by name

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tool {

inline constexpr char kVersionText[] = "3.2.8.1350 halvorn@092208b77190";

enum exit_code : int {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,  // bad option or argument count
    kExitNotFound = 3,  // driver not loaded, card not found
    kExitDenied = 4,  // not an administrator, permission denied
    kExitUnsupportedFormat = 5,
    kExitNoLebMap = 6,
    kExitBusy = 7,  // not detached, busy
    kExitAborted = 9,  // the user answered no
    kExitMismatch = 10,  // driver and library do not match
};

// The exit code of a library result code (0 for 0, 1 for codes without a row).
int error_to_exit_code(uint64_t code);

// The tool's own file name: the first command-line word without its directory.
std::string program_name(const char* argv0);

// "Varkel <program> utility (<version>)".
void print_banner(FILE* out, const char* program);

// The library's caller token of the tools that read restricted attributes.
uintptr_t privileged_token();

// The administrator check: 0, or -1 after printing the refusal on standard
// error. Administrators are root and the members of the admin group that the
// driver host was given (its --admin-group, as the host keeps it in the state
// directory).
int check_admin_privileges(const char* program);

// dax_init with the token. 0: the library runs (the caller ends with
// dax_fini). Otherwise the library is stopped again, the refusal printed and
// the exit code returned: 3 when the driver is not loaded, 10 for any other
// failure (with the incompatibility report).
int start_library(const char* program, uintptr_t token);

// The card named (/dev/kcdN or \\.\kcdN) created and opened; nullptr with
// the refusal in `record` when either fails (nothing left to destroy).
dax_handle* open_card_by_name(const char* name, dax_error_record* record);

// The console's interrupt: event 0 (Ctrl-C) sets the flag and is swallowed
// (returns 1); every other event returns 0 and the default handling ends the
// process. install_console_ctrl_handler routes SIGINT to event 0.
int console_ctrl_handler(uint32_t event);
void install_console_ctrl_handler();
// Reads and clears the flag.
bool take_interrupt();

// True when standard output is a terminal: the only place progress is drawn.
bool progress_visible();

// One card of a multi-card operation. Every library call made for the card
// takes its own record; a failing step marks it failed and skips its later
// steps.
struct device_entry {
    const char* name = nullptr;
    dax_handle* card = nullptr;
    dax_handle* operation = nullptr;
    dax_error_record record{};
    uint16_t percent = 0;
    uint8_t failed = 0;
    bool started = false;
};

// At most this many cards on one command line.
inline constexpr size_t kMaxDevices = 255;

// The cards named by argv[first..argc). False, with a message on standard
// error, when more than kMaxDevices are named.
bool collect_devices(int argc, char** argv, int first, std::vector<device_entry>* devices);

// Starts the operation of each card that has not failed; a failed start marks
// the card failed with the start's record.
void start_operations(std::vector<device_entry>& devices);

// The poll loop: every 200 ms each busy card's percentage is read (100 once it
// has finished) and the display redrawn: one card the bar with `label`,
// several the one-line spinner. A pending interrupt prints `notice` (when
// given) before the next card is looked at. Ends when no card is busy; a
// newline ends the display. Draws nothing when standard output is no terminal.
void poll_operations(std::vector<device_entry>& devices, const char* label, const char* notice);

// Collects the result of every started card into its record.
void wait_operations(std::vector<device_entry>& devices);

// Destroys each operation handle (`warning`, a format with the card's name and
// the record's message, on standard error when that fails) and each card handle.
void destroy_devices(std::vector<device_entry>& devices, const char* warning);

}  // namespace tool
