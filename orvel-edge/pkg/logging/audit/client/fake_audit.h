// Test helper: the audit service as the posting client meets it, POST "/audits" on the
// audit socket, keeping every posted record for the test to read. A post is synchronous,
// so a record is here by the time the request that posted it has been answered.
// Test-only.
//
//   FakeAudit audit;                       // on $ORVEL_ROOT/run/orvel-edge/audit.sock
//   ... a request whose handler posts ...
//   EXPECT_EQ(audit.posts().at(0)["auditId"], "MA48");
//
// Hold(id) keeps each later post of that record id waiting, with the request that posts
// it, until Release() lets them go; held() counts the posts waiting.
#pragma once

#include <condition_variable>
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
      std::unique_lock l(mu_);
      nlohmann::json post = nlohmann::json::parse(c.req.Body());
      if (post.value("auditId", "") == held_id_) {
        ++held_;
        released_.wait(l, [&] { return held_id_.empty(); });
        --held_;
      }
      posts_.push_back(std::move(post));
      c.res.Json(200, {{"data", "ok"}});
    });
    server_.emplace(router_, socket);
  }
  FakeAudit(const FakeAudit&) = delete;
  FakeAudit& operator=(const FakeAudit&) = delete;

  // Posts of the record `audit_id` wait from now on, until Release().
  void Hold(std::string audit_id) {
    std::lock_guard l(mu_);
    held_id_ = std::move(audit_id);
  }
  // Lets the held posts go, and those that come later.
  void Release() {
    {
      std::lock_guard l(mu_);
      held_id_.clear();
    }
    released_.notify_all();
  }
  // Posts waiting now.
  int held() const {
    std::lock_guard l(mu_);
    return held_;
  }
  ~FakeAudit() { Release(); }

  // Every record posted so far, in arrival order.
  std::vector<nlohmann::json> posts() const {
    std::lock_guard l(mu_);
    return posts_;
  }

 private:
  std::shared_ptr<web::Router> router_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::string held_id_;  // guarded by mu_; "" for none
  int held_ = 0;         // guarded by mu_
  std::vector<nlohmann::json> posts_;
  std::optional<web::testutil::TestServer> server_;  // last: stops before the rest goes
};

}  // namespace orvel::edge::audit::client::testutil
