// The agent role in this process against the device host program in a child process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "P2PTunnelAPIs.h"
#include "PELXAPIs.h"
#include "pelx_fixture.h"
#include "relay.h"
#include "state.h"
#include "tunnel_support.h"

using namespace tunnel_test;
using testing_pelx::WaitFor;

namespace {

// The device program gets these through --udid and TUNNEL_SECRET. Logins pass the secret's length
// without its NUL: sizeof is 14, so 13 bytes are sent.
constexpr char kUdid[] = "TUNNEL-DEV-1";
constexpr char kSecret[] = "correct horse";
// 16u << 20 is 16 MiB, that is 16,777,216 bytes, which the bulk service sends.
constexpr size_t kBulkBytes = 16u << 20;

// The tunnel library reads this time once SetUp installs FakeClock. Tests add to it to move time
// forward without waiting, for example through a released channel's rest.
std::atomic<int64_t> fakeNow{1000000};
int64_t FakeClock() { return fakeNow.load(); }

// Binds port 0 on loopback so the kernel picks a port, reads that port back and closes the socket;
// the port was free only at that moment.
uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Built once, so the bulk service and the tests compare the same 16 MiB pattern.
const std::vector<char>& Bulk() {
    static const auto bytes = Pattern(kBulkBytes, 7);
    return bytes;
}

// One relay, the services and the device program for the whole suite.
struct Device {
    sandbox::Relay relay;
    TcpService echo{Echo};
    // Sends the whole pattern, then half-closes so the reader sees the end, then reads from the
    // peer before the handler returns.
    TcpService bulk{[](int fd) {
        SendAll(fd, Bulk().data(), Bulk().size());
        shutdown(fd, SHUT_WR);
        ReadAll(fd, 0, 20000);
    }};
    // Its port is not among the --port values given to the device program, so mappings to it are
    // expected to be refused.
    TcpService forbidden{[](int) {}};
    httplib::Server http;
    int httpPort = 0;
    std::thread httpThread;
    std::unique_ptr<Child> child;
    std::string blob;

    Device() {
        // The first assign only fixes the size, 3 × 1024 × 1024 + 5 = 3,145,733 bytes, and the
        // pattern of that size then replaces the content.
        blob.assign(3 * 1024 * 1024 + 5, '\0');
        auto p = Pattern(blob.size(), 3);
        blob.assign(p.begin(), p.end());
        http.Get("/blob", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(blob, "application/octet-stream");
        });
        // Binding before the thread starts gives the port number now, for the device program's
        // arguments below.
        httpPort = http.bind_to_any_port("127.0.0.1");
        httpThread = std::thread([this] { http.listen_after_bind(); });
        relay.Start("127.0.0.1", 0);
        // --port lists the ports the device allows. web names the HTTP service for service
        // mappings. --lan-direct with PELX_LAN_ADDR is what the LAN-direct test relies on.
        child = std::make_unique<Child>(
            std::vector<std::string>{TUNNEL_DEVICE_PROGRAM, "--udid", kUdid, "--relay", relay.Address(),
                                     "--port", std::to_string(echo.Port()), "--port",
                                     std::to_string(bulk.Port()), "--port", std::to_string(httpPort),
                                     "--service", "web=" + std::to_string(httpPort), "--max-sessions", "10",
                                     "--lan-direct"},
            std::vector<std::string>{std::string("TUNNEL_SECRET=") + kSecret, "PELX_LAN_ADDR=127.0.0.1"});
    }
    // The device program goes first, then the relay it registers with, then the HTTP server. Its
    // thread is joined before blob, which its handler reads, is destroyed.
    ~Device() {
        child.reset();
        relay.Stop();
        http.stop();
        httpThread.join();
    }
};

// Created once in SetUpTestSuite and shared by every AgentTest test.
Device* device = nullptr;

class AgentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        device = new Device;
        // Waits up to 20000 ms for the relay to count the device program. If it never does, the
        // program's output is printed.
        ASSERT_TRUE(WaitFor([] { return device->relay.Devices() == 1; }, 20000)) << device->child->Output();
    }
    static void TearDownTestSuite() {
        delete device;
        device = nullptr;
    }
    // PELX_DIRECT is cleared because some tests set it to 0 to keep sessions on the relay. The
    // clock and relay address are set before the agent is initialized.
    void SetUp() override {
        ASSERT_NE(device, nullptr);
        unsetenv("PELX_DIRECT");
        tunnel::SetClock(FakeClock);
        ASSERT_EQ(PELX_Set_Relay_Address(device->relay.Address().c_str()), 0);
        ASSERT_EQ(P2PTunnelAgentInitialize(2), 0);
    }
    // Each test must leave the agent deinitializable so the next SetUp starts it fresh.
    void TearDown() override {
        EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
        tunnel::SetClock(nullptr);
        unsetenv("PELX_DIRECT");
    }
    // err starts at 1, so the check that it equals 0 shows that the library wrote it.
    int Login() {
        int err = 1;
        int sid = P2PTunnelAgent_Connect(kUdid, kSecret, int(sizeof kSecret - 1), &err);
        EXPECT_GE(sid, 0);
        EXPECT_EQ(err, 0);
        return sid;
    }
    // Returns the local port a client connects to in order to reach remote through session sid.
    uint16_t Map(int sid, uint16_t remote) {
        uint16_t local = FreePort();
        EXPECT_GE(P2PTunnelAgent_PortMapping(sid, local, remote), 0);
        return local;
    }
};

TEST_F(AgentTest, EchoHttpAndBulkThroughPortMappings) {
    int sid = Login();
    ASSERT_GE(sid, 0);
    uint16_t echoPort = Map(sid, device->echo.Port());
    uint16_t httpPort = Map(sid, uint16_t(device->httpPort));
    uint16_t bulkPort = Map(sid, device->bulk.Port());

    // 1 << 20 = 1,048,576 bytes are echoed. The writer runs on its own thread so writing and
    // reading overlap, and its half-close lets ReadAll see the end.
    int fd = Connect(echoPort);
    ASSERT_GE(fd, 0);
    auto up = Pattern(1 << 20, 11);
    std::thread writer([&] {
        SendAll(fd, up.data(), up.size());
        shutdown(fd, SHUT_WR);
    });
    auto back = ReadAll(fd);
    writer.join();
    close(fd);
    EXPECT_EQ(back, up);

    httplib::Client client("127.0.0.1", httpPort);
    client.set_read_timeout(20, 0);
    // Both requests through the same mapping must return the full 3,145,733-byte blob within the
    // 20 s read timeout.
    for (int i = 0; i < 2; ++i) {
        auto res = client.Get("/blob");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(res->body == device->blob);
    }

    fd = Connect(bulkPort);
    ASSERT_GE(fd, 0);
    // The bulk service sends 16 MiB and then half-closes; up to 60000 ms are allowed to read all
    // of it.
    auto bulk = ReadAll(fd, 0, 60000);
    close(fd);
    EXPECT_TRUE(bulk == Bulk()) << bulk.size();
    EXPECT_GT(P2PTunnel_LastIOTime(sid), 0);
}

TEST_F(AgentTest, RelayedSessionCarriesTheSameBytes) {
    // Keeps this session on the relay; TearDown clears the variable again.
    setenv("PELX_DIRECT", "0", 1);
    int sid = Login();
    ASSERT_GE(sid, 0);
    int fd = Connect(Map(sid, device->echo.Port()));
    auto up = Pattern(300000, 12);
    std::thread writer([&] { SendAll(fd, up.data(), up.size()); });
    // With no half-close, this waits for up.size() bytes (300,000) instead of the end.
    auto back = ReadAll(fd, up.size());
    writer.join();
    close(fd);
    EXPECT_EQ(back, up);
}

TEST_F(AgentTest, ServiceMappingFollowsTheServiceCheck) {
    int sid = Login();
    ASSERT_GE(sid, 0);
    uint16_t local = FreePort();
    // web is the service the device program was started with, so this mapping reaches the HTTP
    // server.
    ASSERT_GE(P2PTunnelAgent_ServiceMapping(sid, local, "web"), 0);
    httplib::Client client("127.0.0.1", local);
    auto res = client.Get("/blob");
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->body == device->blob);
    // An unknown name is refused by the device. An empty name and a 33-character name are rejected
    // as invalid arguments.
    EXPECT_EQ(P2PTunnelAgent_ServiceMapping(sid, FreePort(), "nope"), TUNNEL_ER_REMOTE_REFUSED);
    EXPECT_EQ(P2PTunnelAgent_ServiceMapping(sid, FreePort(), ""), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnelAgent_ServiceMapping(sid, FreePort(), std::string(33, 'a').c_str()),
              TUNNEL_ER_INVALID_ARG);
}

