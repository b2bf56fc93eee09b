// The step runner: each step failing in turn undoes the steps done before it,
// last first, and returns its error; each step's name and result reach the
// log at verbose level, the failed step's name at error level.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "driver/platform/services/kvkl_globals.h"
#include "driver/platform/services/kvkl_print.h"
#include "driver/platform/services/kvkl_steps.h"
#include "os/kernel/eventlog.h"
#include "os/kernel/tests/support/temp_root.h"

namespace kern = talvex::kern;
using kern::testing::VirtualKernelTest;

namespace {

// What the steps did, in order; a step marked failing fails by itself.
struct job {
    // Holds the finished steps and the undo calls in one list, so their order relative to each
    // other can be checked.
    std::vector<std::string> did;
    // The empty default matches no step name, so nothing fails by itself.
    const char* fails = "";
};

// A failing step returns before it records its name, so `did` never shows it as done.
int run_step(job& j, const char* name)
{
    if (std::strcmp(j.fails, name) == 0) return -ENOSPC;
    j.did.push_back(name);
    return 0;
}

// Each entry has a name, the action and an optional undo, which is passed the error that stopped
// the run. "check" and "last" have no undo, so the runner has to pass over such entries when it
// goes back.
const kvkl_step<job> steps[] = {
    {"make a", [](job& j) { return run_step(j, "make a"); },
     [](job& j, int rc) { j.did.push_back("undo a " + std::to_string(rc)); }},
    {"check", [](job& j) { return run_step(j, "check"); }, nullptr},
    {"make b", [](job& j) { return run_step(j, "make b"); },
     [](job& j, int rc) { j.did.push_back("undo b " + std::to_string(rc)); }},
    {"last", [](job& j) { return run_step(j, "last"); }, nullptr},
};

const char* g_fail = nullptr;
// Installed as the runner's fault hook. A non-zero result fails the named step, while 0 lets it
// run normally. `g_fail` has to be set before the hook is installed, because it goes straight into
// strcmp.
int fail_named(const char* table, const char* step)
{
    return std::strcmp(table, "toy") == 0 && std::strcmp(step, g_fail) == 0 ? -EIO : 0;
}

class KvklSteps : public VirtualKernelTest {
protected:
    void SetUp() override
    {
        VirtualKernelTest::SetUp();
        // Selects the event-provider form of logging, whose levels `logged` filters by.
        vkl_os_version_info.major = 10;
        kvkl_etw_register();
    }
    void TearDown() override
    {
        // The hook is a global, so it is cleared here to keep it from failing steps in later
        // tests.
        kvkl_steps_fault = nullptr;
        kvkl_etw_unregister();
        VirtualKernelTest::TearDown();
    }
    // Messages of the system log at `level` (2 error, 4 information).
    std::vector<std::string> logged(uint32_t level)
    {
        std::vector<std::string> v;
        for (const auto& r : kern::eventlog_read())
            if (r.level == level) v.push_back(r.message);
        return v;
    }
};

TEST_F(KvklSteps, EachFailedStepUndoesTheDoneOnesLastFirstAndIsNamed)
{
    using V = std::vector<std::string>;
    // The two ways of failing give different codes: -5 (EIO) from the hook and -28 (ENOSPC) from
    // the step itself. The expected undo entries and log lines therefore show which of them the
    // runner passed on.
    const struct {
        const char* fail;  // step the test seam fails ("" none)
        const char* fails;  // step that fails by itself ("" none)
        int rc;
        V did;
        // The failed step is not undone, and a step without an undo gets no undo line. When "last"
        // fails, the lines go on with "undo make b" and "undo make a", and "check" is left out.
        V verbose;  // the runner's verbose lines, in order
    } cases[] = {
        {"make a", "", -EIO, V{}, V{"kcd0: toy: step make a: -5\n"}},
        {"check", "", -EIO, V{"make a", "undo a -5"},
         V{"kcd0: toy: step make a: 0\n", "kcd0: toy: step check: -5\n", "kcd0: toy: undo make a\n"}},
        {"make b", "", -EIO, V{"make a", "check", "undo a -5"},
         V{"kcd0: toy: step make a: 0\n", "kcd0: toy: step check: 0\n", "kcd0: toy: step make b: -5\n",
           "kcd0: toy: undo make a\n"}},
        {"last", "", -EIO, V{"make a", "check", "make b", "undo b -5", "undo a -5"},
         V{"kcd0: toy: step make a: 0\n", "kcd0: toy: step check: 0\n", "kcd0: toy: step make b: 0\n",
           "kcd0: toy: step last: -5\n", "kcd0: toy: undo make b\n", "kcd0: toy: undo make a\n"}},
        {"", "make b", -ENOSPC, V{"make a", "check", "undo a -28"},
         V{"kcd0: toy: step make a: 0\n", "kcd0: toy: step check: 0\n", "kcd0: toy: step make b: -28\n",
           "kcd0: toy: undo make a\n"}},
        {"", "", 0, V{"make a", "check", "make b", "last"},
         V{"kcd0: toy: step make a: 0\n", "kcd0: toy: step check: 0\n", "kcd0: toy: step make b: 0\n",
           "kcd0: toy: step last: 0\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fail) + c.fails);
        // The log keeps growing across the cases, so the counts from before the run mark where
        // this case's messages begin.
        const size_t errors = logged(2).size(), infos = logged(4).size();
        g_fail = c.fail;
        // Without a step to fail, the hook is removed altogether, so the runner is also tested
        // with no hook.
        kvkl_steps_fault = *c.fail ? fail_named : nullptr;
        job j;
        j.fails = c.fails;
        // A non-null start value shows that a successful run really sets the pointer to null.
        const char* failed = "unset";
        EXPECT_EQ(kvkl_steps_run(steps, j, "toy", "kcd0", &failed), c.rc);
        EXPECT_EQ(j.did, c.did);
        const V err = logged(2), info = logged(4);
        EXPECT_EQ(V(info.begin() + long(infos), info.end()), c.verbose);
        if (c.rc) {
            const std::string name = *c.fail ? c.fail : c.fails;
            EXPECT_STREQ(failed, name.c_str());
            // Exactly one error line is expected for a failed run, with the step's name and the
            // code that is returned.
            EXPECT_EQ(V(err.begin() + long(errors), err.end()),
                      V{"kcd0: toy failed at step " + name + " (" + std::to_string(c.rc) + ")\n"});
        } else {
            EXPECT_EQ(failed, nullptr);
            // A successful run must add nothing at error level.
            EXPECT_EQ(err.size(), errors);
        }
    }
}

}  // namespace
