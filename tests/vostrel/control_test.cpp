#include "common/log.h"
#include "recording_sender.h"
#include "vostrel/printer_control.h"

#include <gtest/gtest.h>

#include <mutex>

using vostreltest::RecordingSender;
using Value = common::json::Value;

namespace {

struct ControlFixture {
    RecordingSender mqtt;
    std::mutex mu;
    std::vector<std::string> scripts;
    std::vector<std::string> shields;
    vostrel::PrinterCommands commands{mqtt, hooks()};
    vostrel::MqttDispatcher dispatcher;

    ControlFixture() { commands.install(dispatcher); }

    vostrel::ControlHooks hooks() {
        vostrel::ControlHooks h;
        // The printer rejects every script; the acknowledgement is "success" all the same.
        h.sendGcode = [this](const std::string& script, vostrel::GcodeResponse answer) -> common::Status {
            {
                std::lock_guard l(mu);
                scripts.push_back(script);
            }
            answer(R"({"jsonrpc":"2.0","error":{"code":400,"message":"Unknown command"},"id":4})");
            return {};
        };
        h.setShield = [this](const std::string& s) {
            std::lock_guard l(mu);
            shields.push_back(s);
        };
        return h;
    }
    std::vector<std::string> run(const std::string& target, const std::string& action, std::vector<Value> parms,
                                 int64_t seq = 7) {
        {
            std::lock_guard l(mu);
            scripts.clear();
        }
        vostrel::PrinterActionCmd cmd;
        cmd.Ac = "control";
        cmd.Control = {target, action, std::move(parms), seq};
        dispatcher.onGetPrinterActionCmd(cmd);
        commands.drain();
        std::lock_guard l(mu);
        return scripts;
    }
};

using S = std::vector<std::string>;

} // namespace

TEST(PrinterControl, ScriptsOfEveryControl) {
    struct Case {
        std::string target, action;
        std::vector<Value> parms;
        S want;
    };
    const std::vector<Case> cases = {
        {"toolhead", "move", {"Y", -5, 1200}, {"G91\nG1 Y-5.000000 F1200.000000\nG90"}},
        {"toolhead", "move", {"X", 2.5, 600.0, "extra"}, {"G91\nG1 X2.500000 F600.000000\nG90"}},
        {"toolhead", "home", {"X", "Y", "Z"}, {"G28"}},
        {"toolhead", "home", {"X", "Y"}, {"G28  X Y"}},
        {"toolhead", "home", {}, {"G28 "}},
        {"toolhead", "home", {"X", "Y", "Z", "E"}, {"G28  X Y Z E"}},
        {"toolhead", "home", {"X"}, {"G28  X"}},
        {"toolhead", "stop", {}, {"M84"}},
        {"toolhead", "speed", {0}, {"M220 S100.000000"}},
        {"toolhead", "speed", {1}, {"M220 S1.000000"}},
        {"toolhead", "speed", {200}, {"M220 S200.000000"}},
        {"toolhead", "speed", {250}, {"M220 S100.000000"}},
        {"extruder", "temperature", {215}, {"SET_HEATER_TEMPERATURE HEATER=extruder TARGET=215.000000"}},
        {"heater_bed", "temperature", {60.5}, {"SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=60.500000"}},
        {"part_fan", "speed", {50}, {"SET_FAN_SPEED FAN=cooling_fan SPEED=0.500000"}},
        {"auxiliary_fan", "speed", {50}, {"SET_PIN PIN=fan_assist VALUE=127.500000"}},
        {"chamber_fan", "speed", {0.5}, {"SET_FAN_SPEED FAN=Chamber_fan SPEED=0.500000"}},
        {"ams", "load", {2.7}, {"P1 C3"}},
        {"ams", "unload", {0}, {"P1 B1"}},
        {"ams", "load", {4}, {}},
        {"ams", "load", {-1}, {}},
        {"ams", "unloadAll", {}, {"P2 A2"}},
        {"ams", "other", {}, {""}},
        {"case_light", "enable", {}, {"P0 LED_SetState=1"}},
        {"case_light", "disable", {}, {"P0 LED_SetState=0"}},
        {"case_light", "blink", {}, {}},
        {"shield", "setting", {"PLA"}, {}},
        {"nozzle", "clean", {}, {}},
        {"toolhead", "dance", {}, {}},
    };
    for (const auto& c : cases) {
        ControlFixture fx;
        EXPECT_EQ(fx.run(c.target, c.action, c.parms), c.want) << c.target << " " << c.action;
        auto acks = fx.mqtt.sent("control_ack");
        ASSERT_EQ(acks.size(), c.want.size()) << c.target << " " << c.action;
        for (const auto& a : acks) {
            EXPECT_EQ(a.text, R"({"code":200,"msg":"success","sequence":7})");
            EXPECT_EQ(a.qos, 1);
        }
    }
}

