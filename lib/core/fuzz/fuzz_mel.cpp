// libFuzzer target: the media event log's two readers of outside input. The
// first byte chooses the binary stream (then, when it converts, the printed
// document is read back by the player) or an XML document for the player.
// Run it with -close_fd_mask=2: the readers' diagnostics would drown the
// fuzzer's own output.
#include "lib/core/dax_mel.h"

#include <tinyxml.h>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::vector<dax_mel_event_record> events;
    if (data[0] & 1) {
        // An exact copy: a read past the stream's end is a read past this buffer.
        std::vector<uint8_t> log(data + 1, data + size);
        TiXmlDocument doc;
        if (ukcd_mel_parse_log(&doc, log.data(), log.size()) == 0) {
            TiXmlDocument back;
            back.Parse(dax_mel_print(doc, data[0] & 2).c_str());
            if (back.Error()) std::abort();  // what the writer prints must read back
            dax_mel_collect_events(dax_mel_xml_root(&back), &events);
        }
    } else {
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        if (!doc.Error()) dax_mel_collect_events(dax_mel_xml_root(&doc), &events);
    }
    for (const dax_mel_event_record& e : events)
        if (e.op < DAX_MEL_OP_ECC || e.op > DAX_MEL_OP_UPSET) std::abort();
    return 0;
}