TEST_F(AgentTest, RefusedPortIsNeverConnected) {
    int sid = Login();
    ASSERT_GE(sid, 0);
    EXPECT_EQ(P2PTunnelAgent_PortMapping(sid, FreePort(), device->forbidden.Port()), TUNNEL_ER_REMOTE_REFUSED);
    // The refusal comes before any connection, so the forbidden service must not have accepted
    // one.
    EXPECT_EQ(device->forbidden.Accepted(), 0);
    TcpService busy([](int) {});  // its port is taken
    // Mapping onto a local port that another listener holds fails to bind.
    EXPECT_EQ(P2PTunnelAgent_PortMapping(sid, busy.Port(), device->echo.Port()), TUNNEL_ER_BIND_LOCAL_SERVICE);
}

TEST_F(AgentTest, LoginChecksRejectWrongAndEmptySecrets) {
    int err = 0;
    // A wrong secret and a null secret of length 0 both fail login with err set to −5.
    EXPECT_EQ(P2PTunnelAgent_Connect(kUdid, "wrong", 5, &err), TUNNEL_ER_AUTH_FAILED);
    EXPECT_EQ(err, -5);
    err = 0;
    EXPECT_EQ(P2PTunnelAgent_Connect(kUdid, nullptr, 0, &err), TUNNEL_ER_AUTH_FAILED);
    EXPECT_EQ(err, -5);
    // Argument checks follow: a null secret with a non-zero length, a non-null secret of length 0,
    // a 1001-byte secret, an unknown device, an attach call outside attach mode, a stop with
    // nothing to stop, and a second initialize while SetUp's is still active.
    EXPECT_EQ(P2PTunnelAgent_Connect(kUdid, nullptr, 5, nullptr), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnelAgent_Connect(kUdid, "x", 0, nullptr), TUNNEL_ER_INVALID_ARG);
    std::string big(1001, 'a');
    EXPECT_EQ(P2PTunnelAgent_Connect(kUdid, big.data(), 1001, nullptr), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnelAgent_Connect("NOBODY", kSecret, 3, nullptr), PELX_ER_CAN_NOT_FIND_DEVICE);
    EXPECT_EQ(P2PTunnelAgent_Attach_Connect(0, 0, nullptr, 0, nullptr), TUNNEL_ER_ATTACH_MODE);
    EXPECT_EQ(P2PTunnelAgent_Connect_Stop("NOBODY"), TUNNEL_ER_NO_SUCH_CONNECTION);
    EXPECT_EQ(P2PTunnelAgentInitialize(2), TUNNEL_ER_ALREADY_INITIALIZED);
}

TEST_F(AgentTest, BufferSizeSetsBothThresholds) {
    int sid = Login();
    ASSERT_GE(sid, 0);
    EXPECT_EQ(P2PTunnel_SetBufSize(sid, 100000), 0);
    // The resume threshold is set to 80 % of the pause threshold: 100000 gives 80000.
    EXPECT_EQ(tunnel::L().sessions[sid].pauseThreshold.load(), 100000u);
    EXPECT_EQ(tunnel::L().sessions[sid].resumeThreshold.load(), 80000u);
    EXPECT_EQ(P2PTunnel_SetBufSize(sid, 0), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnel_SetBufSize(1 - sid, 100), TUNNEL_ER_INVALID_SID);
    EXPECT_EQ(P2PTunnel_SetBufSize(7, 100), TUNNEL_ER_INVALID_ARG);
}

