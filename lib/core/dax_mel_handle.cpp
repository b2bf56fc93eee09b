// The media-event-log handle: one log carried between cards and callers as a
// binary log read from a card or as XML text.
#include "lib/core/dax_mel.h"
#include "lib/core/dax_ops.h"
#include "lib/core/dax_requests.h"
#include "lib/core/dax_util.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace dax {

// Carries one media event log as a binary log read from a card, as XML text, or as both once the
// binary has been converted. Each read drops what was held before, so the two forms describe the
// same log. Playback needs XML: a log read from a card must pass through write_to_xml before
// write_to_tvx accepts it. Playback runs under the card's channel lock and tries to put the card's
// earlier log back when sending fails midway.
dax_error_code tvx_mel_handle::create(tvx_mel_handle** out, dax_error_record* err)
{
    *out = new (std::nothrow) tvx_mel_handle();
    if (!*out) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    return 0;
}

tvx_mel_handle::~tvx_mel_handle() { drop_logs(); }

// Returns the handle to holding nothing. The pointers are nulled because the next read and the
// destructor free them again. Text that write_to_xml handed out is xml_text itself, so it ends
// here too.
void tvx_mel_handle::drop_logs()
{
    std::free(xml_text);
    std::free(binary_log);
    xml_text = nullptr;
    binary_log = nullptr;
    binary_log_size = 0;
    has_xml = false;
    has_binary_log = false;
}

// The flags take effect when a log is printed or played back, so they must be set before that;
// pretty_print does not change text that already exists.
dax_error_code tvx_mel_handle::set_u8_attribute(dax_attribute_id id, uint8_t value, dax_error_record* err)
{
    switch (id) {
    case DAX_ATTR_TVX_MEL_IGNORE_INCOMPATIBILITY: ignore_incompatibility = value != 0; return 0;
    case DAX_ATTR_TVX_MEL_PERSIST_TO_DEVICE: persist_to_device = value != 0; return 0;
    case DAX_ATTR_TVX_MEL_PRETTY_PRINT: pretty_print = value != 0; return 0;
    default: return handle_base::set_u8_attribute(id, value, err);
    }
}

dax_error_code tvx_mel_handle::read_from_tvx(handle_identity* card_handle, dax_error_record* err)
{
    // The old log goes before the card is even looked at, so a failed read leaves the handle empty
    // rather than holding the previous log.
    drop_logs();
    if (err) *err = dax_error_record{};
    tvx_handle* card = tvx_handle::downcast(card_handle);
    if (!card) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    if (dax_error_code code = card->open(err)) return code;
    uint32_t size = 0;
    binary_log = ukcd_mel_get_log(card->device()->handle, &size);
    has_binary_log = binary_log != nullptr;
    if (!binary_log) {
        // The fetch reports its reason in errno; a zero is replaced by EIO so that a failure is
        // not translated from "no error".
        const dax_error_code code = dax_errno_to_error(errno ? errno : EIO, err);
        return code;
    }
    binary_log_size = size;
    return 0;
}

dax_error_code tvx_mel_handle::read_from_xml(const char* text)
{
    drop_logs();
    if (text) {
        // The handle keeps its own copy, so the caller may release its text after the call.
        xml_text = strdup(text);
        if (!xml_text) return DAX_ERR_OUT_OF_MEMORY;
    }
    // A null text also counts as XML: has_xml is set while xml_text stays null, and write_to_tvx
    // then plays back an empty list of events.
    has_xml = true;
    return 0;
}

dax_error_code tvx_mel_handle::write_to_xml(const char** text, dax_error_record* err)
{
    // Existing text is returned without printing it again. It belongs to the handle and stays
    // valid until the next read or the handle's destruction.
    if (has_xml) {
        *text = xml_text;
        return 0;
    }
    if (!has_binary_log) return DAX_ERR_INVALID_INPUT;
    TiXmlDocument doc;
    errno = 0;
    if (ukcd_mel_parse_log(&doc, binary_log, binary_log_size) != 0) {
        // A stream that cannot be read whole is refused, not printed in part.
        return dax_set_error(DAX_ERR_INVALID_INPUT, err);
    }
    const std::string printed = dax_mel_print(doc, pretty_print);
    xml_text = strdup(printed.c_str());
    if (!xml_text) {
        *text = nullptr;
        return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    }
    // From here the handle holds both forms, and write_to_tvx will accept it.
    has_xml = true;
    *text = xml_text;
    return 0;
}

