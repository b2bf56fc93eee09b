// Device-control utilities the tools share with the library: the driver probe,
// the yes/no prompt, number lists of driver parameters, the console progress
// displays, the size-argument parser and the text of an error number. They
// print to the console streams and answer small integers. Every function that
// takes an array takes its bound.
#pragma once
#include "talvex/ioctl_param.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum : uint32_t {
    DAX_PARAM_LIST_TEXT_LEN = 4223,
    DAX_PROGRESS_BAR_CELLS = 20,
    DAX_CONFIRM_LINE_LEN = 128,
};

// True when a control device of slots 0 to 254 opens. `unanswered`, when
// given, tells whether a control device was there but its host did not answer
// in time (under a dax_answer_bound).
bool dax_probe_driver(bool* unanswered = nullptr);

// Prints the message (when given), then asks until an answer starts with y or
// n; end of input is no.
bool dax_confirm_continue(const char* message, const char* prompt);
// The same on given streams (for tests and tools that redirect them).
bool dax_confirm_continue_on(const char* message, const char* prompt, FILE* in, FILE* out);

// Decimal values separated by ',' (empty fields skipped) into the list. 0, or 1
// for a null or empty text, a null list, or more values than the list holds
// (the list is then left empty).
int dax_param_list_from_text(const char* text, varkel_param_list* list);
// The list's values joined by ','. 0, or 1 for a null argument or when the
// text does not fit in `size` bytes with its terminating zero.
int dax_param_list_to_text(const varkel_param_list* list, char* text, size_t size);

// The phase text shown before the bar ("" for none).
void dax_set_progress_phase(const char* phase);
// "[====      ] ( 37%) /": the bar over the previous one (backspaces); the
// spinner only below 100 %. Output goes to `out` (standard output when null).
void dax_progress_bar_draw(uint16_t percent, FILE* out = nullptr);
// Draws only once a value below 100 was seen; 100 then ends the line.
void dax_progress_bar_update(int16_t percent, FILE* out = nullptr);
// " / label - a:  10% | b:  20%" over the previous one; `count` names and
// percentages.
void dax_progress_spinner_draw(const char* label, const char* const* names, const uint16_t* percents, size_t count,
                               FILE* out = nullptr);
// Resets the displays' process-wide counters (a new display starts).
void dax_progress_reset();

// Size or percentage argument of option -`option`. 0 accepted, 2 refused
// (message on `err`, standard error when null), 1 internal error.
int dax_parse_size_argument(const char* argument, char option, const char* accepted_units,
                            const char* const* unit_descriptions, size_t description_count, bool* is_percent,
                            uint32_t* percent, uint64_t* size, bool binary_units, bool units_required,
                            bool zero_allowed, FILE* err = nullptr);
void dax_print_size_units(char option, const char* accepted_units, const char* const* unit_descriptions,
                          size_t description_count, char offending_unit, FILE* err = nullptr);

// The driver's parameters in the registry (the service's Parameters key).
// 0, or a Win32 error: 2 no such value, 5 access refused, DAX_REGISTRY_DAMAGED
// the key's values file is damaged (its values are not used), 87 a bad name,
// 11 a value of another type, 122 a text that does not fit `size` bytes; -12
// out of memory.
enum : uint32_t { DAX_REGISTRY_TEXT_LEN = 4224, DAX_REGISTRY_DAMAGED = 1015 };
int dax_registry_get_u32(const char* name, uint32_t* value);
// A DWORD value of any key of the registry ("A\\B\\" or "A/B"): 0, or the
// Win32 error (2: no such key or value, 11: not a DWORD).
int dax_reg_get_dword(const char* key, const char* name, uint32_t* value);
int dax_registry_set_u32(const char* name, uint32_t value);
int dax_registry_get_text(const char* name, char* text, size_t size);
int dax_registry_set_text(const char* name, const char* text);

// The system's text of an error number, safe from several threads at once.
const char* dax_errno_text(int error_number, char* buffer, size_t size);
