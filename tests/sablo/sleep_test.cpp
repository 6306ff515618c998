// Long sleep against the sandbox's main and slave bridge servers.
#include "bridge_fixture.h"
#include "sleep.h"

#include <future>

namespace {

// Runs against two bridges: bridge, which the device logs in to, and other, which SetUp gives the
// gateway as the second bridge with its own token and port.
class LongSleep : public BridgeSession {
protected:
    void SetUp() override {
        BridgeSession::SetUp();
        gateway->setBridge(bridge.token(), bridge.port(), other.token(), other.port());
    }
    // Builds a valid request that each test then spoils or extends; size must be sizeof the
    // structure, and the two-byte pattern is always passed with its length.
    SleepPacketRequest request(uint32_t transport, uint32_t period = 0) {
        SleepPacketRequest r{};
        r.size = sizeof r;
        r.pattern = pattern;
        r.pattern_length = sizeof pattern;
        r.transport = transport;
        r.period = period;
        r.tcp_keepalive_idle_time = 600;
        return r;
    }
    // The packet is raw bytes of the given length, so it is copied by length rather than read up
    // to a NUL.
    static std::string packetOf(const SleepPacketInfo& info) {
        return std::string(reinterpret_cast<const char*>(info.packet), static_cast<size_t>(info.length));
    }
    // The bridge receives these two bytes as the hex text "0AFF".
    const unsigned char pattern[2] = {0x0A, 0xFF};
};

TEST_F(LongSleep, BothBridgesAnswerAndTheRecordsCarryTheirSleepPackets) {
    login();
    SleepPacketRequest r = request(0);
    r.tcp_keepalive_idle_time = SABLO_SLEEP_MAX_IDLE_TIME;
    r.enable_tcp_reconnect = 1;
    SleepPacketInfo* records = nullptr;
    int count = -1;
    // One record comes back per bridge, main first; each carries that bridge's address, sleep port
    // and a packet built from the sleep token it handed out.
    ASSERT_EQ(0, Sablo_Device_Get_Sleep_PacketEx(ctx, &r, &records, &count, 5000));
    ASSERT_EQ(2, count);
    EXPECT_STREQ("127.0.0.1", records[0].address);
    EXPECT_EQ(bridge.sleepPort(), records[0].port);
    EXPECT_EQ(sandbox::framePacket(7, "sleep-bridge-token"), packetOf(records[0]));
    // TCP (transport 0) without a period gives an interval of 90.
    EXPECT_EQ(90u, records[0].interval);
    EXPECT_STREQ("127.0.0.1", records[1].address);
    EXPECT_EQ(other.sleepPort(), records[1].port);
    EXPECT_EQ(sandbox::framePacket(7, "sleep-other-token"), packetOf(records[1]));
    EXPECT_EQ(0, Sablo_Device_Free_Sleep_Packet(records));
    // Freeing a null record array is refused as an invalid argument.
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Free_Sleep_Packet(nullptr));
    auto sent = bridge.sleepRequests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("0AFF", sent[0]["pattern"]);
    EXPECT_EQ(udid, sent[0]["udid"]);
    EXPECT_EQ("secret-1", sent[0]["secretId"]);
    EXPECT_EQ(0, sent[0]["periodOfTime"]);
    EXPECT_EQ(true, sent[0]["enableTcpKeepalive"]);
    // The idle time was set to SABLO_SLEEP_MAX_IDLE_TIME, so that maximum goes out as 10800.
    EXPECT_EQ(10800, sent[0]["tcpKeepaliveIdleTime"]);
    EXPECT_EQ(true, sent[0]["enableTcpReconnect"]);
    // The slave was logged in over a connection of its own, which is closed again.
    ASSERT_EQ(1u, other.sleepRequests().size());
    EXPECT_EQ(1u, other.logins().size());
    EXPECT_TRUE(eventually([&] { return other.connectionCount() == 0; }));
    EXPECT_TRUE(bridge.deviceConnected(udid));
}

TEST_F(LongSleep, ThePeriodDecidesHoursAndIntervalAndUdpCarriesNoTcpMembers) {
    login();
    struct Case {
        uint32_t transport, period;
        int hours;
        uint32_t interval;
    };
    // Each case is transport, period in seconds, expected hours, expected interval. With no
    // period, UDP (1) gives 25 and TCP (0) gives 90; with a period, interval is hours times 3600,
    // e.g. 3601 s rounds up to 2 h and 7200, and 30000 s is capped at 6 h and 21600.
    const Case cases[] = {{1, 0, 0, 25}, {0, 0, 0, 90}, {1, 3600, 1, 3600}, {1, 3601, 2, 7200}, {0, 30000, 6, 21600}};
    size_t n = 0;
    for (const auto& c : cases) {
        SleepPacketRequest r = request(c.transport, c.period);
        SleepPacketInfo* records = nullptr;
        int count = 0;
        ASSERT_EQ(0, Sablo_Device_Get_Sleep_PacketEx(ctx, &r, &records, &count, 5000)) << c.period;
        EXPECT_EQ(c.interval, records[0].interval) << c.period;
        EXPECT_EQ(c.interval, records[1].interval) << c.period;
        Sablo_Device_Free_Sleep_Packet(records);
        auto sent = bridge.sleepRequests();
        // Every call adds exactly one request at the main bridge, so the newest is sent.back().
        ASSERT_EQ(++n, sent.size());
        EXPECT_EQ(c.hours, sent.back()["periodOfTime"]) << c.period;
        // Only TCP requests carry the keepalive members; UDP ones leave both out.
        EXPECT_EQ(c.transport == 0, sent.back().contains("enableTcpKeepalive")) << c.period;
        EXPECT_EQ(c.transport == 0, sent.back().contains("tcpKeepaliveIdleTime")) << c.period;
    }
    // The short form: UDP without a period.
    SleepPacketInfo* records = nullptr;
    int count = 0;
    // The short form takes pattern and transport only, so UDP with no period gives the same 25 as
    // the first case.
    ASSERT_EQ(0, Sablo_Device_Get_Sleep_Packet(ctx, pattern, sizeof pattern, 1, &records, &count, 5000));
    EXPECT_EQ(25u, records[0].interval);
    Sablo_Device_Free_Sleep_Packet(records);
}

