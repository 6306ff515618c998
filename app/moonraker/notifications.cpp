#include "moonraker/notifications.h"

#include "common/log.h"

#include <regex>

namespace moonraker {

namespace {

void deliver(const StatusHandler& handler, PrinterStatus status) {
    if (handler) handler(std::move(status));
}

std::string removeAll(std::string_view line, std::string_view what) {
    std::string out;
    out.reserve(line.size());
    size_t pos = 0;
    for (size_t hit; (hit = line.find(what, pos)) != std::string_view::npos;
         pos = hit + what.size())
        out.append(line.substr(pos, hit - pos));
    out.append(line.substr(pos));
    return out;
}

} // namespace

void parseNotifyStatusUpdate(const RPCMessage& msg, const StatusHandler& handler) {
    if (msg.Params.empty()) {
        common::logf("parseNotifyStatusUpdate error: {}", "no params");
        return;
    }
    auto status = decodePrinterStatus(msg.Params.front());
    if (!status) {
        common::logf("parseNotifyStatusUpdate error: {}", status.error().message());
        return;
    }
    deliver(handler, std::move(status).value());
}

void parseNotifyNotifyGcode(const RPCMessage& msg, const StatusHandler& handler) {
    if (msg.Params.empty() || !msg.Params.front().is_string()) {
        std::string why = msg.Params.empty()
                              ? std::string("no params")
                              : json::detail::typeError(msg.Params.front(), "", "string").message();
        common::logf("parseNotifyNotifyGcode gcodeResponse error: {}", why);
        return;
    }
    const std::string& line = msg.Params.front().get_ref<const std::string&>();
    if (parseAmsState(line, handler)) return;
    if (parseLedState(line, handler)) return;
    parseGCodeError(line, handler);
}

void parseNotifyProcStatUpdate(const RPCMessage& msg) {
    if (msg.Params.empty()) {
        common::logf("parseNotifyProcStatUpdate error: {}", "no params");
        return;
    }
    auto stats = json::decodeValue<ProcStatParams>(msg.Params.front());
    if (!stats) common::logf("parseNotifyProcStatUpdate error: {}", stats.error().message());
}

bool parseAmsState(std::string_view line, const StatusHandler& handler) {
    // Cheap test first: only an object can be AMS state.
    std::string text = removeAll(line, "// ");
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || text[first] != '{') return false;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return false;
    auto ams = json::decodeValue<AmsStatus>(*parsed);
    if (!ams) return false;
    PrinterStatus status;
    status.AmsStatus = std::move(ams).value();
    deliver(handler, std::move(status));
    return true;
}

bool parseLedState(std::string_view line, const StatusHandler& handler) {
    static const std::regex pattern(R"(P0 LED_State=(\d+))");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, pattern)) return false;
    PrinterStatus status;
    status.CaseLightStatus = CaseLightStatus{m[1].str() == "1"};
    deliver(handler, std::move(status));
    return true;
}

bool parseGCodeError(std::string_view line, const StatusHandler& handler) {
    if (line.substr(0, 2) != "!!") return false;
    PrinterStatus status;
    status.CustomGCodeError = CustomGCodeError{std::string(line)};
    deliver(handler, std::move(status));
    return true;
}

} // namespace moonraker
