// sablo_sandbox_device: a small device host on libSabloAPIs for the sandbox: logs in to the bridge
// that the gateway names, answers forwarded commands and, with --pin, binds.
//
//   sablo_sandbox_device --gateway HOST:PORT --ca CAFILE --udid UDID --secret SECRET
//                        [--identity ID:KEY]... [--pin PIN --admin-psk KEY] [--seconds N]
//
// Commands it answers: "getStatus" ({"state": "idle"}) and any other with 404; the library answers
// its inner commands ("getProfile", ...) itself. Runs N seconds (default: until SIGINT/SIGTERM).
#include "SabloAPIs.h"
#include "yotra_https.h"
#include "yotra_platform.h"

#include <csignal>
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
    std::vector<std::string> identities;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--identity") == 0) identities.push_back(argv[i + 1]);
        else args[argv[i]] = argv[i + 1];
    }
    for (const char* need : {"--gateway", "--ca", "--udid", "--secret"}) {
        if (!args.count(need)) {
            std::cerr << "usage: sablo_sandbox_device --gateway HOST:PORT --ca CAFILE --udid UDID --secret SECRET "
                         "[--identity ID:KEY]... [--pin PIN --admin-psk KEY] [--seconds N]\n";
            return 2;
        }
    }
    for (const auto& pair : identities) {
        auto colon = pair.find(':');
        if (colon != std::string::npos) gKeys[pair.substr(0, colon)] = pair.substr(colon + 1);
    }
    if (args.count("--admin-psk")) gKeys["admin"] = args["--admin-psk"];
    YOTRA_SDK_Set_Gateway_Host(nullptr, args["--gateway"].c_str());
    yotraCurlHttpsSetCaBundle(args["--ca"].c_str());
    if (Sablo_Initialize() != 0) return 1;
    device_ctx* ctx = nullptr;
    int rc = Sablo_Device_New(args["--udid"].c_str(), args["--secret"].c_str(), "{\"name\":\"sandbox printer\"}",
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
