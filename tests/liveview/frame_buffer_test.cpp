// The frame ring: order, overwrite of the oldest, size bounds, the ready state and the clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame_buffer.h"

namespace {

// The tag shifts the pattern, so frames of the same size still differ.
std::vector<uint8_t> Frame(size_t n, uint8_t tag) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(tag + i * 7);
    return v;
}

class FrameBufferTest : public ::testing::Test {
  protected:
    // The ring is global library state, so each test starts from a fresh one and leaves it cleaned
    // up.
    void SetUp() override { InitFrameBuffer_Agent(); }
    void TearDown() override { CleanupFrameBuffer_Agent(); }
    // Takes one frame into a full-size destination; empty vector when none.
    std::vector<uint8_t> Take(int* rc = nullptr) {
        std::vector<uint8_t> out(MAX_FRAME_SIZE);
        // n starts at a sentinel value, so a success that never set it would be visible.
        uint32_t n = 0xdeadbeef;
        int r = GetMJPEGFrame_Agent(out.data(), int32_t(out.size()), &n);
        if (rc) *rc = r;
        if (r != 0) return {};
        out.resize(n);
        return out;
    }
};

TEST_F(FrameBufferTest, DeliversFramesOldestFirstAsCopies) {
    auto a = Frame(100, 1), b = Frame(5000, 2);
    ASSERT_EQ(PushMJPEGFrame_Agent(a.data(), int32_t(a.size())), 0);
    ASSERT_EQ(PushMJPEGFrame_Agent(b.data(), int32_t(b.size())), 0);
    auto expectA = a;
    std::fill(a.begin(), a.end(), 0); // the producer may reuse its memory at once
    EXPECT_EQ(Take(), expectA);
    EXPECT_EQ(Take(), b);
    int rc = 0;
    // An empty ring answers -1 and leaves the destination unused.
    EXPECT_TRUE(Take(&rc).empty());
    EXPECT_EQ(rc, -1);
}

TEST_F(FrameBufferTest, ElevenPushesKeepTheNewestTen) {
    // The ring holds ten frames, so the eleventh push overwrites frame 1 and the takes start at
    // frame 2.
    for (int i = 1; i <= 11; ++i) {
        auto f = Frame(10 + i, uint8_t(i));
        ASSERT_EQ(PushMJPEGFrame_Agent(f.data(), int32_t(f.size())), 0);
    }
    for (int i = 2; i <= 11; ++i)
        EXPECT_EQ(Take(), Frame(10 + i, uint8_t(i))) << "frame " << i;
    int rc = 0;
    Take(&rc);
    EXPECT_EQ(rc, -1);
}

TEST_F(FrameBufferTest, WrapsAroundTheRingManyTimes) {
    // Interleaved pushes and takes move both indexes past the end of the ring repeatedly.
    int next = 0, expect = 0;
    // 25 rounds of 3 push 75 frames through the ten slots, so both indexes wrap around many times.
    for (int round = 0; round < 25; ++round) {
        for (int k = 0; k < 3; ++k, ++next) {
            auto f = Frame(64, uint8_t(next));
            ASSERT_EQ(PushMJPEGFrame_Agent(f.data(), 64), 0);
        }
        for (int k = 0; k < 3; ++k, ++expect)
            ASSERT_EQ(Take(), Frame(64, uint8_t(expect)));
    }
}

struct SizeCase {
    int32_t size;
    int result;
};

TEST_F(FrameBufferTest, PushBoundsTheSize) {
    static std::vector<uint8_t> big(MAX_FRAME_SIZE + 1, 0xAB);
    // Exactly MAX_FRAME_SIZE and 1 are accepted; one byte over, zero and a negative size are
    // refused, each with a printed message.
    for (SizeCase c : {SizeCase{MAX_FRAME_SIZE, 0}, SizeCase{MAX_FRAME_SIZE + 1, -1},
                       SizeCase{0, -1}, SizeCase{-5, -1}, SizeCase{1, 0}}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(PushMJPEGFrame_Agent(big.data(), c.size), c.result) << c.size;
        std::string out = testing::internal::GetCapturedStdout();
        if (c.result != 0) {
            EXPECT_EQ(out, "PushMJPEGFrame_Agent: invalid parameters (initialized=1, size=" +
                               std::to_string(c.size) + ")\n");
        } else {
            EXPECT_EQ(out, "");
        }
    }
    // The two accepted frames come out in push order: the full-size one first, then the 1-byte
    // one.
    auto got = Take();
    ASSERT_EQ(got.size(), size_t(MAX_FRAME_SIZE));
    EXPECT_EQ(got.front(), 0xAB);
    EXPECT_EQ(Take().size(), 1u);
}

