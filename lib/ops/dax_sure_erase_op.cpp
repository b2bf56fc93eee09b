// Sure erase: every LEB of a detached card erased (with purge, written with
// zeros and erased again), the card's media event log (its known bad blocks
// and retired chips) kept and played back, then the card formatted again.
//
// The kept log is written to a file (fsync'd, owner-only) before the card's
// copy is cleared, and removed only once it has been played back: a run that
// stops between the clear and the playback leaves it there, and the next sure
// erase of the card plays that file back instead of the card's (then empty)
// log. Every erase and write is checked; a run with failures still plays the
// log back and formats the card, and then reports the failure.
#include "lib/core/dax_ll.h"
#include "lib/core/dax_mel.h"
#include "lib/core/dax_pstore.h"
#include "lib/core/dax_requests.h"
#include "lib/core/dax_register.h"
#include "lib/fw/dax_nor_flash.h"
#include "lib/fw/dax_prog.h"
#include "lib/fw/dax_smp_boot.h"
#include "lib/fw/dax_xsvf.h"
#include "lib/ops/dax_op_common.h"
#include "os/win32/win32.h"
#include "talvex/ioctl_channel.h"
#include "talvex/ioctl_format.h"

#include <tinyxml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace dax {

namespace {

// Fields of the channel information, by their offset in the driver's record.
enum : size_t { CI_LEB_COUNT = 8, CI_PAGE_MAX_BYTES = 96 };

// The JTAG program that erases the FPGA's configuration memory of a card
// without NOR flash: checks the device's identification code, then a
// 140-second run-test time is the erase.
constexpr uint8_t kEraseFpgaProgram[] = {
    0x07, 0x00, 0x13, 0x00, 0x14, 0x00, 0x12, 0x00, 0x12, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0x1a, 0x00,
    0x03, 0xa3, 0xff, 0x08, 0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x00, 0x09, 0x00, 0x06, 0x00, 0x00, 0x02, 0x1a,
    0x00, 0x03, 0xfb, 0xff, 0x08, 0x00, 0x00, 0x00, 0x21, 0x01, 0x00, 0x1f, 0xff, 0xff, 0xfe, 0x09, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0xea, 0x0b, 0x21, 0x26, 0x12, 0x02, 0x12, 0x09, 0x12, 0x00, 0x02, 0x1a, 0x00, 0x03,
    0xa3, 0xff, 0x08, 0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x00, 0x09, 0x01, 0xa0, 0x00, 0x00, 0x02, 0x1a, 0x02,
    0xa9, 0x57, 0xff, 0x08, 0x00, 0x00, 0x00, 0x19, 0x01, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x7e,
    0x00, 0x00, 0x00, 0x00, 0x13, 0x01, 0x02, 0x1a, 0x00, 0x03, 0xb3, 0xff, 0x04, 0x08, 0x58, 0x3b, 0x00, 0x09,
    0x00, 0x00, 0x00, 0x7e, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00, 0x04, 0x00, 0x00, 0x00, 0x32, 0x02, 0x1a, 0x00,
    0x03, 0xc3, 0xff, 0x07, 0x00, 0x07, 0x20, 0x12, 0x00, 0x12, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0x1a,
    0x03, 0xff, 0xff, 0xff, 0x08, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x09, 0x00, 0x00, 0x00};
static_assert(sizeof kEraseFpgaProgram == 177);

// The card's firmware cleared: the NOR flash erased whole and the management
// processor's application restarted without pages, or, without NOR flash,
// the FPGA's configuration erased over JTAG. 0 or -1.
int clear_firmware(dax_register_context* c)
{
    dax_nor_window_on(c);
    const uint16_t part = dax_nor_read_id(c);
    dax_nor_idle(c);
    if (part != 0) {
        dax_nor_window_on(c);
        const int erased = dax_nor_erase_chip(c);
        dax_nor_idle(c);
        uint32_t error = 0;
        const int programmed = dax_smp_program(c, nullptr, 0, nullptr, &error, 0x88, 0x8A);
        return erased == 0 && programmed == 0 ? 0 : -1;
    }
    dax_prog_write(c, DAX_PROG_FPGA_HANDOVER, 0);
    dax_prog_write(c, DAX_PROG_JTAG_ENABLE, 1);
    dax_prog_write(c, DAX_PROG_JTAG_TMS, 1);
    const uint32_t played = dax_xsvf_play(kEraseFpgaProgram, c, sizeof kEraseFpgaProgram, nullptr);
    dax_prog_write(c, DAX_PROG_JTAG_ENABLE, 0);
    if (played != 0) return -1;
    dax_prog_write(c, DAX_PROG_FPGA_HANDOVER, 1);
    return 0;
}

// A low-level request succeeded when the driver answered success and marked
// no chip failed.
bool ll_ok(int rc, const dax_channel_record* ch)
{
    if (rc < 0) return false;
    for (uint8_t b : ch->failure_mask)
        if (b) return false;
    return ch->failure_word == 0;
}

// Writes the whole text and makes it durable: a temporary file, fsync, rename,
// fsync of the directory.
bool write_durably(const std::string& path, const std::string& text)
{
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// A kept log larger than this, or of more elements, is no card's: refused
// before it is parsed, so that a file of any size costs no more than this.
constexpr size_t kKeptLogMaxBytes = size_t(16) << 20;
constexpr size_t kKeptLogMaxElements = size_t(1) << 18;

// The kept log's text: 0, ENOENT when there is none, or another errno with
// `why` saying what keeps it from being used. Only a regular file is read: the
// open neither follows a link nor waits (for a FIFO's writer, a device).
int read_kept_log(const std::string& path, std::string* text, std::string* why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        *why = e == ELOOP ? "it is a symbolic link" : std::strerror(e);
        return e;
    }
    struct stat st {};
    const int e = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (e != 0) {
        *why = e == EINVAL ? "it is not a regular file" : std::strerror(e);
        ::close(fd);
        return e;
    }
    char buffer[8192];
    int rc = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            rc = n < 0 ? errno : 0;
            if (rc) *why = std::strerror(rc);
            break;
        }
        if (text->size() + size_t(n) > kKeptLogMaxBytes) {
            rc = EFBIG;
            *why = "it is larger than " + std::to_string(kKeptLogMaxBytes >> 20) + " MiB";
            break;
        }
        text->append(buffer, size_t(n));
    }
    ::close(fd);
    return rc;
}

