// Answers of the printer that carry a JSON-RPC error instead of a result. Every decoder of an
// answer looks for the error first, so an error never passes as an empty record.
#pragma once

#include "common/error.h"
#include "common/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace moonraker {

namespace json = common::json;

// The "error" member of a JSON-RPC answer.
struct RpcError {
    int64_t Code = 0;
    std::string Message;
    static auto jsonFields() {
        return std::tuple{json::field("code", &RpcError::Code),
                          json::field("message", &RpcError::Message)};
    }
};

// The error an answer carries: present when its "error" member is there and not null (an
// error that is not an object reads as code 0 with its text as the message). Nothing for
// an answer with a result, or for text that is not a JSON object.
std::optional<RpcError> responseError(std::string_view raw);

// "moonraker error <code>: <message>"
common::Error toError(const RpcError& error);

// Decodes a complete answer into `T`, failing with the printer's error when it sent one.
template <typename T>
common::Result<T> decodeResponse(std::string_view raw) {
    if (auto error = responseError(raw)) return toError(*error);
    return json::decode<T>(raw);
}

} // namespace moonraker
