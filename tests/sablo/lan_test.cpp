// The device's local network service: advertisements and discovery between test hosts made of
// network namespaces, and the pre-shared-key local connection carrying one forward request.
#include "bridge_fixture.h"
#include "lan.h"
#include "lan_app.h"
#include "netns_lab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

using sandbox::LanAdvert;
using sandbox::LanTcpClient;
using sandbox::LanUdp;

// Runs the device's local network service against test hosts built from network namespaces, then
// against clients on loopback. LanNeighbours starts a device in namespace A under a
// test-controlled clock. It reads the device's UDP advertisements from B, where two sockets share
// the port, and from C, across the point-to-point link, and it sends discovery probes from fresh B
// sockets. LanConnection opens key-checked TCP clients to the device's port on loopback and checks
// one request per connection, separate reassembly, linger and idle time-outs and the connection
// cap. kDeviceIp is A's address on the /24 link that has a broadcast address.
const std::string kDeviceIp = "10.77.1.1";

// Frames a forward request as a type 3 packet. The default identity and key are the pair the
// handshake accepts in the connection tests, and the serial comes back in the answer so a test can
// match the answer to its request.
std::string requestPacket(const std::string& json, uint32_t serial, const std::string& identity = "app-user",
                          const std::string& psk = "app-psk") {
    sandbox::ForwardRequest r;
    r.identity = identity;
    r.psk = psk;
    r.json = json;
    r.serial = serial;
    return sandbox::framePacket(3, sandbox::forwardPayload(r));
}

// Treats a nonzero TCP port from the device as its listener being open, and polls through
// eventually until that holds.
bool waitForTcpPort(device_ctx* ctx) {
    return eventually([&] { return SabloLanTcpPort(ctx) != 0; });
}

// A device in namespace A; the app's host B listens on UDP 42137 with two sockets sharing the port.
class LanNeighbours : public ::testing::Test {
protected:
    // Start value for the controlled clock. Time then moves only through YOTRA_Test_Advance_Time.
    static constexpr uint32_t kStart = 5000000;

    void SetUp() override {
        std::string why;
        // If the namespaces cannot be made, the test is skipped instead of failed, and the message
        // names the iproute2 command that failed.
        if (!lab.make(&why))
            GTEST_SKIP() << "network namespaces cannot be made on this machine (root and iproute2 needed); failed: "
                         << why;
        unsetenv("SABLO_LAN_INTERFACES");  // every interface of namespace A is the test's own
        HostSide::get().reset();
        YOTRA_Test_Time_Control(1, kStart);  // no periodic advertisement unless the test moves time
        // Both sockets bind the same UDP port in B. A broadcast reaches each of them, which is how
        // the tests tell a broadcast from a unicast datagram handed to one socket.
        lab.in(lab.b, [&] {
            listener = std::make_unique<LanUdp>("0.0.0.0", SABLO_LAN_PORT);
            second = std::make_unique<LanUdp>("0.0.0.0", SABLO_LAN_PORT);
        });
        // farSide sits in C behind A's /32 point-to-point address. It catches anything sent
        // towards that link.
        lab.in(lab.c, [&] { farSide = std::make_unique<LanUdp>("0.0.0.0", SABLO_LAN_PORT); });
        // The sockets must be open before the device starts, or the advertisement it sends at
        // start would be missed.
        ASSERT_TRUE(listener && listener->ok() && second && second->ok() && farSide && farSide->ok());
        startDevice();
    }
    // Creates the library and the device inside namespace A, so the device's sockets and threads
    // stay there. initialised is set before Device_New, so TearDown deinitialises the library even
    // if device creation fails.
    void startDevice() {
        lab.in(lab.a, [&] {
            ASSERT_EQ(0, Sablo_Initialize());
            initialised = true;
            ASSERT_EQ(0, Sablo_Device_New(udid.c_str(), "secret-1", "{}", HostSide::command, HostSide::identity,
                                          nullptr, &ctx));
        });
        // An ASSERT inside the lambda only leaves the lambda, so creation is checked again here.
        ASSERT_TRUE(ctx);
        ASSERT_TRUE(waitForTcpPort(ctx));
    }
    // Deletes the device before deinitialising the library. It then returns the clock to real time
    // and restores the loopback-only interface setting that SetUp removed.
    void TearDown() override {
        if (ctx) EXPECT_EQ(0, Sablo_Device_Delete(ctx));
        if (initialised) EXPECT_EQ(0, Sablo_DeInitialize());
        YOTRA_Test_Time_Control(0, 0);
        listener.reset();
        second.reset();
        farSide.reset();
        setenv("SABLO_LAN_INTERFACES", "lo", 1);
    }
    // Empties what the listener received so far.
    void drain(LanUdp& u) {
        // Reads with a 50 ms wait until nothing comes. Later nextAdvert calls then see only
        // datagrams sent after this point.
        while (u.nextAdvert(50)) {
        }
    }
    // Binding port 0 in B gives every probe socket a fresh ephemeral source port.
    std::unique_ptr<LanUdp> probeSocket() {
        std::unique_ptr<LanUdp> s;
        lab.in(lab.b, [&] { s = std::make_unique<LanUdp>("0.0.0.0", 0); });
        return s;
    }

