// vkl-get-erase-count: the erase count of every logical erase block of one
// card, as a per-block table, a histogram or only a summary, for all blocks or
// only the retired ones.
//
// The histogram holds one bucket per count that occurs (a card's counts may be
// anywhere up to 2^32), and the average and deviation are taken over the
// blocks they describe, in two passes so that large counts lose nothing.
#include "tools/common/option_parser.h"
#include "tools/common/tool_frame.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

void usage(FILE* out, const char* program)
{
    std::fprintf(out, "Varkel %s utility (v%s)\n", program, tool::kVersionText);
    std::fputs("  Reports statistics on block erase counts.\n", out);
    std::fprintf(out, "usage: %s [<options>] <device-node>\n", program);
    std::fputs(
        "  Options:\n"
        "   -b, --bad-blocks    Report on retired blocks\n"
        "   -H, --histogram     Print a histogram of erase counts\n"
        "   -s, --summary       Only show summary of erase count\n"
        "   -v, --version       Print version information\n"
        "   -h, --help          Print the help menu\n",
        out);
}

// One entry per block, with the block number as its index. An entry is included only if it is also
// readable, because read_blocks sets both on the same path; the summary relies on this and tests
// included alone. An unreadable block keeps all its defaults.
struct block {
    uint32_t count = 0;
    bool readable = false;
    bool included = false;
};

// Reads every block, printing the table rows and the unreadable blocks as it goes.
std::vector<block> read_blocks(dax_handle* card, uint32_t total, bool retired_only, bool table)
{
    // Takes memory for every block at once; if that fails, the exception is caught in main.
    std::vector<block> blocks(total);
    for (uint32_t i = 0; i < total; ++i) {
        // A new record for each block, so the error of one does not make the next look unreadable.
        dax_error_record record{};
        (void)dax_set_selected_leb(card, i, &record);
        uint32_t count = 0;
        // The selection is state held in the card handle: this call and the retired test below
        // refer to the block selected just before, so no other selection may come between them.
        if (record.code == DAX_ERR_NONE) count = dax_selected_leb_erase_count(card, &record);
        if (record.code != DAX_ERR_NONE) {
            std::printf("%5d NOT AVAILABLE\n", static_cast<int>(i));
            continue;
        }
        block& b = blocks[i];
        b.count = count;
        b.readable = true;
        // The card is asked whether the block is retired only when the report is limited to such
        // blocks; otherwise each readable block is included.
        b.included = !retired_only || dax_selected_leb_bad(card, nullptr) != 0;
        if (b.included && table) std::printf("%5d %8u\n", static_cast<int>(i), count);
    }
    return blocks;
}

void print_histogram(const std::vector<block>& blocks, bool retired_only)
{
    // An ordered map, so the rows come out by rising count and take memory only for counts that
    // occur.
    std::map<uint32_t, uint64_t> buckets;
    for (const block& b : blocks) {
        // An unreadable block is never included, so it drops out of a retired-only histogram but
        // shows in the full one. Counts 5, 5, 7 and one unreadable block give the rows 0:1, 5:2
        // and 7:1, while the summary averages only the three readable ones, 5.67.
        if (retired_only && !b.included) continue;
        ++buckets[b.readable ? b.count : 0];  // an unreadable block counts as 0
    }
    std::printf("Count\tLEBs\n");
    for (const auto& [count, lebs] : buckets) std::printf("%7u %7llu\n", count, static_cast<unsigned long long>(lebs));
}

