// fake_sdk_cloud: the sandbox's stand-in for the SDK's cloud: the gateway and the binding server
// over HTTPS and one bridge server over TCP, all on 127.0.0.1.
//
//   fake_sdk_cloud --cert CERT --key KEY [--gateway-port P] [--bridge-port P] [--app-port P]
//                  [--binding-port P] [--token T] [--pin PIN]
//
// Prints where each part listens (the bridge's app port is where sablo_app_client connects), then
// one line per device login and per relayed response. Stops on SIGINT or SIGTERM.
#include "fake_bridge.h"

#include <csignal>
#include <iostream>
#include <map>
#include <thread>

namespace {

volatile std::sig_atomic_t gStop = 0;

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    if (!args.count("--cert") || !args.count("--key")) {
        std::cerr << "usage: fake_sdk_cloud --cert CERT --key KEY [--gateway-port P] [--bridge-port P] "
                     "[--app-port P] [--binding-port P] [--token T] [--pin PIN]\n";
        return 2;
    }
    auto port = [&](const char* name) { return args.count(name) ? std::stoi(args[name]) : 0; };
    try {
        sandbox::FakeBridgeServer bridge(args.count("--token") ? args["--token"] : "sandbox-bridge-token");
        bridge.start(port("--bridge-port"), port("--app-port"));
        sandbox::FakeGateway gateway(args["--cert"], args["--key"]);
        const std::string gatewayHost = gateway.start(port("--gateway-port"));
        sandbox::FakeBindingServer binding(args["--cert"], args["--key"]);
        binding.start(port("--binding-port"));
        if (args.count("--pin")) binding.setPin(args["--pin"]);
        binding.setBridge(&bridge);
        gateway.setBridge(bridge.token(), bridge.port(), "sandbox-slave-token", bridge.port());
        gateway.setBindingServer("127.0.0.1", std::to_string(binding.port()));
        std::signal(SIGINT, [](int) { gStop = 1; });
        std::signal(SIGTERM, [](int) { gStop = 1; });
        std::cout << "fake sdk cloud: gateway " << gatewayHost << ", bridge 127.0.0.1:" << bridge.port()
                  << ", app port 127.0.0.1:" << bridge.appPort() << ", binding server 127.0.0.1:" << binding.port()
                  << std::endl;
        size_t logins = 0, violations = 0;
        while (!gStop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto all = bridge.logins();
            for (; logins < all.size(); ++logins)
                std::cout << "fake sdk cloud: bridge login from " << all[logins].value("udid", "?").substr(0, 40)
                          << (all[logins].contains("lastwill") ? " (with last will)" : "") << std::endl;
            auto bad = bridge.violations();
            for (; violations < bad.size(); ++violations) std::cout << "fake sdk cloud: protocol violation: " << bad[violations] << std::endl;
        }
        binding.stop();
        gateway.stop();
        bridge.stop();
    } catch (const std::exception& e) {
        std::cerr << "fake_sdk_cloud: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
