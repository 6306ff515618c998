// The server role in this process against a peer that speaks the tunnel messages itself over a
// real loopback session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "P2PTunnelAPIs.h"
#include "PELXAPIs.h"
#include "RDTAPIs.h"
#include "message.h"
#include "pelx_fixture.h"
#include "relay.h"
#include "state.h"
#include "tunnel_support.h"

using namespace tunnel_test;
using testing_pelx::WaitFor;

namespace {

// The device UID the server registers under in SetUp and that every raw peer connects to by UID.
constexpr char kUdid[] = "TUNNEL-SRV-1";

// Holds the login check's input and answer. The server's login callback writes calls and lastLen,
// and the test thread reads them, so those two are atomic. SetUp resets all four fields, because
// the object outlives each test.
struct Checks {
    std::atomic<int> calls{0};
    std::atomic<int> lastLen{-1};
    // Returned for any data that does not match `expected`. SetUp sets it to -5, and the rejection
    // tests expect that value back in the answer.
    int result = 0;
    std::string expected;  // data that passes; anything else gets `result`
};
Checks checks;

// Registered as the server's session-info callback. It counts each call and records the length of
// the auth data. A null pointer is read as an empty string.
int LoginCheck(const sP2PTunnelSessionInfo* info, void*) {
    ++checks.calls;
    checks.lastLen = int(info->nAuthDataLen);
    std::string data(static_cast<const char*>(info->pAuthData ? info->pAuthData : ""), info->nAuthDataLen);
    // Returns 3 only when `expected` is non-empty and the data matches it exactly. For example,
    // "let me in" gives 3, which LoggedIn checks, while "wrong" or empty data gives checks.result,
    // which is -5 after SetUp.
    return !checks.expected.empty() && data == checks.expected ? 3 : checks.result;
}

std::atomic<int> refusedPort{0};
// Refuses exactly one port (answer -1) and accepts every other port (answer 0). The setup test
// sets the refused port to its `forbidden` service.
int PortCheck(int port, void*) { return port == refusedPort.load() ? -1 : 0; }

std::atomic<int> statusCalls{0};
// Counts only disconnect notices. Other status codes are ignored, so StatusCallbackAndDisconnect
// can expect exactly one after a peer leaves.
void OnStatus(int code, int, void*) {
    if (code == TUNNEL_ER_DISCONNECTED) ++statusCalls;
}

// A peer speaking raw tunnel messages on its own session and reliable channel.
struct RawPeer {
    // A value of -1 means not opened. The destructor uses it to skip cleanup, and the attach test
    // fills both fields by hand.
    int sid = -1;
    int rdt = -1;
    // Connects through the relay set up in SetUp, then opens the reliable channel. The last
    // RDT_Create argument picks the channel: 0 here, and 3 in the attach test to match its Listen
    // call.
    bool Open() {
        sid = PELX_Connect_ByUID(kUdid);
        if (sid < 0) return false;
        rdt = RDT_Create(sid, 10000, 0);
        return rdt >= 0;
    }
    // Succeeds only if one RDT_Write takes the whole message. A partial write counts as failure.
    bool Send(const std::string& m) { return RDT_Write(rdt, m.data(), int(m.size())) == int(m.size()); }
    // Encode adds the header to the payload. Header-only messages such as pause, wake and resume
    // use the empty default payload.
    bool Send(uint8_t type, uint8_t ch, const std::string& payload = "") {
        return Send(tunnel::Encode(type, ch, payload.data(), payload.size()));
    }
    // Reads in 100 ms slices. Only slices that time out count toward limitMs, so time spent
    // receiving data never uses up the budget. For example, limitMs 100 gives up after one empty
    // slice.
    bool ReadExact(char* p, size_t n, int limitMs) {
        for (int waited = 0; n > 0 && waited < limitMs;) {
            int rc = RDT_Read(rdt, p, int(n), 100);
            if (rc == RDT_ER_TIMEOUT) {
                waited += 100;
                continue;
            }
            // A read of zero or another error means the channel ended, so the loop stops at once
            // instead of retrying.
            if (rc <= 0) return false;
            p += rc;
            n -= size_t(rc);
        }
        return n == 0;
    }
    // One message within limitMs; false on time-out or the channel's end.
    bool Recv(tunnel::Header& h, std::string& payload, int limitMs = 5000) {
        // The header is 4 bytes. After it, the payload gets its own fixed 5000 ms budget, so a
        // short limitMs only bounds the wait for a message to start.
        char hb[4];
        if (!ReadExact(hb, 4, limitMs)) return false;
        h = tunnel::DecodeHeader(reinterpret_cast<uint8_t*>(hb));
        payload.assign(h.length, '\0');
        return h.length == 0 || ReadExact(payload.data(), h.length, 5000);
    }
    bool Login(const std::string& data, tunnel::Header& h, tunnel::LoginAnswer& answer) {
        std::string payload;
        if (!Send(tunnel::EncodeLoginRequest(data.data(), uint32_t(data.size()))) || !Recv(h, payload))
            return false;
        return tunnel::ParseLoginAnswer(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), answer);
    }
    // Collects data bytes of a channel for limitMs (or until `enough` arrived, when given).
    size_t DataFor(uint8_t ch, int limitMs, size_t enough = 0) {
        // Each pass adds 100 ms even when a message arrived at once, so limitMs caps the number of
        // Recv calls rather than wall time. Messages of other types or on other channels are read
        // and dropped.
        size_t total = 0;
        tunnel::Header h;
        std::string p;
        for (int waited = 0; waited < limitMs && (enough == 0 || total < enough); waited += 100) {
            if (!Recv(h, p, 100)) continue;
            if (h.type == tunnel::kData && h.channel == ch) total += p.size();
        }
        return total;
    }
    // The peer's own session status turns non-zero once the server has closed the session. WaitFor
    // polls for this for up to limitMs.
    bool SessionEnds(int limitMs = 8000) {
        return WaitFor([&] { return PELX_Check_Session_Status(sid) != 0; }, limitMs);
    }
    // The channel is aborted before its session is closed.
    ~RawPeer() {
        if (rdt >= 0) RDT_Abort(rdt);
        if (sid >= 0) PELX_Session_Close(sid);
    }
};