void print_summary(const std::vector<block>& blocks, uint32_t total)
{
    // Starting the minimum at the largest value lets the first included block replace it.
    uint64_t n = 0, minimum = UINT64_MAX, maximum = 0;
    double sum = 0;
    for (const block& b : blocks) {
        if (!b.included) continue;
        ++n;
        sum += b.count;
        if (b.count < minimum) minimum = b.count;
        if (b.count > maximum) maximum = b.count;
    }
    // Leaves before the divisions by n, and before the starting minimum could be printed as a
    // result.
    if (n == 0) {
        std::printf("\nNo matching LEB's found.\n");
        return;
    }
    const double average = sum / static_cast<double>(n);
    double squares = 0;
    // The second pass needs the finished average. The subtraction is done in double, so a count
    // below the average gives a negative difference and does not wrap. The sum is divided by n,
    // not n - 1: counts 2, 4 and 6 have the average 4, squares of 8 and a deviation of 1.63.
    for (const block& b : blocks)
        if (b.included) squares += (b.count - average) * (b.count - average);
    // The card's full block count, even when the figures below cover only its retired blocks.
    std::printf("\n Total blocks: %u\n", total);
    std::printf(" Min: %8llu\n", static_cast<unsigned long long>(minimum));
    std::printf(" Max: %8llu\n", static_cast<unsigned long long>(maximum));
    std::printf(" Avg: %11.2f\n", average);
    std::printf(" SD:  %11.2f\n\n", std::sqrt(squares / static_cast<double>(n)));
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string program = tool::program_name(argc > 0 ? argv[0] : "vkl-get-erase-count");
    static const vkl::option long_options[] = {
        {"bad-blocks", vkl::no_argument, nullptr, 'b'}, {"summary", vkl::no_argument, nullptr, 's'},
        {"version", vkl::no_argument, nullptr, 'v'},    {"help", vkl::no_argument, nullptr, 'h'},
        {"histogram", vkl::no_argument, nullptr, 'H'},  {nullptr, 0, nullptr, 0},
    };
    bool retired_only = false, summary_only = false, histogram = false;
    vkl::option_parser parser;
    for (;;) {
        const int c = parser.getopt_long(argc, argv, "bsvhH", long_options);
        if (c == -1) break;
        switch (c) {
        case 'b': retired_only = true; break;
        case 's': summary_only = true; break;
        case 'H': histogram = true; break;
        case 'h': usage(stderr, program.c_str()); return tool::kExitOk;
        case 'v': std::fprintf(stderr, "%s\n", tool::kVersionText); return tool::kExitOk;
        default:
            std::fprintf(stderr, "Invalid option %c\n", parser.optopt ? parser.optopt : '?');
            usage(stderr, program.c_str());
            return tool::kExitUsage;
        }
    }
    // Exactly one card: unlike the detach and format tools, this one takes no list.
    if (argc - parser.optind != 1) {
        std::fputs("Error: Wrong number of arguments\n\n", stderr);
        usage(stderr, program.c_str());
        return tool::kExitUsage;
    }
    const char* name = argv[parser.optind];
    if (int rc = tool::start_library(program.c_str(), tool::privileged_token())) return rc;

    dax_error_record record{};
    dax_handle* card = tool::open_card_by_name(name, &record);
    // With no handle there is nothing to close or destroy, so this path only shuts the library
    // down.
    if (!card) {
        std::fprintf(stderr, "Error: Unable to open %s: %s\n", name, record.message);
        dax_fini();
        // A card that refuses this user is no missing card (4, not 3).
        return record.code ? tool::error_to_exit_code(record.code) : tool::kExitNotFound;
    }
    int exit_code = tool::kExitOk;
    // A failure here does not end the run: the error is kept for the exit code, and the heading
    // and the block loop still follow.
    if (!dax_has_selected_leb_erase_count(card, &record)) {
        std::fprintf(stderr, "Error: Unable to get erase counts for %s: %s\n", name, record.message);
        exit_code = tool::error_to_exit_code(record.code);
    }
    std::printf(retired_only ? "Erase counts for retired blocks on device '%s':\n"
                             : "Erase counts for all blocks on device '%s':\n",
                name);
    // Either option turns off the row per block. With both given the histogram is still printed,
    // and the summary follows in every mode.
    const bool table = !histogram && !summary_only;
    if (table) std::printf("Block\tErases\n");
    const uint32_t total = dax_total_leb_count(card, nullptr);
    // Covers the block list and the histogram's map. Catching the exception here lets the card be
    // closed and the library shut down below as in a normal run.
    try {
        const std::vector<block> blocks = read_blocks(card, total, retired_only, table);
        if (histogram) print_histogram(blocks, retired_only);
        print_summary(blocks, total);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Error: Out of memory for %u erase counts.\n", total);
        exit_code = tool::kExitFailure;
    }
    // A failed close is reported but does not change the exit code, as the counts have been
    // printed by then. Close, destroy and dax_fini must keep this order, each needing what the
    // next one takes away.
    if (dax_close(card, &record) != 0) std::fprintf(stderr, "Error: Failed to close %s: %s\n", name, record.message);
    dax_destroy(&card, nullptr);
    dax_fini();
    return exit_code;
}
