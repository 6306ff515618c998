/*
 * Provides loopback helpers for the tunnel tests: TCP services, blocking socket I/O with time
 * limits, and a child process whose output is captured. TcpService binds an ephemeral loopback
 * port and accepts connections on one thread, running the handler on a new thread for each
 * connection. Its destructor stops accepting, shuts down the open sockets to wake any blocked
 * handlers, joins the handlers and only then closes the descriptors. Child forks and execs a
 * program with its standard output sent into a non-blocking pipe, and on destruction it escalates
 * from SIGTERM to SIGKILL.
 */
#include "tunnel_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

namespace tunnel_test {

// The address is zeroed, so its port is 0. The system picks a free port, and getsockname reads it
// back into port_.
TcpService::TcpService(std::function<void(int)> handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 64);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The 100 ms poll timeout lets the loop notice running_ turning false within about 100 ms,
    // even if no client ever connects.
    acceptor_ = std::thread([this] {
        while (running_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++accepted_;
            // The lock guards conns_ and threads_ against the destructor, which reads them.
            std::lock_guard lk(mu_);
            conns_.push_back(c);
            threads_.emplace_back([this, c] { handler_(c); });
        }
    });
}

// The order matters. Joining the acceptor first means no new handler threads appear. shutdown
// makes blocked recv calls return 0 so the handlers can finish and be joined. Descriptors are
// closed only after the joins, so no handler uses a closed descriptor.
TcpService::~TcpService() {
    running_ = false;
    acceptor_.join();
    {
        std::lock_guard lk(mu_);
        for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int c : conns_) close(c);
    close(fd_);
}

// Uses a 64 KiB buffer. It stops at the peer's end, at a receive error or at a failed send. It
// then shuts down only the write side, so the peer reads an end after the last echoed bytes.
void Echo(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(fd, buf, size_t(n))) break;
    }
    shutdown(fd, SHUT_WR);
}

// The same seed always gives the same bytes. Each byte is the low 8 bits of one mt19937 draw.
std::vector<char> Pattern(size_t n, unsigned seed) {
    std::vector<char> v(n);
    std::mt19937 rng(seed);
    for (auto& c : v) c = char(rng());
    return v;
}

int Connect(uint16_t port, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The receive buffer is set before connect so that it is already in place for the handshake.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const void* p, size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. A
        // result of zero or less ends the loop with false, and short sends are continued from
        // where they stopped.
        ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        c += k;
        n -= size_t(k);
    }
    return true;
}

std::vector<char> ReadAll(int fd, size_t n, int limitMs) {
    std::vector<char> got;
    char buf[65536];
    // A single deadline covers the whole read. Each poll waits only for the time left, and an
    // expired deadline or a poll without data ends the read with whatever has arrived.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (n == 0 || got.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) != 1) break;
        // Reads are capped at the remaining count, so the function never reads past n. For
        // example, n = 100,000 is read as at most 65,536 and then 34,464.
        size_t want = n == 0 ? sizeof buf : std::min(sizeof buf, n - got.size());
        ssize_t k = recv(fd, buf, want, 0);
        if (k <= 0) break;
        got.insert(got.end(), buf, buf + k);
    }
    return got;
}

bool SeesEnd(int fd, int limitMs) {
    pollfd p{fd, POLLIN, 0};
    // A timeout means no end was seen. If data arrives first, one byte of it is consumed and the
    // result is false.
    if (poll(&p, 1, limitMs) != 1) return false;
    char c;
    return recv(fd, &c, 1, 0) <= 0;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int pipefd[2];
    // If the pipe cannot be made, pid_ stays -1 and the destructor does nothing.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        // The child's standard output becomes the pipe's write end. dup2 clears close-on-exec on
        // descriptor 1, so it survives execv.
        dup2(pipefd[1], 1);
        // putenv keeps pointers into the strings of `env`. This works here because the child
        // either execs or exits right after.
        for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // The exit code 127 marks a failed execv. argv[0] is used as the program's path.
        _exit(127);
    }
    // The parent closes its write end so that reads see the pipe's end once the child exits.
    // Non-blocking mode lets Output return at once when no data is pending.
    close(pipefd[1]);
    out_ = pipefd[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
}

// Drains whatever is pending until read returns 0 or would block. It appends to captured_, so each
// call returns all output since the start.
std::string Child::Output() {
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) captured_.append(buf, size_t(n));
    return captured_;
}

Child::~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits up to 200 × 50 ms, that is 10 seconds, for the child to exit after SIGTERM, then
    // forces it with SIGKILL and a blocking wait.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            close(out_);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    close(out_);
}

}  // namespace tunnel_test
