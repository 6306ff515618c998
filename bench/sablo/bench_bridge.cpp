// Forwarded-request round trip: an app's sealed 1 KiB request through the sandbox bridge to a
// handler registered on a logged-in device and back, against a plain TCP echo of the same bytes
// over loopback (median of each and their ratio); then 1,000 requests from 10 concurrent apps,
// all of which must be answered. For scale, the echo also goes through a bare byte relay (one
// thread that only passes bytes on, the least any bridge between app and device does): its ratio
// to the direct echo is the floor of any relayed round trip on this machine. Prints figures; never passes or fails on time.
#include "device_ctx.h"
#include "fake_bridge.h"
#include "bench_handlers.h"
#include "library.h"
#include "sealing.h"
#include "session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kUdid = std::string("BNCH") + std::string(102, 'B');
const std::string kPayload(1024, 'p');

using bench::echo;
using bench::fallback;
using bench::identity;

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads one bridge packet (either header kind); false on a closed connection.
bool readPacket(int fd, std::string& payload) {
    unsigned char h[6];
    if (recv(fd, h, 2, MSG_WAITALL) != 2) return false;
    const size_t hs = (h[1] == 16 || h[1] == 17) ? 6 : 4;
    if (recv(fd, h + 2, hs - 2, MSG_WAITALL) != static_cast<ssize_t>(hs - 2)) return false;
    size_t len = 0;
    for (size_t i = 2; i < hs; ++i) len = len << 8 | h[i];
    payload.resize(len);
    return len == 0 || recv(fd, payload.data(), len, MSG_WAITALL) == static_cast<ssize_t>(len);
}

std::string appRequest(uint32_t serial) {
    sandbox::Json inner{{"func", "echo"}, {"args", kPayload}};
    sandbox::Json req{{"udid", kUdid},
                      {"identity", "bench-app"},
                      {"content", sandbox::sealContent("bench-psk", inner.dump())},
                      {"serialNum", std::to_string(serial)}};
    return sandbox::framePacket(3, req.dump());
}

double medianUs(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A plain TCP echo server on loopback (one connection).
struct EchoServer {
    int listener = -1, port = 0;
    std::thread thread;
    EchoServer() {
        listener = sandbox::listenLoopback(0, &port, false);
        thread = std::thread([this] {
            int fd = accept(listener, nullptr, nullptr);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buf[65536];
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
                if (send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            close(fd);
        });
    }
    ~EchoServer() {
        thread.join();
        close(listener);
    }
};

// Passes bytes both ways between one accepted connection and the target port, nothing more.
struct ByteRelay {
    int listener = -1, port = 0;
    std::thread thread;
    explicit ByteRelay(int target) {
        listener = sandbox::listenLoopback(0, &port, false);
        thread = std::thread([this, target] {
            int a = accept(listener, nullptr, nullptr);
            int b = connectTo(target);
            int one = 1;
            setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buf[65536];
            for (bool open = a >= 0 && b >= 0; open;) {
                pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
                if (poll(fds, 2, 5000) <= 0) break;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!fds[i].revents) continue;
                    const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                    open = n > 0 && send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
                }
            }
            if (a >= 0) close(a);
            if (b >= 0) close(b);
        });
    }
    ~ByteRelay() {
        thread.join();
        close(listener);
    }
};

