/*
 * Formats driver messages and sends them to the debugger output and then, subject to filters, to
 * the system event log. kvkl_print hands its arguments to kvkl_vprint, which writes the debugger
 * line first and then takes one of two paths: an error-log entry when vkl_os_is_v6() returns zero,
 * otherwise a provider event. The provider path stays silent until kvkl_etw_register has run,
 * because it tests a registered flag and a mask of enabled event classes, two atomics shared with
 * the registration and enable functions.
 */
#include "driver/platform/services/kvkl_print.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_mem.h"
#include "os/kernel/eventlog.h"

int32_t kvkl_log_verbose = 1;

namespace {

constexpr size_t PRINT_BUFFER = 4096;
constexpr size_t ERRLOG_ENTRY_SIZE = 240;
constexpr size_t ERRLOG_TEXT_MAX = 96;  // 95 characters and the NUL

const char* const PROVIDER_NAME = "Varkel_Event_Provider";
const char* const PROVIDER_GUID = "{80DEA07D-EB6E-4DDD-8868-AA7C58041132}";
const char* const ERRLOG_SOURCE = "talvex_dax";
constexpr uint64_t EVENT_KEYWORD = 0x8000000000000000ull;

// Serves as a flag: 0 is unregistered, 1 is registered.
std::atomic<uint64_t> g_etw_handle{0};
std::atomic<uint32_t> g_enable_mask{0};

// The level scale runs opposite to the message levels: a smaller etw_level is more severe. Each
// enable_bit is 1 shifted by the message level, so a warning (2) has 0x4.
struct EventDesc {
    uint32_t id;
    uint8_t etw_level;  // 4 informational, 3 warning, 2 error
    uint32_t enable_bit;
};

// Event of a message level: 2 warning, 3 error, every other level information.
const EventDesc& event_for(int level)
{
    static const EventDesc info{KVKL_EVENT_INFO, 4, 0x2};
    static const EventDesc warn{KVKL_EVENT_WARNING, 3, 0x4};
    static const EventDesc err{KVKL_EVENT_ERROR, 2, 0x8};
    if (level == KVKL_LOG_WARN) return warn;
    if (level == KVKL_LOG_ERROR) return err;
    return info;
}

void write_event(const EventDesc& ev, const char* text)
{
    talvex::kern::EventRecord r;
    r.provider = PROVIDER_NAME;
    r.event_id = ev.id;
    r.level = ev.etw_level;
    r.message = text ? text : "NULL";
    r.data = {{"EventString", r.message}, {"ProviderGuid", PROVIDER_GUID},   {"Channel", "System"}, {"Task", "2"},
              {"Opcode", "11"},           {"Keywords", "0x8000000000000000"}};
    talvex::kern::eventlog_write(r);
}

void write_errlog_entry(int level, const char* fmt, va_list args)
{
    // The error-log entry: one string of at most 95 characters.
    void* entry = kvkl_zalloc(ERRLOG_ENTRY_SIZE, KVKL_TAG_PRINT);
    // A failed allocation drops the entry; the debugger line has already gone out by then.
    if (!entry) return;
    char text[ERRLOG_TEXT_MAX];
    std::vsnprintf(text, sizeof text, fmt, args);
    uint32_t code = level == KVKL_LOG_ERROR  ? KVKL_ERRLOG_ERROR
                    : level == KVKL_LOG_WARN ? KVKL_ERRLOG_WARNING
                                             : KVKL_ERRLOG_INFO;
    talvex::kern::EventRecord r;
    r.provider = ERRLOG_SOURCE;
    r.event_id = code;
    r.level = level == KVKL_LOG_ERROR ? 2 : level == KVKL_LOG_WARN ? 3 : 4;
    r.message = text;
    r.data = {{"ErrorCode", std::to_string(code)}};
    talvex::kern::eventlog_write(r);
    kvkl_free(entry);
}

}  // namespace

void kvkl_vprint(const char* format, int level, va_list args)
{
    if (!format) return;
    // Debugger output.
    {
        char line[PRINT_BUFFER];
        // Formatting consumes a va_list, and args was already needed for the debugger line, so
        // each pass works on its own copy.
        va_list a;
        va_copy(a, args);
        std::vsnprintf(line, sizeof line, format, a);
        va_end(a);
        talvex::kern::debugger_write(line);
    }
    if (level == KVKL_LOG_VERBOSE && !kvkl_log_verbose) return;
    if (!vkl_os_is_v6()) {
        if (!vkl_driver_object) return;  // error-log entries belong to a loaded driver
        va_list a;
        va_copy(a, args);
        write_errlog_entry(level, format, a);
        va_end(a);
        return;
    }
    if (!g_etw_handle.load()) return;
    const EventDesc& ev = event_for(level);
    // Tested before the buffer is allocated, so a disabled event class costs neither memory nor a
    // second formatting.
    if (!(g_enable_mask.load() & ev.enable_bit)) return;
    char* buf = static_cast<char*>(kvkl_malloc(PRINT_BUFFER, KVKL_TAG_PRINT));
    if (!buf) return;
    va_list a;
    va_copy(a, args);
    std::vsnprintf(buf, PRINT_BUFFER, format, a);
    va_end(a);
    write_event(ev, buf);
    kvkl_free(buf);
}

void kvkl_print(const char* format, int level, ...)
{
    va_list args;
    va_start(args, level);
    kvkl_vprint(format, level, args);
    va_end(args);
}

void kvkl_dbgprint(const char* format, ...)
{
    char line[PRINT_BUFFER];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    talvex::kern::debugger_write(line);
}

int kvkl_etw_register(void)
{
    uint64_t expected = 0;
    // Only the caller that changes 0 to 1 goes on to enable events; a repeated registration
    // returns 0 and leaves the current mask alone.
    if (!g_etw_handle.compare_exchange_strong(expected, 1)) return 0;  // already registered
    // The system log subscribes to the provider's System channel at once:
    // informational level and above, the channel's keyword.
    kvkl_etw_enable_callback(1, 4, EVENT_KEYWORD, 0);
    return 0;
}

void kvkl_etw_unregister(void)
{
    g_etw_handle.store(0);
    g_enable_mask.store(0);
}

int kvkl_etw_registered(void) { return g_etw_handle.load() != 0; }

void kvkl_etw_enable_callback(int is_enabled, uint8_t level, uint64_t match_any, uint64_t match_all)
{
    // Built locally and published with one store, so a concurrent kvkl_vprint sees the old mask or
    // the new one, never a partial one. Level 3 with both keyword masks 0 admits warning (3) and
    // error (2) but not information (4), giving 0x4 | 0x8 = 0xC. Disabling stores 0.
    uint32_t mask = 0;
    if (is_enabled) {
        for (int lv : {KVKL_LOG_INFO, KVKL_LOG_WARN, KVKL_LOG_ERROR}) {
            const EventDesc& ev = event_for(lv);
            const bool level_ok = level == 0 || ev.etw_level <= level;
            const bool kw_ok =
                match_any == 0 || ((EVENT_KEYWORD & match_any) != 0 && (EVENT_KEYWORD & match_all) == match_all);
            if (level_ok && kw_ok) mask |= ev.enable_bit;
        }
    }
    g_enable_mask.store(mask);
}

uint32_t kvkl_etw_enable_mask(void) { return g_enable_mask.load(); }
