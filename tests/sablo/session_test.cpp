// Login to the bridge and the session's upkeep, against the sandbox's SDK-cloud fakes.
#include "bridge_fixture.h"
#include "session.h"

#include <algorithm>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Builds a server entry in the form "token@ip port" as the gateway returns it.
std::string server(const std::string& token, const std::string& ip, const std::string& port) {
    return token + "@" + ip + " " + port;
}

// A second Sablo_Device_Login on the same context is refused without another login reaching the
// bridge.
TEST_F(BridgeSession, LoginIsAcceptedOnceAndASecondLoginIsRefused) {
    login();
    EXPECT_EQ(std::vector<int>{1}, HostSide::get().seenStates());
    auto logins = bridge.logins();
    ASSERT_EQ(1u, logins.size());
    EXPECT_EQ(udid, logins[0]["udid"]);
    EXPECT_EQ("secret-1", logins[0]["secretId"]);
    EXPECT_FALSE(logins[0].contains("lastwill"));
    EXPECT_EQ("/api/v1/sablo/gateway/bridge/" + udid, gateway->bridgeQueries().at(0));
    EXPECT_EQ(SABLO_ER_LOGIN_ALREADY_CALLED, Sablo_Device_Login(ctx, HostSide::loginState));
    EXPECT_EQ(1u, bridge.logins().size());
}

struct QueryCase {
    const char* name;
    int status;
    std::string body;
    int expected;
};

class BridgeQuery : public BridgeSession, public ::testing::WithParamInterface<QueryCase> {};

// Each case queues one gateway answer; only a successful login leaves a login at the bridge.
TEST_P(BridgeQuery, AnswersOfTheGatewayDecideTheLogin) {
    const QueryCase& c = GetParam();
    gateway->queueBridgeAnswer({c.status, c.body});
    EXPECT_EQ(c.expected, Sablo_Device_Login(ctx, HostSide::loginState));
    EXPECT_EQ(c.expected == 0 ? 1u : 0u, bridge.logins().size());
}

// A valid slave entry, so that each case varies only the field it names.
const std::string kSlave = "\"slave\":\"s@127.0.0.1 1\"";
INSTANTIATE_TEST_SUITE_P(
    Gateway, BridgeQuery,
    ::testing::Values(
        QueryCase{"WithoutSlave", 200, "{\"server\":\"t@127.0.0.1 1\"}", SABLO_ER_HTTP_ERROR},
        QueryCase{"WithoutServer", 200, "{" + kSlave + "}", SABLO_ER_HTTP_ERROR},
        QueryCase{"EmptyServer", 200, "{\"server\":\"\"," + kSlave + "}", SABLO_ER_HTTP_ERROR},
        QueryCase{"NoBody", 200, "", SABLO_ER_HTTP_ERROR},
        QueryCase{"TokenOf256", 200, "{\"server\":\"" + server(std::string(256, 't'), "127.0.0.1", "1") + "\"," + kSlave + "}",
                  SABLO_ER_HTTP_ERROR},
        QueryCase{"AddressOf46", 200, "{\"server\":\"" + server("t", std::string(46, '1'), "1") + "\"," + kSlave + "}",
                  SABLO_ER_HTTP_ERROR},
        QueryCase{"PortOf6", 200, "{\"server\":\"" + server("t", "127.0.0.1", "123456") + "\"," + kSlave + "}",
                  SABLO_ER_HTTP_ERROR},
        QueryCase{"SlaveTokenOf256", 200,
                  "{\"server\":\"t@127.0.0.1 1\",\"slave\":\"" + server(std::string(256, 's'), "127.0.0.1", "1") + "\"}",
                  SABLO_ER_HTTP_ERROR},
        QueryCase{"Code1003", 403, "{\"err_code\":1003}", SABLO_ER_INVALID_UDID},
        QueryCase{"Code4003", 403, "{\"err_code\":4003}", SABLO_ER_SERVER_CODE_4003},
        QueryCase{"Code4005", 403, "{\"err_code\":4005}", SABLO_ER_SERVER_CODE_4004},
        QueryCase{"Code1001", 403, "{\"err_code\":1001}", SABLO_ER_BIND_SERVER_LOGIN_FAIL},
        QueryCase{"Code1005", 403, "{\"err_code\":1005}", SABLO_ER_SERVER_CODE_1005},
        QueryCase{"Code1006", 403, "{\"err_code\":1006}", SABLO_ER_DEVICE_NOT_READY},
        QueryCase{"UnknownCode", 403, "{\"err_code\":9999}", SABLO_ER_HTTP_ERROR},
        QueryCase{"ErrorWithoutCode", 500, "{}", SABLO_ER_HTTP_ERROR},
        QueryCase{"ErrorNotJson", 500, "oops", SABLO_ER_HTTP_ERROR}),
    [](const ::testing::TestParamInfo<QueryCase>& i) { return std::string(i.param.name); });