    NetnsLab lab;
    std::unique_ptr<LanUdp> listener, second, farSide;
    // The device's full UDID. Advertisements and probes carry only its first SABLO_PUBLIC_UDID_LEN
    // characters.
    std::string udid = makeUdid(SABLO_UDID_LEN, 21);
    std::string publicUdid = udid.substr(0, SABLO_PUBLIC_UDID_LEN);
    device_ctx* ctx = nullptr;
    bool initialised = false;
};

TEST_F(LanNeighbours, AdvertisementGoesToEachNetworksDirectedBroadcastAddressAndNotToPointToPointLinks) {
    LogCapture log;
    YOTRA_Test_Advance_Time(SABLO_LAN_ADVERT_INTERVAL_MS);  // the next periodic advertisement, logged
    auto a = listener->nextAdvert(3000);
    ASSERT_TRUE(a);
    EXPECT_EQ(publicUdid, a->publicUdid);
    EXPECT_EQ(10000, a->intervalMs);
    EXPECT_EQ(SabloLanTcpPort(ctx), a->port);
    EXPECT_EQ(kDeviceIp, a->from);
    EXPECT_EQ("10.77.1.255", a->to);
    // The second listener on the shared port hears the same broadcast.
    auto b = second->nextAdvert(3000);
    ASSERT_TRUE(b);
    EXPECT_EQ(publicUdid, b->publicUdid);
    // The /32 link gets nothing, and nothing is sent towards it.
    EXPECT_FALSE(farSide->next(300));
    // The log line is polled for, not checked once, so the test does not depend on when the line
    // is written.
    ASSERT_TRUE(eventually([&] { return log.contains("Send broadcast, IP[10.77.1.255:42137]"); }));
    // No log line may name the 10.77.2. subnet. A therefore must not even attempt a broadcast on
    // its /32 point-to-point address.
    for (const auto& line : log.lines()) EXPECT_EQ(std::string::npos, line.find("10.77.2.")) << line;
}

TEST_F(LanNeighbours, EveryUnicastProbeForTheDeviceIsAnsweredAtOnceWhateverItsSourcePort) {
    ASSERT_TRUE(listener->nextAdvert(3000));  // the one at start
    drain(*listener);
    // Linux hands a unicast datagram on a shared port to one socket only, chosen by its addresses:
    // probes from many source ports must all reach the device.
    for (int i = 0; i < 24; ++i) {
        // A new socket each round, so the 24 probes leave from 24 different source ports.
        auto probe = probeSocket();
        ASSERT_TRUE(probe && probe->ok());
        // The count is read before sending, so the check after the answer shows this probe was
        // counted.
        const uint32_t before = SabloLanAdvertCount(ctx);
        ASSERT_TRUE(probe->sendTo(kDeviceIp, SABLO_LAN_PORT, sandbox::discoveryProbe(publicUdid)));
        // The answer is read at the listener on the advertisement port, not at the probe socket.
        auto a = listener->nextAdvert(3000);
        ASSERT_TRUE(a) << "probe " << i << " from port " << probe->localPort() << " unanswered";
        EXPECT_EQ(publicUdid, a->publicUdid);
        EXPECT_GT(SabloLanAdvertCount(ctx), before);
    }
}

