#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernpaste::relayd::http {

// An address block; IPv4 blocks match IPv4 and IPv4-mapped IPv6 addresses.
struct Cidr {
    std::array<unsigned char, 16> bytes{};
    unsigned prefix = 128;

    static std::optional<Cidr> parse(std::string_view text);
    bool contains(const boost::asio::ip::address& address) const;
};

// The key limits count a client by: an IPv4 address, or the /64 of an IPv6 one (one host
// usually holds a whole /64).
std::string clientKey(const boost::asio::ip::address& address);

// The keys a client's unknown-room lookups are charged to: its own key, and for an IPv6 /64
// also the /56 and /48 around it, so a network's many /64s share one allowance.
std::vector<std::string> missKeys(const std::string& clientKey);

// The client behind a chain of proxies: the peer itself unless it is trusted; then the
// rightmost X-Forwarded-For hop that is not trusted (a hop a trusted proxy added is as good
// as the proxy's word, anything left of the first untrusted hop is the client's own claim).
boost::asio::ip::address forwardedClient(const boost::asio::ip::address& peer,
                                         std::string_view forwardedFor,
                                         const std::vector<Cidr>& trusted);

} // namespace fernpaste::relayd::http
