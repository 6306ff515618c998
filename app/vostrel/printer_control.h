// The cloud's printer commands (kind "printer"): the print actions and the "control" actions, each turned into a G-code script for the printer and acknowledged with
// "control_ack" once the printer link delivers the printer's answer: 200 "success" for a result, 500 with the printer's
// message for an error answer (a lost link included), 500 "busy" when the script queue is full.
//
// Nothing from outside reaches a script as text: axes are one of X, Y, Z, E, and every number is checked against the
// ranges below before it is formatted, so no line break, ";" or control character can add G-code.
#pragma once

#include "common/error.h"
#include "common/json.h"
#include "common/tasks.h"
#include "vostrel/handle_mqtt_message.h"
#include "vostrel/mqtt_commands.h"
#include "vostrel/mqtt_message.h"

#include <functional>
#include <string>
#include <vector>

namespace vostrel {

struct PrinterControlAck {
    int64_t Code = 0;
    std::string Msg;
    int64_t Sequence = 0;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("code", &PrinterControlAck::Code), field("msg", &PrinterControlAck::Msg),
                          field("sequence", &PrinterControlAck::Sequence)};
    }
};

using GcodeResponse = std::function<void(const std::string& raw)>;

// What the commands need from the rest of the agent.
struct ControlHooks {
    // Sends a script to the printer; the handler gets the raw answer once it arrives.
    std::function<common::Status(const std::string& script, GcodeResponse onAnswer)> sendGcode;
    std::function<void(const std::string& setting)> setShield;  // tells the screen, records it
};

using Parms = std::vector<common::json::Value>;

// Accepted ranges of the control parameters (inclusive); a value outside is acknowledged 500 and sends nothing.
struct ControlLimits {
    double maxMoveMm = 1000;            // |distance| of one relative move
    double minFeedMmPerMin = 1, maxFeedMmPerMin = 30000;
    double maxExtruderC = 350, maxBedC = 150; // targets from 0 up
    double maxFanPercent = 100;         // part, auxiliary and chamber fans, from 0 up
    size_t scriptQueue = 256;           // scripts waiting to be sent; beyond that "busy"
};

class PrinterCommands {
public:
    PrinterCommands(MqttSender& mqtt, ControlHooks hooks, ControlLimits limits = {});
    ~PrinterCommands();

    // Puts the print actions ("pause", "resume", "stop") and "control" in place in the
    // dispatcher's table of "printer" actions.
    void install(MqttDispatcher& dispatcher);
    void onGetControlCmd(const PrinterActionCmd& cmd);
    void OnGetPrinterControlCmd(const std::string& target, const std::string& action, const Parms& parms,
                                int64_t sequence);
    void SendControlResponse(int64_t code, const std::string& msg, int64_t sequence);

    void askToolheadHome(const std::string& target, const std::string& action, const Parms& parms, int64_t seq);
    void askToolheadMove(const std::string& target, const std::string& action, const Parms& parms, int64_t seq);
    void askToolheadStop(const std::string& target, const std::string& action, const Parms& parms, int64_t seq);
    void controlFanSpeed(const std::string& target, const std::string& action, const Parms& parms, int64_t seq);
    void controlTemperature(const std::string& target, const std::string& action, const Parms& parms, int64_t seq);
    void controlAmsModule(const std::string& target, const std::string& action, const Parms& parms, int64_t seq);
    void controlLight(const std::string& target, const std::string& action, const Parms& parms, int64_t seq);
    void controlPrinterSpeed(const std::string& target, const std::string& action, const Parms& parms, int64_t seq);
    void controlShieldFanSetting(const std::string& target, const std::string& action, const Parms& parms,
                                 int64_t seq);

    // Waits until every queued script was handed to the printer link (tests, orderly stop).
    void drain() { mScripts.drain(); }

private:
    // Sends the script from a background task and acknowledges the printer's answer once.
    void sendControlScript(std::string script, int64_t sequence);
    // Acknowledges the answer to a control script: 200 for a result, 500 with the printer's message for an error.
    void acknowledgeAnswer(const std::string& raw, int64_t sequence);
    // The first parameter as a number in [lo, hi]; otherwise acknowledged 500 "parms <what> error".
    std::optional<double> firstNumberIn(const Parms& parms, const char* what, double lo, double hi, int64_t sequence);
    // The first parameter as a number; a missing or non-number one is acknowledged 500.
    std::optional<double> firstNumber(const Parms& parms, const char* what, int64_t sequence);

    MqttSender& mMqtt;
    ControlHooks mHooks;
    ControlLimits mLimits;
    common::TaskRunner mScripts;
};

} // namespace vostrel
