// The firmware update of one card from a firmware archive: an operation
// handle (kind tvx_update) that binds the card and the archive, plans which
// images to program (version checks, option ROM, virtual-controller split or
// merge with its LEB backup) and runs the plan: the backup written and the
// controllers reconfigured first when asked, then FPGA, SMBBASE, SMP,
// SMPCTRL, SMPADAPT, option ROM and version record, each with its own result.
#pragma once
#include "lib/core/dax_handle.h"
#include "lib/core/dax_ops.h"
#include "lib/core/dax_tvx.h"
#include "lib/fw/dax_qwa.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace dax {

class tvx_update_handle : public operation_handle {
public:
    // The run's parts, in `step` numbering.
    enum part : uint32_t { NONE, FPGA, SMP, SMPBASE, SMPCTRL, SMPADAPT, OPTROM, VERSION };

    // 0 and the handle, or the creation's code (the handle is not made).
    static dax_error_code create_from_qwa(tvx_update_handle** out, dax_error_record* err, handle_identity* card,
                                          const char* archive_path);
    static tvx_update_handle* downcast(handle_identity* h) { return handle_cast<tvx_update_handle>(h); }
    ~tvx_update_handle() override;

    dax_handle_kind type_id() const override { return DAX_KIND_TVX_UPDATE; }
    const char* type_name() const override { return "tvx_update"; }
    dax_error_code set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err) override;
    dax_error_code set_u32_attribute(dax_attribute_id id, uint32_t value, dax_error_record* err) override;
    dax_error_code set_u64_attribute(dax_attribute_id id, uint64_t value, dax_error_record* err) override;
    dax_error_code set_string_attribute(dax_attribute_id id, const char* value, dax_error_record* err) override;
    dax_error_code load_attribute_group(uint16_t, dax_error_record*) override { return 0; }
    dax_error_code attribute_group(dax_attribute_id id, uint16_t* group, dax_error_record* err) override
    {
        return kind_attribute_group(DAX_KIND_TVX_UPDATE, id, group, err);
    }

    dax_error_code prepare(dax_error_record* err) override;
    dax_error_code run(dax_error_record* err) override;
    dax_error_code cleanup(dax_error_record* err) override;
    uint32_t progress_percent() override;

    // The archive check's record (dax_tvx_update_validate).
    dax_error_code validate(dax_error_record* err) const;
    static void set_step_progress(void* context, uint16_t percent, void* argument);

    // For tests and the tool: what the plan decided.
    bool image_loaded(part p) const;
    bool vc_change_planned() const { return vc_change; }
    bool update_planned() const { return planned_update; }
    const uint8_t* leb_backup() const { return backup.empty() ? nullptr : backup.data(); }
    uint32_t step() const { return step_word.load() >> 16; }

private:
    tvx_update_handle();
    dax_error_code construct();
    dax_error_code bind(const char* archive_path);
    void option_rom_lookup();
    void plan();
    dax_error_code plan_vc_change(uint8_t convert, bool* dual, uint32_t configured);
    dax_error_code find_sibling(tvx_handle** out);
    dax_error_code prepare_image(int32_t type, bool program, bool wiping);
    dax_error_code check_image(int32_t type, bool wiping, qwa_image* img);
    dax_error_code fpga_check(const qwa_image& img);
    dax_error_code smp_check(const qwa_image& img);
    dax_error_code mcu_check(const qwa_image& img, bool adapter);
    dax_error_code optrom_check(const qwa_image* img, bool wiping);
    void unload(int32_t type);
    void read_smp_status();
    void store_flag(dax_attribute_id id, uint8_t value) { put_u8_value(id, value); }
    uint8_t flag(dax_attribute_id id) const;
    bool card_value(dax_attribute_id id, uint64_t* out);
    void set_result(dax_attribute_id id, const dax_error_record& r) { put_u64_value(id, r.code == 0 ? 1 : 2); }

    // Run steps.
    dax_error_code pre_step(dax_error_record* err);
    void program_part(part p, dax_attribute_id result_id, dax_error_record* r);
    dax_error_code do_fpga(dax_error_record* r);
    dax_error_code do_smp(const qwa_image& img, uint8_t app, uint8_t boot, dax_error_record* r);
    dax_error_code do_mcu(bool adapter, dax_error_record* r);
    dax_error_code do_optrom(dax_error_record* r);
    dax_error_code do_version(dax_error_record* r);
    bool version_step_due();

    tvx_handle* device = nullptr;
    bool driver_present = false;
    dax_error_record stored_result{};
    qwa_archive archive{};
    bool archive_open = false;
    qwa_fwinfo fwinfo{};
    std::string archive_path;
    qwa_image images[QWA_IMAGE_DP]{};  // FPGA (both types), SMP, SMBBASE, SMPCTRL, SMPADAPT, OPTROM
    bool loaded[QWA_IMAGE_DP]{};
    bool wipe_planned = false;
    dax_fw_version after_version{};
    bool after_version_set = false;
    bool planned_update = false;
    bool vc_change = false;
    std::vector<uint8_t> backup;  // the LEB backup image, or empty
    bool replan = false;
    bool optrom_available = false;
    bool smbbase_missing = false, ctrlpdi_missing = false, adaptpdi_missing = false;
    bool smp_skip = false, smbbase_skip = false;
    uint32_t optrom_target_address = 0xFFFFFFFF;
    bool forcing = false;
    uint8_t optrom_arch = 0;

    // The part being programmed (high 16 bits) and its percent (low 16
    // bits) in one word, so that a poller never pairs one part's percent
    // with another part.
    std::atomic<uint32_t> step_word{0};
    void set_step(uint32_t step, uint32_t percent) { step_word.store(step << 16 | percent); }
    // How far a controller change's LEB backup is written (its share of the
    // progress comes before the parts').
    std::atomic<uint32_t> backup_percent{0};
    static void set_backup_progress(void* context, uint16_t percent, void* argument);
    tvx_ioctl_lock_handle* ioctl_lock = nullptr;
    // A merge's other controller, held from prepare to cleanup (its channel
    // and its request lock): the merge's format takes its data too.
    tvx_handle* sibling_held = nullptr;
    tvx_ioctl_lock_handle* sibling_lock = nullptr;
    dax_error_code hold_sibling(dax_error_record* err);
    void release_sibling();
    std::string sibling_name() const;
    bool card_attached = false;
    bool channel_locked = false;
};

// The sibling test of a merge: the other controller sits at the same PCI
// location (bus, device and function, as the control devices report it).
bool dax_update_same_location(const char* a, const char* b);

}  // namespace dax
