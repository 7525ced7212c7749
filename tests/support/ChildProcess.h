#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The process's environment without the variables named in `dropped`, with `extra`'s entries
// added or replacing those of the same name: what a test's child process runs in.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra,
                                         const std::vector<std::string>& dropped = {});

// Waits up to `bound` for the child `pid` to end: its exit status, 128 + the signal that
// ended it, or nothing when it still runs (or is no child of this process).
std::optional<int> reap(pid_t pid, std::chrono::milliseconds bound);

}  // namespace testsupport
