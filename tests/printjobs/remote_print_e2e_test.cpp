// The whole road of a remote print: a "remotePrint" order through the real broker, the download
// from nginx, verification, the upload into the fake printer, the print start, and the status
// records that show the print.
#include "cloud_rig.h"
#include "http_servers.h"

#include "common/log.h"
#include "fake_printer.h"
#include "myEnv/env.h"
#include "vostrel/agent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

namespace printjobtest {
namespace {

using namespace std::chrono_literals;
using cloudtest::Received;

// The broker rig, the nginx file server and the fake printer run together, and the agent is
// configured to use the printer and a feeder settings file.
TEST(RemotePrintEndToEnd, AnOrderThroughTheBrokerEndsInAPrintTheStatusRecordsShow) {
    cloudtest::CloudPeers peers;
    auto& dir = peers.dir;
    peers.cloud->setUsers(R"([{"bindUserId":"u-1","deviceId":"","bindUserName":"ada"}])");

    Nginx nginx(dir.file("web"));
    ASSERT_TRUE(nginx.running());
    // A 1.5 MB pattern between G-code lines makes a download large enough to take more than one
    // read.
    std::string gcode = ";FLAVOR:Marlin\n;TIME:120\nG28\n" + patternBytes(1'500'000, 11) + "\nM84\n";
    testsupport::writeFile(nginx.filesDir() + "/benchy.gcode", gcode);

    fakeprinter::Options printerOptions;
    std::filesystem::create_directories(dir.file("files"));
    printerOptions.filesDir = dir.file("files");
    // These timings set how fast the fake printer heats and moves through its four layers.
    printerOptions.tick = fakeprinter::Millis(300);
    printerOptions.heatTicks = 2;
    printerOptions.layers = 4;
    printerOptions.ticksPerLayer = 2;
    fakeprinter::FakePrinter printer(printerOptions);
    ASSERT_TRUE(printer.start()) << printer.lastError();

    // The settings start with num 0 and no slots, so any slot and num in the file afterwards come
    // from the order.
    testsupport::writeFile(dir.file("precfg.json"), R"({"Auto_Replace_state":0,"Tessel_Kit_state":1,"Tessel_Kit_num":0,"Tessel_Kit_access":{}})");
    myEnv::Env env(peers.agentConfig("ENABLE_UI=false\nMOONRAKER_URL=" + printer.address() + "\n" +
                                     "DOWNLOAD_DIR=" + dir.file("downloads") + "\n" +
                                     "FEEDER_SETTINGS_FILE=" + dir.file("precfg.json") + "\n"));
    vostrel::AgentOptions options = peers.agentOptions();
    common::LogCapture logs;
    vostrel::Agent agent(env, common::systemClock(), options);
    ASSERT_TRUE(agent.Init(peers.ca.certPem()));
    cloudtest::TestMqttClient console = peers.console(agent.identity().publishTopic);
    std::jthread entry = cloudtest::runEntryTask(agent);
    // A subscription request to the printer shows the agent has connected before the order is
    // sent.
    ASSERT_TRUE(printer.waitForRequests("printer.objects.subscribe", 1, 15s));

    nlohmann::json order = {{"kind", "remotePrint"},
                            {"data",
                             {{"type", "url"},
                              {"url", nginx.url("range", "benchy.gcode")},
                              {"checksum", sha256Hex(gcode)},
                              {"fileName", "benchy.gcode"},
                              {"sequence", 77},
                              {"params", {{"calibration", false}, {"t0", 1}}}}}};
    console.publish(agent.identity().subscribeTopic(), order.dump());

    // The acknowledgement must arrive with QoS 1, code 200 and the order's sequence 77.
    auto ack = console.waitForText(R"("kind":"remotePrint")");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->qos, 1);
    EXPECT_EQ(nlohmann::json::parse(ack->payload)["data"],
              nlohmann::json({{"code", 200}, {"msg", "success"}, {"sequence", 77}}));

    // The downloaded file must reach the printer's upload endpoint with a 201 and arrive
    // unchanged.
    ASSERT_TRUE(printer.waitForUploads(1, 20s));
    auto upload = printer.uploads()[0];
    EXPECT_EQ(upload.status, 201);
    EXPECT_EQ(upload.fileName, "benchy.gcode");
    EXPECT_TRUE(testsupport::readFile(dir.file("files/benchy.gcode")) == gcode);

    // Waits up to 20 s for a printer status record showing state "print" for benchy.gcode.
    // Payloads that do not parse are not matched.
    auto printing = console.waitFor(
        [](const Received& r) {
            auto m = nlohmann::json::parse(r.payload, nullptr, false);
            return m.value("kind", "") == "printer" && m["data"]["state"] == "print" &&
                   m["data"]["printData"]["file"] == "benchy.gcode";
        },
        20s);
    ASSERT_TRUE(printing);
    auto scripts = printer.scripts();
    // The printer must have run the TP_OUT script.
    EXPECT_NE(std::find(scripts.begin(), scripts.end(), "TP_OUT"), scripts.end());
    EXPECT_TRUE(logs.contains("Checksum verified for benchy.gcode"));
    auto settings = nlohmann::json::parse(testsupport::readFile(dir.file("precfg.json")));
    // The order's "t0": 1 must leave T0 as 2 and num as 1 in the settings file.
    EXPECT_EQ(settings["Tessel_Kit_access"]["T0"], 2);
    EXPECT_EQ(settings["Tessel_Kit_num"], 1);

    // The entry task is stopped and joined before Close, so it no longer runs when the agent shuts
    // down.
    entry.request_stop();
    entry.join();
    agent.Close();
}

} // namespace
} // namespace printjobtest
