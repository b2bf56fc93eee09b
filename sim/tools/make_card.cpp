// talvex-sim: the card factory and machine set-up of the simulator.
//
//   talvex-sim make-card [--root DIR] [--profile NAME] [--variant NAME] [--serial TEXT] NAME
//       makes the card image DIR/cards/NAME from a profile (default "default"),
//       optionally as a factory variant (a new card with a fault, for tests)
//   talvex-sim profiles
//       lists the profiles
//   talvex-sim variants
//       lists the factory variants
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/card_image.h"

namespace {

// Returning the exit status lets callers end with "return usage()". Bad arguments give 2, while an
// image that cannot be made or opened gives 1.
int usage()
{
    std::fprintf(stderr,
                 "usage: talvex-sim make-card [--root DIR] [--profile NAME] [--variant NAME] [--serial TEXT] NAME\n"
                 "       talvex-sim profiles\n"
                 "       talvex-sim variants\n");
    return 2;
}

// The name becomes one folder below <root>/cards/, so it must stay a single path component. The
// character set already shuts out '/', but it allows dots, which is why "." and ".." are refused
// by name. "a.b-1" passes, "a/b" does not.
bool valid_card_name(const std::string& n)
{
    if (n.empty() || n.size() > 64 || n == "." || n == "..") return false;
    // isalnum is undefined for negative values other than EOF, so a char above 127 has to go
    // through unsigned char first.
    for (char c : n)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

int make_card(const std::vector<std::string>& args)
{
    const char* env_root = std::getenv("TALVEX_ROOT");
    // A TALVEX_ROOT that is set but empty counts as unset. A --root among the arguments replaces
    // either value.
    std::string root = env_root && *env_root ? env_root : "/var/lib/talvex";
    std::string profile = "default", variant = "standard", serial, name;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option in last place has no value to take, so it fails this test and reaches the '-'
        // branch, which prints the usage.
        if ((a == "--root" || a == "--profile" || a == "--variant" || a == "--serial") && i + 1 < args.size()) {
            // The value is taken whatever it looks like: in "--serial --root x" the serial is
            // "--root" and x is the card name. A repeated option keeps its last value.
            const std::string& v = args[++i];
            (a == "--root" ? root : a == "--profile" ? profile : a == "--variant" ? variant : serial) = v;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (name.empty()) {
            name = a;
        } else {
            return usage();
        }
    }
    // This also catches a command line without any name, as name is then still empty.
    if (!valid_card_name(name)) {
        std::fprintf(stderr, "talvex-sim: card name must be 1-64 letters, digits, '-', '_' or '.'\n");
        return usage();
    }
    std::string dir = root + "/cards/" + name;
    std::string error;
    if (talvex::sim::card_image_create_variant(dir, profile, variant, serial, error) < 0) {
        std::fprintf(stderr, "talvex-sim: %s\n", error.c_str());
        return 1;
    }
    // The image is read back so that the profile, serial and pipeline count printed below are
    // those it holds, not the ones asked for; only the variant is echoed from the arguments.
    talvex::sim::CardImage img;
    if (!talvex::sim::card_image_open(dir, img, error)) {
        std::fprintf(stderr, "talvex-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: profile %s, variant %s, serial %s, %u pipeline(s)\n", dir.c_str(), img.id.profile.c_str(),
                variant.c_str(), img.id.serial.c_str(), img.id.pipelines);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "make-card") return make_card(args);
    // The listings take no arguments; with one they fall through to the usage.
    if (cmd == "profiles" && args.empty()) {
        for (const auto& p : talvex::sim::card_profiles()) std::printf("%-10s %s\n", p.name, p.description);
        return 0;
    }
    if (cmd == "variants" && args.empty()) {
        for (const auto& v : talvex::sim::card_variants()) std::printf("%-20s %s\n", v.name, v.description);
        return 0;
    }
    return usage();
}
