// The LEB backup image (see dax_leb_backup.h).
#include "lib/fw/dax_leb_backup.h"

#include "lib/core/dax_ops.h"
#include "lib/core/dax_tvx.h"
#include "lib/fw/dax_nor_flash.h"
#include "lib/fw/dax_prog.h"
#include "talvex/ioctl_history.h"
#include "talvex/ioctl_media.h"
#include "talvex/ioctl_mid.h"
#include "talvex/ioctl_records.h"
#include "talvex/le_bytes.h"

#include <tinyxml.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

using dax::tvx_handle;

namespace {

std::string print_compact(const TiXmlDocument& doc)
{
    TiXmlPrinter printer;
    printer.SetIndent("");
    printer.SetLineBreak("");
    doc.Accept(&printer);
    return printer.Str();
}

bool parse(const std::string& text, TiXmlDocument* doc)
{
    doc->Parse(text.c_str());
    return !doc->Error();
}

// Every "media_event_log" element of the document, wherever it is nested.
void logs_of(TiXmlNode* node, std::vector<TiXmlElement*>* out)
{
    for (TiXmlElement* e = node->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (std::strcmp(e->Value(), "media_event_log") == 0)
            out->push_back(e);
        else
            logs_of(e, out);
    }
}

void remove_children(TiXmlElement* parent, const char* name)
{
    for (TiXmlElement* c = parent->FirstChildElement(name); c;) {
        TiXmlElement* next = c->NextSiblingElement(name);
        parent->RemoveChild(c);
        c = next;
    }
}

bool chip_child(const TiXmlElement* c)
{
    return std::strcmp(c->Value(), "failure") == 0 || std::strcmp(c->Value(), "correction") == 0;
}

// A chip attribute numbers a pad within an LEB: (bank x planes + plane) x
// pads per bank + pad. A log's "pads" attribute gives the stride; a log
// without one is taken as numbering pads alone (stride 0).
uint32_t log_pads(const TiXmlElement* log)
{
    int pads = 0;
    return log->QueryIntAttribute("pads", &pads) == TIXML_SUCCESS && pads > 0 && pads <= 32 ? uint32_t(pads) : 0;
}

// Calls `rewrite(slot, pad)` for every "failure" or "correction" child of
// `event` with a chip of the pad index space; it gives the new chip, or -1 to
// remove the child. True when a child with a chip was kept.
template <typename F>
bool rewrite_chips(TiXmlElement* event, uint32_t stride, F rewrite)
{
    bool kept = false;
    for (TiXmlElement* c = event->FirstChildElement(); c;) {
        TiXmlElement* after = c->NextSiblingElement();
        int chip = 0;
        if (chip_child(c) && c->QueryIntAttribute("chip", &chip) == TIXML_SUCCESS && chip >= 0 && chip <= 0xFFFF) {
            const uint32_t slot = stride ? uint32_t(chip) / stride : 0;
            const uint32_t pad = stride ? uint32_t(chip) % stride : uint32_t(chip);
            const int64_t now = rewrite(slot, pad);
            if (now < 0) {
                event->RemoveChild(c);
            } else {
                c->SetAttribute("chip", int(now));
                kept = true;
            }
        }
        c = after;
    }
    return kept;
}

// The pads of a split card form groups of four that alternate between the
// controllers (even groups to controller 0), so each gets four of every
// module of eight: pad p of the whole is pad (p mod 4) + (p div 8) x 4 of
// controller (p div 4) mod 2. Pads past the controllers' share (the parity
// pad of a 25-pad bank) belong to neither.
int64_t merged_pad(uint32_t pad, uint32_t vc) { return pad % 4 + pad / 4 * 8 + 4 * vc; }

struct open_guard {
    tvx_handle* h;
    bool opened = false;
    explicit open_guard(tvx_handle* h) : h(h) {}
    ~open_guard()
    {
        if (opened) h->close(nullptr);
    }
};

dax_error_code require_detached(tvx_handle* d, dax_error_record* err, dax_error_code not_detached)
{
    if (dax_error_code code = d->require_attribute(DAX_ATTR_TVX_STATE, err)) return code;
    uint64_t state = 99;
    d->get_u64_value(DAX_ATTR_TVX_STATE, &state);
    if (state == dax::TVX_STATE_DETACHED) return 0;
    if (not_detached == DAX_ERR_RELATED_DEVICE_STATE) return dax_set_errorf(not_detached, err, d->device_path());
    return dax_set_error(not_detached, err);
}

// What one device contributes: its history, erase counts and log (with actions).
dax_error_code read_device(tvx_handle* d, dax_leb_payload* p, dax_error_record* err)
{
    p->history.assign(DAX_LEB_HISTORY_BYTES, 0);
    if (dax_history_read(p->history.data(), d) != 0)
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The history record could not be read.");
    if (dax_error_code code = dax_leb_backup_collect_erase_counts(d, &p->counts, err)) return code;
    if (err) *err = dax_error_record{};
    return dax_mel_xml_from_device(d, &p->xml, err);
}

}  // namespace

