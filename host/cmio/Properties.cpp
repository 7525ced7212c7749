/*
 * Looks up stored property values and hands out a typed copy only when the variant holds exactly
 * the type asked for.
 */
#include "host/cmio/Properties.h"

namespace host::cmio {

// The pointer leads into the map: a later set on that key changes what it shows.
const PropertyValue* PropertyStates::find(const PropertyKey& key) const {
    const auto it = states_.find(key);
    return it == states_.end() ? nullptr : &it->second;
}

// A missing key and another type look alike: a double 2.0 gives nullopt, not 2.
std::optional<std::int64_t> PropertyStates::integer(const PropertyKey& key) const {
    const PropertyValue* v = find(key);
    if (const auto* i = v != nullptr ? std::get_if<std::int64_t>(v) : nullptr) {
        return *i;
    }
    return std::nullopt;
}

std::optional<std::string> PropertyStates::text(const PropertyKey& key) const {
    const PropertyValue* v = find(key);
    if (const auto* s = v != nullptr ? std::get_if<std::string>(v) : nullptr) {
        return *s;
    }
    return std::nullopt;
}

std::optional<media::Time> PropertyStates::time(const PropertyKey& key) const {
    const PropertyValue* v = find(key);
    if (const auto* t = v != nullptr ? std::get_if<media::Time>(v) : nullptr) {
        return *t;
    }
    return std::nullopt;
}

}  // namespace host::cmio
