// The device's host name and its automatic naming. Automatic naming is the platform's
// unit "orvel-hostname.service", which the back-end only enables, starts, stops and
// disables; a name is set with hostnamectl, and the loopback lines of "/etc/hosts" follow
// it. Nothing is kept: every call asks the kernel and systemd anew.
//
//   hostname::KRT3Provider p;
//   auto info = p.GetInfo();                          // {"name": ..., "autoSync": ...}
//   Status st = p.SetInfo({.name = "edge-01", .autoSync = false});
//
// Providers hold no state; any number of them may be used from any threads at once (two
// concurrent renames each rewrite "/etc/hosts" whole; the later one wins).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::hostname {

struct Info {
  // Answers: the kernel's host name. Requests: the new name; empty means no change.
  std::string name;
  // Answers: always present, true when automatic naming is enabled. Requests: absent
  // (or null) means no change.
  std::optional<bool> autoSync;

  // {"name", "autoSync"}; an absent autoSync is null.
  nlohmann::ordered_json ToJson() const;
  // From a JSON object (null reads as an empty request); members are matched by name in
  // any case, and one of the wrong type fails the whole read ("json: cannot read a
  // number into field Info.name (a text)").
  [[nodiscard]] static Result<Info> FromJson(const nlohmann::json& v);
};

// A host name as RFC 1123 has it: labels of letters, digits and inner hyphens, 1 to 63
// characters each, joined by single dots, 1 to 64 characters in all. Nothing else may
// reach hostnamectl or "/etc/hosts".
bool IsValidHostname(std::string_view name);

class Provider {
 public:
  virtual ~Provider() = default;
  [[nodiscard]] virtual Result<Info> GetInfo() const = 0;
  // Switches automatic naming when the request says so, then sets the name when one is
  // given; the first failure ends the call.
  [[nodiscard]] virtual Status SetInfo(const Info& info) const = 0;
};

}  // namespace orvel::edge::osi::hostname
