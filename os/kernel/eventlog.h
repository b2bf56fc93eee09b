// The system event log stand-in: one JSON object per line, appended to
// $ROOT/eventlog/System.jsonl: {"time", "provider", "event_id", "level",
// "message", "data": {...}}. One process (the host) writes it: its threads
// append whole lines in turn, under no lock that a reader could take.
// The kernel debugger output is the host's standard error, plus a debug log
// file when one is configured.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace talvex::kern {

struct EventRecord {
    std::string time;  // ISO 8601 UTC with microseconds, from the kernel clock
    std::string provider;
    uint32_t event_id = 0;
    uint32_t level = 0;  // 1 critical, 2 error, 3 warning, 4 information
    std::string message;
    std::vector<std::pair<std::string, std::string>> data;
};

// Appends a record; 0 or a negative error number. A log that the record
// would take past its bound first becomes System.jsonl.1 (replacing the one
// before): the log keeps at most twice the bound.
int eventlog_write(const EventRecord& rec);
inline constexpr uint64_t kEventLogMaxBytes = 16ull << 20;
// The bound (tests); 0 restores kEventLogMaxBytes.
void eventlog_set_max_bytes(uint64_t bytes);
// The group of the log files (the admin group, whose members read the log
// as its mode 0640 lets them); negative: the writer's own.
void eventlog_set_group(int gid);
// Path of the log file of the booted kernel.
std::string eventlog_path();
// Reads every well-formed record of the log (malformed lines, and a last line
// without its end, are skipped), the data in the order of their line.
std::vector<EventRecord> eventlog_read();
// JSON text of a string (quoted and escaped; bytes that are not well-formed
// UTF-8 become U+FFFD, so that every line is valid JSON).
std::string json_quote(const std::string& s);

// Debugger output: standard error (unless muted) and the debug log file.
void debugger_write(const char* text);
void debugger_set_log_file(const std::string& path);  // empty: none
void debugger_mute_stderr(bool mute);

}  // namespace talvex::kern
