// The administrator check of the device tools. On this system the right to
// manage the cards is root's and the admin group's (the group the driver host
// lets open its control devices), so those are the administrators.
#include "tools/common/tool_frame.h"

#include "os/win32/win32.h"

#include <cstdio>

namespace tool {

int check_admin_privileges(const char* program)
{
    if (talvex::win32::privileged_client()) return 0;
    std::fprintf(stderr,
                 "Access Denied. Administrator permissions are needed to run %s.\n"
                 "Use an administrator command prompt to run this application.\n",
                 program);
    return -1;
}

}  // namespace tool