// One request and its answer through the relay; the time in microseconds, or a negative value
// when the connection failed.
double forwardOnceUs(int fd, uint32_t serial, std::string& payload) {
    const std::string req = appRequest(serial);
    auto t0 = Clock::now();
    if (!sendAll(fd, req) || !readPacket(fd, payload)) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double echoOnceUs(int fd, const std::string& bytes, std::string& back) {
    auto t0 = Clock::now();
    if (!sendAll(fd, bytes) || recv(fd, back.data(), back.size(), MSG_WAITALL) != static_cast<ssize_t>(back.size()))
        return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Echoes back to back (a warm echo thread: the strictest baseline).
double echoMedianUs(int echoFd, const std::string& bytes, int rounds) {
    std::vector<double> times;
    std::string back(bytes.size(), '\0');
    for (int i = 0; i < rounds; ++i) {
        const double e = echoOnceUs(echoFd, bytes, back);
        if (e < 0) break;
        times.push_back(e);
    }
    return medianUs(times);
}

struct Medians {
    double forwardUs = 0, echoUs = 0;
};

// Forwarded round trips and echoes of the same bytes taken in turns, so that both see the same
// load of a shared machine.
Medians interleaved(int appPort, int echoFd, const std::string& sample, int rounds, uint32_t& serial) {
    int fd = connectTo(appPort);
    std::vector<double> forward, echo;
    std::string payload, back(sample.size(), '\0');
    for (int i = 0; i < rounds; ++i) {
        const double f = forwardOnceUs(fd, ++serial, payload);
        const double e = echoOnceUs(echoFd, sample, back);
        if (f < 0 || e < 0) break;
        forward.push_back(f);
        echo.push_back(e);
    }
    close(fd);
    return {medianUs(forward), medianUs(echo)};
}

// One thread hands a token to another through a mutex and condition variable and waits for it
// back, as a receiving thread hands a request to a handler: the median round trip in
// microseconds (two wake-ups of a sleeping thread).
double handOffMedianUs(int rounds) {
    std::mutex mu;
    std::condition_variable cv;
    int turn = 0;  // 1: the other thread's; 0: back here; -1: end
    std::thread other([&] {
        std::unique_lock<std::mutex> l(mu);
        for (;;) {
            cv.wait(l, [&] { return turn != 0; });
            if (turn < 0) return;
            turn = 0;
            cv.notify_all();
        }
    });
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        std::unique_lock<std::mutex> l(mu);
        turn = 1;
        cv.notify_all();
        cv.wait(l, [&] { return turn == 0; });
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    {
        std::lock_guard<std::mutex> l(mu);
        turn = -1;
    }
    cv.notify_all();
    other.join();
    return medianUs(times);
}

}  // namespace

int main() {
    sandbox::FakeBridgeServer bridge("bench-token");
    bridge.start();
    if (Sablo_Initialize() != 0) return 1;
    device_ctx* ctx = nullptr;
    if (Sablo_Device_New(kUdid.c_str(), "bench-secret", "{}", fallback, identity, nullptr, &ctx) != 0) return 1;
    Sablo_Device_Regist_Command_Handler(ctx, "echo", echo, nullptr);
    // Logged in straight to the bridge (no gateway query: the benchmark needs no certificates).
    SetBridgeServerIP(ctx->main_bridge, "127.0.0.1");
    SetBridgeServerPort(ctx->main_bridge, std::to_string(bridge.port()).c_str());
    SetBridgeServerToken(ctx->main_bridge, "bench-token");
    if (ConnectToBridge(ctx->main_bridge, OnBridgeServerRecv, ctx, 5000, nullptr, ctx) != 0 ||
        DeviceSendLoginPacket(ctx, 1) != 0)
        return 1;
    for (int i = 0; i < 500 && !(GetBridgeServerState(ctx->main_bridge) & BRIDGE_STATE_LOGGED_IN); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const int rounds = 1000;
    uint32_t serial = 0;
    const std::string sample = appRequest(1);
    EchoServer echoServer;
    const int echoFd = connectTo(echoServer.port);
    interleaved(bridge.appPort(), echoFd, sample, 50, serial);  // warm-up
    const Medians threads = interleaved(bridge.appPort(), echoFd, sample, rounds, serial);
    Sablo_Device_Max_Command_Handler_Thread_Count(ctx, 0);
    const Medians inlined = interleaved(bridge.appPort(), echoFd, sample, rounds, serial);
    Sablo_Device_Max_Command_Handler_Thread_Count(ctx, 5);
    const double warmEchoUs = echoMedianUs(echoFd, sample, rounds);
    close(echoFd);
    double relayedEchoUs = 0;
    {
        EchoServer relayedEcho;
        ByteRelay relay(relayedEcho.port);
        const int fd = connectTo(relay.port);
        echoMedianUs(fd, sample, 50);  // warm-up
        relayedEchoUs = echoMedianUs(fd, sample, rounds);
        close(fd);
    }
    const double handOffUs = handOffMedianUs(rounds);
    std::printf("plain TCP echo of the same %zu bytes over loopback, median of %d back to back: %.1f us\n",
                sample.size(), rounds, warmEchoUs);
    std::printf("the same echo through a bare byte relay (the floor of any relayed round trip): %.1f us, ratio "
                "%.2fx\n",
                relayedEchoUs, relayedEchoUs / warmEchoUs);
    std::printf("forwarded request round trip (sealed, 1 KiB), median of %d: %.1f us with handler threads, ratio "
                "%.2fx (echo taken in turn with it: %.1f us, ratio %.2fx)\n",
                rounds, threads.forwardUs, threads.forwardUs / warmEchoUs, threads.echoUs,
                threads.forwardUs / threads.echoUs);
    std::printf("forwarded request round trip on the forward task (bound 0): %.1f us, ratio %.2fx (echo in turn: "
                "%.1f us, ratio %.2fx)\n",
                inlined.forwardUs, inlined.forwardUs / warmEchoUs, inlined.echoUs, inlined.forwardUs / inlined.echoUs);

    // The echo wakes two sleeping threads (server, then client), the bare relay four, a forwarded
    // request five (bridge, device's receiving thread, handler thread, bridge, app): the hand-off
    // figure puts a price on each of them here.
    std::printf("a hand-off to a sleeping thread and back (two wake-ups), median of %d: %.1f us, %.2fx the echo\n",
                rounds, handOffUs, handOffUs / warmEchoUs);

    std::atomic<int> answered{0};
    std::atomic<uint32_t> nextSerial{100000};
    auto t0 = Clock::now();
    std::vector<std::thread> apps;
    for (int a = 0; a < 10; ++a) {
        apps.emplace_back([&] {
            int fd = connectTo(bridge.appPort());
            std::string payload;
            for (int i = 0; i < 100; ++i) {
                if (!sendAll(fd, appRequest(++nextSerial)) || !readPacket(fd, payload)) break;
                auto outer = sandbox::Json::parse(payload, nullptr, false);
                auto inner = sandbox::openContent("bench-psk", outer.value("content", ""), outer.value("compressed", false),
                                                  outer.value("originalLen", 0u));
                if (inner && sandbox::Json::parse(*inner, nullptr, false).value("statusCode", 0) == 200) ++answered;
            }
            close(fd);
        });
    }
    for (auto& t : apps) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("1,000 requests from 10 concurrent apps: %d answered with 200 in %.2f s (%.0f requests/s)\n",
                answered.load(), seconds, answered.load() / seconds);
    Sablo_Device_Delete(ctx);
    Sablo_DeInitialize();
    bridge.stop();
    return answered.load() == 1000 ? 0 : 1;
}
