// hestavo_device_tarlo: the printer's connectivity agent.
//
//   hestavo_device_tarlo [-c CONFIG]
//
// CONFIG is the deployment's KEY=VALUE configuration (default /etc/hestavo/device_tarlo.conf).

#include "common/clock.h"
#include "common/log.h"
#include "myEnv/env.h"
#include "vostrel/agent.h"

#include <cstdlib>
#include <cstring>
#include <string>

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
    std::string path = configPath(argc, argv);
    auto text = myEnv::readConfigFile(path);
    if (!text) {
        common::logf("{}", text.error().message());
        return 1;
    }
    myEnv::Env env(*text);
    common::logf("Hestavo Device Tarlo Start Running");

    // The broker's root CA certificate is deployment data, kept in a file the configuration names.
    std::string caPem;
    if (auto ca = myEnv::readConfigFile(env.Getenv("MQTT_CA_FILE")); ca) caPem = *ca;
    else common::logf("cannot read the broker CA certificate: {}", ca.error().message());

    vostrel::Agent agent(env, common::systemClock());
    if (auto st = agent.Init(caPem); !st) {
        common::logf("{}", st.error().message());
        return 1;
    }
    std::stop_source forever;
    agent.waitReady(forever.get_token());
    agent.announceBoot();
    agent.runPrinterLoop(forever.get_token());
    agent.Close();
    return 0;
}
