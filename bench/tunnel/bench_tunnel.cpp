// TCP streams carried through the tunnel (agent in this process, the device program in a child,
// the session direct over loopback), against the same streams over raw loopback TCP and through a
// socat relay. Counters: MB/s of each road and the ratios x_raw (tunnel / raw) and x_socat
// (tunnel / socat). For scale, the same streams also go through one and through two zero-copy
// relays in a chain (splice through a pipe, in a process of their own: the fastest a user-space
// relay can carry bytes): the tunnel has the second one's shape, agent and device each relaying
// between a local socket and the session, so relay2_MBps is what any tunnel of that shape could
// reach here at best. The stall benchmark opens eight streams whose readers read nothing and
// reports how much the two tunnel processes grew (resident memory), which the flow-control
// thresholds bound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "P2PTunnelAPIs.h"
#include "PELXAPIs.h"
#include "relay.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kStreamBytes = 64u << 20;
constexpr char kUdid[] = "BENCH-DEV";
constexpr char kSecret[] = "bench-secret";

uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int Connect(uint16_t port) {
    for (int i = 0; i < 100; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// Listens on a loopback port and hands every accepted connection to `serve` in a child process of
// its own; the child's pid.
template <typename Serve>
pid_t ServeInChild(uint16_t& port, Serve serve) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 64);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c >= 0) serve(c);
        }
    }
    close(fd);
    return pid;
}

