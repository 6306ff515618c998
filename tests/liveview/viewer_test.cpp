// The app's viewer against a device on loopback that accepts sessions, starts an AV server per
// session and streams frames to every session whose app asked for video.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AvChannelAPIs.h"
#include "pelx_fixture.h"
#include "viewer.h"

using namespace testing_pelx;

namespace {

// A small device: one AV server per accepted session, video switched by "startVideo".
class Device {
  public:
    // `OnJson` is a plain callback with no context pointer, so it reaches the device through this
    // static. Only one `Device` may exist at a time.
    static Device* current;
    explicit Device(int sessions) {
        current = this;
        for (int i = 0; i < sessions; ++i) {
            // Each thread accepts one session and starts one AV server on it. A failed listen or
            // start just ends that thread.
            threads_.emplace_back([this] {
                int sid = PELX_Listen(10000);
                if (sid < 0) return;
                AVServStartInConfig in{};
                in.cb = sizeof in;
                in.sid = uint32_t(sid);
                in.timeout_sec = 10;
                in.resend = 1;
                in.security_mode = 1;
                // Video requests from the app reach `OnJson`.
                in.json_request = OnJson;
                AVServStartOutConfig out{};
                out.cb = sizeof out;
                int av = avServStartEx(&in, &out);
                if (av < 0) return;
                std::lock_guard lk(mu_);
                servers_.push_back(av);
            });
        }
    }
    ~Device() {
        // Joins the threads first, so every started server is recorded before all are stopped.
        for (auto& t : threads_)
            t.join();
        std::lock_guard lk(mu_);
        for (int av : servers_)
            avServStop(av);
        current = nullptr;
    }
    size_t Watching() {
        std::lock_guard lk(mu_);
        return watching_.size();
    }
    // Sends one frame to every watching server; the number of sends.
    int Send(const std::string& jpeg, uint32_t timestamp) {
        std::lock_guard lk(mu_);
        AvFrameInfo fi{};
        fi.codec_id = AV_CODEC_MJPEG;
        fi.flags = 1;
        // `online_num` carries the number of servers, not the number of watching sessions.
        fi.online_num = uint8_t(servers_.size());
        fi.timestamp = timestamp;
        int sent = 0;
        // Only watching servers get the frame, and only sends that return 0 are counted.
        for (int av : watching_)
            if (avSendFrameData(av, jpeg.data(), int(jpeg.size()), &fi, sizeof fi) == 0) ++sent;
        return sent;
    }

  private:
    // Anything other than `startVideo` with a bool "value" gives 400. The server is removed first
    // and added back only for true, so a repeated true never lists it twice.
    static int OnJson(int av, const char* func, const YOTRA_Json_Obj* args, YOTRA_Json_Obj**) {
        int value = 0;
        if (strcmp(func, "startVideo") != 0 ||
            YOTRA_Json_Obj_Get_Sub_Obj_Bool(args, "value", &value) != 0)
            return 400;
        std::lock_guard lk(current->mu_);
        auto& w = current->watching_;
        w.erase(std::remove(w.begin(), w.end(), av), w.end());
        if (value) w.push_back(av);
        return 200;
    }
    std::mutex mu_;
    std::vector<int> servers_, watching_;
    std::vector<std::thread> threads_;
};
Device* Device::current = nullptr;

class ViewerTest : public PelxFixture, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        PelxFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(avInitialize(10), 0);
        LoginDevice("PRINTER-1");
        // The relayed run sets PELX_DIRECT to "0" after the device login. The test then expects
        // the "RLY" mode instead of "LAN".
        if (GetParam()) setenv("PELX_DIRECT", "0", 1);
    }
    void TearDown() override {
        avDeInitialize();
        PelxFixture::TearDown();
    }
};

// For n of 4 or more, builds exactly n bytes: FF D8, then (i*13+seed) & 0xFF until n-2 bytes, then
// FF D9.
std::string Jpeg(size_t n, int seed) {
    std::string s = "\xff\xd8";
    for (size_t i = 0; s.size() < n - 2; ++i)
        s.push_back(char((i * 13 + size_t(seed)) & 0xff));
    return s + "\xff\xd9";
}

TEST_P(ViewerTest, TwoViewersReceiveEveryFrameByteForByte) {
    Device device(2);
    sandbox::Viewer a, b;
    ASSERT_EQ(a.Connect("PRINTER-1", 10), 0);
    ASSERT_EQ(b.Connect("PRINTER-1", 10), 0);
    EXPECT_EQ(a.Mode(), GetParam() ? "RLY" : "LAN");
    ASSERT_TRUE(WaitFor([&] { return device.Watching() == 2; }));
    for (int i = 0; i < 5; ++i) {
        // Five frames, 30000 to 34000 bytes. Every frame must reach both viewers unchanged, with
        // the send time and an online count of 2.
        std::string jpeg = Jpeg(30000 + size_t(i) * 1000, i);
        const uint32_t stamp = sandbox::NowMs32();
        ASSERT_EQ(device.Send(jpeg, stamp), 2);
        for (sandbox::Viewer* v : {&a, &b}) {
            sandbox::ViewerFrame f;
            ASSERT_EQ(v->Receive(f, 5000), 0);
            EXPECT_EQ(f.jpeg, jpeg);
            EXPECT_EQ(f.info.codec_id, AV_CODEC_MJPEG);
            EXPECT_EQ(f.info.online_num, 2);
            EXPECT_EQ(f.info.timestamp, stamp);
            EXPECT_LT(f.ageMs, 60000u); // computed on the wrapping clock, never negative
        }
    }
    // Video off: the device stops sending to that viewer.
    ASSERT_EQ(a.SetVideo(false), 200);
    // With `a` off, only `b` is sent to. `a` finds no data at once, with a zero timeout, while `b`
    // gets the frame.
    EXPECT_EQ(device.Send(Jpeg(100, 9), sandbox::NowMs32()), 1);
    sandbox::ViewerFrame f;
    EXPECT_EQ(a.Receive(f, 0), AV_ER_DATA_NOREADY);
    EXPECT_EQ(b.Receive(f, 5000), 0);
}

TEST_P(ViewerTest, AnUnknownDeviceIsReported) {
    sandbox::Viewer v;
    EXPECT_EQ(v.Connect("NO-SUCH-PRINTER", 2), PELX_ER_CAN_NOT_FIND_DEVICE);
}

// The parameter names the cases Direct and Relayed.
INSTANTIATE_TEST_SUITE_P(Roads, ViewerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Relayed" : "Direct"; });

} // namespace
