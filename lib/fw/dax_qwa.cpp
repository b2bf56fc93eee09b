/*
 * Opens a firmware archive, finds the image meant for a part number and brings it into memory with
 * its version. dax_qwa_open reads INFO through the zip helpers and turns it into the manifest;
 * selection then maps part number and image type to a section and a row of keys, and loading reads
 * the member named there. Strings handed out in qwa_fwinfo and qwa_image point into the manifest,
 * so they end with dax_qwa_close, while image data is a separate allocation the caller frees. An
 * optional semaphore is held while the manifest is parsed, searched for a section or read for the
 * archive information.
 */
#include "lib/fw/dax_qwa.h"

#include "os/win32/win32.h"

#include <iniparser/iniparser.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>

namespace {

// Manifest keys per image type ("-" where the type has none).
struct image_keys {
    const char* listing;
    const char* file;
    const char* version;
    const char* format;
    const char* ecc;
    const char* optrom;
};
#define QWA_IMAGE_KEY_TABLE(X)                                                           \
    X("FPGA", "file", "version", "format", "ecc", "optrom")                              \
    X("SMP", "avrfile", "avrversion", "avrformat", nullptr, nullptr)                     \
    X("SMBBASE", "avrbasefile", "avrbaseversion", "avrbaseformat", nullptr, nullptr)     \
    X("SMPCTRL", "cntrpdifile", "cntrpdiversion", "cntrpdiformat", nullptr, nullptr)     \
    X("SMPADAPT", "adaptpdifile", "adaptpdiversion", "adaptpdiformat", nullptr, nullptr) \
    X("OPTROM", "optromfile", "optromversion", nullptr, nullptr, "optrom")               \
    X(nullptr, "dpfile", "version", "dpformat", "dpecc", "optrom")
#define QWA_ROW(l, f, v, fo, e, o) {l, f, v, fo, e, o},
// Indexed by image type, so the rows must keep the order of qwa_image_type; the assertion below
// catches only a wrong count. A null key makes lookup return null.
const image_keys qwa_image_key_table[] = {QWA_IMAGE_KEY_TABLE(QWA_ROW)};
#undef QWA_ROW
static_assert(sizeof(qwa_image_key_table) / sizeof(qwa_image_key_table[0]) == QWA_IMAGE_TYPES);

std::mutex g_sem_lock;
HANDLE g_qwa_sem = nullptr;

// Holds the semaphore for a scope, or passes with ok true and no handle when none was created.
// Guards must not nest on one thread: the count starts at 1, so the inner wait would never end.
// g_sem_lock stays held during the wait, but the destructor releases without it, so a waiting
// thread cannot block the holder.
struct sem_guard {
    HANDLE h = nullptr;
    bool ok = true;
    sem_guard()
    {
        std::lock_guard<std::mutex> g(g_sem_lock);
        h = g_qwa_sem;
        if (h) ok = WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0;
        if (!ok) h = nullptr;
    }
    ~sem_guard()
    {
        if (h) ReleaseSemaphore(h, 1, nullptr);
    }
};

unzFile zip_of(qwa_archive* a) { return a ? static_cast<unzFile>(a->zip) : nullptr; }

const char* lookup(dictionary* d, const std::string& section, const char* key)
{
    if (!d || !key) return nullptr;
    const std::string k = section + ":" + key;
    return dictionary_get(d, k.c_str(), nullptr);
}

// Missing, empty, malformed or oversized text gives 0xFFFFFFFF: "1F" is 31, "1G" is refused.
uint32_t parse_hex(const char* s)
{
    if (!s || !*s) return 0xFFFFFFFF;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 16);
    return *end || v > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<uint32_t>(v);
}

uint32_t parse_decimal(const char* s, uint32_t max)
{
    // Requiring a leading digit keeps out the signs and blanks strtoull would accept. Failure
    // gives 0, as for "70000" with a maximum of 65535.
    if (!s || !std::isdigit(static_cast<unsigned char>(*s))) return 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    return *end || v > max ? 0 : static_cast<uint32_t>(v);
}

// Types 1 and 2 keep a revision-only version as four parts from its bytes.
void expand_revision(dax_fw_version* v)
{
    if (v->kind != 2) return;
    // Revision 66051 is 0x010203 and becomes the four-part version 1.2.3.66051.
    const uint32_t n = v->revision;
    *v = {(n >> 16) & 255, (n >> 8) & 255, n & 255, n, 1};
}