// ---- history, erase counts, log ----

int dax_history_read(uint8_t* buffer, tvx_handle* device)
{
    if (!device || !device->device()) return 1;
    // Little-endian hosts need no conversion of the usage and temperature entries.
    return dax_ioctl_request(device->device()->handle, VARKEL_IOCTL_READ_HISTORY, buffer) < 0 ? -1 : 0;
}

int dax_history_write(const uint8_t* record, tvx_handle* device)
{
    if (!device || !device->device()) return 1;
    std::vector<uint8_t> copy(record, record + DAX_LEB_HISTORY_BYTES);
    return dax_ioctl_request(device->device()->handle, VARKEL_IOCTL_WRITE_HISTORY, copy.data()) < 0 ? -1 : 0;
}

dax_error_code dax_leb_backup_collect_erase_counts(tvx_handle* d, std::vector<uint32_t>* counts, dax_error_record* err)
{
    counts->clear();
    uint32_t n = 0;
    if (d->require_attribute(DAX_ATTR_TOTAL_LEB_COUNT, err) != 0 || !d->get_u32_value(DAX_ATTR_TOTAL_LEB_COUNT, &n))
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The LEB count could not be read.");
    if (n > DAX_LEB_MAX_LEBS)
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The device has too many LEBs for a backup.");
    counts->assign(n, DAX_LEB_NO_COUNT);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t count = 0;
        uint8_t bad = 1;
        if (d->set_u32_attribute(DAX_ATTR_SELECTED_LEB, i, nullptr) != 0) continue;
        if (d->require_attribute(DAX_ATTR_SELECTED_LEB_ERASE_COUNT, nullptr) != 0 ||
            !d->get_u32_value(DAX_ATTR_SELECTED_LEB_ERASE_COUNT, &count))
            continue;
        if (d->require_attribute(DAX_ATTR_SELECTED_LEB_BAD, nullptr) != 0 ||
            !d->get_u8_value(DAX_ATTR_SELECTED_LEB_BAD, &bad))
            continue;
        if (!bad) (*counts)[i] = count;
    }
    return 0;
}

dax_error_code dax_leb_backup_restore_erase_counts(tvx_handle* d, const std::vector<uint32_t>& counts,
                                                   dax_error_record* err)
{
    if (!d->device()) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    uint32_t n = 0;
    if (d->require_attribute(DAX_ATTR_TOTAL_LEB_COUNT, err) != 0 || !d->get_u32_value(DAX_ATTR_TOTAL_LEB_COUNT, &n) ||
        n != counts.size())
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The LEB count differs from the backup's.");
    for (uint32_t i = 0; i < n; ++i) {
        if (counts[i] == DAX_LEB_NO_COUNT) continue;
        varkel_ioctl_set_erase_counts r{0, uint16_t(i), uint16_t(i), counts[i], 0};
        if (dax_ioctl_request(d->device()->handle, VARKEL_IOCTL_SET_ERASE_COUNTS, &r) < 0)
            return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "An erase count was refused.");
    }
    return 0;
}

