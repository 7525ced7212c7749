#pragma once

#include <cstdint>
#include <string>

namespace host::cmio {

inline constexpr const char* osStatusErrorDomain = "NSOSStatusErrorDomain";

// An error the host library or a source hands back: a domain, a code and a description.
struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;

    friend bool operator==(const Error&, const Error&) = default;
};

// Writes the error into the caller's out-slot, if the caller gave one.
inline void setError(Error* slot, Error error) {
    if (slot != nullptr) {
        *slot = std::move(error);
    }
}

}  // namespace host::cmio
