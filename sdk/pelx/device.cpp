// Device role: registration with the relay, the LAN port, session greetings and listen.
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>

#include "internal.h"
#include "net.h"

namespace pelx {

namespace {

// Process-wide device state reached through D(). mu guards the login flag, the UDID, the greeter
// count, the accepted queue and the exit generation; the wake pipe breaks DeviceLoop's poll at
// shutdown.
struct Device {
    std::mutex mu;
    std::condition_variable cv;
    bool loggedIn = false;
    bool stop = false;
    std::string udid;
    int lanFd = -1;
    uint16_t lanPort = 0;
    int relayFd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    int greeters = 0;              // greeting threads still running
    std::deque<int> accepted;      // session numbers, or −18 for a peer turned away
    // Bumped by PELX_Listen_Exit and DeviceShutdown; a listen wakes once it differs from the value
    // it saw on entry.
    uint64_t exitGeneration = 0;
};

Device& D() {
    static Device d;
    return d;
}

// An empty value counts as unset.
std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Reads a client's greeting and answers it; the stream becomes a session or is closed.
void Greet(int fd, uint8_t mode) {
    // The head is the magic, the client's version, and a UDID length from 1 to PELX_MAX_UDID_LEN.
    // A wrong UDID, or a device not logged in, keeps PELX_ER_CAN_NOT_FIND_DEVICE; a match sets
    // PELX_ER_EXCEED_MAX_SESSION as the value sent when no slot is free.
    uint8_t head[9];
    std::string udid;
    int result = PELX_ER_CAN_NOT_FIND_DEVICE;
    uint32_t version = 0;
    if (net::RecvAll(fd, head, sizeof head, 5000) && std::memcmp(head, kMagic, 4) == 0 &&
        head[8] >= 1 && head[8] <= PELX_MAX_UDID_LEN) {
        version = uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 |
                  uint32_t(head[7]) << 24;
        udid.resize(head[8]);
        if (net::RecvAll(fd, udid.data(), udid.size(), 5000)) {
            std::lock_guard lk(D().mu);
            if (D().loggedIn && udid == D().udid) result = PELX_ER_EXCEED_MAX_SESSION;
        } else {
            // CloseFd leaves fd negative, as DeviceLoop's re-registration check also relies on, so
            // the test below returns for both closed cases.
            result = 0;  // the peer went away mid-greeting: answer nothing
            net::CloseFd(fd);
        }
    } else {
        net::CloseFd(fd);
    }
    if (fd < 0) return;
    // The first slot with neither a session nor a reservation replaces the code; with none free,
    // the peer is told PELX_ER_EXCEED_MAX_SESSION.
    if (result == PELX_ER_EXCEED_MAX_SESSION) {
        std::lock_guard lk(G().mu);
        for (int i = 0; i < G().maxSessions; ++i) {
            if (!G().sessions[i] && !G().reserved[i]) {
                G().reserved[i] = true;
                result = i;
                break;
            }
        }
    }
    uint8_t answer[8];
    std::memcpy(answer, kMagic, 4);
    // A negative code goes out in two's complement, which Hello reads back as the same signed
    // value.
    PutLe32(answer + 4, static_cast<uint32_t>(result));
    bool sent = net::SendAll(fd, answer, sizeof answer);
    // For a refused peer or a failed send, a slot reserved above is released and the stream
    // closed.
    if (result < 0 || !sent) {
        if (result >= 0) {
            std::lock_guard lk(G().mu);
            G().reserved[result] = false;
        }
        net::CloseFd(fd);
        // A peer turned away for lack of slots is still queued for PELX_Listen as its code; a peer
        // with the wrong UDID is not queued.
        if (result == PELX_ER_EXCEED_MAX_SESSION) {
            std::lock_guard lk(D().mu);
            D().accepted.push_back(result);
            D().cv.notify_all();
        }
        return;
    }
    // AdoptStream's result is not checked here; the session number is queued for PELX_Listen
    // either way.
    AdoptStream(fd, result, true, mode, udid, version);
    Log("device: session %d from a %s peer", result, mode == PELX_MODE_LAN ? "LAN" : "relayed");
    std::lock_guard lk(D().mu);
    D().accepted.push_back(result);
    D().cv.notify_all();
}

// The count is raised before the thread starts, so that DeviceShutdown's wait covers this greeter
// too.
void StartGreeter(int fd, uint8_t mode, std::string ticket) {
    {
        std::lock_guard lk(D().mu);
        ++D().greeters;
    }
    std::thread([fd, mode, ticket = std::move(ticket)]() mutable {
        // With a ticket, fd is -1 and a new relay connection replaces it.
        if (!ticket.empty()) {
            // A relayed session: a new connection to the relay that it splices with the client.
            std::string host;
            uint16_t port = 0;
            net::SplitHostPort(RelayAddress(), host, port);
            fd = net::ConnectTcp(host, port, 2000);
            std::string line = "ACCEPT " + ticket + "\n";
            // A failed send closes the stream and leaves fd negative, so Greet is skipped.
            if (fd >= 0 && !net::SendAll(fd, line.data(), line.size())) net::CloseFd(fd);
        }
        if (fd >= 0) Greet(fd, mode);
        // Lowers the count and notifies DeviceShutdown's wait.
        std::lock_guard lk(D().mu);
        --D().greeters;
        D().cv.notify_all();
    }).detach();
}

// The control connection is kept in relayFd; the REG line advertises the LAN port, and CALL lines
// later arrive on it.
int Register(Device& d) {
    std::string host;
    uint16_t port = 0;
    if (!net::SplitHostPort(RelayAddress(), host, port)) return PELX_ER_FAIL_RESOLVE_HOSTNAME;
    int fd = net::ConnectTcp(host, port, 3000);
    if (fd < 0) return PELX_ER_SERVER_NOT_RESPONSE;
    std::string line = "REG " + d.udid + " " + std::to_string(d.lanPort) + "\n";
    std::string reply;
    if (!net::SendAll(fd, line.data(), line.size()) || !net::RecvLine(fd, reply, 255, 3000) ||
        reply != "OK") {
        net::CloseFd(fd);
        return PELX_ER_SERVER_NOT_RESPONSE;
    }
    d.relayFd = fd;
    return 0;
}

// Each poll lasts at most 1 s, so the re-registration time is checked at least once a second; the
// relay socket is polled only while connected.
void DeviceLoop() {
    Device& d = D();
    auto nextRegister = Clock::now();
    for (;;) {
        pollfd fds[3] = {{d.wake[0], POLLIN, 0}, {d.lanFd, POLLIN, 0}, {d.relayFd, POLLIN, 0}};
        poll(fds, d.relayFd >= 0 ? 3 : 2, 1000);
        // Any event on the wake pipe is the loop's only exit.
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            int c = accept4(d.lanFd, nullptr, nullptr, SOCK_CLOEXEC);
            // Each accepted LAN stream is greeted on its own thread, so a slow peer cannot hold up
            // the loop.
            if (c >= 0) StartGreeter(c, PELX_MODE_LAN, "");
        }
        if (d.relayFd >= 0 && fds[2].revents != 0) {
            std::string line;
            if (net::RecvLine(d.relayFd, line, 255, 1000)) {
                // Only "CALL " followed by 1 to 58 characters starts a relayed greeter; other
                // lines are dropped.
                if (line.rfind("CALL ", 0) == 0 && line.size() > 5 && line.size() < 64)
                    StartGreeter(-1, PELX_MODE_RLY, line.substr(5));
            } else {
                Log("device: relay connection lost; registering again");
                // A failed or timed-out read counts as a lost relay; relayFd becomes negative, so
                // registration is retried after 2 s and then every 2 s while it fails.
                net::CloseFd(d.relayFd);
                nextRegister = Clock::now() + std::chrono::seconds(2);
            }
        }
        if (d.relayFd < 0 && Clock::now() >= nextRegister) {
            if (Register(d) != 0) nextRegister = Clock::now() + std::chrono::seconds(2);
        }
    }
}

}  // namespace

