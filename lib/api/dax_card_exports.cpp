// The create, iterate, compare and setting exports of the card, adapter,
// register-level, NAND-module and storage-unit kinds.
#include "lib/api/dax_api.h"
#include "lib/core/dax_tvx.h"
#include "lib/core/dax_vsu.h"

#include <atomic>
#include <cstring>

namespace {

// The card kind's setting, which no operation of this library reads (the
// storage units' is theirs, dax_vsu.h).
std::atomic<uint8_t> g_tvx_gather_os_storage_fields{1};

// Zeroing the whole record sets code 0 and makes the message an empty text, so nothing of an
// earlier call's failure can be taken for this one's. A null record is skipped.
void clear(dax_error_record* err)
{
    if (err) std::memset(err, 0, sizeof *err);
}

// The common entry of a kind's create, iterate and setting exports: the
// record cleared, the kind's tables built (6 when they cannot be).
dax_error_code enter(dax_handle_kind kind, dax_error_record* err)
{
    // The record is cleared before the tables are built, because a failed build must leave its
    // code in it. The build has to come before a handle of the kind goes out: the kind's gate
    // answers 20 while the flag is off.
    clear(err);
    if (!dax_kind_tables_init(kind)) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    return 0;
}

// The serial numbers are read without a record, so a failed read shows only as an empty text. That
// sorts before every non-empty serial, and two handles without a readable serial compare as 0. The
// texts belong to the handles' caches, so nothing is freed here.
int32_t compare_serials(dax_handle* a, dax_handle* b)
{
    return dax_compare_keys(dax_serial_number(a, nullptr), dax_serial_number(b, nullptr));
}

// A card from one of the card handle's creators, handed out as it answers
// (a null handle on failure).
template <class Create>
dax_error_code create_card(dax_handle** out, dax_error_record* err, Create&& create)
{
    if (dax_error_code code = enter(DAX_KIND_TVX, err)) return code;
    // This check comes after the common entry, so the code it leaves is not wiped again. From here
    // on the caller's pointer is null until a card is ready, which also holds when the creator
    // throws.
    if (out == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    *out = nullptr;
    return dax_error_boundary(err, [&]() -> dax_error_code {
        dax::tvx_handle* card = nullptr;
        const dax_error_code code = create(&card);
        *out = code == 0 ? dax_to_handle(card) : nullptr;
        // A creator may fail after it has already made the object. The caller gets only null in
        // that case, so the object is deleted here; deleting null does nothing.
        if (code != 0) delete card;
        return code;
    });
}

// The register-level kinds cannot be made on this system.
dax_error_code not_on_this_system(dax_handle_kind kind, dax_handle** out, dax_error_record* err)
{
    // The common entry still runs, so a failed table build answers 6 before the system's own
    // refusal. Unlike the card's creators, a null out pointer is accepted, since there is no
    // handle to hand over.
    if (dax_error_code code = enter(kind, err)) return code;
    if (out) *out = nullptr;
    return dax_set_error(DAX_ERR_OS_NOT_SUPPORTED, err);
}

// The iterate exports of kinds that have nothing to walk: a cursor of the
// kind stays, another becomes null (not destroyed), and the walk ends.
template <class Handle>
uint8_t walk_nothing(dax_handle_kind kind, dax_handle** cursor, dax_error_record* err)
{
    // When the tables cannot be built the cursor is left exactly as the caller passed it.
    if (enter(kind, err) != 0) return 0;
    if (cursor) *cursor = dax_to_handle(Handle::downcast(dax_from_handle(*cursor)));
    return 0;
}

}  // namespace

uint8_t dax_vsu_gather_os_storage_fields() { return dax::vsu_gather_os_storage_fields() ? 1 : 0; }

extern "C" {

dax_error_code dax_tvx_create_by_name(const char* path, dax_handle** out, dax_error_record* err)
{
    return create_card(out, err,
                       [&](dax::tvx_handle** card) { return dax::tvx_handle::create_by_path(card, err, path); });
}

dax_error_code dax_tvx_create_by_index(uint32_t slot, dax_handle** out, dax_error_record* err)
{
    return create_card(out, err,
                       [&](dax::tvx_handle** card) { return dax::tvx_handle::create_by_index(card, err, slot); });
}

// The source is passed on without a kind check here, and the code of the copying creator is handed
// back as it is.
dax_error_code dax_tvx_create_by_copy(dax_handle* source, dax_handle** out, dax_error_record* err)
{
    return create_card(out, err, [&](dax::tvx_handle** card) {
        return dax::tvx_handle::create_by_copy(card, err, dax_from_handle(source));
    });
}

// The walk keeps no state outside the handles: each card remembers the slot it was found in. With
// cards at slots 0 and 3, a null cursor gives slot 0, the next call starts at 1 and gives 3, and
// the third tries 4 to 254 and ends with 0 and null.
uint8_t dax_tvx_iterate(dax_handle** cursor, uint8_t free_previous, dax_error_record* err)
{
    if (enter(DAX_KIND_TVX, err) != 0) return 0;
    // The result is 0 here as at the end of a walk; only the code in the record tells the two
    // apart.
    if (cursor == nullptr) {
        dax_set_error(DAX_ERR_INVALID_INPUT, err);
        return 0;
    }
    uint8_t found = 0;
    dax_error_boundary(err, [&]() -> dax_error_code {
        uint32_t slot = 0;
        // A cursor of another kind counts as no cursor: the walk starts at slot 0 and that handle
        // is not destroyed, even with free_previous set.
        if (dax::tvx_handle* previous = dax::tvx_handle::downcast(dax_from_handle(*cursor))) {
            // The slot must be read before the delete below, since it lives in the handle being
            // freed.
            slot = previous->iterate_cursor + 1;
            if (free_previous) delete previous;
        }
        *cursor = nullptr;
        for (; slot < 255; ++slot) {
            dax::tvx_handle* card = nullptr;
            // Slots are tried without a record, so an empty or failing slot is passed over and a
            // finished walk still reports code 0.
            if (dax::tvx_handle::create_by_index(&card, nullptr, slot) != 0 || card == nullptr) continue;
            card->iterate_cursor = slot;
            *cursor = dax_to_handle(card);
            found = 1;
            break;
        }
        return 0;
    });
    return found;
}

dax_error_code dax_tvx_get_raw_handle(dax_handle* handle, uint32_t* raw, dax_error_record* err)
{
    if (dax_error_code code = enter(DAX_KIND_TVX, err)) return code;
    // The checks run from the handle to the out pointer, so a wrong handle is reported even when
    // raw is null as well.
    dax::tvx_handle* card = dax::tvx_handle::downcast(dax_from_handle(handle));
    if (card == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    // The number comes from the open device, so the card has to be open when this is called.
    if (!card->is_open(nullptr) || card->device() == nullptr) return DAX_ERR_INVALID_HANDLE;
    if (raw == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    *raw = static_cast<uint32_t>(card->device()->handle);
    return 0;
}

dax_error_code dax_tvx_set_gather_os_storage_fields(uint8_t flag, dax_error_record* err)
{
    if (dax_error_code code = enter(DAX_KIND_TVX, err)) return code;
    g_tvx_gather_os_storage_fields = flag;
    return 0;
}

int32_t dax_compare_tvx(dax_handle* a, dax_handle* b) { return compare_serials(a, b); }

dax_error_code dax_adapter_create(dax_handle* card, dax_handle** out, dax_error_record* err)
{
    if (dax_error_code code = enter(DAX_KIND_ADAPTER, err)) return code;
    // The card argument is used only as a card.
    if (dax::tvx_handle::downcast(dax_from_handle(card)) == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    // From here on a failure leaves the caller's pointer untouched, whereas the card's creators
    // set it to null first.
    if (out == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    return dax_error_boundary(err, [&]() -> dax_error_code {
        dax::adapter_handle* adapter = nullptr;
        const dax_error_code code = dax::adapter_handle::create(&adapter, err, dax_from_handle(card));
        // A creator that reports success without an object is turned into code 6, so a caller who
        // sees 0 can rely on a non-null adapter.
        if (code == 0 && adapter == nullptr) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
        if (code == 0) *out = dax_to_handle(adapter);
        return code;
    });
}

int32_t dax_compare_adapter(dax_handle* a, dax_handle* b) { return compare_serials(a, b); }

dax_error_code dax_csr_adapter_create(dax_handle*, dax_handle** out, dax_error_record* err)
{
    return not_on_this_system(DAX_KIND_CSR_ADAPTER, out, err);
}

dax_error_code dax_csr_tvx_create_by_pci_addr_str(const char*, dax_handle** out, dax_error_record* err)
{
    return not_on_this_system(DAX_KIND_CSR_TVX, out, err);
}

dax_error_code dax_csr_tvx_create_by_pci_addr(uint16_t, uint8_t, uint8_t, uint8_t, dax_handle** out,
                                              dax_error_record* err)
{
    return not_on_this_system(DAX_KIND_CSR_TVX, out, err);
}

dax_error_code dax_csr_tvx_create_by_copy(dax_handle*, dax_handle** out, dax_error_record* err)
{
    return not_on_this_system(DAX_KIND_CSR_TVX, out, err);
}

uint8_t dax_csr_tvx_iterate(dax_handle** cursor, uint8_t, dax_error_record* err)
{
    const uint8_t found = walk_nothing<dax::csr_tvx_handle>(DAX_KIND_CSR_TVX, cursor, err);
    // The flag is tested again because the walk's answer is 0 whether or not its tables could be
    // built. The one-time start of the register-level layer runs only when they were, and it does
    // not change the answer.
    if (dax_kind_tables_built(DAX_KIND_CSR_TVX)) dax::dax_csr_init_once();
    return found;
}

// The parent handle and free_previous are ignored. A cursor of this kind stays in place after the
// 0, so the caller still owns it.
uint8_t dax_csr_nand_module_iterate(dax_handle*, dax_handle** cursor, uint8_t, dax_error_record* err)
{
    return walk_nothing<dax::csr_nand_module_handle>(DAX_KIND_CSR_NAND_MODULE, cursor, err);
}

int32_t dax_compare_csr_adapter(dax_handle* a, dax_handle* b) { return compare_serials(a, b); }
int32_t dax_compare_csr_tvx(dax_handle* a, dax_handle* b) { return compare_serials(a, b); }
int32_t dax_compare_csr_nand_module(dax_handle* a, dax_handle* b) { return compare_serials(a, b); }

uint8_t dax_nand_module_iterate(dax_handle*, dax_handle** cursor, uint8_t, dax_error_record* err)
{
    return walk_nothing<dax::nand_module_handle>(DAX_KIND_NAND_MODULE, cursor, err);
}

int32_t dax_compare_nand_module(dax_handle* a, dax_handle* b) { return compare_serials(a, b); }

dax_error_code dax_vsu_set_gather_os_storage_fields(uint8_t flag, dax_error_record* err)
{
    if (dax_error_code code = enter(DAX_KIND_VSU, err)) return code;
    // Any non-zero flag counts as on, so 2 is stored as true and read back as 1. The setting is
    // shared by the whole process.
    dax::vsu_set_gather_os_storage_fields(flag != 0);
    return 0;
}

int32_t dax_compare_vsu(dax_handle* a, dax_handle* b)
{
    // Storage units are ordered by persistent id instead of serial number; an id that cannot be
    // read is an empty text and sorts first.
    return dax_compare_keys(dax_persistent_uid(a, nullptr), dax_persistent_uid(b, nullptr));
}

}  // extern "C"
