/*
 * Tests how printer control commands, arriving through the MQTT dispatcher, become printer scripts
 * and control acknowledgements. Each fixture builds PrinterCommands with hooks that record every
 * script and shield setting, answer each script with a canned reply, and return a chosen send
 * result, while a RecordingSender captures what is published. A test dispatches one command,
 * drains the command queue, and then compares the recorded scripts and the control_ack messages.
 * The cases cover the script text for each control, 500 acknowledgements for bad or out-of-range
 * parameters, error answers, busy refusals when the queue is full, and actions that are never
 * acknowledged.
 */
#include "common/log.h"
#include "recording_sender.h"
#include "moonraker/client.h"
#include "vostrel/printer_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using vostreltest::RecordingSender;
using Value = common::json::Value;

namespace {

// Test code and the command workers share the recorded vectors, so the hooks and run take `mu`
// around them.
struct ControlFixture {
    RecordingSender mqtt;
    std::mutex mu;
    std::vector<std::string> scripts;
    std::vector<std::string> shields;
    // What the printer answers to every script, and what the link's send returns.
    std::string answer = R"({"jsonrpc":"2.0","result":"ok","id":4})";
    common::Status sendResult;
    std::function<void()> beforeAnswer;
    vostrel::PrinterCommands commands;
    vostrel::MqttDispatcher dispatcher;

    // The hooks capture `this`, and the dispatcher is built before the constructor body, so
    // install finds it ready.
    explicit ControlFixture(vostrel::ControlLimits limits = {}) : commands(mqtt, hooks(), limits) {
        commands.install(dispatcher);
    }

    vostrel::ControlHooks hooks() {
        vostrel::ControlHooks h;
        // Records the script, then optionally blocks in beforeAnswer, then delivers the canned
        // answer before returning sendResult. The answer callback therefore always runs before the
        // send returns.
        h.sendGcode = [this](const std::string& script, vostrel::GcodeResponse onAnswer) -> common::Status {
            {
                std::lock_guard l(mu);
                scripts.push_back(script);
            }
            if (beforeAnswer) beforeAnswer();
            onAnswer(answer);
            return sendResult;
        };
        h.setShield = [this](const std::string& s) {
            std::lock_guard l(mu);
            shields.push_back(s);
        };
        return h;
    }
    // Clears earlier scripts, dispatches one control command with the given sequence and drains
    // the queue before reading. Scripts from an earlier run therefore never mix in.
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
    // Derived from the expectations. Homing exactly X, Y and Z gives plain "G28". Any other axis
    // list gives "G28 " plus " axis" for each axis, hence the double space. A speed outside 1 to
    // 200, such as 0 or 250, becomes 100. The part fan 50 gives 0.5. The auxiliary fan 50 gives 50
    // × 255 / 100 = 127.5. The chamber value passes as given. An AMS slot is truncated and shifted
    // by one: 2.7 gives C3 and 0 gives B1.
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
        // A fresh fixture per case keeps scripts and sent messages from mixing between cases.
        EXPECT_EQ(fx.run(c.target, c.action, c.parms), c.want) << c.target << " " << c.action;
        auto acks = fx.mqtt.sent("control_ack");
        // One acknowledgement per script, so cases with no script, such as AMS slots 4 and -1, a
        // blink or an unknown action, publish nothing.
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
    // Each bad parameter list gets its own 500 message naming the parameter. Extra trailing values
    // are ignored, as in the four-value move of the previous test.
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
        // Sequence 9 checks that the acknowledgement carries the command's own sequence number.
        EXPECT_TRUE(fx.run(c.target, c.action, c.parms, 9).empty()) << c.msg;
        auto acks = fx.mqtt.sent("control_ack");
        ASSERT_EQ(acks.size(), 1u) << c.target << " " << c.action;
        EXPECT_EQ(acks[0].data["code"], 500);
        EXPECT_EQ(acks[0].data["msg"], c.msg);
        EXPECT_EQ(acks[0].data["sequence"], 9);
    }
}

TEST(PrinterControl, TextsAndNumbersOutsideTheirRangesNeverReachAScript) {
    struct Case {
        std::string target, action;
        std::vector<Value> parms;
        std::string msg;
    };
    // Axis names must be single upper-case letters from the accepted set, so text carrying
    // newlines or other commands never reaches a script. The numbers are bounded: a move offset
    // down to -1000, a speed up to 30000, the extruder up to 350, the bed up to 150 and fans up to
    // 100.
    const std::vector<Case> cases = {
        {"toolhead", "home", {"X\nFIRMWARE_RESTART"}, "parms axis error"},
        {"toolhead", "home", {"X", "Y;SAVE_CONFIG"}, "parms axis error"},
        {"toolhead", "home", {"x"}, "parms axis error"},
        {"toolhead", "home", {"A", "B", "C", "D"}, "parms axis error"},
        {"toolhead", "move", {"X\nSAVE_CONFIG\nG1 X", 1, 100}, "parms axis error"},
        {"toolhead", "move", {"Y\r", 1, 100}, "parms axis error"},
        {"toolhead", "move", {"Z", 1e300, 100}, "parms offset error"},
        {"toolhead", "move", {"Z", -1001, 100}, "parms offset error"},
        {"toolhead", "move", {"Z", 1, 0}, "parms speed error"},
        {"toolhead", "move", {"Z", 1, 1e9}, "parms speed error"},
        {"extruder", "temperature", {-5}, "parms temperature error"},
        {"extruder", "temperature", {351}, "parms temperature error"},
        {"heater_bed", "temperature", {1e300}, "parms temperature error"},
        {"heater_bed", "temperature", {151}, "parms temperature error"},
        {"part_fan", "speed", {101}, "parms speed error"},
        {"auxiliary_fan", "speed", {-1}, "parms speed error"},
        {"chamber_fan", "speed", {1e300}, "parms speed error"},
    };
    for (const auto& c : cases) {
        ControlFixture fx;
        EXPECT_TRUE(fx.run(c.target, c.action, c.parms).empty()) << c.target << " " << c.action << " " << c.msg;
        auto acks = fx.mqtt.sent("control_ack");
        ASSERT_EQ(acks.size(), 1u) << c.target << " " << c.action;
        EXPECT_EQ(acks[0].data["code"], 500);
        EXPECT_EQ(acks[0].data["msg"], c.msg);
    }
    // The edges of each range pass.
    ControlFixture fx;
    EXPECT_EQ(fx.run("toolhead", "move", {"E", -1000, 30000}), S{"G91\nG1 E-1000.000000 F30000.000000\nG90"});
    EXPECT_EQ(fx.run("extruder", "temperature", {0}), S{"SET_HEATER_TEMPERATURE HEATER=extruder TARGET=0.000000"});
    EXPECT_EQ(fx.run("heater_bed", "temperature", {150}),
              S{"SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=150.000000"});
    EXPECT_EQ(fx.run("part_fan", "speed", {100}), S{"SET_FAN_SPEED FAN=cooling_fan SPEED=1.000000"});
}

