// Sessions and reliable channels of the connection library over real loopback sockets, direct
// and through the sandbox relay.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "pelx_fixture.h"

using namespace testing_pelx;

namespace {

// Fills n bytes from a Mersenne Twister with a fixed seed, so a given seed always gives the same
// bytes. Each draw is cut down to one char.
std::vector<char> RandomBytes(size_t n, unsigned seed) {
    std::vector<char> v(n);
    std::mt19937 rng(seed);
    for (auto& c : v) c = char(rng());
    return v;
}

// Writes the bytes in uneven pieces on one thread and reads them all on this one.
std::vector<char> Carry(int from, int to, const std::vector<char>& bytes) {
    // The writer thread sends the bytes in growing, uneven pieces while this thread reads up to
    // 10000 bytes at a time, so writes and reads seldom line up. An ASSERT inside the lambda only
    // leaves the lambda.
    std::thread writer([&] {
        size_t off = 0, piece = 1;
        while (off < bytes.size()) {
            size_t n = std::min(piece, bytes.size() - off);
            ASSERT_EQ(RDT_Write(from, bytes.data() + off, int(n)), int(n));
            off += n;
            // The piece sizes run 1, 4, 13, 40, 121, 364, 1093, 3280, 9841, 29524. After that the
            // modulus applies: 29524·3 = 88572, which is 18571 mod 70001, so the next piece is
            // 18572. No piece exceeds 70001.
            piece = piece * 3 % 70001 + 1;
        }
    });
    std::vector<char> got;
    std::vector<char> buf(10000);
    while (got.size() < bytes.size()) {
        int n = RDT_Read(to, buf.data(), int(buf.size()), 5000);
        // A read error or a 5 s timeout stops the loop, so a lost byte shows up as a short result
        // instead of a hang.
        if (n <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    writer.join();
    return got;
}

class PelxTest : public PelxFixture {};

// With PELX_DIRECT unset, the pair connects in LAN mode, and the device end reports isDevice 1.
// The sizes 3 MiB + 17 up and 777777 down are not multiples of any piece size.
TEST_F(PelxTest, DirectSessionCarriesBytesBothWaysInOrder) {
    LoginDevice();
    int client = -1, device = -1, cr = -1, dr = -1;
    Pair(client, device);
    st_PELXSessionInfoEx info{};
    info.size = sizeof info;
    // The library is given sizeof info in info.size, and this check keeps that struct at 156
    // bytes.
    static_assert(sizeof(st_PELXSessionInfoEx) == 156);
    ASSERT_EQ(PELX_Session_Check_Ex(client, &info), 0);
    EXPECT_EQ(info.mode, PELX_MODE_LAN);
    EXPECT_STREQ(info.remoteIp, "127.0.0.1");
    EXPECT_STREQ(info.udid, "DEV-0001");
    ASSERT_EQ(PELX_Session_Check_Ex(device, &info), 0);
    EXPECT_EQ(info.isDevice, 1);
    PairRdt(client, device, cr, dr);
    auto up = RandomBytes(3 * 1024 * 1024 + 17, 1);
    EXPECT_EQ(Carry(cr, dr, up), up);
    auto down = RandomBytes(777777, 2);
    EXPECT_EQ(Carry(dr, cr, down), down);
    st_RDT_Status st{};
    ASSERT_EQ(RDT_Status_Check(cr, &st), 0);
    EXPECT_EQ(st.mode, 0);
    // The private status check with argument 1234 is refused with RDT_ER_NO_PERMISSION.
    EXPECT_EQ(RDT_Private_Status_Check(cr, 1234, &st), RDT_ER_NO_PERMISSION);
    EXPECT_EQ(RDT_Destroy(cr), 0);
    EXPECT_EQ(RDT_Destroy(dr), 0);
}

// Setting PELX_DIRECT to 0 after login but before pairing sends both ends through the relay. Both
// report relay mode, and the relay counts one splice. Over the relay the channel status mode reads
// 2, against 0 on the direct path.
TEST_F(PelxTest, RelayedSessionWhenDirectIsOff) {
    LoginDevice();
    setenv("PELX_DIRECT", "0", 1);
    int client = -1, device = -1, cr = -1, dr = -1;
    Pair(client, device);
    st_PELXSessionInfoEx info{};
    ASSERT_EQ(PELX_Session_Check_Ex(client, &info), 0);
    EXPECT_EQ(info.mode, PELX_MODE_RLY);
    ASSERT_EQ(PELX_Session_Check_Ex(device, &info), 0);
    EXPECT_EQ(info.mode, PELX_MODE_RLY);
    EXPECT_EQ(relay_.Spliced(), 1u);
    PairRdt(client, device, cr, dr, 5);
    auto bytes = RandomBytes(1 << 20, 3);
    EXPECT_EQ(Carry(dr, cr, bytes), bytes);
    st_RDT_Status st{};
    ASSERT_EQ(RDT_Status_Check(cr, &st), 0);
    EXPECT_EQ(st.mode, 2);
}

// A single 2 MiB write returns its full count at once. The receiving queue then fills to exactly
// RDT_WINDOW, and the sender keeps every byte queued until the reader drains the data.
TEST_F(PelxTest, SlowReaderHoldsTheWriterAtTheWindow) {
    LoginDevice();
    int client = -1, device = -1, cr = -1, dr = -1;
    Pair(client, device);
    PairRdt(client, device, cr, dr);
    auto bytes = RandomBytes(2 * 1024 * 1024, 4);
    ASSERT_EQ(RDT_Write(cr, bytes.data(), int(bytes.size())), int(bytes.size()));
    st_RDT_Status rx{}, tx{};
    ASSERT_TRUE(WaitFor([&] {
        RDT_Status_Check(dr, &rx);
        return rx.bufSizeInRecvQueue == RDT_WINDOW;
    }));
    // The pause gives the sender time to push past the window if it were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RDT_Status_Check(dr, &rx);
    RDT_Status_Check(cr, &tx);
    EXPECT_EQ(rx.bufSizeInRecvQueue, RDT_WINDOW);            // never more than the window
    EXPECT_EQ(tx.bufSizeInSendQueue, bytes.size());          // nothing acknowledged yet
    std::vector<char> got, buf(65536);
    while (got.size() < bytes.size()) {
        int n = RDT_Read(dr, buf.data(), int(buf.size()), 5000);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(got, bytes);
    ASSERT_TRUE(WaitFor([&] {
        RDT_Status_Check(cr, &tx);
        return tx.bufSizeInSendQueue == 0;
    }));
}

TEST_F(PelxTest, ClosedPeerIsSeenByChecksCallbackAndReads) {
    LoginDevice();
    int client = -1, device = -1, cr = -1, dr = -1;
    Pair(client, device);
    PairRdt(client, device, cr, dr);
    // The callback is a capture-less lambda passed as a plain function pointer, so its target must
    // be static. It is reset because a static value outlives earlier tests.
    static std::atomic<int> seen{0};
    seen = 0;
    ASSERT_EQ(PELX_Session_CheckCb(device, [](int, int status, void*) { seen = status; }, nullptr), 0);
    ASSERT_EQ(RDT_Write(cr, "tail", 4), 4);
    char buf[8];
    // The queued "tail" is consumed first, so the later read reports the closed session and not
    // data.
    ASSERT_EQ(RDT_Read(dr, buf, sizeof buf, 5000), 4);
    EXPECT_EQ(PELX_Session_Close(client), 0);
    EXPECT_EQ(PELX_Session_Check_Ex(client, nullptr), PELX_ER_INVALID_SID);
    ASSERT_TRUE(WaitFor([&] { return PELX_Check_Session_Status(device) != 0; }, 3000));
    EXPECT_EQ(PELX_Check_Session_Status(device), PELX_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_TRUE(WaitFor([&] { return seen.load() == PELX_ER_SESSION_CLOSE_BY_REMOTE; }));
    EXPECT_EQ(RDT_Read(dr, buf, sizeof buf, 1000), RDT_ER_SESSION_CLOSED);
    EXPECT_EQ(PELX_Session_Close(device), 0);
    EXPECT_EQ(RDT_Abort(dr), 0);
    EXPECT_EQ(RDT_Abort(cr), 0);
}

// Cutting the relay's splice ends both sessions within 3 s, with no close sent by either side.
TEST_F(PelxTest, CutRelayStreamEndsBothEnds) {
    LoginDevice();
    setenv("PELX_DIRECT", "0", 1);
    int client = -1, device = -1;
    Pair(client, device);
    relay_.CutSplices();
    EXPECT_TRUE(WaitFor([&] { return PELX_Check_Session_Status(client) != 0; }, 3000));
    EXPECT_TRUE(WaitFor([&] { return PELX_Check_Session_Status(device) != 0; }, 3000));
}

// A destroy called while the reader is still working must still deliver all 600000 queued bytes
// before RDT_ER_RCV_DATA_END. After that, a write from the device reports that the remote side has
// exited.
TEST_F(PelxTest, DestroyDeliversQueuedBytesThenEndOfData) {
    LoginDevice();
    int client = -1, device = -1, cr = -1, dr = -1;
    Pair(client, device);
    PairRdt(client, device, cr, dr);
    auto bytes = RandomBytes(600000, 5);
    ASSERT_EQ(RDT_Write(cr, bytes.data(), int(bytes.size())), int(bytes.size()));
    std::thread reader([&] {
        std::vector<char> got, buf(4096);
        for (;;) {
            int n = RDT_Read(dr, buf.data(), int(buf.size()), 5000);
            if (n <= 0) {
                EXPECT_EQ(n, RDT_ER_RCV_DATA_END);
                break;
            }
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        EXPECT_EQ(got, bytes);
    });
    EXPECT_EQ(RDT_Destroy(cr), 0);
    reader.join();
    EXPECT_EQ(RDT_Write(dr, "x", 1), RDT_ER_REMOTE_EXIT);
}

// Error codes before and after login: a repeated login or initialise, an unknown or malformed
// UDID, a create the device never answers, channel 32, and session 9, which this test never
// opened. A pending create is ended with RDT_Create_Exit, and a waiting listen with
// PELX_Listen_Exit.
TEST_F(PelxTest, ErrorsOfListenConnectAndCreate) {
    EXPECT_EQ(PELX_Listen(10), PELX_ER_CAN_NOT_FIND_DEVICE);  // not logged in
    LoginDevice();
    EXPECT_EQ(PELX_Device_Login("DEV-0001"), PELX_ER_ALREADY_LOGGED_IN);
    EXPECT_EQ(PELX_Listen(50), PELX_ER_TIMEOUT);
    EXPECT_EQ(PELX_Connect_ByUID("NO-SUCH-DEVICE"), PELX_ER_CAN_NOT_FIND_DEVICE);
    EXPECT_EQ(PELX_Connect_ByUID("bad udid"), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Initialize2(0), PELX_ER_ALREADY_INITIALIZED);
    EXPECT_EQ(PELX_Device_Login_By_Sablo(nullptr), PELX_ER_INVALID_ARG);

    int client = -1, device = -1;
    Pair(client, device);
    EXPECT_EQ(RDT_Create(client, 100, 3), RDT_ER_TIMEOUT);     // the device never creates it
    EXPECT_EQ(RDT_Create(client, 100, 32), RDT_ER_INVALID_ARG);
    EXPECT_EQ(RDT_Create(9, 100, 0), RDT_ER_SESSION_CLOSED);
    int rc = 0;
    std::thread creator([&] { rc = RDT_Create(client, 10000, 4); });
    // RDT_Create_Exit is retried until it returns 0, which happens once the create on channel 4 is
    // waiting.
    ASSERT_TRUE(WaitFor([&] { return RDT_Create_Exit(client, 4) == 0; }));
    creator.join();
    EXPECT_EQ(rc, RDT_ER_LOCAL_EXIT);
    EXPECT_EQ(RDT_Read(77, nullptr, 1, 0), RDT_ER_INVALID_RDT_ID);

    std::thread exitListen([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PELX_Listen_Exit();
    });
    EXPECT_EQ(PELX_Listen(10000), PELX_ER_TIMEOUT);
    exitListen.join();
}

// The same channel 1 is tried first with a wrong key, then with the right one. A refused attempt
// fails on both ends with RDT_ER_NO_PERMISSION and leaves the channel number free for the next
// attempt.
TEST_F(PelxTest, KeyedChannelRefusesAWrongKey) {
    LoginDevice();
    int client = -1, device = -1;
    Pair(client, device);
    st_RDT_KeyContext ctx{"secret-key"};
    for (const char* key : {"wrong-key", "secret-key"}) {
        int server = 0;
        std::thread t([&] { server = RDT_Server_Create(device, 1, &ctx, nullptr, 5000); });
        int cl = RDT_Client_Create(client, 1, nullptr, key, 5000);
        t.join();
        if (std::strcmp(key, "wrong-key") == 0) {
            EXPECT_EQ(server, RDT_ER_NO_PERMISSION);
            EXPECT_EQ(cl, RDT_ER_NO_PERMISSION);
        } else {
            ASSERT_GE(server, 0);
            ASSERT_GE(cl, 0);
            RDT_Abort(server);
            RDT_Abort(cl);
        }
    }
}

// A new relay on the same port must see the device again within 8 s without another login call.
TEST_F(PelxTest, DeviceRegistersAgainAfterTheRelayRestarts) {
    LoginDevice();
    uint16_t port = relay_.Port();
    relay_.Stop();
    sandbox::Relay again;
    ASSERT_TRUE(again.Start("127.0.0.1", port));
    EXPECT_TRUE(WaitFor([&] { return again.Devices() == 1; }, 8000));
    again.Stop();
}

}  // namespace

TEST_F(PelxTest, ChannelNumberReusedRightAfterCloseIsNotEndedByTheOldClose) {
    LoginDevice();
    int client = -1, device = -1, cr = -1, dr = -1;
    Pair(client, device);
    PairRdt(client, device, cr, dr, 5);
    // The client ends its channel and opens the number again while the device still holds the
    // old one; the device's close of the old channel must not end the new one.
    ASSERT_EQ(RDT_Destroy(cr), 0);
    char byte = 0;
    EXPECT_EQ(RDT_Read(dr, &byte, 1, 5000), RDT_ER_RCV_DATA_END);
    int again = -1;
    std::thread reopen([&] { again = RDT_Create(client, 5000, 5); });
    // The wait sends the client's open for channel 5 before the device destroys its old channel 5.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its open goes out first
    ASSERT_EQ(RDT_Destroy(dr), 0);
    int dr2 = RDT_Create(device, 5000, 5);
    reopen.join();
    ASSERT_GE(again, 0);
    ASSERT_GE(dr2, 0);
    auto bytes = RandomBytes(100000, 9);
    EXPECT_EQ(Carry(again, dr2, bytes), bytes);
    EXPECT_EQ(Carry(dr2, again, bytes), bytes);
    st_RDT_Status st{};
    EXPECT_EQ(RDT_Status_Check(again, &st), 0);
    EXPECT_EQ(RDT_Destroy(again), 0);
    EXPECT_EQ(RDT_Destroy(dr2), 0);
}

// Returns -1 unless the token is "t" and the realm is "r". Otherwise the client object is read as
// a C string and copied into udid, cut to size.
static int ClientUdid(void* client, const char* token, const char* realm, char* udid, size_t size) {
    // The test's client objects are the UDIDs they stand for; a token other than "t" resolves
    // to nothing.
    if (token == nullptr || std::strcmp(token, "t") != 0 || std::strcmp(realm, "r") != 0) return -1;
    std::snprintf(udid, size, "%s", static_cast<const char*>(client));
    return 0;
}

// Without a resolver, or when the resolver refuses the token, the call reports not supported. A
// null client object or realm is an invalid argument, and a name no device has logged in as is not
// found.
TEST_F(PelxTest, ClientObjectReachesTheDeviceItsResolverNames) {
    LoginDevice();
    char client[] = "DEV-0001";
    EXPECT_EQ(PELX_Client_Connect_By_Sablo(client, "t", "r"), PELX_ER_NOT_SUPPORTED);  // no resolver
    ASSERT_EQ(PELX_Set_Client_Udid_Resolver(ClientUdid), 0);
    EXPECT_EQ(PELX_Client_Connect_By_Sablo(nullptr, "t", "r"), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Client_Connect_By_Sablo(client, "t", nullptr), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Client_Connect_By_Sablo(client, "other", "r"), PELX_ER_NOT_SUPPORTED);
    char nobody[] = "NOBODY";
    EXPECT_EQ(PELX_Client_Connect_By_Sablo(nobody, "t", "r"), PELX_ER_CAN_NOT_FIND_DEVICE);
    int accepted = -100;
    std::thread listener([&] { accepted = PELX_Listen(10000); });
    int sid = PELX_Client_Connect_By_Sablo(client, "t", "r");
    listener.join();
    // The resolver is cleared right after the connect, so later tests start without one.
    PELX_Set_Client_Udid_Resolver(nullptr);
    ASSERT_GE(sid, 0);
    ASSERT_GE(accepted, 0);
    st_PELXSessionInfoEx info{};
    ASSERT_EQ(PELX_Session_Check_Ex(sid, &info), 0);
    EXPECT_STREQ(info.udid, "DEV-0001");
    int cr = -1, dr = -1;
    PairRdt(sid, accepted, cr, dr);
    auto bytes = RandomBytes(50000, 4);
    EXPECT_EQ(Carry(cr, dr, bytes), bytes);
}
