// What a live session needs around the device, on loopback: the SDK's cloud (gateway, binding
// server and bridge over the sandbox's fakes, certificates from a test CA), the peer-to-peer
// relay, a scratch working directory with the device's one-time parameters and profile, and
// phone-app viewers run as real child processes that save every frame they receive.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PELXAPIs.h"
#include "fake_bridge.h"
#include "pki.h"
#include "relay.h"
#include "yotra_https.h"
#include "yotra_platform.h"

extern char** environ;

namespace liverig {

// Polls cond every 10 ms in real time, at most limitMs; true once it holds.
inline bool WaitFor(const std::function<bool()>& cond, int limitMs = 15000) {
    for (int waited = 0; waited < limitMs; waited += 10) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 106-character UDID of the connectivity library (its first 40 characters are its public part).
inline std::string DeviceUdid(char tag) {
    std::string u(106, 'A');
    for (size_t i = 0; i < u.size(); ++i) u[i] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"[(i * 7 + tag) % 32];
    return u;
}

// A JPEG-looking frame of n bytes, different for every seed.
inline std::string Jpeg(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t v = seed * 2654435761u + 1;
    for (auto& c : s) {
        v = v * 1103515245u + 12345u;
        c = char(v >> 16);
    }
    s[0] = char(0xFF), s[1] = char(0xD8), s[n - 2] = char(0xFF), s[n - 1] = char(0xD9);
    return s;
}

// The phone app: hestavo_viewer as a child process with its output in a folder of its own,
// saving every frame there unless `save` is off (a long run only counts them).
class ViewerProcess {
  public:
    ViewerProcess(const std::string& udid, const std::string& relay, const std::string& dir, bool save = true)
        : dir_(dir) {
        std::filesystem::create_directories(dir);
        std::vector<std::string> args = {VIEWER_PATH, "--udid", udid, "--relay", relay};
        if (save) args.insert(args.end(), {"--save", dir});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, (dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // Nothing else of the test process: a listening socket kept open in the viewer would hold
        // its port after the test's server closed it (a peer restarted on the same port).
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        if (posix_spawn(&pid_, VIEWER_PATH, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~ViewerProcess() { Stop(); }
    bool Started() const { return pid_ > 0; }
    // Ends the viewer (SIGTERM; it closes its session) and waits for it. Its wait status, or -1
    // when it had to be killed (or never ran).
    int Stop() {
        if (pid_ <= 0) return -1;
        if (!exited_) kill(pid_, SIGTERM);
        int st = status_;
        bool ended = exited_;
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = waitpid(pid_, &st, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            st = -1;
        }
        pid_ = -1;
        return st;
    }
    // True while the process runs (it ends by itself when its session ends).
    bool Running() {
        if (pid_ <= 0 || exited_) return false;
        exited_ = waitpid(pid_, &status_, WNOHANG) == pid_;
        return !exited_;
    }
    // Frames saved so far.
    size_t Saved() const {
        size_t n = 0;
        while (std::filesystem::exists(dir_ + "/frame-" + std::to_string(n) + ".txt")) ++n;
        return n;
    }
    // Frames received so far, as the viewer reports them once a second ("... frames N ...").
    long Reported() const {
        const std::string out = Output();
        const size_t at = out.rfind(" frames ");
        return at == std::string::npos ? 0 : std::atol(out.c_str() + at + 8);
    }
    // Frames received so far (numbered by the device from 0), in order.
    std::vector<std::string> Frames() const {
        std::vector<std::string> out;
        for (int n = 0;; ++n) {
            std::string base = dir_ + "/frame-" + std::to_string(n);
            if (!std::filesystem::exists(base + ".txt")) break;
            out.push_back(ReadAll(base + ".jpg"));
        }
        return out;
    }
    // The viewer count of frame n's record.
    int Viewers(int n) const {
        std::string t = ReadAll(dir_ + "/frame-" + std::to_string(n) + ".txt");
        return t.rfind("viewers ", 0) == 0 ? std::atoi(t.c_str() + 8) : -1;
    }
    std::string Output() const { return ReadAll(dir_ + "/stdout.txt"); }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

// The SDK's cloud and the relay, and a working directory for the device. The device's PIN code
// and secret id are written into its one-time parameters file, so the binding server knows them.
class LiveRig {
  public:
    static constexpr const char* kPin = "Qz7W";
    static constexpr const char* kSecretId = "Sx8kQ2pL";

    void Start() {
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        testsupport::writeFile("disposable_params",
                               std::string("sablo_pin_code:") + kPin + "\nsablo_secret_id:" + kSecretId + "\n");
        chmod("disposable_params", 0600);
        testsupport::writeFile(ProfilePath(), "{ \"name\" : \"printer\", \"model\": \"H1\" }");
        ca_ = std::make_unique<testsupport::TestCa>(dir_.path());
        leaf_ = ca_->issue("sdk", "127.0.0.1", "Sandbox SDK");
        yotraCurlHttpsSetCaBundle(ca_->certFile().c_str());
        bridge_.start();
        gateway_ = std::make_unique<sandbox::FakeGateway>(leaf_.certFile, leaf_.keyFile);
        gatewayHost_ = gateway_->start();
        YOTRA_SDK_Set_Gateway_Host(nullptr, gatewayHost_.c_str());
        gateway_->setBridge(bridge_.token(), bridge_.port(), "slave-token", bridge_.port());
        binding_ = std::make_unique<sandbox::FakeBindingServer>(leaf_.certFile, leaf_.keyFile);
        gateway_->setBindingServer("127.0.0.1", std::to_string(binding_->start()));
        binding_->setBridge(&bridge_);
        binding_->setPin(kPin);
        setenv("PELX_LAN_ADDR", "127.0.0.1", 1);
        ASSERT_TRUE(relay_.Start("127.0.0.1", 0));
        ASSERT_EQ(PELX_Set_Relay_Address(relay_.Address().c_str()), 0);
    }
    void Stop() {
        viewers_.clear();
        YOTRA_SDK_Set_Gateway_Host(nullptr, nullptr);
        yotraCurlHttpsSetCaBundle(nullptr);
        PELX_Set_Relay_Address(nullptr);
        if (binding_) binding_->stop();
        if (gateway_) gateway_->stop();
        for (const auto& v : bridge_.violations()) ADD_FAILURE() << "bridge: " << v;
        if (binding_)
            for (const auto& v : binding_->violations()) ADD_FAILURE() << "binding server: " << v;
        bridge_.stop();
        relay_.Stop();
        if (!oldCwd_.empty()) std::filesystem::current_path(oldCwd_);
    }

    std::string ProfilePath() const { return dir_.file("profile.txt"); }
    std::string Dir() const { return dir_.path(); }
    ViewerProcess& AddViewer(const std::string& udid, bool save = true) {
        viewers_.push_back(std::make_unique<ViewerProcess>(
            udid, relay_.Address(), dir_.file("viewer-" + std::to_string(viewers_.size())), save));
        return *viewers_.back();
    }
    // Where a device in another process finds the SDK's cloud and the relay: the environment
    // its stand-ins read (YOTRA_GATEWAY_HOST, YOTRA_CA_BUNDLE, PELX_RELAY, PELX_LAN_ADDR).
    std::vector<std::pair<std::string, std::string>> DeviceEnvironment() const {
        return {{"YOTRA_GATEWAY_HOST", gatewayHost_},
                {"YOTRA_CA_BUNDLE", ca_->certFile()},
                {"PELX_RELAY", relay_.Address()},
                {"PELX_LAN_ADDR", "127.0.0.1"}};
    }
    size_t BindLogins() const { return binding_->logins().size(); }
    std::string BoundPin(size_t i) const { return binding_->logins().at(i)["pinCode"]; }
    bool DeviceOnBridge(const std::string& udid) const { return bridge_.deviceConnected(udid); }
    size_t RelayDevices() { return relay_.Devices(); }
    // Binding logins are accepted but never confirmed while set.
    void HoldBindings(bool hold) { binding_->setBridge(hold ? nullptr : &bridge_); }

  private:
    testsupport::TempDir dir_;
    std::filesystem::path oldCwd_;
    std::unique_ptr<testsupport::TestCa> ca_;
    testsupport::TestCa::Leaf leaf_;
    sandbox::FakeBridgeServer bridge_{"bridge-token"};
    std::unique_ptr<sandbox::FakeGateway> gateway_;
    std::string gatewayHost_;
    std::unique_ptr<sandbox::FakeBindingServer> binding_;
    sandbox::Relay relay_;
    std::vector<std::unique_ptr<ViewerProcess>> viewers_;
};

} // namespace liverig
