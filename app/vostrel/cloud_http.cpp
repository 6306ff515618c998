/*
 * Implements the cloud API's single request path. post sends the body to the endpoint URL with the
 * configured timeouts and CA file. It then checks, in order, the transport result, the HTTP
 * status, the envelope's decoding and its code, and only then returns the still undecoded data.
 */
#include "vostrel/cloud_http.h"

#include "common/http.h"
#include "common/log.h"

namespace vostrel {

void logDecodeError(const common::Error& e) {
    common::logf("decode cloud response error: {}", common::loggable(e.message()));
}

std::string CloudApi::url(std::string_view endpoint) const {
    return mBaseUrl + "/prod-api/printer/public/" + std::string(endpoint);
}

common::Result<common::json::Value> CloudApi::post(std::string_view endpoint, std::string body,
                                                   const ResponseObserver& onResponse) const {
    common::http::Options opts;
    opts.connectTimeout = mOptions.connectTimeout;
    opts.totalTimeout = mOptions.totalTimeout;
    opts.caFile = mOptions.caFile;
    // The client reads the whole body before it returns, so the connection is always released.
    auto resp = common::http::postJson(url(endpoint), std::move(body), opts);
    if (!resp) return resp.error();
    // The observer runs before the status checks, so it also sees failing answers.
    if (onResponse) onResponse(resp->status, resp->body);
    // Only 201 passes; a 200 from the server is an error here.
    if (resp->status != 201) return common::Error::format("http response code: {}", resp->status);
    auto envelope = common::json::decode<DefaultResponse>(resp->body);
    if (!envelope) {
        logDecodeError(envelope.error());
        return envelope.error();
    }
    if (envelope->code != 200)
        return common::Error::format("server response error code: {}", envelope->code);
    return std::move(envelope->data);
}

} // namespace vostrel
