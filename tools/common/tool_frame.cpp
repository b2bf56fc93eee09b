#include "tools/common/tool_frame.h"

#include "lib/core/dax_access.h"
#include "lib/core/dax_devctl.h"
#include "lib/core/dax_device.h"
#include "lib/core/dax_error.h"
#include "lib/core/dax_util.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace tool {

namespace {

struct exit_row {
    uint64_t code;
    int exit;
};
constexpr exit_row kExitMap[] = {
    {DAX_ERR_NONE, kExitOk},
    {DAX_ERR_DEVICE_NOT_FOUND, kExitNotFound},
    {DAX_ERR_PERMISSION_DENIED, kExitDenied},
    {DAX_ERR_NOT_DETACHED, kExitBusy},
    {DAX_ERR_DEVICE_BUSY, kExitBusy},
    {DAX_ERR_NO_PERSISTENT_LEB_MAP, kExitNoLebMap},
    {DAX_ERR_FORMAT_SIZE_TOO_LARGE, kExitUsage},
    {DAX_ERR_FORMAT_SIZE_TOO_SMALL, kExitUsage},
    {DAX_ERR_SECTOR_SIZE_MULTIPLIER, kExitUsage},
    {DAX_ERR_SECTOR_SIZE_NOT_POWER_OF_TWO, kExitUsage},
    {DAX_ERR_SECTOR_SIZE_OUT_OF_RANGE, kExitUsage},
    {DAX_ERR_UNSUPPORTED_DATA_FORMAT, kExitUnsupportedFormat},
};

std::atomic<bool> g_interrupt{false};

extern "C" void on_sigint(int) { (void)console_ctrl_handler(0); }

}  // namespace

int error_to_exit_code(uint64_t code)
{
    for (const exit_row& row : kExitMap)
        if (row.code == code) return row.exit;
    return kExitFailure;
}

std::string program_name(const char* argv0)
{
    std::string name = argv0 ? argv0 : "";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    return dax_path_basename(buffer.data());
}

void print_banner(FILE* out, const char* program)
{
    std::fprintf(out, "Varkel %s utility (%s)\n", program, kVersionText);
}

uintptr_t privileged_token() { return DAX_ACCESS_CODE; }

dax_handle* open_card_by_name(const char* name, dax_error_record* record)
{
    dax_handle* card = nullptr;
    if (dax_tvx_create_by_name(name, &card, record) == 0 && dax_open(card, record) == 0) return card;
    if (card) dax_destroy(&card, nullptr);
    return nullptr;
}

int start_library(const char* program, uintptr_t token)
{
    dax_error_record record{};
    const dax_error_code code = dax_init(token, &record);
    if (code == DAX_ERR_NONE) return kExitOk;
    dax_fini();
    if (code == DAX_ERR_DRIVER_NOT_LOADED) {
        std::fputs("Error: Varkel driver not loaded.  Exiting.\n", stderr);
        return kExitNotFound;
    }
    dax_report_incompatible_program(program);
    return kExitMismatch;
}

int console_ctrl_handler(uint32_t event)
{
    if (event != 0) return 0;
    g_interrupt.store(true);
    return 1;
}

void install_console_ctrl_handler()
{
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

bool take_interrupt() { return g_interrupt.exchange(false); }

bool progress_visible() { return isatty(STDOUT_FILENO) == 1; }

bool collect_devices(int argc, char** argv, int first, std::vector<device_entry>* devices)
{
    devices->clear();
    if (first<argc&& static_cast<size_t>(argc - first)> kMaxDevices) {
        std::fprintf(stderr, "Error: At most %zu devices may be named at once.\n", kMaxDevices);
        return false;
    }
    for (int i = first; i < argc; ++i) {
        device_entry entry;
        entry.name = argv[i];
        devices->push_back(entry);
    }
    return true;
}

void start_operations(std::vector<device_entry>& devices)
{
    for (device_entry& d : devices) {
        if (d.failed || d.operation == nullptr) continue;
        if (dax_op_start(d.operation, &d.record) != DAX_ERR_NONE) {
            d.failed = 1;
            continue;
        }
        d.started = true;
    }
}

void poll_operations(std::vector<device_entry>& devices, const char* label, const char* notice)
{
    const bool draw = progress_visible();
    dax_progress_reset();
    dax_set_progress_phase(label);
    std::vector<const char*> names;
    std::vector<uint16_t> percents;
    bool drew = false;
    for (;;) {
        bool busy = false;
        for (device_entry& d : devices) {
            if (take_interrupt() && notice) {
                std::fputs(notice, stdout);
                std::fflush(stdout);
            }
            if (d.failed || !d.started) continue;
            if (dax_op_is_running(d.operation)) {
                busy = true;
                d.percent = static_cast<uint16_t>(dax_op_get_progress_percent(d.operation) & 0xFFu);
            } else {
                d.percent = 100;
            }
        }
        if (draw) {
            names.clear();
            percents.clear();
            for (const device_entry& d : devices) {
                if (d.failed || !d.started) continue;
                names.push_back(d.name);
                percents.push_back(d.percent);
            }
            if (names.size() == 1) {
                dax_progress_bar_draw(percents[0]);
                drew = true;
            } else if (!names.empty()) {
                dax_progress_spinner_draw(label, names.data(), percents.data(), names.size());
                drew = true;
            }
        }
        if (!busy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (drew) std::fputc('\n', stdout);
    std::fflush(stdout);
    dax_set_progress_phase("");
}

void wait_operations(std::vector<device_entry>& devices)
{
    for (device_entry& d : devices)
        if (d.started) (void)dax_op_wait_for_result(d.operation, &d.record);
}

void destroy_devices(std::vector<device_entry>& devices, const char* warning)
{
    for (device_entry& d : devices) {
        if (d.operation) {
            dax_error_record record{};
            if (dax_destroy(&d.operation, &record) != DAX_ERR_NONE && warning)
                std::fprintf(stderr, warning, d.name, record.message);
        }
        if (d.card) (void)dax_destroy(&d.card, nullptr);
    }
}

}  // namespace tool
