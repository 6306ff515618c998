/*
 * Extracts a JSON-RPC answer's "error" member and formats it as a common error.
 */
#include "moonraker/response.h"

namespace moonraker {

std::optional<RpcError> responseError(std::string_view raw) {
    auto parsed = json::parse(raw);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("error");
    if (it == parsed->end() || it->is_null()) return std::nullopt;
    RpcError error;
    // A non-object error, or an object that fails to decode, is reset so no half-filled code
    // remains. For example, "busy" gives code 0 and message "busy", and 5 gives message "5".
    if (!it->is_object() || !json::fromValue(*it, error)) {
        error = RpcError{};
        error.Message = it->is_string() ? it->get<std::string>() : json::dump(*it);
    }
    return error;
}

common::Error toError(const RpcError& error) {
    return common::Error::format("moonraker error {}: {}", error.Code, error.Message);
}

} // namespace moonraker
