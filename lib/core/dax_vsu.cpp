// Storage-unit handles (see dax_vsu.h).
#include "lib/core/dax_vsu.h"

#include "lib/core/dax_pstore.h"
#include "lib/core/dax_util.h"
#include "talvex/ioctl_channel.h"
#include "talvex/ioctl_format.h"
#include "talvex/ioctl_identity.h"
#include "talvex/ioctl_pstore.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace dax {

namespace {

// Groups of the unit kind.
enum : uint16_t {
    // These numbers must match the groups that kind_attribute_group answers for this kind, since
    // wait_for_device_path passes such an answer straight to load_attribute_group.
    G_NAME = 1,
    G_STATE = 2,
    G_PATH = 3,
    G_SIZES = 4,
    G_ID = 5,
    G_USED = 6,
    G_TYPE = 7,
};

// The card copy open for one request or load; closed again when this opened it.
struct card_open {
    // Callers test code before they touch the card: a null card ends up there as an invalid
    // handle, so they need no null check of their own.
    card_open(tvx_handle* card, dax_error_record* err) : card(card)
    {
        if (!card) {
            code = dax_set_error(DAX_ERR_INVALID_HANDLE, err);
            return;
        }
        // Remembers whether the card was closed before, so that a card the caller had already
        // opened stays open when this object goes.
        opened = !card->is_open(nullptr);
        if (opened) code = card->open(err);
    }
    ~card_open()
    {
        // Closes only after an open made here that succeeded; a failed open leaves nothing to
        // close.
        if (opened && code == 0) card->close(nullptr);
    }
    // A copy would close the same card a second time, so copying is ruled out.
    card_open(const card_open&) = delete;
    card_open& operator=(const card_open&) = delete;
    tvx_handle* card;
    bool opened = false;
    dax_error_code code = 0;
};

int send(tvx_handle* card, uint32_t number, void* record)
{
    // Cleared first, so that the errno a caller reads after a negative result belongs to this
    // request. Callers must read it before they do anything else that may change it. Without a
    // device the request goes out on handle -1.
    errno = 0;
    return dax_ioctl_request(card->device() ? card->device()->handle : -1, number, record);
}

dax_error_code copy_card(tvx_handle** out, handle_identity* card, dax_error_record* err)
{
    return tvx_handle::create_by_copy(out, err, card);
}

// Process-wide settings, atomic because one thread may change them while handles on other threads
// load their paths.
std::atomic<vsu_path_finder> g_path_finder{nullptr};
std::atomic<bool> g_gather{false};

void sleep_ms(uint32_t ms) { dax_delay_us(int64_t(ms) * 1000); }
// Never null: it starts as sleep_ms, and vsu_set_wait_pause puts sleep_ms back when given null, so
// the wait can call it unchecked.
std::atomic<vsu_pause> g_pause{sleep_ms};

}  // namespace

dax_error_code vsu_handle::create(vsu_handle** out, dax_error_record* err, handle_identity* card, uint64_t unit_id)
{
    *out = nullptr;
    auto* h = new (std::nothrow) vsu_handle();
    if (!h) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    // The handle owns this copy and does not depend on the caller's card afterwards. On failure
    // the half-built handle is deleted and *out stays null.
    if (dax_error_code code = copy_card(&h->card, card, err)) {
        delete h;
        return code;
    }
    h->id = unit_id;
    h->put_u64_value(DAX_ATTR_NUMERIC_ID, unit_id);
    // The id is known already, so its group is recorded as loaded with no driver request.
    h->record_group_result(G_ID, 0, nullptr);
    *out = h;
    return 0;
}

dax_error_code vsu_handle::create_by_copy(vsu_handle** out, dax_error_record* err, handle_identity* source)
{
    *out = nullptr;
    vsu_handle* from = downcast(source);
    if (!from) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    // Takes over the card, the id and known_to_driver, but neither the attributes loaded so far
    // nor the cursor. A copy therefore cannot continue an iteration: iterate finds no cursor in it
    // and returns false.
    if (dax_error_code code = create(out, err, from->card, from->id)) return code;
    (*out)->known_to_driver = from->known_to_driver;
    return 0;
}