TEST_F(AgentTest, SlowReaderPausesTheDeviceAndResumesIt) {
    int sid = Login();
    ASSERT_GE(sid, 0);
    ASSERT_EQ(P2PTunnel_SetBufSize(sid, 100000), 0);
    // The bulk service starts sending at once, while this test reads nothing.
    int fd = Connect(Map(sid, device->bulk.Port()), 4096);
    ASSERT_GE(fd, 0);
    // Without reading: the channel's buffer stops growing once the device is paused.
    uint64_t now = 0;
    // Samples channel 1's buffered bytes, waits 300 ms and samples again. A count above the 100000
    // limit that no longer moves means the device has stopped sending.
    ASSERT_TRUE(WaitFor([&] {
        now = tunnel::ChannelBuffered(sid, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return now > 100000 && now == tunnel::ChannelBuffered(sid, 1);
    }, 30000));
    // The device checks its queue after each write, so one socket read of up to sixteen 8 KiB
    // chunks (with their message headers) may go in above the limit.
    EXPECT_LE(now, 100000u + tunnel::kRdtQueueLimit + RDT_WINDOW + 16u * (8192u + 8u));
    EXPECT_TRUE(tunnel::L().sessions[sid].channels[1].pausedPeer);
    // Reading drains the buffer; receiving all 16 MiB intact shows that the device was resumed.
    auto got = ReadAll(fd, 0, 60000);
    close(fd);
    EXPECT_TRUE(got == Bulk()) << got.size();
}

TEST_F(AgentTest, ReleasedChannelRestsTwentyNineSeconds) {
    int sid = Login();
    ASSERT_GE(sid, 0);
    uint16_t port = Map(sid, device->echo.Port());
    int fd = Connect(port);
    SendAll(fd, "ping", 4);
    EXPECT_EQ(ReadAll(fd, 4).size(), 4u);
    // The expected states of channel 1 are 1 while the connection is open, 2 once it is closed, 30
    // after 28 s of fake time, and 0 one second later, 29 s in all.
    EXPECT_EQ(tunnel::ChannelState(sid, 1), 1);
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(SeesEnd(fd));
    close(fd);
    ASSERT_TRUE(WaitFor([&] { return tunnel::ChannelState(sid, 1) == 2; }));
    fakeNow += 28000;
    ASSERT_TRUE(WaitFor([&] { return tunnel::ChannelState(sid, 1) == 30; }));
    // Not chosen while it rests: the next connection takes channel 2.
    int second = Connect(port);
    SendAll(second, "x", 1);
    EXPECT_EQ(ReadAll(second, 1).size(), 1u);
    EXPECT_EQ(tunnel::ChannelState(sid, 2), 1);
    EXPECT_EQ(tunnel::ChannelState(sid, 1), 30);
    close(second);
    fakeNow += 1000;
    EXPECT_TRUE(WaitFor([&] { return tunnel::ChannelState(sid, 1) == 0; }));
}

TEST_F(AgentTest, DisconnectReleasesEveryChannel) {
    int sid = Login();
    ASSERT_GE(sid, 0);
    uint16_t port = Map(sid, device->echo.Port());
    std::vector<int> fds;
    // Three connections, each checked with a round trip, occupy channels 1 to 3.
    for (int i = 0; i < 3; ++i) {
        fds.push_back(Connect(port));
        SendAll(fds.back(), "hi", 2);
        EXPECT_EQ(ReadAll(fds.back(), 2).size(), 2u);
    }
    // Disconnecting must end every local connection and leave none of the three channels in state
    // 1. The session id is invalid afterwards.
    EXPECT_EQ(P2PTunnelAgent_Disconnect(sid), 0);
    for (int fd : fds) {
        EXPECT_TRUE(SeesEnd(fd));
        close(fd);
    }
    for (int c = 1; c <= 3; ++c) EXPECT_NE(tunnel::ChannelState(sid, c), 1);
    EXPECT_EQ(P2PTunnel_LastIOTime(sid), TUNNEL_ER_INVALID_SID);
}

TEST_F(AgentTest, LanDirectChannelBypassesTheSession) {
    // Replaces SetUp's initialization; TearDown's deinitialize then applies to this one.
    ASSERT_EQ(P2PTunnelAgentDeInitialize(), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize2(2, 1), 0);
    int sid = Login();
    ASSERT_GE(sid, 0);
    // Expected because the device program runs with --lan-direct and PELX_LAN_ADDR=127.0.0.1.
    EXPECT_TRUE(tunnel::L().sessions[sid].lanDirectPossible);
    int fd = Connect(Map(sid, device->echo.Port()));
    SendAll(fd, "ping", 4);
    EXPECT_EQ(ReadAll(fd, 4).size(), 4u);
    EXPECT_EQ(tunnel::L().sessions[sid].channels[1].lanDirect, 1);
    // After the first round trip the channel runs LAN direct; then 500,000 bytes go both ways and
    // the channel is released at the end.
    auto up = Pattern(500000, 21);
    std::thread writer([&] {
        SendAll(fd, up.data(), up.size());
        shutdown(fd, SHUT_WR);
    });
    auto back = ReadAll(fd);
    writer.join();
    EXPECT_EQ(back, up);
    close(fd);
    EXPECT_TRUE(WaitFor([&] { return tunnel::ChannelState(sid, 1) == 2; }));
}

TEST_F(AgentTest, ParallelConnectOnAFreeSession) {
    int sid = P2PTunnelAgent_GetFreeSession();
    ASSERT_GE(sid, 0);
    int err = 1;
    // The parallel connect must log in on exactly the free session taken above.
    ASSERT_EQ(P2PTunnelAgent_Connect_Parallel(kUdid, sid, kSecret, int(sizeof kSecret - 1), &err), sid);
    EXPECT_EQ(err, 0);
    int fd = Connect(Map(sid, device->echo.Port()));
    SendAll(fd, "parallel", 8);
    EXPECT_EQ(ReadAll(fd, 8).size(), 8u);
    close(fd);
    EXPECT_EQ(P2PTunnelAgent_Abort(sid), 0);
}

// A "device" that registers with the relay and never answers a call for a relayed session; the
// connection to the relay, which the caller closes. Direct connections are off from here on.
int StuckDevice(const sandbox::Relay& relay, const std::string& udid) {
    // Registers with a REG line carrying the UDID and reads the 3-byte reply.
    int fake = tunnel_test::Connect(relay.Port());
    if (fake < 0) return -1;
    std::string reg = "REG " + udid + " 1\n";
    SendAll(fake, reg.data(), reg.size());
    EXPECT_EQ(ReadAll(fake, 3).size(), 3u);  // "OK\n"
    // Set only after registering; SetUp and TearDown clear it for later tests.
    setenv("PELX_DIRECT", "0", 1);
    return fake;
}

TEST_F(AgentTest, ConnectionStopEndsAConnectionInProgress) {
    int fake = StuckDevice(device->relay, "STUCK-DEV");
    ASSERT_GE(fake, 0);
    int rc = 0;
    std::thread connecting([&] { rc = P2PTunnelAgent_Connect("STUCK-DEV", kSecret, 3, nullptr); });
    // A stop that runs before the attempt is known fails, so it is retried for up to 3000 ms while
    // the connect blocks on its own thread.
    bool stopped = WaitFor([] { return P2PTunnelAgent_Connect_Stop("STUCK-DEV") == 0; }, 3000);
    connecting.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(rc, TUNNEL_ER_UID_NO_PERMISSION);  // the connection library's "stopped" (−90)
    close(fake);
}

// The test's client objects are the UDIDs of the devices they stand for.
int ClientUdid(void* client, const char*, const char*, char* udid, size_t size) {
    // snprintf cuts the UDID to fit size and ends it with NUL when size is positive.
    std::snprintf(udid, size, "%s", static_cast<const char*>(client));
    return 0;
}

TEST_F(AgentTest, StopByClientObjectEndsItsConnectionWhileTheSessionIsBeingMade) {
    int fake = StuckDevice(device->relay, "STUCK-OBJ");
    ASSERT_GE(fake, 0);
    char client[] = "STUCK-OBJ";
    char other[] = "NOBODY";
    ASSERT_EQ(PELX_Set_Client_Udid_Resolver(ClientUdid), 0);
    int rc = 0;
    std::thread connecting([&] { rc = P2PTunnelAgent_Connect_By_Sablo(client, "token", "realm", 20000); });
    // Stopped while the relay still waits for a device that never answers.
    bool stopped = WaitFor([&] { return P2PTunnelAgent_Connect_Stop_By_Sablo(client) == 0; }, 3000);
    // A client object with no connection in progress has nothing to stop; once the call has
    // returned, neither has the first one.
    EXPECT_EQ(P2PTunnelAgent_Connect_Stop_By_Sablo(other), TUNNEL_ER_NO_SUCH_CONNECTION);
    connecting.join();
    // Cleared so later tests start without a resolver.
    PELX_Set_Client_Udid_Resolver(nullptr);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(rc, PELX_ER_CONNECT_STOPPED);  // returned as the connection library gave it
    EXPECT_EQ(P2PTunnelAgent_Connect_Stop_By_Sablo(client), TUNNEL_ER_NO_SUCH_CONNECTION);
    close(fake);
}

TEST_F(AgentTest, HostProgramsCarryHttpEndToEnd) {
    uint16_t local = FreePort();
    // Maps the free local port to the device's HTTP port. The word mapped in its output signals
    // that the mapping is ready.
    Child agent({TUNNEL_AGENT_PROGRAM, "--udid", kUdid, "--relay", device->relay.Address(), "--map",
                 std::to_string(local) + ":" + std::to_string(device->httpPort)},
                {std::string("TUNNEL_SECRET=") + kSecret});
    ASSERT_TRUE(WaitFor([&] { return agent.Output().find("mapped") != std::string::npos; }, 20000))
        << agent.Output();
    httplib::Client client("127.0.0.1", local);
    auto res = client.Get("/blob");
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->body == device->blob);
}


