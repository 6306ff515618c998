// Restarts of the agent's peers at random moments, a hundred each: the broker (killed outright)
// and the printer's API server. Work is in flight at every restart: a control command, and every
// tenth round a remote print whose download, upload and print run across later restarts, with
// the print's history record going up to the cloud, and every tenth round a live session with a
// viewer attached. What must hold: the agent keeps running; every command it takes in is
// answered; after each restart a new command is answered; no print starts from a file that is
// not the whole file ordered; a live session keeps streaming across the restart, ends whole on
// "stopLive" (no service thread left), and a new "live" after the restart streams.
#include "fault_rig.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace faults {
namespace {

constexpr int kRestarts = 100;
constexpr size_t kLostWithTheBroker = 3;
constexpr int64_t kInFlight = 10000, kWhileDown = 20000, kAfter = 30000, kOrders = 40000;

// Orders a remote print every tenth round; returns the file's name and content.
void orderEveryTenth(FaultRig& rig, int round, std::map<std::string, std::string>& ordered) {
    if (round % 10 != 0) return;
    std::string name = fmt::format("part{:03d}.gcode", round);
    ordered[name] = rig.serveGcode(name, 600'000 + 1'000 * round, static_cast<unsigned>(round + 1));
    rig.remotePrint(name, ordered[name], kOrders + round);
}

void pauseUpTo(FaultRig& rig, int upToMillis) {
    std::uniform_int_distribution<int> millis(0, upToMillis);
    std::this_thread::sleep_for(std::chrono::milliseconds(millis(rig.random)));
}

// Every tenth round, between the orders, a live session with a viewer attached runs across the
// fault.
bool liveRound(int round) { return round % 10 == 5; }

// After the fault: the session kept streaming to its viewer; "stopLive" ends it whole; a new
// "live" streams to a new viewer and ends whole too.
void checkLiveAfterRestart(LiveSession& session, int round) {
    SCOPED_TRACE(fmt::format("live session of round {}", round));
    EXPECT_EQ("", session.framesArrive()) << "the viewer's frames stopped with the restart";
    EXPECT_EQ("", session.stop());
    ASSERT_EQ("", session.start()) << "a new \"live\" after the restart";
    EXPECT_EQ("", session.stop());
}

// A control command, every tenth round an order, and a pause of random length before the fault.
void startWorkInFlight(FaultRig& rig, int round, std::map<std::string, std::string>& ordered) {
    rig.control(kInFlight + round);
    orderEveryTenth(rig, round, ordered);
    pauseUpTo(rig, 200);
}

// The sequences in [from, from + kRestarts) that the agent took in and the console never saw
// acknowledged (waiting a little for the last ones).
std::vector<int64_t> unanswered(FaultRig& rig, int64_t from, const std::string& kind = "control_ack") {
    std::set<int64_t> taken;
    for (int64_t s : rig.controlsReceived())
        if (s >= from && s < from + kRestarts) taken.insert(s);
    std::vector<int64_t> missing;
    for (int64_t s : taken)
        if (!rig.console->ack(kind, s, missing.empty() ? 5s : 100ms)) missing.push_back(s);
    return missing;
}

size_t countIn(const std::vector<int64_t>& values, int64_t from) {
    return std::count_if(values.begin(), values.end(), [&](int64_t s) { return s >= from && s < from + kRestarts; });
}

// Checks that no print started from a partial file, and that every order the agent acknowledged
// reached the printer whole or was given up after its six attempts (its uploads cut by restarts
// each time); returns how many were given up.
int checkOrders(FaultRig& rig, const std::map<std::string, std::string>& ordered) {
    EXPECT_TRUE(rig.printsFromPartialFiles(ordered).empty());
    int givenUp = 0;
    for (const auto& [name, content] : ordered) {
        if (!rig.console->ack("remotePrint", kOrders + std::stoi(name.substr(4, 3)), 100ms)) continue;
        bool whole = false, dropped = false;
        waitUntil(
            [&, n = name] {
                whole = testsupport::readFile(rig.printer->filesDir() + "/" + n) == ordered.at(n);
                dropped = rig.logs.contains("download of " + n + " dropped after");
                return whole || dropped;
            },
            30s);
        EXPECT_TRUE(whole || dropped) << name << " was accepted but neither reached the printer whole nor was given up";
        if (!whole) ++givenUp;
    }
    return givenUp;
}

TEST(PeerRestarts, AHundredBrokerKillsLoseNoCommandTakenInAndStartNoPrintFromAPartialFile) {
    FaultRig rig;
    rig.startAgent(AgentSetup().withLive());
    std::map<std::string, std::string> ordered;

    int liveSessions = 0;
    for (int round = 0; round < kRestarts; ++round) {
        LiveSession session(rig);
        if (liveRound(round)) ASSERT_EQ("", session.start()) << "round " << round;
        startWorkInFlight(rig, round, ordered);
        size_t subscribed = rig.subscriptions();
        rig.peers.broker->kill();
        pauseUpTo(rig, 150);
        rig.bringBrokerBack();
        rig.console->reconnect();
        ASSERT_TRUE(waitUntil([&] { return rig.subscriptions() > subscribed; }, 30s)) << "round " << round;
        rig.control(kAfter + round);
        ASSERT_TRUE(rig.console->ack("control_ack", kAfter + round, 15s)) << "round " << round;
        if (liveRound(round)) {
            checkLiveAfterRestart(session, round);
            ++liveSessions;
        }
    }

    auto received = rig.controlsReceived();
    // An answer the broker has taken (acknowledged to the agent) dies with it when it is killed
    // before passing the answer on; the agent can do nothing about that. Every other answer is
    // sent, or kept and sent once the session is back.
    auto lost = unanswered(rig, kInFlight);
    EXPECT_LE(lost.size(), kLostWithTheBroker) << lost.size() << " commands taken in were never answered, the first "
                                               << (lost.empty() ? 0 : lost[0]);
    EXPECT_EQ(checkOrders(rig, ordered), 0) << "the printer was never down, yet an order was given up";
    // The agent is still whole: a last command is answered.
    rig.control(99999);
    EXPECT_TRUE(rig.console->ack("control_ack", 99999, 15s));
    size_t histories = rig.peers.cloud->sandboxCloud().requests("upload_history").size();
    FaultRig::report("broker killed (SIGKILL) at a random moment", kRestarts,
                     fmt::format("agent kept running; {} of {} in-flight commands taken in and answered; {} of {} "
                                 "commands after each restart answered; {} history records sent; {} live sessions "
                                 "with a viewer kept streaming across the kill, ended whole on \"stopLive\", and a new "
                                 "\"live\" streamed after it",
                                 countIn(received, kInFlight), kRestarts, countIn(received, kAfter), kRestarts, histories,
                                 liveSessions),
                     fmt::format("{} in-flight commands died with the broker before reaching the agent; {} "
                                 "answers died with the broker after it had taken them",
                                 kRestarts - countIn(received, kInFlight), lost.size()));
}

TEST(PeerRestarts, AHundredPrinterServerRestartsLeaveNoCommandUnansweredAndStartNoPrintFromAPartialFile) {
    FaultRig rig;
    rig.startAgent(AgentSetup().withLive());
    std::map<std::string, std::string> ordered;

    int liveSessions = 0;
    for (int round = 0; round < kRestarts; ++round) {
        LiveSession session(rig);
        if (liveRound(round)) ASSERT_EQ("", session.start()) << "round " << round;
        startWorkInFlight(rig, round, ordered);
        size_t sessions = rig.printer->requestsFor("printer.objects.subscribe").size();
        rig.printer->goDown();
        rig.control(kWhileDown + round);
        pauseUpTo(rig, 150);
        ASSERT_TRUE(rig.bringPrinterBack()) << "round " << round << ": " << rig.printer->address();
        ASSERT_TRUE(rig.printer->waitForRequests("printer.objects.subscribe", sessions + 1, 30s)) << "round " << round;
        rig.control(kAfter + round);
        auto ack = rig.console->ack("control_ack", kAfter + round, 15s);
        ASSERT_TRUE(ack) << "round " << round;
        EXPECT_EQ((*ack)["data"]["code"], 200) << "round " << round;
        if (liveRound(round)) {
            checkLiveAfterRestart(session, round);
            ++liveSessions;
        }
    }

    auto received = rig.controlsReceived();
    for (int64_t from : {kInFlight, kWhileDown}) {
        auto lost = unanswered(rig, from);
        EXPECT_TRUE(lost.empty()) << lost.size() << " commands were never answered, the first "
                                  << (lost.empty() ? 0 : lost[0]);
    }
    int givenUp = checkOrders(rig, ordered);
    rig.control(99999);
    EXPECT_TRUE(rig.console->ack("control_ack", 99999, 15s));
    FaultRig::report("printer API server restarted at a random moment", kRestarts,
                     fmt::format("agent kept running and reconnected each time; {} commands sent while it was down "
                                 "answered with an error; {} in flight answered; no print from a partial file; {} "
                                 "live sessions with a viewer kept streaming across the restart, ended whole on "
                                 "\"stopLive\", and a new \"live\" streamed after it",
                                 countIn(received, kWhileDown), countIn(received, kInFlight), liveSessions),
                     fmt::format("{} of {} remote-print orders given up: their six attempts follow one another "
                                 "without a pause and all met the server down",
                                 givenUp, ordered.size()));
}

} // namespace
} // namespace faults
