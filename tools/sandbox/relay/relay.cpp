/*
 * Runs the relay: an accept thread hands each connection to its own worker, and the first line it
 * reads picks the role. A REG connection stays open as the device's control line and keeps its
 * entry in devices_. A RELAY client gets a fresh ticket, which is sent to that device as a CALL
 * line; the client then waits for the device to open a new connection with ACCEPT and that ticket,
 * after which the two sockets are spliced. mu_ guards all shared maps and sets, cv_ signals ticket
 * arrivals and shutdown, and fds_ lists every open connection so Stop can shut them down.
 */
#include "relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>

#include "net.h"

namespace sandbox {

namespace net = pelx::net;

Relay::~Relay() { Stop(); }

bool Relay::Start(const std::string& host, uint16_t port) {
    listenFd_ = net::ListenTcp(host, port, port_);
    if (listenFd_ < 0) return false;
    host_ = host;
    running_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void Relay::Stop() {
    {
        std::lock_guard lk(mu_);
        // A second Stop, including the one from the destructor, returns here.
        if (!running_) return;
        running_ = false;
        // Shutting down, rather than closing, each tracked socket wakes the worker blocked on it
        // while the descriptor stays owned by that worker.
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        cv_.notify_all();
    }
    // This makes the blocked accept4 fail; AcceptLoop then sees running_ false and returns.
    shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    net::CloseFd(listenFd_);
    // The accept thread is joined first, so no worker is added after the swap. Workers are joined
    // outside mu_ because they take mu_ on their way out.
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard lk(mu_);
    for (auto& [ticket, fd] : waitingTickets_) net::CloseFd(fd);
    waitingTickets_.clear();
    devices_.clear();
}

size_t Relay::Devices() {
    std::lock_guard lk(mu_);
    return devices_.size();
}

size_t Relay::Spliced() {
    std::lock_guard lk(mu_);
    return spliced_;
}

void Relay::CutSplices() {
    std::lock_guard lk(mu_);
    for (int fd : spliceFds_) shutdown(fd, SHUT_RDWR);
}

void Relay::Spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    threads_.emplace_back(std::move(fn));
}

void Relay::Track(int fd) {
    std::lock_guard lk(mu_);
    fds_.insert(fd);
    // A connection accepted while Stop is running is shut down at once, so its worker ends instead
    // of blocking.
    if (!running_) shutdown(fd, SHUT_RDWR);
}

void Relay::Untrack(int fd) {
    std::lock_guard lk(mu_);
    fds_.erase(fd);
}

void Relay::AcceptLoop() {
    for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::lock_guard lk(mu_);
            if (!running_) return;
            continue;
        }
        Track(fd);
        Spawn([this, fd] { Serve(fd); });
    }
}

void Relay::Serve(int fd) {
    std::string line;
    bool kept = false;
    if (net::RecvLine(fd, line, 255, 5000)) {
        char word[16] = {}, arg[128] = {};
        unsigned port = 0;
        // For example, "REG abc 8080" registers device abc with LAN port 8080. A line that cannot
        // be read or names no known verb just closes the connection.
        int fields = std::sscanf(line.c_str(), "%15s %127s %u", word, arg, &port);
        std::string verb = word;
        if (verb == "REG" && fields == 3 && port > 0 && port <= 65535) {
            ServeDevice(fd, arg, static_cast<uint16_t>(port));
        } else if (verb == "FIND" && fields >= 2) {
            std::string reply = "ERR -19\n";
            {
                std::lock_guard lk(mu_);
                auto it = devices_.find(arg);
                if (it != devices_.end())
                    reply = "AT " + it->second.ip + " " + std::to_string(it->second.lanPort) + "\n";
            }
            net::SendAll(fd, reply.data(), reply.size());
        } else if (verb == "RELAY" && fields >= 2) {
            ServeRelay(fd, arg);
            // RELAY and ACCEPT hand the socket on, to a splice or to a waiting client, so Serve
            // must not close it.
            kept = true;
        } else if (verb == "ACCEPT" && fields >= 2) {
            ServeAccept(fd, arg);
            kept = true;
        }
    }
    if (!kept) {
        Untrack(fd);
        close(fd);
    }
}

