// sablo_sandbox_device: a small device host on libSabloAPIs for the sandbox: logs in to the bridge
// that the gateway names, answers forwarded commands and, with --pin, binds.
//
//   SABLO_DEVICE_SECRET=SECRET [SABLO_IDENTITY_KEYS=ID:KEY,...] [SABLO_ADMIN_PSK=KEY]
//       sablo_sandbox_device --gateway HOST:PORT --ca CAFILE --udid UDID [--pin PIN] [--seconds N]
//
// The secret and the keys come from the environment, never the command line, where every user of
// the machine could read them.
//
// Commands it answers: "getStatus" ({"state": "idle"}) and any other with 404; the library answers
// its inner commands ("getProfile", ...) itself. Runs N seconds (default: until SIGINT/SIGTERM).
#include "SabloAPIs.h"
#include "yotra_https.h"
#include "yotra_platform.h"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t gStop = 0;
std::map<std::string, std::string> gKeys;

void identity(device_ctx*, const char* id, char* psk, unsigned size) {
    auto it = gKeys.find(id);
    std::snprintf(psk, size, "%s", it == gKeys.end() ? "" : it->second.c_str());
}

int command(device_ctx*, const char* id, const char* func, YOTRA_Json_Obj*, YOTRA_Json_Obj** response) {
    std::cout << "sandbox device: command " << func << " from " << id << std::endl;
    if (std::strcmp(func, "getStatus") != 0) return 404;
    YOTRA_Json_Obj_Create_From_String("{\"state\":\"idle\"}", response);
    return 200;
}

void loginState(device_ctx*, int state) { std::cout << "sandbox device: login state " << state << std::endl; }

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    const char* secret = std::getenv("SABLO_DEVICE_SECRET");
    for (const char* need : {"--gateway", "--ca", "--udid"}) {
        if (!args.count(need) || secret == nullptr || *secret == '\0') {
            std::cerr << "usage: SABLO_DEVICE_SECRET=SECRET [SABLO_IDENTITY_KEYS=ID:KEY,...] [SABLO_ADMIN_PSK=KEY] "
                         "sablo_sandbox_device --gateway HOST:PORT --ca CAFILE --udid UDID [--pin PIN] [--seconds N]\n";
            return 2;
        }
    }
    if (const char* keys = std::getenv("SABLO_IDENTITY_KEYS")) {
        std::string rest = keys;
        for (size_t at = 0; at <= rest.size();) {
            size_t end = rest.find(',', at);
            if (end == std::string::npos) end = rest.size();
            std::string pair = rest.substr(at, end - at);
            auto colon = pair.find(':');
            if (colon != std::string::npos) gKeys[pair.substr(0, colon)] = pair.substr(colon + 1);
            at = end + 1;
        }
    }
    if (const char* admin = std::getenv("SABLO_ADMIN_PSK")) gKeys["admin"] = admin;
    YOTRA_SDK_Set_Gateway_Host(nullptr, args["--gateway"].c_str());
    yotraCurlHttpsSetCaBundle(args["--ca"].c_str());
    if (Sablo_Initialize() != 0) return 1;
    device_ctx* ctx = nullptr;
    int rc = Sablo_Device_New(args["--udid"].c_str(), secret, "{\"name\":\"sandbox printer\"}",
                              command, identity, nullptr, &ctx);
    if (rc == 0) rc = Sablo_Device_Login(ctx, loginState);
    std::cout << "sandbox device: login " << (rc == 0 ? "accepted" : "failed ") << (rc == 0 ? "" : std::to_string(rc))
              << std::endl;
    if (rc == 0 && args.count("--pin")) {
        rc = Sablo_Device_Bind(ctx, args["--pin"].c_str(), gKeys["admin"].c_str(), 10000, nullptr);
        std::cout << "sandbox device: bind " << (rc == 0 ? "confirmed" : "failed " + std::to_string(rc)) << std::endl;
    }
    std::signal(SIGINT, [](int) { gStop = 1; });
    std::signal(SIGTERM, [](int) { gStop = 1; });
    const long seconds = args.count("--seconds") ? std::stol(args["--seconds"]) : -1;
    for (long waited = 0; rc == 0 && !gStop && (seconds < 0 || waited < seconds * 10); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ctx) Sablo_Device_Delete(ctx);
    Sablo_DeInitialize();
    return rc == 0 ? 0 : 1;
}
