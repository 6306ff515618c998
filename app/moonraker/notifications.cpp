/*
 * Turns the printer's JSON-RPC notifications into status records for a caller-supplied handler. A
 * status update is decoded as a whole, while a console line goes through the AMS, case-light and
 * firmware-error recognisers in turn. A malformed message is logged and dropped rather than
 * reported to the caller. Decoding still runs when the handler is empty; only the hand-off is
 * skipped. Each record built from a console line carries just the one member its recogniser
 * filled.
 */
#include "moonraker/notifications.h"

#include "common/log.h"

#include <algorithm>


namespace moonraker {

namespace {

// Every hand-off goes through here because calling an empty std::function throws
// std::bad_function_call, so a record with no handler is silently dropped.
void deliver(const StatusHandler& handler, PrinterStatus status) {
    if (handler) handler(std::move(status));
}

// Copies `line` with each non-overlapping match of `what` left out, scanning left to right without
// rescanning the result. For example, "//// x" with "// " finds the match at index 2, keeps "//"
// before it and "x" after it, and gives "//x".
std::string removeAll(std::string_view line, std::string_view what) {
    std::string out;
    // The output is never longer than the input, so a single reservation covers every append.
    out.reserve(line.size());
    size_t pos = 0;
    for (size_t hit; (hit = line.find(what, pos)) != std::string_view::npos;
         pos = hit + what.size())
        out.append(line.substr(pos, hit - pos));
    // Appends the tail after the last match, or the whole line when nothing matched.
    out.append(line.substr(pos));
    return out;
}

} // namespace

// Only the first parameter is read; any further parameters are ignored.
void parseNotifyStatusUpdate(const RPCMessage& msg, const StatusHandler& handler) {
    if (msg.Params.empty()) {
        common::logf("parseNotifyStatusUpdate error: {}", "no params");
        return;
    }
    // decodePrinterStatus also fits the coordinate lists to their fixed sizes before the record is
    // delivered.
    auto status = decodePrinterStatus(msg.Params.front());
    if (!status) {
        common::logf("parseNotifyStatusUpdate error: {}", status.error().message());
        return;
    }
    deliver(handler, std::move(status).value());
}

void parseNotifyNotifyGcode(const RPCMessage& msg, const StatusHandler& handler) {
    // A missing or non-string first parameter is logged with its reason and the message is
    // dropped; the type error is built only to get its text.
    if (msg.Params.empty() || !msg.Params.front().is_string()) {
        std::string why = msg.Params.empty()
                              ? std::string("no params")
                              : json::detail::typeError(msg.Params.front(), "", "string").message();
        common::logf("parseNotifyNotifyGcode gcodeResponse error: {}", why);
        return;
    }
    // Console lines of interest are short; a longer one is looked at only up to the limit.
    std::string_view line = msg.Params.front().get_ref<const std::string&>();
    // A 5000-byte line is cut to its first 4096 bytes. A JSON object cut this way no longer
    // parses, so such a line falls through to the later recognisers.
    line = line.substr(0, std::min(line.size(), kMaxConsoleLine));
    // Order matters: "!! P0 LED_State=1" is not an object, but it does hold the LED tag, so it is
    // delivered as a case-light record and never as an error.
    if (parseAmsState(line, handler)) return;
    if (parseLedState(line, handler)) return;
    parseGCodeError(line, handler);
}

// The statistics are decoded only to log a mismatch, then discarded; no handler is involved.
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
    // Leading whitespace is skipped, so an indented object still counts, and an empty or all-blank
    // line returns false here without parsing. For example, "// {\"dev_id\": 1}" has become
    // "{\"dev_id\": 1}" by this point.
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || text[first] != '{') return false;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return false;
    // A decoding failure is not logged here; the line just goes on to the LED and error
    // recognisers.
    auto ams = json::decodeValue<AmsStatus>(*parsed);
    if (!ams) return false;
    PrinterStatus status;
    status.AmsStatus = std::move(ams).value();
    deliver(handler, std::move(status));
    return true;
}

bool parseLedState(std::string_view line, const StatusHandler& handler) {
    // The first "P0 LED_State=" followed by at least one digit; one pass, no backtracking.
    static constexpr std::string_view kTag = "P0 LED_State=";
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::string_view digits;
    // Searching again from at + 1 lets a later tag be found after one with no digits: in "P0
    // LED_State=x P0 LED_State=0", the second tag yields "0".
    for (size_t at = line.find(kTag); at != std::string_view::npos; at = line.find(kTag, at + 1)) {
        size_t begin = at + kTag.size(), end = begin;
        while (end < line.size() && isDigit(line[end])) ++end;
        if (end > begin) {
            digits = line.substr(begin, end - begin);
            break;
        }
    }
    if (digits.empty()) return false;
    PrinterStatus status;
    // Any digits other than exactly "1" mean off, so "0", "10" and "01" all give Enable false.
    status.CaseLightStatus = CaseLightStatus{digits == "1"};
    deliver(handler, std::move(status));
    return true;
}

// substr on a shorter line returns the whole line, so "" and "!" simply compare unequal and return
// false.
bool parseGCodeError(std::string_view line, const StatusHandler& handler) {
    if (line.substr(0, 2) != "!!") return false;
    PrinterStatus status;
    // The message keeps the "!!" prefix and the whole line, as cut to the length limit.
    status.CustomGCodeError = CustomGCodeError{std::string(line)};
    deliver(handler, std::move(status));
    return true;
}

} // namespace moonraker
