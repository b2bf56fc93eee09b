// Shared utilities of the driver-control block (see dax_util.h).
#include "lib/core/dax_util.h"

#include "lib/core/dax_ioctl.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

// Wraps clock, semaphore, error-text, path and bit-set chores in small free functions that report
// failure through their return values. The waits build on each other: dax_delay_us sleeps for
// longer times, and for short ones passes a fresh count and the nanosecond frequency to
// dax_spin_until_us, which polls the same steady clock. The bit-set functions share one layout, so
// what dax_parse_number_list sets can be asked of dax_bit_test. The state kept between calls is
// the playback flag, shared by the process, and one error-text buffer per thread.
uint64_t dax_performance_counter()
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

uint64_t dax_performance_frequency() { return 1'000'000'000ull; }

void dax_spin_until_us(int64_t microseconds, uint64_t frequency, uint64_t start_count)
{
    // start_count has to be a value of dax_performance_counter, because the loop subtracts it from
    // that counter. At 1,000,000,000 counts per second a wait of 250 ends once 250,000 counts have
    // passed.
    if (microseconds <= 0 || frequency == 0) return;
    while ((dax_performance_counter() - start_count) * 1'000'000.0 / double(frequency) < double(microseconds)) {}
}

void dax_delay_us(int64_t microseconds)
{
    if (microseconds > 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(microseconds / 1000));
    } else if (microseconds > 0) {
        dax_spin_until_us(microseconds, dax_performance_frequency(), dax_performance_counter());
    }
}

uint32_t dax_named_sema_open(HANDLE* handle, const char* name)
{
    *handle = CreateSemaphoreA(nullptr, 1, 0x7FFFFFFF, name);
    // A semaphore of this name that already exists is opened with its current count; the start
    // count of 1 applies only to a new one. Both cases give a handle and so 0.
    return *handle ? 0 : GetLastError();
}

void dax_named_sema_close(HANDLE* handle)
{
    if (*handle) CloseHandle(*handle);
    *handle = nullptr;
}

int dax_named_sema_wait(HANDLE handle) { return WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0 ? 0 : -1; }

int dax_named_sema_trywait(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0 ? 0 : -1; }

int dax_named_sema_release(HANDLE handle) { return ReleaseSemaphore(handle, 1, nullptr) ? 0 : -1; }

int dax_close_handle(HANDLE handle)
{
    CloseHandle(handle);
    return 0;
}

const char* dax_win32_error_text(uint32_t error)
{
    thread_local char text[80];
    const int saved = errno;
    // The mapping yields a negative errno value, turned positive here for strerror_r. The caller's
    // errno is put back afterwards.
    const int e = -dax_win32_error_to_errno(error);
    errno = saved;
    char system[64];
    const char* s = strerror_r(e, system, sizeof system);
    std::snprintf(text, sizeof text, "%s", error == 0 ? "The operation completed successfully." : s);
    return text;
}

char* dax_path_basename(char* path)
{
    if (!path) return path;
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') name = p + 1;
    // Source and target overlap, hence memmove; the extra byte carries the terminator along.
    std::memmove(path, name, std::strlen(name) + 1);
    return path;
}

bool dax_bit_test(const uint32_t* bits, size_t words, uint32_t index)
{
    // The bound is tested first, so an index past the array reads nothing and gives false. Index
    // 37 is bit 5 of word 1.
    return index / 32 < words && (bits[index / 32] >> (index % 32) & 1u);
}

int dax_parse_number_list(uint32_t* bits, size_t words, const char* text)
{
    const uint64_t limit = uint64_t(words) * 32;
    auto number = [&](const char** p, uint64_t* v) {
        if (**p < '0' || **p > '9') return false;
        uint64_t n = 0;
        while (**p >= '0' && **p <= '9') {
            n = n * 10 + uint64_t(**p - '0');
            // Checked after each digit, so a long run of digits stops at the limit before n can
            // overflow.
            if (n >= limit) return false;
            ++*p;
        }
        *v = n;
        return true;
    };
    const char* p = text;
    if (!p || !*p) return 0;
    for (;;) {
        uint64_t a = 0;
        if (!number(&p, &a)) return -EINVAL;
        if (*p == ',') {
            bits[a / 32] |= 1u << (a % 32);
            if (!*++p) return 0;
            continue;
        }
        if (*p != '-') return -EINVAL;
        ++p;
        uint64_t b = 0;
        if (!number(&p, &b)) return -EINVAL;
        // For "1,3-5" the branch above sets bit 1 and this loop bits 3 to 5, leaving 0x3A in word
        // 0.
        for (uint64_t i = a; i <= b; ++i) bits[i / 32] |= 1u << (i % 32);
        if (!*p) return 0;
        if (*p != ',') return -EINVAL;
        if (!*++p) return 0;
    }
}

namespace {
std::atomic<bool> g_playback{false};
}

void dax_set_playback_flag(bool value) { g_playback.store(value); }

bool dax_playback_flag() { return g_playback.load(); }

int dax_einval_stub() { return -EINVAL; }