vsu_handle::~vsu_handle()
{
    // Both are owned by the handle. iterate clears the cursor of the previous handle before
    // deleting it, because the cursor lives on in the next one.
    delete card;
    delete cursor;
}

dax_error_code vsu_handle::open(dax_error_record* err)
{
    if (!card) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    // An open card counts as success and is not opened again, so opens are not counted and a
    // single close ends them all.
    return card->is_open(nullptr) ? 0 : card->open(err);
}

dax_error_code vsu_handle::close(dax_error_record* err)
{
    if (!card) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    return card->close(err);
}

bool vsu_handle::is_open(dax_error_record* err) { return card && card->is_open(err); }

bool vsu_handle::iterate(vsu_handle** slot, handle_identity* card_handle, bool free_previous, dax_error_record* err)
{
    // Cleared at the start because false is also the answer at the end of the list, where nothing
    // is written to err.
    if (err) *err = dax_error_record{};
    tvx_handle* card = tvx_handle::downcast(card_handle);
    // Also catches a handle that is no card: the null from downcast becomes an invalid-handle
    // error in open.code.
    card_open open(card, err);
    if (open.code) return false;
    if (card->require_state(TVX_STATE_ATTACHED, err) != 0) return false;
    if (!card->device()) {
        dax_set_error(DAX_ERR_INVALID_HANDLE, err);
        return false;
    }
    vsu_cursor* cursor = nullptr;
    if (*slot == nullptr) {
        // An empty slot starts a new walk, with first_call 1 and zero id and position. Later calls
        // send 0 there, together with the id and position the driver answered last.
        cursor = new (std::nothrow) vsu_cursor{1, 0, 0};
        if (!cursor) {
            dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
            return false;
        }
    } else {
        vsu_handle* previous = downcast(*slot);
        if (!previous) {
            dax_set_error(DAX_ERR_INVALID_HANDLE, err);
            return false;
        }
        // A whole-card unit is the only one.
        if (!previous->known_to_driver || !previous->cursor) return false;
        cursor = previous->cursor;
        // Ownership moves to this call before the previous handle may be deleted; otherwise its
        // destructor would free the cursor still in use here. From this point each way out must
        // delete the cursor or hand it to a new handle.
        previous->cursor = nullptr;
        cursor->first_call = 0;
        // When the previous handle is not freed, the caller needs its own pointer to it, as the
        // slot is cleared next.
        if (free_previous) delete previous;
        *slot = nullptr;
    }
    varkel_ioctl_vsu_list r{cursor->first_call, cursor->unit_id, cursor->position};
    const int rc = send(card, VARKEL_IOCTL_VSU_LIST, &r);
    // Saved at once, because the delete and the allocations below may change errno before it is
    // tested.
    const int error = errno;
    if (rc >= 0) {
        // The answer is kept as the place from which the next call continues.
        cursor->unit_id = r.id;
        cursor->position = r.position;
        vsu_handle* next = nullptr;
        if (create(&next, err, card, r.id) != 0) {
            // No handle has taken the cursor yet, so it is freed here.
            delete cursor;
            return false;
        }
        next->cursor = cursor;
        *slot = next;
        return true;
    }
    delete cursor;
    if (error == ENXIO || error == EIO) {
        // A card without units: one unit that stands for the whole card.
        vsu_handle* whole = nullptr;
        // This unit has id 0 and gets no cursor, so a further iterate on it returns false.
        // Clearing known_to_driver sends its name, type and size loads to load_whole_card.
        if (create(&whole, err, card, 0) != 0) return false;
        whole->known_to_driver = false;
        *slot = whole;
        return true;
    }
    return false;
}

