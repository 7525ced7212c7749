#pragma once

#include <string_view>

namespace host::log {

// Stops the process: writes "Fatal error: " and the message to standard error, then aborts.
// For failures that leave the device unusable and for programming errors.
[[noreturn]] void fatal(std::string_view message);

}  // namespace host::log
