// The media event log's formats: the binary stream read into an XML
// document, the document's events checked into add-event requests, and the
// document printed (see dax_mel.h). No device access here.
#include "lib/core/dax_mel.h"
#include "talvex/le_bytes.h"

#include <tinyxml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns the binary log into an XML tree, turns the events of such a tree into add-event records,
// and prints the tree. ukcd_mel_parse_log walks the stream entity by entity and keeps the latest
// event as the parent of the actions and information that follow it. dax_mel_collect_events goes
// the other way, one event element at a time, and yields the whole list or nothing. The two
// directions share attribute names and type strings, so they must change together. Numbers become
// text through dec because TinyXML's integer attributes are plain int, too narrow for 64-bit
// values.
std::string dec(uint64_t v) { return std::to_string(v); }

// Entity classes and the sizes their payloads need.
enum : uint8_t { CLASS_EVENT = 0, CLASS_ACTION = 1, CLASS_INFO = 2, CLASS_MARKER = 3 };
// An entity starts with a subtype byte, a class byte and a 16-bit size that counts these four
// bytes too. Read as one little-endian number, the first two bytes form the code shown in
// messages: action subtype 2 is 0x102.
constexpr uint32_t ENTITY_HEADER = 4;

// A bounded text field: at most `n` bytes, zero-terminated or not.
}  // namespace