// Sends kStreamBytes to every connection, then closes it; runs in a child process of its own so
// that its buffers do not count as the tunnel's memory.
class Source {
public:
    Source() {
        pid_ = ServeInChild(port_, [](int c) { std::thread(Serve, c).detach(); });
    }
    ~Source() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    uint16_t Port() const { return port_; }

private:
    static void Serve(int fd) {
        std::vector<char> block(256 * 1024, 'b');
        size_t left = kStreamBytes;
        while (left > 0) {
            ssize_t n = send(fd, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= size_t(n);
        }
        shutdown(fd, SHUT_WR);
        char c;
        while (recv(fd, &c, 1, 0) > 0) {
        }
        close(fd);
    }
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Accepts connections and carries what the target sends to the accepted side with splice(2)
// through a pipe (no copy into user space); runs in a child process of its own.
class SpliceRelay {
public:
    explicit SpliceRelay(uint16_t target) {
        pid_ = ServeInChild(port_, [target](int c) { std::thread(Carry, c, target).detach(); });
    }
    ~SpliceRelay() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    uint16_t Port() const { return port_; }

private:
    static void Carry(int client, uint16_t target) {
        int up = Connect(target);
        int pipeFds[2];
        if (up >= 0 && pipe2(pipeFds, 0) == 0) {
            fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 20);
            for (;;) {
                ssize_t n = splice(up, nullptr, pipeFds[1], nullptr, 1 << 20, SPLICE_F_MOVE);
                if (n <= 0) break;
                while (n > 0) {
                    ssize_t m = splice(pipeFds[0], nullptr, client, nullptr, size_t(n), SPLICE_F_MOVE);
                    if (m <= 0) break;
                    n -= m;
                }
                if (n > 0) break;
            }
            close(pipeFds[0]);
            close(pipeFds[1]);
        }
        shutdown(client, SHUT_WR);
        char c;
        while (recv(client, &c, 1, 0) > 0) {
        }
        if (up >= 0) close(up);
        close(client);
    }
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>& env) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

long RssKb(pid_t pid) {
    std::ifstream in(pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Busy and total jiffies of the whole machine so far (all cores, every process).
struct CpuTicks {
    long long busy = 0, total = 0;
};

CpuTicks ReadCpuTicks() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    long long v[8] = {};
    in >> cpu;
    for (auto& x : v) in >> x;
    CpuTicks t;
    for (long long x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];  // less idle and iowait
    return t;
}

// Seconds and busy core-seconds of one road's transfers.
struct Road {
    double seconds = 0, busyCoreSeconds = 0;
};

// Reads `streams` streams from the port at once; seconds until all ended.
double Transfer(uint16_t port, int streams) {
    auto start = Clock::now();
    std::vector<std::thread> readers;
    for (int i = 0; i < streams; ++i) {
        readers.emplace_back([port] {
            int fd = Connect(port);
            std::vector<char> buf(256 * 1024);
            size_t got = 0;
            while (got < kStreamBytes) {
                ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                got += size_t(n);
            }
            close(fd);
            if (got != kStreamBytes) std::fprintf(stderr, "short stream: %zu bytes\n", got);
        });
    }
    for (auto& t : readers) t.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One transfer, adding its time and the machine's busy core time to the road.
void Timed(Road& road, uint16_t port, int streams) {
    static const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    CpuTicks before = ReadCpuTicks();
    double seconds = Transfer(port, streams);
    CpuTicks after = ReadCpuTicks();
    road.seconds += seconds;
    double total = double(after.total - before.total);
    if (total > 0) road.busyCoreSeconds += seconds * double(cores) * double(after.busy - before.busy) / total;
}

// Everything a run needs: source, socat, relay, device program, agent session and mapping. The
// slow-reader benchmark runs first, so resident-memory growth is not hidden by memory that
// earlier transfers touched.
struct Rig {
    Source source;
    SpliceRelay near{source.Port()}, far{near.Port()};
    sandbox::Relay relay;
    pid_t socat = -1, device = -1;
    uint16_t socatPort = 0, tunnelPort = 0;
    int sid = -1;
    bool ok = false;

    Rig() {
        socatPort = FreePort();
        socat = Spawn({"socat", "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,fork,reuseaddr",
                       "TCP:127.0.0.1:" + std::to_string(source.Port())}, {});
        relay.Start("127.0.0.1", 0);
        device = Spawn({TUNNEL_DEVICE_PROGRAM, "--udid", kUdid, "--relay", relay.Address(), "--port",
                        std::to_string(source.Port())},
                       {std::string("TUNNEL_SECRET=") + kSecret, "PELX_LAN_ADDR=127.0.0.1"});
        for (int i = 0; i < 200 && relay.Devices() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PELX_Set_Relay_Address(relay.Address().c_str());
        if (P2PTunnelAgentInitialize(1) != 0) return;
        sid = P2PTunnelAgent_Connect(kUdid, kSecret, int(sizeof kSecret - 1), nullptr);
        if (sid < 0) return;
        tunnelPort = FreePort();
        ok = P2PTunnelAgent_PortMapping(sid, tunnelPort, source.Port()) >= 0;
    }
    ~Rig() {
        if (sid >= 0) P2PTunnelAgent_Disconnect(sid);
        P2PTunnelAgentDeInitialize();
        Stop(device);
        Stop(socat);
        relay.Stop();
    }
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

void BM_SlowReaders(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.ok) {
        state.SkipWithError("tunnel rig did not start");
        return;
    }
    long agentGrowth = 0, deviceGrowth = 0, lateGrowth = 0;
    for (auto _ : state) {
        long agentBefore = RssKb(0), deviceBefore = RssKb(rig.device);
        std::vector<int> fds;
        for (int i = 0; i < 8; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(rig.tunnelPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fds.push_back(fd);
        }
        long agentPeak = agentBefore, devicePeak = deviceBefore, atOneSecond = 0;
        for (int i = 0; i < 30; ++i) {  // three seconds without reading
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            agentPeak = std::max(agentPeak, RssKb(0));
            devicePeak = std::max(devicePeak, RssKb(rig.device));
            if (i == 9) atOneSecond = agentPeak + devicePeak;
        }
        lateGrowth = std::max(lateGrowth, agentPeak + devicePeak - atOneSecond);
        agentGrowth = std::max(agentGrowth, agentPeak - agentBefore);
        deviceGrowth = std::max(deviceGrowth, devicePeak - deviceBefore);
        for (int fd : fds) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    state.counters["agent_growth_MB"] = double(agentGrowth) / 1024;
    state.counters["device_growth_MB"] = double(deviceGrowth) / 1024;
    // Growth of both during the last two seconds: 0 once the flow control holds the streams.
    state.counters["late_growth_MB"] = double(lateGrowth) / 1024;
    // Per stream: the pause threshold plus one chunk, and per session the reliable channel's queue
    // limit and window: the bound the flow control promises.
    state.counters["bound_MB"] = (8 * (512000.0 + 8192) + 3774873 + 262144) / 1e6;
}
BENCHMARK(BM_SlowReaders)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Streams(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.ok) {
        state.SkipWithError("tunnel rig did not start");
        return;
    }
    int streams = int(state.range(0));
    Road raw, socat, tunnel, relay1, relay2;
    for (auto _ : state) {
        Timed(raw, rig.source.Port(), streams);
        Timed(socat, rig.socatPort, streams);
        Timed(relay1, rig.near.Port(), streams);
        Timed(relay2, rig.far.Port(), streams);
        Timed(tunnel, rig.tunnelPort, streams);
    }
    double mb = double(kStreamBytes) * streams * double(state.iterations()) / 1e6;
    state.counters["raw_MBps"] = mb / raw.seconds;
    state.counters["socat_MBps"] = mb / socat.seconds;
    state.counters["relay1_MBps"] = mb / relay1.seconds;
    state.counters["relay2_MBps"] = mb / relay2.seconds;
    state.counters["tunnel_MBps"] = mb / tunnel.seconds;
    state.counters["x_raw"] = raw.seconds / tunnel.seconds;
    state.counters["x_socat"] = socat.seconds / tunnel.seconds;
    state.counters["relay2_x_raw"] = raw.seconds / relay2.seconds;
    // Cores busy on average while each road carried its streams (the whole machine), and the
    // core-seconds each spent per GB: with every core busy, cores / that figure is the most a
    // road can carry here, whatever its threads do.
    state.counters["raw_cores"] = raw.busyCoreSeconds / raw.seconds;
    state.counters["tunnel_cores"] = tunnel.busyCoreSeconds / tunnel.seconds;
    state.counters["raw_cs_per_GB"] = raw.busyCoreSeconds / (mb / 1000);
    state.counters["tunnel_cs_per_GB"] = tunnel.busyCoreSeconds / (mb / 1000);
}
BENCHMARK(BM_Streams)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
