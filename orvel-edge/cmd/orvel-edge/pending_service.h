// TEMPORARY: the stand-in for phase slots whose components are not written yet. It
// constructs, starts and stops, and registers nothing. Each slot that uses it gets its
// real component in a later change; this file then goes away.
//
// Not shared between threads beyond what the bootstrap does (Start and Stop from one
// thread at a time).
#pragma once

#include <memory>

#include "orvel-edge/pkg/core/service.h"

namespace orvel::edge::cmd {

class PendingService final : public core::Service {
 public:
  [[nodiscard]] Status Start() override { return {}; }
  [[nodiscard]] Status Stop() override { return {}; }
};

inline std::unique_ptr<core::Service> NewPending(core::Bootstrap&) { return std::make_unique<PendingService>(); }

}  // namespace orvel::edge::cmd