std::string dax_mel_field_text(const uint8_t* p, size_t n)
{
    // The length is tested before the byte, so p[n] is never read; a full field of 8 characters
    // comes back whole.
    size_t len = 0;
    while (len < n && p[len]) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

namespace {

// Texts go into the document as they are: only printable ASCII reads back.
bool printable(const std::string& text)
{
    // The unsigned type makes bytes above 0x7F compare as large values rather than negative ones.
    // An empty text passes.
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// The result is always false, so a caller can report and fail in one return statement.
bool bad_entity(const char* what, uint16_t code, uint32_t offset)
{
    std::fprintf(stderr, "Malformed entity 0x%x at offset %u (%s) in %s.\n", unsigned(code), unsigned(offset), what,
                 "ukcd_mel_parse_log");
    return false;
}

// One event entity of `size` bytes (checked to lie in the log) as an element.
bool event_element(const uint8_t* e, uint32_t size, uint32_t offset, TiXmlElement* ev)
{
    const uint16_t code = le::get16(e);
    const uint8_t subtype = e[0];
    // Records of n entries of `width` bytes from `first`: they must fit the entity.
    auto records_fit = [&](uint32_t count_at, uint32_t first, uint32_t width) {
        // The count word ends where the records start, so this test also covers reading the count.
        if (size < first) return bad_entity("shorter than its header", code, offset);
        const uint64_t n = le::get32(e + count_at);
        // The product is taken in 64 bits: with a width of 8, a count of 0x20000000 would wrap to
        // 0 in 32 bits and pass. Three such records from offset 10 need 34 bytes.
        if (uint64_t(first) + n * width > size) return bad_entity("its records run past its size", code, offset);
        return true;
    };
    // Checks nothing itself, so records_fit must have passed with the same first and width. The
    // count is read from the four bytes before the records: offset 6 for first 10, offset 22 for
    // first 26. A record holds a 16-bit chip, a 16-bit peb and, when with_count is set, a 32-bit
    // count.
    auto add_records = [&](uint32_t first, uint32_t width, bool with_count, const char* child) {
        const uint32_t n = le::get32(e + first - 4);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* r = e + first + size_t(i) * width;
            auto* c = new TiXmlElement(child);
            if (with_count) c->SetAttribute("count", dec(le::get32(r + 4)));
            c->SetAttribute("chip", dec(le::get16(r)));
            c->SetAttribute("peb", dec(le::get16(r + 2)));
            ev->LinkEndChild(c);
        }
    };
    switch (subtype) {
    case 1:
        // collect_event compares these type strings exactly and looks up the child elements by
        // name, so a spelling changed here makes the log unplayable.
        ev->SetAttribute("type", "ecc correction");
        if (!records_fit(6, 10, 8)) return false;
        ev->SetAttribute("leb", dec(le::get16(e + 4)));
        add_records(10, 8, true, "correction");
        return true;
    case 2:
    case 3:
        ev->SetAttribute("type", subtype == 2 ? "erase failure" : "program failure");
        if (!records_fit(6, 10, 4)) return false;
        ev->SetAttribute("leb", dec(le::get16(e + 4)));
        add_records(10, 4, false, "failure");
        return true;
    case 4: {
        // The player needs the quarantine action; the stream names no part,
        // so the action quarantines no bank.
        ev->SetAttribute("type", "initialization failure");
        // Built together with the event, this action comes before any that later entities add, and
        // collect_event looks only at the first one.
        auto* action = new TiXmlElement("action");
        action->SetAttribute("type", "quarantine");
        auto* part = new TiXmlElement("part");
        // All three attributes must be present or collect_event refuses the part. It reads bank as
        // a bit mask, so 0 selects no bank.
        part->SetAttribute("pad", "0");
        part->SetAttribute("bank", "0");
        part->SetAttribute("slice", "0");
        action->LinkEndChild(part);
        ev->LinkEndChild(action);
        return true;
    }
    case 5: {
        ev->SetAttribute("type", "explicit retirement");
        if (!records_fit(22, 26, 4)) return false;
        const uint16_t leb = le::get16(e + 4);
        // 0xFFFF means that no LEB is named. The attribute is left out, and collect_event puts
        // 0xFFFF back when it finds none.
        if (leb != 0xFFFF) ev->SetAttribute("leb", dec(leb));
        const std::string tool = dax_mel_field_text(e + 6, 8), reason = dax_mel_field_text(e + 14, 8);
        if (!printable(tool) || !printable(reason)) return bad_entity("a tool or reason that is no text", code, offset);
        ev->SetAttribute("tool", tool);
        ev->SetAttribute("reason", reason);
        add_records(26, 4, false, "failure");
        return true;
    }
    case 6:
        ev->SetAttribute("type", "FPGA upset");
        // 24 bytes are the 4-byte header, the 8-byte timestamp and three 4-byte counts.
        if (size < 24) return bad_entity("shorter than its payload", code, offset);
        ev->SetAttribute("timestamp", dec(le::get64(e + 4)));
        ev->SetAttribute("SBEU_count", dec(le::get32(e + 12)));
        ev->SetAttribute("SBEU_fatal_count", dec(le::get32(e + 16)));
        ev->SetAttribute("MBEU_count", dec(le::get32(e + 20)));
        return true;
    // An unknown subtype stays in the document as an event without a type. Conversion goes on, but
    // collect_event refuses such an element.
    default: return true;
    }
}

// Fills an action element that the caller has already linked under the current event. Unknown
// subtypes leave it without attributes. collect_event reads actions only for initialization
// failures, so the ones made here do not change the records of other event types.
bool action_element(const uint8_t* e, uint32_t size, uint32_t offset, TiXmlElement* action)
{
    switch (e[0]) {
    case 1:
        if (size < 6) return bad_entity("shorter than its payload", le::get16(e), offset);
        action->SetAttribute("type", "remove");
        action->SetAttribute("leb", dec(le::get16(e + 4)));
        return true;
    case 2:
        // The bitmap has one bit per chip: 480 / 8 gives 60 bytes, which with the header and the
        // 16-bit LEB makes 66.
        if (size < 6 + DAX_MEL_CHIPS / 8) return bad_entity("shorter than its payload", le::get16(e), offset);
        action->SetAttribute("type", "retire_chips");
        action->SetAttribute("leb", dec(le::get16(e + 4)));
        for (uint32_t chip = 0; chip < DAX_MEL_CHIPS; ++chip) {
            // Chip 37 is bit 5 of word 1, which is read at offset 10.
            if (!(le::get32(e + 6 + 4 * (chip / 32)) & (1u << (chip % 32)))) continue;
            auto* part = new TiXmlElement("part");
            part->SetAttribute("chip", dec(chip));
            action->LinkEndChild(part);
        }
        return true;
    default: return true;
    }
}

// Information entities become attributes of the event they follow, not elements of their own. A
// repeated subtype replaces the earlier value, and an unknown one is accepted without a trace.
bool info_attribute(const uint8_t* e, uint32_t size, uint32_t offset, TiXmlElement* ev)
{
    static const char* const names[] = {nullptr, "erase_count", "written_bytes", "timestamp"};
    const uint8_t subtype = e[0];
    // The subtype indexes names directly, which is why slot 0 is a null placeholder and the range
    // is tested first.
    if (subtype >= 1 && subtype <= 3) {
        // 12 bytes are the header and one 64-bit value.
        if (size < 12) return bad_entity("shorter than its payload", le::get16(e), offset);
        ev->SetAttribute(names[subtype], dec(le::get64(e + 4)));
    } else if (subtype == 4) {
        // No payload is read: the presence of the entity is the value. common_values recognizes
        // just this exact text.
        ev->SetAttribute("injected", "true");
    }
    return true;
}

}  // namespace

// Checks the header, writes it as attributes, then walks the entities up to the log's own total.
// On -1 the document keeps the elements built so far, so a caller that needs the whole log must
// test the result before using it.
int ukcd_mel_parse_log(TiXmlDocument* doc, const uint8_t* log, size_t bytes)
{
    if (!log || bytes < DAX_MEL_HEADER_BYTES) {
        std::fprintf(stderr, "Truncated log header in %s.\n", "ukcd_mel_parse_log");
        return -1;
    }
    const uint32_t total = le::get32(log);
    // The total may be smaller than the buffer; it bounds the walk below, and bytes after it are
    // not read.
    if (total > bytes) {
        std::fprintf(stderr, "Log size %u beyond its buffer of %zu bytes in %s.\n", unsigned(total), bytes,
                     "ukcd_mel_parse_log");
        return -1;
    }
    const uint8_t* serial = log + DAX_MEL_SERIAL_OFFSET;
    // The terminator is looked for first because printable builds a string from the bare pointer
    // and would otherwise read on past the field.
    if (!std::memchr(serial, 0, DAX_MEL_SERIAL_BYTES) || !printable(reinterpret_cast<const char*>(serial))) {
        std::fprintf(stderr, "Unterminated or unprintable serial number in %s.\n", "ukcd_mel_parse_log");
        return -1;
    }
    // An XML declaration has to come first, so it is added only to a document that is still empty.
    if (!doc->FirstChild()) doc->LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
    const uint32_t version = le::get32(log + 20);
    auto* element = new TiXmlElement("media_event_log");
    // In a document that already has a root, the log is nested under it, which is the layout
    // dax_mel_xml_root looks for first. Only a log that becomes the root gets the split version
    // numbers.
    if (TiXmlElement* root = doc->RootElement()) {
        root->LinkEndChild(element);
    } else {
        doc->LinkEndChild(element);
        element->SetAttribute("version", dec(version));
        // The three parts come from the upper bytes: 0x03020100 gives major 3, minor 2 and micro
        // 1.
        element->SetAttribute("major", dec(version >> 24));
        element->SetAttribute("minor", dec((version >> 16) & 0xFF));
        element->SetAttribute("micro", dec((version >> 8) & 0xFF));
    }
    element->SetAttribute("version", dec(version));
    element->SetAttribute("serial", reinterpret_cast<const char*>(serial));
    element->SetAttribute("pads", dec(le::get32(log + 4)));
    element->SetAttribute("planes", dec(le::get32(log + 8)));
    element->SetAttribute("banks", dec(le::get32(log + 12)));
    element->SetAttribute("blocks", dec(le::get32(log + 16)));
    element->SetAttribute("program-time", dec(le::get32(log + 24)));

    // The latest event, to which actions and information attach. It is null until the first event,
    // and markers do not reset it.
    TiXmlElement* current = nullptr;
    uint32_t offset = DAX_MEL_HEADER_BYTES;
    while (offset < total) {
        // The loop condition keeps offset below total, so the subtraction cannot wrap, while
        // adding to offset could.
        if (total - offset < ENTITY_HEADER) {
            std::fprintf(stderr, "Truncated entity at offset %u in %s.\n", unsigned(offset), "ukcd_mel_parse_log");
            return -1;
        }
        const uint8_t* e = log + offset;
        const uint16_t code = le::get16(e);
        const uint32_t size = le::get16(e + 2);
        // A size of 0 would leave the offset where it is and loop forever; sizes 1 to 3 would step
        // into this entity's own header.
        if (size < ENTITY_HEADER) {
            std::fprintf(stderr, "Invalid entity tag 0x%x size of %u bytes in %s.\n", unsigned(code), unsigned(size),
                         "ukcd_mel_parse_log");
            return -1;
        }
        // Past this test the entity lies wholly inside the log. The functions called below rely on
        // that and compare only with size.
        if (size > total - offset) {
            std::fprintf(stderr, "Entity tag 0x%x of %u bytes runs past the log in %s.\n", unsigned(code),
                         unsigned(size), "ukcd_mel_parse_log");
            return -1;
        }
        switch (e[1]) {
        case CLASS_EVENT: {
            auto* ev = new TiXmlElement("event");
            // The event is linked before it is filled, so the document owns it and frees it even
            // when its payload is refused.
            element->LinkEndChild(ev);
            current = ev;
            if (!event_element(e, size, offset, ev)) return -1;
            break;
        }
        case CLASS_ACTION: {
            // An action describes the event before it, so a stream that starts with one is refused
            // rather than given an invented parent.
            if (!current) {
                std::fprintf(stderr, "No containing event in %s.\n", "parse_action");
                return -1;
            }
            auto* action = new TiXmlElement("action");
            current->LinkEndChild(action);
            if (!action_element(e, size, offset, action)) return -1;
            break;
        }
        case CLASS_INFO:
            if (!current) {
                std::fprintf(stderr, "No containing event in %s.\n", "parse_info");
                return -1;
            }
            if (!info_attribute(e, size, offset, current)) return -1;
            break;
        // Markers add nothing to the document; their size still moves the walk forward.
        case CLASS_MARKER: break;
        default:
            std::fprintf(stderr, "Unknown entity tag 0x%x in %s.\n", unsigned(code), "ukcd_mel_parse_log");
            return -1;
        }
        // The size is at least 4 and at most what remains, so the offset grows on each pass and
        // cannot go beyond total.
        offset += size;
    }
    return 0;
}

// Accepts an optional minus and decimal digits up to the end of the text, so "+5", " 5", "0x10"
// and "" are refused. The value is left untouched on failure. Because the result is signed, max
// must stay within INT64_MAX; the callers here pass at most UINT32_MAX.
bool dax_mel_parse_number(const char* text, int64_t min, uint64_t max, int64_t* value)
{
    if (!text || !*text) return false;
    const bool negative = *text == '-';
    const char* p = negative ? text + 1 : text;
    if (!*p) return false;
    uint64_t v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t d = uint64_t(*p - '0');
        // Tests for overflow before multiplying: after 1844674407370955161 a final digit 5 just
        // reaches UINT64_MAX and is accepted, while a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (negative) {
        // The magnitude of min is found without negating min itself, which would overflow for
        // INT64_MIN: a min of -5 gives 4 + 1 = 5. The value is built the same way, so v = 5
        // becomes -4 - 1. With a min of 0 or more even "-0" is refused.
        if (min >= 0 || v > uint64_t(-(min + 1)) + 1) return false;
        *value = v == 0 ? 0 : -int64_t(v - 1) - 1;
        return true;
    }
    if (v > max) return false;
    *value = int64_t(v);
    return true;
}