dax_error_code dax_mel_xml_from_device(tvx_handle* d, std::string* xml, dax_error_record* err)
{
    dax::tvx_mel_handle* log = nullptr;
    if (dax::tvx_mel_handle::create(&log, nullptr) != 0 || !log)
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "No media event log handle.");
    std::unique_ptr<dax::tvx_mel_handle> hold(log);
    const char* text = nullptr;
    log->set_u8_attribute(DAX_ATTR_TVX_MEL_PRETTY_PRINT, 1, nullptr);
    if (log->read_from_tvx(d, nullptr) != 0 || log->write_to_xml(&text, nullptr) != 0 || !text)
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The media event log could not be read.");
    *xml = text;
    return 0;
}

dax_error_code dax_mel_xml_to_device(tvx_handle* d, const std::string& xml, dax_error_record* err)
{
    dax::tvx_mel_handle* log = nullptr;
    if (dax::tvx_mel_handle::create(&log, err) != 0 || !log) return err ? err->code : DAX_ERR_OUT_OF_MEMORY;
    std::unique_ptr<dax::tvx_mel_handle> hold(log);
    if (dax_error_code code = log->read_from_xml(xml.c_str())) return dax_set_error(code, err);
    return log->write_to_tvx(d, err);
}

int dax_mel_xml_strip_actions(const std::string& in, std::string* out)
{
    TiXmlDocument doc;
    if (!parse(in, &doc)) return -1;
    std::vector<TiXmlElement*> logs;
    logs_of(&doc, &logs);
    for (TiXmlElement* log : logs)
        for (TiXmlElement* ev = log->FirstChildElement("event"); ev; ev = ev->NextSiblingElement("event"))
            remove_children(ev, "action");
    *out = print_compact(doc);
    return 0;
}

int dax_mel_xml_split(const std::string& in, uint32_t vc, uint32_t pads, std::string* out)
{
    TiXmlDocument doc;
    if (!parse(in, &doc)) return -1;
    std::vector<TiXmlElement*> logs;
    logs_of(&doc, &logs);
    for (TiXmlElement* log : logs) {
        if (vc != 0) {
            const char* serial = log->Attribute("serial");
            char text[256];
            std::snprintf(text, sizeof text, "%sP%d", serial ? serial : "", int(vc));
            log->SetAttribute("serial", text);
        }
        // The controller's own count: half of an odd count is not what it
        // drives (12 of a 25-pad card's pads, 12 of a 30-pad card's). Only
        // that share is taken from the device: a controller of another count
        // does not divide this log's pads, and the halved count lets the
        // playback's check refuse it rather than retire pads by a wrong map.
        const uint32_t whole = log_pads(log);
        const uint32_t half = pads && pads == whole / 8 * 4 ? pads : whole / 2;
        if (whole) log->SetAttribute("pads", int(half));
        for (TiXmlElement* ev = log->FirstChildElement("event"); ev;) {
            TiXmlElement* next = ev->NextSiblingElement("event");
            remove_children(ev, "action");
            const bool kept = rewrite_chips(ev, whole, [&](uint32_t slot, uint32_t pad) -> int64_t {
                if (pad / 4 % 2 != vc) return -1;
                const uint32_t own = pad % 4 + pad / 8 * 4;
                if (!whole) return own;
                return own < half ? int64_t(slot) * half + own : -1;
            });
            if (!kept) log->RemoveChild(ev);
            ev = next;
        }
    }
    *out = print_compact(doc);
    return 0;
}

int dax_mel_xml_merge(const std::string& first, const std::string& related, std::string* out)
{
    TiXmlDocument a, b;
    if (!parse(first, &a) || !parse(related, &b)) return -1;
    std::vector<TiXmlElement*> a_logs, b_logs;
    logs_of(&a, &a_logs);
    logs_of(&b, &b_logs);
    // Both controllers drive the same count; the merged log counts the pads
    // they drove together. A card may hold more (the parity pad of a 25-pad
    // bank that neither drove): the restore fits the log to the card.
    const uint32_t half = a_logs.empty() ? 0 : log_pads(a_logs.front());
    for (TiXmlElement* log : b_logs)
        if (log_pads(log) != half) return -2;
    for (TiXmlElement* log : a_logs) {
        if (log_pads(log) != half) return -2;
        if (half) log->SetAttribute("pads", int(half * 2));
        for (TiXmlElement* ev = log->FirstChildElement("event"); ev; ev = ev->NextSiblingElement("event")) {
            rewrite_chips(ev, half,
                          [&](uint32_t slot, uint32_t pad) { return int64_t(slot) * half * 2 + merged_pad(pad, 0); });
            remove_children(ev, "action");
        }
    }
    for (TiXmlElement* log : b_logs)
        for (TiXmlElement* ev = log->FirstChildElement("event"); ev; ev = ev->NextSiblingElement("event")) {
            rewrite_chips(ev, half,
                          [&](uint32_t slot, uint32_t pad) { return int64_t(slot) * half * 2 + merged_pad(pad, 1); });
            remove_children(ev, "action");
            for (TiXmlElement* target : a_logs) target->InsertEndChild(*ev);
        }
    *out = print_compact(a);
    return 0;
}

