// The system's password-quality settings, read through libpwquality: the minimum
// length, the credits of the four character classes, the minimum number of classes and
// whether the dictionary is consulted.
//
//   auto s = pwquality::ReadSettings();   // the library's default configuration file
//   if (!s) return Fail(Wrap(s.error(), "failed to get pwquality config: {}", s.error()));
//
// Each call reads the configuration anew; safe from any thread.
#pragma once

#include <string>

#include "common/error.h"

namespace orvel::edge::pwpolicy::pwquality {

struct Settings {
  int minlen = 0;
  int dcredit = 0;  // a negative credit is a minimum count of that class
  int ucredit = 0;
  int lcredit = 0;
  int ocredit = 0;
  int minclass = 0;
  int dictcheck = 0;
};

// The settings after the library's defaults and `config_file` (empty: the library's
// default file, "/etc/security/pwquality.conf" with its ".d" directory). Errors:
// "failed to initialize pwquality settings", "failed to read pwquality config: <the
// library's text>", "failed to get <name> value".
[[nodiscard]] Result<Settings> ReadSettings(const std::string& config_file = "");

}  // namespace orvel::edge::pwpolicy::pwquality