TEST(PrinterControl, WrongParametersAreAcknowledgedWith500AndSendNothing) {
    struct Case {
        std::string target, action;
        std::vector<Value> parms;
        std::string msg;
    };
    const std::vector<Case> cases = {
        {"toolhead", "home", {"X", 1}, "parms axis error"},
        {"toolhead", "move", {1, 2, 3}, "parms axis error"},
        {"toolhead", "move", {"X", "2", 3}, "parms offset error"},
        {"toolhead", "move", {"X", 2}, "parms speed error"},
        {"toolhead", "speed", {}, "parms speed error"},
        {"extruder", "temperature", {"hot"}, "parms temperature error"},
        {"part_fan", "speed", {nullptr}, "parms speed error"},
        {"ams", "load", {"1"}, "parms slot error"},
        {"shield", "setting", {5}, "parms setting error"},
    };
    for (const auto& c : cases) {
        ControlFixture fx;
        EXPECT_TRUE(fx.run(c.target, c.action, c.parms, 9).empty()) << c.msg;
        auto acks = fx.mqtt.sent("control_ack");
        ASSERT_EQ(acks.size(), 1u) << c.target << " " << c.action;
        EXPECT_EQ(acks[0].data["code"], 500);
        EXPECT_EQ(acks[0].data["msg"], c.msg);
        EXPECT_EQ(acks[0].data["sequence"], 9);
    }
}

TEST(PrinterControl, ShieldSettingsAreExactAndNeverAcknowledged) {
    ControlFixture fx;
    common::LogCapture logs;
    for (const char* s : {"PLA", "pla", "PETG", "", "ABS"}) fx.run("shield", "setting", {s});
    EXPECT_EQ(fx.shields, (std::vector<std::string>{"PLA", "PETG", ""}));
    EXPECT_TRUE(logs.contains("Unknown setting for shield: pla"));
    EXPECT_TRUE(logs.contains("Unknown setting for shield: ABS"));
    EXPECT_TRUE(fx.mqtt.sent("control_ack").empty());
}

TEST(PrinterControl, PrintActionsAreNotAcknowledged) {
    ControlFixture fx;
    common::LogCapture logs;
    for (const char* ac : {"pause", "resume", "stop", "Pause", "unknown"}) {
        vostrel::PrinterActionCmd cmd;
        cmd.Ac = ac;
        fx.dispatcher.onGetPrinterActionCmd(cmd);
    }
    EXPECT_EQ(fx.scripts, (S{"VSL_PAUSE", "VSL_RESUME", "VSL_CANCEL"}));
    EXPECT_TRUE(fx.mqtt.sent("control_ack").empty());
    fx.run("nozzle", "x", {});
    fx.run("toolhead", "dance", {});
    EXPECT_TRUE(logs.contains("unknow target for nozzle"));
    EXPECT_TRUE(logs.contains("unknow action for toolhead, dance"));
    EXPECT_TRUE(logs.contains("get vostrel server control cmd: {Ac:control Udid: Region: Control:{Target:nozzle"));
}
