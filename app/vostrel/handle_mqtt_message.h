// The dispatcher of the cloud's commands: decodes each received message and routes it by its
// "kind" (exact, case-sensitive) and, for kind "printer", by its "ac". Kinds not in the table
// are ignored without a word; a message or "data" that does not decode is logged and dropped.
//
// The table is complete from construction on, every handler a placeholder that logs; each piece
// of the agent puts its own handler in place before the cloud channel starts:
//
//     dispatcher.handle<FileListRequest>("fileList", [&](const FileListRequest& r) { ... });
//     dispatcher.handleWithoutData("devInfo", [&] { status.SendDevInfo(); });
//     dispatcher.handlePrinterAction("pause", [&](const PrinterActionCmd&) { ... });
#pragma once

#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "vostrel/mqtt_commands.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vostrel {

class MqttDispatcher {
public:
    MqttDispatcher();

    // Routes `kind` to `fn` with its "data" decoded as T.
    template <common::json::Record T>
    void handle(const std::string& kind, std::function<void(const T&)> fn);
    // Routes `kind` to `fn` without reading its "data".
    void handleWithoutData(const std::string& kind, std::function<void()> fn);
    // Routes a "printer" message with this "ac" to `fn`.
    void handlePrinterAction(const std::string& ac, std::function<void(const PrinterActionCmd&)> fn);

    // Decodes and dispatches one received message, in the caller's task. Never throws: a
    // handler's exception is logged.
    void onGetMessage(std::string_view payload) const;
    // Chooses the printer action by "ac"; other values are ignored without a word.
    void onGetPrinterActionCmd(const PrinterActionCmd& cmd) const;

private:
    using Route = std::function<common::Status(const common::json::Value& data)>;

    static common::Error missingData();
    void dispatch(std::string_view payload) const;

    std::map<std::string, Route, std::less<>> mKinds;
    std::map<std::string, std::function<void(const PrinterActionCmd&)>, std::less<>> mActions;
};

template <common::json::Record T>
void MqttDispatcher::handle(const std::string& kind, std::function<void(const T&)> fn) {
    mKinds[kind] = [fn = std::move(fn)](const common::json::Value& data) -> common::Status {
        if (data.is_discarded()) return missingData();
        T record{};
        if (auto st = common::json::fromValue(data, record); !st) return st;
        fn(record);
        return {};
    };
}

} // namespace vostrel
