// The media event log on the library's side: fetching a card's binary log,
// reading its stream (outside input: every count and size is checked against
// the buffer), writing it as an XML document (TinyXML), checking that an XML
// log fits a card, and playing an XML log back into a card's driver.
// Diagnostics go to the standard error stream.
#pragma once
#include "lib/core/dax_ioctl.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TiXmlDocument;
class TiXmlElement;

enum : uint32_t {
    DAX_MEL_HEADER_BYTES = 165,
    DAX_MEL_SERIAL_OFFSET = 28,
    DAX_MEL_SERIAL_BYTES = 129,
    DAX_MEL_LOG_VERSION = 3,
    DAX_MEL_CHIPS = 480,
    DAX_MEL_CHIP_WORDS = DAX_MEL_CHIPS / 32,
};

// The add-event request's record (VARKEL_IOCTL_ADD_MEL_EVENT) as the library fills it.
enum : uint32_t {
    DAX_MEL_OP_ECC = 1,
    DAX_MEL_OP_ERASE_FAILURE = 2,
    DAX_MEL_OP_PROGRAM_FAILURE = 3,
    DAX_MEL_OP_INIT_FAILURE = 4,
    DAX_MEL_OP_RETIREMENT = 5,
    DAX_MEL_OP_UPSET = 6,
};
struct dax_mel_event_record {
    uint32_t leb;  // 0
    uint32_t op;  // 4
    union {
        uint8_t counts[DAX_MEL_CHIPS];  // op 1: per chip
        uint32_t chip_set[DAX_MEL_CHIP_WORDS];  // ops 2, 3
        struct {
            uint32_t pad, bank, slice;
        } init;  // op 4
        uint16_t peb[DAX_MEL_CHIPS];  // op 5: 0xFFFF none
        struct {
            uint64_t timestamp;
            uint32_t sbeu, sbeu_fatal, mbeu;
        } upset;  // op 6
    } u;  // 8
    uint64_t erase_count;  // 968
    uint64_t written_bytes;  // 976
    uint64_t timestamp;  // 984
    char tool[8];  // 992
    char reason[8];  // 1000
    uint8_t injected;  // 1008
    uint8_t unused[7];
};
static_assert(offsetof(dax_mel_event_record, u) == 8);
static_assert(offsetof(dax_mel_event_record, erase_count) == 968);
static_assert(offsetof(dax_mel_event_record, tool) == 992);
static_assert(offsetof(dax_mel_event_record, injected) == 1008);
static_assert(sizeof(dax_mel_event_record) == 1016);

// The card's log: a heap buffer (free with free) holding the header and the
// entities, its size in `size` when given; null with errno on failure.
uint8_t* ukcd_mel_get_log(dax_os_handle handle, uint32_t* size = nullptr);
// Converts a log of `bytes` bytes into `doc`. 0 when the whole log was
// converted; -1 when it stopped at a bad header or entity (the document keeps
// what was built).
int ukcd_mel_parse_log(TiXmlDocument* doc, const uint8_t* log, size_t bytes);
// 0 when the XML log may be replayed onto the card; else a negative errno.
int ukcd_mel_compatability_check(dax_os_handle handle, const TiXmlElement* root);
// The "media_event_log" element nested in a top-level one, else the top-level
// one, else null.
TiXmlElement* dax_mel_xml_root(TiXmlDocument* doc);

// Every event of the log element as add-event requests, checked whole before
// anything is sent: 0, or -22 after one message naming the bad element.
int dax_mel_collect_events(const TiXmlElement* log, std::vector<dax_mel_event_record>* out);
// Sends the collected requests; 0, or the first failing request's result
// (the requests before it stay sent).
int dax_mel_send_events(dax_os_handle handle, const std::vector<dax_mel_event_record>& events);
// Both, one event after the other: 0, -22 or a request's result.
int ukcd_mel_playback_events(dax_os_handle handle, const TiXmlElement* log);

// The format's small readers, shared by both halves: a text field of at most
// `n` bytes; decimal text only, within [min, max]; unsigned 64-bit decimal text.
std::string dax_mel_field_text(const uint8_t* p, size_t n);
bool dax_mel_parse_number(const char* text, int64_t min, uint64_t max, int64_t* value);
bool dax_mel_parse_u64(const char* text, uint64_t* value);

// The document printed: indented with line breaks, or all on one line.
std::string dax_mel_print(const TiXmlDocument& doc, bool pretty);