TEST_F(FrameBufferTest, RefusesPushAndTakeWhenNotReady) {
    auto f = Frame(10, 3);
    ASSERT_EQ(PushMJPEGFrame_Agent(f.data(), 10), 0);
    CleanupFrameBuffer_Agent(); // discards the held frame
    testing::internal::CaptureStdout();
    EXPECT_EQ(PushMJPEGFrame_Agent(f.data(), 10), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "PushMJPEGFrame_Agent: invalid parameters (initialized=0, size=10)\n");
    int rc = 0;
    Take(&rc);
    EXPECT_EQ(rc, -1);
    // After Init the ring is empty again, even though a frame was pushed before the cleanup.
    InitFrameBuffer_Agent();
    Take(&rc);
    EXPECT_EQ(rc, -1); // nothing survived the cleanup
}

TEST_F(FrameBufferTest, InitAndCleanupPrintTheirProgress) {
    testing::internal::CaptureStdout();
    // The fixture has already initialized the ring, and Init still prints both of its lines.
    InitFrameBuffer_Agent();
    CleanupFrameBuffer_Agent();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "InitFrameBuffer_Agent: initializing frame buffer\n"
              "InitFrameBuffer_Agent: frame buffer initialized\n"
              "CleanupFrameBuffer_Agent: cleaning up frame buffer\n"
              "CleanupFrameBuffer_Agent: frame buffer cleaned up\n");
}

TEST_F(FrameBufferTest, SmallDestinationLeavesTheFrameInPlace) {
    auto f = Frame(300, 9);
    ASSERT_EQ(PushMJPEGFrame_Agent(f.data(), 300), 0);
    std::vector<uint8_t> small(299);
    uint32_t n = 0;
    // A destination one byte short returns -2 and keeps the frame, while zero and negative sizes
    // return -1.
    EXPECT_EQ(GetMJPEGFrame_Agent(small.data(), 299, &n), -2);
    EXPECT_EQ(GetMJPEGFrame_Agent(small.data(), 0, &n), -1);
    EXPECT_EQ(GetMJPEGFrame_Agent(small.data(), -1, &n), -1);
    std::vector<uint8_t> exact(300);
    ASSERT_EQ(GetMJPEGFrame_Agent(exact.data(), 300, &n), 0);
    EXPECT_EQ(n, 300u);
    EXPECT_EQ(exact, f);
}

TEST(TimeStampTest, ComputesMillisecondsIn32BitsAndWraps) {
    EXPECT_EQ(TimeStampMsFrom(0, 999), 0u);
    // The result is seconds × 1000 plus microseconds / 1000, truncated: 12 × 1000 + 345678 / 1000
    // = 12345.
    EXPECT_EQ(TimeStampMsFrom(12, 345678), 12345u);
    // 4,294,967 s is the last whole second before 2^32 ms; one more wraps.
    EXPECT_EQ(TimeStampMsFrom(4294967, 295999), 4294967295u);
    // 4294967 × 1000 + 296 = 4294967296 = 2^32, which wraps to 0.
    EXPECT_EQ(TimeStampMsFrom(4294967, 296000), 0u);
    EXPECT_EQ(TimeStampMsFrom(1765800000ull, 500000), uint32_t(1765800000ull * 1000 + 500));
    uint32_t a = GetTimeStampMs();
    uint32_t b = GetTimeStampMs();
    // Unsigned subtraction gives the true gap even if the counter wrapped between the two reads.
    EXPECT_LT(uint32_t(b - a), 1000u); // compared by unsigned subtraction
}

} // namespace
