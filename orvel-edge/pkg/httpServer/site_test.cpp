// The site's placeholders, the settings file and the interface manager's port list.
#include "orvel-edge/pkg/httpServer/site.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel-edge/pkg/httpServer/ethernet.h"

namespace orvel::edge::httpserver {
namespace {

using ::testing::ElementsAre;

TEST(SiteTemplateTest, ShellExpansionCases) {
  // The mapping puts angle brackets around each name, so the expected text shows which characters
  // were taken as a name and which were copied.
  auto upper = [](std::string_view name) { return "<" + std::string(name) + ">"; };
  struct Case {
    std::string in, out;
  } cases[] = {
      {"${A} $B_1x", "<A> <B_1x>"},
      {"a$", "a$"},                  // nothing follows
      {"$ {", "$ {"},                // no name follows
      {"^/x$ {", "^/x$ {"},          // a regular expression's anchor
      {"${}x", "x"},                 // bad syntax is dropped
      {"${open", "open"},            // so is an unclosed brace's "${"
      {"$1$$ ${@}", "<1><$> <@>"},   // the shell's special names
      {"$$$", "<$>$"},
      {"no dollars", "no dollars"},
  };
  // The input is printed with a mismatch to tell the rows apart, and EXPECT lets the remaining
  // rows run.
  for (const Case& c : cases) EXPECT_EQ(Expand(c.in, upper), c.out) << c.in;
}

TEST(SiteTemplateTest, PlaceholdersAndNginxVariables) {
  Configuration c;
  c.TLSPort = 8443;
  c.CertFileName = "orvel_edge_https_default.crt";
  c.KeyFileName = "orvel_edge_https_default.key";
  // Placeholders and nginx variables each appear in both the braced and the bare form.
  const std::string tmpl =
      "listen ${TLSPORT} ssl; $TLSIPV6CONFIGURATION\n"
      "ssl_certificate ${TLS_CERT_PATH}; ssl_certificate_key $TLS_KEY_PATH;\n"
      "proxy_set_header X-Host $host; proxy_set_header X-Real-IP ${remote_addr};\n";
  // IPv6 is off by default, so its placeholder leaves nothing and the blank before it remains. The
  // bare $host comes back with braces, which nginx reads as the same variable.
  EXPECT_EQ(RenderSite(tmpl, c, "/d"),
            "listen 8443 ssl; \n"
            "ssl_certificate /d/orvel_edge_https_default.crt; ssl_certificate_key /d/orvel_edge_https_default.key;\n"
            "proxy_set_header X-Host ${host}; proxy_set_header X-Real-IP ${remote_addr};\n");
  c.IPv6Enable = true;
  EXPECT_EQ(RenderSite("${TLSIPV6CONFIGURATION}", c, "/d"), "listen [::]:8443 ipv6only=on sndbuf=128k;");
}

TEST(SettingsFileTest, JsonFormsAndRefusals) {
  Configuration c;
  c.IPv6Enable = true;
  c.TLSPort = 443;
  c.CertFileName = "a.crt";
  c.KeyFileName = "a.key";
  // Set so that the exact dump below would differ if the key's content reached the JSON.
  c.KeyContent = "secret";
  EXPECT_EQ(ToJson(c).dump(), R"({"ipv6Enable":true,"httpsPort":443,"certFileName":"a.crt","keyFileName":"a.key"})");
  // The cast selects the two-member overload; passing c itself would select the one for
  // Configuration.
  EXPECT_EQ(ToJson(static_cast<const BasicSetting&>(c)).dump(), R"({"ipv6Enable":true,"httpsPort":443})");

  const BasicSetting defaults{.IPv6Enable = false, .TLSPort = 443};
  EXPECT_EQ(*ParseBasicSetting(R"({"ipv6Enable":true,"httpsPort":8443})", defaults),
            (BasicSetting{.IPv6Enable = true, .TLSPort = 8443}));
  // The absent ipv6Enable keeps its default and the unknown member "other" is ignored.
  EXPECT_EQ(*ParseBasicSetting(R"({"httpsPort":9443,"other":1})", defaults),
            (BasicSetting{.IPv6Enable = false, .TLSPort = 9443}));
  EXPECT_FALSE(ParseBasicSetting("{", defaults));
  // Valid JSON of the wrong type is refused with a message of its own, unlike the broken text
  // above.
  EXPECT_EQ(ParseBasicSetting("[1]", defaults).error().message(), "json: cannot read an array into an object");
  // A number in quotes is not converted; the error names the record and the field.
  auto wrong = ParseBasicSetting(R"({"httpsPort":"443"})", defaults);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "json: cannot read a text into field BasicSetting.httpsPort (a whole number)");
}

TEST(EthernetNamesTest, InterfaceManagerOutput) {
  // In the list form an entry without a deviceName still yields an element, an empty one.
  EXPECT_THAT(ParseInterfaceManagerEthernet(R"([{"name":"LAN1","deviceName":"eth0"},{"name":"LAN2"}])"),
              ElementsAre("eth0", ""));
  // The object form has the interface names as members and gives the same kind of list.
  EXPECT_THAT(ParseInterfaceManagerEthernet(R"({"LAN1":{"deviceName":"eth0"},"LAN2":{"deviceName":"eth1"}})"),
              ElementsAre("eth0", "eth1"));
  // Output that is not JSON gives an empty list, just as an empty JSON list does.
  EXPECT_THAT(ParseInterfaceManagerEthernet("usage: ov-interface-mgmt ..."), ElementsAre());
  EXPECT_THAT(ParseInterfaceManagerEthernet("[]"), ElementsAre());
}

}  // namespace
}  // namespace orvel::edge::httpserver
