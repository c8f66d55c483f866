// A terminal's address, read as a browser's URL parser reads it (its own IPv4, IPv6 and path
// reading), so that the address the program connects to is the one a browser would show for the
// same text.
//
// Promises:
// - Accepted: https only, no credentials, query or fragment, no path but "/" once dot segments
//   are read, a port other than 0, and a host that is a fixed private-network IP address: IPv4 in
//   10/8, 172.16/12 or 192.168/16 (by the browser's number rules: hexadecimal, octal, fewer than
//   four parts), or IPv6 in fc00::/7.
// - The answer holds the canonical text of the host (an IPv6 host in brackets, lower case and
//   compressed as a browser writes it) and the port; every request URL is built from it, never
//   from the text given.
// - Every refusal is one of three fixed sentences.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace bv::readers {

namespace terminal_sentence {
inline constexpr std::string_view kEnterAddress = "Enter the terminal's HTTPS IP address.";
inline constexpr std::string_view kAddressForm =
    "Use the terminal's HTTPS IP address, without a path or credentials.";
inline constexpr std::string_view kPrivateAddress =
    "Use a fixed private-network IP address for this terminal.";
}  // namespace terminal_sentence

// A terminal address as the URL parser reads it: the canonical host text (an IPv6 host in
// brackets) and the port; `base_url` is "https://<host>[:<port>]/".
struct TerminalAddress {
    std::string host;
    std::uint16_t port = 443;
    std::string base_url;
};

std::expected<TerminalAddress, std::string> validate_terminal_address(std::string_view text);

}  // namespace bv::readers
