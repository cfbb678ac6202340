// Address checks: whether a text is an IP address (and of which family) or a domain
// name. The network components plug the four `Is...` checks into their record
// validators under the tags "ipv4_or_empty", "ipv6_or_empty", "ipv4_or_domain" and
// "ipv6_or_domain" (see RegisterAddressRules in record.h).
//
//   validation::IsIPv4OrEmpty("192.168.1.1");       // true
//   validation::IsIPv4OrEmpty("::ffff:10.0.0.1");   // true: an IPv4-mapped address
//   validation::IsIPv6OrDomain("ntp.example.org");  // true
//   auto ip = validation::ParseIP("fe80::1");       // 16 bytes, not IPv4
//
// An IP address is the standard textual form: dotted decimal IPv4 with four parts of 0
// to 255 and no leading zeros, or IPv6 in any of its forms (compressed "::", embedded
// dotted IPv4); a zone suffix ("%eth0") is refused. Pure functions on their argument,
// safe from any thread; any bytes may be given (NUL, line breaks, invalid UTF-8).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvel::edge::validation {

// A parsed IP address, always in its 16-byte form (an IPv4 address as ::ffff:a.b.c.d).
struct IPAddress {
  std::array<uint8_t, 16> bytes{};

  // The address has an IPv4 form: it is an IPv4 address or an IPv4-mapped IPv6 address.
  bool IsIPv4() const;
};

// The address that `text` spells, or nothing.
std::optional<IPAddress> ParseIP(std::string_view text);

// `text` is an IPv4 address in dotted decimal form (no IPv6 notation).
bool IsDottedIPv4(std::string_view text);

// One or more labels of letters, digits and hyphens, each followed by a dot, then a
// final label of at least two letters.
bool IsDomain(std::string_view text);

// Empty, or an IP address that counts as IPv4.
bool IsIPv4OrEmpty(std::string_view text);
// Empty, or an IP address that does not count as IPv4.
bool IsIPv6OrEmpty(std::string_view text);
// Empty, a domain name, or an IP address that counts as IPv4.
bool IsIPv4OrDomain(std::string_view text);
// Empty, a domain name, or an IP address that does not count as IPv4.
bool IsIPv6OrDomain(std::string_view text);

}  // namespace orvel::edge::validation
