// One reliable channel of the peer-to-peer stand-in, both ends in this process over a direct
// loopback session, against one raw loopback TCP stream between two threads. The writer follows
// the tunnel's rule for its side of a session: after each write of 128 KiB it checks the
// channel's send queue and, while the queue holds 3.6 MiB or more, sleeps a fixed time (5 ms
// for a direct session) before it looks again. The argument is that sleep in milliseconds: with
// 5 the figure is what the tunnel's rule lets one stream reach here at most, with 1 what the
// channel itself can carry. Counters: MB/s of each road and x_raw (channel / raw TCP).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "PELXAPIs.h"
#include "RDTAPIs.h"
#include "relay.h"
#include "state.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBytes = 256u << 20;
constexpr size_t kWrite = 128 * 1024;
constexpr size_t kRead = 256 * 1024;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Seconds to carry kBytes over one loopback TCP connection, writer and reader on two threads.
double RawSeconds() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int out = socket(AF_INET, SOCK_STREAM, 0);
    int in = connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? accept(listener, nullptr, nullptr) : -1;
    close(listener);
    if (in < 0) {
        close(out);
        return -1;
    }
    auto start = Clock::now();
    std::thread writer([out] {
        std::vector<char> block(kWrite, 'r');
        for (size_t left = kBytes; left > 0;) {
            ssize_t n = send(out, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= size_t(n);
        }
    });
    std::vector<char> buf(kRead);
    size_t got = 0;
    while (got < kBytes) {
        ssize_t n = recv(in, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    double s = Seconds(start);
    writer.join();
    close(out);
    close(in);
    return got == kBytes ? s : -1;
}

// A relay, the library, a logged-in device and one session with one reliable channel.
struct Channel {
    sandbox::Relay relay;
    int writer = -1, reader = -1;
    bool ok = false;

    Channel() {
        setenv("PELX_LAN_ADDR", "127.0.0.1", 1);
        unsetenv("PELX_DIRECT");
        if (!relay.Start("127.0.0.1", 0) || PELX_Set_Relay_Address(relay.Address().c_str()) != 0 ||
            PELX_Initialize2(0) != 0 || RDT_Initialize() != 0 || PELX_Device_Login("BENCH-RDT") != 0)
            return;
        for (int i = 0; i < 500 && relay.Devices() != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int device = -100;
        std::thread listener([&] { device = PELX_Listen(10000); });
        int client = PELX_Connect_ByUID("BENCH-RDT");
        listener.join();
        if (client < 0 || device < 0) return;
        std::thread t([&] { writer = RDT_Create(device, 5000, 0); });
        reader = RDT_Create(client, 5000, 0);
        t.join();
        ok = writer >= 0 && reader >= 0;
    }
    ~Channel() {
        RDT_DeInitialize();
        PELX_DeInitialize();
        relay.Stop();
    }

    // Seconds to carry kBytes from the device's end to the client's, or -1.
    double Carry(int sleepMs) {
        auto start = Clock::now();
        std::thread w([this, sleepMs] {
            std::vector<char> block(kWrite, 'c');
            for (size_t left = kBytes; left > 0;) {
                int n = int(std::min(left, block.size()));
                if (RDT_Write(writer, block.data(), n) != n) return;
                left -= size_t(n);
                st_RDT_Status q{};
                while (RDT_Status_Check(writer, &q) == 0 && q.bufSizeInSendQueue >= tunnel::kRdtQueueLimit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
            }
        });
        std::vector<char> buf(kRead);
        size_t got = 0;
        while (got < kBytes) {
            int n = RDT_Read(reader, buf.data(), int(buf.size()), 5000);
            if (n <= 0) break;
            got += size_t(n);
        }
        double s = Seconds(start);
        w.join();
        return got == kBytes ? s : -1;
    }
};

Channel& TheChannel() {
    static Channel channel;
    return channel;
}

void BM_ReliableChannel(benchmark::State& state) {
    Channel& ch = TheChannel();
    if (!ch.ok) {
        state.SkipWithError("no session");
        return;
    }
    double raw = 0, rdt = 0;
    for (auto _ : state) {
        double r = RawSeconds(), c = ch.Carry(int(state.range(0)));
        if (r < 0 || c < 0) {
            state.SkipWithError("a transfer fell short");
            return;
        }
        raw += r;
        rdt += c;
    }
    double mb = double(kBytes) * double(state.iterations()) / 1e6;
    state.counters["raw_MBps"] = mb / raw;
    state.counters["channel_MBps"] = mb / rdt;
    state.counters["x_raw"] = raw / rdt;
}
BENCHMARK(BM_ReliableChannel)->ArgName("sleep_ms")->Arg(5)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
