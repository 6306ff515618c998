// The local network service: discovery probe to advertisement received over a veth pair between
// two network namespaces (median and p99), and a local forward round trip (connect, pre-shared-key
// handshake, sealed 1 KiB request to a registered echo handler, response). Prints figures; never
// passes or fails on time. Needs root for the namespaces; says so and skips that part otherwise.
#include "device_ctx.h"
#include "lan.h"
#include "lan_app.h"
#include "bench_handlers.h"
#include "library.h"
#include "netns_lab.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The device's udid is 106 characters, "LANB" followed by 102 'L's. The probe below carries only
// its first SABLO_PUBLIC_UDID_LEN characters.
const std::string kUdid = std::string("LANB") + std::string(102, 'L');

using bench::echo;
using bench::fallback;
using bench::identity;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
    // Cleared before the library starts, so that any value set in the calling shell does not reach
    // the device made below.
    unsetenv("SABLO_LAN_INTERFACES");
    NetnsLab lab;
    std::string why;
    // Without namespaces the run prints why and still exits 0, so the figures are skipped rather
    // than failed.
    if (!lab.make(&why)) {
        std::printf("network namespaces cannot be made here (root and iproute2 needed): %s\n", why.c_str());
        return 0;
    }
    // Both sockets are made inside namespace b and stay there after the lambda returns. The
    // listener on SABLO_LAN_PORT receives advertisements, and the probe sends from an ephemeral
    // port.
    std::unique_ptr<sandbox::LanUdp> listener, probe;
    lab.in(lab.b, [&] {
        listener = std::make_unique<sandbox::LanUdp>("0.0.0.0", SABLO_LAN_PORT);
        probe = std::make_unique<sandbox::LanUdp>("0.0.0.0", 0);
    });
    device_ctx* ctx = nullptr;
    // The device is made inside namespace a. The probes and connects below reach it from b at
    // 10.77.1.1.
    lab.in(lab.a, [&] {
        Sablo_Initialize();
        Sablo_Device_New(kUdid.c_str(), "secret", "{}", fallback, identity, nullptr, &ctx);
    });
    // ctx stays null when Sablo_Device_New fails. The result of Sablo_Initialize is not checked.
    if (!ctx) return 1;
    Sablo_Device_Max_Command_Handler_Thread_Count(ctx, 0);
    Sablo_Device_Regist_Command_Handler(ctx, "echo", echo, nullptr);
    while (SabloLanTcpPort(ctx) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Drains advertisements already queued until 200 ms pass with none, so that each timed probe
    // is matched to an advertisement sent after it.
    while (listener->nextAdvert(200)) {
    }
    const std::string probeBytes = sandbox::discoveryProbe(kUdid.substr(0, SABLO_PUBLIC_UDID_LEN));
    std::vector<double> latency;
    int lost = 0;
    // Each of the 300 probes waits up to 1000 ms. A miss only counts as unanswered, so the
    // percentiles cover answered probes alone.
    for (int i = 0; i < 300; ++i) {
        const auto t0 = Clock::now();
        probe->sendTo("10.77.1.1", SABLO_LAN_PORT, probeBytes);
        if (!listener->nextAdvert(1000)) {
            ++lost;
            continue;
        }
        latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("probe -> advertisement over veth: %zu probes, median %.3f ms, p99 %.3f ms, unanswered %d "
                "(target 10 ms)\n",
                latency.size(), percentile(latency, 0.5), percentile(latency, 0.99), lost);

    // Built once; only the serial changes between rounds.
    sandbox::ForwardRequest r;
    r.identity = "bench";
    r.psk = "bench-psk";
    r.json = std::string(R"({"func":"echo","args":{"data":")") + std::string(1024, 'p') + "\"}}";
    std::vector<double> rtt;
    for (int i = 0; i < 200; ++i) {
        r.serial = static_cast<uint32_t>(i + 1);
        const std::string bytes = sandbox::framePacket(3, sandbox::forwardPayload(r));
        // A new client each round, with t0 taken after framing. The timed span is connect,
        // handshake, send and response, not building the bytes.
        sandbox::LanTcpClient app;
        const auto t0 = Clock::now();
        bool ok = false;
        // Failed connects and non-200 answers add no sample, which shows up in the "of 200
        // answered" count.
        lab.in(lab.b, [&] { ok = app.connect("10.77.1.1", SabloLanTcpPort(ctx), "bench", "bench-psk"); });
        if (!ok || !app.sendBytes(bytes)) continue;
        auto resp = app.readResponse("bench-psk", 3000);
        if (resp && resp->inner.value("statusCode", 0) == 200)
            rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("local forward round trip (connect + handshake + sealed 1 KiB echo): %zu of 200 answered, "
                "median %.3f ms, p99 %.3f ms\n",
                rtt.size(), percentile(rtt, 0.5), percentile(rtt, 0.99));
    Sablo_Device_Delete(ctx);
    Sablo_DeInitialize();
    return 0;
}
