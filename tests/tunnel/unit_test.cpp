// The socket buffer, the message checks, the error translation, the condition helpers and the
// library's argument and state checks that need no peer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "P2PTunnelAPIs.h"
#include "message.h"
#include "state.h"

namespace {

// Copies out the held bytes in order, starting at head and wrapping modulo capacity.
std::string Contents(const SocketBuffer& b) {
    std::string s;
    for (uint64_t i = 0; i < b.size; ++i) s.push_back(b.data[(b.head + i) % b.capacity]);
    return s;
}

// Traced step by step: 16 bytes fill the ring. Popping 12 leaves "0123" at positions 12 to 15.
// Pushing 6 more wraps to positions 0 to 5, with size 10 and capacity still 16. Pushing 20 needs
// 30 bytes, so the capacity grows to 32, and the old bytes must stay ahead of the new ones.
TEST(SocketBufferTest, GrowingAWrappedRingKeepsTheBytesInOrder) {
    SocketBuffer b{};
    ASSERT_EQ(SocketBuffer_Initialize(&b, 16), 1);
    // Bring head to 12 with 10 bytes held (they wrap around the end).
    ASSERT_EQ(SocketBuffer_Push(&b, "xxxxxxxxxxxx0123", 16), 0);
    SocketBuffer_Pop(&b, 12);
    ASSERT_EQ(b.head, 12u);
    ASSERT_EQ(SocketBuffer_Push(&b, "456789", 6), 0);
    ASSERT_EQ(b.capacity, 16u);
    ASSERT_EQ(SocketBuffer_Push(&b, "abcdefghijklmnopqrst", 20), 0);
    EXPECT_EQ(b.capacity, 32u);
    EXPECT_EQ(b.size, 30u);
    EXPECT_EQ(Contents(b), "0123456789abcdefghijklmnopqrst");
    SocketBuffer_Deinitialize(&b);
}

TEST(SocketBufferTest, CasesOfInitializePopReserveAndClear) {
    SocketBuffer b{};
    // A requested capacity of 0 gives the 16-byte minimum.
    ASSERT_EQ(SocketBuffer_Initialize(&b, 0), 1);
    EXPECT_EQ(SocketBuffer_Capacity(&b), 16u);
    ASSERT_EQ(SocketBuffer_Push(&b, "hello", 5), 0);
    SocketBuffer_Pop(&b, 2);
    EXPECT_EQ(b.head, 2u);
    // Popping more than is held empties the buffer, and an empty buffer always restarts at head 0,
    // as the exact pop of 3 below also shows.
    SocketBuffer_Pop(&b, 99);  // more than held: empty, head back to 0
    EXPECT_EQ(SocketBuffer_Size(&b), 0u);
    EXPECT_EQ(b.head, 0u);
    ASSERT_EQ(SocketBuffer_Push(&b, "abc", 3), 0);
    SocketBuffer_Pop(&b, 3);  // emptied exactly: head 0 again
    EXPECT_EQ(b.head, 0u);
    // 100 bytes need a capacity of 128, the first doubling of 16 that holds them.
    EXPECT_EQ(SocketBuffer_Reserve(&b, 100), 0);
    EXPECT_EQ(SocketBuffer_Capacity(&b), 128u);
    ASSERT_EQ(SocketBuffer_Push(&b, "zz", 2), 0);
    SocketBuffer_Clear(&b);
    EXPECT_EQ(SocketBuffer_Size(&b), 0u);
    SocketBuffer_Deinitialize(&b);
    // After Deinitialize, Reserve, Push and Send all fail with -1 instead of using the freed
    // storage.
    EXPECT_EQ(SocketBuffer_Reserve(&b, 10), -1);
    EXPECT_EQ(SocketBuffer_Push(&b, "a", 1), -1);
    EXPECT_EQ(SocketBuffer_Send(&b, 0), -1);
}

TEST(SocketBufferTest, SendWritesBothPartsOfAWrappedRingAndPopsThem) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SocketBuffer b{};
    ASSERT_EQ(SocketBuffer_Initialize(&b, 16), 1);
    // Sending from an empty buffer writes nothing and returns 0.
    EXPECT_EQ(SocketBuffer_Send(&b, sv[0]), 0);
    ASSERT_EQ(SocketBuffer_Push(&b, "............wrap", 16), 0);
    SocketBuffer_Pop(&b, 12);
    // Head is at 12, so "wrap" sits at the end of the ring and "ped!" wraps to the start. One Send
    // call must write both parts, 8 bytes in all, and pop them.
    ASSERT_EQ(SocketBuffer_Push(&b, "ped!", 4), 0);  // 4 at the end, 4 at the start
    EXPECT_EQ(SocketBuffer_Send(&b, sv[0]), 8);
    EXPECT_EQ(SocketBuffer_Size(&b), 0u);
    char got[9] = {};
    ASSERT_EQ(read(sv[1], got, 8), 8);
    EXPECT_STREQ(got, "wrapped!");
    close(sv[1]);
    ASSERT_EQ(SocketBuffer_Push(&b, "x", 1), 0);
    // Once the other end is closed, Send reports a negative result.
    EXPECT_LT(SocketBuffer_Send(&b, sv[0]), 0);  // the peer is gone
    close(sv[0]);
    SocketBuffer_Deinitialize(&b);
}