// Refuses the kept log at `path`, saying why.
dax_error_code refuse_kept_log(const std::string& path, const std::string& why, dax_error_record* err)
{
    dax_set_error(DAX_ERR_LEB_MAP_BACKUP_FAILED, err);
    if (err)
        std::snprintf(err->message, sizeof err->message, "The media event log kept in %s cannot be used: %s",
                      path.c_str(), why.c_str());
    return DAX_ERR_LEB_MAP_BACKUP_FAILED;
}

}  // namespace

std::string tvx_sure_erase_handle::backup_path(const char* serial)
{
    std::string name;
    for (const char* p = serial ? serial : ""; *p && name.size() < 128; ++p) {
        const char c = *p;
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        name += plain ? c : '_';
    }
    if (name.empty() || name[0] == '.') name = "card" + name;
    return talvex::win32::state_root() + "/mel-backup/" + name + ".xml";
}

dax_error_code tvx_sure_erase_handle::create(tvx_sure_erase_handle** out, dax_error_record* err, handle_identity* card)
{
    *out = nullptr;
    auto* h = new (std::nothrow) tvx_sure_erase_handle();
    if (!h) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    if (dax_error_code code = copy_card(&h->device, err, card)) {
        delete h;
        return code;
    }
    h->put_u8_value(DAX_ATTR_TVX_SURE_ERASE_DEFAULT_FORMAT_PARAMETERS, 0);
    h->put_u8_value(DAX_ATTR_TVX_SURE_ERASE_MAKE_INOPERABLE, 0);
    h->put_u8_value(DAX_ATTR_TVX_SURE_ERASE_PURGE, 0);
    h->set_group_loaded(1, true);
    *out = h;
    return 0;
}

