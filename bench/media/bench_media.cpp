// Media figures, each as a ratio against a baseline measured in the same run:
//
// - rotateJPEG180 of a 1280x720 camera-like JPEG against a plain libturbojpeg decode plus encode
//   (quality 75) of the same picture (target: at most 1.2x); best of five runs of 50 pictures;
// - the time-lapse encode's effect on a busy neighbour: a CPU-bound thread at normal priority
//   pinned to core 0 counts loop turns for 4 s alone, then for 4 s while the encoder (ffmpeg with
//   the agent's twelve arguments, started the agent's way at nice 19 and idle I/O class, pinned to
//   core 0 with taskset) turns 600 generated 1280x720 frames into a video (target: the neighbour
//   keeps at least 90 % of its turns).
#include "fake_camera.h"
#include "vostrel/device_image.h"
#include "vostrel/timelapse.h"

#include <turbojpeg.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double bestOf(int n, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

std::string decodeEncode(const std::string& jpeg) {
    tjhandle dec = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
    tjDecompressHeader3(dec, src, jpeg.size(), &w, &h, &sub, &cs);
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    tjDecompress2(dec, src, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
    tjDestroy(dec);
    return sandbox::encodeJpeg(rgb, w, h, 75);
}

// Loop turns of a CPU-bound thread pinned to core 0 during `seconds`.
uint64_t neighbourTurns(double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> turns{0};
    std::thread t([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        sched_setaffinity(0, sizeof set, &set);
        volatile uint64_t x = 1;
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            ++n;
        }
        turns = n;
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    t.join();
    return turns;
}

} // namespace

int main() {
    // Turning a JPEG.
    std::string jpeg = sandbox::makeCameraFrame(1280, 720, 7);
    const int n = 50;
    double rotate = bestOf(5, [&] {
        for (int i = 0; i < n; ++i)
            if (!vostrel::rotateJPEG180(jpeg)) std::abort();
    });
    double plain = bestOf(5, [&] {
        for (int i = 0; i < n; ++i)
            if (decodeEncode(jpeg).empty()) std::abort();
    });
    std::printf("rotateJPEG180 1280x720: %.2f ms per picture; decode+encode: %.2f ms; ratio %.2fx (target <= 1.2x)\n",
                rotate / n * 1e3, plain / n * 1e3, rotate / plain);

    // The encoder next to a busy neighbour.
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("bench-media-" + std::to_string(::getpid()));
    fs::create_directories(dir / "frames");
    fs::create_directories(dir / "videos");
    std::string make = "ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=24 -frames:v 600 -q:v 3 " +
                       (dir / "frames").string() + "/frame_1_%04d.jpg";
    if (std::system(make.c_str()) != 0) {
        std::printf("encoder figure skipped: ffmpeg could not make the frames\n");
        return 0;
    }
    double window = 4.0;
    uint64_t alone = neighbourTurns(window);
    // The neighbour's turns while an encode runs on core 0: the agent's way (nice 19, idle I/O),
    // and, as a control that shows the measurement sees an encoder, the same encode put back to
    // normal priority with `nice -n -19` (the bench runs as root).
    auto beside = [&](std::vector<std::string> prefix, common::Millis limit, bool& stillEncoding) {
        std::vector<std::string> args = std::move(prefix);
        for (const char* a : {"taskset", "-c", "0", "ffmpeg"}) args.push_back(a);
        for (auto& a : vostrel::encoderArguments((dir / "frames").string(), (dir / "videos").string(), "1"))
            args.push_back(a);
        std::string program = args.front();
        args.erase(args.begin());
        std::atomic<bool> encoding{true};
        std::thread encoder([&] {
            (void)vostrel::runLowPriority(program, args, limit, {});
            encoding = false;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the encoder is running
        uint64_t turns = neighbourTurns(window);
        stillEncoding = encoding;
        encoder.join();
        return turns;
    };
    bool lowRunning = false, normalRunning = false;
    uint64_t low = beside({"env"}, std::chrono::minutes(10), lowRunning);
    uint64_t normal = beside({"nice", "-n", "-19"}, std::chrono::seconds(6), normalRunning);
    auto pct = [&](uint64_t n) { return 100.0 * static_cast<double>(n) / static_cast<double>(alone); };
    std::printf("busy neighbour on the encoder's core: %.1f %% of its turns alone with the agent's encode%s "
                "(target >= 90 %%); %.1f %% beside the same encode at normal priority%s (control)\n",
                pct(low), lowRunning ? "" : " [the encode ended inside the window]", pct(normal),
                normalRunning ? "" : " [ended inside the window]");
    fs::remove_all(dir);
    return 0;
}
