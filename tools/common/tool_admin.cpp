// The administrator check of the device tools. On this system the right to
// manage the cards is root's and the admin group's (the group the driver host
// lets open its control devices), so those are the administrators.
#include "tools/common/tool_frame.h"

#include <cstdlib>
#include <grp.h>
#include <unistd.h>
#include <vector>

namespace tool {

namespace {

bool in_admin_group()
{
    const char* name = std::getenv("TALVEX_ADMIN_GROUP");
    if (name == nullptr || *name == '\0') return false;
    const struct group* g = getgrnam(name);
    if (g == nullptr) return false;
    if (getegid() == g->gr_gid) return true;
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == g->gr_gid) return true;
    return false;
}

} // namespace

int check_admin_privileges(const char* program)
{
    if (geteuid() == 0 || in_admin_group()) return 0;
    std::fprintf(stderr,
                 "Access Denied. Administrator permissions are needed to run %s.\n"
                 "Use an administrator command prompt to run this application.\n",
                 program);
    return -1;
}

} // namespace tool
