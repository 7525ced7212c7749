/*
 * Builds the whole line before a single write to standard error, bypassing the installed sink, and
 * then aborts.
 */
#include "host/log/Fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace host::log {

void fatal(std::string_view message) {
    std::string line = "Fatal error: ";
    line += message;
    line += '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    std::abort();
}

}  // namespace host::log
