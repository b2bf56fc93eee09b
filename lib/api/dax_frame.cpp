// Library start and stop, the destructor, the cleanup list, the kinds' table
// flags and the exports that work on a handle of any kind.
#include "lib/api/dax_api.h"
#include "lib/core/dax_devctl.h"
#include "lib/core/dax_tvx.h"
#include "lib/core/dax_vsu.h"
#include "lib/host/dax_storage_handles.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Start and stop are serialised but not counted: every stop runs the
// cleanups, and a second start only takes the new token.
std::mutex g_start_mutex;

// This lock is separate from the start lock because dax_init registers a cleanup, through the
// table flags, while it holds the start lock. Sharing one non-recursive mutex would deadlock
// there.
std::mutex g_cleanup_mutex;
std::vector<void (*)()> g_cleanups;

std::atomic<bool> g_tables_built[DAX_KIND_COUNT];
// True while the single release for all kinds is in the cleanup list, so building several kinds
// adds one entry, not one per kind.
std::atomic<bool> g_tables_release_registered{false};

void clear(dax_error_record* err)
{
    if (err) std::memset(err, 0, sizeof *err);
}

// The first card handle that opens among the control-device slots, or null.
dax::tvx_handle* first_card()
{
    for (uint32_t slot = 0; slot < 255; ++slot) {
        if (!dax_kind_tables_init(DAX_KIND_TVX)) continue;
        dax::tvx_handle* card = nullptr;
        // No record is passed, so slots without a usable card leave no code behind in the caller's
        // record.
        if (dax::tvx_handle::create_by_index(&card, nullptr, slot) != 0 || card == nullptr) continue;
        // The card is returned open and belongs to the caller, who has to close and delete it.
        if (card->open(nullptr) == 0) return card;
        delete card;
    }
    return nullptr;
}

}  // namespace

void dax_register_cleanup(void (*cleanup)())
{
    std::lock_guard<std::mutex> lock(g_cleanup_mutex);
    g_cleanups.push_back(cleanup);
}

void dax_run_cleanups()
{
    // The list is taken out under the lock and run after the lock is released, so a cleanup may
    // itself register another without deadlock. Such an entry goes into the new list and waits for
    // the next stop.
    std::vector<void (*)()> cleanups;
    {
        std::lock_guard<std::mutex> lock(g_cleanup_mutex);
        cleanups.swap(g_cleanups);
    }
    for (auto* cleanup : cleanups) cleanup();
}

bool dax_kind_tables_init(dax_handle_kind kind)
{
    if (kind >= DAX_KIND_COUNT) return false;
    if (g_tables_built[kind].load(std::memory_order_acquire)) return true;
    // One release for every kind, registered once per start.
    if (!g_tables_release_registered.exchange(true)) {
        // Growing the list can fail for lack of memory. The mark is then taken back, so that a
        // later call tries the registration again, and the kind stays unbuilt.
        try {
            dax_register_cleanup(dax_kind_tables_release_all);
        } catch (const std::bad_alloc&) {
            g_tables_release_registered = false;
            return false;
        }
    }
    g_tables_built[kind].store(true, std::memory_order_release);
    return true;
}

bool dax_kind_tables_built(dax_handle_kind kind)
{
    // The range is tested first, so an unknown kind answers false without reading past the array.
    return kind < DAX_KIND_COUNT && g_tables_built[kind].load(std::memory_order_acquire);
}

// After this the per-kind gates answer 20 even for handles that are still alive, until a create,
// copy or iterate call of the kind, or for cards dax_init, builds the flag again. Clearing the
// registration mark lets that build register a release for the next stop.
void dax_kind_tables_release_all()
{
    for (auto& built : g_tables_built) built.store(false, std::memory_order_release);
    g_tables_release_registered = false;
}

dax_error_code dax_shared_gate(dax::handle_base* handle, dax_attribute_id id, dax_error_record* err)
{
    // Only the success of the lookup counts: the group number is dropped and every failure becomes
    // 20. The handle is used without a null test, so null must be refused before the gate is
    // reached.
    uint16_t group = 0;
    if (handle->attribute_group(id, &group, err) != 0) return dax_set_error(DAX_ERR_METHOD_NOT_SUPPORTED, err);
    return 0;
}

