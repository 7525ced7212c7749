#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::cmio {

// A UUID, compared by value.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Parses the 8-4-4-4-12 hexadecimal form, either case; none for anything else.
    static std::optional<Uuid> parse(std::string_view text);
    // A fresh random (version 4) UUID.
    static Uuid random();
    // Upper-case 8-4-4-4-12 text.
    std::string text() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace host::cmio
