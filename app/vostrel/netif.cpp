/*
 * Derives the serial number from the network interfaces. listSystemInterfaces merges the
 * getifaddrs entries (one per address family) into one record per interface name. getMACAddress
 * takes the first usable record from any lister, and GenerateMACBasedHash strips its colons and
 * prefixes "0000".
 */
#include "vostrel/netif.h"

#include "common/log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace vostrel {

common::Result<std::vector<NetInterface>> listSystemInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return common::Error::format("failed to get interfaces: {}", std::strerror(errno));
    std::map<std::string, NetInterface> byName;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // operator[] creates or reuses the record, so flags and index are rewritten on each entry
        // of the name; the AF_PACKET entry supplies the MAC, and each AF_INET entry adds one
        // address.
        NetInterface& i = byName[a->ifa_name];
        i.name = a->ifa_name;
        i.index = static_cast<int>(if_nametoindex(a->ifa_name));
        i.up = a->ifa_flags & IFF_UP;
        i.loopback = a->ifa_flags & IFF_LOOPBACK;
        // An entry without an address still creates the record with its flags.
        if (!a->ifa_addr) continue;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
            i.hardwareAddress.assign(reinterpret_cast<const char*>(ll->sll_addr), ll->sll_halen);
        } else if (a->ifa_addr->sa_family == AF_INET) {
            char buf[INET_ADDRSTRLEN];
            auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
            i.ipv4.emplace_back(buf);
        }
    }
    freeifaddrs(list);
    std::vector<NetInterface> out;
    for (auto& [_, i] : byName) out.push_back(std::move(i));
    // Sorted by kernel index, so "first" in getMACAddress means the lowest index; if_nametoindex
    // gives 0 on failure.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.index < b.index; });
    return out;
}

common::Result<std::string> getMACAddress(const InterfaceLister& lister) {
    auto list = lister();
    if (!list) return list.error();
    for (const auto& i : *list) {
        if (!i.up || i.loopback || i.hardwareAddress.empty()) continue;
        std::string text;
        for (unsigned char b : i.hardwareAddress) {
            if (!text.empty()) text += ':';
            // Each raw byte becomes two lower-case digits: 0x0A, 0x1B gives "0a:1b".
            text += fmt::format("{:02x}", b);
        }
        return text;
    }
    return common::Error("no valid MAC address found");
}

common::Result<std::string> GenerateMACBasedHash(const InterfaceLister& lister) {
    auto mac = getMACAddress(lister);
    if (!mac) return mac.error();
    common::logf("macAddress: {}", *mac);
    std::string sn = *mac;
    sn.erase(std::remove(sn.begin(), sn.end(), ':'), sn.end());
    // "0a:1b:2c:3d:4e:5f" gives "00000a1b2c3d4e5f".
    sn = "0000" + sn;
    common::logf("sn: {}", sn);
    return sn;
}

} // namespace vostrel