// Finds the longest section name that matches the start of the part number, ignoring case, with
// '.' standing for any character: for part "ABC-12", section "A.C-1" beats "ABC". The name is
// copied out, so it stays usable after the guard ends. Success implies a non-null archive and
// manifest, which the caller relies on.
int select_section(qwa_archive* a, const char* part, int32_t type, std::string* best_name, const image_keys** keys)
{
    if (type < 0 || type >= QWA_IMAGE_TYPES || !part) return -1;
    *keys = &qwa_image_key_table[type];
    sem_guard sem;
    if (!sem.ok) return -1;
    const size_t part_len = std::strlen(part);
    size_t best_len = 0;
    bool found = false;
    const int sections = a && a->manifest ? iniparser_getnsec(a->manifest) : 0;
    for (int i = 0; i < sections; ++i) {
        const char* name = iniparser_getsecname(a->manifest, i);
        if (!name) continue;
        const size_t len = std::strlen(name);
        // Of equally long matches the first wins, and an empty name can never match.
        if (len <= best_len) continue;
        bool match = true;
        for (size_t k = 0; k < len && match; ++k) {
            // Tested before the length, so trailing dots may reach past the end of the part
            // number.
            if (name[k] == '.') continue;
            match = k < part_len && std::tolower(static_cast<unsigned char>(name[k])) ==
                                        std::tolower(static_cast<unsigned char>(part[k]));
        }
        if (!match) continue;
        *best_name = name;
        best_len = len;
        found = true;
        if (len == part_len) break;
    }
    return found ? 0 : -1;
}

}  // namespace

// ---------------------------------------------------------------- zip

int dax_qwa_reader_open(qwa_archive* a, const char* path)
{
    if (!a || !path) return -1;
    a->zip = unzOpen64(path);
    return a->zip ? 0 : -1;
}

void dax_qwa_reader_close(qwa_archive* a)
{
    if (a && a->zip) {
        unzClose(zip_of(a));
        a->zip = nullptr;
    }
}

// Returns 0 when found. Mode 2 ignores case, and a hit becomes the zip's current file, which the
// size and read functions below depend on.
int dax_qwa_member_exists(qwa_archive* a, const char* name)
{
    return zip_of(a) && name && unzLocateFile(zip_of(a), name, 2) == UNZ_OK ? 0 : -1;
}

int64_t dax_qwa_member_size(qwa_archive* a, const char* name)
{
    if (dax_qwa_member_exists(a, name) != 0) return -1;
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip_of(a), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return -1;
    if (info.uncompressed_size > DAX_QWA_MEMBER_LIMIT) {
        std::fprintf(stderr, "Error: archive member %s declares %llu bytes (limit %u).\n", name,
                     static_cast<unsigned long long>(info.uncompressed_size), DAX_QWA_MEMBER_LIMIT);
        return -1;
    }
    return static_cast<int64_t>(info.uncompressed_size);
}

int64_t dax_qwa_read_member(qwa_archive* a, const char* name, uint8_t* buffer, uint64_t capacity)
{
    const int64_t size = dax_qwa_member_size(a, name);
    if (size < 0 || uint64_t(size) > capacity || !buffer) return -1;
    unzFile z = zip_of(a);
    if (unzOpenCurrentFile(z) != UNZ_OK) return -1;
    int64_t got = 0;
    // Reads at most 1 MiB per step; an error or early end leaves got short and fails below.
    while (got < size) {
        const int n =
            unzReadCurrentFile(z, buffer + got, static_cast<unsigned>(std::min<int64_t>(size - got, 1 << 20)));
        if (n <= 0) break;
        got += n;
    }
    // Exactly the declared size, and the CRC of what was delivered.
    uint8_t extra;
    // One more read must return 0, so a member that yields more than its declared size is refused.
    const bool over = got == size && unzReadCurrentFile(z, &extra, 1) != 0;
    // minizip reports a CRC mismatch at the close, and only for a member read to its end.
    const int closed = unzCloseCurrentFile(z);
    if (got != size || over || closed != UNZ_OK) {
        std::fprintf(stderr, "Error: archive member %s is damaged%s.\n", name, closed == UNZ_CRCERROR ? " (CRC)" : "");
        return -1;
    }
    return got;
}

// ---------------------------------------------------------------- archive

int dax_qwa_sem_create()
{
    std::lock_guard<std::mutex> g(g_sem_lock);
    if (g_qwa_sem) return -1;
    g_qwa_sem = CreateSemaphoreA(nullptr, 1, 0x7FFFFFFF, "qwa_sem");
    return g_qwa_sem ? 0 : -1;
}