size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Counts overlapping matches, since each search restarts one past the last hit: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(AgentTest, SabloConnectReachesTheDeviceItsClientObjectStandsFor) {
    // The client object is the device's UDID itself, which ClientUdid copies out once it is set as
    // resolver.
    char client[] = "TUNNEL-DEV-1";
    // Without a resolver the connection library cannot name the device (−46).
    EXPECT_EQ(P2PTunnelAgent_Connect_By_Sablo(client, "token", "realm", 5000), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnelAgent_Connect_By_Sablo(client, "token", nullptr, 5000), TUNNEL_ER_INVALID_ARG);
    // Counts earlier refusals, so only a new one in the device's output passes the check below.
    size_t refusedBefore = Occurrences(device->child->Output(), "refused");
    ASSERT_EQ(PELX_Set_Client_Udid_Resolver(ClientUdid), 0);
    // The session reaches the device; this form carries no authentication data, so the device's
    // own login check decides, and it refuses.
    int rc = P2PTunnelAgent_Connect_By_Sablo(client, "token", "realm", 10000);
    PELX_Set_Client_Udid_Resolver(nullptr);
    EXPECT_EQ(rc, TUNNEL_ER_AUTH_FAILED);
    EXPECT_TRUE(WaitFor([&] { return Occurrences(device->child->Output(), "refused") > refusedBefore; }))
        << device->child->Output();
}

