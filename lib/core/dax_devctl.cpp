/*
 * Gives console tools shared helpers to detect a loaded driver, ask the user, convert parameter
 * lists and sizes from text, draw progress, and read or write registry values. The progress
 * functions share one process-wide state, which remembers how many characters the last drawing
 * printed so that the next can back over them. Size parsing checks the digits first, then the unit
 * against the accepted letters, then the range, and prints its own refusals. Registry calls check
 * the name and set the store's base directory before they reach the store, then turn its negative
 * errno results into Win32 error numbers.
 */
#include "lib/core/dax_devctl.h"

#include "lib/core/dax_device.h"
#include "os/kernel/registry.h"
#include "os/win32/win32.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kSpinner[4] = {'/', '-', '\\', '|'};

// The bar and the spinner have separate printed counts and frame positions, so drawing one does
// not change how far the other backs up. The started flag belongs to the bar and records that a
// value below 100 was seen.
struct progress_state {
    std::string phase;
    int bar_printed = 0;
    unsigned bar_spinner = 0;
    bool started = false;
    int spinner_printed = 0;
    unsigned spinner_position = 0;
};
progress_state& progress()
{
    static progress_state state;
    return state;
}

FILE* or_stdout(FILE* f) { return f ? f : stdout; }
FILE* or_stderr(FILE* f) { return f ? f : stderr; }

// Backspaces move the cursor without clearing anything, so the next drawing must overwrite the old
// characters. The count returns to 0 because the cursor is then back at the start of the display.
void erase(FILE* out, int* printed)
{
    for (int i = 0; i < *printed; ++i) std::fputc('\b', out);
    *printed = 0;
}

// fprintf returns a negative number on failure; counting that as 0 keeps the sum equal to what has
// to be backed over later.
int count(int printed) { return printed > 0 ? printed : 0; }

struct unit_row {
    char letter;
    uint64_t decimal;
    uint64_t binary;
};
// Letters are capitals because the size parser upper-cases the unit before looking here. '%' has
// no row, as a percentage has no multiplier.
constexpr unit_row kUnits[] = {
    {'B', 1, 1},
    {'K', 1000ull, 1ull << 10},
    {'M', 1000000ull, 1ull << 20},
    {'G', 1000000000ull, 1ull << 30},
    {'T', 1000000000000ull, 1ull << 40},
    {'P', 1000000000000000ull, 1ull << 50},
};

}  // namespace

// Tries the slots in order and stops at the first that opens or refuses access. A slot that fails
// with EAGAIN sets `unanswered` and the search goes on, so a true result can come with
// `unanswered` set as well.
bool dax_probe_driver(bool* unanswered)
{
    if (unanswered) *unanswered = false;
    for (uint32_t slot = 0; slot <= 254; ++slot) {
        dax_device_record* device = dax_device_open_index(slot);
        if (!device) {
            // A control device that refuses this user is a loaded driver: the
            // user is told access is denied, not that there is no driver.
            if (errno == EACCES) return true;
            if (errno == EAGAIN && unanswered) *unanswered = true;
            continue;
        }
        if (device->users <= 0)
            dax_device_close(device);
        else
            errno = EBUSY;
        return true;
    }
    return false;
}

bool dax_confirm_continue_on(const char* message, const char* prompt, FILE* in, FILE* out)
{
    if (message) std::fputs(message, out);
    // An answer that starts with something else, an empty line included, brings the prompt again;
    // the message is printed once.
    for (;;) {
        std::fputs(prompt ? prompt : "Do you wish to continue [y/n]? ", out);
        // The prompt ends without a newline, so a buffered stream could hold it back while fgets
        // waits for the answer.
        std::fflush(out);
        char line[DAX_CONFIRM_LINE_LEN];
        if (!std::fgets(line, sizeof line, in)) return false;
        if (line[0] == 'n' || line[0] == 'N') return false;
        if (line[0] == 'y' || line[0] == 'Y') return true;
    }
}

bool dax_confirm_continue(const char* message, const char* prompt)
{
    return dax_confirm_continue_on(message, prompt, stdin, stdout);
}

