// hestavo_device_tarlo: the printer's connectivity agent.
//
//   hestavo_device_tarlo [-c CONFIG]
//
// CONFIG is the deployment's KEY=VALUE configuration (default /etc/hestavo/device_tarlo.conf).
// Missing deployment data ends it at once with status 1; SIGTERM or SIGINT stop it cleanly
// (status 0). Under a service manager (NOTIFY_SOCKET) it reports READY=1 once the cloud session
// is ready and STOPPING=1 on the way out; with WATCHDOG_USEC it pings WATCHDOG=1 while its
// long-running tasks make progress.

#include "common/clock.h"
#include "common/log.h"
#include "common/sd_notify.h"
#include "myEnv/env.h"
#include "vostrel/agent.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>

namespace {

constexpr const char* kDefaultConfig = "/etc/hestavo/device_tarlo.conf";

std::string configPath(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-c") == 0 || std::strcmp(argv[i], "--config") == 0) return argv[i + 1];
    if (const char* env = std::getenv("HESTAVO_CONFIG")) return env;
    return kDefaultConfig;
}

} // namespace

int main(int argc, char** argv) {
    // SIGTERM and SIGINT are taken by a thread of our own: blocked here, before any other thread
    // starts, so that every thread inherits the mask and none is interrupted by them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string path = configPath(argc, argv);
    auto text = myEnv::readConfigFile(path);
    if (!text) {
        common::logf("{}", text.error().message());
        return 1;
    }
    myEnv::Env env(*text);
    common::logf("Hestavo Device Tarlo Start Running");

    // The broker's root CA certificate is deployment data, kept in a file the configuration names.
    // Without it, the two secrets or the cloud address the agent could only retry for ever.
    auto caPem = myEnv::readConfigFile(env.Getenv("MQTT_CA_FILE"));
    if (auto st = vostrel::checkStartupSettings(env, caPem); !st) {
        common::logf("{}", st.error().message());
        return 1;
    }

    const common::SdNotifier notifier = common::SdNotifier::fromEnvironment();
    const auto watchdogEvery = common::watchdogInterval();
    ::unsetenv("NOTIFY_SOCKET");  // not for the child processes
    auto notify = [&notifier](std::string_view state) {
        if (auto st = notifier.notify(state); !st) common::logf("service notification failed: {}", st.error().message());
    };
    common::Heartbeats beats(common::systemClock());
    vostrel::AgentOptions options;
    if (watchdogEvery) {
        options.heartbeats = &beats;
        options.heartbeatPeriod = *watchdogEvery / 4;
    }
    vostrel::Agent agent(env, common::systemClock(), std::move(options));
    if (auto st = agent.Init(*caPem); !st) {
        common::logf("{}", st.error().message());
        return 1;
    }
    std::jthread watchdog;
    if (watchdogEvery)
        watchdog = std::jthread([&](std::stop_token st) {
            common::Watchdog dog(notifier, beats, *watchdogEvery);
            do dog.tick();
            while (common::systemClock().sleepFor(dog.period(), st));
        });
    std::stop_source stop;
    std::thread signals([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        if (!stop.stop_requested())
            common::logf("received {}, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
        stop.request_stop();
    });
    if (agent.waitReady(stop.get_token())) {
        notify("READY=1\nSTATUS=cloud session ready");
        agent.announceBoot();
        agent.runPrinterLoop(stop.get_token());
    }
    notify("STOPPING=1");
    agent.Close();
    watchdog = {};
    if (!stop.stop_requested()) {
        stop.request_stop();
        pthread_kill(signals.native_handle(), SIGTERM);  // ends the signal thread's wait
    }
    signals.join();
    common::logf("Hestavo Device Tarlo stopped");
    return 0;
}
