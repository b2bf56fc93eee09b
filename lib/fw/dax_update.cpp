// The firmware update handle: creation, binding of the card and the archive,
// the setters and the plan (dax_update_run.cpp has the run).
#include "lib/fw/dax_update.h"

#include "lib/core/dax_devctl.h"
#include "lib/fw/dax_i2c.h"
#include "lib/fw/dax_leb_backup.h"
#include "lib/fw/dax_mcu.h"
#include "lib/fw/dax_nor_flash.h"
#include "lib/fw/dax_pmp.h"
#include "lib/fw/dax_prog.h"
#include "lib/fw/dax_smp_boot.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace dax {

namespace {

constexpr uint16_t kGroup = 1;
// Both ends are inclusive: optrom_check refuses a target below the first or above the second.
constexpr uint32_t kOptromLow = 0xa00000, kOptromHigh = 0xfffffff;

// Ties an image type to the attribute that switches it. construct, bind, plan and set_u8_attribute
// walk the table below, but a new type also needs its own case in the setter and its own
// prepare_image call in plan.
struct program_flag {
    int32_t type;
    dax_attribute_id id;
};
// The program flags of the image types the plan prepares (the option ROM's apart).
constexpr program_flag kProgramFlags[] = {
    {QWA_IMAGE_FPGA, DAX_ATTR_TVX_UPDATE_PROGRAM_FPGA},
    {QWA_IMAGE_SMP, DAX_ATTR_TVX_UPDATE_PROGRAM_SMP},
    {QWA_IMAGE_SMPBASE, DAX_ATTR_TVX_UPDATE_PROGRAM_SMPBASE},
    {QWA_IMAGE_SMPCTRL, DAX_ATTR_TVX_UPDATE_PROGRAM_CTRLPDI},
    {QWA_IMAGE_SMPADAPT, DAX_ATTR_TVX_UPDATE_PROGRAM_ADAPTPDI},
};

// Lexicographic order of major, minor, micro, revision.
int compare4(const dax_fw_version& a, const dax_fw_version& b)
{
    const uint32_t x[4] = {a.major, a.minor, a.micro, a.revision}, y[4] = {b.major, b.minor, b.micro, b.revision};
    for (int i = 0; i < 4; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

// The two FPGA layouts share one slot, so loading one replaces the other and unloading either type
// empties it.
int slot(int32_t type) { return type == QWA_IMAGE_DP ? QWA_IMAGE_FPGA : type; }

}  // namespace

// An empty location matches nothing, so two cards that both report an empty address are not taken
// for one.
bool dax_update_same_location(const char* a, const char* b) { return a && b && *a && std::strcmp(a, b) == 0; }

tvx_update_handle::tvx_update_handle() = default;

// The order matters: the update flag is cleared through the register access, so that happens
// before the access closes, and the access closes before the device does. A handle abandoned
// halfway through creation also ends here, hence the tests for the archive and the device.
tvx_update_handle::~tvx_update_handle()
{
    finish_steps();
    for (auto& img : images) dax_qwa_free_image_data(&img.data);
    if (archive_open) dax_qwa_close(&archive);
    if (device) {
        if (device->register_access()) {
            dax_update_flag_clear(device->register_access());
            device->close_register_access(nullptr);
        }
        device->close(nullptr);
        delete device;
    }
    delete ioctl_lock;
    release_sibling();
}

// The lookup's result is not checked; v starts at 0, which the callers read as switched off.
uint8_t tvx_update_handle::flag(dax_attribute_id id) const
{
    uint8_t v = 0;
    get_u8_value(id, &v);
    return v;
}

// Tries the widths from 64 bits down to 8, so callers needn't know how an attribute is stored. On
// false, callers that want a default assign it again instead of relying on what *out holds.
bool tvx_update_handle::card_value(dax_attribute_id id, uint64_t* out)
{
    if (!device || device->require_attribute(id, nullptr) != 0) return false;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    if (device->get_u64_value(id, out)) return true;
    if (device->get_u32_value(id, &u32)) return *out = u32, true;
    if (device->get_u16_value(id, &u16)) return *out = u16, true;
    if (device->get_u8_value(id, &u8)) return *out = u8, true;
    return false;
}

// OPTROM is also true for a planned wipe, where no image is loaded, and VERSION answers for the
// plan as a whole.
bool tvx_update_handle::image_loaded(part p) const
{
    switch (p) {
    case FPGA: return loaded[QWA_IMAGE_FPGA];
    case SMP: return loaded[QWA_IMAGE_SMP];
    case SMPBASE: return loaded[QWA_IMAGE_SMPBASE];
    case SMPCTRL: return loaded[QWA_IMAGE_SMPCTRL];
    case SMPADAPT: return loaded[QWA_IMAGE_SMPADAPT];
    case OPTROM: return loaded[QWA_IMAGE_OPTROM] || wipe_planned;
    case VERSION: return planned_update;
    default: return false;
    }
}

// Runs no check of its own; it hands back what creation, the setters and the plan have left in
// stored_result.
dax_error_code tvx_update_handle::validate(dax_error_record* err) const
{
    if (err) *err = stored_result;
    return stored_result.code;
}

// ---- creation and binding ----

dax_error_code tvx_update_handle::create_from_qwa(tvx_update_handle** out, dax_error_record* err, handle_identity* card,
                                                  const char* path)
{
    *out = nullptr;
    if (!card) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    // The unique_ptr owns the handle until the last step, so each early return below destroys what
    // has been built so far.
    std::unique_ptr<tvx_update_handle> h(new (std::nothrow) tvx_update_handle);
    if (!h) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    // The caller's card decides the capability; the handle works on its own copy.
    tvx_handle* source = tvx_handle::downcast(card);
    if (!source) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    h->device = nullptr;
    {
        uint64_t caps = 0;
        uint64_t v = 0;
        // A card that doesn't report its capabilities gets 0 and is turned down by the test of bit
        // 0 below.
        const bool known = source->require_attribute(DAX_ATTR_TVX_CAPABILITIES, nullptr) == 0 &&
                           source->get_u64_value(DAX_ATTR_TVX_CAPABILITIES, &v);
        caps = known ? v : 0;
        if (dax_error_code code = h->construct()) {
            if (err) *err = h->stored_result;
            return code;
        }
        if ((caps & 1) == 0) {
            dax_set_error(DAX_ERR_FIRMWARE_UPDATE_NOT_SUPPORTED, &h->stored_result);
            if (err) *err = h->stored_result;
            return DAX_ERR_FIRMWARE_UPDATE_NOT_SUPPORTED;
        }
    }
    tvx_handle* copy = nullptr;
    // Success with a null copy is treated as a failure too, and then falls back to an invalid
    // handle code if none was stored.
    if (tvx_handle::create_by_copy(&copy, &h->stored_result, card) != 0 || !copy) {
        const dax_error_code code = h->stored_result.code ? h->stored_result.code : DAX_ERR_INVALID_HANDLE;
        if (err) *err = h->stored_result;
        return code;
    }
    // From here the destructor closes and deletes the copy; the caller's card stays untouched by
    // it.
    h->device = copy;
    h->device->set_extended_access(true);
    h->set_group_loaded(kGroup, true);
    // Only a returned code makes creation fail. Problems that bind merely stores, such as a
    // missing part number, still yield a handle, and validate reports them.
    if (dax_error_code code = h->bind(path)) {
        dax_set_error(code, err);
        return code;
    }
    *out = h.release();
    return 0;
}

dax_error_code tvx_update_handle::construct()
{
    dax_qwa_sem_create();
    if (dax_nor_sema_init() != 0 || dax_pdi_lock_create() != 0)
        return dax_set_error(DAX_ERR_SYNC_FAILED, &stored_result);
    put_u64_value(DAX_ATTR_TVX_UPDATE_ADAPTPDI_RESULT, 0);
    put_u8_value(DAX_ATTR_TVX_UPDATE_ATTACHED_UPDATE_ENABLED, 0);
    put_u64_value(DAX_ATTR_TVX_UPDATE_BYPASS_CHECK, 0);
    put_u64_value(DAX_ATTR_TVX_UPDATE_CTRLPDI_RESULT, 0);
    put_u8_value(DAX_ATTR_TVX_UPDATE_FORCING_DOWNGRADE, 0);
    put_u64_value(DAX_ATTR_TVX_UPDATE_FPGA_RESULT, 0);
    // All ones means that no address is forced; optrom_check tests for this value before it
    // overrides its own target.
    put_u32_value(DAX_ATTR_TVX_UPDATE_NOR_ADDRESS, 0xFFFFFFFF);
    put_u32_value(DAX_ATTR_TVX_UPDATE_OPTROM_NOR_ADDRESS, 0xFFFFFFFF);
    put_u8_value(DAX_ATTR_TVX_UPDATE_PRETEND, 0);
    // These images are wanted by default. The option ROM starts at 0 and is switched on by
    // option_rom_lookup if the card has it enabled.
    for (const program_flag& f : kProgramFlags) put_u8_value(f.id, 1);
    put_u8_value(DAX_ATTR_TVX_UPDATE_PROGRAM_OPTROM, 0);
    put_u64_value(DAX_ATTR_TVX_UPDATE_SMP_RESULT, 0);
    put_u64_value(DAX_ATTR_TVX_UPDATE_SMPBASE_RESULT, 0);
    put_u64_value(DAX_ATTR_TVX_UPDATE_VERSION_RESULT, 0);
    put_u8_value(DAX_ATTR_TVX_UPDATE_VIRTUAL_CONTROLLER_CONVERT, 0);
    put_u8_value(DAX_ATTR_TVX_UPDATE_WIPE_OPTROM, 0);
    return 0;
}

// Has two ways to report trouble: a nonzero return makes the handle unusable and creation fails,
// while 0 with an error in stored_result keeps the handle alive. The archive and the register
// access must both be in place before plan runs at the end, since the image checks use them.
dax_error_code tvx_update_handle::bind(const char* path)
{
    driver_present = dax_probe_driver();
    if (!driver_present) return DAX_ERR_DRIVER_NOT_LOADED;
    if (device->open(&stored_result) != 0) return DAX_ERR_INVALID_HANDLE;

    const char* part = nullptr;
    if (device->require_attribute(DAX_ATTR_PART_NUMBER_LEGACY, nullptr) == 0 &&
        device->get_string_value(DAX_ATTR_PART_NUMBER_LEGACY, &part) && *part) {
        put_string_value(DAX_ATTR_TVX_UPDATE_PART_NUMBER, part, 512);
        // The override selects images from the archive. It starts equal to the card's part number,
        // and setting it later leaves the first attribute as it was.
        put_string_value(DAX_ATTR_TVX_UPDATE_OVERRIDE_PART_NUMBER, part, 512);
    } else {
        adapter_handle* adapter = nullptr;
        const char* text = nullptr;
        // The card itself is asked first; the adapter is the fallback when the card's number is
        // absent or empty.
        if (adapter_handle::create(&adapter, nullptr, device) == 0 && adapter &&
            adapter->require_attribute(DAX_ATTR_PART_NUMBER_LEGACY, nullptr) == 0 &&
            adapter->get_string_value(DAX_ATTR_PART_NUMBER_LEGACY, &text) && *text) {
            put_string_value(DAX_ATTR_TVX_UPDATE_PART_NUMBER, text, 512);
            put_string_value(DAX_ATTR_TVX_UPDATE_OVERRIDE_PART_NUMBER, text, 512);
        } else {
            // The stored error isn't final: plan drops it once a non-empty override has been set.
            put_string_value(DAX_ATTR_TVX_UPDATE_OVERRIDE_PART_NUMBER, "", 512);
            dax_set_errorf(DAX_ERR_MISSING_REQUIRED, &stored_result, "part number", "Not reported by the card");
        }
        // Deleted after the text has been stored, because the text was obtained through this
        // adapter.
        delete adapter;
    }

    const dax_attribute_id current[4] = {DAX_ATTR_FW_CURRENT_MAJOR_VER, DAX_ATTR_FW_CURRENT_MINOR_VER,
                                         DAX_ATTR_FW_CURRENT_MICRO_VER, DAX_ATTR_FW_CURRENT_REVISION};
    const dax_attribute_id before[4] = {
        DAX_ATTR_TVX_UPDATE_FW_BEFORE_MAJOR_VER, DAX_ATTR_TVX_UPDATE_FW_BEFORE_MINOR_VER,
        DAX_ATTR_TVX_UPDATE_FW_BEFORE_MICRO_VER, DAX_ATTR_TVX_UPDATE_FW_BEFORE_REVISION};
    // The two arrays are paired by index, so their order must stay the same. If one number is
    // missing, bind stops before it opens the archive; plan doesn't clear this error, so later
    // calls of it return before they prepare an image.
    for (int i = 0; i < 4; ++i) {
        uint64_t v = 0;
        if (!card_value(current[i], &v)) {
            dax_set_error(DAX_ERR_FIRMWARE_VERSION_UNAVAILABLE, &stored_result);
            return 0;
        }
        put_u32_value(before[i], uint32_t(v));
    }

    for (bool& l : loaded) l = false;
    vc_change = planned_update = wipe_planned = false;
    // Without an archive the program flags are cleared, since plan reports a missing file when one
    // of them is set and no archive is open. A wipe can still be asked for.
    if (!path) {
        for (const program_flag& f : kProgramFlags) put_u8_value(f.id, 0);
        put_u8_value(DAX_ATTR_TVX_UPDATE_PROGRAM_OPTROM, 0);
    } else {
        struct stat st {};
        if (::stat(path, &st) != 0) return DAX_ERR_QWA_FILE_NOT_FOUND;
        if (dax_qwa_open(&archive, path) != 0) return DAX_ERR_QWA_FILE_INVALID;
        // Set only after a successful open, because the destructor closes the archive on the
        // strength of this flag.
        archive_open = true;
        archive_path = path;
        dax_qwa_read_fwinfo(&archive, &fwinfo);
        // Needs the open archive and the override part number, both settled by now.
        option_rom_lookup();
    }
    if (device->open_register_access(&stored_result) != 0) {
        device->close(nullptr);
        return DAX_ERR_INVALID_HANDLE;
    }
    if (!device->register_access()) return DAX_ERR_INVALID_HANDLE;
    // An earlier stored problem, such as the missing part number, keeps the plan from running
    // until a setter calls it.
    if (stored_result.code == 0) plan();
    return 0;
}

// Finds out whether the archive has a complete option ROM for the override part number. It runs at
// binding and again when the override changes, and its answer controls whether the attached update
// may be set.
void tvx_update_handle::option_rom_lookup()
{
    optrom_available = false;
    uint64_t supported = 0;
    const char* part = nullptr;
    get_string_value(DAX_ATTR_TVX_UPDATE_OVERRIDE_PART_NUMBER, &part);
    if (archive_open && card_value(DAX_ATTR_OPTROM_BASE_SUPPORTED, &supported) && supported && part && *part) {
        qwa_image img{};
        if (dax_qwa_select_part_section(&archive, &img, part, QWA_IMAGE_OPTROM) == 0 && img.file) {
            const int64_t size = dax_qwa_member_size(&archive, img.file);
            if (size >= 0) {
                // The extra byte keeps the buffer from being empty when the member has size 0.
                std::vector<uint8_t> data(size_t(size) + 1);
                // The bytes are read just to see that the full size comes back, and are then
                // discarded; prepare_image loads the image anew.
                optrom_available = dax_qwa_read_member(&archive, img.file, data.data(), uint64_t(size)) == size;
            }
        }
    }
    put_u8_value(DAX_ATTR_TVX_UPDATE_ATTACHED_UPDATE_ENABLED, optrom_available ? 1 : 0);
    if (!optrom_available) return;
    // An option ROM found for a new part number takes back the earlier complaint that there was
    // none.
    if (stored_result.code == DAX_ERR_UEFI_NOT_SUPPORTED) stored_result = dax_error_record{};
    uint64_t enabled = 0;
    if (card_value(DAX_ATTR_OPTROM_ENABLED, &enabled) && enabled) put_u8_value(DAX_ATTR_TVX_UPDATE_PROGRAM_OPTROM, 1);
}

// ---- setters ----

dax_error_code tvx_update_handle::set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err)
{
    switch (id) {
    case DAX_ATTR_TVX_UPDATE_ATTACHED_UPDATE_ENABLED:
        if (!optrom_available) return dax_set_errorf(DAX_ERR_FEATURE_NOT_IN_HARDWARE, err, "attached update");
        put_u8_value(id, value);
        return 0;
    case DAX_ATTR_TVX_UPDATE_FORCING_DOWNGRADE:
    case DAX_ATTR_TVX_UPDATE_PRETEND: put_u8_value(id, value); return 0;
    case DAX_ATTR_TVX_UPDATE_VIRTUAL_CONTROLLER_CONVERT: {
        // Read before the new value is stored, since the test below needs to know whether a
        // conversion had been requested.
        const uint8_t before = flag(id);
        put_u8_value(id, value);
        // A change asked for and taken back leaves the layout as it is: the
        // images planned for the other layout are chosen again.
        if (value == 0 && before != 0 && vc_change) {
            vc_change = false;
            replan = true;
        }
        plan();
        return 0;
    }
    case DAX_ATTR_TVX_UPDATE_PROGRAM_FPGA:
    case DAX_ATTR_TVX_UPDATE_PROGRAM_SMP:
    case DAX_ATTR_TVX_UPDATE_PROGRAM_SMPBASE:
    case DAX_ATTR_TVX_UPDATE_PROGRAM_CTRLPDI:
    case DAX_ATTR_TVX_UPDATE_PROGRAM_ADAPTPDI:
        // Zero drops the loaded image at once. Neither value runs the plan here, so an image
        // switched on again is loaded the next time plan runs.
        put_u8_value(id, value);
        if (value == 0)
            for (const program_flag& f : kProgramFlags)
                if (f.id == id) unload(f.type);
        return 0;
    case DAX_ATTR_TVX_UPDATE_PROGRAM_OPTROM:
        if (value == 0) return 0;
        put_u8_value(id, value);
        // Programming and wiping the option ROM exclude each other: switching one on clears the
        // other before the plan runs.
        put_u8_value(DAX_ATTR_TVX_UPDATE_WIPE_OPTROM, 0);
        plan();
        return 0;
    case DAX_ATTR_TVX_UPDATE_WIPE_OPTROM:
        put_u8_value(id, value);
        if (value) put_u8_value(DAX_ATTR_TVX_UPDATE_PROGRAM_OPTROM, 0);
        plan();
        return 0;
    default: return operation_handle::set_u8_attribute(id, value, err);
    }
}

dax_error_code tvx_update_handle::set_u32_attribute(dax_attribute_id id, uint32_t value, dax_error_record* err)
{
    // Stored without running the plan; optrom_check picks up the option ROM address the next time
    // it is called.
    if (id == DAX_ATTR_TVX_UPDATE_NOR_ADDRESS || id == DAX_ATTR_TVX_UPDATE_OPTROM_NOR_ADDRESS) {
        put_u32_value(id, value);
        return 0;
    }
    return operation_handle::set_u32_attribute(id, value, err);
}

dax_error_code tvx_update_handle::set_u64_attribute(dax_attribute_id id, uint64_t value, dax_error_record* err)
{
    // The bits are read in prepare_image (1) and fpga_check (2 and 4), so a new value can change
    // which images are kept and the plan has to run again.
    if (id == DAX_ATTR_TVX_UPDATE_BYPASS_CHECK) {
        put_u64_value(id, value);
        plan();
        return 0;
    }
    return operation_handle::set_u64_attribute(id, value, err);
}

dax_error_code tvx_update_handle::set_string_attribute(dax_attribute_id id, const char* value, dax_error_record* err)
{
    if (id != DAX_ATTR_TVX_UPDATE_OVERRIDE_PART_NUMBER) return operation_handle::set_string_attribute(id, value, err);
    if (!value) return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    put_string_value(id, value, 512);
    // Must follow the store, as the lookup reads the new override. replan then makes prepare_image
    // throw away images loaded for the previous part number.
    option_rom_lookup();
    replan = true;
    plan();
    return 0;
}

// ---- the plan ----

void tvx_update_handle::unload(int32_t type)
{
    // Through slot, switching off the FPGA flag also drops an image loaded for the other layout.
    const int s = slot(type);
    loaded[s] = false;
    dax_qwa_free_image_data(&images[s].data);
}

// Works out from the flags, the card and the archive what would be programmed. It can be called
// repeatedly: images already loaded stay in memory and are checked again, unless replan asks for a
// fresh load. A stored error that it can't clear ends it early.
void tvx_update_handle::plan()
{
    smbbase_missing = ctrlpdi_missing = adaptpdi_missing = false;
    uint64_t configured = 1;
    if (!card_value(DAX_ATTR_VIRTUAL_CONTROLLER_CONFIGURED_COUNT, &configured)) configured = 1;
    bool dual = configured > 1;

    const dax_error_code s = stored_result.code;
    // These codes are results of a former plan and are worked out anew below, so they must not
    // block this one.
    if (s == DAX_ERR_FIRMWARE_UP_TO_DATE || s == DAX_ERR_FIRMWARE_UPGRADE_NOT_ALLOWED ||
        s == DAX_ERR_FIRMWARE_ECC_MISMATCH || s == DAX_ERR_SMP_COMMUNICATION)
        stored_result = dax_error_record{};
    const char* part = nullptr;
    get_string_value(DAX_ATTR_TVX_UPDATE_OVERRIDE_PART_NUMBER, &part);
    // These depend on the part number and get another chance if an override is present.
    if ((s == DAX_ERR_MISSING_REQUIRED || s == DAX_ERR_QWA_NO_FIRMWARE_FOR_PART ||
         s == DAX_ERR_VIRTUAL_CONTROLLERS_NOT_SUPPORTED) &&
        part && *part)
        stored_result = dax_error_record{};
    if (stored_result.code != 0) return;

    bool any = flag(DAX_ATTR_TVX_UPDATE_PROGRAM_OPTROM) != 0;
    for (const program_flag& f : kProgramFlags) any = any || flag(f.id) != 0;
    // Programming needs the archive, while a wipe alone does not, which is why the wipe flag isn't
    // part of the test.
    if (any && !archive_open) {
        dax_set_error(DAX_ERR_QWA_FILE_NOT_FOUND, &stored_result);
        return;
    }

    if (plan_vc_change(flag(DAX_ATTR_TVX_UPDATE_VIRTUAL_CONTROLLER_CONVERT), &dual, uint32_t(configured)) != 0) return;

    // With one controller configured and a conversion to two, dual goes from false to true and the
    // QWA_IMAGE_DP image is chosen.
    if (vc_change) dual = !dual;
    const dax_error_code fpga =
        prepare_image(dual ? QWA_IMAGE_DP : QWA_IMAGE_FPGA, flag(DAX_ATTR_TVX_UPDATE_PROGRAM_FPGA) != 0, false);
    // A missing image for the dual layout means that this part can't run it, hence the different
    // code.
    if (fpga == DAX_ERR_QWA_NO_FIRMWARE_FOR_PART)
        dax_set_error(dual ? DAX_ERR_VIRTUAL_CONTROLLERS_NOT_SUPPORTED : DAX_ERR_QWA_NO_FIRMWARE_FOR_PART,
                      &stored_result);

    prepare_image(QWA_IMAGE_SMP, flag(DAX_ATTR_TVX_UPDATE_PROGRAM_SMP) != 0, false);
    // The missing flags record that the archive has no such image, as opposed to one that was
    // found and dropped. read_smp_status looks at this one.
    if (prepare_image(QWA_IMAGE_SMPBASE, flag(DAX_ATTR_TVX_UPDATE_PROGRAM_SMPBASE) != 0, false) ==
        DAX_ERR_QWA_NO_FIRMWARE_FOR_PART)
        smbbase_missing = true;
    if (prepare_image(QWA_IMAGE_SMPCTRL, flag(DAX_ATTR_TVX_UPDATE_PROGRAM_CTRLPDI) != 0, false) ==
        DAX_ERR_QWA_NO_FIRMWARE_FOR_PART)
        ctrlpdi_missing = true;
    if (prepare_image(QWA_IMAGE_SMPADAPT, flag(DAX_ATTR_TVX_UPDATE_PROGRAM_ADAPTPDI) != 0, false) ==
        DAX_ERR_QWA_NO_FIRMWARE_FOR_PART)
        adaptpdi_missing = true;
    // The first failure the plan finds is the one it keeps.
    if (prepare_image(QWA_IMAGE_OPTROM, flag(DAX_ATTR_TVX_UPDATE_PROGRAM_OPTROM) != 0, false) ==
            DAX_ERR_UEFI_NOT_SUPPORTED &&
        stored_result.code == 0)
        dax_set_error(DAX_ERR_UEFI_NOT_SUPPORTED, &stored_result);
    // The second call for the same type handles the wipe, which has its own state: the first call
    // governs the loaded image, this one wipe_planned.
    if (prepare_image(QWA_IMAGE_OPTROM, flag(DAX_ATTR_TVX_UPDATE_WIPE_OPTROM) != 0, true) ==
            DAX_ERR_UEFI_NOT_SUPPORTED &&
        stored_result.code == 0)
        dax_set_error(DAX_ERR_UEFI_NOT_SUPPORTED, &stored_result);

    put_u8_value(DAX_ATTR_TVX_UPDATE_FORCING_DOWNGRADE, forcing ? 1 : 0);
    // May unload either image, so it has to come before the loaded images are counted.
    if (loaded[QWA_IMAGE_SMP] || loaded[QWA_IMAGE_SMPBASE]) read_smp_status();

    if (stored_result.code == 0) {
        if (loaded[QWA_IMAGE_SMPBASE]) {
            planned_update = true;
            replan = false;
            return;
        }
        const bool none = !loaded[QWA_IMAGE_FPGA] && !loaded[QWA_IMAGE_SMP] && !loaded[QWA_IMAGE_SMPCTRL] &&
                          !loaded[QWA_IMAGE_SMPADAPT] && !loaded[QWA_IMAGE_OPTROM];
        // With nothing loaded, a planned wipe still counts as work, except on a card whose option
        // ROM address is 0, where there is nothing to wipe.
        if (none) {
            uint64_t base = 1;
            if (!wipe_planned || (card_value(DAX_ATTR_OPTROM_BASE_ADDR, &base) && base == 0))
                dax_set_error(DAX_ERR_FIRMWARE_UP_TO_DATE, &stored_result);
        }
    }
    planned_update = false;
    for (int t = 0; t < QWA_IMAGE_DP; ++t) planned_update = planned_update || loaded[t];
    // Cleared only when a plan gets this far. A plan that ended early leaves the request standing
    // for the next one.
    replan = false;
}

// Decides whether the controller layout changes. convert is 0 for no change, 1 for a single
// controller and otherwise two. Where a backup is needed it is saved from the card during
// planning, and vc_change is set only if the requested layout differs from the present or
// configured one.
dax_error_code tvx_update_handle::plan_vc_change(uint8_t convert, bool* dual, uint32_t configured)
{
    (void)dual;
    if (convert == 0) {
        backup.clear();
        return 0;
    }
    // A filled backup means that an earlier plan has passed the checks and saved the data, so the
    // card isn't read again. This is why the failure paths below must clear the buffer.
    if (!backup.empty()) {
        vc_change = true;
        return 0;
    }
    uint64_t written = 0, rated = 0;
    const bool have_written = device->require_attribute(DAX_ATTR_TOTAL_PHYSICAL_BYTES_WRITTEN, nullptr) == 0 &&
                              card_value(DAX_ATTR_TOTAL_PHYSICAL_BYTES_WRITTEN, &written);
    const bool have_rated = device->require_attribute(DAX_ATTR_RATED_ENDURANCE_TBYTES, nullptr) == 0 &&
                            card_value(DAX_ATTR_RATED_ENDURANCE_TBYTES, &rated);
    // The limit is a tenth of the rated endurance: a rating of 100 gives 10^13 bytes, and exactly
    // that much still passes.
    auto worn = [](uint64_t w, uint64_t r) { return w > r * 1000000000000ull / 10; };
    // If either figure is unavailable, the wear test is skipped.
    if (have_written && have_rated && worn(written, rated))
        return dax_set_error(DAX_ERR_VIRTUAL_CONTROLLER_CARD_UNSUITABLE, &stored_result);
    uint64_t active = 1;
    if (!card_value(DAX_ATTR_VIRTUAL_CONTROLLER_ACTIVE_COUNT, &active)) active = 1;
    if (convert == 1) {
        if (active <= 1) {
            // One controller is active but two are configured, so an earlier split is still
            // pending. Going back to one needs no backup here, just the other image.
            if (configured > 1) replan = vc_change = true;
            return 0;
        }
        tvx_handle* sibling = nullptr;
        // Joining two active controllers needs the second one as well, since the backup is taken
        // from both.
        if (find_sibling(&sibling) != 0 || !sibling)
            return dax_set_error(DAX_ERR_VIRTUAL_CONTROLLER_MERGE_INCOMPLETE, &stored_result);
        // Frees the sibling on each of the returns below.
        std::unique_ptr<tvx_handle> hold(sibling);
        uint64_t sw = 0, sr = 0;
        if (sibling->require_attribute(DAX_ATTR_TOTAL_PHYSICAL_BYTES_WRITTEN, nullptr) == 0 &&
            sibling->get_u64_value(DAX_ATTR_TOTAL_PHYSICAL_BYTES_WRITTEN, &sw) &&
            sibling->require_attribute(DAX_ATTR_RATED_ENDURANCE_TBYTES, nullptr) == 0) {
            uint32_t r32 = 0;
            if (sibling->get_u32_value(DAX_ATTR_RATED_ENDURANCE_TBYTES, &r32)) sr = r32;
            if (worn(sw, sr)) return dax_set_error(DAX_ERR_VIRTUAL_CONTROLLER_CARD_UNSUITABLE, &stored_result);
        }
        backup.assign(DAX_LEB_BACKUP_BYTES, 0);
        if (dax_error_code code = dax_leb_backup_save_pair(device, sibling, &stored_result, backup.data())) {
            // Emptied so that the next plan doesn't mistake a half-written backup for a finished
            // one.
            backup.clear();
            return code;
        }
        replan = vc_change = true;
        return 0;
    }
    // The reverse case: two controllers are active, and a change is needed only if one is
    // configured for later.
    if (active > 1) {
        if (configured <= 1) replan = vc_change = true;
        return 0;
    }
    uint64_t pads = 0;
    if (!card_value(DAX_ATTR_GEOM_NUM_TOTAL_PADS, &pads))
        return dax_set_errorf(DAX_ERR_MISSING_REQUIRED, &stored_result, "geom_num_total_pads", "Not reported");
    // Cards with 1 to 8 pads are refused before the backup is started.
    if (pads >= 1 && pads <= 8) return dax_set_error(DAX_ERR_VIRTUAL_CONTROLLERS_NOT_SUPPORTED, &stored_result);
    backup.assign(DAX_LEB_BACKUP_BYTES, 0);
    // The backup reads the card through the update's own handle, which stays open.
    if (dax_error_code code = dax_leb_backup_save(device, &stored_result, backup.data())) {
        backup.clear();
        return code;
    }
    replan = vc_change = true;
    return 0;
}

// Tries the slots 0 to 254, skipping the card's own and those that can't be opened, for a card at
// the same PCI address with controller number 1. On success the caller owns the returned handle,
// which has been closed again; 1 means none was found.
dax_error_code tvx_update_handle::find_sibling(tvx_handle** out)
{
    *out = nullptr;
    const char* mine = nullptr;
    if (device->require_attribute(DAX_ATTR_PCI_ADDR, nullptr) != 0 ||
        !device->get_string_value(DAX_ATTR_PCI_ADDR, &mine))
        return 1;
    for (uint32_t s = 0; s < 255; ++s) {
        if (s == device->slot()) continue;
        tvx_handle* h = nullptr;
        if (tvx_handle::create_by_index(&h, nullptr, s) != 0 || !h) continue;
        std::unique_ptr<tvx_handle> hold(h);
        if (h->open(nullptr) != 0) continue;
        const char* theirs = nullptr;
        uint16_t number = 0;
        const bool same = h->require_attribute(DAX_ATTR_PCI_ADDR, nullptr) == 0 &&
                          h->get_string_value(DAX_ATTR_PCI_ADDR, &theirs) && dax_update_same_location(mine, theirs);
        if (same && h->require_attribute(DAX_ATTR_VIRTUAL_CONTROLLER_NUMBER, nullptr) == 0 &&
            h->get_u16_value(DAX_ATTR_VIRTUAL_CONTROLLER_NUMBER, &number) && number == 1) {
            h->close(nullptr);
            *out = hold.release();
            return 0;
        }
        h->close(nullptr);
    }
    return 1;
}

// Loads one image if needed, checks it and keeps or drops it. It returns 0 when the image is kept
// or not wanted, but also for some dropped images, so loaded and wipe_planned are what tell the
// outcome. With wiping set there is no image, and just wipe_planned changes.
dax_error_code tvx_update_handle::prepare_image(int32_t type, bool program, bool wiping)
{
    const int s = slot(type);
    if (!program) {
        if (!wiping)
            unload(type);
        else
            wipe_planned = false;
        return 0;
    }
    const char* part = nullptr;
    get_string_value(DAX_ATTR_TVX_UPDATE_OVERRIDE_PART_NUMBER, &part);
    // The version after the update comes from the first image type that yields one; plan asks for
    // the FPGA first.
    if (!wiping && !after_version_set && archive_open) {
        dax_fw_version v;
        if (dax_qwa_image_version(&archive, part ? part : "", &v, type) == 0) {
            after_version = v;
            after_version_set = true;
            put_u32_value(DAX_ATTR_TVX_UPDATE_FW_AFTER_MAJOR_VER, v.major);
            put_u32_value(DAX_ATTR_TVX_UPDATE_FW_AFTER_MINOR_VER, v.minor);
            put_u32_value(DAX_ATTR_TVX_UPDATE_FW_AFTER_MICRO_VER, v.micro);
            put_u32_value(DAX_ATTR_TVX_UPDATE_FW_AFTER_REVISION, v.revision);
        }
    }
    // After a layout change the shared slot may still hold the image for the old layout, and the
    // test on loaded below would otherwise keep it.
    if (!wiping && loaded[s] && replan) unload(type);
    qwa_image* img = wiping ? nullptr : &images[s];
    if (!wiping && !loaded[s]) {
        // The old buffer has to be freed before the assignment below overwrites the pointer to it.
        dax_qwa_free_image_data(&img->data);
        *img = qwa_image{};
        img->type = type;
        if (!part || !*part || !archive_open || dax_qwa_load_image(&archive, img, part, type) != 0) {
            // The option ROM has its own code, which plan stores if no earlier error is there.
            if (type == QWA_IMAGE_OPTROM) return DAX_ERR_UEFI_NOT_SUPPORTED;
            unload(type);
            return DAX_ERR_QWA_NO_FIRMWARE_FOR_PART;
        }
    }
    // Reset before each FPGA check, so that forcing reflects this run and not a former one.
    if (type == QWA_IMAGE_FPGA || type == QWA_IMAGE_DP) forcing = false;
    const dax_error_code c = check_image(type, wiping, img);
    auto keep = [&] {
        if (wiping)
            wipe_planned = true;
        else
            loaded[s] = true;
        return dax_error_code(0);
    };
    auto drop = [&] {
        if (wiping)
            wipe_planned = false;
        else
            unload(type);
    };
    if (c == 0) return keep();
    if (c == DAX_ERR_FIRMWARE_UP_TO_DATE) {
        uint64_t bypass = 0;
        get_u64_value(DAX_ATTR_TVX_UPDATE_BYPASS_CHECK, &bypass);
        // Bit 0 keeps an image that the check found not to be newer. For the FPGA it is also noted
        // as forced, and plan copies that to the attribute.
        if (bypass & 1) {
            if (type == QWA_IMAGE_FPGA || type == QWA_IMAGE_DP) forcing = true;
            return keep();
        }
        drop();
        return c;
    }
    if (type == QWA_IMAGE_SMPCTRL || type == QWA_IMAGE_SMPADAPT) {
        // Here the image exists but the addresses on the card rule it out. The code is changed so
        // that plan doesn't record the image as missing from the archive.
        if (c == DAX_ERR_QWA_NO_FIRMWARE_FOR_PART) {
            drop();
            return DAX_ERR_FIRMWARE_UP_TO_DATE;
        }
        // If the processor can't be reached, its version is unknown and the image stays in the
        // plan.
        if (c == DAX_ERR_SMP_COMMUNICATION) return keep();
    }
    if (type == QWA_IMAGE_OPTROM &&
        (c == DAX_ERR_QWA_NO_FIRMWARE_FOR_PART || c == DAX_ERR_SMP_COMMUNICATION || c == DAX_ERR_UEFI_NOT_SUPPORTED)) {
        // Takes back the value that check_image set just before its option ROM check.
        put_u8_value(DAX_ATTR_TVX_UPDATE_ATTACHED_UPDATE_ENABLED, 0);
        drop();
        return c;
    }
    drop();
    // Of the failures that reach this point, only those of the FPGA are stored and returned. An
    // SMP that doesn't answer, for instance, loses its image and yields 0.
    if (type == QWA_IMAGE_FPGA || type == QWA_IMAGE_DP) {
        if (c == DAX_ERR_FEATURE_NOT_IN_HARDWARE)
            dax_set_errorf(c, &stored_result, "attached update");
        else
            dax_set_error(c, &stored_result);
        return c;
    }
    return 0;
}

dax_error_code tvx_update_handle::check_image(int32_t type, bool wiping, qwa_image* img)
{
    switch (type) {
    case QWA_IMAGE_FPGA:
    case QWA_IMAGE_DP: return fpga_check(*img);
    case QWA_IMAGE_SMP:
    case QWA_IMAGE_SMPBASE: return smp_check(*img);
    case QWA_IMAGE_SMPCTRL: return mcu_check(*img, false);
    case QWA_IMAGE_SMPADAPT: return mcu_check(*img, true);
    case QWA_IMAGE_OPTROM:
        put_u8_value(DAX_ATTR_TVX_UPDATE_ATTACHED_UPDATE_ENABLED, 1);
        if (!wiping && img->size >= 8) {
            const uint8_t* d = img->data;
            // The image size in blocks of 512 bytes, low byte first: 0x80, 0x00 is 128 blocks or
            // 65536 bytes. An image with this header must have exactly that size; one without it
            // isn't tested here.
            const uint32_t units = uint32_t(d[2]) | uint32_t(d[3]) << 8;
            if (d[0] == 0x55 && d[1] == 0xAA && d[4] == 0xF1 && d[5] == 0x0E && units < 2048 &&
                uint32_t(img->size) != units * 512)
                return DAX_ERR_QWA_FILE_INVALID;
        }
        return optrom_check(wiping ? nullptr : img, wiping);
    default: return DAX_ERR_FIRMWARE_TYPE_UNSUPPORTED;
    }
}

// Returns 0 if the image may be programmed. The tests run in order: attached state, ECC, version,
// then the barrier version. Up to date is the one answer that prepare_image can override.
dax_error_code tvx_update_handle::fpga_check(const qwa_image& img)
{
    uint64_t bypass = 0, state = 0;
    get_u64_value(DAX_ATTR_TVX_UPDATE_BYPASS_CHECK, &bypass);
    if (card_value(DAX_ATTR_TVX_STATE, &state) && state == TVX_STATE_ATTACHED &&
        flag(DAX_ATTR_TVX_UPDATE_ATTACHED_UPDATE_ENABLED) == 1 && img.format == QWA_FORMAT_JTAG)
        return DAX_ERR_FEATURE_NOT_IN_HARDWARE;
    dax_fw_version b{};
    get_u32_value(DAX_ATTR_TVX_UPDATE_FW_BEFORE_MAJOR_VER, &b.major);
    get_u32_value(DAX_ATTR_TVX_UPDATE_FW_BEFORE_MINOR_VER, &b.minor);
    get_u32_value(DAX_ATTR_TVX_UPDATE_FW_BEFORE_MICRO_VER, &b.micro);
    get_u32_value(DAX_ATTR_TVX_UPDATE_FW_BEFORE_REVISION, &b.revision);
    if ((bypass & 2) == 0) {
        // A card that doesn't report its correctable bits is treated as having 11.
        uint64_t ecc = 11;
        if (!card_value(DAX_ATTR_ECC_CORRECTABLE_BITS, &ecc)) ecc = 11;
        // The one mismatch let through: a card with 11 bits on major version 5 may take a 39-bit
        // image of major version 6 or 7. The same image with major version 8 is refused.
        const bool tolerated =
            ecc == 11 && img.ecc == 39 && b.major == 5 && (img.version.major == 6 || img.version.major == 7);
        if (ecc != img.ecc && !tolerated) return DAX_ERR_FIRMWARE_ECC_MISMATCH;
    }
    const dax_fw_version& i = img.version;
    if (i.kind == DAX_FW_VERSION_NONE) return DAX_ERR_FIRMWARE_UP_TO_DATE;
    const uint32_t low30 = 0x3FFFFFFF;
    if (i.kind == 2) {
        // Only the low 30 bits of the revision count, so 0x40000005 and 5 are equal.
        if ((b.revision & low30) > (i.revision & low30)) return DAX_ERR_FIRMWARE_UP_TO_DATE;
        // The same version is still programmed when the layout changes, because the other layout
        // needs a different image.
        if ((b.revision & low30) == (i.revision & low30))
            return vc_change ? dax_error_code(0) : DAX_ERR_FIRMWARE_UP_TO_DATE;
    } else {
        const int c = compare4(i, b);
        if (c < 0) return DAX_ERR_FIRMWARE_UP_TO_DATE;
        if (c == 0) return vc_change ? dax_error_code(0) : DAX_ERR_FIRMWARE_UP_TO_DATE;
    }
    if (bypass & 4) return 0;
    uint64_t bmaj = 0, bmin = 0, bmic = 0, brev = 0;
    const bool has_major = card_value(DAX_ATTR_FW_BARRIER_MAJOR_VER, &bmaj);
    const bool has_rev = card_value(DAX_ATTR_FW_BARRIER_REVISION, &brev);
    dax_fw_version barrier{};
    bool revision_only = false;
    // A full barrier needs major, minor and micro. With just a revision the comparison is limited
    // to that, and with neither there is no barrier to respect.
    if (has_major && card_value(DAX_ATTR_FW_BARRIER_MINOR_VER, &bmin) &&
        card_value(DAX_ATTR_FW_BARRIER_MICRO_VER, &bmic)) {
        barrier = {uint32_t(bmaj), uint32_t(bmin), uint32_t(bmic), has_rev ? uint32_t(brev) : 0, has_rev ? 1u : 0u};
    } else if (has_rev) {
        barrier.revision = uint32_t(brev);
        revision_only = true;
    } else {
        return 0;
    }
    auto at_or_below = [&](const dax_fw_version& v) {
        if (revision_only || v.kind == 2) return (v.revision & low30) <= (barrier.revision & low30);
        return compare4(v, barrier) <= 0;
    };
    auto at_or_above = [&](const dax_fw_version& v) {
        if (revision_only) return (v.revision & low30) >= (barrier.revision & low30);
        return compare4(v, barrier) >= 0;
    };
    if (at_or_below(i)) return 0;
    return at_or_above(b) ? dax_error_code(0) : DAX_ERR_FIRMWARE_UPGRADE_NOT_ALLOWED;
}

dax_error_code tvx_update_handle::smp_check(const qwa_image& img)
{
    dax_register_context* c = device->register_access();
    const bool app = dax_i2c_probe(c, DAX_SMP_APP);
    // A processor waiting in its boot loader accepts the image without a version comparison.
    if (!app && dax_i2c_probe(c, DAX_SMP_BOOT)) return 0;
    if (!app) return DAX_ERR_SMP_COMMUNICATION;
    const uint32_t v = dax_smp_read_version(c);
    const dax_fw_version& i = img.version;
    if (i.kind == DAX_FW_VERSION_NONE) return DAX_ERR_FIRMWARE_UP_TO_DATE;
    bool newer;
    if (i.kind == 2) {
        newer = int64_t(i.revision) > int64_t(int32_t(v));
    } else {
        // Takes apart the packed version: 0x010203 becomes 1, 2, 3, and an image 1.3.0 is newer
        // because of the minor number.
        const uint32_t vm[3] = {v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF}, im[3] = {i.major, i.minor, i.micro};
        int c3 = 0;
        for (int k = 0; k < 3 && c3 == 0; ++k)
            if (im[k] != vm[k]) c3 = im[k] > vm[k] ? 1 : -1;
        newer = c3 > 0 || (c3 == 0 && i.revision > v);
    }
    return newer ? dax_error_code(0) : DAX_ERR_FIRMWARE_UP_TO_DATE;
}

dax_error_code tvx_update_handle::mcu_check(const qwa_image& img, bool adapter)
{
    dax_pmp_endpoint* ep = dax_pmp_open(device->register_access());
    if (!ep) return DAX_ERR_SMP_COMMUNICATION;
    // Closes the endpoint on every return below, including the early ones.
    struct closer {
        dax_pmp_endpoint* e;
        ~closer() { dax_pmp_close(e); }
    } hold{ep};
    uint8_t address[9] = {}, info[DAX_PMP_INFO_BYTES] = {}, own[9] = {};
    dax_fw_version node{};
    auto all_ones = [&] {
        dax_pmp_own_address(ep, own);
        // own[0] is the number of address bytes that follow it; the second bound keeps the loop
        // inside the array. A count of 0 passes.
        for (uint32_t k = 1; k <= own[0] && k < 9; ++k)
            if (own[k] != 1) return false;
        return true;
    };
    if (adapter) {
        if (dax_pmp_find_node(ep, 2, address, info) < 0) return DAX_ERR_SMP_COMMUNICATION;
        // Must be taken before the next search, which writes into the same info buffer. The
        // version bytes lie in reverse, from major at 18 down to revision at 15.
        node = {info[18], info[17], info[16], info[15], 1};
        if (dax_pmp_find_node(ep, 0, address, info) < 0) return DAX_ERR_SMP_COMMUNICATION;
        if (!all_ones()) return DAX_ERR_QWA_NO_FIRMWARE_FOR_PART;
    } else {
        if (dax_pmp_find_node(ep, 0, address, info) < 0) return DAX_ERR_SMP_COMMUNICATION;
        node = {info[18], info[17], info[16], info[15], 1};
        const uint8_t code = info[2];
        // For these four codes the image applies only if all bytes of the endpoint's own address
        // are 1; other codes skip the test.
        if ((code == 0xE1 || code == 0xDC || code == 0xD7 || code == 0xE0) && !all_ones())
            return DAX_ERR_QWA_NO_FIRMWARE_FOR_PART;
    }
    const dax_fw_version& i = img.version;
    if (i.kind == DAX_FW_VERSION_NONE) return DAX_ERR_FIRMWARE_UP_TO_DATE;
    const bool newer = i.kind == 2 ? i.revision > node.revision : compare4(i, node) > 0;
    return newer ? dax_error_code(0) : DAX_ERR_FIRMWARE_UP_TO_DATE;
}

// Settles the address for programming or wiping and leaves it in optrom_target_address. When
// programming, it then reads the flash and compares the version installed there with the image.
dax_error_code tvx_update_handle::optrom_check(const qwa_image* img, bool wiping)
{
    uint64_t b = 0xFFFFFFFF;
    // An unreported address stays at all ones, which lies above the permitted range, so the check
    // fails unless an address has been forced.
    if (!card_value(DAX_ATTR_OPTROM_BASE_ADDR, &b)) b = 0xFFFFFFFF;
    const uint32_t base = uint32_t(b);
    uint32_t target;
    if (!wiping) {
        // Without a usable address on the card, the one from the image applies.
        target = base == 0 || base == 0xcafecafe ? img->optrom : base;
    } else {
        if (base == 0) return 0;
        target = base == 0xcafecafe ? 0x1e00000 : base;
    }
    uint32_t forced = 0xFFFFFFFF;
    get_u32_value(DAX_ATTR_TVX_UPDATE_OPTROM_NOR_ADDRESS, &forced);
    // A forced address replaces the computed one but still has to pass the range test.
    if (forced != 0xFFFFFFFF) target = forced;
    if (target < kOptromLow || target > kOptromHigh) return DAX_ERR_UEFI_NOT_SUPPORTED;
    optrom_target_address = target;
    if (wiping) return 0;
    dax_register_context* c = device->register_access();
    // There is no return between here and dax_nor_idle, so the flash is always left idle again.
    dax_nor_window_on(c);
    auto word = [&](uint32_t at) { return dax_nor_read_word(c, at); };
    // Joins two 16-bit words, the lower one first; addresses count bytes, hence the step of 2.
    auto u32 = [&](uint32_t at) { return uint32_t(word(at)) | uint32_t(word(at + 2)) << 16; };
    dax_error_code result = 0;
    const uint16_t sig = word(target);
    const uint32_t units = word(target + 2);
    if ((sig == 0xAA55 || sig == 0x55AA) && u32(target + 4) == 0x0EF1 && units < 2048) {
        // The version record follows the ROM: 128 blocks put it 0x10000 bytes after the target. If
        // the header or the record's marker is absent, result stays 0 and the image is programmed.
        const uint32_t t = target + units * 512;
        if (u32(t) == 0xef10b001) {
            const dax_fw_version have{u32(t + 4), u32(t + 8), u32(t + 12), u32(t + 16), u32(t + 20)};
            result = compare4(img->version, have) > 0 ? dax_error_code(0) : DAX_ERR_FIRMWARE_UP_TO_DATE;
        }
    }
    dax_nor_idle(c);
    return result;
}

// Drops SMP images that the status nibbles say to skip. A value of 0x10 has low nibble 0 and high
// nibble 1, so the base image goes and the SMP image stays. If the archive has no base image, the
// register isn't read and nothing is dropped.
void tvx_update_handle::read_smp_status()
{
    smp_skip = smbbase_skip = false;
    if (!smbbase_missing) {
        uint8_t low = 0, high = 0;
        if (dax_smp_read_nibbles(device->register_access(), &low, &high)) {
            smp_skip = (low & 0xF) != 0;
            smbbase_skip = (high & 0xF) != 0;
        }
    }
    if (smbbase_skip) unload(QWA_IMAGE_SMPBASE);
    if (smp_skip) unload(QWA_IMAGE_SMP);
}

}  // namespace dax