TEST(MessageTest, LengthsThatDoNotFitTheirTypeAreRejected) {
    struct Case {
        uint8_t type;
        uint16_t length;
        bool fits;
    } cases[] = {
        {tunnel::kSetupService, 52, true}, {tunnel::kSetupService, 16, true},
        {tunnel::kSetupService, 20, false}, {tunnel::kData, 0, false},
        {tunnel::kData, 8192, true},        {tunnel::kData, 8193, false},
        {tunnel::kDataEnd, 1, false},       {tunnel::kDataClose, 1, true},
        {tunnel::kDataClose, 0, false},     {tunnel::kPause, 0, true},
        {tunnel::kPortVerifyReq, 6, true},  {tunnel::kPortVerifyResp, 7, false},
        {tunnel::kServiceVerifyReq, 36, true}, {tunnel::kServiceVerifyResp, 35, false},
        {200, 1008, true},                  {200, 1009, false},
    };
    // The header is built as type, channel 0 and length. Setup fits only at 16 or 52 bytes, data
    // at 1 to 8192, data-close at exactly the 1-byte reason, and an unknown type such as 200 at up
    // to 1008.
    for (auto c : cases)
        EXPECT_EQ(tunnel::LengthFits({c.type, 0, c.length}), c.fits) << int(c.type) << "/" << c.length;
}

TEST(MessageTest, LoginRequestsOfEveryShape) {
    tunnel::LoginRequest r;
    // A missing payload is a valid login with empty auth data, which is why the server still calls
    // its check for a bare login.
    EXPECT_TRUE(tunnel::ParseLoginRequest(nullptr, 0, r));  // empty: empty data
    EXPECT_TRUE(r.authData.empty());
    std::string m = tunnel::EncodeLoginRequest("secret", 6);
    auto* p = reinterpret_cast<const uint8_t*>(m.data());
    // 14 = 8 fixed bytes + 6 data bytes. The payload begins after the 4-byte header, hence p + 4.
    EXPECT_EQ(tunnel::DecodeHeader(p).length, 14);
    ASSERT_TRUE(tunnel::ParseLoginRequest(p + 4, 14, r));
    EXPECT_EQ(r.authData, "secret");
    // The version field of an encoded request equals the value P2PTunnel_Version returns.
    EXPECT_EQ(r.version, 0x04030601u);
    EXPECT_FALSE(tunnel::ParseLoginRequest(p + 4, 5, r));   // shorter than 8
    EXPECT_FALSE(tunnel::ParseLoginRequest(p + 4, 13, r));  // data length disagrees
    std::string lying = m.substr(4);
    lying[4] = char(0xff);
    // With payload byte 4 changed, parsing fails even though the true length 14 is passed.
    EXPECT_FALSE(tunnel::ParseLoginRequest(reinterpret_cast<const uint8_t*>(lying.data()), 14, r));
}

