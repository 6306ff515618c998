// A stand-in for the printer's touch-screen program: a TCP server on loopback that reads the
// agent's line-framed JSON messages and writes JSON values back. Tests drive it by hand; with
// auto-replies on it answers name, version and shield requests as the real screen does.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {

class FakeScreen {
public:
    FakeScreen();
    ~FakeScreen();
    FakeScreen(const FakeScreen&) = delete;
    FakeScreen& operator=(const FakeScreen&) = delete;

    // Listens on 127.0.0.1 (port 0: a free one); returns the port.
    int start(int port = 0);
    void stop();

    // Answer "check_name", "check_version" and "check_shield" by itself.
    void setAutoReply(bool on) { mAutoReply = on; }
    void setName(std::string name);
    void setVersion(std::string hard, std::string soft);

    // Writes raw bytes to the connected agent.
    bool sendRaw(const std::string& bytes);
    // Closes the current connection (the agent should reconnect).
    void closeConnection();

    int connections() const;
    bool waitForConnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Every message received, parsed; lines that are not JSON are kept as strings.
    std::vector<nlohmann::json> received() const;
    // Waits for the `nth` (0-based) message with this "cmd"; returns it, or null on time-out.
    nlohmann::json waitForCmd(const std::string& cmd, int nth = 0,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void acceptLoop();
    void serve(int fd);
    void answer(const nlohmann::json& msg);

    int mListen = -1;
    int mConn = -1;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mAutoReply{false};
    mutable std::mutex mMu;
    mutable std::condition_variable mCv;
    std::vector<nlohmann::json> mReceived;
    int mConnections = 0;
    std::string mName = "Sandbox Printer";
    std::string mHard = "1.2.0";
    std::string mSoft = "3.4.5";
    std::mutex mWriteMu;
};

} // namespace sandbox
