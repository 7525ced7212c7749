// The input node's word to producers it refused: written by the camera, read by the feed.
#include <gtest/gtest.h>

#include <string>

#include "backends/pipewire/Refusals.h"

namespace backends::pipewire {
namespace {

TEST(Refusals, EachProducerReadsItsOwnNewestRefusalAndNoOneElses) {
    std::string value = withRefusal("", 57, "it runs as another user");
    value = withRefusal(value, 60, "it is sandboxed and not the companion app");
    value = withRefusal(value, 57, "the server rejected its access");
    EXPECT_EQ(refusalOf(value, 57), "the server rejected its access");
    EXPECT_EQ(refusalOf(value, 60), "it is sandboxed and not the companion app");
    EXPECT_EQ(refusalOf(value, 5), std::nullopt);
    EXPECT_EQ(refusalOf(value, 570), std::nullopt);
}

TEST(Refusals, TheOldestGoPastTheOnesKept) {
    std::string value;
    for (std::uint64_t serial = 1; serial <= kRefusalsKept + 2; ++serial) {
        value = withRefusal(value, serial, "no");
    }
    EXPECT_EQ(refusalOf(value, 1), std::nullopt);
    EXPECT_EQ(refusalOf(value, 2), std::nullopt);
    for (std::uint64_t serial = 3; serial <= kRefusalsKept + 2; ++serial) {
        EXPECT_EQ(refusalOf(value, serial), "no") << serial;
    }
}

TEST(Refusals, WhatCannotBeReadBackIsLeftOutAndAnyValueIsReadSafely) {
    // A reason with the separators and a control character in it still reads back whole.
    EXPECT_EQ(refusalOf(withRefusal("", 9, "a;b=c\nd"), 9), "abcd");
    struct Case {
        const char* value;
        std::uint64_t serial;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"", 1, std::nullopt},
        {";;;", 1, std::nullopt},
        {"1", 1, std::nullopt},           // no reason at all
        {"1=", 1, ""},                    // an empty one
        {"+1=x;-1=y; 1=z;01=w", 1, "w"},  // digits only, leading zeros allowed
        {"18446744073709551615=max", 18446744073709551615u, "max"},
        {"99999999999999999999=over", 0, std::nullopt},  // too long to be a serial
        {"7=\x1b[2Jbell\x07", 7, " [2Jbell "},           // control characters blanked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(refusalOf(c.value, c.serial), c.reason);
    }
    // A reason is cut to a line's length.
    const std::string longReason(1000, 'x');
    EXPECT_LE(refusalOf(withRefusal("", 3, longReason), 3)->size(), 200u);
    EXPECT_LE(refusalOf("3=" + longReason, 3)->size(), 200u);
}

}  // namespace
}  // namespace backends::pipewire
