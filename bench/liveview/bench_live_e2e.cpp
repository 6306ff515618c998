// Live view end to end on loopback. This process is the device: the camera reader (the agent's
// MJPEG stream reader feeding the frame buffer) and the native service. Around it, as child
// processes: ffmpeg serving a 640x480 MJPEG stream at 15 fps, the SDK-cloud fakes, the relay and
// the phone-app viewer (first direct, then through the relay).
//
//   bench_live_e2e [BUILD_DIR [SECONDS]]   (default: the build folder it was built in, 15 s)
//
// Prints the viewer's frame rate, the age of each frame at the viewer from the moment its camera
// part was read (median and p99), and the device's CPU (share of one core) and resident memory
// while it streams to one viewer. Figures only; nothing passes or fails.
#include "frame_buffer.h"
#include "yotra/camera_stream.h"
#include "yotra_agent.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Returns the raw 32-byte SHA-256 digest as a binary string, not hex. It only serves as a map key
// that matches a camera part to the viewer's saved file holding the same bytes.
std::string Sha(std::string_view s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

int FreePort() {
    // Hands out consecutive numbers from a start chosen by the process id, in 20000..39999.
    // Nothing here checks that a port is unused.
    static int next = 20000 + int(getpid() % 20000);
    return next++;
}

// The child inherits this process's environment with the `env` entries appended. Its stdout goes
// to `log` (truncated), and stderr is duplicated onto it. posix_spawnp searches PATH, so a bare
// "ffmpeg" works. Returns -1 when spawning fails.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log, const std::vector<std::string>& env = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.push_back(*e);
    for (auto& e : env) envs.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    // Polls up to 300 times at 10 ms, about 3 s, for the child to exit after SIGTERM, then kills
    // it and reaps it with a blocking wait.
    for (int i = 0; i < 300 && waitpid(pid, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
}

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // User plus system CPU of the whole process, every thread included, so the native service and
    // the camera reader both count.
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long RssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Part read times (32-bit ms clock) by frame digest.
std::mutex readMu;
// Written by the camera thread and read by Collect. A repeated frame keeps the time of its latest
// read.
std::map<std::string, uint32_t> readAt;

struct Figures {
    double fps = 0;
    size_t frames = 0, matched = 0;
    uint32_t median = 0, p99 = 0, sendMedian = 0;
};

Figures Collect(const std::string& dir, double seconds) {
    Figures f;
    std::vector<uint32_t> ages, sendAges;
    // Frame files are numbered from 0; the first missing .txt ends the scan.
    for (int n = 0;; ++n) {
        std::string base = dir + "/frame-" + std::to_string(n);
        if (!fs::exists(base + ".txt")) break;
        ++f.frames;
        unsigned viewers = 0, age = 0, received = 0;
        std::sscanf(ReadAll(base + ".txt").c_str(), "viewers %u age %u received %u", &viewers, &age, &received);
        sendAges.push_back(age);
        std::lock_guard l(readMu);
        auto it = readAt.find(Sha(ReadAll(base + ".jpg")));
        if (it == readAt.end()) continue;
        ++f.matched;
        // Unsigned 32-bit subtraction stays right across the ms clock's wrap: received 5 minus
        // read 4294967291 gives 10.
        ages.push_back(received - it->second);
    }
    auto pct = [](std::vector<uint32_t>& v, double p) {
        if (v.empty()) return 0u;
        std::sort(v.begin(), v.end());
        // The index is p times the count, capped at the last element: 200 ages give index 100 for
        // the median and 198 for p99.
        return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
    };
    f.fps = double(f.frames) / seconds;
    f.median = pct(ages, 0.5);
    f.p99 = pct(ages, 0.99);
    f.sendMedian = pct(sendAges, 0.5);
    return f;
}

} // namespace

int main(int argc, char** argv) {
    // Arguments of the benchmark runner ("--...") are not ours; the build folder defaults to the
    // one this program was built in.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--", 0) != 0) args.push_back(argv[i]);
    // Three parent_path steps from /proc/self/exe, so /b/bench/liveview/bench_live_e2e gives /b.
    const std::string build = args.size() > 0 ? fs::absolute(args[0]).string()
                                              : fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path().string();
    // atoi gives 0 for a non-numeric value, which means 0 seconds of sampling.
    const int seconds = args.size() > 1 ? std::atoi(args[1].c_str()) : 15;
    const fs::path src = HESTAVO_SOURCE_DIR;
    char tmpl[] = "/tmp/bench-live-XXXXXX";
    // mkdtemp replaces the X's with a unique name and creates the folder. It becomes the working
    // directory, so the relative files written below land there.
    const std::string dir = mkdtemp(tmpl);
    fs::current_path(dir);
    std::vector<pid_t> kids;

    if (std::system(("bash " + (src / "tools/sandbox/pki.sh").string() + " " + dir + "/pki >/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "cannot make certificates\n");
        return 1;
    }
    // Six consecutive numbers from FreePort.
    const int gw = FreePort(), bridge = FreePort(), app = FreePort(), bind = FreePort(), relay = FreePort(),
              cam = FreePort();
    // The same PIN goes to the fake cloud and into disposable_params for the device.
    const std::string pin = "381924";
    kids.push_back(Spawn({build + "/tools/sandbox/bridge/fake_sdk_cloud", "--cert", dir + "/pki/cloud.pem", "--key",
                          dir + "/pki/cloud.key", "--gateway-port", std::to_string(gw), "--bridge-port",
                          std::to_string(bridge), "--app-port", std::to_string(app), "--binding-port",
                          std::to_string(bind), "--pin", pin},
                         dir + "/sdk_cloud.log"));
    const std::string relayAddr = "127.0.0.1:" + std::to_string(relay);
    kids.push_back(Spawn({build + "/tools/sandbox/relay/hestavo_relay", "--listen", relayAddr}, dir + "/relay.log"));
    const std::string camUrl = "http://127.0.0.1:" + std::to_string(cam) + "/stream";
    // -re paces the generated pictures at 15 fps, and -listen 1 makes ffmpeg itself serve the
    // multipart stream at camUrl with boundary "ffmpeg".
    kids.push_back(Spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                          "testsrc2=size=640x480:rate=15", "-q:v", "5", "-f", "mpjpeg", "-content_type",
                          "multipart/x-mixed-replace;boundary=ffmpeg", "-listen", "1", camUrl},
                         dir + "/ffmpeg.log"));
    // A fixed wait stands in for a readiness check: the children need to be listening before this
    // process uses them.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // Set in this process's environment before InitYOTRA_Agent runs here.
    setenv("YOTRA_GATEWAY_HOST", ("127.0.0.1:" + std::to_string(gw)).c_str(), 1);
    setenv("YOTRA_CA_BUNDLE", (dir + "/pki/ca.pem").c_str(), 1);
    setenv("PELX_RELAY", relayAddr.c_str(), 1);
    setenv("PELX_LAN_ADDR", "127.0.0.1", 1);
    std::ofstream("profile.txt") << R"({"name":"bench printer"})";
    std::ofstream("disposable_params") << "sablo_pin_code:" << pin << "\nsablo_secret_id:Bench123\n";
    fs::permissions("disposable_params", fs::perms::owner_read | fs::perms::owner_write);
    // 106 characters; the viewer is given the same udid.
    const std::string udid = "BENCH" + std::string(101, 'K');

    std::fflush(stdout);
    // The native code's stdout goes to device.log, and the saved descriptor brings the terminal
    // back for the figures. The fflush keeps earlier buffered output out of the log.
    int savedOut = dup(1);
    int quiet = open((dir + "/device.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(quiet, 1);

    InitFrameBuffer_Agent();
    // InitYOTRA_Agent blocks while the service runs, so it gets its own thread. The frame buffer
    // is made first because the camera thread pushes into it.
    std::thread service([&] { InitYOTRA_Agent(udid.c_str(), (dir + "/profile.txt").c_str(), 0); });
    std::atomic<bool> stopCamera{false};
    std::thread camera([&] {
        yotra::readCameraStream(
            camUrl, [](const std::string&) { return true; },
            [](const yotra::MjpegPart& p) {
                // Oversized parts carry no body and empty ones have nothing to match, so both are
                // skipped.
                if (p.tooLarge || p.size == 0) return true;
                const uint32_t now = GetTimeStampMs();
                {
                    std::lock_guard l(readMu);
                    // The read time is stored before the push, so a frame cannot reach the viewer
                    // ahead of its entry.
                    readAt[Sha(p.body)] = now;
                }
                (void)yotra::pushFrameToBuffer(p.body);
                return true;
            },
            &stopCamera);
    });
    // Up to 300 polls of 100 ms, about 30 s, for the service to run; the benchmark goes on either
    // way.
    for (int i = 0; i < 300 && IsRunning_Agent() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(3)); // login, bind, peer-to-peer login

    auto watch = [&](const std::string& name, const std::vector<std::string>& env, double* cpu, long* rss) {
        const std::string saved = dir + "/" + name;
        fs::create_directories(saved);
        pid_t viewer = Spawn({build + "/tools/sandbox/viewer/hestavo_viewer", "--udid", udid, "--relay", relayAddr,
                              "--save", saved},
                             saved + ".log", env);
        // The 2 s of viewer start-up lies outside the CPU and memory window.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        long peak = 0;
        for (int i = 0; i < seconds * 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Peak RSS is sampled every 100 ms, seconds*10 times. A failed read (-1) never raises
            // it.
            peak = std::max(peak, RssKb());
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Share of one core: 1.5 s of CPU over 15 s of wall time gives 10 %.
        if (cpu) *cpu = (CpuSeconds() - cpu0) / wall * 100.0;
        if (rss) *rss = peak;
        Stop(viewer);
        // The viewer saves frames from its start, so the rate is taken over the window plus the 2
        // s of settling.
        return Collect(saved, wall + 2);
    };
    double cpu = 0;
    long rss = 0;
    Figures direct = watch("direct", {}, &cpu, &rss);
    // Only the direct run records CPU and memory; the relayed one passes null pointers.
    Figures relayed = watch("relayed", {"PELX_DIRECT=0"}, nullptr, nullptr);

    // Stopping the native service first lets InitYOTRA_Agent return, so the service thread can be
    // joined. The frame buffer is freed only after both threads that use it have ended.
    CleanupYOTRA_Agent();
    stopCamera = true;
    service.join();
    camera.join();
    CleanupFrameBuffer_Agent();
    for (pid_t k : kids) Stop(k);
    std::fflush(stdout);
    dup2(savedOut, 1);

    std::printf("live view end to end, 640x480 MJPEG at 15 fps from ffmpeg, %d s per road\n", seconds);
    // Pairs of label and reference, so the two results print without copies.
    for (auto& [name, f] : {std::pair<const char*, Figures&>{"direct ", direct}, {"relayed", relayed}})
        std::printf("  %s: viewer %.1f fps (%zu frames, %zu matched); age from camera read: median %u ms, p99 %u ms; "
                    "from send: median %u ms\n",
                    name, f.fps, f.frames, f.matched, f.median, f.p99, f.sendMedian);
    std::printf("  device while streaming to one viewer: CPU %.1f %% of one core, peak RSS %.1f MB\n", cpu,
                double(rss) / 1024.0);
    std::printf("  work folder: %s\n", dir.c_str());
    return 0;
}