TEST_F(LanNeighbours, BroadcastProbeIsAnsweredAndAProbeForAnotherDeviceChangesNothing) {
    ASSERT_TRUE(listener->nextAdvert(3000));
    drain(*listener);
    auto probe = probeSocket();
    const uint32_t before = SabloLanAdvertCount(ctx);
    // Built with a different seed from the device's UDID, so this public UDID is not the device's.
    const std::string other = makeUdid(SABLO_PUBLIC_UDID_LEN, 99);
    ASSERT_TRUE(probe->sendTo("10.77.1.255", SABLO_LAN_PORT, sandbox::discoveryProbe(other)));
    ASSERT_TRUE(probe->sendTo(kDeviceIp, SABLO_LAN_PORT, sandbox::discoveryProbe(other)));
    ASSERT_TRUE(probe->sendTo(kDeviceIp, SABLO_LAN_PORT, sandbox::discoveryProbe(udid)));  // whole UDID: not it
    // 300 ms of silence and an unchanged count show that none of the three probes was answered.
    EXPECT_FALSE(listener->nextAdvert(300));
    EXPECT_EQ(before, SabloLanAdvertCount(ctx));
    // The same broadcast route with the right public UDID is answered. The drops above therefore
    // come from the UDID check, not from the route.
    ASSERT_TRUE(probe->sendTo("10.77.1.255", SABLO_LAN_PORT, sandbox::discoveryProbe(publicUdid)));
    auto a = listener->nextAdvert(3000);
    ASSERT_TRUE(a);
    EXPECT_EQ(publicUdid, a->publicUdid);
}

TEST_F(LanNeighbours, ProbesWhoseLengthFieldLiesAreDropped) {
    ASSERT_TRUE(listener->nextAdvert(3000));
    drain(*listener);
    LogCapture log;
    auto probe = probeSocket();
    // Starts from a valid probe, so only the length field is wrong.
    std::string lying = sandbox::discoveryProbe(publicUdid);
    // Byte 3 is the low byte of the big-endian 16-bit length in the four-byte header (see the
    // packet tests), so adding one claims more payload than the datagram holds.
    lying[3] = static_cast<char>(static_cast<unsigned char>(lying[3]) + 1);  // one byte more than sent
    ASSERT_TRUE(probe->sendTo(kDeviceIp, SABLO_LAN_PORT, lying));
    // Three bytes are fewer than the four-byte header, so no length can be read at all.
    ASSERT_TRUE(probe->sendTo(kDeviceIp, SABLO_LAN_PORT, std::string("\x03\x01\xff", 3)));
    EXPECT_FALSE(listener->nextAdvert(300));
    EXPECT_TRUE(log.contains("announces"));
}

TEST_F(LanNeighbours, WithPort42138TakenTheListenerOpensElsewhereAndAdvertisesThatPort) {
    // The device from SetUp got the default port. It is deleted and ctx is cleared so TearDown
    // does not delete it twice.
    EXPECT_EQ(SABLO_LAN_TCP_PORT, SabloLanTcpPort(ctx));
    ASSERT_EQ(0, Sablo_Device_Delete(ctx));
    ctx = nullptr;
    // A device of another process holding 42138 on every address.
    int holder = -1;
    // The zeroed sockaddr binds the port on INADDR_ANY, so the new device cannot bind it on any
    // address in A.
    lab.in(lab.a, [&] {
        holder = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(SABLO_LAN_TCP_PORT);
        ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
        ASSERT_EQ(0, ::listen(holder, 4));
    });
    // Empties the first device's advertisements, so the next one read belongs to the new device.
    drain(*listener);
    lab.in(lab.a, [&] {
        ASSERT_EQ(0, Sablo_Device_New(udid.c_str(), "secret-1", "{}", HostSide::command, HostSide::identity, nullptr,
                                      &ctx));
    });
    ASSERT_TRUE(waitForTcpPort(ctx));
    const uint16_t port = SabloLanTcpPort(ctx);
    // The port must differ from the default, and the advertisement must carry the port that was
    // actually opened.
    EXPECT_NE(SABLO_LAN_TCP_PORT, port);
    auto a = listener->nextAdvert(3000);
    ASSERT_TRUE(a);
    EXPECT_EQ(port, a->port);
    ::close(holder);
}

