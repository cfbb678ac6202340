// The HTTPS settings and nginx's site rendered from them. The site template, supplied
// with the system, names its settings by placeholders in the form ${NAME} (the bare
// $NAME form is read too):
//
//   TLSPORT                the HTTPS port in decimal
//   TLS_CERT_PATH          the certificate directory joined with the certificate's name
//   TLS_KEY_PATH           the same directory joined with the key's name
//   TLSIPV6CONFIGURATION   "listen [::]:<port> ipv6only=on sndbuf=128k;" with IPv6 on,
//                          else nothing: the HTTPS port's IPv6 listener, in front of the
//                          site (the send buffer bounds what nginx holds for one client,
//                          as on the IPv4 listener)
//
// Every other name is written back as ${name}, so nginx's own variables survive where
// nginx reads a value; directives that take a bare variable name (set, map,
// auth_request_set, if) therefore belong in files that are not rendered.
//
//   std::string site = RenderSite(tmpl, config, "/var/lib/orvel-edge/security/certificate");
//
// Pure functions and plain records; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::httpserver {

// What nginx listens with. JSON: {"ipv6Enable", "httpsPort"}.
struct BasicSetting {
  bool IPv6Enable = false;
  int64_t TLSPort = 0;
  bool operator==(const BasicSetting&) const = default;
};

// The key pair in use, by file name within the certificate directory. The contents
// only travel with a pair being installed; they are never written to JSON or a log.
struct CertKeySetting {
  std::string CertContent;
  std::string KeyContent;
  std::string CertFileName;
  std::string KeyFileName;
  bool operator==(const CertKeySetting&) const = default;
};

// Both side by side; JSON: {"ipv6Enable", "httpsPort", "certFileName", "keyFileName"}.
struct Configuration : BasicSetting, CertKeySetting {
  bool operator==(const Configuration&) const = default;
};

nlohmann::ordered_json ToJson(const BasicSetting& s);
nlohmann::ordered_json ToJson(const Configuration& c);
// "httpServerConfig.json": compact {"ipv6Enable", "httpsPort"}; members of the wrong type
// fail the read, absent ones stay as in `defaults`.
[[nodiscard]] Result<BasicSetting> ParseBasicSetting(std::string_view text, const BasicSetting& defaults);

// The expansion of `$NAME` and `${NAME}` in `text` by `mapping`, read as a shell reads
// them: a name is letters, digits and "_", or one of the characters *#$@!?- or a digit;
// "${}" and an unclosed "${" are dropped; a "$" that no name follows stays.
std::string Expand(std::string_view text, const std::function<std::string(std::string_view)>& mapping);

// The site for `config` from `tmpl`; `cert_dir` is the certificate directory as nginx
// reaches it.
std::string RenderSite(std::string_view tmpl, const Configuration& config, std::string_view cert_dir);

}  // namespace orvel::edge::httpserver
