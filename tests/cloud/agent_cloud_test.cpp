// The agent wires the cloud channel, the binding and the dispatcher together: from Init to a
// ready session, commands routed to the binding, the periodic tasks started once, and Close.
#include "cloud_rig.h"

#include "common/log.h"
#include "myEnv/env.h"
#include "vostrel/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace cloudtest {
namespace {

using namespace std::chrono_literals;

TEST(AgentCloud, InitConnectsRoutesCommandsAndCloseDisconnects) {
    CloudPeers peers;
    auto& dir = peers.dir;
    auto& ca = peers.ca;
    auto& broker = *peers.broker;
    auto& cloud = *peers.cloud;

    myEnv::Env env(peers.agentConfig("ENABLE_UI=false\nHESTAVO_MODULE_ID=12\n"));
    vostrel::AgentOptions options;
    options.credentialsDir = dir.path();
    options.interfaces = [] {
        return common::Result<std::vector<vostrel::NetInterface>>(std::vector<vostrel::NetInterface>{
            {"eth0", 2, true, false, std::string("\x02\x42\xac\x11\x00\x02", 6), {}}});
    };
    common::FakeClock clock(realNowMillis());
    common::LogCapture logs;
    vostrel::Agent agent(env, clock, options);
    ASSERT_TRUE(agent.Init(ca.certPem()));
    for (int i = 0; i < 1500 && !agent.mqttReady; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(agent.mqttReady);
    ASSERT_TRUE(logs.waitFor("Subscribed to: /vostrin/dev/server/" + kDeviceSn));
    EXPECT_EQ(cloud.registrations(), 1);
    // The tasks start just after the session is marked ready.
    ASSERT_TRUE(logs.waitFor("starting periodic task checkIpChanged"));
    for (const char* task : {"checkNeedSendPrinterInfo", "checkTimeLapseVideo", "checkIpChanged"})
        EXPECT_EQ(logs.count(std::string("starting periodic task ") + task), 1u) << task;

    TestMqttClient console(broker.port(), ca.certFile(), kConsole.user, kConsole.password,
                           agent.identity().publishTopic);
    console.publish(agent.identity().subscribeTopic(),
                    R"({"kind":"bindInfo","data":{"code":200,"uid":"u7","user":"gail"}})");
    for (int i = 0; i < 1000 && agent.binding().boundUid() != "u7"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(agent.binding().boundUid(), "u7");
    EXPECT_TRUE(logs.waitFor("No connection to UI"));
    agent.channel().sendMqttMessage("devInfo", R"({"model":"12"})", 0);
    auto report = console.waitForText(R"("uid":"u7")");
    ASSERT_TRUE(report);

    agent.Close();
    EXPECT_FALSE(agent.channel().connected());
    EXPECT_EQ(logs.count("Connection lost"), 0u);  // a disconnect of our own is no loss
}

} // namespace
} // namespace cloudtest
