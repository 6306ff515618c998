// Host of the bridge-query service for a realm: per-realm setting, general setting, environment,
// then the region's template.
#include "yotra_https.h"
#include "yotra_platform.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Guards g_realmHosts, g_anyHost and g_region; hostFor reads all three under it.
std::mutex g_lock;
std::map<std::string, std::string> g_realmHosts;
std::string g_anyHost;
// Index into kRegionTemplate; YOTRA_SDK_Set_Region only ever stores 0 or 1.
int g_region = 0;

// Built-in defaults; a deployment points these at its service with YOTRA_GATEWAY_HOST or the
// setting calls.
const char* const kRegionTemplate[2] = {"%s.gateway.yotra-sdk.example.com",
                                        "%s.gateway-cn.yotra-sdk.example.com"};

std::string lower(const char* text) {
    std::string s(text);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Precedence is per-realm setting, then general setting, then YOTRA_GATEWAY_HOST, then the region
// template. Per-realm lookup matches the realm exactly as given, while the template uses it
// lowercased, e.g. "AB12C" in region 0 gives "ab12c.gateway.yotra-sdk.example.com".
std::string hostFor(const std::string& realm) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_realmHosts.find(realm);
    if (it != g_realmHosts.end()) return it->second;
    if (!g_anyHost.empty()) return g_anyHost;
    const char* env = std::getenv("YOTRA_GATEWAY_HOST");
    if (env && env[0]) return env;
    // snprintf truncates anything longer than 127 characters.
    char buf[128];
    std::snprintf(buf, sizeof buf, kRegionTemplate[g_region], lower(realm.c_str()).c_str());
    return buf;
}

}  // namespace

extern "C" {

int GetSabloGatewayDomainName(char** host, const char* realm) {
    // The realm must be exactly five ASCII letters or digits.
    if (!host || !realm || std::strlen(realm) != 5) return YOTRA_ER_INVALID_ARG;
    for (const char* p = realm; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p))) return YOTRA_ER_INVALID_ARG;
    // Building the host string may throw bad_alloc; a null host then reports MEM_INSUFFICIENT.
    try {
        *host = yotra_platform_strdup(hostFor(realm).c_str());
    } catch (...) {
        *host = nullptr;
    }
    return *host ? 0 : YOTRA_ER_MEM_INSUFFICIENT;
}

int YOTRA_SDK_Set_Gateway_Host(const char* realm, const char* host) {
    std::lock_guard<std::mutex> g(g_lock);
    try {
        // A null realm sets the general host; an empty or null host clears it, so lookups fall
        // through to the environment.
        if (!realm) {
            g_anyHost = host ? host : "";
        } else if (host) {
            g_realmHosts[realm] = host;
        } else {
            // A null host for a realm removes its setting.
            g_realmHosts.erase(realm);
        }
    } catch (...) {
        return YOTRA_ER_MEM_INSUFFICIENT;
    }
    return 0;
}

int YOTRA_SDK_Set_Region(int region) {
    if (region != 0 && region != 1) return YOTRA_ER_INVALID_ARG;
    std::lock_guard<std::mutex> g(g_lock);
    g_region = region;
    return 0;
}

}  // extern "C"
