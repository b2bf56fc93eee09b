// The driver's single log routine. Every message reaches the debugger output
// (the host's standard error); every message above level 0, and level 0 too
// while verbose logging is on, also reaches the system event log.
#pragma once
#include <cstdarg>
#include <cstdint>

// Levels: 0 and 1 information, 2 warning, 3 error.
enum {
    KVKL_LOG_VERBOSE = 0,
    KVKL_LOG_INFO = 1,
    KVKL_LOG_WARN = 2,
    KVKL_LOG_ERROR = 3,
};

void kvkl_print(const char* format, int level, ...) __attribute__((format(printf, 1, 3)));
void kvkl_vprint(const char* format, int level, va_list args);

// Debugger output only (information level).
void kvkl_dbgprint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Verbose logging (the WIN_LOG_VERBOSE module parameter, default 1): whether
// level-0 messages also reach the system log. The module-parameter table may
// point its row at this variable.
extern int32_t kvkl_log_verbose;

// The event provider of the driver (its system-log events 4, 5 and 6).
// Registration happens at driver entry; the enable callback keeps one enable
// bit per event class (mask 0x2 event 4, 0x4 event 5, 0x8 event 6).
int kvkl_etw_register(void);
void kvkl_etw_unregister(void);
int kvkl_etw_registered(void);
// Standard provider enable rule: `level` 0 means all levels; keywords match
// when match_any is 0 or shares a bit, and every bit of match_all is present.
void kvkl_etw_enable_callback(int is_enabled, uint8_t level, uint64_t match_any, uint64_t match_all);
uint32_t kvkl_etw_enable_mask(void);

// Event ids the driver writes to the system log.
enum { KVKL_EVENT_INFO = 4, KVKL_EVENT_WARNING = 5, KVKL_EVENT_ERROR = 6 };
// Error-log codes used when the platform predates event providers.
enum : uint32_t {
    KVKL_ERRLOG_INFO = 0x60070002u,
    KVKL_ERRLOG_WARNING = 0xA0070003u,
    KVKL_ERRLOG_ERROR = 0xE0070004u,
};