dax_error_code vsu_handle::load_attribute_group(uint16_t group, dax_error_record* err)
{
    // Keeps the card open for the whole load, so the load functions called below send their
    // requests without opening it themselves. A failed open is recorded as the result of the
    // requested group.
    card_open open(card, err);
    if (open.code) return record_group_result(group, open.code, err);
    switch (group) {
    case G_NAME:
    case G_SIZES:
    // For a driver unit one request fills all three groups, whichever was asked for; a whole-card
    // unit loads only the one requested.
    case G_TYPE: return known_to_driver ? load_unit_info(err) : load_whole_card(group, err);
    case G_STATE: return load_state(err);
    case G_PATH: return load_path(err);
    case G_ID: return record_group_result(G_ID, 0, err);
    // A whole-card unit has no usage figure: the group counts as loaded, yet holds no value.
    case G_USED: return known_to_driver ? load_status(err) : record_group_result(G_USED, 0, err);
    default: return dax_set_error(DAX_ERR_METHOD_NOT_SUPPORTED, err);
    }
}

dax_error_code vsu_handle::load_unit_info(dax_error_record* err)
{
    auto fail = [&](dax_error_code code) {
        // One request answers for three groups, so its outcome is recorded for each of them.
        // Despite its name, this also ends the successful path, with code 0.
        for (uint16_t g : {G_NAME, G_TYPE, G_SIZES}) record_group_result(g, code, nullptr);
        return code;
    };
    if (dax_error_code code = card->require_state(TVX_STATE_ATTACHED, err)) return fail(code);
    varkel_ioctl_vsu_info r{};
    r.id = uint32_t(id);
    if (send(card, VARKEL_IOCTL_VSU_GET_INFO, &r) < 0) return fail(dax_errno_to_error(errno, err));
    // The driver counts types from 1, the attribute from 0: driver type 2 is stored as 1. With
    // another type the attribute gets no value, though the group still loads.
    // vsu_factory_handle::execute does the reverse mapping.
    if (r.type == 1 || r.type == 2) put_u64_value(DAX_ATTR_VSU_TYPE, r.type - 1);
    char uuid[VKL_UUID_TEXT];
    vkl_uuid_unparse(r.uuid, uuid);
    replace_string_value(DAX_ATTR_PERSISTENT_UID, uuid);
    put_u64_value(DAX_ATTR_SECTOR_COUNT, r.sectors);
    put_u32_value(DAX_ATTR_SECTOR_SIZE_BYTES, r.sector_size);
    // Derived, not reported by the driver: 1,000 sectors of 4,096 bytes give 4,096,000.
    put_u64_value(DAX_ATTR_SIZE_BYTES, r.sectors * r.sector_size);
    put_u64_value(DAX_ATTR_MIN_PHYSICAL_RESERVED_SECTORS, r.min_reserve);
    put_u64_value(DAX_ATTR_MAX_PHYSICAL_ALLOWED_SECTORS, r.max_allowed);
    // The device name is taken from r.zero. The extra zeroed byte ends the text even when the
    // field is full, and an empty name sets no value.
    char name[sizeof r.zero + 1] = {};
    std::memcpy(name, r.zero, sizeof r.zero);
    if (name[0]) replace_string_value(DAX_ATTR_DEVICE_NAME, name);
    return fail(0);
}

dax_error_code vsu_handle::load_state(dax_error_record* err)
{
    varkel_ioctl_status s{};
    if (send(card, VARKEL_IOCTL_GET_CHANNEL_STATUS, &s) < 0)
        return record_group_result(G_STATE, dax_errno_to_error(errno, err), err);
    // Tested before the state, so it outranks it: owner_kind 2 with state 6 gives 0, while
    // owner_kind 1 with state 6 gives 1. States 0 and 3 under a lower owner_kind set no value, but
    // the group is still recorded as loaded.
    if (s.owner_kind >= 2) {
        put_u64_value(DAX_ATTR_VSU_STATE, 0);
    } else if (s.state == 6) {
        put_u64_value(DAX_ATTR_VSU_STATE, 1);
    } else if (s.state == 1 || s.state == 2 || s.state == 4 || s.state == 5 || s.state == 7) {
        put_u64_value(DAX_ATTR_VSU_STATE, 0);
    }
    return record_group_result(G_STATE, 0, err);
}

