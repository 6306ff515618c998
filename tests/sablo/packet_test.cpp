// Building bridge packets and reassembling them from a stream in every chunking.
#include "packet.h"
#include "sablo_errors.h"
#include "yotra_platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

// Checks the bridge packet framing. A packet is a version byte, a type byte and a big-endian
// length: two bytes long for normal types and four for types 16 and 17. SabloStreamReceive
// rebuilds packets from input cut into any chunks, keeping partial data in a
// BridgeResponseBufferNode, and calls back once per packet with version, type, payload and peer
// address. Collector records those callbacks, feed replays a wire string in chosen chunk sizes,
// and DataEnough is tested directly for its shortfall and excess results.
struct Packet {
    uint8_t version, type;
    std::string payload;
    bool zeroAfter;
};

// handle is the stream callback. zeroAfter records whether the byte just past the payload is zero,
// which the reassembly tests require of every delivered packet.
struct Collector {
    std::vector<Packet> packets;
    std::string ip, port;
    static void handle(void* arg, uint8_t version, uint8_t type, const unsigned char* payload,
                       uint32_t len, const char* ip, const char* port) {
        auto* c = static_cast<Collector*>(arg);
        c->packets.push_back({version, type, std::string(reinterpret_cast<const char*>(payload), len),
                              payload[len] == '\0'});
        c->ip = ip;
        c->port = port;
    }
};

// Types 16 and 17 go through the big builder with a 32-bit length. Other types go through the
// normal builder, whose length is cast to 16 bits. The built buffer is copied and then freed with
// the platform free.
std::string build(uint8_t type, const std::string& payload) {
    unsigned char* p = nullptr;
    int64_t n = type == 16 || type == 17
                    ? GenBigSabloPacket(type, payload.data(), static_cast<uint32_t>(payload.size()), &p)
                    : GenSabloPacket(type, payload.data(), static_cast<uint16_t>(payload.size()), &p);
    EXPECT_GT(n, 0);
    std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    yotra_platform_free(p);
    return s;
}

// Feeds `wire` in chunks of the given sizes (the last size repeats).
Collector feed(const std::string& wire, std::vector<size_t> sizes, BridgeResponseBufferNode& buf) {
    Collector c;
    size_t at = 0, i = 0;
    while (at < wire.size()) {
        // Example: sizes {3, 2, 7} on a 304-byte wire give chunks of 3 and 2, then 7 over and
        // over, with the last chunk cut to what remains.
        size_t n = std::min(sizes[std::min(i++, sizes.size() - 1)], wire.size() - at);
        // The port is passed in network order and comes back through the callback as the text
        // 4242. The final 0 lets one call deliver several packets.
        EXPECT_EQ(0, SabloStreamReceive(&buf, reinterpret_cast<const unsigned char*>(wire.data()) + at, n,
                                        "127.0.0.1", htons(4242), Collector::handle, &c, 0));
        at += n;
    }
    return c;
}

TEST(BridgePacket, HeadersCarryVersionTypeAndBigEndianLength) {
    std::string normal = build(3, std::string(0x0102, 'a'));
    // 0x0102 is 258 payload bytes behind a 4-byte header: version 3, type 3, then the length bytes
    // 0x01 and 0x02.
    ASSERT_EQ(4u + 0x0102, normal.size());
    EXPECT_EQ(std::string("\x03\x03\x01\x02", 4), normal.substr(0, 4));
    // Type 17 (0x11) takes the 6-byte header. The length 0x010203 fills four bytes, starting with
    // the high byte 0x00.
    std::string big = build(17, std::string(0x010203, 'b'));
    ASSERT_EQ(6u + 0x010203, big.size());
    EXPECT_EQ(std::string("\x03\x11\x00\x01\x02\x03", 6), big.substr(0, 6));
}

struct ChunkCase {
    const char* name;
    uint8_t type;
    size_t payloadSize;
    std::vector<size_t> chunks;
};

class Reassembly : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(Reassembly, AnyChunkingGivesTheSamePacket) {
    const ChunkCase& tc = GetParam();
    std::string payload(tc.payloadSize, 'x');
    // A repeating pattern of 23 letters, so a misplaced or repeated byte shows up as a payload
    // mismatch.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('A' + i % 23);
    std::string wire = build(tc.type, payload);
    BridgeResponseBufferNode buf{};
    Collector c = feed(wire, tc.chunks, buf);
    ASSERT_EQ(1u, c.packets.size());
    EXPECT_EQ(3, c.packets[0].version);
    EXPECT_EQ(tc.type, c.packets[0].type);
    EXPECT_EQ(payload, c.packets[0].payload);
    EXPECT_TRUE(c.packets[0].zeroAfter);
    EXPECT_EQ("127.0.0.1", c.ip);
    EXPECT_EQ("4242", c.port);
    // After a whole packet nothing is held, and the payload buffer has been released.
    EXPECT_EQ(0u, buf.received);
    EXPECT_EQ(nullptr, buf.payload);
}

