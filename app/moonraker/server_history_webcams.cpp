// The print history and the webcam list.
#include "common/log.h"
#include "moonraker/client.h"

namespace moonraker {

common::Result<int64_t> Client::SendServerHistoryList(int64_t start, int64_t limit,
                                                      const std::string& order,
                                                      OnGetMessageCallback callback, double since) {
    // With no callback given, the answer only reaches the logging handler below.
    if (!callback) callback = [](const std::string& raw) { OnServerHistoryListResponse(raw); };
    // Every argument, `since` included, is always written into params, so the server receives an
    // explicit value even when it is zero.
    json::Value params = json::Value::object();
    params["start"] = start;
    params["limit"] = limit;
    params["since"] = since;
    params["order"] = order;
    return send("server.history.list", std::move(params), std::move(callback));
}

common::Result<int64_t> Client::SendServerWebcamsList(OnGetMessageCallback callback) {
    if (!callback) callback = [](const std::string& raw) { OnServerWebcamsListResponse(raw); };
    return send("server.webcams.list", json::Value::object(), std::move(callback));
}

// Unlike the other handlers, this one does not log the raw answer. Only the re-encoded history or
// the decoding error is logged.
void Client::OnServerHistoryListResponse(const std::string& raw) {
    auto response = decodeResponse<HistoryResponse>(raw);
    if (!response) {
        common::logf("parse HistoryResponse error: {}", response.error().message());
        return;
    }
    common::logf("HistoryListResponse: {}", json::encode(*response));
}

void Client::OnServerWebcamsListResponse(const std::string& raw) {
    common::logf("OnServerWebcamsListResponse {}", raw);
    // An error answer from the printer is caught by decodeResponse's error check and logged here,
    // before anything is re-encoded.
    auto response = decodeResponse<WebcamsListResponse>(raw);
    if (!response) {
        common::logf("parse WebcamsListResponse error: {}", response.error().message());
        return;
    }
    common::logf("WebcamsListResponse: {}", json::encode(*response));
}

} // namespace moonraker
