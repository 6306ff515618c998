// cloud_console: the cloud's side of a device's MQTT topics, for the sandbox.
//
//   cloud_console --port PORT --cafile CA --sn SN [--host H] [--user U] [--password P]
//                 [--seconds N] [--count N] [COMMAND_JSON | -]
//
// Connects to the broker over TLS (trusting only CA), subscribes to the device's report topic
// "/vostrin/dev/client/SN" and prints every report as "<qos> <payload>" on one line. Each command
// (the JSON argument, or every non-empty line of standard input with "-") is published at QoS 1
// on the device's command topic "/vostrin/dev/server/SN" once the subscription stands. Ends after
// N seconds (default 10; 0: until interrupted) or after N reports. The password may also come
// from the environment variable CLOUD_CONSOLE_PASSWORD.

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string caFile;
    std::string user = "console";
    std::string password;
    std::string sn;
    int seconds = 10;
    int count = 0;
    std::vector<std::string> commands;
};

struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool subscribed = false;
    bool failed = false;
    int reports = 0;
    std::string reportTopic;
};

std::atomic<bool> interrupted{false};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "cloud_console: %s\nusage: cloud_console --port PORT --cafile CA --sn SN [--host H] "
                 "[--user U] [--password P] [--seconds N] [--count N] [COMMAND_JSON | -]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    if (const char* p = std::getenv("CLOUD_CONSOLE_PASSWORD")) o.password = p;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--host") o.host = value();
        else if (a == "--port") o.port = std::atoi(value().c_str());
        else if (a == "--cafile") o.caFile = value();
        else if (a == "--user") o.user = value();
        else if (a == "--password") o.password = value();
        else if (a == "--sn") o.sn = value();
        else if (a == "--seconds") o.seconds = std::atoi(value().c_str());
        else if (a == "--count") o.count = std::atoi(value().c_str());
        else if (a == "-") {
            for (std::string line; std::getline(std::cin, line);)
                if (line.find_first_not_of(" \t\r") != std::string::npos) o.commands.push_back(line);
        } else if (!a.empty() && a[0] == '-') usage(("unknown option " + a).c_str());
        else o.commands.push_back(a);
    }
    if (o.port <= 0 || o.caFile.empty() || o.sn.empty()) usage("--port, --cafile and --sn are needed");
    return o;
}

void onConnect(mosquitto* m, void* arg, int rc) {
    auto* s = static_cast<State*>(arg);
    if (rc != 0) {
        std::fprintf(stderr, "cloud_console: connection refused: %s\n", mosquitto_connack_string(rc));
        std::lock_guard l(s->mu);
        s->failed = true;
        s->cv.notify_all();
        return;
    }
    mosquitto_subscribe(m, nullptr, s->reportTopic.c_str(), 1);
}

void onSubscribe(mosquitto*, void* arg, int, int, const int*) {
    auto* s = static_cast<State*>(arg);
    std::lock_guard l(s->mu);
    s->subscribed = true;
    s->cv.notify_all();
}

void onMessage(mosquitto*, void* arg, const mosquitto_message* msg) {
    auto* s = static_cast<State*>(arg);
    std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    std::printf("%d %s\n", msg->qos, payload.c_str());
    std::fflush(stdout);
    std::lock_guard l(s->mu);
    ++s->reports;
    s->cv.notify_all();
}

// Waits until `done` holds, the time is up or the user interrupts; false when it did not hold.
template <typename Pred>
bool waitUntil(State& s, std::chrono::steady_clock::time_point end, Pred done) {
    std::unique_lock l(s.mu);
    while (!done() && !s.failed && !interrupted) {
        if (s.cv.wait_for(l, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= end)
            break;
    }
    return done();
}

} // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    std::signal(SIGINT, [](int) { interrupted = true; });
    std::signal(SIGTERM, [](int) { interrupted = true; });
    State state;
    state.reportTopic = "/vostrin/dev/client/" + o.sn;
    std::string commandTopic = "/vostrin/dev/server/" + o.sn;

    mosquitto_lib_init();
    mosquitto* m = mosquitto_new(nullptr, true, &state);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (mosquitto_tls_set(m, o.caFile.c_str(), nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
        usage("cannot use the CA file");
    mosquitto_username_pw_set(m, o.user.c_str(), o.password.c_str());
    mosquitto_connect_callback_set(m, onConnect);
    mosquitto_subscribe_callback_set(m, onSubscribe);
    mosquitto_message_callback_set(m, onMessage);
    if (int rc = mosquitto_connect(m, o.host.c_str(), o.port, 30); rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "cloud_console: cannot connect to %s:%d: %s\n", o.host.c_str(), o.port,
                     mosquitto_strerror(rc));
        return 1;
    }
    mosquitto_loop_start(m);

    auto forever = std::chrono::steady_clock::time_point::max();
    auto end = o.seconds > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds) : forever;
    int status = 0;
    if (!waitUntil(state, end, [&] { return state.subscribed; })) {
        std::fprintf(stderr, "cloud_console: not subscribed to %s\n", state.reportTopic.c_str());
        status = 1;
    } else {
        for (const auto& c : o.commands) {
            mosquitto_publish(m, nullptr, commandTopic.c_str(), static_cast<int>(c.size()), c.data(), 1, false);
            std::fprintf(stderr, "cloud_console: sent to %s: %s\n", commandTopic.c_str(), c.c_str());
        }
        waitUntil(state, end, [&] { return o.count > 0 && state.reports >= o.count; });
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return status;
}
