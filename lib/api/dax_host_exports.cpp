// The create exports of the computer around the cards: the host and the
// cluster. Their accessors are rows of the export table.
#include "lib/api/dax_api.h"
#include "lib/host/dax_host.h"

#include <cstring>

namespace {

// Zeroes the record, makes sure of the kind's tables, then runs `create`.
template <class Create>
dax_error_code create_entry(dax_handle_kind kind, dax_handle** out, dax_error_record* err, Create&& create)
{
    if (err) std::memset(err, 0, sizeof *err);
    if (out == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    if (!dax_kind_tables_init(kind)) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    return dax_error_boundary(err, create);
}

}  // namespace

extern "C" {

dax_error_code dax_host_create(dax_handle** out, dax_error_record* err)
{
    return create_entry(DAX_KIND_HOST, out, err, [&]() -> dax_error_code {
        dax::host_handle* handle = nullptr;
        if (dax_error_code code = dax::host_handle::create(&handle, err)) return code;
        *out = dax_to_handle(handle);
        return 0;
    });
}

dax_error_code dax_create_cluster_handle(dax_handle** out, dax_error_record* err)
{
    return create_entry(DAX_KIND_CLUSTER, out, err, [&]() -> dax_error_code {
        dax::cluster_handle* handle = nullptr;
        if (dax_error_code code = dax::cluster_handle::create(&handle, err)) return code;
        *out = dax_to_handle(handle);
        return 0;
    });
}

}  // extern "C"
