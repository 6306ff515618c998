/*
 * Non-template helpers behind json.h. They cover case-insensitive key matching and type-error
 * messages for fromValue, a depth scan that parse() runs before building any value, and the
 * HTML-safe escaping that dump() applies to compact output.
 */
#include "common/json.h"

#include <cctype>

namespace common::json {

namespace detail {

bool keyMatches(std::string_view declared, std::string_view key) {
    // Equal length plus ASCII case folding: "mqttIp" matches "MQTTIP" but not "mqtt_ip".
    if (declared.size() != key.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(declared[i])) !=
            std::tolower(static_cast<unsigned char>(key[i])))
            return false;
    }
    return true;
}

std::string typeName(const Value& v) {
    if (v.is_number()) return "number";
    if (v.is_boolean()) return "bool";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

Error typeError(const Value& v, std::string_view path, std::string_view want) {
    std::string what = typeName(v);
    // A 1.5 sent for an int field reads "json: cannot unmarshal number 1.5 into field mqttPort of
    // type int".
    if (v.is_number()) what += " " + v.dump();
    if (path.empty())
        return Error::format("json: cannot unmarshal {} into value of type {}", what, want);
    return Error::format("json: cannot unmarshal {} into field {} of type {}", what, path, want);
}

std::string escapeHtml(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else out += c;
    }
    return out;
}

} // namespace detail

size_t nestingDepth(std::string_view text, size_t limit) {
    size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            // Scanning stops once the limit is passed, so the result is at most limit + 1;
            // "[[1],[2]]" gives 2.
            if (deepest > limit) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

Result<Value> parse(std::string_view text) {
    if (nestingDepth(text) > kMaxDepth) return Error("json: exceeded max depth");
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." → the tail.
        auto pos = what.find("] ");
        return Error("json: " + (pos == std::string::npos ? what : what.substr(pos + 2)));
    }
}

std::string dump(const Value& v) {
    // Compact output with non-ASCII kept as UTF-8; invalid UTF-8 is replaced by U+FFFD instead of
    // throwing.
    return detail::escapeHtml(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace common::json
