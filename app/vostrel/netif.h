// The device's network interfaces: the serial number comes from the first usable MAC address.
#pragma once

#include "common/error.h"

#include <functional>
#include <string>
#include <vector>

namespace vostrel {

struct NetInterface {
    std::string name;
    int index = 0;
    bool up = false;
    bool loopback = false;
    std::string hardwareAddress;       // raw bytes, empty when the interface has none
    std::vector<std::string> ipv4;     // dotted addresses
};

// Lists the interfaces in index order; the system lister or one injected by tests.
using InterfaceLister = std::function<common::Result<std::vector<NetInterface>>()>;

common::Result<std::vector<NetInterface>> listSystemInterfaces();

// The first interface that is up, not a loopback and has a hardware address, written as
// lower-case hexadecimal bytes joined by ":".
common::Result<std::string> getMACAddress(const InterfaceLister& lister);

// "0000" followed by the MAC address without ":" (no hash is computed).
common::Result<std::string> GenerateMACBasedHash(const InterfaceLister& lister);

} // namespace vostrel
