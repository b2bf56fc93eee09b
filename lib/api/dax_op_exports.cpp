// The create, validate and report exports of the operation kinds: attach,
// detach, format and sure erase. Their parameters are the export table's
// accessor rows; they run through the generic operation exports.
#include "lib/api/dax_api.h"
#include "lib/ops/dax_op_handles.h"

#include <cstring>

namespace {

dax_error_code enter(dax_handle_kind kind, dax_error_record* err)
{
    if (err) std::memset(err, 0, sizeof *err);
    if (!dax_kind_tables_init(kind)) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    return 0;
}

// The operation on its own copy of the card: 1 for a null handle or one that
// is no card; a creator answering 0 without a handle ran out of memory.
template <class Handle>
dax_error_code create(dax_handle_kind kind, dax_handle* card, dax_handle** out, dax_error_record* err)
{
    if (dax_error_code code = enter(kind, err)) return code;
    if (out == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    *out = nullptr;
    if (dax::tvx_handle::downcast(dax_from_handle(card)) == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    if (!dax_kind_tables_init(DAX_KIND_TVX)) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    return dax_error_boundary(err, [&]() -> dax_error_code {
        Handle* made = nullptr;
        const dax_error_code code = Handle::create(&made, err, dax_from_handle(card));
        if (code != 0) return code;
        if (made == nullptr) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
        *out = dax_to_handle(made);
        return 0;
    });
}

dax_error_code sure_erase_report(dax_handle* handle, dax_error_record* err)
{
    if (dax_error_code code = enter(DAX_KIND_TVX_SURE_ERASE, err)) return code;
    if (dax::tvx_sure_erase_handle::downcast(dax_from_handle(handle)) == nullptr)
        return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    // Not implemented: the record stays clear.
    return DAX_ERR_NOT_IMPLEMENTED;
}

}  // namespace

extern "C" {

dax_error_code dax_tvx_attach_create(dax_handle* card, dax_handle** out, dax_error_record* err)
{
    return create<dax::tvx_attach_handle>(DAX_KIND_TVX_ATTACH, card, out, err);
}

dax_error_code dax_tvx_detach_create(dax_handle* card, dax_handle** out, dax_error_record* err)
{
    return create<dax::tvx_detach_handle>(DAX_KIND_TVX_DETACH, card, out, err);
}

dax_error_code dax_tvx_format_create(dax_handle* card, dax_handle** out, dax_error_record* err)
{
    return create<dax::tvx_format_handle>(DAX_KIND_TVX_FORMAT, card, out, err);
}

dax_error_code dax_tvx_sure_erase_create(dax_handle* card, dax_handle** out, dax_error_record* err)
{
    return create<dax::tvx_sure_erase_handle>(DAX_KIND_TVX_SURE_ERASE, card, out, err);
}

dax_error_code dax_tvx_format_validate(dax_handle* format, dax_error_record* err)
{
    if (dax_error_code code = enter(DAX_KIND_TVX_FORMAT, err)) return code;
    dax::tvx_format_handle* h = dax::tvx_format_handle::downcast(dax_from_handle(format));
    if (h == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return dax_error_boundary(err, [&] { return h->validate(err); });
}

dax_error_code dax_tvx_sure_erase_read_report(dax_handle* sure_erase, void* unused, dax_error_record* err)
{
    (void)unused;
    return sure_erase_report(sure_erase, err);
}

dax_error_code dax_tvx_sure_erase_free_report(dax_handle* sure_erase, void* unused, dax_error_record* err)
{
    (void)unused;
    return sure_erase_report(sure_erase, err);
}

}  // extern "C"
