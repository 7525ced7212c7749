/*
 * Checks how a 32-bit code becomes text: its four bytes, highest first, or the whole number in
 * decimal once one byte exceeds 0x7F.
 */
#include "host/media/FourCC.h"

#include <gtest/gtest.h>

#include <string>

namespace host::media {
namespace {

TEST(FourCCText, FourAsciiBytesReadMostSignificantFirstElseTheDecimalCode) {
    struct Case {
        std::uint32_t code;
        std::string text;
    };
    // The literal is split after \x7F because A, B and C are hex digits and would join the escape.
    for (const Case& c : {Case{0x42475241, "BGRA"}, Case{0x34323076, "420v"},
                          Case{0x80000000, "2147483648"}, Case{0xFFFFFFFF, "4294967295"},
                          Case{0x7F414243,
                               "\x7F"
                               "ABC"},
                          Case{0x414243C8, "1094861768"}, Case{0, std::string(4, '\0')}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(fourCCText(c.code), c.text);
    }
}

}  // namespace
}  // namespace host::media
