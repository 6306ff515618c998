// What every fault run stands on: the whole agent in this process with its real and stand-in
// peers on loopback (a mosquitto broker with TLS, the fake cloud API, nginx for downloads, the
// Moonraker-speaking fake printer, the object store and the camera; for live view the SDK's cloud,
// the relay and phone-app viewer processes), a clock that shortens the agent's long waits, and a
// cloud console that outlives broker restarts.
#pragma once

#include "cloud_rig.h"
#include "fake_camera.h"
#include "fake_printer.h"
#include "fake_storage.h"
#include "http_servers.h"
#include "live_rig.h"

#include "common/clock.h"
#include "common/log.h"
#include "myEnv/env.h"
#include "vostrel/agent.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace faults {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Real time, except that every wait of a second or more lasts `factor` times less: back-offs,
// retry delays and poll intervals pass quickly while the peers run at their own pace. Time-stamps
// stay real.
class QuickClock final : public common::Clock {
public:
    explicit QuickClock(int factor = 10) : mFactor(factor) {}
    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point monotonic() const override;
    bool sleepFor(common::Millis d, std::stop_token stop = {}) override;
    bool waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, common::Millis d,
                 const std::function<bool()>& ready) override;
    common::Millis shorten(common::Millis d) const;

private:
    int mFactor;
};

// Waits, at most `limit` of real time, until `done` holds.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A whole JPEG picture: its start and end markers are there.
bool wholeJpeg(const std::string& data);

// The cloud's side of the broker. After a broker restart reconnect() puts a fresh client in
// place at once (the library's own reconnection waits a whole second); what the earlier clients
// received is kept.
class Console {
public:
    Console(int brokerPort, std::string caFile, std::string reportTopic);
    void reconnect();
    void publish(const std::string& topic, const std::string& payload);
    // The first message (parsed) that `match` accepts, waiting at most `limit`.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit);
    // The acknowledgement of kind `kind` carrying `sequence`.
    std::optional<Json> ack(const std::string& kind, int64_t sequence, std::chrono::milliseconds limit);
    std::vector<Json> messages() const;
    // Messages of this kind received so far.
    size_t count(const std::string& kind) const;

private:
    int mPort;
    std::string mCaFile, mTopic;
    mutable std::mutex mMu;
    std::vector<Json> mKept;
    std::unique_ptr<cloudtest::TestMqttClient> mClient;
};

struct AgentSetup {
    std::string extraConfig;       // further lines of the configuration file
    bool camera = false;           // CAMERA_URL and the time-lapse folders
    bool live = false;             // the SDK's cloud and the relay, for live sessions
    std::function<void(vostrel::AgentOptions&)> adjust;

    AgentSetup& withCamera() {
        camera = true;
        return *this;
    }
    // The camera, and what a live session needs around the device.
    AgentSetup& withLive() {
        camera = live = true;
        return *this;
    }
    AgentSetup& config(std::string lines) {
        extraConfig += lines;
        return *this;
    }
    AgentSetup& adjusting(std::function<void(vostrel::AgentOptions&)> f) {
        adjust = std::move(f);
        return *this;
    }
};

class FaultRig {
public:
    // `layers`: the layers of each simulated print (one tick of 150 ms each).
    explicit FaultRig(int layers = 4);
    ~FaultRig();

    // Builds and starts the agent, waits until it is in a printer session.
    void startAgent(AgentSetup setup = {});
    void stopAgent();
    bool agentRunning() const { return static_cast<bool>(agent); }

    // Brings a killed broker back on its port, and the printer's server after goDown(). A client
    // of the agent trying the port while nothing listens may briefly hold it (a connection to
    // itself when the port lies in the ephemeral range): a few bounded tries.
    void bringBrokerBack();
    bool bringPrinterBack();

    // A part-fan control command with this sequence.
    void control(int64_t sequence);
    // A remote print of a file served by nginx.
    void remotePrint(const std::string& fileName, const std::string& content, int64_t sequence);
    // Puts a G-code file of about `size` bytes into nginx's folder; returns its content.
    std::string serveGcode(const std::string& fileName, size_t size, unsigned seed);
    // Times the agent has subscribed to its command topic so far.
    size_t subscriptions() const { return logs.count("Subscribed to:"); }
    // Sequences of the control commands the agent took in (from its log).
    std::vector<int64_t> controlsReceived() const;
    // Every print started on the printer was started from the whole file that was ordered:
    // returns the names of those that were not (empty: none).
    std::vector<std::string> printsFromPartialFiles(const std::map<std::string, std::string>& ordered) const;

    // One line of the fault table, printed for the notes.
    static void report(const std::string& fault, int count, const std::string& outcome, const std::string& lost);

    common::LogCapture logs;
    cloudtest::CloudPeers peers;
    sandbox::Nginx nginx;
    std::unique_ptr<fakeprinter::FakePrinter> printer;
    sandbox::FakeStorage storage;
    sandbox::FakeCamera camera{320, 240};
    QuickClock clock;
    std::mt19937 random{20261215};
    std::unique_ptr<myEnv::Env> env;
    std::unique_ptr<vostrel::Agent> agent;
    std::unique_ptr<Console> console;
    std::jthread entry;
    // The SDK's cloud and the relay, with AgentSetup::withLive(); started before the agent (it
    // works in a folder of its own).
    std::unique_ptr<liverig::LiveRig> live;
};

// A live session with a viewer attached, as a fault run keeps one across a fault. The checks
// answer with what failed (empty when all held).
class LiveSession {
public:
    explicit LiveSession(FaultRig& rig, char udidTag = 'F') : mRig(rig), mUdid(liverig::DeviceUdid(udidTag)) {}
    // "live", its answer "liveInfo" with code 200, and a new viewer that gets whole frames.
    std::string start();
    // "live" answered with a live error: its code (0: no answer).
    int refused();
    // The viewer gets new frames within `limit`.
    std::string framesArrive(std::chrono::milliseconds limit = 20s);
    // The viewer's frames stop: a second passes without a new one, within `limit`.
    std::string framesStop(std::chrono::milliseconds limit = 15s);
    // "stopLive", then end().
    std::string stop();
    // The session has ended by itself or after a stop: exactly one more "liveStopped" than before
    // it started, its lock released, no service thread left, the viewer's session closed.
    std::string end();
    liverig::ViewerProcess* viewer() const { return mViewer; }

private:
    std::string sendLive();

    FaultRig& mRig;
    std::string mUdid;
    size_t mStoppedBefore = 0;
    liverig::ViewerProcess* mViewer = nullptr;
};

} // namespace faults
