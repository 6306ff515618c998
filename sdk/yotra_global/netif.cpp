// Listing the host's IPv4 interfaces.
#include "yotra_platform.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

// Fills up to max entries of infos, in the order getifaddrs lists them, with interfaces that are
// up and carry an IPv4 address, and returns how many it filled. Null infos or a max of zero or
// less gives YOTRA_ER_INVALID_ARG, and a failed getifaddrs gives YOTRA_ER_SOCKET.
extern "C" int yotra_Net_GetInterfaceInfo(yotra_net_if_info* infos, int max) {
    if (!infos || max <= 0) return YOTRA_ER_INVALID_ARG;
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return YOTRA_ER_SOCKET;
    int count = 0;
    for (struct ifaddrs* ifa = all; ifa && count < max; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !(ifa->ifa_flags & IFF_UP))
            continue;
        yotra_net_if_info& info = infos[count++];
        std::memset(&info, 0, sizeof info);
        // The memset above plus copying at most size minus one bytes keeps name NUL-terminated
        // even when a long interface name is cut.
        std::strncpy(info.name, ifa->ifa_name, sizeof info.name - 1);
        info.flags = ifa->ifa_flags;
        // Address and netmask keep the network byte order of sin_addr; netmask stays 0 when the
        // entry has none.
        info.ipv4 = reinterpret_cast<struct sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
        if (ifa->ifa_netmask)
            info.netmask = reinterpret_cast<struct sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr;
    }
    freeifaddrs(all);
    return count;
}