// Attach mode on the agent side: this process owns the session; the device program, in attach
// mode too, lets the library log agents in on channel 2 of every session it accepts.
class AttachAgentTest : public ::testing::Test {
protected:
    // Each test starts its own relay and device program under this UDID, and the device accepts
    // logins on channel 2 only.
    static constexpr char kAttachUdid[] = "TUNNEL-ATTACH-1";
    static constexpr int kChannel = 2;
    void SetUp() override {
        ASSERT_TRUE(relay.Start("127.0.0.1", 0));
        child = std::make_unique<Child>(
            std::vector<std::string>{TUNNEL_DEVICE_PROGRAM, "--udid", kAttachUdid, "--relay", relay.Address(),
                                     "--port", std::to_string(echo.Port()), "--attach", std::to_string(kChannel)},
            std::vector<std::string>{std::string("TUNNEL_SECRET=") + kSecret, "PELX_LAN_ADDR=127.0.0.1"});
        ASSERT_TRUE(WaitFor([&] { return relay.Devices() == 1; }, 20000)) << child->Output();
        ASSERT_EQ(P2PTunnelSetConnectionOption(1), 0);
        ASSERT_EQ(PELX_Set_Relay_Address(relay.Address().c_str()), 0);
        // The host initializes its connection library and opens the session itself; the tunnel
        // agent only uses that session.
        ASSERT_EQ(PELX_Initialize2(0), 0);  // the host's own connection library
        hostInitialized = true;
        ASSERT_EQ(P2PTunnelAgentInitialize(2), 0);
        sid = PELX_Connect_ByUID(kAttachUdid);
        ASSERT_GE(sid, 0);
    }
    // Undoes SetUp in reverse order. sid and hostInitialized keep it from closing what a failed
    // SetUp never opened.
    void TearDown() override {
        P2PTunnelAgentDeInitialize();
        if (sid >= 0) PELX_Session_Close(sid);
        if (hostInitialized) PELX_DeInitialize();
        P2PTunnelSetConnectionOption(0);
        child.reset();
        relay.Stop();
    }
    int AttachConnect(int channel, const char* secret, int* err) {
        return P2PTunnelAgent_Attach_Connect(sid, channel, secret, int(std::strlen(secret)), err);
    }