class ServerTest : public ::testing::Test {
protected:
    // Every peer and the server reach each other over loopback through a fresh relay. Port 0 lets
    // the system pick a free port. The server is initialised with 4 sessions, its callbacks are
    // registered, and only then is it started under kUdid.
    void SetUp() override {
        setenv("PELX_LAN_ADDR", "127.0.0.1", 1);
        unsetenv("PELX_DIRECT");
        ASSERT_TRUE(relay_.Start("127.0.0.1", 0));
        ASSERT_EQ(PELX_Set_Relay_Address(relay_.Address().c_str()), 0);
        // These globals persist across tests in the process, so each test starts from the same
        // login rule: only "let me in" passes.
        checks.calls = 0;
        checks.lastLen = -1;
        checks.result = -5;
        checks.expected = "let me in";
        statusCalls = 0;
        ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
        P2PTunnelServer_GetSessionInfo(LoginCheck, nullptr);
        P2PTunnelServer_GetStatus(OnStatus, nullptr);
        ASSERT_EQ(P2PTunnelServer_Register_Port_Verify(PortCheck, nullptr), 0);
        ASSERT_EQ(P2PTunnelServer_Start(kUdid), 0);
    }
    // DeInitialize must succeed, and it runs before the relay stops.
    void TearDown() override {
        EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
        relay_.Stop();
    }
    // Opens a peer and logs it in with the passphrase SetUp expects. The answer should carry the
    // check's 3. portVerify is set because a port check is registered, and serviceVerify is clear
    // because no service check is.
    void LoggedIn(RawPeer& peer) {
        ASSERT_TRUE(peer.Open());
        tunnel::Header h;
        tunnel::LoginAnswer answer;
        ASSERT_TRUE(peer.Login("let me in", h, answer));
        ASSERT_EQ(h.type, tunnel::kLoginPass);
        EXPECT_EQ(answer.result, 3);
        EXPECT_TRUE(answer.portVerify);
        EXPECT_FALSE(answer.serviceVerify);
    }
    sandbox::Relay relay_;
};

TEST_F(ServerTest, EmptyLoginDoesNotPassARejectingCheck) {
    RawPeer peer;
    ASSERT_TRUE(peer.Open());
    // On channel 0, a wake message with no payload is taken as a login request.
    ASSERT_TRUE(peer.Send(tunnel::kWake, 0));  // a login request with no payload at all
    tunnel::Header h;
    std::string payload;
    ASSERT_TRUE(peer.Recv(h, payload));
    EXPECT_EQ(h.type, tunnel::kLoginReject);
    tunnel::LoginAnswer answer;
    ASSERT_TRUE(tunnel::ParseLoginAnswer(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), answer));
    // The check still runs once, with length 0, and its rejecting value reaches the peer in the
    // reject answer.
    EXPECT_EQ(answer.result, -5);
    EXPECT_EQ(checks.calls.load(), 1);
    EXPECT_EQ(checks.lastLen.load(), 0);
    EXPECT_TRUE(peer.SessionEnds());  // a rejected peer keeps no session
}

