// The object query and subscription, and the query's answer.
#include "common/log.h"
#include "moonraker/client.h"

namespace moonraker {

namespace {

// Builds the "objects" map, where null for a name asks for all its fields and a list asks for
// those fields only. The query takes every extruder field but the subscription only temperature
// and target; toolhead is limited to position in both.
json::Value objectList(bool subscription) {
    json::Value objects = json::Value::object();
    for (const char* name :
         {"display_status", "print_stats", "heater_bed", "fan", "output_pin fan_assist",
          "fan_generic Chamber_fan", "fan_generic cooling_fan", "gcode_move"})
        objects[name] = nullptr;
    objects["extruder"] =
        subscription ? json::Value::array({"temperature", "target"}) : json::Value(nullptr);
    objects["toolhead"] = json::Value::array({"position"});
    return objects;
}

// Only these three states count as ended; "printing" or "paused" return false.
bool isFinished(const std::string& state) {
    return state == "complete" || state == "error" || state == "cancelled";
}

} // namespace

json::Value Client::queryObjects() {
    return objectList(false);
}
json::Value Client::subscribeObjects() {
    return objectList(true);
}

common::Result<int64_t> Client::SendPrinterObjectsQuery() {
    // The answer is routed back to this client, whose handler merges it into the shown status.
    return send("printer.objects.query", {{"objects", queryObjects()}},
                [this](const std::string& raw) { OnPrinterObjectsQueryResponse(raw); });
}

common::Result<int64_t> Client::SubscribePrinterObjects() {
    // The subscription's answer is only logged; nothing from it is delivered.
    return send("printer.objects.subscribe", {{"objects", subscribeObjects()}},
                [](const std::string& raw) { OnPrinterObjectsSubscribeResponse(raw); });
}

void Client::OnPrinterObjectsQueryResponse(const std::string& raw) {
    common::logf("OnPrinterObjectsQueryResponse {}", raw);
    // An error answer carries no status: nothing is merged.
    if (auto error = responseError(raw)) {
        common::logf("parse ObjectQueryResponse error: {}", toError(*error).message());
        return;
    }
    ObjectQueryResponse response;
    auto st = decodeObjectQueryResponse(raw, response);
    // A decode failure is only logged: deliverStatus still runs with whatever response holds.
    if (!st) common::logf("parse ObjectQueryResponse error: {}", st.error().message());
    // A print that ended before this session is reported as idle; later endings arrive as
    // notifications and pass unchanged.
    auto& stats = response.Result.Status.PrintStats;
    // Example: a query answering "complete" delivers "standby", while "printing" is delivered as
    // it came.
    if (stats && stats->State && isFinished(*stats->State)) stats->State = "standby";
    deliverStatus(std::move(response.Result.Status));
}

void Client::OnPrinterObjectsSubscribeResponse(const std::string& raw) {
    common::logf("OnPrinterObjectsSubscribeResponse {}", raw);
}

} // namespace moonraker