// Exists beside dax_mel_parse_number because that one's signed result cannot hold the upper half
// of the range. No sign is accepted, and the value is written only on success.
bool dax_mel_parse_u64(const char* text, uint64_t* value)
{
    if (!text || !*text) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t d = uint64_t(*p - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

TiXmlElement* dax_mel_xml_root(TiXmlDocument* doc)
{
    TiXmlElement* top = doc ? doc->FirstChildElement("media_event_log") : nullptr;
    if (!top) return nullptr;
    // A nested log wins over the element around it, so events placed directly under the outer
    // element are then not collected.
    if (TiXmlElement* inner = top->FirstChildElement("media_event_log")) return inner;
    return top;
}

namespace {

constexpr const char* PLAYBACK = "ukcd_mel_playback_events";

int line_of(const TiXmlElement* e) { return e->Row(); }

// The format must take the line as %d and then the function name as %s. The fixed result lets
// callers report and fail in one return.
int refuse(const char* format, const TiXmlElement* at)
{
    std::fprintf(stderr, format, line_of(at), PLAYBACK);
    return -EINVAL;
}

// An integer attribute within [min, max]: 1 absent, 0 read, -1 malformed.
int int_attribute(const TiXmlElement* e, const char* name, int64_t min, uint64_t max, int64_t* value)
{
    const char* text = e->Attribute(name);
    if (!text) return 1;
    // Absent and malformed stay apart so that a caller can give an absent value a default and
    // still refuse a bad one, as the retirement LEB does.
    return dax_mel_parse_number(text, min, max, value) ? 0 : -1;
}

// The two formats take different arguments: missing gets the line and the function name, invalid
// gets the offending text before them.
int chip_attribute(const TiXmlElement* e, const char* missing, const char* invalid, uint32_t* chip)
{
    int64_t v = 0;
    const char* text = e->Attribute("chip");
    if (!text) return refuse(missing, e);
    // The result is used as an index into arrays of 480 entries, so just 0 to 479 pass; "-1",
    // "480" and "abc" all get the same message.
    if (!dax_mel_parse_number(text, INT32_MIN, UINT32_MAX, &v) || v < 0 || v >= int64_t(DAX_MEL_CHIPS)) {
        std::fprintf(stderr, invalid, text, line_of(e), PLAYBACK);
        return -EINVAL;
    }
    *chip = uint32_t(v);
    return 0;
}

// The common values: a malformed one is refused rather than sent as zero.
int common_values(const TiXmlElement* ev, dax_mel_event_record* r)
{
    // An absent erase_count is sent as UINT64_MAX, which keeps it apart from a stated 0; the other
    // common values default to 0.
    r->erase_count = UINT64_MAX;
    r->written_bytes = 0;
    r->timestamp = 0;
    r->injected = 0;
    struct u64_field {
        const char* name;
        uint64_t* value;
    };
    const u64_field fields[] = {
        {"erase_count", &r->erase_count}, {"written_bytes", &r->written_bytes}, {"timestamp", &r->timestamp}};
    for (const auto& f : fields) {
        const char* text = ev->Attribute(f.name);
        if (!text) continue;
        if (!dax_mel_parse_u64(text, f.value)) {
            std::fprintf(stderr, "Malformed '%s' attribute '%s' at line %d in %s.\n", f.name, text, line_of(ev),
                         PLAYBACK);
            return -EINVAL;
        }
    }
    const char* injected = ev->Attribute("injected");
    // The comparison is exact, so "1" or "True" counts as not injected and is not an error.
    r->injected = injected && std::strcmp(injected, "true") == 0;
    return 0;
}

int leb_attribute(const TiXmlElement* ev, const char* missing, uint32_t* leb)
{
    int64_t v = 0;
    // The LEB has to fit 16 bits, as in the binary log: "65535" passes, while "65536" and "-1" are
    // malformed.
    const int rc = int_attribute(ev, "leb", 0, UINT16_MAX, &v);
    if (rc == 1) return refuse(missing, ev);
    if (rc < 0) return refuse("Malformed LEB attribute at line %d in %s.\n", ev);
    *leb = uint32_t(v);
    return 0;
}

void copy_field(char (&out)[8], const char* text)
{
    std::memset(out, 0, sizeof out);
    // A text of 8 or more characters fills the field and leaves no terminator; anything beyond the
    // eighth is cut. Readers must use the bound, as dax_mel_field_text does.
    std::strncpy(out, text, sizeof out);
}

// Appends the records for one event: one for a correction, failure, retirement or upset, one per
// selected bank for an initialization failure, and none for a resuscitation. Records may already
// have been appended by earlier events when this fails, which is why dax_mel_collect_events clears
// the list.
int collect_event(const TiXmlElement* ev, std::vector<dax_mel_event_record>* out)
{
    const char* type = ev->Attribute("type");
    if (!type) return refuse("No type attribute on Event element at line %d in %s.\n", ev);
    // The zeroed record matters: chips that the event does not list keep a count of 0 or a clear
    // bit.
    dax_mel_event_record r{};
    if (int rc = common_values(ev, &r)) return rc;
    const std::string t = type;
    if (t == "ecc correction") {
        r.op = DAX_MEL_OP_ECC;
        if (int rc = leb_attribute(ev, "Missing LEB attribute on ECC event at line %d in %s.\n", &r.leb)) return rc;
        // A chip listed twice keeps the last count; the counts are not added up.
        for (const TiXmlElement* c = ev->FirstChildElement("correction"); c; c = c->NextSiblingElement("correction")) {
            int64_t count = 0;
            // Both attributes are tested here, so the chip_attribute call below never uses its
            // empty missing message.
            if (!c->Attribute("count") || !c->Attribute("chip"))
                return refuse(
                    "ECC event correction element missing required 'count' or 'chip' tag at line %d in "
                    "%s.\n",
                    c);
            if (int_attribute(c, "count", 0, UINT32_MAX, &count) != 0)
                return refuse("Malformed 'count' in ECC event correction element at line %d in %s.\n", c);
            uint32_t chip = 0;
            if (int rc = chip_attribute(c, "", "Invalid chip '%s' in ECC event correction element at line %d in %s.\n",
                                        &chip))
                return rc;
            // The request carries 8 bits per chip: a larger count saturates
            // rather than wrapping to a small (or zero) one.
            r.u.counts[chip] = uint8_t(count > 255 ? 255 : count);
        }
    } else if (t == "erase failure" || t == "program failure") {
        const bool erase = t == "erase failure";
        r.op = erase ? DAX_MEL_OP_ERASE_FAILURE : DAX_MEL_OP_PROGRAM_FAILURE;
        if (int rc = leb_attribute(ev,
                                   erase ? "Missing LEB attribute on erase failure event at line %d in %s.\n"
                                         : "Missing LEB attribute on program failure event at line %d in %s.\n",
                                   &r.leb))
            return rc;
        for (const TiXmlElement* f = ev->FirstChildElement("failure"); f; f = f->NextSiblingElement("failure")) {
            uint32_t chip = 0;
            if (int rc =
                    chip_attribute(f,
                                   erase ? "Erase failure element missing required 'chip' tag at line %d in %s.\n"
                                         : "Program failure element missing required 'chip' tag at line %d in %s.\n",
                                   erase ? "Invalid chip '%s' in erase failure element at line %d in %s.\n"
                                         : "Invalid chip '%s' in program failure element at line %d in %s.\n",
                                   &chip))
                return rc;
            // Chip 37 sets bit 5 of word 1; listing a chip twice changes nothing.
            r.u.chip_set[chip / 32] |= 1u << (chip % 32);
        }
    } else if (t == "explicit retirement" || t == "user failure") {
        r.op = DAX_MEL_OP_RETIREMENT;
        // 0xFFFF stands for no LEB and remains when the attribute is absent, matching
        // event_element, which leaves it out for that value.
        r.leb = 0xFFFF;
        int64_t leb = 0;
        // The bounds admit signed and unsigned 32-bit spellings; the mask below then turns "-1"
        // into 0xFFFF, the same as an absent LEB.
        const int lr = int_attribute(ev, "leb", INT32_MIN, UINT32_MAX, &leb);
        if (lr < 0) return refuse("Malformed LEB attribute at line %d in %s.\n", ev);
        if (lr == 0) r.leb = uint32_t(leb) & 0xFFFFu;
        // One of the two alone keeps its text; the other is "unknown".
        const char* tool = ev->Attribute("tool");
        const char* reason = ev->Attribute("reason");
        copy_field(r.tool, tool ? tool : "unknown");
        copy_field(r.reason, reason ? reason : "unknown");
        // The zeroed record would name block 0 on every chip, so the entries are set to the "none"
        // value before the listed chips are filled in.
        for (uint16_t& peb : r.u.peb) peb = 0xFFFF;
        for (const TiXmlElement* f = ev->FirstChildElement("failure"); f; f = f->NextSiblingElement("failure")) {
            uint32_t chip = 0;
            if (int rc = chip_attribute(f, "User failure element missing required 'chip' tag at line %d in %s.\n",
                                        "Invalid chip '%s' in user failure element at line %d in %s.\n", &chip))
                return rc;
            int64_t peb = 0;
            if (int_attribute(f, "peb", INT32_MIN, UINT32_MAX, &peb) != 0)
                return refuse("User failure element missing required 'peb' tag at line %d in %s.\n", f);
            // A peb of "-1" becomes 0xFFFF here, the same as a chip that is not listed.
            r.u.peb[chip] = uint16_t(uint64_t(peb) & 0xFFFFu);
        }
    } else if (t == "resuscitation") {
        // Accepted but not replayed: no record is appended. The common values were read above, so
        // a malformed one still refuses the log.
        return 0;
    } else if (t == "initialization failure") {
        r.op = DAX_MEL_OP_INIT_FAILURE;
        const TiXmlElement* action = ev->FirstChildElement("action");
        if (!action) return refuse("Missing action in initalization error at line %d in %s.\n", ev);
        const char* at = action->Attribute("type");
        if (!at || std::strcmp(at, "quarantine") != 0)
            return refuse("Unexpected action type in initalization error at line %d in %s.\n", action);
        const TiXmlElement* part = action->FirstChildElement("part");
        if (!part) return refuse("Missing part in initalization error at line %d in %s.\n", ev);
        int64_t values[3] = {};
        const char* names[3] = {"pad", "bank", "slice"};
        for (int i = 0; i < 3; ++i) {
            if (int_attribute(part, names[i], INT32_MIN, UINT32_MAX, &values[i]) != 0) {
                std::fprintf(stderr,
                             "initialization failure part element missing required '%s' tag at line %d in %s.\n",
                             names[i], line_of(part), PLAYBACK);
                return -EINVAL;
            }
        }
        // The bank attribute is a bit mask: 5 gives one record each for banks 0 and 2, "-1" gives
        // all 32, and the 0 that event_element writes gives none.
        const uint32_t banks = uint32_t(uint64_t(values[1]));
        for (uint32_t bank = 0; bank < 32; ++bank) {
            if (!(banks & (1u << bank))) continue;
            // Each bank gets its own copy of r, so the common values read from the event go with
            // every record.
            dax_mel_event_record b = r;
            b.leb = 0;
            b.u.init = {uint32_t(uint64_t(values[0])), bank, uint32_t(uint64_t(values[2]))};
            out->push_back(b);
        }
        return 0;
    } else if (t == "FPGA upset") {
        // A fresh record is used: the upset's timestamp travels in its payload, not in the
        // record's common field.
        dax_mel_event_record u{};
        u.op = DAX_MEL_OP_UPSET;
        const char* names[4] = {"timestamp", "SBEU_count", "SBEU_fatal_count", "MBEU_count"};
        uint64_t values[4] = {};
        for (int i = 0; i < 4; ++i) {
            const char* text = ev->Attribute(names[i]);
            int64_t v = 0;
            // The timestamp keeps its 64 bits; the counts are 32-bit.
            const bool ok = i == 0 ? text && dax_mel_parse_u64(text, &values[i])
                                   : text && dax_mel_parse_number(text, INT32_MIN, UINT32_MAX, &v);
            if (!ok) {
                std::fprintf(stderr, "FPGA upset event missing required '%s' tag at line %d in %s.\n", names[i],
                             line_of(ev), PLAYBACK);
                return -EINVAL;
            }
            // Entry 0 was stored directly by dax_mel_parse_u64. The counts come through the signed
            // v, and the mask folds a negative spelling into 32 bits: "-1" becomes 4294967295.
            if (i) values[i] = uint64_t(v) & 0xFFFFFFFFu;
        }
        u.u.upset = {values[0], uint32_t(values[1]), uint32_t(values[2]), uint32_t(values[3])};
        out->push_back(u);
        return 0;
    } else {
        // One unknown type refuses the whole log, so a playback does not silently leave an event
        // out.
        std::fprintf(stderr, "Unknown Event type '%s' at line %d in %s.\n", type, line_of(ev), PLAYBACK);
        return -EINVAL;
    }
    // Reached by the branches that fill r as a single record; the others have pushed their own
    // records or none and returned.
    out->push_back(r);
    return 0;
}

}  // namespace

int dax_mel_collect_events(const TiXmlElement* log, std::vector<dax_mel_event_record>* out)
{
    // The list is emptied at the start and again on failure, so the caller sees a complete list or
    // an empty one. A null log succeeds with no events.
    out->clear();
    if (!log) return 0;
    for (const TiXmlElement* ev = log->FirstChildElement("event"); ev; ev = ev->NextSiblingElement("event"))
        if (int rc = collect_event(ev, out)) {
            out->clear();
            return rc;
        }
    return 0;
}

std::string dax_mel_print(const TiXmlDocument& doc, bool pretty)
{
    // The printer's own defaults give the indented form; for one line both the indent and the line
    // break have to be emptied. The text is returned as a copy because Str() points into the local
    // printer.
    TiXmlPrinter printer;
    if (!pretty) {
        printer.SetIndent("");
        printer.SetLineBreak("");
    }
    doc.Accept(&printer);
    return printer.Str();
}