TEST_F(ServerTest, RejectedLoginEndsTheSessionBeforeAnyChannel) {
    TcpService echo(Echo);
    RawPeer peer;
    ASSERT_TRUE(peer.Open());
    tunnel::Header h;
    tunnel::LoginAnswer answer;
    ASSERT_TRUE(peer.Login("wrong", h, answer));
    EXPECT_EQ(h.type, tunnel::kLoginReject);
    EXPECT_EQ(answer.result, -5);
    // The send's result is not checked, because the server may already be closing the session.
    peer.Send(tunnel::kSetupService, 1, tunnel::EncodeSetup(echo.Port(), ""));
    EXPECT_TRUE(peer.SessionEnds());
    // No setup after a rejection ever reaches a local service.
    EXPECT_EQ(echo.Accepted(), 0);
}

TEST_F(ServerTest, FirstMessageOfTypeTwoEndsTheSessionUnanswered) {
    RawPeer peer;
    ASSERT_TRUE(peer.Open());
    ASSERT_TRUE(peer.Send(tunnel::kData, 1, "GET / HTTP/1.0\r\n\r\n"));
    tunnel::Header h;
    std::string payload;
    // The server neither answers a data message sent before login nor calls the login check; it
    // just ends the session.
    EXPECT_FALSE(peer.Recv(h, payload, 3000));
    EXPECT_TRUE(peer.SessionEnds());
    EXPECT_EQ(checks.calls.load(), 0);
}

TEST_F(ServerTest, MalformedLoginEndsTheSessionUnanswered) {
    RawPeer peer;
    ASSERT_TRUE(peer.Open());
    // A login payload this short cannot hold the fixed login fields, so parsing fails before the
    // check is called.
    ASSERT_TRUE(peer.Send(tunnel::kWake, 0, "12345"));  // 1..7 payload bytes
    EXPECT_TRUE(peer.SessionEnds());
    EXPECT_EQ(checks.calls.load(), 0);
}

TEST_F(ServerTest, SetupsRefusedOrFailedAreClosedWithTheirReason) {
    TcpService forbidden([](int) {});
    TcpService echo(Echo);
    // PortCheck now refuses this service's port, so the server must close the channel without
    // connecting to it.
    refusedPort = forbidden.Port();
    RawPeer peer;
    LoggedIn(peer);
    struct Case {
        uint8_t channel;
        std::string setup;
        uint8_t reason;
    } cases[] = {
        {1, tunnel::EncodeSetup(forbidden.Port(), ""), 2},       // the port check refuses it
        {2, tunnel::EncodeSetup(0, ""), 2},                      // no port
        {3, tunnel::EncodeSetup(echo.Port(), "web"), 2},         // a service, but no service check
        {4, tunnel::EncodeSetup(echo.Port(), "").substr(0, 16), 0},  // address only: accepted
    };
    // Setups are sent one after another. Each refused setup must be answered by a close on its own
    // channel before the next is sent. Case 4 expects no answer, so the loop skips the read; its
    // 16-byte setup is the address-only form with an empty service.
    for (auto& c : cases) {
        ASSERT_TRUE(peer.Send(tunnel::kSetupService, c.channel, c.setup));
        if (c.reason == 0) continue;
        tunnel::Header h;
        std::string p;
        ASSERT_TRUE(peer.Recv(h, p));
        EXPECT_EQ(h.type, tunnel::kDataClose);
        EXPECT_EQ(h.channel, c.channel);
        EXPECT_EQ(p, std::string(1, char(c.reason)));
    }
    // The refused port was never connected to, because the check runs before any connection.
    EXPECT_EQ(forbidden.Accepted(), 0);
    // The accepted channel carries data both ways.
    ASSERT_TRUE(peer.Send(tunnel::kData, 4, "echo me"));
    tunnel::Header h;
    std::string p;
    ASSERT_TRUE(peer.Recv(h, p));
    EXPECT_EQ(h.type, tunnel::kData);
    EXPECT_EQ(h.channel, 4);
    EXPECT_EQ(p, "echo me");
    // A port with nobody listening: close reason 1.
    uint16_t dead = 0;
    {
        // The service is destroyed at the end of this block, so its port has no listener when the
        // setup arrives, and the server reports reason 1 instead of 2.
        TcpService gone([](int) {});
        dead = gone.Port();
    }
    ASSERT_TRUE(peer.Send(tunnel::kSetupService, 5, tunnel::EncodeSetup(dead, "")));
    ASSERT_TRUE(peer.Recv(h, p));
    EXPECT_EQ(h.type, tunnel::kDataClose);
    EXPECT_EQ(p, std::string(1, '\1'));
    // Port check requests are answered by the port check.
    tunnel::Verify v{4242, uint16_t(forbidden.Port()), "", false};
    ASSERT_TRUE(peer.Send(tunnel::EncodeVerify(tunnel::kPortVerifyReq, v)));
    ASSERT_TRUE(peer.Recv(h, p));
    ASSERT_EQ(h.type, tunnel::kPortVerifyResp);
    tunnel::Verify answer;
    ASSERT_TRUE(tunnel::ParseVerify(h.type, reinterpret_cast<const uint8_t*>(p.data()), p.size(), answer));
    EXPECT_EQ(answer.requestId, 4242);
    EXPECT_FALSE(answer.valid);
}

