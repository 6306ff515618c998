/*
 * Finds where each JSON value ends in a growing buffer and hands out that value's text. Parsing is
 * left to the codec. feed() appends bytes to mBuf. next() skips white space and asks scanValue for
 * the end of the value at the front. take() cuts that text off and accepts it only if the codec's
 * parse succeeds. A number or literal has no closing mark, so it ends only at a following
 * delimiter, or at the end of the stream through finish().
 */
#include "common/json_stream.h"

#include "common/json.h"

namespace common::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDelimiter(char c) {
    return isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == '"' || c == ',' ||
           c == ':';
}

// A marker distinct from npos, so that next() can tell "too deep" apart from "needs more bytes".
constexpr size_t kTooDeep = std::string_view::npos - 1;

// Where the value starting at `start` ends (one past it), npos when more bytes are needed, or
// kTooDeep once arrays and objects nest deeper than the codec accepts.
size_t scanValue(std::string_view s, size_t start) {
    // Only the first byte chooses the mode: brackets and quotes are matched, while anything else
    // (numbers, true, null) runs to the next delimiter.
    char first = s[start];
    if (first == '{' || first == '[' || first == '"') {
        int depth = 0;
        bool inString = false, escaped = false;
        for (size_t i = start; i < s.size(); ++i) {
            char c = s[i];
            if (inString) {
                if (escaped) escaped = false;
                else if (c == '\\') escaped = true;
                else if (c == '"') {
                    inString = false;
                    // A top-level string ends at its own closing quote, whereas a string inside an
                    // object or array only leaves string mode.
                    if (depth == 0) return i + 1;
                }
                continue;
            }
            if (c == '"') inString = true;
            else if (c == '{' || c == '[') {
                // With kMaxDepth at N, the opening bracket that makes depth N+1 stops the scan
                // before any more of the buffer is read.
                if (static_cast<size_t>(++depth) > kMaxDepth) return kTooDeep;
            }
            else if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return std::string_view::npos;
    }
    // The value stops at the first delimiter, which is not part of it. For "12 3", the scan
    // returns 2.
    for (size_t i = start; i < s.size(); ++i)
        if (isDelimiter(s[i])) return i;
    return std::string_view::npos;
}

} // namespace

Result<std::optional<std::string>> StreamSplitter::take(size_t end) {
    // The buffer is cut before parsing, so a value that fails to parse is gone from the buffer
    // along with its error.
    std::string value = mBuf.substr(0, end);
    mBuf.erase(0, end);
    auto parsed = parse(value);
    if (!parsed) return parsed.error();
    return std::optional<std::string>(std::move(value));
}

Result<std::optional<std::string>> StreamSplitter::next() {
    size_t start = 0;
    while (start < mBuf.size() && isSpace(mBuf[start])) ++start;
    // Dropping the leading white space leaves the pending value at offset 0, which scanValue and
    // take rely on.
    mBuf.erase(0, start);
    if (mBuf.empty()) return std::optional<std::string>();
    char first = mBuf[0];
    if (first == '}' || first == ']' || first == ',' || first == ':')
        return Error::format("json: invalid character '{}' looking for beginning of value", first);
    size_t end = scanValue(mBuf, 0);
    if (end == kTooDeep) return Error("json: exceeded max depth");
    if (end == std::string_view::npos) {
        // The size limit applies only while a value is incomplete. With the default of 1 MiB, an
        // unfinished array of 1 MiB plus one byte fails, while a complete longer value is still
        // taken.
        if (mBuf.size() > mMax) return Error::format("json: value longer than {} bytes", mMax);
        return std::optional<std::string>();
    }
    if (end == 0) return Error::format("json: invalid character '{}' looking for beginning of value", first);
    return take(end);
}

Result<std::optional<std::string>> StreamSplitter::finish() {
    auto r = next();
    // A finished value or an error from next() wins. Otherwise only an empty buffer or an
    // unterminated number or literal can remain.
    if (!r || *r) return r;
    // "EOF" marks a clean end with nothing pending.
    if (mBuf.empty()) return Error("EOF");
    char first = mBuf[0];
    if (first == '{' || first == '[' || first == '"') return Error("unexpected EOF");
    // At the end of the stream a trailing number or literal such as "42" has no delimiter after
    // it, so the whole rest of the buffer is taken as the value.
    return take(mBuf.size());
}

} // namespace common::json