int32_t dax_compare_keys(const char* a, const char* b)
{
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    // The order is that of text, not of numbers: "10" comes before "9" because '1' is below '9',
    // giving -1. The sign alone is kept, since strcmp may return any magnitude.
    const int c = std::strcmp(a, b);  // strcmp compares as unsigned char
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

extern "C" {

dax_error_code dax_init(uintptr_t token, dax_error_record* err)
{
    std::lock_guard<std::mutex> lock(g_start_mutex);
    clear(err);
    dax_set_error(0, err);
    // The token and the path finder are set before the driver is probed, so they stay in place
    // even when this call returns a failure.
    dax_privileged_token = token;
    dax::vsu_set_path_finder(dax::storage::unit_device_path);
    return dax_error_boundary(err, [&]() -> dax_error_code {
        // A control device whose host does not answer within the bound did
        // not open: with no other, the driver counts as not loaded.
        dax_answer_bound bound(DAX_HOST_ANSWER_BOUND_MS);
        if (!dax_probe_driver()) return dax_set_error(DAX_ERR_DRIVER_NOT_LOADED, err);
        dax::tvx_handle* card = first_card();
        // A loaded driver with no card that opens is still a successful start; there is just no
        // interface version to check.
        if (card == nullptr) return 0;
        dax_error_code code = 0;
        dax_handle* h = dax_to_handle(card);
        // A getter's 0 can also mean that the card holds no value, so the has-function is asked
        // first. Only a value that is present and 0 counts as a mismatch.
        if (dax_has_ioctl_api_compatible(h, nullptr) && !dax_ioctl_api_compatible(h, nullptr))
            code = dax_set_error(DAX_ERR_API_VERSION_MISMATCH, err);
        card->close(nullptr);
        delete card;
        return code;
    });
}

void dax_fini(void)
{
    // The lock is held while the cleanups run, so a cleanup must not call dax_init or dax_fini.
    std::lock_guard<std::mutex> lock(g_start_mutex);
    // A stop without a start stops again: harmless, the lists are empty.
    dax_privileged_token = 0;
    dax_run_cleanups();
    dax::tvx_release_prealloc_semaphore();
}

uint8_t dax_is_driver_loaded(void)
{
    // There is no record to report into, so an exception from the probe counts as not loaded and
    // does not reach a C caller.
    try {
        dax_answer_bound bound(DAX_HOST_ANSWER_BOUND_MS);
        return dax_probe_driver() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// The handle is passed by address so that the caller's variable becomes null. A second destroy
// through it answers 1 instead of deleting twice, but other copies of the pointer are left
// dangling.
dax_error_code dax_destroy(dax_handle** handle, dax_error_record* err)
{
    clear(err);
    if (handle == nullptr || *handle == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return dax_error_boundary(err, [&]() -> dax_error_code {
        delete dax_from_handle(*handle);
        *handle = nullptr;
        return 0;
    });
}

dax_error_code dax_open(dax_handle* handle, dax_error_record* err)
{
    clear(err);
    if (handle == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return dax_error_boundary(err, [&] { return dax_from_handle(handle)->open(err); });
}

dax_error_code dax_close(dax_handle* handle, dax_error_record* err)
{
    clear(err);
    if (handle == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return dax_error_boundary(err, [&] { return dax_from_handle(handle)->close(err); });
}

uint8_t dax_is_handle_open(dax_handle* handle, dax_error_record* err)
{
    // A null handle is simply not open: the answer is 0 and the record is not touched.
    if (handle == nullptr) return 0;
    try {
        return dax_from_handle(handle)->is_open(err) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

dax_error_code dax_clear_cache(dax_handle* handle, dax_error_record* err)
{
    clear(err);
    // The cast picks out the handles that have a cache; one of another class answers 1.
    auto* cachable = dax::handle_cast<dax::cachable_handle>(dax_from_handle(handle));
    if (cachable == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return dax_error_boundary(err, [&] { return cachable->flush_cache(err); });
}

dax_error_code dax_persistent_paths(dax_handle* handle, char*** list, uint16_t* count, dax_error_record* err)
{
    clear(err);
    auto* access = dax::handle_cast<dax::access_handle>(dax_from_handle(handle));
    if (access == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    if (list == nullptr || count == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    return dax_error_boundary(err, [&] { return access->persistent_paths(list, count, err); });
}

}  // extern "C"