// BigAbove65535 needs the four-byte length, since 70000 exceeds 16 bits. EmptyBigPayload hands
// over exactly the 6 header bytes at once.
INSTANTIATE_TEST_SUITE_P(
    Chunks, Reassembly,
    ::testing::Values(ChunkCase{"NormalWhole", 3, 300, {100000}},
                      ChunkCase{"NormalByteByByte", 3, 300, {1}},
                      ChunkCase{"NormalVersionByteFirst", 3, 300, {1, 1000}},
                      ChunkCase{"NormalSplitHeader", 3, 300, {3, 2, 7}},
                      ChunkCase{"BigWhole", 16, 300, {100000}},
                      ChunkCase{"BigByteByByte", 16, 300, {1}},
                      ChunkCase{"BigVersionByteFirst", 17, 300, {1, 1000}},
                      ChunkCase{"BigHeaderInPieces", 17, 300, {2, 3, 1, 50}},
                      ChunkCase{"BigAbove65535", 16, 70000, {4096}},
                      ChunkCase{"EmptyPayload", 3, 0, {1}},
                      ChunkCase{"EmptyBigPayload", 17, 0, {6}}),
    [](const ::testing::TestParamInfo<ChunkCase>& i) { return std::string(i.param.name); });

TEST(BridgePacket, TwoPacketsInOneChunkAreHandledInOrder) {
    std::string wire = build(2, "{\"code\":200}") + build(16, "{\"big\":1}");
    BridgeResponseBufferNode buf{};
    Collector c = feed(wire, {wire.size()}, buf);
    ASSERT_EQ(2u, c.packets.size());
    EXPECT_EQ(2, c.packets[0].type);
    EXPECT_EQ("{\"code\":200}", c.packets[0].payload);
    EXPECT_EQ(16, c.packets[1].type);
    EXPECT_EQ("{\"big\":1}", c.packets[1].payload);
}

TEST(BridgePacket, ThreeBytesOfTheNextPacketStayBufferedAsHeader) {
    std::string first = build(3, "{\"a\":1}"), second = build(3, "{\"b\":2}");
    // The first packet plus the first 3 bytes of the next one. The 3 bytes are fewer than a header
    // and must be kept until the rest arrives.
    std::string chunk = first + second.substr(0, 3);
    BridgeResponseBufferNode buf{};
    Collector c = feed(chunk, {chunk.size()}, buf);
    ASSERT_EQ(1u, c.packets.size());
    EXPECT_EQ(3u, buf.received);
    EXPECT_EQ(0, memcmp(buf.header, second.data(), 3));
    Collector rest = feed(second.substr(3), {100}, buf);
    ASSERT_EQ(1u, rest.packets.size());
    EXPECT_EQ("{\"b\":2}", rest.packets[0].payload);
}

TEST(BridgePacket, DataEnoughReportsShortfallAndExcess) {
    std::string wire = build(3, "hello");  // 9 bytes
    BridgeResponseBufferNode buf{};
    auto* bytes = reinterpret_cast<const unsigned char*>(wire.data());
    EXPECT_EQ(-2, DataEnough(&buf, bytes, 2));      // 2 of the 4 header bytes: 2 short of it
    EXPECT_EQ(-2, DataEnough(&buf, bytes + 2, 5));  // header done, 3 of 5 payload bytes
    std::string tail = wire.substr(7) + "XYZ";
    // Worked example: the tail is the last 2 payload bytes plus XYZ, 5 bytes in all. The packet
    // completes and the excess of 3 bytes is returned.
    EXPECT_EQ(3, DataEnough(&buf, reinterpret_cast<const unsigned char*>(tail.data()), 5));
    EXPECT_EQ(std::string("hello"), std::string(reinterpret_cast<char*>(buf.payload)));
    ReleaseBridgeResponseBuffer(&buf.payload, &buf.received);
    EXPECT_EQ(0u, buf.received);
}

TEST(BridgePacket, ZeroFollowsThePayloadWhateverComesNext) {
    std::string wire = build(3, "abc") + build(3, "zzz");
    BridgeResponseBufferNode buf{};
    // Two 7-byte packets in 14 bytes. The first completes with 7 bytes left over, and its payload
    // is still zero-terminated even though the next input byte is a version byte.
    EXPECT_EQ(7, DataEnough(&buf, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<uint32_t>(wire.size())));
    EXPECT_STREQ("abc", reinterpret_cast<char*>(buf.payload));
    ReleaseBridgeResponseBuffer(&buf.payload, &buf.received);
}

TEST(BridgePacket, OversizedBigPacketIsRefusedNotAllocated) {
    // A type 16 header announcing 0xffffffff bytes. It must be refused before any allocation,
    // leaving received at zero.
    const unsigned char header[] = {3, 16, 0xff, 0xff, 0xff, 0xff};
    BridgeResponseBufferNode buf{};
    Collector c;
    EXPECT_EQ(SABLO_ER_EXCEED_BUFFER_SIZE,
              SabloStreamReceive(&buf, header, sizeof header, "127.0.0.1", 0, Collector::handle, &c, 0));
    EXPECT_TRUE(c.packets.empty());
    EXPECT_EQ(0u, buf.received);
}

TEST(BridgePacket, OnePacketPerConnectionDropsTheRest) {
    std::string wire = build(3, "one") + build(3, "two");
    BridgeResponseBufferNode buf{};
    Collector c;
    // The final 1 limits the call to one packet. The second packet is discarded, not kept in the
    // buffer.
    EXPECT_EQ(0, SabloStreamReceive(&buf, reinterpret_cast<const unsigned char*>(wire.data()), wire.size(),
                                    "127.0.0.1", 0, Collector::handle, &c, 1));
    ASSERT_EQ(1u, c.packets.size());
    EXPECT_EQ("one", c.packets[0].payload);
    EXPECT_EQ(0u, buf.received);
}

}  // namespace
