// hestavo_tunnel_agent: maps local TCP ports to ports (or named services) of a device.
//
//   hestavo_tunnel_agent --udid UDID --map LOCAL:REMOTE [--map ...] [--service LOCAL:NAME ...]
//                        [--relay HOST:PORT] [--secret-file FILE] [--lan-direct]
//
// Logs in with the shared secret (from --secret-file or TUNNEL_SECRET), prints one "mapped" line
// per mapping and runs until SIGINT/SIGTERM or until the device ends the session.
#include <atomic>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "P2PTunnelAPIs.h"
#include "PELXAPIs.h"
#include "host_common.h"

namespace {

// Set by OnStatus and polled through WaitForStop's stop function, so the end of the session lets
// main shut down.
std::atomic<bool> sessionGone{false};

void OnStatus(int, int sid, void*) {
    std::printf("session %d ended\n", sid);
    std::fflush(stdout);
    sessionGone = true;
}

int Usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s --udid UDID --map LOCAL:REMOTE [--map ...] [--service LOCAL:NAME ...]\n"
                 "          [--relay HOST:PORT] [--secret-file FILE] [--lan-direct]\n",
                 argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Must run before any library thread starts, so those threads inherit the mask and the stop
    // signals stay pending for WaitForStop.
    tunnel_host::BlockStopSignals();
    std::string udid, relay, secretFile;
    int lanDirect = 0;
    std::vector<std::pair<uint16_t, uint16_t>> maps;
    std::vector<std::pair<uint16_t, std::string>> services;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the following argument; with none left it returns "", so a trailing --udid
        // leaves udid empty and fails the check below.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        uint16_t local = 0, remote = 0;
        // A --map whose value is not a valid LOCAL:REMOTE pair falls through to the final else and
        // prints the usage text.
        if (a == "--udid") udid = next();
        else if (a == "--relay") relay = next();
        else if (a == "--secret-file") secretFile = next();
        else if (a == "--lan-direct") lanDirect = 1;
        else if (a == "--map" && tunnel_host::ParsePortPair(next(), local, remote)) maps.emplace_back(local, remote);
        else if (a == "--service") {
            std::string v = next();
            auto colon = v.find(':');
            // For "8080:web" the colon is at index 4: local becomes 8080, and the name "web" (3
            // characters) must be 1..TUNNEL_SERVICE_ID_LEN long.
            if (colon == std::string::npos || !tunnel_host::ParsePort(v.substr(0, colon), local) ||
                v.size() - colon - 1 < 1 || v.size() - colon - 1 > TUNNEL_SERVICE_ID_LEN)
                return Usage(argv[0]);
            services.emplace_back(local, v.substr(colon + 1));
        } else return Usage(argv[0]);
    }
    // At least one port mapping or service mapping is required.
    if (udid.empty() || (maps.empty() && services.empty())) return Usage(argv[0]);
    if (!relay.empty() && PELX_Set_Relay_Address(relay.c_str()) != 0) return Usage(argv[0]);
    std::string secret = tunnel_host::LoadSecret(secretFile);

    int rc = P2PTunnelAgentInitialize2(1, lanDirect);
    if (rc != 0) {
        std::fprintf(stderr, "P2PTunnelAgentInitialize2: %d\n", rc);
        return 1;
    }
    // Registered before connecting, so the flag can be set from the moment the session exists.
    P2PTunnelAgent_GetStatus(OnStatus, nullptr);
    int fromDevice = 0;
    // An empty secret is passed as a null pointer with length 0.
    int sid = P2PTunnelAgent_Connect(udid.c_str(), secret.empty() ? nullptr : secret.data(),
                                     int(secret.size()), &fromDevice);
    if (sid < 0) {
        std::fprintf(stderr, "P2PTunnelAgent_Connect: %d (device said %d)\n", sid, fromDevice);
        P2PTunnelAgentDeInitialize();
        return 1;
    }
    // Every mapping is still attempted. Any failure skips the wait, disconnects at once and exits
    // with 1.
    int failures = 0;
    for (auto [local, remote] : maps) {
        int m = P2PTunnelAgent_PortMapping(sid, local, remote);
        if (m < 0) ++failures;
        std::printf(m >= 0 ? "mapped 127.0.0.1:%u -> device port %u\n"
                           : "cannot map 127.0.0.1:%u -> device port %u\n", local, remote);
    }
    for (auto& [local, name] : services) {
        int m = P2PTunnelAgent_ServiceMapping(sid, local, name.c_str());
        if (m < 0) ++failures;
        std::printf(m >= 0 ? "mapped 127.0.0.1:%u -> device service %s\n"
                           : "cannot map 127.0.0.1:%u -> device service %s\n", local, name.c_str());
    }
    std::fflush(stdout);
    // The captureless lambda converts to WaitForStop's function pointer; waiting ends on SIGINT,
    // on SIGTERM or when sessionGone is set.
    if (failures == 0) tunnel_host::WaitForStop([] { return sessionGone.load(); });
    // The session is disconnected before the library it belongs to is deinitialised.
    P2PTunnelAgent_Disconnect(sid);
    P2PTunnelAgentDeInitialize();
    return failures == 0 ? 0 : 1;
}
