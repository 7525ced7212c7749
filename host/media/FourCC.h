#pragma once

#include <cstdint>
#include <string>

namespace host::media {

// The text of a pixel-format code for logs: its four bytes, most significant first, when all
// are 7-bit ASCII (control characters and NUL included); otherwise the code in decimal.
std::string fourCCText(std::uint32_t code);

}  // namespace host::media
