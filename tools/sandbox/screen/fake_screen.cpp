/*
 * Runs the fake screen. start binds a loopback listener and an accept thread that serves one agent
 * connection at a time. Each newline-terminated line is stored as JSON, or as a string when it
 * does not parse, and with auto-reply on, known commands are answered. mConn holds the connection
 * being served, so sendRaw and closeConnection can act on it from other threads. mMu guards the
 * recorded state and mCv wakes the waiting queries; mWriteMu keeps a write from meeting a socket
 * that is being closed.
 */
#include "fake_screen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace sandbox {

FakeScreen::FakeScreen() = default;

FakeScreen::~FakeScreen() { stop(); }

int FakeScreen::start(int port) {
    mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Failing to bind or listen throws instead of returning an error port.
    if (::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(mListen, 4) != 0)
        throw std::runtime_error("fake screen: cannot listen");
    socklen_t len = sizeof addr;
    // The port actually bound is read back, which matters when port is 0.
    getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
    mThread = std::thread([this] { acceptLoop(); });
    return ntohs(addr.sin_port);
}

void FakeScreen::stop() {
    // Both loops poll with a 50 ms timeout, so stop takes effect within about that long even while
    // a connection is open.
    mStop = true;
    if (mThread.joinable()) mThread.join();
    if (mListen >= 0) ::close(mListen);
    mListen = -1;
}

void FakeScreen::setName(std::string name) {
    std::lock_guard l(mMu);
    mName = std::move(name);
}

void FakeScreen::setVersion(std::string hard, std::string soft) {
    std::lock_guard l(mMu);
    mHard = std::move(hard);
    mSoft = std::move(soft);
}

void FakeScreen::acceptLoop() {
    while (!mStop) {
        pollfd p{mListen, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard l(mMu);
            mConn = fd;
            ++mConnections;
            mCv.notify_all();
        }
        // serve runs on the accept thread, so an agent that connects meanwhile waits in the
        // backlog until this connection ends.
        serve(fd);
        // mWriteMu is taken before mMu here, as in sendRaw. Holding it while closing means a
        // concurrent sendRaw either finishes its send first or then finds mConn at -1, never a
        // closed descriptor.
        std::lock_guard w(mWriteMu);
        std::lock_guard l(mMu);
        if (mConn == fd) mConn = -1;
        ::close(fd);
    }
}

void FakeScreen::serve(int fd) {
    std::string buf;
    char chunk[4096];
    while (!mStop) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, 50);
        if (rc == 0) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // A line whose newline has not arrived stays in buf until more bytes come.
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            auto msg = nlohmann::json::parse(line, nullptr, false);
            if (msg.is_discarded()) msg = line;
            {
                std::lock_guard l(mMu);
                mReceived.push_back(msg);
                mCv.notify_all();
            }
            if (mAutoReply && msg.is_object()) answer(msg);
        }
    }
}

void FakeScreen::answer(const nlohmann::json& msg) {
    std::string cmd = msg.value("cmd", "");
    nlohmann::json reply;
    {
        std::lock_guard l(mMu);
        if (cmd == "check_name" || cmd == "change_device_name") {
            // A change request without a "name" keeps the current name; both commands reply with
            // the name now set.
            if (cmd == "change_device_name" && msg["data"].is_object()) mName = msg["data"].value("name", mName);
            reply = {{"cmd", "device_name"}, {"data", {{"name", mName}}}, {"sender", "screen"}};
        } else if (cmd == "check_version") {
            reply = {{"cmd", "version"}, {"data", {{"hardVersion", mHard}, {"softVersion", mSoft}}}, {"sender", "screen"}};
        } else if (cmd == "check_shield") {
            reply = {{"cmd", "shield_status"}, {"data", {{"connected", true}, {"setting", "auto"}}}, {"sender", "screen"}};
        } else {
            // Other commands get no reply.
            return;
        }
    }
    // The reply is sent only after mMu is released, because sendRaw takes mWriteMu and then mMu,
    // and mMu is not recursive.
    sendRaw(reply.dump() + "\n");
}

bool FakeScreen::sendRaw(const std::string& bytes) {
    std::lock_guard w(mWriteMu);
    int fd;
    {
        std::lock_guard l(mMu);
        fd = mConn;
    }
    if (fd < 0) return false;
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void FakeScreen::closeConnection() {
    std::lock_guard l(mMu);
    // shutdown is used rather than close: serve then sees end of stream, and the accept thread
    // closes the descriptor it owns.
    if (mConn >= 0) ::shutdown(mConn, SHUT_RDWR);
}

int FakeScreen::connections() const {
    std::lock_guard l(mMu);
    return mConnections;
}

bool FakeScreen::waitForConnections(int n, std::chrono::milliseconds limit) const {
    std::unique_lock l(mMu);
    // True only once the count is reached and a connection is open at that moment.
    return mCv.wait_for(l, limit, [&] { return mConnections >= n && mConn >= 0; });
}

std::vector<nlohmann::json> FakeScreen::received() const {
    std::lock_guard l(mMu);
    return mReceived;
}

nlohmann::json FakeScreen::waitForCmd(const std::string& cmd, int nth, std::chrono::milliseconds limit) const {
    std::unique_lock l(mMu);
    nlohmann::json found;
    mCv.wait_for(l, limit, [&] {
        int seen = 0;
        for (const auto& m : mReceived)
            if (m.is_object() && m.value("cmd", "") == cmd && seen++ == nth) {
                found = m;
                return true;
            }
        return false;
    });
    // found is still a null value when the time limit passes.
    return found;
}

} // namespace sandbox
