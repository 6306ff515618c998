// The sandbox relay: stands for the SDK's rendezvous and relay servers. Devices register their
// UDID and LAN port; clients ask where a device is, or ask for a relayed stream, which the relay
// splices with a stream the device opens on request. The line protocol is described in
// sdk/include/PELXAPIs.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {

class Relay {
public:
    Relay() = default;
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Listens on host:port (port 0: any); false when it cannot.
    bool Start(const std::string& host, uint16_t port);
    void Stop();
    uint16_t Port() const { return port_; }
    std::string Address() const { return host_ + ":" + std::to_string(port_); }
    // Devices registered now, and streams spliced since the start.
    size_t Devices();
    size_t Spliced();
    // Ends every spliced stream (both sides see the connection drop).
    void CutSplices();

private:
    struct DeviceEntry {
        int fd = -1;
        std::string ip;
        uint16_t lanPort = 0;
        std::shared_ptr<std::mutex> writeMu = std::make_shared<std::mutex>();
    };
    void AcceptLoop();
    void Serve(int fd);
    void ServeDevice(int fd, const std::string& udid, uint16_t lanPort);
    void ServeRelay(int fd, const std::string& udid);
    void ServeAccept(int fd, const std::string& ticket);
    void Splice(int a, int b);
    void Spawn(std::function<void()> fn);
    void Track(int fd);
    void Untrack(int fd);

    std::string host_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    bool running_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, DeviceEntry> devices_;
    std::map<std::string, int> waitingTickets_;   // ticket -> device stream (-1 until it arrives)
    std::set<int> fds_;
    std::set<int> spliceFds_;
    std::vector<std::thread> threads_;
    uint64_t nextTicket_ = 1;
    size_t spliced_ = 0;
    std::thread acceptThread_;
};

}  // namespace sandbox
