// The systemd service allow-list: the few units of the device that administrators may
// start, stop, enable and disable. Which units those are is written in plain text files
// that the platform installs; systemd holds every state. Nothing is kept between calls.
//
//   service::KRTProvider p(service::kConfigPath, service::kCustomPath);
//   auto all = p.GetInfos();                        // every listed unit that exists
//   Status st = p.SetInfo({.name = "ssh", .active = false});
//
// Providers hold no state; any number of them may be used from any threads at once.
// Concurrent changes of one unit are ordered by systemd alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::service {

// Carried by the failures for a name that is not on the allow-list or names no unit
// ("service %s not found", "service %s does not exist"): the caller's fault, not the
// device's.
inline const Error ErrServiceNotFound = Error::New("service not found");

struct Info {
  // The unit name as the allow-list writes it.
  std::string name{};
  // Answers: systemd's description. Ignored in requests.
  std::string description{};
  // Answers: whether systemd reports the unit "active" / "enabled". Requests: the wanted
  // state; absent (or null) leaves it as it is.
  std::optional<bool> active{};
  std::optional<bool> enabled{};

  // {"name", "description", "active", "enabled"}; an absent state is null.
  nlohmann::ordered_json ToJson() const;
  // A request record from a JSON object (null: the empty record); members match by name
  // in any case, and one of the wrong type fails the read ("json: cannot read a text
  // into field Info.active (a true/false value)").
  [[nodiscard]] static Result<Info> FromJson(const nlohmann::json& v);
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Every listed unit that exists, in byte order of the names; never fails for an empty
  // list.
  [[nodiscard]] virtual Result<std::vector<Info>> GetInfos() const = 0;
  // One listed unit.
  [[nodiscard]] virtual Result<Info> GetInfoByName(const std::string& name) const = 0;
  // Changes a listed unit to the states the record asks for: the boot setting first,
  // then the running state; a state equal to the current one runs nothing.
  [[nodiscard]] virtual Status SetInfo(const Info& info) const = 0;
};

}  // namespace orvel::edge::osi::service