dax_error_code vsu_handle::load_status(dax_error_record* err)
{
    // Unlike load_state, this needs an attached card; the refusal is recorded as the group's
    // result.
    if (dax_error_code code = card->require_state(TVX_STATE_ATTACHED, err))
        return record_group_result(G_USED, code, err);
    varkel_ioctl_vsu_status r{};
    r.id = uint32_t(id);
    if (send(card, VARKEL_IOCTL_VSU_STATUS, &r) < 0)
        return record_group_result(G_USED, dax_errno_to_error(errno, err), err);
    put_u64_value(DAX_ATTR_IN_USE_PHYSICAL_SECTORS, r.used);
    return record_group_result(G_USED, 0, err);
}

dax_error_code vsu_handle::load_whole_card(uint16_t group, dax_error_record* err)
{
    if (group == G_NAME) {
        varkel_ioctl_device_info d{};
        if (send(card, VARKEL_IOCTL_GET_DEVICE_INFO, &d) < 0)
            return record_group_result(group, dax_errno_to_error(errno, err), err);
        // One byte longer than the field, so the text ends even when holder is full. An empty
        // holder is stored as an empty name, where load_unit_info would set none.
        char name[sizeof d.holder + 1] = {};
        std::memcpy(name, d.holder, sizeof d.holder);
        replace_string_value(DAX_ATTR_DEVICE_NAME, name);
        return record_group_result(group, 0, err);
    }
    if (group == G_TYPE) {
        varkel_ioctl_format_info f{};
        if (send(card, VARKEL_IOCTL_GET_FORMAT_INFO, &f) < 0)
            return record_group_result(group, dax_errno_to_error(errno, err), err);
        // The same shift as for driver units: layout_kind 1 becomes type 0 and 2 becomes type 1,
        // and other kinds leave the type without a value.
        if (f.layout_kind == 1 || f.layout_kind == 2) put_u64_value(DAX_ATTR_VSU_TYPE, f.layout_kind - 1);
        return record_group_result(group, 0, err);
    }
    // The card's own figures.
    card->set_extended_access(true);
    // What remains is the size group. The UUID is required, and a card that has none fails the
    // group as not formatted. The three figures after it are optional: one the card cannot give is
    // left out and the group still succeeds.
    const char* uuid = nullptr;
    if (card->ensure_attribute_loaded(DAX_ATTR_FORMAT_UUID, nullptr) != 0 ||
        !card->get_string_value(DAX_ATTR_FORMAT_UUID, &uuid))
        return record_group_result(group, dax_set_errorf(DAX_ERR_MISSING_REQUIRED, err, "format_uuid", "not formatted"),
                                   err);
    replace_string_value(DAX_ATTR_PERSISTENT_UID, uuid);
    uint64_t v64 = 0;
    uint32_t v32 = 0;
    if (card->ensure_attribute_loaded(DAX_ATTR_SIZE_BYTES, nullptr) == 0 &&
        card->get_u64_value(DAX_ATTR_SIZE_BYTES, &v64))
        put_u64_value(DAX_ATTR_SIZE_BYTES, v64);
    if (card->ensure_attribute_loaded(DAX_ATTR_SECTOR_COUNT, nullptr) == 0 &&
        card->get_u64_value(DAX_ATTR_SECTOR_COUNT, &v64))
        put_u64_value(DAX_ATTR_SECTOR_COUNT, v64);
    if (card->ensure_attribute_loaded(DAX_ATTR_SECTOR_SIZE_BYTES, nullptr) == 0 &&
        card->get_u32_value(DAX_ATTR_SECTOR_SIZE_BYTES, &v32))
        put_u32_value(DAX_ATTR_SECTOR_SIZE_BYTES, v32);
    return record_group_result(group, 0, err);
}

