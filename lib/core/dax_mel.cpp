// The media event log on a card: fetching its log, checking that an XML log
// fits it, and sending the checked events (see dax_mel.h).
#include "lib/core/dax_mel.h"

#include "talvex/ioctl_identity.h"
#include "talvex/ioctl_records.h"
#include "talvex/le_bytes.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Moves the media event log between a card's driver and the library through ioctl requests. The
// fetch grows a buffer until the driver accepts its size. The compatibility check compares an XML
// log's attributes with the card's serial numbers and channel geometry, and fetches the card's own
// log when the adapter's serial does not match. Playback has the events collected into records
// first and then sends one request per record. Failures come back as non-zero results or, from the
// fetch, as null with errno set.
uint8_t* ukcd_mel_get_log(dax_os_handle handle, uint32_t* size_out)
{
    uint8_t* buffer = nullptr;
    // Eight bytes are enough for the leading size word, which passes the capacity in and is read
    // back as the size the driver needs.
    uint32_t size = 8;
    for (;;) {
        // realloc leaves the old block valid when it fails, so its result goes into a separate
        // pointer and the old block can still be freed.
        auto* grown = static_cast<uint8_t*>(std::realloc(buffer, size));
        if (!grown) {
            std::fprintf(stderr, "Out of memory in %s.\n", "ukcd_mel_get_log");
            std::free(buffer);
            errno = ENOMEM;
            return nullptr;
        }
        buffer = grown;
        std::memset(buffer, 0, size);
        // The capacity is written on each pass because the memset has just cleared it.
        std::memcpy(buffer, &size, 4);
        const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_QUERY_MEL, buffer);
        if (rc >= 0) {
            // The log's own total must lie within what was handed out.
            if (le::get32(buffer) > size) {
                std::free(buffer);
                errno = EIO;
                return nullptr;
            }
            if (size_out) *size_out = size;
            return buffer;
        }
        const uint32_t needed = le::get32(buffer);
        // A failed request that asks for more than was offered is a retry: with 8 offered and 4000
        // needed, the next pass allocates 4000. Since the new size must exceed the old one, the
        // buffer grows on each retry, and a failure that asks for no more falls through to the
        // error path.
        if (needed > size) {
            size = needed;
            continue;
        }
        // The calls below may change errno, so it is saved first and put back last; a zero becomes
        // EIO so that this null still comes with an error.
        const int saved = errno;
        std::fprintf(stderr, "unexpected VARKEL_IOCTL_QUERY_MEL result %d (%d).\n", rc, saved);
        std::free(buffer);
        errno = saved ? saved : EIO;
        return nullptr;
    }
}

namespace {

int malformed_attribute(const char* name, const char* text, const char* function)
{
    std::fprintf(stderr, "Malformed '%s' attribute '%s' in %s.\n", name, text, function);
    return -EINVAL;
}

constexpr const char* CHECK = "ukcd_mel_compatability_check";

// 1 absent, 0 read, -22 malformed.
int attribute_u32(const TiXmlElement* root, const char* name, uint32_t* value)
{
    const char* text = root->Attribute(name);
    if (!text) return 1;
    int64_t v = 0;
    // The bounds make the narrowing below lossless, and a minimum of 0 refuses a minus sign.
    if (!dax_mel_parse_number(text, 0, UINT32_MAX, &v)) return malformed_attribute(name, text, CHECK);
    *value = uint32_t(v);
    return 0;
}

// The serial number this card's driver writes into its own log's header (the
// board's, which the adapter information does not carry); "" when unknown.
std::string own_log_serial(dax_os_handle handle)
{
    // The caller treats an unreadable log as an unknown serial, so an errno left by the fetch is
    // not allowed to leak out.
    const int saved = errno;
    uint32_t size = 0;
    uint8_t* log = ukcd_mel_get_log(handle, &size);
    std::string serial;
    // A log shorter than its header has no complete serial field, so the result stays empty.
    if (log && size >= DAX_MEL_HEADER_BYTES)
        serial = dax_mel_field_text(log + DAX_MEL_SERIAL_OFFSET, DAX_MEL_SERIAL_BYTES);
    std::free(log);
    errno = saved;
    return serial;
}

}  // namespace