int dax_param_list_from_text(const char* text, varkel_param_list* list)
{
    if (!list) return 1;
    // Cleared before the text is checked, so a refused text leaves an empty list and not the
    // caller's old values.
    std::memset(list, 0, sizeof *list);
    if (!text || !*text) return 1;
    uint32_t n = 0;
    for (const char* p = text; *p;) {
        const char* end = std::strchr(p, ',');
        const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        // Empty fields take no place in the list: "1,,3" gives the two values 1 and 3, and a
        // trailing comma is harmless even when the list is full.
        if (len > 0) {
            if (n == VARKEL_PARAM_LIST_MAX) {
                std::memset(list, 0, sizeof *list);
                return 1;
            }
            const std::string field(p, len);
            // Negative numbers are kept as their 32-bit pattern: "-1" is stored as 0xFFFFFFFF, and
            // dax_param_list_to_text casts back to int32_t to print -1 again. A field with no
            // leading number becomes 0.
            list->values[n++] = static_cast<uint32_t>(static_cast<int32_t>(std::strtol(field.c_str(), nullptr, 10)));
        }
        p += len;
        if (*p == ',') ++p;
    }
    list->count = n;
    return 0;
}

int dax_param_list_to_text(const varkel_param_list* list, char* text, size_t size)
{
    if (!list || !text || size == 0) return 1;
    // Zeroing the whole buffer supplies the terminator, since the loop copies the fields without
    // one. An empty list therefore gives an empty text and 0.
    std::memset(text, 0, size);
    if (list->count > VARKEL_PARAM_LIST_MAX) return 1;
    size_t used = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        // The longest field is a comma and "-2147483648", 12 characters plus the terminator, so 16
        // bytes are enough.
        char field[16];
        const int n = std::snprintf(field, sizeof field, "%s%d", i ? "," : "", static_cast<int32_t>(list->values[i]));
        // The extra 1 keeps room for the terminating zero. On this failure the fields that did fit
        // are still in the buffer, so use the text only after a result of 0.
        if (used + static_cast<size_t>(n) + 1 > size) return 1;
        std::memcpy(text + used, field, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
    }
    return 0;
}

void dax_set_progress_phase(const char* phase) { progress().phase = phase ? phase : ""; }

// Clears the phase text too, so set the phase after the reset and not before it.
void dax_progress_reset() { progress() = progress_state{}; }

void dax_progress_bar_draw(uint16_t percent, FILE* out)
{
    out = or_stdout(out);
    progress_state& s = progress();
    erase(out, &s.bar_printed);
    int printed = 0;
    if (!s.phase.empty()) printed += count(std::fprintf(out, "%s: ", s.phase.c_str()));
    // Each of the 20 cells stands for 5 percent, rounded down: 37 fills 7 cells. The cap keeps the
    // blank count below from wrapping around when percent is above 100.
    const unsigned filled = percent / 5u > DAX_PROGRESS_BAR_CELLS ? DAX_PROGRESS_BAR_CELLS : percent / 5u;
    std::string bar = "[" + std::string(filled, '=') + std::string(DAX_PROGRESS_BAR_CELLS - filled, ' ') + "]";
    printed += count(std::fprintf(out, "%s (%3d%%)", bar.c_str(), static_cast<int>(percent)));
    if (percent < 100) {
        printed += count(std::fprintf(out, " %c", kSpinner[s.bar_spinner]));
        s.bar_spinner = (s.bar_spinner + 1) % 4;
    }
    s.bar_printed = printed;
    std::fflush(out);
}

void dax_progress_bar_update(int16_t percent, FILE* out)
{
    if (percent < 0) return;
    progress_state& s = progress();
    if (percent < 100) {
        s.started = true;
        dax_progress_bar_draw(static_cast<uint16_t>(percent), out);
        return;
    }
    // A job that reports 100 as its first value prints nothing. The flag stays set after the end
    // of a bar until dax_progress_reset clears it.
    if (!s.started) return;
    dax_progress_bar_draw(static_cast<uint16_t>(percent), out);
    if (percent == 100) {
        std::fputc('\n', or_stdout(out));
        // The cursor is on a new line now, so the next drawing must not back over the finished
        // bar.
        s.bar_printed = 0;
    }
}

void dax_progress_spinner_draw(const char* label, const char* const* names, const uint16_t* percents, size_t n,
                               FILE* out)
{
    out = or_stdout(out);
    progress_state& s = progress();
    erase(out, &s.spinner_printed);
    int printed = count(std::fprintf(out, " %c ", kSpinner[s.spinner_position]));
    s.spinner_position = (s.spinner_position + 1) % 4;
    if (label) printed += count(std::fprintf(out, "%s - ", label));
    // Stops at `n` or at the first null name, whichever comes first; without names or percentages
    // only the spinner and label are drawn.
    for (size_t i = 0; names && percents && i < n && names[i]; ++i)
        printed += count(std::fprintf(out, "%s%s: %3d%%", i ? " | " : "", names[i], static_cast<int>(percents[i])));
    s.spinner_printed = printed;
    std::fflush(out);
}

