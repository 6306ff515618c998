// fake_cloud: the sandbox's stand-in for the cloud API.
//
//   fake_cloud --cert CERT --key KEY --port PORT [--provider-pubkey PEM]
//              [--broker-host H --broker-port P --broker-user U --broker-password W]
//              [--bound-user UID:NAME] [--storage http://127.0.0.1:PORT]
//
// Prints one line per request it answers.
#include "fake_cloud.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace {

volatile std::sig_atomic_t gStop = 0;

// Reads the whole file; a missing file gives an empty text.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    // Arguments are read as name and value pairs from the first one. A lone last argument is
    // ignored, and a flag given without a value shifts every later pair.
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    if (!args.count("--cert") || !args.count("--key")) {
        std::cerr << "usage: fake_cloud --cert CERT --key KEY --port PORT [options]\n";
        return 2;
    }
    sandbox::FakeCloud cloud(args["--cert"], args["--key"]);
    // An unreadable key file sets an empty key, which leaves signature checks off.
    if (args.count("--provider-pubkey")) cloud.setProviderPublicKey(readAll(args["--provider-pubkey"]));
    sandbox::BrokerInfo broker;
    if (args.count("--broker-host")) broker.host = args["--broker-host"];
    if (args.count("--broker-port")) broker.port = args["--broker-port"];
    if (args.count("--broker-user")) broker.userName = args["--broker-user"];
    if (args.count("--broker-password")) broker.password = args["--broker-password"];
    cloud.setBroker(broker);
    if (args.count("--bound-user")) {
        auto v = args["--bound-user"];
        // "u1:Ann" gives id "u1" and name "Ann"; without a colon the whole text is the id and the
        // name is empty.
        auto colon = v.find(':');
        nlohmann::json user = {{"bindUserId", v.substr(0, colon)},
                               {"deviceId", ""},
                               {"bindUserName", colon == std::string::npos ? "" : v.substr(colon + 1)}};
        // The check-bind data becomes a list holding this one user.
        cloud.setCheckBindData(nlohmann::json::array({user}).dump());
    }
    if (args.count("--storage")) cloud.setStorageBase(args["--storage"]);
    // Without --port, start picks a free port and returns the URL printed below.
    int port = args.count("--port") ? std::stoi(args["--port"]) : 0;
    std::signal(SIGINT, [](int) { gStop = 1; });
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::cout << "fake cloud listening on " << cloud.start(port) << std::endl;
    // Counts the requests already printed. Every 100 ms the full log is copied and only newer
    // entries are printed, with the "sn" of object bodies, or an empty sn otherwise.
    size_t seen = 0;
    while (!gStop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto all = cloud.allRequests();
        for (; seen < all.size(); ++seen) {
            auto body = nlohmann::json::parse(all[seen].second, nullptr, false);
            std::string sn = body.is_object() ? body.value("sn", "") : "";
            std::cout << "fake cloud: answered " << all[seen].first << " for sn " << sn << std::endl;
        }
    }
    cloud.stop();
    return 0;
}
