/*
 * Hands out one option per call and moves positional arguments behind the options as it goes.
 * getopt_long first calls getopt_internal, which walks argv, settles short options itself and
 * answers -2 with place_ at the text of a long option; getopt_long then matches that text against
 * the table. Between calls place_ holds the unread rest of a short-option group, while
 * nonopt_start_ and nonopt_end_ bound the positionals skipped so far, -1 meaning unset.
 */
#include "tools/common/option_parser.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vkl {

namespace {

int gcd(int a, int b)
{
    while (b != 0) {
        const int c = a % b;
        a = b;
        b = c;
    }
    return a;
}

}  // namespace

void option_parser::message(const char* format, ...)
{
    if (silent_ || messages == nullptr) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(messages, format, ap);
    va_end(ap);
}

// Rotates the skipped non-options [nonopt_start, nonopt_end) behind the
// options [nonopt_end, optind) that followed them, in cycles, keeping both
// groups' order.
void option_parser::permute_args(char** argv)
{
    // With a b -x in slots 1 to 3, n is 2 and m is 1, so one cycle of three steps does it: slot 3
    // acts as the buffer and is swapped with slot 1, slot 2 and then itself, which leaves -x a b.
    const int n = nonopt_end_ - nonopt_start_;
    const int m = optind - nonopt_end_;
    const int cycles = gcd(n, m);
    const int length = (optind - nonopt_start_) / cycles;
    for (int i = 0; i < cycles; ++i) {
        const int start = nonopt_end_ + i;
        int pos = start;
        for (int j = 0; j < length; ++j) {
            pos = pos >= nonopt_end_ ? pos - n : pos + m;
            std::swap(argv[pos], argv[start]);
        }
    }
}

int option_parser::getopt_internal(int argc, char** argv, const char* optstring)
{
    const bool in_order = optstring[0] == '-';
    const bool stop_at_nonopt = optstring[0] == '+' || in_order;
    const char* opts = stop_at_nonopt ? optstring + 1 : optstring;
    silent_ = opts[0] == ':';
    const int missing = silent_ ? ':' : '?';

    optarg = nullptr;
    if (optind == 0) optind = 1;

    // Text left in place_ belongs to a group already begun: after -ae has returned a, place_ is at
    // e and optind still points at -ae.
    if (*place_ == '\0') {
        for (;;) {
            if (optind >= argc) {
                place_ = "";
                if (nonopt_end_ != -1) {
                    // Options followed the last skipped positionals, so one rotation is still due;
                    // optind then steps back to the first positional.
                    permute_args(argv);
                    optind -= nonopt_end_ - nonopt_start_;
                } else if (nonopt_start_ != -1) {
                    optind = nonopt_start_;
                }
                nonopt_start_ = nonopt_end_ = -1;
                return -1;
            }
            const char* arg = argv[optind];
            if (arg[0] != '-' || arg[1] == '\0') {
                place_ = "";
                // Looked up at every non-option: its value does not matter.
                const bool posixly = std::getenv("POSIXLY_CORRECT") != nullptr;
                if (!posixly && in_order) {
                    optarg = arg;
                    ++optind;
                    return 1;
                }
                if (posixly || stop_at_nonopt) return -1;
                // For a -x b, a sets the start to 1 and -x the end to 2. At b, in slot 3, the
                // rotation gives -x a b and the start becomes 3 - (2 - 1) = 2, so a and b now form
                // one open range.
                if (nonopt_start_ == -1) {
                    nonopt_start_ = optind;
                } else if (nonopt_end_ != -1) {
                    permute_args(argv);
                    nonopt_start_ = optind - (nonopt_end_ - nonopt_start_);
                    nonopt_end_ = -1;
                }
                ++optind;
                continue;
            }
            if (nonopt_start_ != -1 && nonopt_end_ == -1) nonopt_end_ = optind;
            if (arg[1] == '-') {
                place_ = arg + 2;
                return -2;
            }
            place_ = arg + 1;
            break;
        }
    }

    const char c = *place_++;
    // strchr also finds the terminating null, and a colon in the option string is only a marker,
    // so neither may be looked up.
    const char* row = c == ':' || c == '\0' ? nullptr : std::strchr(opts, c);
    if (row == nullptr) {
        if (*place_ == '\0') ++optind;
        message("Unknown option -- %c\n", c);
        optopt = static_cast<unsigned char>(c);
        return '?';
    }
    // W followed by a semicolon makes -Wname and -W name work like --name; both leave optind on
    // the argument holding the name, as getopt_long expects.
    if (c == 'W' && row[1] == ';') {
        if (*place_ != '\0') return -2;
        if (++optind >= argc) {
            place_ = "";
            message("Option requires an argument -- %c\n", c);
            optopt = 'W';
            return missing;
        }
        place_ = argv[optind];
        return -2;
    }
    if (row[1] != ':') {
        if (*place_ == '\0') ++optind;
        return static_cast<unsigned char>(c);
    }
    if (*place_ != '\0') {
        optarg = place_;
    } else if (row[2] != ':') {
        // A required argument is taken from the next slot even if it starts with a dash; an
        // optional one must be attached, else optarg stays null.
        if (++optind >= argc) {
            place_ = "";
            message("Option requires an argument -- %c\n", c);
            optopt = static_cast<unsigned char>(c);
            return missing;
        }
        optarg = argv[optind];
    }
    place_ = "";
    ++optind;
    return static_cast<unsigned char>(c);
}