void dax_print_size_units(char option, const char* accepted, const char* const* descriptions, size_t description_count,
                          char offending, FILE* err)
{
    err = or_stderr(err);
    std::fprintf(err, "Argument -%c has invalid units '%c'. Must be one of ", option, offending);
    const size_t letters = accepted ? std::strlen(accepted) : 0;
    for (size_t i = 0; i < letters; ++i) std::fprintf(err, "%s'%c'", i ? "," : "", accepted[i]);
    std::fputs("\n    (", err);
    // Descriptions are matched to the accepted letters by position, so the list ends at the
    // shortest of letters, descriptions and first null entry.
    for (size_t i = 0; descriptions && i < letters && i < description_count && descriptions[i]; ++i)
        std::fprintf(err, "%s%s", i ? ", " : "", descriptions[i]);
    std::fputs(")\n", err);
}

// The outputs hold an answer only when the result is 0. With binary units "10G" gives 10737418240,
// with decimal units 10000000000. A sign or leading blank is refused because the first character
// must be a digit.
int dax_parse_size_argument(const char* argument, char option, const char* accepted, const char* const* descriptions,
                            size_t description_count, bool* is_percent, uint32_t* percent, uint64_t* size,
                            bool binary_units, bool units_required, bool zero_allowed, FILE* err)
{
    err = or_stderr(err);
    if (!argument) return 1;
    const char* p = argument;
    uint64_t number = 0;
    bool digits = false, overflow = false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        digits = true;
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, as the product could wrap unnoticed. With 1844674407370955161
        // read so far, a next digit of 5 still fits exactly and a 6 overflows. The loop runs on so
        // that `rest` ends up after the last digit.
        if (number > (UINT64_MAX - d) / 10) overflow = true;
        number = number * 10 + d;
    }
    const char* rest = p;
    // Even where zero is allowed it must stand alone: "0" passes, "0K" is refused.
    if (!digits || overflow || (number == 0 && (!zero_allowed || *rest))) {
        if (zero_allowed)
            std::fprintf(err, "Invalid argument '%s' for -%c. Size must be numeric.\n", argument, option);
        else
            std::fprintf(err, "Invalid argument '%s' for -%c. Size must be numeric and non-zero,\n", argument, option);
        std::fprintf(err, "    and must be less than %" PRIu64 "\n", UINT64_MAX);
        return 2;
    }
    if (is_percent) *is_percent = false;
    char unit = 0;
    if (*rest) {
        const size_t len = std::strlen(rest);
        if (len > 2) {
            std::fprintf(err, "Invalid unit specification '%s'.\n", rest);
            return 2;
        }
        unit = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
        // The unit is already upper case, so "10k" matches an accepted 'K'; a lower-case letter in
        // `accepted` would match nothing.
        if (!accepted || !std::strchr(accepted, unit)) {
            dax_print_size_units(option, accepted, descriptions, description_count, unit, err);
            return 2;
        }
    } else if (units_required) {
        std::fprintf(err, "Invalid parameter '-%c %s'.\n", option, argument);
        std::fprintf(err, "  Did you specify units?\n");
        return 2;
    }
    uint64_t multiplier = 1;
    if (unit == '%') {
        if (is_percent) {
            *is_percent = true;
            if (number < 1 || number > 100) {
                std::fprintf(err, "Invalid argument '%s' for -%c.  Percentage must be between 1%% and %u%%.\n",
                             argument, option, 100u);
                return 2;
            }
            // A percentage clears the size, and a size clears the percentage further down, so a
            // caller that reuses its variables sees no leftover from an earlier parse.
            if (size) *size = 0;
            if (percent) *percent = static_cast<uint32_t>(number);
            return 0;
        }
    } else if (unit != 0) {
        const unit_row* row = nullptr;
        for (const auto& r : kUnits)
            if (r.letter == unit) row = &r;
        // Reached when the caller accepts a letter that kUnits lacks, which is the caller's
        // mistake and not the user's, hence 1 and not 2.
        if (!row) {
            std::fprintf(err, "Internal error, unhandled unit type: %c.\n", unit);
            return 1;
        }
        multiplier = binary_units ? row->binary : row->decimal;
    }
    // Dividing the limit avoids an overflowing product. For binary 'P' the quotient is 16383, so
    // 16383P passes and 16384P is refused.
    if (number > UINT64_MAX / multiplier) {
        std::fprintf(err, "Invalid argument '%s' for -%c. Size must be less than %" PRIu64 "\n", argument, option,
                     UINT64_MAX / multiplier);
        return 2;
    }
    if (size) *size = number * multiplier;
    if (percent) *percent = 0;
    return 0;
}

