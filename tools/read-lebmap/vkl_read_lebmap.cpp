// vkl-read-lebmap: writes a card's media event log as indented XML (or, with
// the unlisted -m, the card's LEB mapping text) to standard output or a file.
//
// The output file is opened only once the card is open, so a wrong card name
// leaves an existing file as it was, and a symbolic link in its place is
// refused rather than followed to whatever it names.
#include "tools/common/option_parser.h"
#include "tools/common/tool_frame.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

void usage(FILE* out, const char* program)
{
    tool::print_banner(out, program);
    std::fputs("   Reads the media event log out of the device.\n", out);
    std::fprintf(out, "usage: %s [Options] <device-node> [file]\n", program);
    std::fputs(
        "\n"
        "  <device-node>: Pellix control node, e.g. /dev/kcd0.\n"
        "  [file]:        name of the output file to generate.\n"
        "Options:\n"
        "   -m, --map           Print the LEB map instead of the media event log\n"
        "   -v, --version       Print version information\n"
        "   -h, --help          Print this help\n",
        out);
}

// Creates or truncates `path` for writing without following a symbolic link
// in its last component; null with errno set on failure.
FILE* open_output(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string program = tool::program_name(argc > 0 ? argv[0] : "vkl-read-lebmap");
    static const vkl::option long_options[] = {
        {"version", vkl::no_argument, nullptr, 'v'},
        {"help", vkl::no_argument, nullptr, 'h'},
        {"map", vkl::no_argument, nullptr, 'm'},
        {nullptr, 0, nullptr, 0},
    };
    bool map_mode = false;
    vkl::option_parser parser;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "vhm", long_options);
        if (c == -1) break;
        switch (c) {
        case 'm': map_mode = true; break;
        case 'h': usage(stdout, program.c_str()); return tool::kExitOk;
        case 'v': std::fprintf(stderr, "%s\n", tool::kVersionText); return tool::kExitOk;
        default:
            std::fprintf(stderr, "Invalid option %c\n", parser.optopt ? parser.optopt : '?');
            usage(stderr, program.c_str());
            return tool::kExitUsage;
        }
    }
    if (parser.optind >= argc) {
        std::fputs("Wrong number of arguments\n\n", stderr);
        usage(stderr, program.c_str());
        return tool::kExitUsage;
    }
    const char* name = argv[parser.optind];
    const char* path = parser.optind + 1 < argc ? argv[parser.optind + 1] : nullptr;  // further words are ignored

    if (int rc = tool::start_library(program.c_str(), tool::privileged_token())) return rc;
    dax_error_record record{};
    dax_handle* card = tool::open_card_by_name(name, &record);
    if (!card) {
        std::fprintf(stderr, "Error: Unable to open %s: %s\n", name, record.message);
        dax_fini();
        // A card that refuses this user is no missing card (4, not 3).
        return record.code ? tool::error_to_exit_code(record.code) : tool::kExitNotFound;
    }

    int exit_code = tool::kExitOk;
    FILE* out = stdout;
    if (path) {
        out = open_output(path);
        if (out == nullptr) {
            std::fprintf(stderr, "Error: Unable to create file for writing: %s\n", std::strerror(errno));
            exit_code = tool::kExitFailure;
        }
    }
    if (out && map_mode) {
        if (dax_has_leb_mapping(card, &record)) {
            std::fprintf(out, "%s", dax_leb_mapping(card, &record));
        } else {
            std::fprintf(stderr, "Error: Failed to read LEB mapping: %s\n", record.message);
            exit_code = tool::error_to_exit_code(record.code);
        }
    } else if (out) {
        dax_handle* log = nullptr;
        if (dax_tvx_mel_create(&log, &record) != 0) {
            std::fprintf(stderr, "Error: Failed to create MEL handle: %s\n", record.message);
            exit_code = tool::kExitFailure;
        } else {
            (void)dax_tvx_mel_set_pretty_print(log, 1, nullptr);
            const char* xml = nullptr;
            if (dax_tvx_mel_read_from_tvx(log, card, &record) != 0) {
                std::fprintf(stderr, "Error: Failed to read MEL: %s\n", record.message);
                exit_code = tool::error_to_exit_code(record.code);
            } else if (dax_tvx_mel_write_to_xml(log, &xml, &record) != 0 || xml == nullptr) {
                std::fprintf(stderr, "Error: Failed to write MEL: %s\n", record.message);
                // A missing text with a clean record is still a failure.
                exit_code = record.code ? tool::error_to_exit_code(record.code) : tool::kExitFailure;
            } else {
                std::fprintf(out, "%s", xml);
            }
            dax_destroy(&log, nullptr);
        }
    }

    if (dax_close(card, &record) != 0)
        std::fprintf(stderr, "Error: Failed to close %s: %s\n", name, record.message);
    else
        dax_destroy(&card, nullptr);
    dax_fini();
    if (out && out != stdout && std::fclose(out) != 0 && exit_code == tool::kExitOk) {
        std::fprintf(stderr, "Error: Unable to write %s: %s\n", path, std::strerror(errno));
        exit_code = tool::kExitFailure;
    }
    return exit_code;
}