TEST_F(LanNeighbours, AnAppOnTheNeighbourHostGetsItsAnswerOverTheLocalConnection) {
    auto a = listener->nextAdvert(3000);
    ASSERT_TRUE(a);
    LanTcpClient app;
    bool connected = false;
    // Connects from B to the port taken from the advertisement, the way an app does after
    // discovery.
    lab.in(lab.b, [&] { connected = app.connect(kDeviceIp, a->port, "app-user", "app-psk"); });
    ASSERT_TRUE(connected);
    ASSERT_TRUE(app.sendBytes(requestPacket(R"({"func":"getStatus"})", 41)));
    auto r = app.readResponse("app-psk");
    ASSERT_TRUE(r);
    // The type 3 request is answered with type 4 and the same serial, 41. The echoed func shows
    // the request reached the command handler given to Device_New.
    EXPECT_EQ(4, r->type);
    EXPECT_EQ(41u, r->serial);
    EXPECT_EQ(200, r->inner.value("statusCode", 0));
    EXPECT_EQ("getStatus", r->inner["content"].value("echo", ""));
}

// Local connections on loopback (no broadcast involved).
class LanConnection : public SabloLibrary {
protected:
    static constexpr uint32_t kStart = 7000000;
    // The library comes from SabloLibrary and the clock is under test control. port is read only
    // after the device reports it as nonzero.
    void SetUp() override {
        SabloLibrary::SetUp();
        HostSide::get().reset();
        YOTRA_Test_Time_Control(1, kStart);
        ASSERT_EQ(0, Sablo_Device_New(udid.c_str(), "secret-1", "{}", HostSide::command, HostSide::identity, nullptr,
                                      &ctx));
        ASSERT_TRUE(waitForTcpPort(ctx));
        port = SabloLanTcpPort(ctx);
    }
    // Deletes the device while the library is still up, before the base class tears the library
    // down.
    void TearDown() override {
        if (ctx) EXPECT_EQ(0, Sablo_Device_Delete(ctx));
        YOTRA_Test_Time_Control(0, 0);
        SabloLibrary::TearDown();
    }
    // Connects on loopback with a handshake identity and key. The defaults are the accepted pair.
    bool open(LanTcpClient& c, const std::string& identity = "app-user", const std::string& psk = "app-psk") {
        return c.connect("127.0.0.1", port, identity, psk);
    }
    // The count is polled, not read once, because the device opens and closes connections on its
    // own threads.
    bool connections(size_t n) {
        return eventually([&] { return SabloLanConnectionCount(ctx) == n; });
    }
    static void advance(uint32_t ms) { YOTRA_Test_Advance_Time(ms); }

    std::string udid = makeUdid(SABLO_UDID_LEN, 22);
    device_ctx* ctx = nullptr;
    uint16_t port = 0;
};

TEST_F(LanConnection, AnIdentityWithoutAKeyOrWithTheWrongKeyFailsTheHandshake) {
    LanTcpClient stranger, wrongKey, known;
    // An unknown identity and a known identity with the wrong key both fail, and neither stays
    // counted: only the third connection does.
    EXPECT_FALSE(open(stranger, "stranger", "any-key"));
    EXPECT_FALSE(open(wrongKey, "app-user", "not-the-key"));
    EXPECT_TRUE(open(known));
    EXPECT_TRUE(connections(1));
}

TEST_F(LanConnection, OneConnectionCarriesOneRequestAndASecondPacketIsDropped) {
    LogCapture log;
    LanTcpClient app;
    ASSERT_TRUE(open(app));
    // Two packets in one write, then a third later: one answer.
    ASSERT_TRUE(app.sendBytes(requestPacket(R"({"func":"first"})", 5) + requestPacket(R"({"func":"second"})", 6)));
    // Only serial 5, the first packet of the write, is answered. The second packet in the same
    // write is dropped.
    auto r = app.readResponse("app-psk");
    ASSERT_TRUE(r);
    EXPECT_EQ(5u, r->serial);
    EXPECT_EQ("first", r->inner["content"].value("echo", ""));
    app.sendBytes(requestPacket(R"({"func":"third"})", 7));
    // 300 ms pass with no answer to serial 7.
    EXPECT_FALSE(app.readResponse("app-psk", 300));
    EXPECT_TRUE(log.contains("one command per lan connection only"));
    // lan_processing back at zero means no request is left in flight after the dropped packets.
    EXPECT_EQ(0, ctx->lan_processing.load());
    // The device lets go of an answered connection after a short linger.
    advance(SABLO_LAN_LINGER_MS);
    EXPECT_TRUE(app.closedByPeer(3000));
    EXPECT_TRUE(connections(0));
}

