// A client connected to a fake printer on loopback, with a manual clock. The session runs in a
// thread of the fixture; TearDown closes it and joins everything.
#pragma once

#include "common/clock.h"
#include "common/log.h"
#include "fake_printer.h"
#include "moonraker/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace moonraker_test {

using namespace std::chrono_literals;

// The six requests every connect sends at once (four of resubscribe, the roots and the first
// AMS poll of the process).
inline constexpr size_t kSubscribeRequests = 6;

// Collects what a client hands to its status handler.
class StatusLog {
  public:
    moonraker::StatusHandler handler() {
        return [this](moonraker::PrinterStatus s) {
            std::lock_guard l(mMu);
            mItems.push_back(std::move(s));
            mCv.notify_all();
        };
    }
    std::vector<moonraker::PrinterStatus> items() const {
        std::lock_guard l(mMu);
        return mItems;
    }
    template <typename Pred> bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) const {
        std::unique_lock l(mMu);
        return mCv.wait_for(l, limit, [&] {
            for (const auto& s : mItems)
                if (pred(s)) return true;
            return false;
        });
    }

  private:
    mutable std::mutex mMu;
    mutable std::condition_variable mCv;
    std::vector<moonraker::PrinterStatus> mItems;
};

// Counts calls of a response handler and keeps the raw answers.
class Answers {
  public:
    moonraker::OnGetMessageCallback callback() {
        return [this](const std::string& raw) {
            std::lock_guard l(mMu);
            mRaw.push_back(raw);
            mCv.notify_all();
        };
    }
    std::vector<std::string> raw() const {
        std::lock_guard l(mMu);
        return mRaw;
    }
    bool waitForCount(size_t n, std::chrono::milliseconds limit = 10s) const {
        std::unique_lock l(mMu);
        return mCv.wait_for(l, limit, [&] { return mRaw.size() >= n; });
    }

  private:
    mutable std::mutex mMu;
    mutable std::condition_variable mCv;
    std::vector<std::string> mRaw;
};

class PrinterFixture : public ::testing::Test {
  protected:
    // The keep-alive is off unless a test asks for it: its sleeps on the manual clock would
    // mix with the ones a test counts.
    static moonraker::ClientOptions quietOptions() {
        moonraker::ClientOptions o;
        o.pingInterval = common::Millis(0);
        return o;
    }

    explicit PrinterFixture(fakeprinter::Options printerOptions = {},
                            moonraker::ClientOptions clientOptions = quietOptions())
        : printer(printerOptions), clientOptions(std::move(clientOptions)) {}

    void SetUp() override {
        ASSERT_TRUE(printer.start()) << printer.lastError();
        client = std::make_unique<moonraker::Client>(clock, clientOptions);
        client->setStatusHandler(statuses.handler());
    }

    void TearDown() override {
        if (client) client->Close();
        if (session.joinable()) session.join();
        client.reset();
        printer.stop();
    }

    // Runs Connect in the session thread and waits until the subscribe requests arrived.
    void connect(const std::string& address) {
        size_t before = printer.requests().size();
        startSession(address);
        size_t expected = before + (amsStarted ? kSubscribeRequests - 1 : kSubscribeRequests);
        ASSERT_TRUE(printer.waitForRequests("", expected, 10s)) << lastConnect;
        amsStarted = true;
    }

    void startSession(const std::string& address) {
        if (session.joinable()) session.join();
        session = std::thread([this, address] {
            auto st = client->Connect(address);
            lastConnect = st.ok() ? std::string() : st.error().message();
            ++sessionsEnded;
        });
    }

    // Drops the connection from the printer's side and waits until Connect returned.
    void dropAndWait() {
        size_t before = sessionsEnded.load();
        printer.dropConnections();
        ASSERT_TRUE(waitUntil([&] { return sessionsEnded.load() > before; }));
        session.join();
    }

    template <typename Pred>
    static bool waitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    common::FakeClock clock{1700000000000, false};
    fakeprinter::FakePrinter printer;
    moonraker::ClientOptions clientOptions;
    std::unique_ptr<moonraker::Client> client;
    StatusLog statuses;
    std::thread session;
    std::atomic<size_t> sessionsEnded{0};
    bool amsStarted = false;
    std::string lastConnect;
};

} // namespace moonraker_test