// The override set in the library state wins, then a non-empty PELX_RELAY, then
// PELX_DEFAULT_RELAY.
std::string RelayAddress() {
    {
        std::lock_guard lk(G().mu);
        if (!G().relayOverride.empty()) return G().relayOverride;
    }
    return Env("PELX_RELAY", PELX_DEFAULT_RELAY);
}

void DeviceShutdown() {
    Device& d = D();
    {
        std::lock_guard lk(d.mu);
        if (!d.loggedIn) return;
        // Clearing the flag first makes a second call return at once, and makes Greet turn away
        // new peers.
        d.loggedIn = false;
    }
    char one = 1;
    (void)!write(d.wake[1], &one, 1);
    if (d.thread.joinable()) d.thread.join();
    std::unique_lock lk(d.mu);
    // The wait for greeters is bounded at 8 s.
    d.cv.wait_for(lk, std::chrono::seconds(8), [&] { return d.greeters == 0; });
    net::CloseFd(d.lanFd);
    net::CloseFd(d.relayFd);
    net::CloseFd(d.wake[0]);
    net::CloseFd(d.wake[1]);
    d.accepted.clear();
    // Wakes PELX_Listen callers; with the queue cleared they return PELX_ER_TIMEOUT.
    ++d.exitGeneration;
    d.cv.notify_all();
}

}  // namespace pelx