// The disk of this unit in the storage model; without the gather setting
// the group loads with no value.
dax_error_code vsu_handle::load_path(dax_error_record* err)
{
    if (!waiting_for_path && !g_gather.load()) return record_group_result(G_PATH, 0, err);
    // Read once into a local, so that the null test and the call use the same pointer even if the
    // setter runs in between.
    const vsu_path_finder finder = g_path_finder.load();
    // wait_for_device_path relies on this code to tell a system without a storage model, where
    // waiting is pointless, from a path that is not there yet.
    if (!finder) return record_group_result(G_PATH, dax_set_error(DAX_ERR_OS_NOT_SUPPORTED, err), err);
    std::string path;
    if (dax_error_code code = finder(this, &path, err)) return record_group_result(G_PATH, code, err);
    // Longer paths are cut to 1,023 characters.
    if (path.size() > 1023) path.resize(1023);
    replace_string_value(DAX_ATTR_DEVICE_PATH, path.c_str());
    return record_group_result(G_PATH, 0, err);
}

void vsu_handle::wait_for_device_path()
{
    uint16_t path_group = 0, name_group = 0;
    if (attribute_group(DAX_ATTR_DEVICE_PATH, &path_group, nullptr) != 0 ||
        attribute_group(DAX_ATTR_DEVICE_NAME, &name_group, nullptr) != 0)
        return;
    uint64_t type = 0;
    // Only a unit whose type is known and not 1 is waited for. An unreadable or missing type
    // returns at once, as type 1 does.
    if (ensure_attribute_loaded(DAX_ATTR_VSU_TYPE, nullptr) != 0 || !get_u64_value(DAX_ATTR_VSU_TYPE, &type) ||
        type == 1)
        return;
    // Looked up whatever the process-wide setting: without it every round
    // would find nothing and the wait would only run out.
    waiting_for_path = true;
    // With the default pause, 300 rounds of 200 ms make about 60 seconds, plus the time of the
    // lookups. Running out is not reported; the caller has to read the path to learn whether it
    // came.
    for (int round = 0; round < 300; ++round) {
        // Both groups are dropped each round, so that an earlier result, such as a load without a
        // path, does not stand. Only the path is loaded again here; the name is left for its next
        // reader.
        forget_group(path_group);
        forget_group(name_group);
        const dax_error_code code = load_attribute_group(path_group, nullptr);
        if (code == DAX_ERR_OS_NOT_SUPPORTED) {
            g_pause.load()(300);
            break;
        }
        const char* path = nullptr;
        // An empty path counts as not there yet. Other error codes than the one above also lead to
        // another round.
        if (code == 0 && get_string_value(DAX_ATTR_DEVICE_PATH, &path) && path && *path) break;
        g_pause.load()(200);
    }
    // Every way out of the loop passes here, so later loads follow the gather setting again.
    waiting_for_path = false;
}

void vsu_set_path_finder(vsu_path_finder finder) { g_path_finder = finder; }
void vsu_set_gather_os_storage_fields(bool on) { g_gather = on; }
bool vsu_gather_os_storage_fields() { return g_gather.load(); }
void vsu_set_wait_pause(vsu_pause pause) { g_pause = pause ? pause : sleep_ms; }

dax_error_code vsu_handle::unit_request(uint32_t number, dax_error_code failure, dax_error_record* err)
{
    if (err) *err = dax_error_record{};
    card_open open(card, err);
    if (open.code) return open.code;
    if (dax_error_code code = card->require_state(TVX_STATE_ATTACHED, err)) return code;
    varkel_ioctl_vsu_id r{uint32_t(id), 0};
    // A nonzero failure replaces whatever errno says, so delete_vsu reports each refusal by the
    // driver as an internal failure. erase passes 0 and gets the code translated from errno.
    // Errors from opening the card or checking its state come back unchanged in both cases.
    if (send(card, number, &r) < 0) return failure ? dax_set_error(failure, err) : dax_errno_to_error(errno, err);
    return 0;
}

dax_error_code vsu_handle::delete_vsu(dax_error_record* err)
{
    return unit_request(VARKEL_IOCTL_VSU_DELETE, DAX_ERR_INTERNAL_FAILURE, err);
}