// Needs every guard gone first, because a guard releases its own copy of the handle. Later guards
// pass without waiting.
void dax_qwa_sem_destroy()
{
    std::lock_guard<std::mutex> g(g_sem_lock);
    if (g_qwa_sem) CloseHandle(g_qwa_sem);
    g_qwa_sem = nullptr;
}

int dax_qwa_open(qwa_archive* a, const char* path)
{
    if (!a) return -1;
    // Cleared first so that dax_qwa_close has nothing to free after a failed open. An archive
    // still open must be closed before, or its handles are lost.
    a->manifest = nullptr;
    a->zip = nullptr;
    if (dax_qwa_reader_open(a, path) != 0) return -1;
    const int64_t size = dax_qwa_member_size(a, "INFO");
    if (size < 0 || size > DAX_QWA_MANIFEST_LIMIT) {
        dax_qwa_reader_close(a);
        return -1;
    }
    char* text = new (std::nothrow) char[size + 1];
    if (!text || dax_qwa_read_member(a, "INFO", reinterpret_cast<uint8_t*>(text), uint64_t(size)) != size) {
        delete[] text;
        dax_qwa_reader_close(a);
        return -1;
    }
    text[size] = 0;
    {
        sem_guard sem;
        if (!sem.ok) {
            delete[] text;
            dax_qwa_reader_close(a);
            return -1;
        }
        // A manifest that does not parse stays null and the open still returns 0; later lookups
        // then find nothing.
        a->manifest = dax_ini_load_buffer(text, static_cast<uint32_t>(size));
    }
    delete[] text;
    return 0;
}

void dax_qwa_close(qwa_archive* a)
{
    if (!a) return;
    if (a->manifest) dictionary_del(a->manifest);
    a->manifest = nullptr;
    dax_qwa_reader_close(a);
}

// Returns 1 only when the semaphore wait fails; a missing or unparsable version still returns 0,
// with valid left at 0.
int dax_qwa_read_fwinfo(qwa_archive* a, qwa_fwinfo* info)
{
    if (!info) return 0;
    info->valid = 0;
    sem_guard sem;
    if (!sem.ok) return 1;
    dictionary* d = a ? a->manifest : nullptr;
    const char* version = lookup(d, "fwinfo", "version");
    dax_fw_version v;
    if (version && dax_fw_version_parse(version, &v) != -1) {
        info->version = version;
        info->major = v.major, info->minor = v.minor, info->micro = v.micro, info->revision = v.revision;
        info->name = lookup(d, "fwinfo", "name");
        info->desc = lookup(d, "fwinfo", "desc");
        // A bad date leaves these three fields as the caller set them.
        dax_qwa_parse_date(lookup(d, "fwinfo", "date"), &info->year, &info->month, &info->day);
        info->rev = parse_decimal(lookup(d, "fwinfo", "rev"), 0xFFFFFFFF);
        info->valid = 1;
    }
    return 0;
}

// Leaves data and size alone. A failure after the section was found may already have changed file,
// while type is set only on success.
int dax_qwa_select_part_section(qwa_archive* a, qwa_image* img, const char* part, int32_t type)
{
    std::string section;
    const image_keys* keys = nullptr;
    if (!img || select_section(a, part, type, &section, &keys) != 0) return -1;
    dictionary* d = a->manifest;
    img->file = lookup(d, section, keys->file);
    if (!img->file) return -1;
    // A version that does not parse gets kind none, and the file name can still supply one when
    // the image is loaded.
    dax_fw_version_parse(lookup(d, section, keys->version), &img->version);
    switch (type) {
    case QWA_IMAGE_FPGA:
    case QWA_IMAGE_DP: {
        const char* fmt = lookup(d, section, keys->format);
        // Only "bin", in either case, selects NOR; a missing format key means JTAG.
        img->format = fmt && strcasecmp(fmt, "bin") == 0 ? QWA_FORMAT_NOR : QWA_FORMAT_JTAG;
        const char* ecc = lookup(d, section, keys->ecc);
        // A missing key gives 11, but one that does not parse gives 0.
        img->ecc = static_cast<uint16_t>(ecc ? parse_decimal(ecc, 0xFFFF) : 11);
        img->optrom = parse_hex(lookup(d, section, keys->optrom));
        break;
    }
    case QWA_IMAGE_SMP:
    case QWA_IMAGE_SMPBASE:
        img->format = QWA_FORMAT_MCU;
        expand_revision(&img->version);
        break;
    case QWA_IMAGE_SMPCTRL:
    case QWA_IMAGE_SMPADAPT: img->format = QWA_FORMAT_JTAG; break;
    // The format is not written for this type and keeps the caller's value.
    case QWA_IMAGE_OPTROM: img->optrom = parse_hex(lookup(d, section, keys->optrom)); break;
    default: break;
    }
    img->type = type;
    return 0;
}