void Relay::ServeDevice(int fd, const std::string& udid, uint16_t lanPort) {
    DeviceEntry entry;
    entry.fd = fd;
    uint16_t peerPort = 0;
    // The reported address is the peer's IP as the relay sees it; its source port is dropped in
    // favour of the LAN port from REG.
    net::PeerAddress(fd, entry.ip, peerPort);
    // Every copy of the entry shares this mutex, so ServeRelay can write CALL lines without
    // interleaving with the OK written here, even after the entry is replaced.
    auto writeMu = entry.writeMu;
    {
        std::lock_guard lk(mu_);
        entry.lanPort = lanPort;
        devices_[udid] = entry;
    }
    {
        std::lock_guard wl(*writeMu);
        net::SendAll(fd, "OK\n", 3);
    }
    // The control line stays open until the device goes; its end unregisters the device.
    char buf[256];
    // Incoming bytes are discarded. A wait that times out is repeated; an error, end of stream or
    // a shutdown from Stop ends the loop.
    for (;;) {
        int w = net::WaitReadable(fd, 1000);
        if (w < 0) break;
        if (w == 0) continue;
        if (recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    std::lock_guard lk(mu_);
    auto it = devices_.find(udid);
    // Only the entry this connection made is removed, so an older control line that ends after a
    // re-registration leaves the new entry in place.
    if (it != devices_.end() && it->second.fd == fd) devices_.erase(it);
}

void Relay::ServeRelay(int fd, const std::string& udid) {
    std::string ticket;
    int deviceFd = -1;
    std::shared_ptr<std::mutex> writeMu;
    {
        std::lock_guard lk(mu_);
        auto it = devices_.find(udid);
        if (it != devices_.end()) {
            ticket = std::to_string(nextTicket_++) + "x" + std::to_string(std::random_device{}());
            deviceFd = it->second.fd;
            writeMu = it->second.writeMu;
            // -1 marks the ticket as waiting; ServeAccept replaces it with the device's stream.
            waitingTickets_[ticket] = -1;
        }
    }
    int peer = -1;
    if (deviceFd >= 0) {
        std::string call = "CALL " + ticket + "\n";
        {
            std::lock_guard wl(*writeMu);
            net::SendAll(deviceFd, call.data(), call.size());
        }
        std::unique_lock lk(mu_);
        // The wait ends after 5 s, on Stop, or when the stream arrives; in the first two cases
        // peer stays -1.
        cv_.wait_for(lk, std::chrono::seconds(5),
                     [&] { return !running_ || waitingTickets_[ticket] >= 0; });
        peer = waitingTickets_[ticket];
        waitingTickets_.erase(ticket);
    }
    if (peer < 0) {
        // -19 means the UDID is not registered; -24 means it is registered but no stream arrived
        // in time.
        const char* err = deviceFd < 0 ? "ERR -19\n" : "ERR -24\n";
        net::SendAll(fd, err, std::char_traits<char>::length(err));
        Untrack(fd);
        close(fd);
        return;
    }
    net::SendAll(fd, "OK\n", 3);
    Splice(fd, peer);
}

void Relay::ServeAccept(int fd, const std::string& ticket) {
    std::lock_guard lk(mu_);
    auto it = waitingTickets_.find(ticket);
    // The connection is closed if the ticket is unknown or already answered, or if the relay is
    // stopping. It is erased from fds_ directly because mu_ is already held and Untrack would lock
    // it again.
    if (it == waitingTickets_.end() || it->second >= 0 || !running_) {
        fds_.erase(fd);
        close(fd);
        return;
    }
    it->second = fd;  // the client's thread takes it from here
    cv_.notify_all();
}

void Relay::Splice(int a, int b) {
    {
        std::lock_guard lk(mu_);
        ++spliced_;
        spliceFds_.insert(a);
        spliceFds_.insert(b);
    }
    // One pump per direction with a fixed buffer; the end of one side half-closes the other.
    auto pump = [](int from, int to) {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            ssize_t n = recv(from, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !net::SendAll(to, buf.data(), size_t(n))) break;
        }
        // Half-closing passes end of stream to the other side, while the reverse pump keeps
        // running until its own source ends.
        shutdown(to, SHUT_WR);
        shutdown(from, SHUT_RD);
    };
    // One direction runs on a new thread and the other on this worker; both must finish before
    // either socket is closed.
    std::thread other(pump, b, a);
    pump(a, b);
    other.join();
    std::lock_guard lk(mu_);
    // Both sockets leave fds_ and spliceFds_ under mu_ before closing, so Stop and CutSplices
    // never shut down a descriptor number that has been reused.
    for (int fd : {a, b}) {
        spliceFds_.erase(fd);
        fds_.erase(fd);
        close(fd);
    }
}

}  // namespace sandbox
