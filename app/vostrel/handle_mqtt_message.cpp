/*
 * Fills MqttDispatcher's two tables. mKinds maps a kind to a Route that decodes "data" and calls a
 * handler, and mActions maps a printer "ac" to its handler. Only "printer" is routed to
 * onGetPrinterActionCmd, so later handlePrinterAction calls take effect without touching that
 * route. Each payload passes size and nesting checks and is decoded before its route runs, all
 * inside runLoggingExceptions.
 */
#include "vostrel/handle_mqtt_message.h"

#include "common/text.h"
#include "vostrel/check_bind.h"
#include "vostrel/mqtt_message.h"
#include "vostrel/safe_call.h"

namespace vostrel {

namespace {

// kind is captured by value so the log names the command after the caller's string is gone.
template <typename T>
std::function<void(const T&)> notYetHandled(std::string kind) {
    return [kind](const T&) { common::logf("no handler for cloud command {} yet", kind); };
}

} // namespace

MqttDispatcher::MqttDispatcher() {
    handle<BindInfo>("bind", notYetHandled<BindInfo>("bind"));
    handle<BindInfo>("bindInfo", notYetHandled<BindInfo>("bindInfo"));
    handle<UnBindInfo>("unbind", notYetHandled<UnBindInfo>("unbind"));
    handleWithoutData("devInfo", [] { common::logf("no handler for cloud command devInfo yet"); });
    handle<PrinterActionCmd>("printer", [this](const PrinterActionCmd& c) { onGetPrinterActionCmd(c); });
    handle<FileListRequest>("fileList", notYetHandled<FileListRequest>("fileList"));
    handle<ThumbnailRequest>("thumbnail", notYetHandled<ThumbnailRequest>("thumbnail"));
    handle<RemotePrintRequest>("remotePrint", notYetHandled<RemotePrintRequest>("remotePrint"));
    handle<ChangeNameRequest>("printer_name", notYetHandled<ChangeNameRequest>("printer_name"));
    for (const char* ac : {"state", "pause", "resume", "stop", "control", "image", "live", "stopLive"})
        handlePrinterAction(ac, notYetHandled<PrinterActionCmd>(std::string("printer ") + ac));
}

common::Error MqttDispatcher::missingData() { return common::Error("unexpected end of JSON input"); }

void MqttDispatcher::handleWithoutData(const std::string& kind, std::function<void()> fn) {
    // Replaces any earlier route for kind; "data" is ignored whether present or not.
    mKinds[kind] = [fn = std::move(fn)](const common::json::Value&) -> common::Status {
        fn();
        return {};
    };
}

void MqttDispatcher::handlePrinterAction(const std::string& ac,
                                         std::function<void(const PrinterActionCmd&)> fn) {
    // A later handler for the same ac replaces the earlier one.
    mActions[ac] = std::move(fn);
}

void MqttDispatcher::onGetMessage(std::string_view payload) const {
    runLoggingExceptions("cloud message handler error", [&] { dispatch(payload); });
}

void MqttDispatcher::dispatch(std::string_view payload) const {
    // These checks come before decoding so the decoder's work stays bounded.
    if (!common::withinLimit("cloud message", payload, kMaxCloudMessageBytes)) return;
    if (!common::jsonNestingWithin(payload)) {
        common::logf("cloud message refused: nested deeper than {} levels", common::kMaxJsonNesting);
        return;
    }
    auto request = common::json::decode<DefaultMqttRequest>(payload);
    if (!request) {
        common::logf("Unmarshal mqtt message error: {}", common::loggable(request.error().message()));
        return;
    }
    auto route = mKinds.find(request->Kind);
    if (route == mKinds.end()) return;
    // A route's decode failure is logged with the same prefix as a failure of the whole message.
    if (auto st = route->second(request->Data); !st)
        common::logf("Unmarshal mqtt message error: {}", common::loggable(st.error().message()));
}

void MqttDispatcher::onGetPrinterActionCmd(const PrinterActionCmd& cmd) const {
    if (auto action = mActions.find(cmd.Ac); action != mActions.end()) action->second(cmd);
}

} // namespace vostrel