TEST_F(ServerTest, MessagesThatLieAboutTheirLengthEndTheSession) {
    for (std::string lie : {std::string("\x02\x01\x00\x00", 4), std::string("\x01\x01\x14\x00", 4) + std::string(20, '\0'),
                            std::string("\x04\x01\x05\x00", 4) + "xxxxx"}) {
        // Each malformed message gets a fresh logged-in peer, because the previous one's session
        // has ended.
        RawPeer peer;
        LoggedIn(peer);
        // Each string is a full header plus payload that the server must refuse after a valid
        // login.
        ASSERT_TRUE(peer.Send(lie));
        EXPECT_TRUE(peer.SessionEnds());
    }
}

TEST_F(ServerTest, PauseWakeAndResumeGateTheServersReading) {
    // A service that writes 100,000 bytes for every byte it receives.
    TcpService writer([](int fd) {
        // Every byte received triggers a whole 100,000-byte block, so one "w" on the channel
        // yields exactly one block.
        std::vector<char> block(100000, 'w');
        char c;
        while (recv(fd, &c, 1, 0) == 1)
            if (!SendAll(fd, block.data(), block.size())) break;
    });
    RawPeer peer;
    LoggedIn(peer);
    ASSERT_TRUE(peer.Send(tunnel::kSetupService, 1, tunnel::EncodeSetup(writer.Port(), "")));
    ASSERT_TRUE(peer.Send(tunnel::kData, 1, "w"));
    // Waits until the whole first block has arrived, or until the iteration cap is reached.
    EXPECT_EQ(peer.DataFor(1, 10000, 100000), 100000u);  // read freely
    ASSERT_TRUE(peer.Send(tunnel::kPause, 1));
    EXPECT_EQ(peer.DataFor(1, 300), 0u);
    // This starts a second 100,000-byte block while the channel is paused. The counts below all
    // refer to this block.
    ASSERT_TRUE(peer.Send(tunnel::kData, 1, "w"));
    size_t afterPause = peer.DataFor(1, 800);
    // One chunk may already have been read from the service when the pause took effect.
    EXPECT_LE(afterPause, tunnel::kMaxChunk);  // at most one more chunk
    ASSERT_TRUE(peer.Send(tunnel::kWake, 1));
    // Wake releases a single chunk and then the channel stays paused.
    size_t afterWake = peer.DataFor(1, 1500);
    EXPECT_GT(afterWake, 0u);
    EXPECT_LE(afterWake, tunnel::kMaxChunk);  // exactly one chunk
    ASSERT_TRUE(peer.Send(tunnel::kResume, 1));
    // After resume, the rest of the second block must arrive. For example, with 0 after the pause
    // and 8192 after the wake, 91,808 more bytes are awaited.
    EXPECT_EQ(afterPause + afterWake + peer.DataFor(1, 10000, 100000 - afterPause - afterWake), 100000u);
}

