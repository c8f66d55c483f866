// A terminal's address as the browser's URL rules read it. A refusal is one of the three fixed
// sentences; an accepted address is a private-network host in its canonical form, its base URL is
// built from that host and port alone, and reading the base URL again gives the same address.
//
// Input: the address text, as the page sends it in a terminal's setup.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "readers/terminal_address.hpp"

namespace {

using bv::fuzz::check;
namespace sentence = bv::readers::terminal_sentence;

bool is_known_sentence(const std::string& text) {
    return text == sentence::kEnterAddress || text == sentence::kAddressForm ||
           text == sentence::kPrivateAddress;
}

// Dotted decimal with four parts of 0 to 255, in 10/8, 172.16/12 or 192.168/16.
bool is_private_ipv4(std::string_view host) {
    std::uint32_t parts[4] = {};
    int count = 0;
    std::size_t digits = 0;
    for (char c : host) {
        if (c == '.') {
            if (digits == 0 || ++count > 3)
                return false;
            digits = 0;
            continue;
        }
        if (c < '0' || c > '9' || (digits == 1 && parts[count] == 0) || ++digits > 3)
            return false;
        parts[count] = parts[count] * 10 + static_cast<std::uint32_t>(c - '0');
        if (parts[count] > 255)
            return false;
    }
    if (count != 3 || digits == 0)
        return false;
    return parts[0] == 10 || (parts[0] == 172 && (parts[1] & 0xF0) == 16) ||
           (parts[0] == 192 && parts[1] == 168);
}

// Bracketed, lower-case hexadecimal and colons, its first group in fc00::/7.
bool is_private_ipv6(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']')
        return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    for (char c : inner) {
        if (!(c == ':' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.'))
            return false;
    }
    const std::string_view first = inner.substr(0, inner.find(':'));
    if (first.size() != 4)
        return false;
    return first[0] == 'f' && (first[1] == 'c' || first[1] == 'd');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto address = bv::readers::validate_terminal_address(bv::fuzz::as_text(data, size));
    if (!address) {
        check(is_known_sentence(address.error()), "a refusal is one of the fixed sentences");
        return 0;
    }
    check(address->port != 0, "an accepted address has a port");
    check(is_private_ipv4(address->host) || is_private_ipv6(address->host),
          "an accepted host is a canonical private-network address");
    std::string expected = "https://" + address->host;
    if (address->port != 443)
        expected += ":" + std::to_string(address->port);
    expected += "/";
    check(address->base_url == expected, "the base URL is built from the host and port alone");

    const auto again = bv::readers::validate_terminal_address(address->base_url);
    check(again.has_value(), "the base URL is accepted again");
    check(again->host == address->host && again->port == address->port &&
              again->base_url == address->base_url,
          "the base URL reads back as the same address");
    return 0;
}
