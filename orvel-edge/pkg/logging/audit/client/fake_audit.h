// Test helper: the audit service as the posting client meets it, POST "/audits" on the
// audit socket, keeping every posted record for the test to read. A post is synchronous,
// so a record is here by the time the request that posted it has been answered.
// Test-only.
//
//   FakeAudit audit;                       // on $ORVEL_ROOT/run/orvel-edge/audit.sock
//   ... a request whose handler posts ...
//   EXPECT_EQ(audit.posts().at(0)["auditId"], "MA48");
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/root.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"

namespace orvel::edge::audit::client::testutil {

class FakeAudit {
 public:
  FakeAudit() : FakeAudit(RootPath(kAuditSocketPath)) {}
  explicit FakeAudit(const std::string& socket) : router_(std::make_shared<web::Router>()) {
    router_->POST("/audits", [this](web::Context& c) {
      std::lock_guard l(mu_);
      posts_.push_back(nlohmann::json::parse(c.req.Body()));
      c.res.Json(200, {{"data", "ok"}});
    });
    server_.emplace(router_, socket);
  }
  FakeAudit(const FakeAudit&) = delete;
  FakeAudit& operator=(const FakeAudit&) = delete;

  // Every record posted so far, in arrival order.
  std::vector<nlohmann::json> posts() const {
    std::lock_guard l(mu_);
    return posts_;
  }

 private:
  std::shared_ptr<web::Router> router_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> posts_;
  std::optional<web::testutil::TestServer> server_;  // last: stops before the rest goes
};

}  // namespace orvel::edge::audit::client::testutil