TEST_F(ServerTest, StatusCallbackAndDisconnect) {
    {
        RawPeer peer;
        LoggedIn(peer);
    }  // the peer closes its session
    // Closing the first peer's session must produce exactly one disconnect notice.
    EXPECT_TRUE(WaitFor([] { return statusCalls.load() == 1; }));
    RawPeer second;
    LoggedIn(second);
    int serverSid = -1;
    // Scans the four server slots for one that is in use and has a reliable channel. That slot is
    // the second peer's session on the server side.
    ASSERT_TRUE(WaitFor([&] {
        for (int s = 0; s < 4; ++s)
            if (tunnel::L().sessions[s].inUse && tunnel::L().sessions[s].rdtId >= 0) serverSid = s;
        return serverSid >= 0;
    }));
    EXPECT_EQ(P2PTunnelServer_Disconnect(serverSid), 0);
    EXPECT_TRUE(second.SessionEnds());
    // 9 lies beyond the four slots, so it is an invalid argument. The slot just freed is in range
    // but unused, so it gets invalid-sid instead.
    EXPECT_EQ(P2PTunnelServer_Disconnect(9), TUNNEL_ER_INVALID_ARG);
    EXPECT_EQ(P2PTunnelServer_Disconnect(serverSid), TUNNEL_ER_INVALID_SID);
    EXPECT_EQ(P2PTunnelServerInitialize(4), TUNNEL_ER_ALREADY_INITIALIZED);
    // Listen belongs to attach mode only, and this server was started in the normal mode.
    EXPECT_EQ(P2PTunnelServer_Listen(0, 0), TUNNEL_ER_ATTACH_MODE);
}

// Attach mode: the host owns the sessions; the library only logs an agent in on a channel.
TEST(AttachTest, ServerListensOnASessionTheHostOwns) {
    sandbox::Relay relay;
    ASSERT_TRUE(relay.Start("127.0.0.1", 0));
    setenv("PELX_LAN_ADDR", "127.0.0.1", 1);
    ASSERT_EQ(PELX_Set_Relay_Address(relay.Address().c_str()), 0);
    // Option 1 turns on attach mode before anything is initialised. The host then sets its own
    // session limit and initialises the session layer itself.
    ASSERT_EQ(P2PTunnelSetConnectionOption(1), 0);
    ASSERT_EQ(PELX_Set_Max_Session_Number(4), 0);
    ASSERT_EQ(PELX_Initialize2(0), 0);
    ASSERT_EQ(P2PTunnelServerInitialize(4), 0);  // the host's initialisation is accepted
    // In attach mode, Listen fails until the server has been started.
    EXPECT_EQ(P2PTunnelServer_Listen(0, 3), TUNNEL_ER_ATTACH_MODE);  // not started yet
    ASSERT_EQ(P2PTunnelServer_Start(kUdid), 0);
    ASSERT_EQ(PELX_Device_Login(kUdid), 0);
    TcpService echo(Echo);
    {
        RawPeer peer;
        int deviceSid = -1;
        // The host accepts the device session on its own thread, because the connect below and
        // PELX_Listen block until they meet.
        std::thread host([&] { deviceSid = PELX_Listen(10000); });
        peer.sid = PELX_Connect_ByUID(kUdid);
        host.join();
        ASSERT_GE(peer.sid, 0);
        ASSERT_GE(deviceSid, 0);
        // Channel 32 is out of range for Listen, so it fails at once instead of blocking.
        EXPECT_EQ(P2PTunnelServer_Listen(deviceSid, 32), TUNNEL_ER_INVALID_ARG);
        int listened = -1;
        // Listen blocks on the host's session until a peer on channel 3 logs in. The peer's
        // RDT_Create uses the same channel.
        std::thread server([&] { listened = P2PTunnelServer_Listen(deviceSid, 3); });
        peer.rdt = RDT_Create(peer.sid, 10000, 3);
        ASSERT_GE(peer.rdt, 0);
        tunnel::Header h;
        tunnel::LoginAnswer answer;
        // This test does not use the fixture, so the login rule is set and the callback registered
        // here, before the login is sent.
        checks.expected = "attach";
        P2PTunnelServer_GetSessionInfo(LoginCheck, nullptr);
        ASSERT_TRUE(peer.Login("attach", h, answer));
        server.join();
        EXPECT_EQ(listened, 0);
        EXPECT_EQ(h.type, tunnel::kLoginPass);
        ASSERT_TRUE(peer.Send(tunnel::kSetupService, 9, tunnel::EncodeSetup(echo.Port(), "")));
        ASSERT_TRUE(peer.Send(tunnel::kData, 9, "attached"));
        std::string p;
        ASSERT_TRUE(peer.Recv(h, p));
        EXPECT_EQ(p, "attached");
        // After an abort, a later Listen on the same session and channel fails immediately.
        EXPECT_EQ(P2PTunnelServer_Listen_Abort(deviceSid, 3), 0);
        EXPECT_EQ(P2PTunnelServer_Listen(deviceSid, 3), TUNNEL_ER_LISTEN_ABORTED);
    }
    EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
    PELX_DeInitialize();  // the host's
    // Attach mode is switched off again so that later tests in the process run in the normal mode.
    P2PTunnelSetConnectionOption(0);
    relay.Stop();
}

}  // namespace
