/*
 * Turns the cloud's "printer" commands into printer scripts. install wires three fixed print
 * actions straight to sendGcode with the printer client's answer handlers, and routes "control"
 * through OnGetPrinterControlCmd to one handler per target and action. Each control handler checks
 * its parameters, then either acknowledges 500 at once or hands a formatted script to
 * sendControlScript. sendControlScript queues the send on mScripts and turns the printer's answer
 * into one "control_ack".
 */
#include "vostrel/printer_control.h"

#include "common/log.h"
#include "moonraker/client.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

namespace vostrel {

namespace {

// One log line for a command; each parameter is JSON-dumped and the parameters are joined by
// single spaces.
std::string describe(const PrinterActionCmd& c) {
    std::string parms;
    for (const auto& p : c.Control.Parms) parms += (parms.empty() ? "" : " ") + common::json::dump(p);
    // Doubled braces are literal braces in fmt, so the output reads like {Ac:... Control:{...}}.
    return fmt::format("{{Ac:{} Udid:{} Region:{} Control:{{Target:{} Action:{} Parms:[{}] Sequence:{}}}}}", c.Ac,
                       c.Udid, c.Region, c.Control.Target, c.Control.Action, parms, c.Control.Sequence);
}

// Fixed six decimals, so 10 prints as "10.000000", never in exponent form.
std::string f6(double v) { return fmt::format("{:.6f}", v); }

bool isAxis(const common::json::Value& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return s == "X" || s == "Y" || s == "Z" || s == "E";
}

// A non-finite value fails here even when the range would admit it; a JSON string holding digits
// is not a number and also fails.
bool numberIn(const common::json::Value& v, double lo, double hi) {
    if (!v.is_number()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && d >= lo && d <= hi;
}

} // namespace

// Queued scripts are kept up to limits.scriptQueue; past that, post fails and the command is
// answered "busy".
PrinterCommands::PrinterCommands(MqttSender& mqtt, ControlHooks hooks, ControlLimits limits)
    : mMqtt(mqtt), mHooks(std::move(hooks)), mLimits(limits), mScripts("controlScript", 2, limits.scriptQueue) {}

// Stops the script runner in the body, while mHooks and mMqtt, which its tasks use, are still
// alive.
PrinterCommands::~PrinterCommands() { mScripts.shutdown(); }

void PrinterCommands::install(MqttDispatcher& dispatcher) {
    struct PrintAction {
        const char* ac;
        const char* script;
        void (*onAnswer)(const std::string&);
    };
    // Function-local static table; the lambda below copies each entry, so no reference into the
    // loop outlives it.
    static const PrintAction actions[] = {
        {"pause", "VSL_PAUSE", &moonraker::Client::OnPrinterPrintPauseResponse},
        {"resume", "VSL_RESUME", &moonraker::Client::OnPrinterPrintResumeResponse},
        {"stop", "VSL_CANCEL", &moonraker::Client::OnPrinterPrintCancelResponse},
    };
    for (const auto& a : actions) {
        // Print actions ignore the command's fields, send no "control_ack", and pass the printer's
        // answer to the client's own response handler.
        dispatcher.handlePrinterAction(a.ac, [this, a](const PrinterActionCmd&) {
            if (!mHooks.sendGcode) return;
            if (auto st = mHooks.sendGcode(a.script, a.onAnswer); !st)
                common::logf("send print action error: {}", st.error().message());
        });
    }
    dispatcher.handlePrinterAction("control", [this](const PrinterActionCmd& cmd) { onGetControlCmd(cmd); });
}

void PrinterCommands::onGetControlCmd(const PrinterActionCmd& cmd) {
    common::logf("get vostrel server control cmd: {}", describe(cmd));
    OnGetPrinterControlCmd(cmd.Control.Target, cmd.Control.Action, cmd.Control.Parms, cmd.Control.Sequence);
}

void PrinterCommands::OnGetPrinterControlCmd(const std::string& target, const std::string& action,
                                             const Parms& parms, int64_t seq) {
    using Handler = void (PrinterCommands::*)(const std::string&, const std::string&, const Parms&, int64_t);
    struct Route {
        const char* target;
        const char* action;  // nullptr: any action
        Handler handler;
    };
    // Scanned in order and the first match wins; a null action accepts every action of that
    // target.
    static const Route routes[] = {
        {"toolhead", "home", &PrinterCommands::askToolheadHome},
        {"toolhead", "move", &PrinterCommands::askToolheadMove},
        {"toolhead", "stop", &PrinterCommands::askToolheadStop},
        {"toolhead", "speed", &PrinterCommands::controlPrinterSpeed},
        {"extruder", "temperature", &PrinterCommands::controlTemperature},
        {"heater_bed", "temperature", &PrinterCommands::controlTemperature},
        {"part_fan", "speed", &PrinterCommands::controlFanSpeed},
        {"chamber_fan", "speed", &PrinterCommands::controlFanSpeed},
        {"auxiliary_fan", "speed", &PrinterCommands::controlFanSpeed},
        {"ams", nullptr, &PrinterCommands::controlAmsModule},
        {"case_light", nullptr, &PrinterCommands::controlLight},
        {"shield", "setting", &PrinterCommands::controlShieldFanSetting},
    };
    bool knownTarget = false;
    for (const auto& r : routes) {
        if (target != r.target) continue;
        knownTarget = true;
        // A target that matches but has no matching action keeps scanning, so knownTarget picks
        // which message is logged.
        if (!r.action || action == r.action) return (this->*r.handler)(target, action, parms, seq);
    }
    // Neither unknown case sends an acknowledgement.
    if (knownTarget) common::logf("unknow action for {}, {}", target, action);
    else common::logf("unknow target for {}", target);
}

void PrinterCommands::SendControlResponse(int64_t code, const std::string& msg, int64_t sequence) {
    mMqtt.sendRecord("control_ack", PrinterControlAck{code, msg, sequence}, 1);
}

void PrinterCommands::acknowledgeAnswer(const std::string& raw, int64_t sequence) {
    // An answer that carries an error is acknowledged 500 with the printer's message; any other
    // answer gets 200 "success".
    if (auto error = moonraker::responseError(raw)) return SendControlResponse(500, error->Message, sequence);
    SendControlResponse(200, "success", sequence);
}

void PrinterCommands::sendControlScript(std::string script, int64_t sequence) {
    bool queued = mScripts.post([this, script = std::move(script), sequence] {
        if (!mHooks.sendGcode) return;
        // The link may both fail the send and hand the handler an error answer: one acknowledgement.
        auto acked = std::make_shared<std::atomic<bool>>(false);
        auto st = mHooks.sendGcode(script, [this, sequence, acked](const std::string& raw) {
            if (!acked->exchange(true)) acknowledgeAnswer(raw, sequence);
        });
        if (!st) {
            common::logf("send control script error: {}", st.error().message());
            if (!acked->exchange(true)) SendControlResponse(500, st.error().message(), sequence);
        }
    });
    // post returns false when the queue is full; nothing is sent then.
    if (!queued) SendControlResponse(500, "busy", sequence);
}

std::optional<double> PrinterCommands::firstNumber(const Parms& parms, const char* what, int64_t sequence) {
    // The range is every finite double, so this only rejects a missing, non-number or non-finite
    // first parameter.
    return firstNumberIn(parms, what, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                         sequence);
}

std::optional<double> PrinterCommands::firstNumberIn(const Parms& parms, const char* what, double lo, double hi,
                                                     int64_t sequence) {
    if (!parms.empty() && numberIn(parms[0], lo, hi)) return parms[0].get<double>();
    SendControlResponse(500, fmt::format("parms {} error", what), sequence);
    return std::nullopt;
}

void PrinterCommands::askToolheadHome(const std::string&, const std::string&, const Parms& parms, int64_t seq) {
    // Exactly three parameters send a bare "G28" without checking them. Any other count needs
    // every entry to be an axis, and zero parameters send "G28 " with no axes.
    if (parms.size() == 3) return sendControlScript("G28", seq);
    std::string script = "G28 ";
    for (const auto& p : parms) {
        if (!isAxis(p)) return SendControlResponse(500, "parms axis error", seq);
        script += " " + p.get<std::string>();
    }
    sendControlScript(script, seq);
}

void PrinterCommands::askToolheadMove(const std::string&, const std::string&, const Parms& parms, int64_t seq) {
    if (parms.empty() || !isAxis(parms[0])) return SendControlResponse(500, "parms axis error", seq);
    if (parms.size() < 2 || !numberIn(parms[1], -mLimits.maxMoveMm, mLimits.maxMoveMm))
        return SendControlResponse(500, "parms offset error", seq);
    if (parms.size() < 3 || !numberIn(parms[2], mLimits.minFeedMmPerMin, mLimits.maxFeedMmPerMin))
        return SendControlResponse(500, "parms speed error", seq);
    // G91 switches to relative mode for this one move and G90 switches back. For example, ["X",
    // 10, 3000] gives "G91\nG1 X10.000000 F3000.000000\nG90".
    sendControlScript(fmt::format("G91\nG1 {}{} F{}\nG90", parms[0].get<std::string>(), f6(parms[1].get<double>()),
                                  f6(parms[2].get<double>())),
                      seq);
}

void PrinterCommands::askToolheadStop(const std::string&, const std::string&, const Parms&, int64_t seq) {
    sendControlScript("M84", seq);
}

void PrinterCommands::controlPrinterSpeed(const std::string&, const std::string&, const Parms& parms, int64_t seq) {
    auto v = firstNumber(parms, "speed", seq);
    if (!v) return;
    // Out-of-range values are not rejected but replaced. For example, 250 or 0.5 become 100,
    // giving "M220 S100.000000".
    double speed = (*v < 1 || *v > 200) ? 100 : *v;
    sendControlScript("M220 S" + f6(speed), seq);
}

void PrinterCommands::controlTemperature(const std::string& target, const std::string&, const Parms& parms,
                                         int64_t seq) {
    // Only "extruder" and "heater_bed" reach here through the route table, so target is one of
    // those two literals in the script.
    double max = target == "extruder" ? mLimits.maxExtruderC : mLimits.maxBedC;
    auto v = firstNumberIn(parms, "temperature", 0, max, seq);
    if (!v) return;
    sendControlScript(fmt::format("SET_HEATER_TEMPERATURE HEATER={} TARGET={}", target, f6(*v)), seq);
}

void PrinterCommands::controlFanSpeed(const std::string& target, const std::string&, const Parms& parms, int64_t seq) {
    auto v = firstNumberIn(parms, "speed", 0, mLimits.maxFanPercent, seq);
    if (!v) return;
    // The percent is scaled per fan. For example, 50 gives the part fan SPEED=0.500000 and the
    // auxiliary pin VALUE=127.500000, while the chamber fan gets the percent unscaled.
    if (target == "part_fan") sendControlScript("SET_FAN_SPEED FAN=cooling_fan SPEED=" + f6(*v / 100), seq);
    else if (target == "chamber_fan") sendControlScript("SET_FAN_SPEED FAN=Chamber_fan SPEED=" + f6(*v), seq);
    else sendControlScript("SET_PIN PIN=fan_assist VALUE=" + f6(255 * *v / 100), seq);
}

void PrinterCommands::controlAmsModule(const std::string&, const std::string& action, const Parms& parms,
                                       int64_t seq) {
    if (action == "load" || action == "unload") {
        auto v = firstNumber(parms, "slot", seq);
        if (!v) return;
        // Range first: only a number that fits is cut to an integer.
        if (!(*v > -1 && *v < 4)) {
            common::logf("Ams load with erro slot number: {:.0f}", std::trunc(*v) + 1);
            return;
        }
        auto slot = static_cast<int64_t>(std::trunc(*v));
        return sendControlScript(fmt::format("P1 {}{}", action == "load" ? "C" : "B", slot + 1), seq);
    }
    // Any action other than load, unload or unloadAll queues an empty script.
    sendControlScript(action == "unloadAll" ? "P2 A2" : "", seq);
}

void PrinterCommands::controlLight(const std::string&, const std::string& action, const Parms&, int64_t seq) {
    // An unknown action is only logged and gets no acknowledgement.
    if (action == "enable") sendControlScript("P0 LED_SetState=1", seq);
    else if (action == "disable") sendControlScript("P0 LED_SetState=0", seq);
    else common::logf("unknow action [{}] for cas light control", action);
}

void PrinterCommands::controlShieldFanSetting(const std::string&, const std::string&, const Parms& parms,
                                              int64_t seq) {
    if (parms.empty() || !parms[0].is_string()) return SendControlResponse(500, "parms setting error", seq);
    std::string setting = parms[0].get<std::string>();
    // The empty string is an accepted setting. A match goes through the script queue to setShield;
    // no "control_ack" is sent, and a full queue is only logged.
    for (const char* known : {"PLA", "TPE", "TPU", "PETG", ""}) {
        if (setting != known) continue;
        if (!mScripts.post([this, setting] {
                if (mHooks.setShield) mHooks.setShield(setting);
            }))
            common::logf("shield setting {} not applied: busy", setting);
        return;
    }
    common::logf("Unknown setting for shield: {}", setting);
}

} // namespace vostrel
