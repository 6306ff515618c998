// The cloud's printer commands (kind "printer"): the print actions and the "control" actions, each turned into a G-code script for the printer and acknowledged with
// "control_ack" once the printer link delivers the printer's answer.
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

class PrinterCommands {
public:
    PrinterCommands(MqttSender& mqtt, ControlHooks hooks);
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
    // Sends the script from a background task and acknowledges the printer's answer.
    void sendControlScript(std::string script, int64_t sequence);
    // The first parameter as a number; a missing or non-number one is acknowledged 500.
    std::optional<double> firstNumber(const Parms& parms, const char* what, int64_t sequence);

    MqttSender& mMqtt;
    ControlHooks mHooks;
    common::TaskRunner mScripts{"controlScript", 2, 256};
};

} // namespace vostrel
