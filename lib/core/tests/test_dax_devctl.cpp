// The tools' device-control utilities: size arguments, number lists, the
// progress displays and the prompt, on memory streams.
#include "lib/core/dax_devctl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// A memory stream and what was written to it.
struct capture {
    char* data = nullptr;
    size_t size = 0;
    // Declared after data and size because members are initialised in order: the null and the 0
    // must be in place before the stream takes the two addresses and starts to write through them.
    FILE* f = open_memstream(&data, &size);
    ~capture()
    {
        if (f) std::fclose(f);
        free(data);
    }
    std::string text()
    {
        // open_memstream brings data and size up to date on a flush or a close, so without this
        // the text could be old or data still null.
        std::fflush(f);
        return std::string(data, size);
    }
};

TEST(Devctl, SizeArguments)
{
    const char* const units[] = {"bytes", "kilobytes", "megabytes", "gigabytes", "terabytes", "petabytes", "percent"};
    struct row {
        const char* arg;
        bool binary, zero_allowed;
        int result;
        uint64_t size;
        uint32_t percent;
        const char* message;
    } table[] = {
        {"10G", false, false, 0, 10000000000ull, 0, ""},
        {"10G", true, false, 0, 10737418240ull, 0, ""},
        {"10GB", false, false, 0, 10000000000ull, 0, ""},
        {"10GiB", false, false, 2, 0, 0, "Invalid unit specification 'GiB'."},
        {"0", false, true, 0, 0, 0, ""},
        {"0K", false, true, 2, 0, 0, "Size must be numeric."},
        {"0", false, false, 2, 0, 0, "numeric and non-zero"},
        {"50%", false, false, 0, 0, 50, ""},
        {"101%", false, false, 2, 0, 0, "Percentage must be between 1% and 100%."},
        {"20000P", false, false, 2, 0, 0, "Size must be less than 18446"},
        {"5X", false, false, 2, 0, 0, "Argument -s has invalid units 'X'."},
        {"99999999999999999999", false, false, 2, 0, 0, "Size must be numeric and non-zero"},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.arg);
        capture err;
        bool is_percent = false;
        // Success has to overwrite both outputs, also the one that does not apply: "10G" must turn
        // the percent from 7 to 0, and "50%" the size.
        uint32_t percent = 7;
        uint64_t size = 7;
        // The 7 covers both the letters in "BKMGTP%" and the names in units, which run in
        // parallel: 'G' is the fourth letter and "gigabytes" the fourth name.
        const int result = dax_parse_size_argument(r.arg, 's', "BKMGTP%", units, 7, &is_percent, &percent, &size,
                                                   r.binary, false, r.zero_allowed, err.f);
        EXPECT_EQ(result, r.result);
        if (result == 0) {
            EXPECT_EQ(size, r.size);
            EXPECT_EQ(percent, r.percent);
        }
        EXPECT_NE(err.text().find(r.message), std::string::npos) << err.text();
    }
    capture err;
    // The flag that is false in the table is true here, and a number without a unit letter is
    // refused with 2. The refusal also has to cope with three null outputs.
    EXPECT_EQ(dax_parse_size_argument("10", 's', "KMG", units, 3, nullptr, nullptr, nullptr, false, true, false, err.f),
              2);
    EXPECT_NE(err.text().find("Did you specify units?"), std::string::npos);
}

TEST(Devctl, NumberListsKeepTheirBounds)
{
    varkel_param_list list{};
    ASSERT_EQ(dax_param_list_from_text(",,1,,2", &list), 0);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.values[0], 1u);
    EXPECT_EQ(list.values[1], 2u);
    EXPECT_EQ(dax_param_list_from_text("", &list), 1);
    EXPECT_EQ(dax_param_list_from_text("1", nullptr), 1);

    std::string many;
    for (int i = 0; i < 257; ++i) many += std::to_string(i) + ",";
    EXPECT_EQ(dax_param_list_from_text(many.c_str(), &list), 1) << "more values than the list holds";
    // A refused text leaves an empty list, so a caller that misses the result finds no half-read
    // numbers.
    EXPECT_EQ(list.count, 0u);

    ASSERT_EQ(dax_param_list_from_text("-5,300,7", &list), 0);
    char text[DAX_PARAM_LIST_TEXT_LEN];
    ASSERT_EQ(dax_param_list_to_text(&list, text, sizeof text), 0);
    EXPECT_STREQ(text, "-5,300,7");
    // "-5,300,7" is 8 characters and needs 9 bytes with its zero, so this buffer is one short.
    char tight[8];
    EXPECT_EQ(dax_param_list_to_text(&list, tight, sizeof tight), 1) << "does not fit with its zero";
    list.count = 100000;
    EXPECT_EQ(dax_param_list_to_text(&list, text, sizeof text), 1) << "a count beyond the list is refused";
}