// The largest accepted fields are a 255-character token, a 45-character address and a five-digit
// port; the buffers are one byte larger for the terminator, and the cases of 256, 46 and 6
// characters above are refused.
TEST_F(BridgeSession, FieldsAtTheirLimitsAreTakenWhole) {
    bridge_attr* main = CreateBridgeAttr();
    bridge_attr* slave = CreateBridgeAttr();
    const std::string token(255, 'k');
    gateway->queueBridgeAnswer({200, "{\"server\":\"" + server(token, std::string(45, '9'), "65535") + "\"," + kSlave + "}"});
    ASSERT_EQ(0, Sablo_Query_Bridge_Server(main, slave, udid.c_str(), nullptr, 10000, nullptr, nullptr));
    char t[256], ip[46], port[6];
    EXPECT_EQ(0, GetBridgeServerToken(main, t, sizeof t));
    EXPECT_EQ(token, t);
    EXPECT_EQ(0, GetBridgeServerIP(main, ip, sizeof ip));
    EXPECT_EQ(std::string(45, '9'), ip);
    EXPECT_EQ(0, GetBridgeServerPort(main, port, sizeof port));
    EXPECT_STREQ("65535", port);
    ReleaseBridgeAttr(main);
    ReleaseBridgeAttr(slave);
}

// The keep-alive is due strictly after 300,000 ms: none is sent at exactly that time, one goes out
// a millisecond later, and the host sees state 1 again.
TEST_F(BridgeSession, KeepAliveGoesOutAfterMoreThanFiveMinutes) {
    login();
    advance(300000 - 1000);  // the clock moved 0 ms during the login itself
    advance(1000);
    EXPECT_EQ(1u, bridge.logins().size()) << "not at 300,000 ms";
    advance(1);
    ASSERT_TRUE(bridge.waitForLogins(2));
    EXPECT_FALSE(bridge.logins()[1].contains("lastwill"));
    ASSERT_TRUE(HostSide::get().waitForStates(2));
    EXPECT_EQ((std::vector<int>{1, 1}), HostSide::get().seenStates());
}

// With the bridge silent, the keep-alive login goes unanswered, and 15,001 ms later the host is
// told state 4.
TEST_F(BridgeSession, AKeepAliveWithoutAnswerCountsAsALoss) {
    login();
    bridge.setSilent(true);
    advance(300001);
    ASSERT_TRUE(bridge.waitForLogins(2));
    advance(15001);
    ASSERT_TRUE(HostSide::get().waitForStates(2));
    EXPECT_EQ(4, HostSide::get().seenStates()[1]);
}

