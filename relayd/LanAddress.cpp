/*
 * Finds the IPv4 address to give to phones. interfaceAddresses copies the system's list into plain
 * values, and chooseLanAddress puts each one through rank, which splits the text with octets, and
 * keeps the lowest rank. The choice works on the list it is handed and asks the system nothing
 * itself.
 */
#include "relayd/LanAddress.h"

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <string_view>

namespace fernpaste::relayd {

namespace {

std::optional<std::array<unsigned, 4>> octets(const std::string& ipv4) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, ipv4.c_str(), &parsed) != 1) {
        return std::nullopt;
    }
    const std::uint32_t host = ntohl(parsed.s_addr);
    return std::array<unsigned, 4>{host >> 24U, (host >> 16U) & 0xFFU, (host >> 8U) & 0xFFU,
                                   host & 0xFFU};
}

// Lower is better; nothing for addresses a phone cannot be sent to.
std::optional<int> rank(const InterfaceAddress& address) {
    if (!address.up || address.loopback) {
        return std::nullopt;
    }
    // Bridges of containers and virtual machines are not the home network.
    for (const std::string_view prefix : {"docker", "br-", "veth", "virbr", "lxcbr", "cni"}) {
        // Matches the start of the name, so docker0 is skipped, while br0 is kept because that
        // prefix includes the hyphen.
        if (address.interface.starts_with(prefix)) {
            return std::nullopt;
        }
    }
    const auto o = octets(address.ipv4);
    if (!o || (*o)[0] == 127 || (*o)[0] == 0 || ((*o)[0] == 169 && (*o)[1] == 254) ||
        (*o)[0] >= 224) {
        return std::nullopt;
    }
    if ((*o)[0] == 192 && (*o)[1] == 168) {
        return 0;
    }
    if ((*o)[0] == 10) {
        return 1;
    }
    // 172.16/12 runs from 172.16 to 172.31; 172.32 falls through to rank 3.
    if ((*o)[0] == 172 && (*o)[1] >= 16 && (*o)[1] < 32) {
        return 2;
    }
    return 3;
}

} // namespace

std::optional<std::string> chooseLanAddress(const std::vector<InterfaceAddress>& addresses) {
    std::optional<std::string> best;
    int bestRank = 99;
    for (const InterfaceAddress& address : addresses) {
        const auto r = rank(address);
        // Strictly lower, so among equal ranks the first in the list wins.
        if (r && *r < bestRank) {
            bestRank = *r;
            best = address.ipv4;
        }
    }
    return best;
}

std::vector<InterfaceAddress> interfaceAddresses() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return {};
    }
    // Frees the whole list on return, which is why names and addresses are copied out as strings.
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
        // getifaddrs may list an interface without an address, so the null test comes before the
        // family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        sockaddr_in address{};
        std::memcpy(&address, it->ifa_addr, sizeof address);
        std::array<char, INET_ADDRSTRLEN> text{};
        if (::inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size()) == nullptr) {
            continue;
        }
        out.push_back({it->ifa_name, text.data(), (it->ifa_flags & IFF_UP) != 0,
                       (it->ifa_flags & IFF_LOOPBACK) != 0});
    }
    return out;
}

} // namespace fernpaste::relayd
