/*
 * Writes and reads a short list of refusals packed into one property string. Both directions split
 * the text with itemsOf, whose views point into the caller's string, so that string must outlive
 * the call's work on them. The writer rebuilds the whole value with the new item last, and the
 * reader depends on that order to find the latest reason.
 */
#include "backends/pipewire/Refusals.h"

#include <charconv>
#include <vector>

namespace backends::pipewire {
namespace {

constexpr std::size_t kReasonLength = 160;

// Digits only: no sign, no spaces, nothing after them, nothing past 2^64 - 1.
std::optional<std::uint64_t> serialOf(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, failure] = std::from_chars(text.data(), end, value);
    // from_chars stops quietly at the first character that is no digit, so "12x" parses as 12 and
    // only the comparison with the end rejects it.
    if (text.empty() || failure != std::errc{} || at != end) {
        return std::nullopt;
    }
    return value;
}

// The items of a value, each "SERIAL=REASON", in order.
std::vector<std::string_view> itemsOf(std::string_view value) {
    std::vector<std::string_view> items;
    while (!value.empty()) {
        const std::size_t end = value.find(';');
        const std::string_view item = value.substr(0, end);
        if (!item.empty()) {
            items.push_back(item);
        }
        if (end == std::string_view::npos) {
            break;
        }
        value.remove_prefix(end + 1);
    }
    return items;
}

}  // namespace

std::string withRefusal(std::string_view value, std::uint64_t serial, std::string_view reason) {
    std::vector<std::string_view> items = itemsOf(value);
    if (items.size() >= kRefusalsKept) {
        // Leaves one place free for the new item: with 8 items 1 is erased, with 10 the first 3
        // are.
        items.erase(items.begin(),
                    items.begin() + static_cast<std::ptrdiff_t>(items.size() - kRefusalsKept + 1));
    }
    std::string out;
    for (const std::string_view item : items) {
        out.append(item);
        out.push_back(';');
    }
    out.append(std::to_string(serial));
    out.push_back('=');
    for (const char c : reason.substr(0, kReasonLength)) {
        const auto byte = static_cast<unsigned char>(c);
        // A ';' left in the reason would start a new item when read back. Bytes from 0x80 up pass,
        // so UTF-8 text survives.
        if (c != ';' && c != '=' && byte >= 0x20 && byte != 0x7f) {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> refusalOf(std::string_view value, std::uint64_t serial) {
    std::optional<std::string> found;
    for (const std::string_view item : itemsOf(value)) {
        const std::size_t equals = item.find('=');
        // An unreadable serial gives an empty optional, which never equals a number, so this test
        // skips malformed items too.
        if (equals == std::string_view::npos || serialOf(item.substr(0, equals)) != serial) {
            continue;
        }
        // The newest refusal of it, printable only, a line long at most.
        std::string reason;
        for (const char c : item.substr(equals + 1, kReasonLength)) {
            const auto byte = static_cast<unsigned char>(c);
            reason.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
        }
        // The loop goes on after a match, so a later item replaces an earlier one: "7=a;9=b;7=c"
        // gives "c" for 7.
        found = std::move(reason);
    }
    return found;
}

}  // namespace backends::pipewire
