/*
 * Extracts bytes with shifts of 24, 16, 8 and 0: 0x41424344 gives "ABCD", while 0x80000000 gives
 * "2147483648".
 */
#include "host/media/FourCC.h"

namespace host::media {

std::string fourCCText(std::uint32_t code) {
    std::string text(4, '\0');
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(code >> (24 - 8 * i));
        if (byte > 127) {
            return std::to_string(code);
        }
        text[static_cast<std::size_t>(i)] = static_cast<char>(byte);
    }
    return text;
}

}  // namespace host::media