// Slots outside 0 to 3 are only logged, as the slot plus one. For example, 4.0 is logged as 5 and
// -1.0 as 0, while ±1e300 are logged from the double itself. None of them is acknowledged.
TEST(PrinterControl, HugeAmsSlotsAreLoggedWithoutAConversion) {
    ControlFixture fx;
    common::LogCapture logs;
    for (double slot : {1e300, -1e300, 4.0, -1.0}) EXPECT_TRUE(fx.run("ams", "load", {slot}).empty()) << slot;
    EXPECT_TRUE(logs.contains("Ams load with erro slot number: 5"));
    EXPECT_TRUE(logs.contains("Ams load with erro slot number: 0"));
    EXPECT_TRUE(logs.contains("Ams load with erro slot number: 1000000000000000052504760255204420248704468581108159154"));
    EXPECT_TRUE(fx.mqtt.sent("control_ack").empty());
}

TEST(PrinterControl, AnErrorAnswerOrAFailedSendIsAcknowledged500WithItsMessage) {
    ControlFixture rejected;
    rejected.answer = R"({"jsonrpc":"2.0","error":{"code":400,"message":"Unknown command: \"P1\""},"id":4})";
    // Slot 1 is sent as C2. An error answer from the printer turns into a 500 acknowledgement that
    // carries the printer's message.
    EXPECT_EQ(rejected.run("ams", "load", {1}), S{"P1 C2"});
    auto acks = rejected.mqtt.sent("control_ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].text, R"({"code":500,"msg":"Unknown command: \"P1\"","sequence":7})");

    // The link lost the request: its error answer and the failed send make one acknowledgement.
    ControlFixture lost;
    // The hook delivers this error answer and also returns a failed send, yet exactly one
    // acknowledgement must result.
    lost.answer = moonraker::linkErrorAnswer(4, "moonraker session ended");
    lost.sendResult = common::Error("moonraker session ended");
    lost.run("toolhead", "stop", {});
    acks = lost.mqtt.sent("control_ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].text, R"({"code":500,"msg":"moonraker session ended","sequence":7})");
}

TEST(PrinterControl, ACommandThatCannotBeQueuedIsAcknowledgedBusy) {
    vostrel::ControlLimits limits;
    limits.scriptQueue = 1;
    ControlFixture fx(limits);
    // Scripts wait inside the link until released: the two workers hold at most two, the queue
    // one more, so of ten commands at least seven are refused at once.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    fx.beforeAnswer = [released] { released.wait(); };
    vostrel::PrinterActionCmd cmd;
    cmd.Ac = "control";
    for (int seq = 1; seq <= 10; ++seq) {
        cmd.Control = {"toolhead", "stop", {}, seq};
        fx.dispatcher.onGetPrinterActionCmd(cmd);
    }
    // Read before release, so every acknowledgement here comes from an immediate refusal.
    auto refused = fx.mqtt.sent("control_ack");
    EXPECT_GE(refused.size(), 7u);
    for (const auto& a : refused) EXPECT_EQ(a.data["msg"], "busy");
    release.set_value();
    fx.commands.drain();
    auto all = fx.mqtt.sent("control_ack");
    // After the scripts are released, the busy count stays the same as before, so no command is
    // refused late. The rest succeed.
    ASSERT_EQ(all.size(), 10u); // every command acknowledged once: busy or success
    size_t busy = 0;
    for (const auto& a : all) busy += a.data["msg"] == "busy";
    EXPECT_EQ(busy, refused.size());
}

TEST(PrinterControl, ShieldSettingsAreExactAndNeverAcknowledged) {
    ControlFixture fx;
    common::LogCapture logs;
    // Only exact, case-sensitive names reach the shield hook. Names that do not match are logged,
    // and none of the settings is acknowledged.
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
    // Only the three lower-case print actions produce scripts. "Pause" and "unknown" produce none,
    // and none of them is acknowledged.
    EXPECT_EQ(fx.scripts, (S{"VSL_PAUSE", "VSL_RESUME", "VSL_CANCEL"}));
    EXPECT_TRUE(fx.mqtt.sent("control_ack").empty());
    fx.run("nozzle", "x", {});
    fx.run("toolhead", "dance", {});
    EXPECT_TRUE(logs.contains("unknow target for nozzle"));
    EXPECT_TRUE(logs.contains("unknow action for toolhead, dance"));
    EXPECT_TRUE(logs.contains("get vostrel server control cmd: {Ac:control Udid: Region: Control:{Target:nozzle"));
}
