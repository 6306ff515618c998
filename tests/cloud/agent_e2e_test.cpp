// The whole agent against its real and stand-in peers on loopback: a mosquitto broker with TLS,
// the fake cloud API, the Moonraker-speaking fake printer and the fake screen. Commands go in
// through the broker; acknowledgements, status records and screen messages come out.
#include "cloud_rig.h"

#include "common/log.h"
#include "fake_printer.h"
#include "fake_screen.h"
#include "myEnv/env.h"
#include "vostrel/agent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace cloudtest {
namespace {

using namespace std::chrono_literals;

TEST(AgentEndToEnd, CommandsStatusAndScreenMessagesFlowThroughTheRealPeers) {
    CloudPeers peers;
    auto& dir = peers.dir;
    auto& ca = peers.ca;
    auto& broker = *peers.broker;
    auto& cloud = *peers.cloud;
    cloud.setUsers(R"([{"bindUserId":"u-9","deviceId":"","bindUserName":"ivy"}])");

    fakeprinter::Options printerOptions;
    std::filesystem::create_directories(dir.file("files"));
    printerOptions.filesDir = dir.file("files");
    // A print of about three seconds: long enough that the once-a-second status records show it.
    printerOptions.tick = fakeprinter::Millis(300);
    printerOptions.heatTicks = 2;
    printerOptions.layers = 4;
    printerOptions.ticksPerLayer = 2;
    fakeprinter::FakePrinter printer(printerOptions);
    ASSERT_TRUE(printer.start()) << printer.lastError();
    std::ofstream(dir.file("files/part.gcode")) << "G28\n";

    sandbox::FakeScreen screen;
    screen.setAutoReply(true);
    int screenPort = screen.start();

    myEnv::Env env(peers.agentConfig("ENABLE_UI=true\nDEVICE_UI_HOST=127.0.0.1:" + std::to_string(screenPort) + "\n"
                               "MOONRAKER_URL=" + printer.address() + "\n"));
    vostrel::AgentOptions options = peers.agentOptions();
    common::LogCapture logs;
    vostrel::Agent agent(env, common::systemClock(), options);
    ASSERT_TRUE(agent.Init(ca.certPem()));
    TestMqttClient console(broker.port(), ca.certFile(), kConsole.user, kConsole.password,
                           agent.identity().publishTopic);
    std::jthread entry = cloudtest::runEntryTask(agent);

    // The boot: the screen hears of it, the cloud gets the device information and a status record.
    auto boot = screen.waitForCmd("boot");
    ASSERT_FALSE(boot.is_null());
    EXPECT_EQ(boot["data"], nlohmann::json({{"sn", kDeviceSn}, {"supplierId", "VOZ300"}, {"uid", "u-9"}}));
    auto devInfo = console.waitForText(R"("kind":"devInfo")");
    ASSERT_TRUE(devInfo);
    auto info = nlohmann::json::parse(devInfo->payload)["data"];
    EXPECT_EQ(info["softVersion"], "3.4.5");
    EXPECT_EQ(info["wifi"], "192.168.7.9");
    ASSERT_TRUE(printer.waitForRequests("printer.objects.subscribe", 1, 10s));

    // A control command: the script reaches the printer, the acknowledgement comes back at QoS 1.
    console.publish(agent.identity().subscribeTopic(),
                    R"({"kind":"printer","data":{"ac":"control","control":{"target":"part_fan","action":"speed","parms":[50],"sequence":41}}})");
    auto ack = console.waitForText(R"("kind":"control_ack")");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->qos, 1);
    EXPECT_EQ(nlohmann::json::parse(ack->payload)["data"],
              nlohmann::json({{"code", 200}, {"msg", "success"}, {"sequence", 41}}));
    auto scripts = printer.scripts();
    EXPECT_NE(std::find(scripts.begin(), scripts.end(), "SET_FAN_SPEED FAN=cooling_fan SPEED=0.500000"),
              scripts.end());

    // A name change is relayed to the screen.
    console.publish(agent.identity().subscribeTopic(), R"({"kind":"printer_name","data":{"name":"Bench 3"}})");
    auto name = screen.waitForCmd("change_device_name");
    ASSERT_FALSE(name.is_null());
    EXPECT_EQ(name["data"]["name"], "Bench 3");

    // A print on the printer shows up in the status records, and ends in "idle".
    ASSERT_TRUE(printer.startPrint("part.gcode"));
    auto printing = console.waitFor([](const Received& r) {
        auto m = nlohmann::json::parse(r.payload, nullptr, false);
        return m.value("kind", "") == "printer" && m["data"]["state"] == "print" &&
               m["data"]["printData"]["file"] == "part.gcode";
    });
    ASSERT_TRUE(printing);
    EXPECT_EQ(printing->qos, 0);
    ASSERT_TRUE(printer.waitForPrintState("complete", 10s));
    auto idle = console.waitFor(
        [](const Received& r) {
            auto m = nlohmann::json::parse(r.payload, nullptr, false);
            return m.value("kind", "") == "printer" && m["data"]["state"] == "idle" &&
                   m["data"]["printData"]["name"] == "Bench 3";
        },
        15s);
    ASSERT_TRUE(idle);
    EXPECT_EQ(nlohmann::json::parse(idle->payload)["data"]["printData"]["file"], "");

    entry.request_stop();
    entry.join();
    agent.Close();
}

} // namespace
} // namespace cloudtest