    sandbox::Relay relay;
    TcpService echo{Echo};
    std::unique_ptr<Child> child;
    bool hostInitialized = false;
    int sid = -1;
};

TEST_F(AttachAgentTest, LogsInOnAChannelOfTheHostsSessionAgainAndAgain) {
    // In attach mode the agent's own connect and stop are refused, channel 32 is out of range, and
    // a wrong secret fails with err −5.
    EXPECT_EQ(P2PTunnelAgent_Connect(kAttachUdid, kSecret, 3, nullptr), TUNNEL_ER_ATTACH_MODE);
    EXPECT_EQ(P2PTunnelAgent_Connect_Stop(kAttachUdid), TUNNEL_ER_ATTACH_MODE);
    EXPECT_EQ(AttachConnect(32, kSecret, nullptr), TUNNEL_ER_INVALID_ARG);
    int err = 0;
    EXPECT_EQ(AttachConnect(kChannel, "wrong", &err), TUNNEL_ER_AUTH_FAILED);
    EXPECT_EQ(err, -5);
    // Each login on the same channel follows right after the previous one ended.
    for (int round = 0; round < 3; ++round) {
        err = 1;
        // Each round must return the host's sid, map the echo service, carry 200,000 bytes both
        // ways, then remove the mapping and disconnect.
        ASSERT_EQ(AttachConnect(kChannel, kSecret, &err), sid) << "round " << round << child->Output();
        EXPECT_EQ(err, 0);
        uint16_t local = FreePort();
        int mapping = P2PTunnelAgent_PortMapping(sid, local, echo.Port());
        ASSERT_GE(mapping, 0);
        int fd = Connect(local);
        // A different seed per round (30 to 32), so a round cannot pass on bytes left from the one
        // before.
        auto up = Pattern(200000, 30 + unsigned(round));
        std::thread writer([&] { SendAll(fd, up.data(), up.size()); });
        auto back = ReadAll(fd, up.size());
        writer.join();
        close(fd);
        EXPECT_EQ(back, up) << "round " << round;
        P2PTunnelAgent_StopPortMapping(unsigned(mapping));
        EXPECT_EQ(P2PTunnelAgent_Disconnect(sid), 0);
        EXPECT_EQ(PELX_Check_Session_Status(sid), 0);  // the session stays the host's
    }
}

TEST_F(AttachAgentTest, StopEndsAChannelCreationNobodyAnswers) {
    std::atomic<bool> done{false};
    int rc = 0;
    std::thread pending([&] {
        rc = AttachConnect(5, kSecret, nullptr);  // the device serves channel 2 only
        done = true;
    });
    // Repeated: a stop that comes before the creation started finds nothing to end yet.
    bool ended = WaitFor([&] {
        P2PTunnelAgent_Attach_Connect_Stop(sid, 5);
        return done.load();
    }, 10000);
    pending.join();
    EXPECT_TRUE(ended);
    // The stopped call returns the local-exit error as the tunnel translates it. Afterwards there
    // is nothing left to stop on channel 5.
    EXPECT_EQ(rc, tunnel::TranslateRdtError(RDT_ER_LOCAL_EXIT));
    EXPECT_EQ(P2PTunnelAgent_Attach_Connect_Stop(sid, 5), TUNNEL_ER_NO_SUCH_CONNECTION);
    // The channel the device serves still works on the same session.
    int err = 1;
    // Channel 2 still logs in on the same session.
    EXPECT_EQ(AttachConnect(kChannel, kSecret, &err), sid);
    EXPECT_EQ(err, 0);
}

}  // namespace
