// System failback: the saved copy of the system that the platform can fall back to.
// The back-end asks the system-management tool on every call and keeps no state.
//
//   auto info = failback::KRTProvider().GetInfo();
//   if (!info && info.error().Is(failback::ErrNoSystemFailbackFile)) { /* not enabled */ }
//
// Providers hold no state; any number of them may be used from any threads at once.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::failback {

// The tool knows no failback (its status 22); returned itself, never wrapped.
inline const Error ErrNoSystemFailbackFile = Error::New("no system failback file");

struct FailbackSize {
  int64_t value = 0;
  std::string unit;
};

struct Info {
  std::string createTime;  // RFC 3339, local zone
  FailbackSize size;
};

// {"createTime", "size": {"value", "unit"}}.
nlohmann::ordered_json ToJson(const Info& info);

class Provider {
 public:
  virtual ~Provider() = default;
  [[nodiscard]] virtual Result<Info> GetInfo() const = 0;
};

}  // namespace orvel::edge::osi::failback
