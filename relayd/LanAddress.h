#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fernpaste::relayd {

struct InterfaceAddress {
    std::string interface;
    std::string ipv4; // dotted quad
    bool up = false;
    bool loopback = false;
};

// The address phones on the same home network reach this machine at: an IPv4 address of an
// interface that is up, not loopback, preferring the private ranges (192.168/16, then
// 10/8, then 172.16/12) over any other, and skipping link-local and container bridges.
std::optional<std::string> chooseLanAddress(const std::vector<InterfaceAddress>& addresses);

// The machine's interface addresses (getifaddrs).
std::vector<InterfaceAddress> interfaceAddresses();

} // namespace fernpaste::relayd