int dax_mel_xml_fit_pads(const std::string& in, uint32_t pads, std::string* out)
{
    TiXmlDocument doc;
    if (!parse(in, &doc)) return -1;
    std::vector<TiXmlElement*> logs;
    logs_of(&doc, &logs);
    for (TiXmlElement* log : logs) {
        const uint32_t had = log_pads(log);
        // Only the count a merge of this card's controllers gives (four of
        // every whole module of eight from each) is fitted; any other
        // difference is left for the compatibility check to name.
        if (!had || had == pads || had != pads / 8 * 8) continue;
        log->SetAttribute("pads", int(pads));
        for (TiXmlElement* ev = log->FirstChildElement("event"); ev; ev = ev->NextSiblingElement("event"))
            rewrite_chips(ev, had, [&](uint32_t slot, uint32_t pad) { return int64_t(slot) * pads + pad; });
    }
    *out = print_compact(doc);
    return 0;
}

std::string dax_mel_xml_difference(const std::string& backup, const std::string& own)
{
    TiXmlDocument a, b;
    if (!parse(backup, &a) || !parse(own, &b)) return "";
    std::vector<TiXmlElement*> a_logs, b_logs;
    logs_of(&a, &a_logs);
    logs_of(&b, &b_logs);
    if (a_logs.empty() || b_logs.empty()) return "";
    for (const char* name : {"pads", "planes", "banks", "blocks"}) {
        const char* x = a_logs.front()->Attribute(name);
        const char* y = b_logs.front()->Attribute(name);
        if (x && y && std::strcmp(x, y) != 0) return std::string("counts ") + x + " " + name + ", the card " + y;
    }
    return "";
}

std::string dax_mel_xml_serial(const std::string& xml)
{
    TiXmlDocument doc;
    if (!parse(xml, &doc)) return "";
    std::vector<TiXmlElement*> logs;
    logs_of(&doc, &logs);
    const char* s = logs.empty() ? nullptr : logs.front()->Attribute("serial");
    return s ? s : "";
}

int dax_history_merge(const uint8_t* a, const uint8_t* b, uint8_t* out)
{
    if (le::get32(a) != le::get32(b) ||
        le::get32(a + DAX_LEB_HISTORY_END_MARKER) != le::get32(b + DAX_LEB_HISTORY_END_MARKER))
        return -1;
    const uint8_t* base = le::get64(b + 28) > le::get64(a + 28) ? b : a;
    std::memmove(out, base, DAX_LEB_HISTORY_BYTES);
    // Counts of the two controllers add up; the sums wrap as the counters do.
    for (uint32_t off : dax_history_counter_offsets) le::put64(out + off, le::get64(a + off) + le::get64(b + off));
    return 0;
}

int dax_leb_backup_merge_erase_counts(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                                      std::vector<uint32_t>* out)
{
    if (a.size() != b.size()) return -1;
    out->resize(a.size());
    for (size_t i = 0; i < a.size(); ++i) (*out)[i] = std::max(a[i], b[i]);
    return 0;
}

// ---- payload, compression ----

std::vector<uint8_t> dax_leb_backup_pack_payload(const dax_leb_payload& p)
{
    std::vector<uint8_t> out(DAX_LEB_HISTORY_BYTES + 4 + 4 * p.counts.size() + p.xml.size() + 1, 0);
    std::memcpy(out.data(), p.history.data(), std::min<size_t>(p.history.size(), DAX_LEB_HISTORY_BYTES));
    le::put32(out.data() + DAX_LEB_HISTORY_BYTES, uint32_t(p.counts.size()));
    uint8_t* c = out.data() + DAX_LEB_HISTORY_BYTES + 4;
    for (uint32_t v : p.counts) le::put32(c, v), c += 4;
    std::memcpy(c, p.xml.data(), p.xml.size());
    return out;
}