namespace {

// The card's own log, replayed after a playback that failed midway so that
// the map ends as it was before.
int restore_log(dax_os_handle handle, const uint8_t* log, uint32_t size)
{
    // The saved log is binary while collection reads elements, so it goes through the same
    // conversion as any other log. Both steps finish before the new playback begins.
    TiXmlDocument doc;
    if (ukcd_mel_parse_log(&doc, log, size) != 0) return -EINVAL;
    std::vector<dax_mel_event_record> events;
    if (int rc = dax_mel_collect_events(dax_mel_xml_root(&doc), &events)) return rc;
    if (int rc = dax_mel_playback_begin(handle)) return rc;
    return dax_mel_send_events(handle, events);
}

}  // namespace

dax_error_code tvx_mel_handle::write_to_tvx(handle_identity* card_handle, dax_error_record* err)
{
    if (!has_xml) return DAX_ERR_INVALID_INPUT;
    if (err) *err = dax_error_record{};
    tvx_handle* card = tvx_handle::downcast(card_handle);
    if (!card) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    if (dax_error_code code = card->lock_channel(err)) return code;
    const dax_os_handle handle = card->device()->handle;
    // These are declared ahead of the first goto because C++ does not let a jump cross an
    // initialization. After the lock is taken, every exit must pass through the unlock label.
    dax_error_code code = 0;
    TiXmlDocument doc;
    TiXmlElement* log = nullptr;
    std::vector<dax_mel_event_record> events;
    uint8_t* before = nullptr;
    uint32_t before_size = 0;
    if (xml_text) {
        doc.Parse(xml_text);
        if (doc.Error()) {
            code = dax_set_error(DAX_ERR_INVALID_INPUT, err);
            goto unlock;
        }
        log = dax_mel_xml_root(&doc);
        const int check = ukcd_mel_compatability_check(handle, log);
        if (check != 0 && !ignore_incompatibility) {
            code = dax_set_error(DAX_ERR_MEL_INCOMPATIBLE, err);
            goto unlock;
        }
        // Another card's retirement data goes into this card's map only on
        // the caller's explicit override, and never silently.
        if (check != 0)
            std::fprintf(stderr, "Playing back a Media Event Log that does not match %s (override given).\n",
                         card->device_path());
        // The whole log is checked before the card's map is touched.
        if (dax_mel_collect_events(log, &events) != 0) {
            code = dax_set_error(DAX_ERR_EB_MAP_TRANSFER_FAILED, err);
            goto unlock;
        }
    }
    // What the card holds now, to put back should the playback fail midway.
    before = ukcd_mel_get_log(handle, &before_size);
    // Without a copy to go back to, the playback is not started at all.
    if (!before) {
        code = dax_errno_to_error(errno ? errno : EIO, err);
        goto unlock;
    }
    dax_set_playback_flag(true);
    if (dax_mel_playback_begin(handle) != 0) {
        dax_update_leb_map(handle, false);
        code = dax_set_error(DAX_ERR_EB_MAP_TRANSFER_FAILED, err);
        goto unlock;
    }
    // The restore runs under the same lock and playback flag. Even when it succeeds, the caller
    // gets an error, because the requested log was not applied.
    if (dax_mel_send_events(handle, events) != 0) {
        if (restore_log(handle, before, before_size) != 0)
            std::fprintf(stderr, "Unable to restore the Media Event Log of %s.\n", card->device_path());
        dax_update_leb_map(handle, false);
        code = dax_set_error(DAX_ERR_EB_MAP_TRANSFER_FAILED, err);
        goto unlock;
    }
    // On success the map update runs only when persist_to_device is set; the two failure paths
    // above run it regardless of the flag.
    if (persist_to_device && dax_update_leb_map(handle, false) != 0)
        code = dax_set_error(DAX_ERR_EB_MAP_TRANSFER_FAILED, err);
unlock:
    // Clearing the flag here covers the early exits as well, which never set it.
    dax_set_playback_flag(false);
    std::free(before);
    // Null is passed so that the error already recorded in err is left alone.
    card->unlock_channel(nullptr);
    return code;
}

}  // namespace dax
