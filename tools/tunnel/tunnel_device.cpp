// hestavo_tunnel_device: serves chosen local TCP ports of this machine to tunnel agents.
//
//   hestavo_tunnel_device --udid UDID --port P [--port P ...] [--service NAME=PORT ...]
//                         [--relay HOST:PORT] [--secret-file FILE] [--max-sessions N] [--lan-direct]
//
// Agents must present the shared secret (from --secret-file or TUNNEL_SECRET); without a secret
// configured every login is refused. Only the listed ports (and named services) are served.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "P2PTunnelAPIs.h"
#include "PELXAPIs.h"
#include "host_common.h"

namespace {

constexpr int kBadSecret = -5;

struct Config {
    std::string secret;
    std::set<int> ports;
    std::map<std::string, int> services;
};
Config config;

int LoginCheck(const sP2PTunnelSessionInfo* info, void*) {
    bool ok = !config.secret.empty() &&
              tunnel_host::SameSecret(info->pAuthData, info->nAuthDataLen, config.secret);
    std::printf("login from %s:%u (session %d): %s\n", info->szRemoteIP, info->nRemotePort,
                info->nSID, ok ? "accepted" : "refused");
    std::fflush(stdout);
    return ok ? 0 : kBadSecret;
}

int PortCheck(int port, void*) { return config.ports.count(port) != 0 ? 0 : -1; }

int ServiceCheck(const char* name, void*) {
    auto it = config.services.find(name);
    return it != config.services.end() ? it->second : 0;
}

int Usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s --udid UDID --port P [--port P ...] [--service NAME=PORT ...]\n"
                 "          [--relay HOST:PORT] [--secret-file FILE] [--max-sessions N] [--lan-direct]\n",
                 argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tunnel_host::BlockStopSignals();
    std::string udid, relay, secretFile;
    unsigned maxSessions = 4;
    int lanDirect = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        uint16_t port = 0;
        if (a == "--udid") udid = next();
        else if (a == "--relay") relay = next();
        else if (a == "--secret-file") secretFile = next();
        else if (a == "--max-sessions") maxSessions = unsigned(std::atoi(next().c_str()));
        else if (a == "--lan-direct") lanDirect = 1;
        else if (a == "--port" && tunnel_host::ParsePort(next(), port)) config.ports.insert(port);
        else if (a == "--service") {
            std::string v = next();
            auto eq = v.find('=');
            if (eq == std::string::npos || eq == 0 || eq > TUNNEL_SERVICE_ID_LEN ||
                !tunnel_host::ParsePort(v.substr(eq + 1), port))
                return Usage(argv[0]);
            config.services[v.substr(0, eq)] = port;
        } else return Usage(argv[0]);
    }
    if (udid.empty() || (config.ports.empty() && config.services.empty()) || maxSessions < 1 ||
        maxSessions > 10)
        return Usage(argv[0]);
    config.secret = tunnel_host::LoadSecret(secretFile);
    if (config.secret.empty())
        std::fprintf(stderr, "no shared secret (TUNNEL_SECRET or --secret-file): every login is refused\n");
    if (!relay.empty() && PELX_Set_Relay_Address(relay.c_str()) != 0) return Usage(argv[0]);

    int rc = P2PTunnelServerInitialize2(maxSessions, lanDirect);
    if (rc != 0) {
        std::fprintf(stderr, "P2PTunnelServerInitialize2: %d\n", rc);
        return 1;
    }
    P2PTunnelServer_GetSessionInfo(LoginCheck, nullptr);
    P2PTunnelServer_Register_Port_Verify(PortCheck, nullptr);
    if (!config.services.empty()) P2PTunnelServer_Register_Service_Verify(ServiceCheck, nullptr);
    rc = P2PTunnelServer_Start(udid.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "P2PTunnelServer_Start: %d\n", rc);
        P2PTunnelServerDeInitialize();
        return 1;
    }
    std::printf("tunnel device %s serving %zu port(s), %zu service(s)\n", udid.c_str(),
                config.ports.size(), config.services.size());
    std::fflush(stdout);
    tunnel_host::WaitForStop(nullptr);
    P2PTunnelServer_Stop();
    P2PTunnelServerDeInitialize();
    return 0;
}
