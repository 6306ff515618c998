// The cloud channel end to end over a real broker: connection, subscription, commands in,
// reports out in the envelope, and the rules of sending.
#include "cloud_rig.h"

#include "common/json.h"
#include "common/log.h"

#include <gtest/gtest.h>

#include <future>

namespace cloudtest {
namespace {

using namespace std::chrono_literals;
using common::json::Value;

// Keys come out in the object's iteration order, which lets the test check the envelope's field
// order.
std::vector<std::string> keysOf(const Value& v) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(CloudChannel, ReceivesACommandAndReportsInTheEnvelopeWithTheQosOfItsKind) {
    CloudRig rig;
    // The "state" action sends two records, a printer record at QoS 0 and an acknowledgement at
    // the QoS its kind prescribes.
    rig.dispatcher.handlePrinterAction("state", [&](const vostrel::PrinterActionCmd&) {
        rig.channel->sendMqttMessage("printer", R"({"ac":"printInfo","state":"idle <&>"})", 0);
        rig.channel->sendMqttMessage("control_ack", R"({"code":200,"msg":"success","sequence":7})",
                                     vostrel::qosOfKind("control_ack"));
    });
    // Snapshot of the credentials file before start, compared after subscribing to see that it was
    // written again.
    std::string before = testsupport::readFile(rig.store->path());
    common::LogCapture logs;
    rig.start();
    ASSERT_TRUE(rig.waitReady());
    ASSERT_TRUE(logs.waitFor("Subscribed to: /vostrin/dev/server/" + kDeviceSn));
    EXPECT_TRUE(logs.contains("Connected to broker"));
    EXPECT_EQ(rig.cloud->registrations(), 0);  // the stored credentials were used
    // Saved again after subscribing (a fresh nonce makes every save differ).
    for (int i = 0; i < 500 && testsupport::readFile(rig.store->path()) == before; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(testsupport::readFile(rig.store->path()), before);
    // The binding check body carries the stored password and the device serial.
    EXPECT_EQ(rig.cloud->lastCheckBindBody(), R"({"password":"dev-pass","sn":"00000242ac110002"})");

    // The console is subscribed to the device's publish topic, so it sees every report the channel
    // sends.
    auto console = rig.console();
    // Published to the device's subscribe topic at QoS 1, as CloudRig::command does.
    rig.command(*console, R"({"kind":"printer","data":{"ac":"state"}})");
    auto report = console->waitForText("\"kind\":\"printer\"");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->topic, "/vostrin/dev/client/" + kDeviceSn);
    EXPECT_EQ(report->qos, 0);
    auto envelope = common::json::parse(report->payload);
    ASSERT_TRUE(envelope);
    // Field order of the envelope: sn, uid, ts, supplierCode, kind, data.
    EXPECT_EQ(keysOf(*envelope), (std::vector<std::string>{"sn", "uid", "ts", "supplierCode", "kind", "data"}));
    EXPECT_EQ((*envelope)["sn"], kDeviceSn);
    // No bind has happened in this test, so the bound uid is empty.
    EXPECT_EQ((*envelope)["uid"], "");
    // The timestamp comes from the rig's fake clock, not from the wall clock.
    EXPECT_EQ((*envelope)["ts"], rig.clock.unixMillis());
    EXPECT_EQ((*envelope)["supplierCode"], "VOZ300");
    EXPECT_EQ((*envelope)["data"]["state"], "idle <&>");
    // The payload goes in as JSON, not as a quoted text, escaped like everything the agent writes.
    EXPECT_NE(report->payload.find(R"("data":{"ac":"printInfo","state":"idle \u003c\u0026\u003e"})"),
              std::string::npos)
        << report->payload;

    auto ack = console->waitForText("\"kind\":\"control_ack\"");
    ASSERT_TRUE(ack);
    // control_ack travels at QoS 1, unlike the printer record at 0.
    EXPECT_EQ(ack->qos, 1);
}

TEST(CloudChannel, KeepsAnAcknowledgementSentBeforeTheSessionIsReadyAndSendsItOnceItIs) {
    CloudRig rig;
    auto console = rig.console();
    // Sent before start(), while no session exists; the test expects the record to arrive once the
    // channel is ready.
    rig.channel->sendMqttMessage("control_ack", R"({"code":200,"msg":"success","sequence":5})", 1);
    rig.start();
    ASSERT_TRUE(rig.waitReady());
    auto ack = console->waitForText(R"("sequence":5)");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->qos, 1);
    EXPECT_NE(ack->payload.find(R"("kind":"control_ack")"), std::string::npos);
}

TEST(CloudChannel, DropsWhatCannotBeSent) {
    CloudRig rig;
    auto console = rig.console();
    {
        common::LogCapture logs;
        // Before start the record is dropped with exactly one log line.
        rig.channel->sendMqttMessage("printer", "{}", 0);
        EXPECT_EQ(logs.count("mqtt is not ready."), 1u);
    }
    rig.start();
    ASSERT_TRUE(rig.waitReady());
    common::LogCapture logs;
    // A payload that is not JSON cannot be embedded in the envelope, so it is logged and not
    // published.
    rig.channel->sendMqttMessage("printer", "{not json", 0);
    EXPECT_TRUE(logs.contains("encode mqtt message error: json: "));
    // Waiting for this valid record gives the dropped one time to show up had it been sent; every
    // received payload is checked after it.
    rig.channel->sendMqttMessage("devInfo", R"({"model":"12"})", 0);
    ASSERT_TRUE(console->waitForText("\"kind\":\"devInfo\""));
    for (const auto& r : console->received()) EXPECT_EQ(r.payload.find("not json"), std::string::npos);
}

TEST(CloudChannel, HandlesCommandsConcurrentlyOffTheNetworkThread) {
    CloudRig rig;
    // The second handler sets the promise; the first handler waits on the shared future for up to
    // 10 s.
    std::promise<void> secondSeen;
    auto second = secondSeen.get_future().share();
    std::atomic<bool> firstFinished{false};
    // Both commands use this one handler, told apart only by the decoded name.
    rig.dispatcher.handle<vostrel::ChangeNameRequest>("printer_name", [&](const vostrel::ChangeNameRequest& r) {
        if (r.Name == "first") {
            // Holds its task until the second command was handled beside it.
            firstFinished = second.wait_for(10s) == std::future_status::ready;
        } else {
            secondSeen.set_value();
        }
    });
    common::LogCapture logs;
    rig.start();
    ASSERT_TRUE(rig.waitReady());
    ASSERT_TRUE(logs.waitFor("Subscribed to:"));
    auto console = rig.console();
    rig.command(*console, R"({"kind":"printer_name","data":{"name":"first"}})");
    rig.command(*console, R"({"kind":"printer_name","data":{"name":"second"}})");
    EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
    // If commands ran one after the other, the first would wait its full 10 s before the second
    // ran, and firstFinished would stay false.
    for (int i = 0; i < 500 && !firstFinished; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(firstFinished);
}

} // namespace
} // namespace cloudtest