int dax_leb_backup_unpack_payload(const uint8_t* data, uint32_t length, dax_leb_payload* out)
{
    if (length < DAX_LEB_HISTORY_BYTES + 4) return -1;
    const uint32_t n = le::get32(data + DAX_LEB_HISTORY_BYTES);
    if (n > DAX_LEB_MAX_LEBS) return -1;
    const uint64_t text_at = uint64_t(DAX_LEB_HISTORY_BYTES) + 4 + 4ull * n;
    if (text_at >= length) return -1;
    const void* nul = std::memchr(data + text_at, 0, length - text_at);
    if (!nul) return -1;
    out->history.assign(data, data + DAX_LEB_HISTORY_BYTES);
    out->counts.resize(n);
    for (uint32_t i = 0; i < n; ++i) out->counts[i] = le::get32(data + DAX_LEB_HISTORY_BYTES + 4 + 4 * i);
    out->xml.assign(reinterpret_cast<const char*>(data + text_at));
    return 0;
}

int dax_leb_backup_deflate(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t* capacity)
{
    if (*capacity < length) return 22;
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 22;
    z.next_in = const_cast<uint8_t*>(in);
    z.avail_in = length;
    z.next_out = out;
    z.avail_out = *capacity;
    int r;
    do r = deflate(&z, Z_FINISH);
    while (r == Z_OK);
    const uLong produced = z.total_out;
    deflateEnd(&z);
    if (r != Z_STREAM_END) return 22;
    *capacity = uint32_t(produced);
    return 0;
}

int dax_leb_backup_inflate(const uint8_t* image, uint8_t* out, uint32_t* capacity)
{
    z_stream z{};
    if (inflateInit2(&z, 15) != Z_OK) return 22;
    z.next_in = const_cast<uint8_t*>(image);
    z.avail_in = DAX_LEB_BACKUP_BYTES;
    z.next_out = out;
    z.avail_out = *capacity;
    int r;
    do r = inflate(&z, Z_NO_FLUSH);
    while (r == Z_OK && z.avail_out > 0);
    const uLong produced = z.total_out;
    inflateEnd(&z);
    if (r != Z_STREAM_END) return 22;
    *capacity = uint32_t(produced);
    return 0;
}

dax_error_code dax_leb_backup_pack(const dax_leb_payload& p, uint8_t* image, dax_error_record* err)
{
    const std::vector<uint8_t> payload = dax_leb_backup_pack_payload(p);
    // Room for what deflate may need beyond the region, to tell "too large" from a failure.
    uint32_t capacity = uint32_t(std::max<size_t>(payload.size(), DAX_LEB_BACKUP_BYTES)) + 1024;
    std::vector<uint8_t> out(capacity, 0);
    if (dax_leb_backup_deflate(payload.data(), uint32_t(payload.size()), out.data(), &capacity) != 0) {
        // A payload that does not shrink needs more room than its own length.
        if (payload.size() > DAX_LEB_BACKUP_BYTES)
            return dax_set_error(DAX_ERR_VIRTUAL_CONTROLLER_CARD_UNSUITABLE, err);
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The LEB backup could not be compressed.");
    }
    if (capacity > DAX_LEB_BACKUP_BYTES) return dax_set_error(DAX_ERR_VIRTUAL_CONTROLLER_CARD_UNSUITABLE, err);
    std::memset(image, 0, DAX_LEB_BACKUP_BYTES);
    std::memcpy(image, out.data(), capacity);
    return 0;
}

// ---- save and restore ----

dax_error_code dax_leb_backup_save(tvx_handle* device, dax_error_record* err, uint8_t* image)
{
    if (err) *err = dax_error_record{};
    if (!device) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    open_guard g(device);
    if (device->open(nullptr) != 0) return dax_set_error(DAX_ERR_DEVICE_COMMUNICATION, err);
    g.opened = true;
    if (dax_error_code code = require_detached(device, err, DAX_ERR_INVALID_DEVICE_STATE)) return code;
    dax_leb_payload p;
    if (dax_error_code code = read_device(device, &p, err)) return code;
    std::string compact;
    if (dax_mel_xml_strip_actions(p.xml, &compact) != 0)
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The media event log does not parse.");
    p.xml = compact;
    return dax_leb_backup_pack(p, image, err);
}