// Waits until the forward task has logged `count` re-login results: it then waits out its back-off.
bool reloginsFinished(LogCapture& log, size_t count) {
    bool ok = eventually([&] {
        size_t n = 0;
        for (const auto& l : log.lines()) n += l.rfind("Sablo_Device_Login_Inner ret[", 0) == 0;
        return n >= count;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ok;
}

// Four failing gateway answers are queued. The third re-login comes 40,000 ms after the second;
// the fourth then fails at the HTTPS layer against an unused port, so the gateway sees no query.
// The fifth, 5,000 ms later, takes the last failing answer, and the one 40,000 ms after that finds
// the queue empty and logs in.
TEST_F(BridgeSession, ReloginAtOnceThenWithJitterThenEveryFortySeconds) {
    LogCapture log;
    login();
    const size_t queries = gateway->bridgeQueryCount();
    for (int i = 0; i < 4; ++i) gateway->queueBridgeAnswer({500, "{}"});
    bridge.dropConnections();
    ASSERT_TRUE(HostSide::get().waitForStates(2));
    EXPECT_EQ(4, HostSide::get().seenStates()[1]);
    ASSERT_TRUE(reloginsFinished(log, 1)) << "the first re-login runs at once";
    EXPECT_EQ(queries + 1, gateway->bridgeQueryCount());
    advance(36999);
    EXPECT_EQ(queries + 1, gateway->bridgeQueryCount());
    advance(6001);  // 43,000 ms: the jittered wait (37 to 43 s) is over
    ASSERT_TRUE(reloginsFinished(log, 2));
    EXPECT_EQ(queries + 2, gateway->bridgeQueryCount());
    advance(39999);
    EXPECT_EQ(queries + 2, gateway->bridgeQueryCount());
    advance(1);
    ASSERT_TRUE(reloginsFinished(log, 3));
    EXPECT_EQ(queries + 3, gateway->bridgeQueryCount());
    // A failure of the HTTPS layer itself is retried after 5 s.
    YOTRA_SDK_Set_Gateway_Host(nullptr, ("127.0.0.1:" + std::to_string(testsupport::freePort())).c_str());
    advance(40000);
    ASSERT_TRUE(reloginsFinished(log, 4));
    YOTRA_SDK_Set_Gateway_Host(nullptr, ("127.0.0.1:" + std::to_string(gateway->port())).c_str());
    advance(4999);
    EXPECT_EQ(queries + 3, gateway->bridgeQueryCount());
    advance(1);
    ASSERT_TRUE(reloginsFinished(log, 5));
    EXPECT_EQ(queries + 4, gateway->bridgeQueryCount());
    advance(40000);
    ASSERT_TRUE(eventually([&] { return HostSide::get().seenStates().back() == 1; }));
}

// Error code 4002 makes the host see state 2 after the loss, and no further gateway query follows
// in 50 s.
TEST_F(BridgeSession, ARejectedUdidEndsTheRelogins) {
    login();
    gateway->queueBridgeAnswer({403, "{\"err_code\":4002}"});
    bridge.dropConnections();
    ASSERT_TRUE(HostSide::get().waitForStates(3));
    EXPECT_EQ((std::vector<int>{1, 4, 2}), HostSide::get().seenStates());
    const size_t queries = gateway->bridgeQueryCount();
    advance(50000);
    EXPECT_EQ(queries, gateway->bridgeQueryCount());
}

// A 301 answer to the keep-alive makes the device query the gateway with the code and the current
// server address, log in at the other bridge and clear `redirect_requested`. A request forwarded
// there is answered, and the old connection is closed.
TEST_F(BridgeSession, ARedirectFromTheCurrentServerMovesTheDevice) {
    login();
    gateway->setRedirectTarget(other.token(), other.port());
    bridge.queueLoginCodes({301});
    advance(300001);  // the keep-alive login is answered 301
    ASSERT_TRUE(other.waitForLogins(1, 5000));
    auto queries = gateway->bridgeQueries();
    EXPECT_EQ("/api/v1/sablo/gateway/bridge/" + udid + "?code=301&serverIP=127.0.0.1", queries.back());
    ASSERT_TRUE(eventually([&] { return HostSide::get().seenStates().size() >= 2; }));
    EXPECT_EQ(1, HostSide::get().seenStates().back());
    ASSERT_TRUE(eventually([&] { return ctx->redirect_requested.load() == 0; }));
    other.forward(udid, request("{\"func\":\"getProfile\"}", 9));
    auto answer = other.waitResponse(9, "app-psk");
    ASSERT_TRUE(answer);
    EXPECT_EQ("printer", answer->inner["content"]["name"]);
    EXPECT_TRUE(eventually([&] { return bridge.connectionCount() == 0; })) << "the old connection is closed";
}

// The login at the redirect target is sent again 15,001 ms after it went unanswered, preceded by a
// fresh gateway query carrying the same code and address.
TEST_F(BridgeSession, AnUnansweredRedirectLoginIsSentAgainAfterFifteenSeconds) {
    login();
    gateway->setRedirectTarget(other.token(), other.port());
    other.setSilent(true);
    bridge.queueLoginCodes({301});
    advance(300001);  // the keep-alive login is answered 301
    ASSERT_TRUE(other.waitForLogins(1, 5000));
    const size_t queries = gateway->bridgeQueryCount();
    advance(15000);
    EXPECT_EQ(1u, other.logins().size()) << "not yet at 15,000 ms";
    EXPECT_EQ(queries, gateway->bridgeQueryCount());
    advance(1);
    ASSERT_TRUE(other.waitForLogins(2, 5000));
    auto all = gateway->bridgeQueries();
    ASSERT_GT(all.size(), queries);
    EXPECT_EQ("/api/v1/sablo/gateway/bridge/" + udid + "?code=301&serverIP=127.0.0.1", all[queries])
        << "the redirect is queried anew";
}

// Binding a port and closing it at once leaves a loopback port that refuses connections. The login
// runs on another thread and does not finish when the refusal happens: it fails with
// SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL only once the connect wait reaches 15,000 ms, with no host
// callback.
TEST_F(BridgeSession, ARefusedConnectFailsTheLoginWhenTheConnectWaitEnds) {
    int refused = 0;
    close(sandbox::listenLoopback(0, &refused, false));  // nothing listens there any more
    gateway->setBridge(bridge.token(), refused, "slave-token", other.port());
    auto login = std::async(std::launch::async, [&] { return Sablo_Device_Login(ctx, HostSide::loginState); });
    // The record's lock is held while `connection` is read.
    auto connecting = [&] {
        yotra_platform_mutex_lock(ctx->main_bridge->lock);
        const bool started = ctx->main_bridge->connection != nullptr;
        yotra_platform_mutex_unlock(ctx->main_bridge->lock);
        return started;
    };
    ASSERT_TRUE(eventually(connecting));
    EXPECT_TRUE(eventually([&] { return GetBridgeServerState(ctx->main_bridge) == BRIDGE_STATE_NONE; }));
    advance(14999);
    EXPECT_EQ(std::future_status::timeout, login.wait_for(std::chrono::milliseconds(50)))
        << "a refused connection surfaces when the connect wait ends";
    advance(1);
    ASSERT_EQ(std::future_status::ready, login.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL, login.get());
    EXPECT_TRUE(bridge.logins().empty());
    EXPECT_TRUE(HostSide::get().seenStates().empty());
    EXPECT_EQ(nullptr, ctx->main_bridge->connection) << "the record is reset";
}

TEST_F(BridgeSession, ARedirectCodeFromAnotherServerIsIgnored) {
    login();
    DeviceSabloPacketHandler(ctx, 3, PROTOCOL_TYPE_DEVICE_LOGIN_R,
                             reinterpret_cast<const unsigned char*>("{\"code\":301}"), 12, "127.0.0.2", "1");
    EXPECT_EQ(0, ctx->redirect_requested.load());
    DeviceSabloPacketHandler(ctx, 3, PROTOCOL_TYPE_DEVICE_LOGIN_R,
                             reinterpret_cast<const unsigned char*>("{\"code\":503}"), 12, "127.0.0.1",
                             std::to_string(bridge.port()).c_str());
    EXPECT_EQ(1, ctx->redirect_requested.load());
}

// Half of a 200,000-byte framed packet arrives before the connection drops; the session reports
// the loss and then logs in again.
TEST_F(BridgeSession, AConnectionDroppedInsideAPacketLeavesNothingBehind) {
    login();
    std::string packet = sandbox::framePacket(16, std::string(200000, '{'));
    bridge.sendRaw(udid, packet.substr(0, 100000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bridge.dropConnections();
    ASSERT_TRUE(HostSide::get().waitForStates(2));
    EXPECT_EQ(4, HostSide::get().seenStates()[1]);
    ASSERT_TRUE(eventually([&] { return HostSide::get().seenStates().back() == 1; }));  // logged in again
    // The address sanitizer's leak check at exit finds the half packet if its buffer was kept.
}

// With the re-login still awaiting an answer, Sablo_Device_Delete returns in under a second, and
// no state callback follows it.
TEST_F(BridgeSession, DeleteEndsAReloginInProgressWithinASecond) {
    login();
    bridge.setSilent(true);
    bridge.dropConnections();
    ASSERT_TRUE(bridge.waitForLogins(2));  // the re-login now waits for an answer that never comes
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Sablo_Device_Delete(ctx));
    ctx = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    const size_t states = HostSide::get().seenStates().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(states, HostSide::get().seenStates().size()) << "no callback after the delete";
}

// setLastWill without arguments is answered 400. With a topic it is answered 200, the host stores
// one setting, and a login carrying the last will goes out 5,001 ms later.
TEST_F(BridgeSession, LastWillSetByAnAppGoesOutWithinFiveSeconds) {
    login();
    auto bad = ask("{\"func\":\"setLastWill\"}", 3);
    ASSERT_TRUE(bad);
    EXPECT_EQ(400, bad->inner["statusCode"]) << bad->outer.dump();
    auto ok = ask("{\"func\":\"setLastWill\",\"args\":{\"topic\":\"gone\"}}", 4);
    ASSERT_TRUE(ok);
    EXPECT_EQ(200, ok->inner["statusCode"]);
    EXPECT_EQ(1u, HostSide::get().settings.size());
    advance(5001);
    ASSERT_TRUE(bridge.waitForLogins(2));
    EXPECT_EQ("gone", bridge.logins()[1]["lastwill"]["topic"]);
    ASSERT_TRUE(HostSide::get().waitForStates(2));  // its answer is in before the clock moves on
    // An answer that came in before the send returned counts too: nothing is awaited any more
    // (otherwise the next pass would take the session for lost and log in again, last will and all).
    EXPECT_TRUE(eventually([&] { return ctx->awaiting_login_response.load() == 0; }));
    advance(300001);  // bit 2 is clear again: the keep-alive carries no last will
    ASSERT_TRUE(bridge.waitForLogins(3));
    EXPECT_FALSE(bridge.logins()[2].contains("lastwill")) << bridge.logins()[2].dump();
    ASSERT_TRUE(HostSide::get().waitForStates(3));
    EXPECT_EQ((std::vector<int>{1, 1, 1}), HostSide::get().seenStates()) << "no loss on the way";
}

// A listener that accepts and never reads, so that a large send fills every buffer on the way.
struct DeafPeer {
    // `listener` accepts on a loopback port written into `port`; `peer` is the accepted socket,
    // which the test sets.
    int listener = -1, peer = -1;
    int port = 0;
    DeafPeer() {
        listener = sandbox::listenLoopback(0, &port, false);
    }
    void resetPeer() {  // closes with a reset: the device side sees the connection break
        // A linger time of zero makes close send a reset instead of an orderly shutdown.
        linger l{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(peer);
        peer = -1;
    }
    ~DeafPeer() {
        if (peer >= 0) close(peer);
        close(listener);
    }
};

// Connection error callback: resets the bridge record passed as `arg`.
void resetOnError(TConnection*, int, void* arg) { ResetBridgeAttr(static_cast<bridge_attr*>(arg)); }

// A 40 MiB send (41,943,040 bytes) to a peer that never reads is still blocked after 300 ms.
// Resetting the peer must run the error callback and end the send with an error within 5 s,
// leaving the record in state none.
TEST_F(BridgeSession, ASendWaitingForTheManagerNeverBlocksTheManagersCallbacks) {
    DeafPeer deaf;
    bridge_attr* attr = CreateBridgeAttr();
    SetBridgeServerIP(attr, "127.0.0.1");
    SetBridgeServerPort(attr, std::to_string(deaf.port).c_str());
    ASSERT_EQ(0, ConnectToBridge(attr, nullptr, nullptr, 5000, nullptr, nullptr));
    deaf.peer = accept(deaf.listener, nullptr, nullptr);
    ASSERT_EQ(0, SetBridgeConnectionErrCB(attr, resetOnError, attr));
    std::string big(40u << 20, 'x');
    auto sending = std::async(std::launch::async, [&] {
        return SendMsgToBridge(attr, reinterpret_cast<const unsigned char*>(big.data()), big.size());
    });
    EXPECT_EQ(std::future_status::timeout, sending.wait_for(std::chrono::milliseconds(300)));
    deaf.resetPeer();  // the manager's error callback takes the record's lock
    ASSERT_EQ(std::future_status::ready, sending.wait_for(std::chrono::seconds(5)));
    EXPECT_NE(0, sending.get());
    EXPECT_TRUE(eventually([&] { return GetBridgeServerState(attr) == BRIDGE_STATE_NONE; }));
    ReleaseBridgeAttr(attr);
    SabloManagerBarrier();
}

// Only the character at SABLO_UDID_KIND_INDEX decides the kind; a null or short UDID is neither
// kind.
TEST(UdidKind, TheCharacterAfterThePublicIdentifierTellsTheKind) {
    std::string plain = makeUdid(), gateway = plain, mqtt = plain;
    gateway[SABLO_UDID_KIND_INDEX] = SABLO_UDID_KIND_GATEWAY;
    mqtt[SABLO_UDID_KIND_INDEX] = SABLO_UDID_KIND_MQTT;
    EXPECT_FALSE(IsUDIDForGateway(plain.c_str()));
    EXPECT_FALSE(IsUDIDForMqtt(plain.c_str()));
    EXPECT_TRUE(IsUDIDForGateway(gateway.c_str()));
    EXPECT_FALSE(IsUDIDForMqtt(gateway.c_str()));
    EXPECT_TRUE(IsUDIDForMqtt(mqtt.c_str()));
    EXPECT_FALSE(IsUDIDForGateway(mqtt.c_str()));
    EXPECT_FALSE(IsUDIDForMqtt(nullptr));
    EXPECT_FALSE(IsUDIDForGateway("short"));
}

}  // namespace
