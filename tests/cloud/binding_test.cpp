// Binding: the cloud's bind and unbind messages over the broker, the screen messages they give,
// the bound user in every envelope, unbinding from the screen, and the binding check.
#include "cloud_rig.h"

#include "common/json.h"
#include "common/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace cloudtest {
namespace {

using namespace std::chrono_literals;

std::string lastUi(CloudRig& rig, size_t count) {
    for (int i = 0; i < 1000 && rig.uiMessages().size() < count; ++i) std::this_thread::sleep_for(10ms);
    auto ui = rig.uiMessages();
    if (ui.size() != count) return "(" + std::to_string(ui.size()) + " screen messages)";
    return common::json::encode(ui.back());
}

struct BindStep {
    const char* command;  // published by the cloud
    const char* screen;   // the screen message it gives
    const char* boundUid; // the binding afterwards
    const char* boundUser;
};

TEST(Binding, FollowsTheCloudsMessagesAndTellsTheScreen) {
    CloudRig rig;
    common::LogCapture logs;
    rig.start();
    ASSERT_TRUE(rig.waitReady());
    ASSERT_TRUE(logs.waitFor("Subscribed to:"));
    auto console = rig.console();
    const BindStep steps[] = {
        {R"({"kind":"bindInfo","data":{"code":200,"msg":"ok","uid":"u1","user":"alice","sn":"x"}})",
         R"({"cmd":"bind","data":{"uid":"u1","user":"alice"},"sender":"Hestavo"})", "u1", "alice"},
        // Bound already: the screen shows the other user, the stored binding stays.
        {R"({"kind":"bind","data":{"code":201,"uid":"u2","user":"bob"}})",
         R"({"cmd":"bind_already","data":{"uid":"u2","user":"bob"},"sender":"Hestavo"})", "u1", "alice"},
        {R"({"kind":"bind","data":{"code":500,"uid":"u2","user":"bob"}})",
         R"({"cmd":"bind_failed","data":{"errorCode":500},"sender":"Hestavo"})", "u1", "alice"},
        // The screen gets the stored user, not the one the message names.
        {R"({"kind":"unbind","data":{"code":200,"uid":"u9","user":"zed"}})",
         R"({"cmd":"unbind","data":{"uid":"u1","user":"alice"},"sender":"Hestavo"})", "", ""},
        {R"({"kind":"unbind","data":{"code":200,"uid":"u9","user":"zed"}})",
         R"({"cmd":"unbind","data":{"uid":"","user":""},"sender":"Hestavo"})", "", ""},
        {R"({"kind":"bind","data":{"code":200,"uid":"u3","user":"carol"}})",
         R"({"cmd":"bind","data":{"uid":"u3","user":"carol"},"sender":"Hestavo"})", "u3", "carol"},
    };
    size_t count = 0;
    for (const auto& step : steps) {
        rig.command(*console, step.command);
        EXPECT_EQ(lastUi(rig, ++count), step.screen) << step.command;
        auto bound = rig.binding->bound();
        EXPECT_EQ(bound.uid, step.boundUid) << step.command;
        EXPECT_EQ(bound.userName, step.boundUser) << step.command;
    }
    EXPECT_TRUE(logs.contains("get bind info with code: 500"));

    // The bound user's id is in the next envelope any piece sends.
    rig.channel->sendMqttMessage("devInfo", R"({"model":"12"})", 0);
    auto report = console->waitForText("\"kind\":\"devInfo\"");
    ASSERT_TRUE(report);
    EXPECT_NE(report->payload.find(R"("uid":"u3")"), std::string::npos) << report->payload;

    // A "unbind" with another code changes nothing.
    rig.command(*console, R"({"kind":"unbind","data":{"code":404}})");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig.uiMessages().size(), count);
    EXPECT_EQ(rig.binding->boundUid(), "u3");

    // Unbinding on the screen: forgotten first, so the cloud's message carries an empty "uid".
    rig.binding->SendUnBind();
    auto unbind = console->waitForText("\"kind\":\"unbind\"");
    ASSERT_TRUE(unbind);
    EXPECT_EQ(unbind->qos, 0);
    EXPECT_NE(unbind->payload.find(R"("uid":"","ts":)"), std::string::npos) << unbind->payload;
    EXPECT_NE(unbind->payload.find(R"("data":{"supplierCode":"VOZ300"})"), std::string::npos);
    EXPECT_EQ(rig.binding->boundUid(), "");
}

TEST(Binding, CheckBacksOffUntilItSucceedsAndStoresTheFirstUser) {
    CloudRig rig;
    rig.cloud->setUsers(R"([{"bindUserId":"first","deviceId":"d","bindUserName":"ann"},)"
                        R"({"bindUserId":"second","deviceId":"d","bindUserName":"ben"}])");
    rig.cloud->failCheckBind(6);
    common::LogCapture logs;
    rig.start();
    ASSERT_TRUE(rig.waitReady(30s));
    using S = std::chrono::seconds;
    EXPECT_EQ(rig.clock.sleeps(), (std::vector<common::Millis>{S(1), S(4), S(9), S(15), S(15), S(15)}));
    EXPECT_EQ(rig.cloud->checkBinds(), 7);
    EXPECT_EQ(rig.binding->bound().uid, "first");
    EXPECT_EQ(rig.binding->bound().userName, "ann");
    EXPECT_TRUE(logs.contains("[check bind] get user id : first"));
}

TEST(Binding, AnEmptyCheckKeepsTheBindingItHad) {
    CloudRig rig;
    rig.binding->onGetBind(200, "", "u1", "alice", "");
    for (const char* empty : {"[]", "null"}) {
        rig.cloud->setUsers(empty);
        std::stop_source stop;
        EXPECT_TRUE(rig.binding->checkBindUntilDone(kDevice.password, stop.get_token()));
        EXPECT_EQ(rig.binding->bound().uid, "u1") << empty;
    }
    auto users = rig.binding->SendCheckBind(kDevice.password);
    ASSERT_TRUE(users);
    EXPECT_TRUE(users->empty());
}

} // namespace
} // namespace cloudtest
