/*
 * Works out which client a request counts against. forwardedClient picks the address with the help
 * of the trusted blocks, clientKey turns it into the text that limits go by, and missKeys widens
 * that text for IPv6. Blocks and addresses are compared as 16 IPv6 bytes, so one comparison serves
 * both families.
 */
#include "relayd/http/ClientAddress.h"

#include "relayd/http/HttpText.h"

#include <algorithm>
#include <charconv>

namespace fernpaste::relayd::http {

namespace asio = boost::asio;

namespace {

std::array<unsigned char, 16> asV6Bytes(const asio::ip::address& address) {
    if (address.is_v4()) {
        return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    }
    return address.to_v6().to_bytes();
}

} // namespace

std::optional<Cidr> Cidr::parse(std::string_view text) {
    const std::size_t slash = text.find('/');
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
    if (ec) {
        return std::nullopt;
    }
    Cidr cidr;
    cidr.bytes = asV6Bytes(address);
    const unsigned width = address.is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        // The number must use up the whole text, so "8x", an empty prefix and one wider than the
        // address are all refused.
        const auto [ptr, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (error != std::errc{} || ptr != digits.data() + digits.size() || digits.empty() ||
            prefix > width) {
            return std::nullopt;
        }
    }
    cidr.prefix = prefix + (address.is_v4() ? 96 : 0);
    return cidr;
}

bool Cidr::contains(const asio::ip::address& address) const {
    const auto other = asV6Bytes(address);
    unsigned left = prefix;
    for (std::size_t i = 0; i < 16 && left > 0; ++i) {
        const unsigned bits = std::min(left, 8U);
        // For a prefix of 20, two bytes compare whole and the third with mask 0xF0; a prefix of 0
        // skips the loop and matches every address.
        const auto mask = static_cast<unsigned char>(0xFFU << (8U - bits));
        if ((bytes[i] & mask) != (other[i] & mask)) {
            return false;
        }
        left -= bits;
    }
    return true;
}

std::string clientKey(const asio::ip::address& address) {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        // Mapped addresses begin with eight zero bytes, so without this step every IPv4 client
        // seen that way would share the key ::/64.
        if (v6.is_v4_mapped()) {
            return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
        }
        auto bytes = v6.to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return asio::ip::address_v6(bytes).to_string() + "/64";
    }
    return address.to_string();
}

std::vector<std::string> missKeys(const std::string& clientKey) {
    std::vector<std::string> keys{clientKey};
    if (!clientKey.ends_with("/64")) {
        return keys;
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v6(clientKey.substr(0, clientKey.size() - 3), ec);
    if (ec) {
        return keys;
    }
    // 2001:db8:1:2ff::/64 also gives 2001:db8:1:200::/56 and 2001:db8:1::/48.
    for (const std::size_t prefixBytes : {std::size_t{7}, std::size_t{6}}) {
        auto bytes = address.to_bytes();
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(prefixBytes), bytes.end(), 0);
        keys.push_back(asio::ip::address_v6(bytes).to_string() + "/" +
                       std::to_string(prefixBytes * 8));
    }
    return keys;
}

asio::ip::address forwardedClient(const asio::ip::address& peer, std::string_view forwardedFor,
                                  const std::vector<Cidr>& trusted) {
    auto isTrusted = [&](const asio::ip::address& a) {
        return std::any_of(trusted.begin(), trusted.end(),
                           [&](const Cidr& c) { return c.contains(a); });
    };
    asio::ip::address client = peer;
    while (isTrusted(client) && !forwardedFor.empty()) {
        const std::size_t comma = forwardedFor.rfind(',');
        const std::string_view hop =
            trim(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
        forwardedFor =
            comma == std::string_view::npos ? std::string_view{} : forwardedFor.substr(0, comma);
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(std::string(hop), ec);
        if (ec) {
            break; // garbage: the last hop we could read stands
        }
        client = address;
    }
    return client;
}

} // namespace fernpaste::relayd::http
