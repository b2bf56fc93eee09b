// The real talvex_dax process on a fresh state root, for the library's tests:
// started once per test program, stopped at its end.
#pragma once
#include <string>
#include <sys/types.h>

namespace talvex::test {

class host_process {
public:
    // Starts talvex_dax (TALVEX_HOST_BINARY) under a new root, points
    // TALVEX_ROOT at it and waits until card 0's control device opens.
    // False, with the reason, when it does not come up.
    bool start(std::string* reason);
    // SIGTERM, waits, removes the root. True when the host ended cleanly.
    bool stop();
    const std::string& root() const { return root_; }

private:
    std::string root_;
    pid_t pid_ = -1;
};

} // namespace talvex::test
