// The operation exports and the create, lock, transfer and unit exports of
// the request-lock, media-event-log, storage-unit and factory kinds, and the
// card made from a storage unit.
#include "lib/api/dax_api.h"
#include "lib/core/dax_ops.h"
#include "lib/core/dax_tvx.h"
#include "lib/core/dax_vsu.h"

#include <cstring>

namespace {

// The common entry of the kinds' exports: the record cleared, the kind's
// tables built (6 when they cannot be).
dax_error_code enter(dax_handle_kind kind, dax_error_record* err)
{
    if (err) std::memset(err, 0, sizeof *err);
    if (!dax_kind_tables_init(kind)) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    return 0;
}

// The `as_` helpers narrow a public handle to one class and give null when it does not fit. The
// exports rely on that null to refuse a handle of the wrong kind before calling a method on it.
dax::operation_handle* as_operation(dax_handle* handle)
{
    return dax::operation_handle::downcast(dax_from_handle(handle));
}
dax::tvx_handle* as_card(dax_handle* handle) { return dax::tvx_handle::downcast(dax_from_handle(handle)); }
dax::tvx_ioctl_lock_handle* as_lock(dax_handle* handle)
{
    return dax::tvx_ioctl_lock_handle::downcast(dax_from_handle(handle));
}
dax::tvx_mel_handle* as_log(dax_handle* handle) { return dax::tvx_mel_handle::downcast(dax_from_handle(handle)); }
dax::vsu_handle* as_unit(dax_handle* handle) { return dax::vsu_handle::downcast(dax_from_handle(handle)); }
dax::vsu_factory_handle* as_factory(dax_handle* handle)
{
    return dax::vsu_factory_handle::downcast(dax_from_handle(handle));
}

// A kind's operation on a handle that narrows to its class: entry, cast (1
// "Invalid handle." when it does not), then the operation inside the boundary.
template <class Handle, class Cast, class Body>
dax_error_code on_handle(dax_handle_kind kind, dax_handle* handle, dax_error_record* err, Cast&& cast, Body&& body)
{
    // The order fixes which error wins: tables first, then the handle, then whatever `body`
    // checks. A bad handle together with a null output pointer is thus reported as a bad handle.
    if (dax_error_code code = enter(kind, err)) return code;
    Handle* h = cast(handle);
    if (h == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    // The stated return type gives the boundary one type to work with, whatever integer type the
    // individual body returns.
    return dax_error_boundary(err, [&]() -> dax_error_code { return body(h); });
}

// A new handle from one of the classes' creators, handed out only on
// success; a creator that answers 0 without a handle ran out of memory.
template <class Handle, class Create>
dax_error_code make(dax_handle** out, dax_error_record* err, Create&& create)
{
    // Checked before the creator runs, so no handle is made that could not be handed over.
    if (out == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    return dax_error_boundary(err, [&]() -> dax_error_code {
        Handle* made = nullptr;
        const dax_error_code code = create(&made);
        if (code != 0) {
            // A creator may fail after it has already stored a handle. That handle would never
            // reach the caller, so it is destroyed here; deleting null does nothing.
            delete made;
            *out = nullptr;
            return code;
        }
        // Code 0 with a null handle would look like success to the caller. It is turned into 6 so
        // that a 0 from this function comes with a created handle.
        if (made == nullptr) {
            *out = nullptr;
            return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
        }
        *out = dax_to_handle(made);
        return 0;
    });
}

}  // namespace

extern "C" {

// ---- operations ----

dax_error_code dax_op_start(dax_handle* operation, dax_error_record* err)
{
    // The operation exports do not go through `enter`, which needs a kind: one set of functions
    // serves the different operation classes, and the handle alone does not name its kind here.
    if (err) std::memset(err, 0, sizeof *err);
    dax::operation_handle* op = as_operation(operation);
    if (op == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    // A refused start is reported by the wait, not here.
    return dax_error_boundary(err, [&] { return op->start(); });
}

uint8_t dax_op_is_running(dax_handle* operation)
{
    // There is no record to report through, so a handle that is no operation and an exception both
    // read as "not running". A polling loop therefore ends, and the wait is the place to learn the
    // outcome.
    dax::operation_handle* op = as_operation(operation);
    if (op == nullptr) return 0;
    try {
        return op->is_running() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

uint32_t dax_op_get_progress_percent(dax_handle* operation)
{
    dax::operation_handle* op = as_operation(operation);
    if (op == nullptr) return 0;
    try {
        const uint32_t percent = op->get_progress_percent();
        // Callers can rely on 0 to 100: a reported 130 becomes 100, while 100 and 42 pass
        // unchanged. The value is unsigned, so no lower limit is needed.
        return percent > 100 ? 100 : percent;
    } catch (...) {
        return 0;
    }
}

dax_error_code dax_op_wait_for_result(dax_handle* operation, dax_error_record* err)
{
    if (err) std::memset(err, 0, sizeof *err);
    dax::operation_handle* op = as_operation(operation);
    if (op == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    // `err` is handed to the operation as well as to the boundary, so the operation can fill in
    // the details of its own failure while the boundary deals with exceptions.
    return dax_error_boundary(err, [&] { return op->wait_for_result(err); });
}

// ---- a card from a storage unit ----

dax_error_code dax_tvx_create_by_vsu(dax_handle* vsu, dax_handle** out, dax_error_record* err)
{
    if (dax_error_code code = enter(DAX_KIND_TVX, err)) return code;
    // `make` checks `out` too, but here it is written to before `make` is reached, so it has to be
    // checked first.
    if (out == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    *out = nullptr;
    // Not a unit: 1 with no message, as for a copy from a handle that is no card.
    dax::vsu_handle* unit = as_unit(vsu);
    // Returned directly and not through `dax_set_error`, which is what keeps the record clear.
    // `*out` is already null at this point.
    if (unit == nullptr) return DAX_ERR_INVALID_HANDLE;
    return make<dax::tvx_handle>(out, err, [&](dax::tvx_handle** card) {
        // The new card is built by copying the handle the unit holds, so the caller receives a
        // card handle separate from the unit's own.
        return dax::tvx_handle::create_by_copy(card, err, unit->card_handle());
    });
}

// ---- the request lock ----

dax_error_code dax_tvx_ioctl_lock_create_by_name(const char* name, dax_handle** out, dax_error_record* err)
{
    if (dax_error_code code = enter(DAX_KIND_TVX_IOCTL_LOCK, err)) return code;
    // Tested before `make`, so with a null name `*out` is not touched, whereas a failure returned
    // by the creator sets it to null.
    if (name == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    return make<dax::tvx_ioctl_lock_handle>(out, err, [&](dax::tvx_ioctl_lock_handle** lock) {
        return dax::tvx_ioctl_lock_handle::create_by_name(lock, err, name);
    });
}

dax_error_code dax_tvx_ioctl_lock_query(dax_handle* lock, uint8_t* held, dax_error_record* err)
{
    return on_handle<dax::tvx_ioctl_lock_handle>(DAX_KIND_TVX_IOCTL_LOCK, lock, err, as_lock,
                                                 [&](dax::tvx_ioctl_lock_handle* h) -> dax_error_code {
                                                     if (held == nullptr)
                                                         return dax_set_error(DAX_ERR_INVALID_INPUT, err);
                                                     // Starts as false so that a query that fails without
                                                     // giving an answer is reported as 0. The output is
                                                     // written on failure too, so the caller must read
                                                     // the return code before trusting it.
                                                     bool answer = false;
                                                     const dax_error_code code = h->query(&answer, err);
                                                     *held = answer ? 1 : 0;
                                                     return code;
                                                 });
}

dax_error_code dax_tvx_ioctl_lock_acquire(dax_handle* lock, uint8_t* acquired, dax_error_record* err)
{
    return on_handle<dax::tvx_ioctl_lock_handle>(DAX_KIND_TVX_IOCTL_LOCK, lock, err, as_lock,
                                                 [&](dax::tvx_ioctl_lock_handle* h) -> dax_error_code {
                                                     // Without a place for the answer the lock could be taken unknowingly.
                                                     if (acquired == nullptr)
                                                         return dax_set_error(DAX_ERR_INVALID_INPUT, err);
                                                     bool answer = false;
                                                     // The code and the flag are separate answers: the
                                                     // code tells how the call went, the flag whether the
                                                     // lock was obtained. A caller must look at both
                                                     // before relying on the lock.
                                                     const dax_error_code code = h->acquire(&answer, err);
                                                     *acquired = answer ? 1 : 0;
                                                     return code;
                                                 });
}

dax_error_code dax_tvx_ioctl_lock_release(dax_handle* lock, dax_error_record* err)
{
    return on_handle<dax::tvx_ioctl_lock_handle>(DAX_KIND_TVX_IOCTL_LOCK, lock, err, as_lock,
                                                 [&](dax::tvx_ioctl_lock_handle* h) { return h->release(err); });
}

dax_error_code dax_tvx_ioctl_lock_clear_lock(dax_handle* lock, dax_error_record* err)
{
    return on_handle<dax::tvx_ioctl_lock_handle>(DAX_KIND_TVX_IOCTL_LOCK, lock, err, as_lock,
                                                 [&](dax::tvx_ioctl_lock_handle* h) { return h->clear_lock(err); });
}

// ---- the media event log ----

dax_error_code dax_tvx_mel_create(dax_handle** out, dax_error_record* err)
{
    if (dax_error_code code = enter(DAX_KIND_TVX_MEL, err)) return code;
    // The log is created without a card or a text; the read exports below supply its source
    // afterwards.
    return make<dax::tvx_mel_handle>(out, err,
                                     [&](dax::tvx_mel_handle** log) { return dax::tvx_mel_handle::create(log, err); });
}

// The card argument of the transfers must be a card handle (1 otherwise).
dax_error_code dax_tvx_mel_read_from_tvx(dax_handle* log, dax_handle* card, dax_error_record* err)
{
    return on_handle<dax::tvx_mel_handle>(DAX_KIND_TVX_MEL, log, err, as_log, [&](dax::tvx_mel_handle* h) {
        // The card goes in as a base handle and is not narrowed in this export, so refusing a
        // handle that is no card is up to `read_from_tvx`.
        return h->read_from_tvx(dax_from_handle(card), err);
    });
}

dax_error_code dax_tvx_mel_read_from_xml(dax_handle* log, const char* xml, dax_error_record* err)
{
    return on_handle<dax::tvx_mel_handle>(DAX_KIND_TVX_MEL, log, err, as_log, [&](dax::tvx_mel_handle* h) {
        const dax_error_code code = h->read_from_xml(xml);
        // `read_from_xml` takes no record, unlike the other transfers, so a failure code is
        // entered into the record here. Success skips this and leaves the record clear.
        return code == 0 ? 0 : dax_set_error(code, err);
    });
}

dax_error_code dax_tvx_mel_write_to_tvx(dax_handle* log, dax_handle* card, dax_error_record* err)
{
    return on_handle<dax::tvx_mel_handle>(DAX_KIND_TVX_MEL, log, err, as_log, [&](dax::tvx_mel_handle* h) {
        return h->write_to_tvx(dax_from_handle(card), err);
    });
}

dax_error_code dax_tvx_mel_write_to_xml(dax_handle* log, const char** xml, dax_error_record* err)
{
    return on_handle<dax::tvx_mel_handle>(DAX_KIND_TVX_MEL, log, err, as_log,
                                          [&](dax::tvx_mel_handle* h) -> dax_error_code {
                                              // Runs only after the log handle has been accepted,
                                              // and before the method is given the pointer to
                                              // fill.
                                              if (xml == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
                                              return h->write_to_xml(xml, err);
                                          });
}

// ---- storage units and their factory ----

dax_error_code dax_vsu_create_by_numeric_id(dax_handle* card, uint64_t unit_id, dax_handle** out, dax_error_record* err)
{
    if (dax_error_code code = enter(DAX_KIND_VSU, err)) return code;
    // The cast serves only as a test of the class; the creator below is given the base handle. The
    // unit id is passed on without any check of its value.
    if (as_card(card) == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return make<dax::vsu_handle>(out, err, [&](dax::vsu_handle** unit) {
        return dax::vsu_handle::create(unit, err, dax_from_handle(card), unit_id);
    });
}

dax_error_code dax_vsu_create_by_copy(dax_handle* source, dax_handle** out, dax_error_record* err)
{
    if (dax_error_code code = enter(DAX_KIND_VSU, err)) return code;
    if (as_unit(source) == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return make<dax::vsu_handle>(out, err, [&](dax::vsu_handle** unit) {
        return dax::vsu_handle::create_by_copy(unit, err, dax_from_handle(source));
    });
}

uint8_t dax_vsu_iterate(dax_handle* card, dax_handle** cursor, uint8_t free_previous, dax_error_record* err)
{
    // Answers 1 with a unit in the cursor, or 0 for the end of the walk and for failures alike;
    // the record's code separates the two. The steps are written out because this walk also has to
    // check the card and settle who frees the previous handle.
    if (enter(DAX_KIND_VSU, err) != 0) return 0;
    if (cursor == nullptr) {
        dax_set_error(DAX_ERR_INVALID_INPUT, err);
        return 0;
    }
    // A wrong card or null cursor pointer returns before the walk starts, so the previous handle
    // is neither freed nor cleared. Failures after this point set the cursor to null.
    if (as_card(card) == nullptr) {
        dax_set_error(DAX_ERR_INVALID_HANDLE, err);
        return 0;
    }
    uint8_t found = 0;
    dax_error_boundary(err, [&]() -> dax_error_code {
        // A cursor of another class counts as null and is not destroyed.
        dax::vsu_handle* previous = as_unit(*cursor);
        // `previous` is kept beside `slot` so that, after the call, an unchanged slot shows that
        // the walk did not take care of the old handle.
        dax::vsu_handle* slot = previous;
        found = dax::vsu_handle::iterate(&slot, dax_from_handle(card), free_previous != 0, err) ? 1 : 0;
        if (!found) {
            // The walk's end (or a failure) releases the previous handle as
            // asked, whether or not the unit walk got that far.
            if (slot != nullptr && slot == previous && free_previous) delete previous;
            // Once the walk is over the cursor must not keep the old pointer, which may just have
            // been deleted. If `free_previous` was 0, that handle still exists and the caller
            // needs its own copy of the pointer to release it.
            slot = nullptr;
        }
        *cursor = dax_to_handle(slot);
        return 0;
    });
    // Repeats the clearing for the case where an exception left the lambda before the cursor was
    // stored; `found` is then still 0.
    if (!found) *cursor = nullptr;
    return found;
}

dax_error_code dax_vsu_delete(dax_handle* vsu, dax_error_record* err)
{
    // This acts on the unit behind the handle. The export itself does not destroy the handle
    // object, in contrast to the `free_previous` option of the walk.
    return on_handle<dax::vsu_handle>(DAX_KIND_VSU, vsu, err, as_unit,
                                      [&](dax::vsu_handle* h) { return h->delete_vsu(err); });
}

dax_error_code dax_vsu_erase(dax_handle* vsu, dax_error_record* err)
{
    return on_handle<dax::vsu_handle>(DAX_KIND_VSU, vsu, err, as_unit,
                                      [&](dax::vsu_handle* h) { return h->erase(err); });
}

dax_error_code dax_vsu_factory_create(dax_handle* card, dax_handle** out, dax_error_record* err)
{
    if (dax_error_code code = enter(DAX_KIND_VSU_FACTORY, err)) return code;
    // The factory is bound to a card when it is created, which is why `dax_vsu_factory_execute`
    // takes only the factory and no card.
    if (as_card(card) == nullptr) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return make<dax::vsu_factory_handle>(out, err, [&](dax::vsu_factory_handle** factory) {
        return dax::vsu_factory_handle::create(factory, err, dax_from_handle(card));
    });
}

dax_error_code dax_vsu_factory_execute(dax_handle* factory, dax_handle** out, dax_error_record* err)
{
    return on_handle<dax::vsu_factory_handle>(DAX_KIND_VSU_FACTORY, factory, err, as_factory,
                                              [&](dax::vsu_factory_handle* h) -> dax_error_code {
                                                  // Checked before `execute`, since a unit created
                                                  // without a place to return its handle would be lost
                                                  // to the caller.
                                                  if (out == nullptr) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
                                                  dax::vsu_handle* unit = nullptr;
                                                  const dax_error_code code = h->execute(&unit, err);
                                                  if (code != 0) {
                                                      // A failed run may still have left a handle in
                                                      // `unit`. It is destroyed here and the output set to
                                                      // null, so the caller has nothing to release after
                                                      // an error.
                                                      delete unit;
                                                      *out = nullptr;
                                                      return code;
                                                  }
                                                  *out = dax_to_handle(unit);
                                                  return 0;
                                              });
}

}  // extern "C"