// Compares version, serial and geometry in that order and stops at the first mismatch with -EBADF.
// A missing root or a malformed number gives -EINVAL, and a failed request gives its own result.
// write_to_tvx takes any non-zero result as incompatible, which its override may ignore.
int ukcd_mel_compatability_check(dax_os_handle handle, const TiXmlElement* root)
{
    if (!root) {
        std::fprintf(stderr, "No root element in %s.\n", CHECK);
        return -EINVAL;
    }
    uint32_t version = 0;
    // An absent version returns 1 and takes neither branch, so such a log goes on to the other
    // checks; version 4 is refused against a supported 3.
    if (int rc = attribute_u32(root, "version", &version); rc < 0)
        return rc;
    else if (rc == 0 && version > DAX_MEL_LOG_VERSION) {
        std::fprintf(stderr, "This Media Event Log has version %u; this tool supports version %u or less.\n",
                     unsigned(version), unsigned(DAX_MEL_LOG_VERSION));
        return -EBADF;
    }
    if (const char* serial = root->Attribute("serial")) {
        varkel_ioctl_adapter_info info{};
        const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_GET_ADAPTER_INFO, &info);
        if (rc < 0) {
            std::fprintf(stderr, "Unable to retrieve serial number from device in %s.\n", CHECK);
            return rc;
        }
        // The field may fill its whole array without a terminator, so it is read with a bound.
        const std::string card = dax_mel_field_text(reinterpret_cast<const uint8_t*>(info.serial), sizeof info.serial);
        // Two serials name this card: the adapter's, which the adapter
        // information gives, and the board's, which the driver writes into
        // the header of the card's own log. A log saved from this card carries
        // the latter, so either one matching is this card's log.
        if (card != serial && own_log_serial(handle) != serial) {
            std::fprintf(stderr,
                         "This Media Event Log was retrieved from the card with serial number %s; the selected card "
                         "has serial number %s.\n",
                         serial, card.c_str());
            return -EBADF;
        }
    }
    varkel_ioctl_channel_info channel{};
    const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_GET_CHANNEL_INFO, &channel);
    if (rc < 0) {
        std::fprintf(stderr, "Unable to determine channel geometry in %s.\n", CHECK);
        return rc;
    }
    const varkel_channel_geometry g = varkel_channel_geometry_of(channel);
    struct field {
        const char* name;
        uint32_t card;
        const char* message;
    };
    // Each message takes the log's value first and the card's second; the order of the rows
    // decides which mismatch is reported.
    const field fields[] = {
        {"pads", g.total_pads,
         "This Media Event Log was retrieved from a card with %u pads; the selected card has %u pads.\n"},
        {"planes", g.planes,
         "This Media Event Log was retrieved from a card with %u planes; the selected card has %u planes.\n"},
        {"banks", g.banks,
         "This Media Event Log was retrieved from a card with %u banks; the selected card has %u banks.\n"},
        {"blocks", static_cast<uint16_t>(g.erase_blocks),
         "This Media Event Log was retrieved from a card with %u erase blocks; the selected card has %u erase "
         "blocks.\n"},
    };
    for (const field& f : fields) {
        uint32_t value = 0;
        // An absent attribute returns 1 and is skipped: only the geometry that the log states is
        // compared.
        const int r = attribute_u32(root, f.name, &value);
        if (r < 0) return r;
        if (r == 0 && value != f.card) {
            std::fprintf(stderr, f.message, unsigned(value), unsigned(f.card));
            return -EBADF;
        }
    }
    return 0;
}

namespace {

constexpr const char* PLAYBACK = "ukcd_mel_playback_events";

// The caller passes one string argument to the returned format, so a new message must hold exactly
// one %s. The default also serves DAX_MEL_OP_UPSET.
const char* failure_message(uint32_t op)
{
    switch (op) {
    case DAX_MEL_OP_ECC: return "Error adding ecc failure in %s.\n";
    case DAX_MEL_OP_ERASE_FAILURE: return "Error adding erase failure in %s.\n";
    case DAX_MEL_OP_PROGRAM_FAILURE: return "Error adding program failure in %s.\n";
    case DAX_MEL_OP_INIT_FAILURE: return "Error adding init failure in %s.\n";
    case DAX_MEL_OP_RETIREMENT: return "Error adding user failure in %s.\n";
    default: return "Error adding FPGA upset in %s.\n";
    }
}

}  // namespace

int dax_mel_send_events(dax_os_handle handle, const std::vector<dax_mel_event_record>& events)
{
    for (const dax_mel_event_record& e : events) {
        // The request gets a copy, so the caller's list stays as collected whatever the driver
        // writes back.
        dax_mel_event_record r = e;
        const int rc = dax_ioctl_request(handle, VARKEL_IOCTL_ADD_MEL_EVENT, &r);
        if (rc < 0) {
            std::fprintf(stderr, failure_message(e.op), PLAYBACK);
            return rc;
        }
    }
    return 0;
}

int ukcd_mel_playback_events(dax_os_handle handle, const TiXmlElement* log)
{
    std::vector<dax_mel_event_record> events;
    // Collection ends before the first request goes out, so one malformed event anywhere in the
    // log means that nothing is sent.
    if (int rc = dax_mel_collect_events(log, &events)) return rc;
    return dax_mel_send_events(handle, events);
}
