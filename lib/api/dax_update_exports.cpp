// The firmware-update exports: the update handle made on a card from a
// firmware archive, and the archive check's outcome (the attribute accessors
// come from the export table).
#include "lib/api/dax_api.h"
#include "lib/fw/dax_mcu.h"
#include "lib/fw/dax_nor_flash.h"
#include "lib/fw/dax_qwa.h"
#include "lib/fw/dax_update.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<bool> g_semaphores_registered{false};

// The update's named semaphores are closed at library stop.
void close_semaphores()
{
    dax_qwa_sem_destroy();
    dax_pdi_lock_destroy();
    g_semaphores_registered = false;
}

}  // namespace

extern "C" {

dax_error_code dax_tvx_update_create_from_qwa(dax_handle* card, const char* path, dax_handle** out,
                                              dax_error_record* err)
{
    if (err) std::memset(err, 0, sizeof *err);
    if (!dax_kind_tables_init(DAX_KIND_TVX_UPDATE)) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    if (out == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    *out = nullptr;
    if (card == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return dax_error_boundary(err, [&]() -> dax_error_code {
        if (!g_semaphores_registered.exchange(true)) dax_register_cleanup(close_semaphores);
        dax::tvx_update_handle* made = nullptr;
        const dax_error_code code = dax::tvx_update_handle::create_from_qwa(&made, err, dax_from_handle(card), path);
        if (code != 0) return code;
        *out = dax_to_handle(made);
        return 0;
    });
}

dax_error_code dax_tvx_update_validate(dax_handle* update, dax_error_record* err)
{
    if (err) std::memset(err, 0, sizeof *err);
    if (!dax_kind_tables_init(DAX_KIND_TVX_UPDATE)) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    dax::tvx_update_handle* h = dax::tvx_update_handle::downcast(dax_from_handle(update));
    if (h == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return h->validate(err);
}

}  // extern "C"