dax_error_code dax_leb_backup_save_pair(tvx_handle* first, tvx_handle* related, dax_error_record* err, uint8_t* image)
{
    if (err) *err = dax_error_record{};
    if (!first || !related) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    open_guard ga(first), gb(related);
    if (first->open(nullptr) != 0) return dax_set_error(DAX_ERR_DEVICE_COMMUNICATION, err);
    ga.opened = true;
    if (related->open(nullptr) != 0) return dax_set_error(DAX_ERR_DEVICE_COMMUNICATION, err);
    gb.opened = true;
    if (dax_error_code code = require_detached(first, err, DAX_ERR_INVALID_DEVICE_STATE)) return code;
    if (dax_error_code code = require_detached(related, err, DAX_ERR_RELATED_DEVICE_STATE)) return code;
    dax_leb_payload a, b, m;
    if (dax_error_code code = read_device(first, &a, err)) return code;
    if (dax_error_code code = read_device(related, &b, err)) return code;
    m.history.assign(DAX_LEB_HISTORY_BYTES, 0);
    if (dax_history_merge(a.history.data(), b.history.data(), m.history.data()) != 0)
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The history records of the two controllers differ.");
    if (dax_leb_backup_merge_erase_counts(a.counts, b.counts, &m.counts) != 0)
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The two controllers' LEB counts differ.");
    switch (dax_mel_xml_merge(a.xml, b.xml, &m.xml)) {
    case 0: break;
    case -2: return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The two controllers' logs count different pads.");
    default: return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    }
    return dax_leb_backup_pack(m, image, err);
}

dax_error_code dax_leb_backup_restore(tvx_handle* device, dax_error_record* err, const uint8_t* image, bool convert,
                                      uint32_t vc)
{
    if (err) *err = dax_error_record{};
    if (!device) return dax_set_error(DAX_ERR_INVALID_HANDLE, err);
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[DAX_LEB_INFLATE_BYTES]);
    if (!raw) return dax_set_error(DAX_ERR_OUT_OF_MEMORY, err);
    uint32_t length = DAX_LEB_INFLATE_BYTES;
    dax_leb_payload p;
    // A damaged, erased or truncated image is refused before anything is written.
    if (dax_leb_backup_inflate(image, raw.get(), &length) != 0 ||
        dax_leb_backup_unpack_payload(raw.get(), length, &p) != 0)
        return dax_set_error(DAX_ERR_VIRTUAL_CONTROLLER_CHANGE_FAILED, err);
    raw.reset();
    open_guard g(device);
    if (device->open(nullptr) != 0) return dax_set_error(DAX_ERR_DEVICE_COMMUNICATION, err);
    g.opened = true;
    // The log is fitted to the pads this device drives: one controller's
    // share after a split; after a merge the card's own count, which may
    // hold a pad that neither controller drove.
    varkel_ioctl_channel_info channel{};
    if (dax_ioctl_request(device->device()->handle, VARKEL_IOCTL_GET_CHANNEL_INFO, &channel) < 0)
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The device's geometry could not be read.");
    const uint32_t pads = varkel_channel_geometry_of(channel).total_pads;
    std::string xml;
    if ((convert ? dax_mel_xml_split(p.xml, vc, pads, &xml) : dax_mel_xml_fit_pads(p.xml, pads, &xml)) != 0)
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The media event log does not parse.");
    // The image must be this card's before its records go in: its log names
    // the board serial that the device's own log carries (with the
    // controller's suffix after a split).
    std::string own;
    if (dax_mel_xml_from_device(device, &own, nullptr) != 0)
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The device's identity could not be read.");
    if (dax_mel_xml_serial(xml) != dax_mel_xml_serial(own) || dax_mel_xml_serial(own).empty())
        return dax_set_errorf(DAX_ERR_INTERNAL_FAILURE, err, "The LEB backup belongs to another card.");
    if (convert)
        for (uint32_t off : dax_history_counter_offsets)
            le::put64(p.history.data() + off, le::get64(p.history.data() + off) >> 1);
    if (dax_history_write(p.history.data(), device) != 0)
        return dax_set_error(DAX_ERR_VIRTUAL_CONTROLLER_CHANGE_FAILED, err);
    if (dax_error_code code = dax_leb_backup_restore_erase_counts(device, p.counts, err)) return code;
    const dax_error_code code = dax_mel_xml_to_device(device, xml, err);
    if (code == DAX_ERR_MEL_INCOMPATIBLE && err) {
        // Name what differs, so that the format's error says why.
        const std::string why = dax_mel_xml_difference(xml, own);
        if (!why.empty()) {
            const size_t used = std::strlen(err->message);
            std::snprintf(err->message + used, sizeof err->message - used,
                          " The card's LEB backup (from its last split or merge) %s.", why.c_str());
        }
    }
    return code;
}