dax_error_code vsu_handle::erase(dax_error_record* err) { return unit_request(VARKEL_IOCTL_VSU_TRIM, 0, err); }

// ---- the factory -----------------------------------------------------------------------

dax_error_code dax_vsu_uuid_from_text(const char* text, uint8_t* uuid, dax_error_record* err)
{
    // A text that is no UUID is refused, not sent as the all-zero UUID.
    if (!text || vkl_uuid_parse(text, uuid) != 0) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    return 0;
}

dax_error_code vsu_factory_handle::create(vsu_factory_handle** out, dax_error_record* err, handle_identity* card)
{
    *out = nullptr;
    auto* h = new (std::nothrow) vsu_factory_handle();
    if (!h) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    if (dax_error_code code = copy_card(&h->card, card, err)) {
        delete h;
        return code;
    }
    // Set before the sector size is read below.
    h->card->set_extended_access(true);
    uint32_t size = 0;
    {
        // The inner scope closes the card again before the handle is handed out. Errors are
        // dropped on purpose: if the size cannot be read it stays 0 and creation still succeeds.
        card_open open(h->card, nullptr);
        if (open.code == 0 && h->card->ensure_attribute_loaded(DAX_ATTR_SECTOR_SIZE_BYTES, nullptr) == 0 &&
            h->card->get_u32_value(DAX_ATTR_SECTOR_SIZE_BYTES, &size))
            h->card_sector_size = size;
    }
    // Only these four attributes get a starting value. The logical sector count and the type have
    // none, so execute refuses to run until the caller has set both.
    h->put_u32_value(DAX_ATTR_VSU_FACTORY_SECTOR_SIZE_BYTES, h->card_sector_size);
    h->put_u64_value(DAX_ATTR_VSU_FACTORY_MINIMUM_USABLE_SECTOR_COUNT, 0);
    h->put_u64_value(DAX_ATTR_VSU_FACTORY_MAXIMUM_USABLE_SECTOR_COUNT, 0);
    h->put_u8_value(DAX_ATTR_VSU_FACTORY_REQUIRES_CLEAN_ADDRESS_SPACE, 0);
    // Marks the values above as loaded; load_attribute_group of this class fetches nothing.
    h->record_group_result(1, 0, nullptr);
    *out = h;
    return 0;
}

vsu_factory_handle::~vsu_factory_handle() { delete card; }

dax_error_code vsu_factory_handle::set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err)
{
    if (id != DAX_ATTR_VSU_FACTORY_REQUIRES_CLEAN_ADDRESS_SPACE) return handle_base::set_u8_attribute(id, value, err);
    put_u8_value(id, value);
    return 0;
}

dax_error_code vsu_factory_handle::set_u32_attribute(dax_attribute_id id, uint32_t value, dax_error_record* err)
{
    if (id != DAX_ATTR_VSU_FACTORY_SECTOR_SIZE_BYTES) return handle_base::set_u32_attribute(id, value, err);
    // Units take the card's sector size.
    if (value != card_sector_size) return dax_set_error(DAX_ERR_INVALID_SECTOR_SIZE, err);
    put_u32_value(id, value);
    return 0;
}

dax_error_code vsu_factory_handle::set_u64_attribute(dax_attribute_id id, uint64_t value, dax_error_record* err)
{
    // The values are stored unchecked and only used when execute builds its request. Other ids go
    // to the base class.
    switch (id) {
    case DAX_ATTR_VSU_FACTORY_LOGICAL_SECTOR_COUNT:
    case DAX_ATTR_VSU_FACTORY_MAXIMUM_USABLE_SECTOR_COUNT:
    case DAX_ATTR_VSU_FACTORY_MINIMUM_USABLE_SECTOR_COUNT:
    case DAX_ATTR_VSU_FACTORY_VSU_TYPE: put_u64_value(id, value); return 0;
    default: return handle_base::set_u64_attribute(id, value, err);
    }
}

