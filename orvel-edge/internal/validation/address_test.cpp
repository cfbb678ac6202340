/*
 * Holds the address checks to a table of texts with the expected answer of all four rules, then to
 * very long texts, and compares the parsed bytes with those of inet_pton. The rules share one
 * parser, so a change to it can shift several columns at once. The table covers acceptance and
 * family, while the comparison covers the bytes themselves, which the table can't see.
 */
#include "orvel-edge/internal/validation/address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::edge::validation {
namespace {

using namespace std::string_literals;

// One text and what each of the four rules answers. A true in an "empty" column implies a true in
// the "domain" column of the same family, since those rules accept a superset.
struct AddressCase {
  std::string text;
  bool v4_or_empty, v6_or_empty, v4_or_domain, v6_or_domain;
};

TEST(AddressTest, AddressRules) {
  const std::vector<AddressCase> cases = {
      // text                                v4/empty v6/empty v4/dom v6/dom
      {"", true, true, true, true},
      {"192.168.1.1", true, false, true, false},
      {"0.0.0.0", true, false, true, false},
      {"255.255.255.255", true, false, true, false},
      {"::ffff:10.0.0.1", true, false, true, false},  // IPv4-mapped
      {"::FFFF:a00:1", true, false, true, false},     // mapped, hex form
      {"0:0:0:0:0:ffff:1.2.3.4", true, false, true, false},
      {"::", false, true, false, true},
      {"::1", false, true, false, true},
      {"2001:db8::8a2e:370:7334", false, true, false, true},
      {"fe80::1", false, true, false, true},
      {"::1.2.3.4", false, true, false, true},  // compatible, not mapped
      {"1:2:3:4:5:6:7:8", false, true, false, true},
      {"1:2:3:4:5:6:7::", false, true, false, true},
      {"1:2:3:4:5:6:1.2.3.4", false, true, false, true},
      {"fe80::1%eth0", false, false, false, false},  // zone suffix
      {"1.2.3", false, false, false, false},
      {"1.2.3.4.5", false, false, false, false},
      {"256.1.1.1", false, false, false, false},
      {"01.2.3.4", false, false, false, false},  // leading zero
      {"1.2.3.04", false, false, false, false},
      {"1..2.3", false, false, false, false},
      {" 1.2.3.4", false, false, false, false},
      {"1.2.3.4 ", false, false, false, false},
      {"1.2.3.4\n", false, false, false, false},
      {"1.2.3.4/24", false, false, false, false},
      {"1:2:3:4:5:6:7:8:9", false, false, false, false},
      {"1:2:3:4:5:6:7:8::", false, false, false, false},  // "::" standing for nothing
      {"1::2::3", false, false, false, false},
      {":1::", false, false, false, false},
      {"12345::", false, false, false, false},
      {"::ffff:1.2.3.04", false, false, false, false},
      {"1:2:3:4:5:6:7:1.2.3.4", false, false, false, false},
      {"::1.2.3.4:5", false, false, false, false},
      {"example.com", false, false, true, true},
      {"ntp1.example-site.org", false, false, true, true},
      {"a.bc", false, false, true, true},
      {"a.b", false, false, false, false},          // last label of one letter
      {"example.c0m", false, false, false, false},  // digit in the last label
      {"localhost", false, false, false, false},    // one label
      {"example.com.", false, false, false, false},
      {"exa mple.com", false, false, false, false},
      {"example..com", false, false, false, false},
      {"ex_ample.com", false, false, false, false},
      {"bücher.de", false, false, false, false},
      {"example.com\0.evil"s, false, false, false, false},
      {"1.2.3.4\0"s, false, false, false, false},
      {"\xff\xfe", false, false, false, false},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(IsIPv4OrEmpty(c.text), c.v4_or_empty);
    EXPECT_EQ(IsIPv6OrEmpty(c.text), c.v6_or_empty);
    EXPECT_EQ(IsIPv4OrDomain(c.text), c.v4_or_domain);
    EXPECT_EQ(IsIPv6OrDomain(c.text), c.v6_or_domain);
  }
}

// Long input has to give the right answer without exhausting the stack or running for long.
TEST(AddressTest, LongTexts) {
  std::string labels;
  for (int i = 0; i < 100000; ++i) labels += "a.";
  EXPECT_TRUE(IsDomain(labels + "com"));
  EXPECT_FALSE(IsDomain(labels + "c"));
  // No "." or ":" ever appears, so ParseIP reaches the end without having chosen a family.
  EXPECT_FALSE(IsIPv4OrEmpty(std::string(1 << 20, '1')));
  // The first two colons are taken as "::"; the third starts a group without digits.
  EXPECT_FALSE(IsIPv6OrEmpty(std::string(1 << 20, ':')));
  // The second group is refused at its fifth digit, although its value would still be zero.
  EXPECT_FALSE(IsIPv6OrEmpty("1:" + std::string(1 << 20, '0')));
}

// Our parser agrees with the C library's on the bytes it produces.
TEST(AddressTest, ParseIPMatchesInetPton) {
  const std::vector<std::string> texts = {
      "1.2.3.4", "10.0.0.255", "::", "::1", "1::", "2001:db8::1", "2001:DB8:0:0:0:0:0:1",
      "::ffff:192.0.2.1", "64:ff9b::192.0.2.33", "1:2:3:4:5:6:7:8", "0001:02:003:4::",
      "1::2:3:4:5:6:7", "::2:3:4:5:6:7:8", "1:2:3:4:5:6::8",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    auto ip = ParseIP(t);
    ASSERT_TRUE(ip.has_value());
    uint8_t want[16] = {};
    if (t.find(':') == std::string::npos) {
      // inet_pton gives only 4 bytes for IPv4, so the mapped prefix is set by hand; ParseIP
      // returns the 16-byte form for both families.
      want[10] = want[11] = 0xff;
      ASSERT_EQ(inet_pton(AF_INET, t.c_str(), want + 12), 1);
      EXPECT_TRUE(ip->IsIPv4());
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, t.c_str(), want), 1);
    }
    EXPECT_EQ(std::memcmp(ip->bytes.data(), want, 16), 0);
  }
}

TEST(AddressTest, DottedIPv4) {
  EXPECT_TRUE(IsDottedIPv4("192.168.0.1"));
  // Counts as IPv4 for IsIPv4OrEmpty, but this check takes no colon.
  EXPECT_FALSE(IsDottedIPv4("::ffff:192.168.0.1"));
  EXPECT_FALSE(IsDottedIPv4(""));
  EXPECT_FALSE(IsDottedIPv4("192.168.0"));
  // Four full parts are not enough: a dot at the very end is refused as an empty part.
  EXPECT_FALSE(IsDottedIPv4("192.168.0.1."));
  EXPECT_FALSE(IsDottedIPv4(".192.168.0.1"));
}

}  // namespace
}  // namespace orvel::edge::validation