TEST(MessageTest, SetupAndCheckMessagesRoundTrip) {
    std::string setup = tunnel::EncodeSetup(8080, "web");
    tunnel::Setup su;
    // The full setup is 52 bytes. Its first 16 bytes alone also parse and give an empty service
    // id.
    ASSERT_TRUE(tunnel::ParseSetup(reinterpret_cast<const uint8_t*>(setup.data()), 52, su));
    EXPECT_EQ(su.port, 8080);
    EXPECT_EQ(su.serviceId, "web");
    ASSERT_TRUE(tunnel::ParseSetup(reinterpret_cast<const uint8_t*>(setup.data()), 16, su));
    EXPECT_TRUE(su.serviceId.empty());
    std::string unterminated = setup;
    // A service field filled to all 36 bytes with no terminator is rejected.
    std::memset(unterminated.data() + 16, 'a', 36);
    EXPECT_FALSE(tunnel::ParseSetup(reinterpret_cast<const uint8_t*>(unterminated.data()), 52, su));

    tunnel::Verify v{77, 0, std::string(32, 's'), true};
    std::string m = tunnel::EncodeVerify(tunnel::kServiceVerifyResp, v);
    tunnel::Verify back;
    ASSERT_TRUE(tunnel::ParseVerify(tunnel::kServiceVerifyResp,
                                    reinterpret_cast<const uint8_t*>(m.data()) + 4, 36, back));
    EXPECT_EQ(back.requestId, 77);
    EXPECT_EQ(back.serviceId, v.serviceId);
    EXPECT_TRUE(back.valid);
}

TEST(LibraryTest, ErrorTranslationTables) {
    // Only the listed codes are mapped. Any other code, such as -5 or -19, passes through
    // unchanged.
    EXPECT_EQ(tunnel::TranslateRdtError(-10007), -30030);
    EXPECT_EQ(tunnel::TranslateRdtError(-10015), -30037);
    EXPECT_EQ(tunnel::TranslateRdtError(-23), -30032);
    EXPECT_EQ(tunnel::TranslateRdtError(-5), -5);
    EXPECT_EQ(tunnel::TranslatePelxError(-14), -30010);
    EXPECT_EQ(tunnel::TranslatePelxError(-22), -30031);
    EXPECT_EQ(tunnel::TranslatePelxError(-19), -19);
}

TEST(LibraryTest, CallsBeforeInitialisationAndOptions) {
    EXPECT_EQ(P2PTunnelServerDeInitialize(), TUNNEL_ER_NOT_INITIALIZED);
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), TUNNEL_ER_NOT_INITIALIZED);
    EXPECT_EQ(P2PTunnel_SetBufSize(0, 100), TUNNEL_ER_NOT_INITIALIZED);
    EXPECT_EQ(P2PTunnelServer_Register_Port_Verify(nullptr, nullptr), TUNNEL_ER_NOT_INITIALIZED);
    EXPECT_EQ(P2PTunnelAgent_Connect("X", nullptr, 0, nullptr), TUNNEL_ER_NOT_INITIALIZED);
    // Only specific options change the mode. 2 is accepted with 0 but leaves attach mode off.
    EXPECT_EQ(P2PTunnelSetConnectionOption(2), 0);
    EXPECT_EQ(tunnel::L().attachMode.load(), 0u);  // 2 changes nothing
    EXPECT_EQ(P2PTunnel_Version(), 0x04030601);
    // rfind from position 0 works as a prefix test, so the version string must begin with this
    // text.
    EXPECT_EQ(std::string(P2PTunnel_Version_String()).rfind("4.3.6.1-", 0), 0u);
}

TEST(ConditionTest, TimedWaitEndsAndSignalWakes) {
    PELX_Condition c;
    ASSERT_EQ(PELX_Condition_Initialize(&c), 0);
    ASSERT_EQ(PELX_Condition_Lock(&c), 0);
    // The wait times out with the lock taken again. Trylock from the same thread therefore reports
    // EBUSY.
    EXPECT_EQ(PELX_Condition_TimedWait(&c, 20), ETIMEDOUT);
    EXPECT_EQ(PELX_Condition_Trylock(&c), EBUSY);
    ASSERT_EQ(PELX_Condition_Unlock(&c), 0);
    // Signal and broadcast succeed even when no thread is waiting.
    EXPECT_EQ(PELX_Condition_Signal(&c), 0);
    EXPECT_EQ(PELX_Condition_Broadcast(&c), 0);
    EXPECT_EQ(PELX_Condition_Deinitialize(&c), 0);
}

}  // namespace