int dax_qwa_image_version(qwa_archive* a, const char* part, dax_fw_version* out, int32_t type)
{
    // Reset before the checks, so a failed call leaves kind none.
    dax_fw_version_init(out);
    qwa_image img{};
    if (!out || dax_qwa_select_part_section(a, &img, part, type) != 0) return -1;
    dax_fw_version from_name;
    dax_fw_version_parse(img.file, &from_name);
    dax_fw_version_merge(&img.version, &from_name);
    *out = img.version;
    return 0;
}

int dax_qwa_load_image(qwa_archive* a, qwa_image* img, const char* part, int32_t type)
{
    if (!img || dax_qwa_select_part_section(a, img, part, type) != 0 || !img->file) return -1;
    const int64_t size = dax_qwa_member_size(a, img->file);
    if (size < 0) return -1;
    // An empty member still needs a non-null buffer, since dax_qwa_read_member refuses null. An
    // earlier data pointer is overwritten, so it must be freed before the image is reused.
    img->data = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!img->data) return -1;
    if (dax_qwa_read_member(a, img->file, img->data, uint64_t(size)) != size) {
        dax_qwa_free_image_data(&img->data);
        return -1;
    }
    img->size = static_cast<int32_t>(size);
    dax_fw_version from_name;
    dax_fw_version_parse(img->file, &from_name);
    dax_fw_version_merge(&img->version, &from_name);
    return 0;
}

void dax_qwa_free_image_data(uint8_t** data)
{
    if (!data) return;
    std::free(*data);
    *data = nullptr;
}

// Returns the number of manifest sections, not of rows printed, or -1 without a manifest, when the
// headings are already out.
int dax_qwa_print_info(qwa_archive* a)
{
    qwa_fwinfo info{};
    dax_qwa_read_fwinfo(a, &info);
    if (info.valid) {
        std::printf("Firmware Archive Information:\n");
        std::printf("  Name = %s\n", info.name ? info.name : "");
        std::printf("  Description = %s\n", info.desc ? info.desc : "");
        std::printf("  Version = %d.%d.%d.%d\n", int(info.major), int(info.minor), int(info.micro), int(info.revision));
        std::printf("  Revsion = %d\n", int(info.rev));
        std::printf("  Date = %02d/%02d/%04d\n\n", int(info.month), int(info.day), int(info.year));
    }
    std::printf("Available firmware:\n");
    std::printf("  %-*s %-*s %-*s %s\n", 14, "Part Number", 5, "Type", 18, "Version", "File");
    if (!a || !a->manifest) return -1;
    const int sections = iniparser_getnsec(a->manifest);
    for (int i = 0; i < sections; ++i) {
        const char* name = iniparser_getsecname(a->manifest, i);
        if (!name || strcasecmp(name, "general") == 0) continue;
        // Stops before QWA_IMAGE_DP, whose listing name is null and could not be printed.
        for (int32_t t = 0; t <= QWA_IMAGE_OPTROM; ++t) {
            const image_keys& k = qwa_image_key_table[t];
            const char* file = lookup(a->manifest, name, k.file);
            if (!file) continue;
            dax_fw_version v;
            dax_fw_version_parse(lookup(a->manifest, name, k.version), &v);
            if (t == QWA_IMAGE_SMP || t == QWA_IMAGE_SMPBASE) expand_revision(&v);
            // Room for the 18-character column and a zero; snprintf cuts longer versions.
            char text[19];
            switch (v.kind) {
            case 0: std::snprintf(text, sizeof text, "%d.%d.%d", int(v.major), int(v.minor), int(v.micro)); break;
            case 1:
                std::snprintf(text, sizeof text, "%d.%d.%d.%d", int(v.major), int(v.minor), int(v.micro),
                              int(v.revision));
                break;
            case 2: std::snprintf(text, sizeof text, "%d", int(v.revision)); break;
            default: std::snprintf(text, sizeof text, "Invalid"); break;
            }
            // Images the manifest names but the zip lacks are left out of the listing.
            if (dax_qwa_member_exists(a, file) != 0) continue;
            std::printf("  %-*s %-*s %-*s %s\n", 14, name, 5, k.listing, 18, text, file);
            std::fflush(stdout);
        }
    }
    return sections;
}