// ---- NOR and the configuration request ----

int dax_leb_backup_write_nor(dax_register_context* c, const uint8_t* image, const dax_nor_progress* progress)
{
    dax_fw_trace(image);
    dax_nor_window_on(c);
    const int r = dax_nor_program_verify_region(c, DAX_NOR_REGION_LEB_BACKUP, image, DAX_LEB_BACKUP_BYTES,
                                                DAX_NOR_LEB_BACKUP, progress);
    dax_prog_write(c, DAX_PROG_NOR_ADDRESS, 0);
    dax_prog_write(c, DAX_PROG_NOR_CONTROL, 0);
    return r;
}

int dax_leb_backup_read_nor(dax_register_context* c, uint8_t* out)
{
    // Read piece by piece, and only up to the end of the zlib stream: what
    // follows it is the format's zero padding (every NOR word costs a dozen
    // register requests). A region that holds no whole stream is read whole.
    constexpr uint32_t kPiece = 2048;
    std::vector<uint16_t> words(kPiece / 2);
    std::vector<uint8_t> scratch(64 * 1024);
    std::memset(out, 0, DAX_LEB_BACKUP_BYTES);
    z_stream z{};
    const bool initialised = inflateInit2(&z, 15) == Z_OK;
    bool ended = false, inflating = initialised;
    dax_nor_window_on(c);
    for (uint32_t at = 0; at < DAX_LEB_BACKUP_BYTES && !ended; at += kPiece) {
        if (dax_nor_read(c, DAX_NOR_LEB_BACKUP + at, kPiece, words.data(), uint32_t(words.size())) < 0) {
            // A failed read leaves bytes that do not inflate; the restore refuses them.
            std::memset(out, 0xFF, DAX_LEB_BACKUP_BYTES);
            break;
        }
        for (uint32_t i = 0; i < kPiece / 2; ++i) {
            out[at + 2 * i] = uint8_t(words[i]);
            out[at + 2 * i + 1] = uint8_t(words[i] >> 8);
        }
        if (!inflating) continue;
        z.next_in = out + at;
        z.avail_in = kPiece;
        int r = Z_OK;
        while (r == Z_OK && z.avail_in > 0) {
            z.next_out = scratch.data();
            z.avail_out = uInt(scratch.size());
            r = inflate(&z, Z_NO_FLUSH);
        }
        if (r == Z_STREAM_END)
            ended = true;
        else if (r != Z_OK && r != Z_BUF_ERROR)
            inflating = false;  // damaged: read the rest as it is
    }
    if (initialised) inflateEnd(&z);
    dax_nor_idle(c);
    return 0;
}

int dax_vc_configure(dax::handle_identity* device, bool several)
{
    tvx_handle* d = tvx_handle::downcast(device);
    if (!d || !d->is_open(nullptr) || !d->device()) return 1;
    auto mid = std::make_unique<varkel_ioctl_mid>();
    std::memset(mid.get(), 0, sizeof *mid);
    mid->vc_selector = several ? VARKEL_MID_VC_MULTIPLE : 1;
    mid->vc_argument = 2;
    const int r = dax_ioctl_request(d->device()->handle, VARKEL_IOCTL_READ_MID, mid.get());
    return r < 0 ? -(errno ? errno : EIO) : 0;
}
