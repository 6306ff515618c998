/*
 * Runs a mosquitto broker as a child process for the tests. The constructor fixes a free port and
 * writes an empty password file, an ACL that lets every user read and write every topic, and a
 * configuration that points at both and at the given TLS certificate and key. addAccount runs
 * mosquitto_passwd against that password file, so an account added while the broker runs needs
 * reload() before it counts. start forks and execs the broker, then polls the port until it
 * accepts. stop, kill and the destructor signal the child, reap it and set mPid back to -1, so
 * start can run again on the same port.
 */
#include "broker.h"

#include "pki.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace cloudtest {

namespace {

bool portAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Waits for the child, at most `limit`; true when it ended.
bool waitChild(pid_t pid, std::chrono::milliseconds limit) {
    // Polls with WNOHANG every 10 ms against a steady-clock deadline; a 10 s limit means about a
    // thousand checks, and a successful check also reaps the child.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

MosquittoBroker::MosquittoBroker(std::string dir, std::string certFile, std::string keyFile)
    : mDir(std::move(dir)), mCertFile(std::move(certFile)), mKeyFile(std::move(keyFile)),
      mPort(testsupport::freePort()) {
    // With allow_anonymous false, an empty password file means no login succeeds until addAccount
    // adds one.
    testsupport::writeFile(mDir + "/passwd", "");
    // The "#" pattern grants read and write on every topic to every account, so tests that need
    // tighter rules call setAcl.
    setAcl("pattern readwrite #\n");
    writeConfig();
}

MosquittoBroker::~MosquittoBroker() { stop(); }

void MosquittoBroker::writeConfig() {
    std::string conf = "per_listener_settings false\n"
                       "user root\n"
                       "persistence false\n"
                       "allow_anonymous false\n"
                       "password_file " + mDir + "/passwd\n"
                       "acl_file " + mDir + "/acl\n"
                       "log_dest file " + mDir + "/broker.log\n"
                       "log_type error\nlog_type warning\nlog_type notice\n"
                       "listener " + std::to_string(mPort) + " 127.0.0.1\n"
                       "certfile " + mCertFile + "\n"
                       "keyfile " + mKeyFile + "\n"
                       "require_certificate false\n";
    testsupport::writeFile(mDir + "/mosquitto.conf", conf);
}

void MosquittoBroker::addAccount(const BrokerAccount& account) {
    // In the child, mosquitto_passwd -b writes the user and password into the file; _exit(127)
    // ends the child if exec fails, without running the parent's destructors.
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string file = mDir + "/passwd";
        ::execl("/usr/bin/mosquitto_passwd", "mosquitto_passwd", "-b", file.c_str(),
                account.user.c_str(), account.password.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Throws when fork failed or the child has not ended within 10 s.
    if (pid < 0 || !waitChild(pid, std::chrono::seconds(10)))
        throw std::runtime_error("mosquitto_passwd did not finish");
}

void MosquittoBroker::setAcl(const std::string& text) { testsupport::writeFile(mDir + "/acl", text); }

void MosquittoBroker::start() {
    // Calling start on a running broker does nothing.
    if (mPid > 0) return;
    std::string conf = mDir + "/mosquitto.conf";
    mPid = ::fork();
    if (mPid == 0) {
        std::string out = mDir + "/broker.out";
        // The broker's stdout and stderr are appended to broker.out; if the open fails, the child
        // keeps the parent's streams.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (mPid < 0) throw std::runtime_error("cannot start mosquitto");
    // Up to 500 polls 20 ms apart, about 10 s. The loop leaves early when waitpid shows the child
    // has already exited, for example after a configuration error.
    for (int i = 0; i < 500; ++i) {
        if (portAccepts(mPort)) return;
        if (::waitpid(mPid, nullptr, WNOHANG) == mPid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The log is read before stop() so the exception carries the broker's own error lines; stop()
    // resets mPid so a later start forks anew.
    std::string log = testsupport::readFile(mDir + "/broker.log");
    stop();
    throw std::runtime_error("mosquitto did not come up: " + log);
}

void MosquittoBroker::stop() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGTERM);
    // SIGTERM gets 5 s to end the broker; only then is SIGKILL sent, with another 5 s wait.
    if (!waitChild(mPid, std::chrono::seconds(5))) {
        ::kill(mPid, SIGKILL);
        waitChild(mPid, std::chrono::seconds(5));
    }
    // Reset so running() reports false and start() will fork again.
    mPid = -1;
}

void MosquittoBroker::kill() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGKILL);
    waitChild(mPid, std::chrono::seconds(5));
    mPid = -1;
}

void MosquittoBroker::reload() {
    // SIGHUP makes mosquitto read its password and ACL files again; nothing is sent when no broker
    // runs.
    if (mPid > 0) ::kill(mPid, SIGHUP);
}

} // namespace cloudtest