namespace {

namespace kern = talvex::kern;

constexpr size_t kRegistryNameMax = 127;

// The store of this state root, and the result of the store as a Win32 error.
bool registry_ready(const char* name)
{
    if (!name || !*name || std::strlen(name) > kRegistryNameMax) return false;
    // Set before each access, so the store follows the current state root.
    kern::reg_set_base(talvex::win32::state_root() + "/registry");
    return true;
}

// Takes the store's negative errno results. Those without a case of their own become 87, the same
// number as a bad name.
int win32_error(int rc)
{
    switch (rc) {
    case 0: return 0;
    case -ENOENT: return 2;
    case -EACCES: return 5;
    case -EIO: return DAX_REGISTRY_DAMAGED;
    case -ENOMEM: return -12;
    default: return 87;
    }
}

}  // namespace

int dax_reg_get_dword(const char* key, const char* name, uint32_t* value)
{
    if (!key || !registry_ready(name) || !value) return 87;
    const std::string path = kern::reg_normalize_key(key);
    if (path.empty()) return 87;
    kern::RegValue v;
    if (int rc = kern::reg_get_value(path, name, &v)) return win32_error(rc);
    // The size is checked as well as the type, because the copy below reads exactly 4 bytes.
    if (v.type != kern::RegType::dword || v.data.size() != 4) return 11;
    std::memcpy(value, v.data.data(), 4);
    return 0;
}

int dax_registry_get_u32(const char* name, uint32_t* value)
{
    return dax_reg_get_dword(kern::REG_PARAMETERS_KEY, name, value);
}

int dax_registry_set_u32(const char* name, uint32_t value)
{
    if (!registry_ready(name)) return 87;
    kern::RegValue v{kern::RegType::dword, std::vector<uint8_t>(4)};
    std::memcpy(v.data.data(), &value, 4);
    return win32_error(kern::reg_set_value(kern::REG_PARAMETERS_KEY, name, v));
}

int dax_registry_get_text(const char* name, char* text, size_t size)
{
    if (!registry_ready(name) || !text || size == 0) return 87;
    // Emptied before the lookup, so a missing value, a wrong type or a text that is too long
    // leaves an empty string.
    text[0] = '\0';
    kern::RegValue v;
    if (int rc = kern::reg_get_value(kern::REG_PARAMETERS_KEY, name, &v)) return win32_error(rc);
    if (v.type != kern::RegType::sz) return 11;
    // The stored text has no terminating zero, as dax_registry_set_text writes just the
    // characters; the added 1 is room for the one appended here.
    if (v.data.size() + 1 > size) return 122;
    std::memcpy(text, v.data.data(), v.data.size());
    text[v.data.size()] = '\0';
    return 0;
}

int dax_registry_set_text(const char* name, const char* text)
{
    if (!registry_ready(name) || !text) return 87;
    const size_t n = std::strlen(text);
    if (n + 1 > DAX_REGISTRY_TEXT_LEN) return 122;
    kern::RegValue v{kern::RegType::sz, std::vector<uint8_t>(text, text + n)};
    return win32_error(kern::reg_set_value(kern::REG_PARAMETERS_KEY, name, v));
}

const char* dax_errno_text(int error_number, char* buffer, size_t size)
{
    if (!buffer || size == 0) return "";
    buffer[0] = '\0';
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = strerror_r(error_number, buffer, size);
    // The GNU strerror_r may return a fixed string and leave the buffer alone, so that text is
    // copied in. The other variant returns a status and fills the buffer itself.
    if (text != buffer) std::snprintf(buffer, size, "%s", text);
#else
    if (strerror_r(error_number, buffer, size) != 0) std::snprintf(buffer, size, "error %d", error_number);
#endif
    return buffer;
}
