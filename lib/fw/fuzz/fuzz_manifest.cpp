// The manifest reader on arbitrary text: every line shape, any length.
#include "lib/fw/dax_qwa.h"

#include <iniparser/iniparser.h>

#include <cstddef>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The initializer runs once per process, not once per input.
    static bool once = [] {
        dax_ini_set_quiet(true);
        return true;
    }();
    (void)once;
    dictionary* d = dax_ini_load_buffer(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    if (d) {
        // Fetches each section's name, so that the loaded dictionary is read as well as built.
        for (int i = 0; i < iniparser_getnsec(d); ++i) (void)iniparser_getsecname(d, i);
        dictionary_del(d);
    }
    dax_fw_version v;
    if (size) {
        // The input has no terminating zero, so a string supplies one.
        std::string text(reinterpret_cast<const char*>(data), size);
        (void)dax_fw_version_parse(text.c_str(), &v);
    }
    return 0;
}