TEST_F(LongSleep, ArgumentsAreCheckedBeforeAnythingIsSent) {
    SleepPacketInfo* records = nullptr;
    // count starts non-zero to show a refused call resets it to 0.
    int count = 7;
    // Not logged in: refused at once.
    SleepPacketRequest ok = request(0);
    // Checked before login, so no bridge is contacted and count is cleared.
    EXPECT_EQ(SABLO_ER_BRIDGE_SERVER_NOT_LOGIN, Sablo_Device_Get_Sleep_PacketEx(ctx, &ok, &records, &count, 5000));
    EXPECT_EQ(0, count);
    login();
    SleepPacketRequest idle = request(0);
    // One over the maximum idle time is refused; the maximum itself is accepted in the first test.
    idle.tcp_keepalive_idle_time = SABLO_SLEEP_MAX_IDLE_TIME + 1;
    SleepPacketRequest small = request(0);
    small.size = 39;
    SleepPacketRequest noPattern = request(0);
    noPattern.pattern = nullptr;
    SleepPacketRequest empty = request(0);
    empty.pattern_length = 0;
    SleepPacketRequest transport = request(2);
    // Each request spoils a single field of an otherwise valid one: idle time, size, null pattern,
    // zero pattern length, and transport 2, outside 0 and 1.
    for (const SleepPacketRequest* r : {&idle, &small, &noPattern, &empty, &transport})
        EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Get_Sleep_PacketEx(ctx, r, &records, &count, 5000));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Get_Sleep_PacketEx(ctx, &ok, &records, nullptr, 5000));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Get_Sleep_PacketEx(nullptr, &ok, &records, &count, 5000));
    // None of the refused calls reached the main bridge.
    EXPECT_TRUE(bridge.sleepRequests().empty());
}

// A main answer whose statusMsg is not OK (even with code 200), a slave that never answers, and a
// sleep id of 253 characters each make the call wait out its timeout.
TEST_F(LongSleep, AnAnswerOtherThanOkOrNoneAtAllEndsInATimeOut) {
    login();
    struct Case {
        const char* what;
        std::optional<sandbox::Json> mainAnswer, slaveAnswer;
    };
    const Case cases[] = {
        {"main not OK", sandbox::Json{{"code", 200}, {"statusMsg", "Busy"}, {"sleepID", "x"}, {"sleepTcpPort", "1"}},
         sandbox::Json{{"statusMsg", "OK"}, {"sleepID", "y"}, {"sleepTcpPort", "2"}}},
        {"slave silent", sandbox::Json{{"statusMsg", "OK"}, {"sleepID", "x"}, {"sleepTcpPort", "1"}}, std::nullopt},
        {"sleep id too long", sandbox::Json{{"statusMsg", "OK"}, {"sleepID", std::string(253, 'i')}, {"sleepTcpPort", "1"}},
         sandbox::Json{{"statusMsg", "OK"}, {"sleepID", "y"}, {"sleepTcpPort", "2"}}},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        // std::nullopt queues no answer at all, which is how the silent slave is produced.
        bridge.queueSleepAnswer(c.mainAnswer);
        other.queueSleepAnswer(c.slaveAnswer);
        SleepPacketRequest r = request(0);
        // The call blocks until the library clock passes its 5000 timeout, so it runs on another
        // thread while this one drives the clock; r and ctx are captured by reference and outlive
        // the future because call.get() runs inside the loop.
        auto call = std::async(std::launch::async, [&] {
            SleepPacketInfo* records = nullptr;
            int count = 9;
            int rc = Sablo_Device_Get_Sleep_PacketEx(ctx, &r, &records, &count, 5000);
            return std::make_pair(rc, count);
        });
        ++n;
        // Both bridges must have received the nth request before the pending check means anything.
        ASSERT_TRUE(bridge.waitForSleepRequests(n)) << c.what;
        ASSERT_TRUE(other.waitForSleepRequests(n)) << c.what;
        // After 200 ms of wall time the call is still pending, proving it waits on the library
        // clock, not on real time.
        EXPECT_EQ(std::future_status::timeout, call.wait_for(std::chrono::milliseconds(200))) << c.what;
        while (call.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) YOTRA_Test_Advance_Time(1000);
        auto [rc, count] = call.get();
        EXPECT_EQ(SABLO_ER_TIMEOUT, rc) << c.what;
        EXPECT_EQ(0, count) << c.what;
    }
}

// Hours are seconds divided by 3600 and rounded up, then capped at 6: 1 s gives 1, 3601 s gives 2,
// and both 21600 and 30000 give 6.
TEST(SleepPeriod, HoursAreRoundedUpAndCapped) {
    EXPECT_EQ(0u, SabloSleepPeriodHours(0));
    EXPECT_EQ(1u, SabloSleepPeriodHours(1));
    EXPECT_EQ(1u, SabloSleepPeriodHours(3600));
    EXPECT_EQ(2u, SabloSleepPeriodHours(3601));
    EXPECT_EQ(6u, SabloSleepPeriodHours(21600));
    EXPECT_EQ(6u, SabloSleepPeriodHours(30000));
}

}  // namespace