TEST_F(LanConnection, RequestsOnTwoConnectionsAtOnceAreReassembledApart) {
    LanTcpClient one, two;
    ASSERT_TRUE(open(one));
    ASSERT_TRUE(open(two));
    const std::string p1 = requestPacket(R"({"func":"alpha"})", 11), p2 = requestPacket(R"({"func":"beta"})", 12);
    // Interleaved halves: with one shared buffer the bytes of the two would mix.
    ASSERT_TRUE(one.sendBytes(p1.substr(0, 9)));
    ASSERT_TRUE(two.sendBytes(p2.substr(0, 13)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(one.sendBytes(p1.substr(9)));
    ASSERT_TRUE(two.sendBytes(p2.substr(13)));
    auto r1 = one.readResponse("app-psk"), r2 = two.readResponse("app-psk");
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ("alpha", r1->inner["content"].value("echo", ""));
    EXPECT_EQ("beta", r2->inner["content"].value("echo", ""));
}

TEST_F(LanConnection, SilentAndHalfSentConnectionsAreClosedAfterTheIdleTimeOut) {
    LanTcpClient silent, half;
    ASSERT_TRUE(open(silent));
    ASSERT_TRUE(open(half));
    // Ten bytes, less than a whole packet, so this connection holds buffered data when the
    // time-out strikes.
    ASSERT_TRUE(half.sendBytes(requestPacket(R"({"func":"x"})", 3).substr(0, 10)));
    ASSERT_TRUE(connections(2));
    // One millisecond short of SABLO_LAN_IDLE_MS both connections stay open. The next millisecond
    // closes both, so the limit is reached at exactly SABLO_LAN_IDLE_MS.
    advance(SABLO_LAN_IDLE_MS - 1);
    EXPECT_FALSE(silent.closedByPeer(200));
    EXPECT_EQ(2u, SabloLanConnectionCount(ctx));
    advance(1);
    EXPECT_TRUE(silent.closedByPeer(3000));
    EXPECT_TRUE(half.closedByPeer(3000));
    EXPECT_TRUE(connections(0));
    // The listener still serves the next app.
    LanTcpClient next;
    ASSERT_TRUE(open(next));
    ASSERT_TRUE(next.sendBytes(requestPacket(R"({"func":"after"})", 4)));
    ASSERT_TRUE(next.readResponse("app-psk"));
}

TEST_F(LanConnection, OversizedUnknownOrMalformedPacketsCostTheAppItsConnection) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Each case must cost the connection: an announced size beyond the limit, a type the device
    // does not take, a payload that is not JSON, and JSON without an identity.
    const Case cases[] = {
        {"big packet announcing 2 MiB", std::string("\x03\x10\x00\x20\x00\x00", 6)},
        {"unknown type", sandbox::framePacket(12, "{}")},
        {"not JSON", sandbox::framePacket(3, "{{{")},
        {"no identity", sandbox::framePacket(3, R"({"content":"x"})")},
    };
    for (const auto& c : cases) {
        // Each case uses a fresh connection, because the previous one is lost.
        LanTcpClient app;
        ASSERT_TRUE(open(app)) << c.what;
        ASSERT_TRUE(app.sendBytes(c.bytes)) << c.what;
        EXPECT_TRUE(app.closedByPeer(3000)) << c.what;
    }
    EXPECT_TRUE(connections(0));
}

TEST_F(LanConnection, ConnectionsBeyondTheCapAreClosedAtOnce) {
    std::vector<std::unique_ptr<LanTcpClient>> apps;
    for (int i = 0; i < SABLO_LAN_MAX_CONNECTIONS; ++i) {
        apps.push_back(std::make_unique<LanTcpClient>());
        ASSERT_TRUE(open(*apps.back()));
    }
    ASSERT_TRUE(connections(SABLO_LAN_MAX_CONNECTIONS));
    LanTcpClient extra;
    // The extra connection may fail in connect or be accepted and then closed. Either way it must
    // not be counted.
    if (open(extra)) EXPECT_TRUE(extra.closedByPeer(3000));
    EXPECT_EQ(static_cast<size_t>(SABLO_LAN_MAX_CONNECTIONS), SabloLanConnectionCount(ctx));
    // Closing one client frees a slot, and the count drops by one.
    apps.front()->close();
    EXPECT_TRUE(connections(SABLO_LAN_MAX_CONNECTIONS - 1));
}

}  // namespace
