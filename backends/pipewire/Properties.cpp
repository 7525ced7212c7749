/*
 * Turns property text into numbers through parseDecimal, treating a null dictionary, an absent key
 * and malformed text alike.
 */
#include "backends/pipewire/Properties.h"

#include <pipewire/keys.h>
#include <spa/utils/dict.h>

#include "backends/pipewire/ProducerAuthorization.h"

namespace backends::pipewire {

std::optional<std::uint32_t> idProperty(const spa_dict* props, const char* key) {
    const char* text = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    const std::optional<std::int64_t> value = text != nullptr ? parseDecimal(text) : std::nullopt;
    // The parse takes no sign, so only the top needs a check: "4294967295" passes, while
    // "4294967296" would wrap to 0 in the cast below.
    if (!value || *value > 0xffffffffLL) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

std::uint64_t serialProperty(const spa_dict* props) {
    const char* text = props != nullptr ? spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL) : nullptr;
    const std::optional<std::int64_t> value = text != nullptr ? parseDecimal(text) : std::nullopt;
    return value ? static_cast<std::uint64_t>(*value) : 0;
}

}  // namespace backends::pipewire
