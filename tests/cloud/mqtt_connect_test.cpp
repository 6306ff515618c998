// The bound on one MQTT connection attempt: name lookup, TCP connect, handshake and the broker's
// answer all end at the attempt's time limit, and a disconnect (the agent's Close) cuts an attempt
// short, against a listener whose queue is full so that the TCP connect itself never completes.
#include "cloud_rig.h"

#include "common/log.h"
#include "vostrel/mqtt_client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace cloudtest {
namespace {

using namespace std::chrono_literals;

// A loopback listener that never accepts, its queue filled by connections of its own: the kernel
// drops every further SYN, so a connect to it hangs as one to a peer that drops packets does.
class BlackHole {
public:
    BlackHole() {
        mListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(mListen, 0);
        socklen_t len = sizeof addr;
        ::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
        mPort = ntohs(addr.sin_port);
        for (int i = 0; i < 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            mFillers.push_back(fd);
        }
        std::this_thread::sleep_for(50ms);  // lets the handshakes of the fillers settle
    }
    ~BlackHole() {
        for (int fd : mFillers) ::close(fd);
        ::close(mListen);
    }
    int port() const { return mPort; }

private:
    int mListen = -1;
    int mPort = 0;
    std::vector<int> mFillers;
};

// A client of the black hole with the given limit on its attempts.
struct HoleClient {
    testsupport::TempDir dir;
    common::FakeClock clock{realNowMillis()};
    std::unique_ptr<vostrel::MqttClient> client;

    HoleClient(const BlackHole& hole, common::Millis limit) {
        std::filesystem::create_directories(dir.file("ca"));
        testsupport::TestCa ca(dir.file("ca"));
        auto tls = vostrel::BrokerTls::create({ca.certPem(), kBrokerCn, kBrokerOrg}, clock);
        vostrel::MqttOptions options{"127.0.0.1", hole.port(), "dev", "dev", "pw"};
        options.connectTimeout = limit;
        client = std::make_unique<vostrel::MqttClient>(options, tls ? std::move(*tls) : nullptr,
                                                       vostrel::MqttHandlers{});
    }
};

TEST(MqttConnect, ATcpConnectThatNeverCompletesEndsAtTheAttemptsTimeLimit) {
    BlackHole hole;
    HoleClient hc(hole, 300ms);
    auto st = hc.client->connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "connection attempt timed out");
    EXPECT_FALSE(hc.client->isConnected());
}

TEST(MqttConnect, ADisconnectCutsAnAttemptShort) {
    BlackHole hole;
    HoleClient hc(hole, 30s);
    auto attempt = std::async(std::launch::async, [&] { return hc.client->connect(); });
    std::this_thread::sleep_for(200ms);  // the attempt is under way
    hc.client->disconnect(common::Millis(0));
    ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
    auto st = attempt.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "connection attempt cancelled");
    EXPECT_FALSE(hc.client->isConnected());
}

TEST(MqttConnect, ARefusedConnectionFailsAtOnceWithTheSystemsReason) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.file("ca"));
    testsupport::TestCa ca(dir.file("ca"));
    common::FakeClock clock(realNowMillis());
    auto tls = vostrel::BrokerTls::create({ca.certPem(), kBrokerCn, kBrokerOrg}, clock);
    ASSERT_TRUE(tls);
    vostrel::MqttClient client({"127.0.0.1", testsupport::freePort(), "dev", "dev", "pw"}, std::move(*tls), {});
    auto attempt = std::async(std::launch::async, [&] { return client.connect(); });
    ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);  // not the 30 s of the limit
    auto st = attempt.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Connection refused");
}

TEST(MqttConnect, AHostNameIsLookedUpWithinTheAttempt) {
    CloudPeers peers;
    common::FakeClock clock(realNowMillis());
    auto tls = vostrel::BrokerTls::create({peers.ca.certPem(), kBrokerCn, kBrokerOrg}, clock);
    ASSERT_TRUE(tls);
    vostrel::MqttOptions options{"localhost", peers.broker->port(), kDevice.user, kDevice.user, kDevice.password};
    options.connectTimeout = 10s;
    vostrel::MqttClient client(options, std::move(*tls), {});
    auto st = client.connect();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(client.isConnected());
}

TEST(MqttConnect, ClosingTheChannelEndsAnAttemptInProgress) {
    BlackHole hole;
    CloudRig rig;
    rig.store->SaveCredentials("127.0.0.1", hole.port(), kDevice.user, kDevice.password);
    common::LogCapture logs;
    rig.start();
    std::this_thread::sleep_for(300ms);  // the first attempt is under way (its limit: 10 s)
    auto closed = std::async(std::launch::async, [&] { rig.channel->Close(); });
    ASSERT_EQ(closed.wait_for(8s), std::future_status::ready);
    EXPECT_TRUE(logs.contains("mqtt connect error : connection attempt cancelled"));
    EXPECT_FALSE(rig.mqttReady);
}

} // namespace
} // namespace cloudtest
