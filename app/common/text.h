// Small text helpers shared by the agent.
#pragma once

#include "common/json.h"
#include "common/error.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// The longest name or short setting accepted from a peer: device and user names, user ids,
// versions, shield settings. Longer ones are refused, never cut.
inline constexpr size_t kMaxNameBytes = 128;
// The longest file path accepted from a peer (the system's own path limit); longer ones are refused.
inline constexpr size_t kMaxPathBytes = 4096;
// How much of a peer's message text (a printer error, for instance) is kept and passed on.
inline constexpr size_t kMaxMessageTextBytes = 1024;

// At most `max` bytes of `text`, cut before a UTF-8 sequence that would not fit whole.
inline std::string cutUtf8(std::string_view text, size_t max) {
    if (text.size() <= max) return std::string(text);
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// The deepest nesting of arrays and objects a peer's JSON text may have before the agent reads
// it. Readers check it first, so that neither the decoder nor any later step (copies, printing)
// goes deeper than this. It is the JSON codec's own limit.
inline constexpr size_t kMaxJsonNesting = json::kMaxDepth;

// Whether the arrays and objects of a JSON text nest at most `limit` deep (one pass over the
// brackets outside strings, nothing built; the decoder checks the rest).
inline bool jsonNestingWithin(std::string_view text, size_t limit = kMaxJsonNesting) {
    return json::nestingDepth(text, limit) <= limit;
}

// True when one "/"-separated element of `path` is "..": such a name could leave the folder it is
// taken relative to.
inline bool hasParentElement(std::string_view path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(pos, end - pos) == "..") return true;
        pos = end + 1;
    }
    return false;
}

inline std::string_view trimView(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A decimal integer: an optional sign and digits only, nothing around them, 64-bit range.
// The error reads like `strconv.Atoi: parsing "12a": invalid syntax`.
inline Result<int64_t> parseInt(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return Error::format("strconv.Atoi: parsing \"{}\": invalid syntax", text);
    // Parse with the sign so that the most negative value fits.
    std::string withSign = (negative ? "-" : "") + std::string(digits);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(withSign.data(), withSign.data() + withSign.size(), v);
    if (ec != std::errc() || p != withSign.data() + withSign.size())
        return Error::format("strconv.Atoi: parsing \"{}\": value out of range", text);
    return v;
}

} // namespace common
