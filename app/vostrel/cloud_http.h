// Every request the agent makes to the cloud API goes through CloudApi: a POST of one JSON
// object to the base URL + "/prod-api/printer/public/" + the endpoint, successful only with HTTP
// status 201 and a response "code" of 200; the response's "data" is the result.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"

#include <chrono>
#include <functional>
#include <string>

namespace vostrel {

// The envelope of every cloud HTTP response; "data" stays undecoded until the code is known.
struct DefaultResponse {
    int64_t code = 0;
    std::string msg;
    common::json::Value data;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("code", &DefaultResponse::code), field("msg", &DefaultResponse::msg),
                          field("data", &DefaultResponse::data)};
    }
};

struct CloudOptions {
    // A cloud that accepts the connection and never answers must not hold a caller for ever.
    common::Millis connectTimeout = std::chrono::seconds(15);
    common::Millis totalTimeout = std::chrono::seconds(60);
    std::string caFile;  // empty: the system's certificate store
};

using ResponseObserver = std::function<void(long status, const std::string& body)>;

class CloudApi {
public:
    CloudApi(std::string baseUrl, CloudOptions options)
        : mBaseUrl(std::move(baseUrl)), mOptions(std::move(options)) {}

    std::string url(std::string_view endpoint) const;

    // POSTs the JSON text and returns the response's "data". `onResponse`, when given, sees the
    // HTTP status code and the body before they are judged. Errors: the transport's error, "http response code:
    // %d", "server response error code: %d", or the JSON decoder's error (also logged).
    common::Result<common::json::Value> post(std::string_view endpoint, std::string body,
                                             const ResponseObserver& onResponse = {}) const;

    const CloudOptions& options() const { return mOptions; }

private:
    std::string mBaseUrl;
    CloudOptions mOptions;
};

// Decodes a cloud answer's "data" into a record; a decoding error is logged like a response's.
template <typename T>
common::Result<T> decodeCloudData(const common::json::Value& data);

void logDecodeError(const common::Error& e);

template <typename T>
common::Result<T> decodeCloudData(const common::json::Value& data) {
    auto r = common::json::decodeValue<T>(data);
    if (!r) logDecodeError(r.error());
    return r;
}

} // namespace vostrel