int option_parser::getopt_long(int argc, char** argv, const char* optstring, const option* longopts)
{
    const int r = getopt_internal(argc, argv, optstring);
    if (r != -2) return r;
    const int missing = silent_ ? ':' : '?';

    const char* current = place_;
    ++optind;
    place_ = "";
    if (*current == '\0') {
        // A bare "--": everything behind it is positional.
        if (nonopt_end_ != -1) {
            // optind is already past the dashes, so they move forward with the options: a -x -- b
            // becomes -x -- a b, and optind drops from 4 to 3.
            permute_args(argv);
            optind -= nonopt_end_ - nonopt_start_;
        }
        nonopt_start_ = nonopt_end_ = -1;
        return -1;
    }
    const char* equals = std::strchr(current, '=');
    const size_t typed = equals ? static_cast<size_t>(equals - current) : std::strlen(current);
    int match = -1;
    for (int i = 0; longopts != nullptr && longopts[i].name != nullptr; ++i) {
        // Comparing just the typed length lets abbreviations through: for --form=x it is 4, and a
        // row named format matches.
        if (std::strncmp(longopts[i].name, current, typed) != 0) continue;
        if (std::strlen(longopts[i].name) == typed) {
            match = i;
            break;
        }
        if (match == -1) {
            match = i;
        } else {
            message("Ambiguous option -- %.*s\n", static_cast<int>(typed), current);
            optopt = 0;
            return '?';
        }
    }
    if (match == -1) {
        message("Unknown option -- %s\n", current);
        optopt = 0;
        return '?';
    }
    const option& o = longopts[match];
    const int32_t error_opt = o.flag == nullptr ? o.val : 0;
    if (o.has_arg == 0 && equals != nullptr) {
        message("Option doesn't take an argument -- %.*s\n", static_cast<int>(typed), current);
        optopt = error_opt;
        return missing;
    }
    if (o.has_arg == 1 || o.has_arg == 2) {
        if (equals != nullptr) {
            // With --name= this is an empty string, not null, so it counts as an argument.
            optarg = equals + 1;
        } else if (o.has_arg == 1) {
            // Whatever it looks like; argv[argc] is the terminating null.
            optarg = argv[optind];
            ++optind;
        }
    }
    if (o.has_arg == 1 && optarg == nullptr) {
        message("Option requires an argument -- %s\n", current);
        optopt = error_opt;
        // The null was read at argv[argc] and optind moved one beyond it; this brings it back to
        // argc, where the next call ends.
        --optind;
        return missing;
    }
    if (o.flag != nullptr) {
        *o.flag = o.val;
        return 0;
    }
    return o.val;
}

}  // namespace vkl