dax_error_code vsu_factory_handle::set_string_attribute(dax_attribute_id id, const char* value, dax_error_record* err)
{
    // A null value also goes to the base class, so strncpy below always has a text.
    if (id != DAX_ATTR_VSU_FACTORY_PERSISTENT_UID || !value) return handle_base::set_string_attribute(id, value, err);
    char text[VKL_UUID_TEXT] = {};
    // Copies at most one byte less than the zeroed buffer, so the text stays terminated. Whether
    // it is a UUID is checked only in execute.
    std::strncpy(text, value, sizeof text - 1);
    replace_string_value(id, text);
    return 0;
}

dax_error_code vsu_factory_handle::execute(vsu_handle** out, dax_error_record* err)
{
    *out = nullptr;
    {
        // An early check in a scope of its own. Any failure, even one to open the card, is
        // reported as not attached, and the card is closed again before the attributes are
        // examined.
        card_open open(card, nullptr);
        if (open.code || card->require_state(TVX_STATE_ATTACHED, nullptr) != 0)
            return dax_set_error(DAX_ERR_NOT_ATTACHED, err);
    }
    uint64_t sectors = 0, min_usable = 0, max_usable = 0, type = 0;
    uint32_t sector_size = 0;
    // The five required attributes are read in turn, and the first one missing ends the call
    // before a create request is sent.
    if (!get_u64_value(DAX_ATTR_VSU_FACTORY_LOGICAL_SECTOR_COUNT, &sectors))
        return require_attribute(DAX_ATTR_VSU_FACTORY_LOGICAL_SECTOR_COUNT, err);
    if (!get_u64_value(DAX_ATTR_VSU_FACTORY_MINIMUM_USABLE_SECTOR_COUNT, &min_usable))
        return require_attribute(DAX_ATTR_VSU_FACTORY_MINIMUM_USABLE_SECTOR_COUNT, err);
    if (!get_u64_value(DAX_ATTR_VSU_FACTORY_MAXIMUM_USABLE_SECTOR_COUNT, &max_usable))
        return require_attribute(DAX_ATTR_VSU_FACTORY_MAXIMUM_USABLE_SECTOR_COUNT, err);
    if (!get_u64_value(DAX_ATTR_VSU_FACTORY_VSU_TYPE, &type))
        return require_attribute(DAX_ATTR_VSU_FACTORY_VSU_TYPE, err);
    if (!get_u32_value(DAX_ATTR_VSU_FACTORY_SECTOR_SIZE_BYTES, &sector_size))
        return require_attribute(DAX_ATTR_VSU_FACTORY_SECTOR_SIZE_BYTES, err);
    if (err) *err = dax_error_record{};
    varkel_ioctl_vsu_create r{};
    const char* uid = nullptr;
    // An unset or empty UUID text means a generated one; a text that does not parse ends the call.
    if (get_string_value(DAX_ATTR_VSU_FACTORY_PERSISTENT_UID, &uid) && uid && *uid) {
        if (dax_error_code code = dax_vsu_uuid_from_text(uid, r.uuid, err)) return code;
    } else {
        vkl_uuid_generate(r.uuid);
    }
    r.sectors = sectors;
    r.min_usable = min_usable;
    r.max_usable = max_usable;
    r.sector_size = sector_size;
    // Turns the attribute into the driver's numbering, 0 to 1 and 1 to 2. Other values are sent as
    // 0.
    r.type = type == 0 ? 1 : type == 1 ? 2 : 0;
    uint8_t clean = 0;
    // The result is ignored because clean already holds 0 for a missing value.
    get_u8_value(DAX_ATTR_VSU_FACTORY_REQUIRES_CLEAN_ADDRESS_SPACE, &clean);
    r.clean = clean;
    card_open open(card, err);
    if (open.code) return open.code;
    if (send(card, VARKEL_IOCTL_VSU_CREATE, &r) < 0) return dax_errno_to_error(errno, err);
    // r.id is the id the driver filled in. The new handle makes its own copy of the card, so it
    // outlives this factory.
    return vsu_handle::create(out, err, card, r.id);
}

}  // namespace dax
