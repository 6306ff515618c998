// Loopback peers for the tunnel tests: TCP services, a child process, socket helpers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tunnel_test {

// A TCP service on 127.0.0.1 that runs handler(fd) on a thread per accepted connection.
class TcpService {
public:
    explicit TcpService(std::function<void(int)> handler);
    ~TcpService();
    uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }

private:
    std::function<void(int)> handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<int> conns_;
    std::thread acceptor_;
};

// Echoes every byte until the peer's end, then closes.
void Echo(int fd);
// Deterministic bytes: the i-th byte of a pattern.
std::vector<char> Pattern(size_t n, unsigned seed);

// Connects to 127.0.0.1:port (blocking), -1 on failure; rcvbuf > 0 sets SO_RCVBUF first.
int Connect(uint16_t port, int rcvbuf = 0);
bool SendAll(int fd, const void* p, size_t n);
// Reads until the peer's end (or n bytes when n > 0), at most limitMs in all.
std::vector<char> ReadAll(int fd, size_t n = 0, int limitMs = 20000);
// True once the peer's end (or an error) is read within limitMs, with no data before it.
bool SeesEnd(int fd, int limitMs = 5000);

// A child process with its own environment additions; stopped with SIGTERM on destruction.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    ~Child();
    pid_t Pid() const { return pid_; }
    // The child's standard output so far.
    std::string Output();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string captured_;
};

}  // namespace tunnel_test