using namespace pelx;

extern "C" {

PELX_API int PELX_Device_Login(const char* udid) {
    {
        std::lock_guard lk(G().mu);
        if (!G().initialized) return PELX_ER_NOT_INITIALIZED;
    }
    if (udid == nullptr || *udid == '\0' || std::strlen(udid) > PELX_MAX_UDID_LEN ||
        std::strpbrk(udid, " \r\n") != nullptr)
        return PELX_ER_INVALID_ARG;
    Device& d = D();
    // d.mu is held for the whole login, so concurrent logins are serialized; loggedIn is set only
    // after everything has opened.
    std::lock_guard lk(d.mu);
    if (d.loggedIn) return PELX_ER_ALREADY_LOGGED_IN;
    d.udid = udid;
    std::string lanHost = Env("PELX_LAN_ADDR", "0.0.0.0");
    // PELX_LAN_PORT 0, the default, lets the system choose, and ListenTcp stores the port in use
    // in d.lanPort; atoi of text that is not a number gives 0, and the cast wraps, so 70000
    // becomes 4464.
    auto lanPort = static_cast<uint16_t>(std::atoi(Env("PELX_LAN_PORT", "0").c_str()));
    d.lanFd = net::ListenTcp(lanHost, lanPort, d.lanPort);
    if (d.lanFd < 0) return PELX_ER_NETWORK_UNREACHABLE;
    int rc = Register(d);
    // The pipe is made only after registration; on any failure both sockets are closed.
    if (rc != 0 || pipe2(d.wake, O_CLOEXEC) != 0) {
        net::CloseFd(d.lanFd);
        net::CloseFd(d.relayFd);
        return rc != 0 ? rc : PELX_ER_FAIL_CREATE_THREAD;
    }
    d.thread = std::thread(DeviceLoop);
    d.loggedIn = true;
    // Drops entries left from an earlier login.
    d.accepted.clear();
    Log("device: logged in as %s, LAN port %u", udid, unsigned(d.lanPort));
    return 0;
}

PELX_API int PELX_Device_Login_By_Sablo(void* device) {
    PELXDeviceUdidFn fn = nullptr;
    {
        std::lock_guard lk(G().mu);
        fn = G().udidResolver;
    }
    char udid[PELX_MAX_UDID_LEN + 1] = {};
    if (device == nullptr) return PELX_ER_INVALID_ARG;
    if (fn == nullptr || fn(device, udid, sizeof udid) != 0) return PELX_ER_NOT_SUPPORTED;
    return PELX_Device_Login(udid);
}

// Entries are returned oldest first: session numbers, or the code of a turned-away peer. A timeout
// of 0 waits without limit in 1 s slices; an exit or a shutdown returns PELX_ER_TIMEOUT only when
// nothing is queued.
PELX_API int PELX_Listen(unsigned timeoutMs) {
    {
        std::lock_guard lk(G().mu);
        if (!G().initialized) return PELX_ER_NOT_INITIALIZED;
    }
    Device& d = D();
    std::unique_lock lk(d.mu);
    if (!d.loggedIn) return PELX_ER_CAN_NOT_FIND_DEVICE;
    uint64_t generation = d.exitGeneration;
    auto ready = [&] { return !d.accepted.empty() || d.exitGeneration != generation; };
    if (timeoutMs == 0) {
        while (!ready()) d.cv.wait_for(lk, std::chrono::seconds(1));
    } else if (!d.cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready)) {
        return PELX_ER_TIMEOUT;
    }
    if (d.accepted.empty()) return PELX_ER_TIMEOUT;
    int sid = d.accepted.front();
    d.accepted.pop_front();
    return sid;
}

PELX_API int PELX_Device_Listen_By_Sablo(void* device, unsigned timeoutMs) {
    // Apart from the NULL check, the object is not used: there is one device state per process.
    if (device == nullptr) return PELX_ER_INVALID_ARG;
    return PELX_Listen(timeoutMs);
}

PELX_API int PELX_Listen_Exit(void) {
    std::lock_guard lk(D().mu);
    // A listen that starts after this call compares against the new value, so it is not affected.
    ++D().exitGeneration;
    D().cv.notify_all();
    return 0;
}

}  // extern "C"
