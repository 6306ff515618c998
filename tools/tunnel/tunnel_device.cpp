// hestavo_tunnel_device: serves chosen local TCP ports of this machine to tunnel agents.
//
//   hestavo_tunnel_device --udid UDID --port P [--port P ...] [--service NAME=PORT ...]
//                         [--relay HOST:PORT] [--secret-file FILE] [--max-sessions N] [--lan-direct]
//                         [--attach CHANNEL]
//
// With --attach this program owns the peer-to-peer sessions itself (logs the device in, accepts
// sessions) and lets the tunnel library log agents in on the given reliable channel (0..31) of
// each session, again after every agent that leaves, until the session ends.
//
// Agents must present the shared secret (from --secret-file or TUNNEL_SECRET); without a secret
// configured every login is refused. Only the listed ports (and named services) are served.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
                 "          [--relay HOST:PORT] [--secret-file FILE] [--max-sessions N] [--lan-direct]\n"
                 "          [--attach CHANNEL]\n",
                 argv0);
    return 2;
}

// Attach mode: the sessions are this program's; the library serves one channel of each.
class AttachHost {
public:
    explicit AttachHost(int channel) : channel_(channel) {}

    // Accepts sessions until Stop(); each gets a thread that lets agents log in on the channel.
    void Run() {
        accepter_ = std::thread([this] {
            while (running_) {
                int sid = PELX_Listen(500);
                if (sid < 0) continue;
                std::printf("session %d accepted\n", sid);
                std::fflush(stdout);
                std::lock_guard lk(mu_);
                sessions_.push_back(sid);
                servers_.emplace_back([this, sid] { Serve(sid); });
            }
        });
    }

    void Stop() {
        running_ = false;
        if (accepter_.joinable()) accepter_.join();
        std::lock_guard lk(mu_);
        for (int sid : sessions_) P2PTunnelServer_Listen_Abort(sid, channel_);
        for (auto& t : servers_) t.join();
        for (int sid : sessions_) PELX_Session_Close(sid);
    }

private:
    void Serve(int sid) {
        while (running_ && PELX_Check_Session_Status(sid) == 0) {
            int rc = P2PTunnelServer_Listen(sid, channel_);
            if (rc == TUNNEL_ER_LISTEN_ABORTED) return;
            if (rc == 0) {
                std::printf("agent logged in on session %d channel %d\n", sid, channel_);
                std::fflush(stdout);
            }
            // In use by an agent, refused, or no channel yet: look again shortly.
            if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    int channel_;
    std::atomic<bool> running_{true};
    std::mutex mu_;
    std::vector<int> sessions_;
    std::vector<std::thread> servers_;
    std::thread accepter_;
};

}  // namespace

int main(int argc, char** argv) {
    tunnel_host::BlockStopSignals();
    std::string udid, relay, secretFile;
    unsigned maxSessions = 4;
    int lanDirect = 0;
    int attachChannel = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        uint16_t port = 0;
        if (a == "--udid") udid = next();
        else if (a == "--relay") relay = next();
        else if (a == "--secret-file") secretFile = next();
        else if (a == "--max-sessions") maxSessions = unsigned(std::atoi(next().c_str()));
        else if (a == "--lan-direct") lanDirect = 1;
        else if (a == "--attach") {
            std::string v = next();
            char* end = nullptr;
            long c = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || c < 0 || c > 31) return Usage(argv[0]);
            attachChannel = int(c);
        }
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

    bool attach = attachChannel >= 0;
    if (attach) {
        // The host's own connection library: the tunnel library only creates channels on it.
        P2PTunnelSetConnectionOption(1);
        PELX_Set_Max_Session_Number(int(maxSessions));
        if (PELX_Initialize2(0) != 0) {
            std::fprintf(stderr, "PELX_Initialize2 failed\n");
            return 1;
        }
    }
    int rc = P2PTunnelServerInitialize2(maxSessions, lanDirect);
    if (rc != 0) {
        std::fprintf(stderr, "P2PTunnelServerInitialize2: %d\n", rc);
        return 1;
    }
    P2PTunnelServer_GetSessionInfo(LoginCheck, nullptr);
    P2PTunnelServer_Register_Port_Verify(PortCheck, nullptr);
    if (!config.services.empty()) P2PTunnelServer_Register_Service_Verify(ServiceCheck, nullptr);
    rc = P2PTunnelServer_Start(udid.c_str());
    if (rc == 0 && attach) rc = PELX_Device_Login(udid.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "P2PTunnelServer_Start: %d\n", rc);
        P2PTunnelServerDeInitialize();
        return 1;
    }
    std::printf("tunnel device %s serving %zu port(s), %zu service(s)\n", udid.c_str(),
                config.ports.size(), config.services.size());
    std::fflush(stdout);
    AttachHost host(attachChannel);
    if (attach) host.Run();
    tunnel_host::WaitForStop(nullptr);
    if (attach) host.Stop();
    P2PTunnelServer_Stop();
    P2PTunnelServerDeInitialize();
    if (attach) PELX_DeInitialize();
    return 0;
}