tvx_sure_erase_handle::~tvx_sure_erase_handle()
{
    finish_steps();
    poller.drop();
    delete device;
}

dax_error_code tvx_sure_erase_handle::set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err)
{
    switch (id) {
    case DAX_ATTR_TVX_SURE_ERASE_DEFAULT_FORMAT_PARAMETERS:
    case DAX_ATTR_TVX_SURE_ERASE_MAKE_INOPERABLE:
    case DAX_ATTR_TVX_SURE_ERASE_PURGE: put_u8_value(id, value); return 0;
    default: return handle_base::set_u8_attribute(id, value, err);
    }
}

void tvx_sure_erase_handle::release_channel()
{
    if (channel_locked) {
        channel_locked = false;
        device->unlock_channel(nullptr);
    }
    if (channel_open) {
        channel_open = false;
        device->close_channel(nullptr);
    }
}

dax_error_code tvx_sure_erase_handle::prepare(dax_error_record* err)
{
    // The card stays open past the channel's release, for the format.
    if (device->open(nullptr) != 0) return dax_set_error(DAX_ERR_DEVICE_COMMUNICATION, err);
    device_open = true;
    if (device->open_channel(nullptr) != 0) return dax_set_error(DAX_ERR_DEVICE_COMMUNICATION, err);
    channel_open = true;
    const bool locked = device->lock_channel(nullptr) == 0;
    channel_locked = locked;
    if (device->require_state(TVX_STATE_DETACHED, nullptr) != 0) {
        release_channel();
        return dax_set_error(DAX_ERR_INVALID_DEVICE_STATE, err);
    }
    if (!locked) {
        release_channel();
        return dax_set_error(DAX_ERR_CHANNEL_LOCK_FAILED, err);
    }
    return 0;
}

dax_error_code tvx_sure_erase_handle::erase_all(bool purge, dax_error_record* err)
{
    dax_channel_record* ch = device->channel();
    const uint32_t lebs = channel_info_u32(ch, CI_LEB_COUNT) & 0xFFFFu;
    std::vector<uint8_t> zeros;
    if (purge) {
        try {
            zeros.assign(channel_info_u32(ch, CI_PAGE_MAX_BYTES), 0);
        } catch (const std::bad_alloc&) {
            return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
        }
    }
    uint32_t failed = 0;
    for (uint32_t k = 0; k < lebs; ++k) {
        const auto leb = static_cast<uint16_t>(k);
        bool ok = ll_ok(dax_ll_erase_leb(ch, leb), ch);
        if (purge) {
            const uint16_t pages = dax_leb_info_query(ch, leb);
            for (uint16_t p = 0; p < pages; ++p) {
                uint32_t offset = 0, length = 0;
                if (dax_leb_address_info(ch, leb, p, &offset, &length) < 0 || length > zeros.size()) {
                    ok = false;
                    continue;
                }
                if (!ll_ok(dax_ll_write_page(ch, leb, p, zeros.data(), length), ch)) ok = false;
            }
            if (!ll_ok(dax_ll_erase_leb(ch, leb), ch)) ok = false;
        }
        if (!ok) ++failed;
        progress.store(static_cast<uint8_t>(50ull * k / (lebs ? lebs : 1)));
    }
    if (failed == 0) return 0;
    dax_set_error(DAX_ERR_CLEAR_FLASH_FAILED, err);
    if (err)
        std::snprintf(err->message, sizeof err->message,
                      "Could not clear flash data: %u of %u erase blocks failed to %s.", failed, lebs,
                      purge ? "be written and erased" : "erase");
    return DAX_ERR_CLEAR_FLASH_FAILED;
}