TEST(Devctl, ProgressBarAndSpinner)
{
    // The progress functions keep their state between calls and outside the stream; the reset
    // makes the first call below the start of a new bar.
    dax_progress_reset();
    capture out;
    dax_progress_bar_update(100, out.f);
    EXPECT_EQ(out.text(), "") << "no bar before a value below 100";
    dax_progress_bar_update(37, out.f);
    // Twenty cells of 5 % each: 37 / 5 gives 7 full cells and 13 blanks. Brackets, number and
    // spinner bring the bar to 31 characters.
    EXPECT_EQ(out.text(), "[=======             ] ( 37%) /");
    dax_progress_bar_update(100, out.f);
    const std::string all = out.text();
    EXPECT_EQ(all.substr(all.size() - 30), "[====================] (100%)\n") << "no spinner at 100 %";
    // The first bar fills offsets 0 to 30, so its 31 backspaces must start at 31.
    EXPECT_EQ(all.find(std::string(31, '\b')), 31u) << "the previous bar is erased";

    capture spin;
    const char* names[] = {"a", "b"};
    const uint16_t pct[] = {10, 20};
    dax_progress_spinner_draw("copy", names, pct, 2, spin.f);
    EXPECT_EQ(spin.text(), " / copy - a:  10% | b:  20%");
}

TEST(Devctl, ConfirmPrompt)
{
    // prompts is how often the question must appear: a blank line and "maybe" are no answers, so
    // the third row is asked three times before "y" counts.
    struct row {
        const char* input;
        bool answer;
        size_t prompts;
    } table[] = {{"yes\n", true, 1}, {"No\n", false, 1}, {"\nmaybe\ny\n", true, 3}, {"", false, 1}};
    for (const row& r : table) {
        SCOPED_TRACE(r.input);
        FILE* in = fmemopen(const_cast<char*>(r.input), std::string(r.input).size() + 1, "r");
        // With no input the prompt must meet the end of the file, which /dev/null gives at the
        // first read; that counts as no after one question.
        if (std::string(r.input).empty()) {
            std::fclose(in);
            in = std::fopen("/dev/null", "r");
        }
        capture out;
        EXPECT_EQ(dax_confirm_continue_on("msg\n", nullptr, in, out.f), r.answer);
        std::fclose(in);
        const std::string text = out.text();
        size_t prompts = 0;
        for (size_t at = text.find("[y/n]"); at != std::string::npos; at = text.find("[y/n]", at + 1)) ++prompts;
        EXPECT_EQ(prompts, r.prompts);
    }
}

// The driver's parameters in the registry store of a fresh state root.
TEST(Devctl, RegistryParameters)
{
    char root[] = "/tmp/talvex-devctl-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    // Has to come before the first registry call, which would otherwise work on another state
    // root.
    setenv("TALVEX_ROOT", root, 1);
    uint32_t v = 0;
    EXPECT_EQ(dax_registry_get_u32("VKL_MISSING", &v), 2);
    ASSERT_EQ(dax_registry_set_u32("VKL_NUMBER", 42), 0);
    ASSERT_EQ(dax_registry_get_u32("VKL_NUMBER", &v), 0);
    EXPECT_EQ(v, 42u);
    ASSERT_EQ(dax_registry_set_text("VKL_TEXT", "a,b"), 0);
    char text[DAX_REGISTRY_TEXT_LEN];
    ASSERT_EQ(dax_registry_get_text("VKL_TEXT", text, sizeof text), 0);
    EXPECT_STREQ(text, "a,b");
    EXPECT_EQ(dax_registry_get_u32("VKL_TEXT", &v), 11) << "a text is no number";
    EXPECT_EQ(dax_registry_get_text("VKL_NUMBER", text, sizeof text), 11);
    char small[3];
    EXPECT_EQ(dax_registry_get_text("VKL_TEXT", small, sizeof small), 122) << "the caller's buffer is the bound";
    // A text of exactly that many characters leaves no room for its zero, so the write is refused
    // too.
    EXPECT_EQ(dax_registry_set_text("VKL_TEXT", std::string(DAX_REGISTRY_TEXT_LEN, 'x').c_str()), 122);
    EXPECT_EQ(dax_registry_set_u32(std::string(200, 'N').c_str(), 1), 87);
    struct stat st;
    EXPECT_EQ(
        stat((std::string(root) + "/registry/SYSTEM/CurrentControlSet/Services/talvex_dax/Parameters/values").c_str(),
             &st),
        0);
    (void)!std::system((std::string("rm -rf '") + root + "'").c_str());
}

TEST(Devctl, ErrnoTextFromManyThreads)
{
    std::vector<std::thread> threads;
    // All four slots exist before the threads start and each thread writes its own, so the vector
    // needs no lock.
    std::vector<std::string> texts(4);
    const int numbers[4] = {ENOENT, EACCES, ENOTTY, EIO};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            char buffer[128];
            for (int i = 0; i < 200; ++i) texts[t] = dax_errno_text(numbers[t], buffer, sizeof buffer);
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t) {
        char expect[128];
        EXPECT_EQ(texts[t], std::string(dax_errno_text(numbers[t], expect, sizeof expect)));
        EXPECT_FALSE(texts[t].empty());
    }
}

}  // namespace
