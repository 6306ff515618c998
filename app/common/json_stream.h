// Splits a byte stream into JSON values that follow one another, separated by white space or
// not separated at all, as a streaming JSON decoder reads them. Bytes arrive in any pieces.
#pragma once

#include "common/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace common::json {

class StreamSplitter {
public:
    explicit StreamSplitter(size_t maxValueBytes = 1 << 20) : mMax(maxValueBytes) {}

    void feed(std::string_view bytes) { mBuf.append(bytes); }

    // The next complete value's text; nothing while more bytes are needed; an error when the
    // stream cannot be a sequence of JSON values (after which the stream is unusable).
    Result<std::optional<std::string>> next();

    // At the end of the stream: a trailing number or literal ends there; anything else pending
    // is an unexpected end.
    Result<std::optional<std::string>> finish();

private:
    Result<std::optional<std::string>> take(size_t end);

    std::string mBuf;
    size_t mMax;
};

} // namespace common::json