dax_error_code tvx_sure_erase_handle::run(dax_error_record* err)
{
    uint8_t purge = 0, defaults = 0;
    (void)get_u8_value(DAX_ATTR_TVX_SURE_ERASE_PURGE, &purge);
    (void)get_u8_value(DAX_ATTR_TVX_SURE_ERASE_DEFAULT_FORMAT_PARAMETERS, &defaults);
    if (!channel_open || !channel_locked || !device->channel()) return dax_set_error(DAX_ERR_CHANNEL_LOCK_FAILED, err);
    const dax_os_handle handle = os_handle(device);

    // The geometry of the format to come, read while the card still holds it.
    uint32_t sector_size = 0;
    uint64_t sectors = 0;
    if (defaults) {
        varkel_ioctl_format q{};
        q.kind = 1;
        reinterpret_cast<uint8_t*>(&q)[8] = 2;
        if (dax_format_query(handle, &q) >= 0 && q.sector_size) {
            sector_size = q.sector_size;
            sectors = varkel_format_get64(&q, 40) / q.sector_size;
        }
    } else {
        varkel_ioctl_format_info info{};
        if (dax_get_format_info(handle, &info) >= 0) {
            sector_size = info.sector_size;
            sectors = info.sector_count;
        }
    }
    if (sector_size == 0) return dax_set_error(DAX_ERR_GEOMETRY_UNAVAILABLE, err);

    // The log kept: from a file an interrupted run left, else from the card,
    // and on disk before anything is cleared.
    dax_set_progress_phase("LEB Backup");
    const char* serial = "";
    if (device->ensure_attribute_loaded(DAX_ATTR_SERIAL_NUMBER, nullptr) != 0 ||
        !device->get_string_value(DAX_ATTR_SERIAL_NUMBER, &serial))
        serial = "";
    const std::string path = backup_path(serial);
    TiXmlDocument doc;
    std::string kept, why;
    const int kept_read = read_kept_log(path, &kept, &why);
    const bool from_kept = kept_read != ENOENT;
    if (from_kept && kept_read != 0) {
        return refuse_kept_log(path, why, err);
    } else if (from_kept) {
        if (size_t(std::count(kept.begin(), kept.end(), '<')) > kKeptLogMaxElements)
            return refuse_kept_log(path, "it has more than " + std::to_string(kKeptLogMaxElements) + " elements", err);
        doc.Parse(kept.c_str());
        if (doc.Error())
            return refuse_kept_log(path,
                                   std::string("XML error") +
                                       (doc.ErrorRow() > 0 ? " at line " + std::to_string(doc.ErrorRow()) : "") + ": " +
                                       doc.ErrorDesc(),
                                   err);
        std::fprintf(stderr, "Using the media event log kept by an interrupted sure erase: %s\n", path.c_str());
    } else {
        uint32_t size = 0;
        uint8_t* log = ukcd_mel_get_log(handle, &size);
        if (!log) return dax_set_error(DAX_ERR_LEB_MAP_BACKUP_FAILED, err);
        const int parsed = ukcd_mel_parse_log(&doc, log, size);
        std::free(log);
        if (parsed != 0) return dax_set_error(DAX_ERR_LEB_MAP_BACKUP_FAILED, err);
        const std::string dir = path.substr(0, path.rfind('/'));
        ::mkdir(dir.c_str(), 0700);
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 077) != 0 || !write_durably(path, dax_mel_print(doc, true)))
            return dax_set_errorf(DAX_ERR_LEB_MAP_BACKUP_FAILED, err);
    }
    TiXmlElement* root = dax_mel_xml_root(&doc);
    std::vector<dax_mel_event_record> events;
    if (!root || dax_mel_collect_events(root, &events) != 0) {
        if (from_kept)
            return refuse_kept_log(path, root ? "an event in it is not one a card logs" : "it is no media event log",
                                   err);
        return dax_set_error(DAX_ERR_LEB_MAP_BACKUP_FAILED, err);
    }

    if (dax_mel_playback_begin(handle) < 0 || dax_mel_playback_end(device->channel()) < 0)
        return dax_set_error(DAX_ERR_LEB_MAP_CLEAR_FAILED, err);

    dax_set_progress_phase(purge ? "Writing/Erasing blocks" : "Erasing blocks");
    dax_error_record erase_result{};
    (void)erase_all(purge != 0, &erase_result);

    // Playback: a failure is reported and playback left; the file stays for
    // the next run.
    int played = dax_mel_playback_begin(handle);
    if (played >= 0) played = dax_mel_send_events(handle, events);
    const int ended = dax_mel_playback_end(device->channel());
    if (played < 0 || ended < 0) {
        release_channel();
        dax_set_error(DAX_ERR_LEB_MAP_BACKUP_FAILED, err);
        if (err)
            std::snprintf(err->message, sizeof err->message,
                          "Could not play the media event log back onto the card (%s); it is kept in %s.",
                          std::strerror(played < 0 ? -played : -ended), path.c_str());
        return DAX_ERR_LEB_MAP_BACKUP_FAILED;
    }
    ::unlink(path.c_str());
    release_channel();

    uint8_t inoperable = 0;
    (void)get_u8_value(DAX_ATTR_TVX_SURE_ERASE_MAKE_INOPERABLE, &inoperable);
    if (inoperable) {
        // Only a card whose blocks all erased loses its identity and firmware.
        if (erase_result.code != 0) return dax_copy_error(err, &erase_result);
        // The identification data and the firmware go; the card is not formatted.
        dax_register_context c{};
        if (dax_register_context_init(device->device(), &c) != 0) return dax_set_error(DAX_ERR_GENERIC_FAILURE, err);
        const uint8_t header[16] = {0xA0};
        if (dax_mid_write(handle, header) < 0) {
            dax_register_context_close(&c);
            return dax_set_error(DAX_ERR_CLEAR_ID_FIRMWARE_FAILED, err);
        }
        const int cleared = clear_firmware(&c);
        dax_register_context_close(&c);
        return cleared == 0 ? 0 : dax_set_error(DAX_ERR_CLEAR_FIRMWARE_FAILED, err);
    }

    // The card formatted again with the geometry read before.
    varkel_ioctl_format f{};
    f.sector_size = sector_size;
    f.kind = 1;
    f.capacity = sectors;
    vkl_uuid_generate(reinterpret_cast<uint8_t*>(f.volume_id));
    f.options[1] = 2;
    if (dax_format(handle, &f) < 0) return dax_set_error(DAX_ERR_CLEAR_FLASH_FAILED, err);
    dax_set_progress_phase("Formatting drive");
    for (;;) {
        varkel_ioctl_status st{};
        if (const int rc = dax_get_channel_status(handle, &st); rc < 0) {
            const int magnitude = -rc;
            if (magnitude == EAGAIN) return dax_set_error(DAX_ERR_NO_PERSISTENT_LEB_MAP, err);
            if (magnitude == EBUSY) return dax_set_error(DAX_ERR_NOT_DETACHED, err);
            return dax_errno_to_error(magnitude, err);
        }
        if (st.owner_kind == 0) break;
        if (st.progress >= 1 && st.progress <= 99) progress.store(static_cast<uint8_t>(st.progress / 2 + 50));
        sleep_ms(200);
    }
    if (erase_result.code != 0) return dax_copy_error(err, &erase_result);
    return 0;
}

dax_error_code tvx_sure_erase_handle::cleanup(dax_error_record*)
{
    poller.drop();
    release_channel();
    if (device_open) {
        device_open = false;
        device->close(nullptr);
    }
    return 0;
}

uint32_t tvx_sure_erase_handle::progress_percent()
{
    uint32_t state = 0;
    int32_t p = 0;
    if (!poller.status(device, &state, &p)) return 0;
    return progress.load();
}

}  // namespace dax
