// Test fixture of the authentication service's resources: the component over a test
// socket inside the account sandbox (real OS accounts of the group "orvel-edge", real
// PAM), the shipped profile (edited by the test where it says so), the process's account
// store and session manager, and a fake audit service that keeps every post.
//
//   class UserResourcesTest : public ServiceFixture {
//     void Prepare() override { MakeOsAccount("root1", "Root-pass-1", /*sudoer=*/true); }
//   };
//   TEST_F(UserResourcesTest, X) {
//     Answer a = Do("GET", "/api/v1/users/me", As(uid, "root1"));
//   }
//
// Requests reach the handlers as nginx forwards them after the gate: the acting user in
// "X-Auth-Uid" and "X-Auth-Username" (As). Test-only; each fixture belongs to one test.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/account_sandbox.h"
#include "common/testing/default_profile.h"
#include "common/testing/testing.h"
#include "orvel-edge/internal/api/auth/service.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/account/account_db.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/logging/audit/client/fake_audit.h"
#include "orvel-edge/pkg/session/session_manager.h"

namespace orvel::edge::api::auth::testutil {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int status = 0;
  nlohmann::json body;  // null when the body is not JSON (or empty)
  std::vector<std::string> cookies;
  std::string uid;  // "X-Auth-Uid" of the answer
};

class ServiceFixture : public ::testing::Test {
 protected:
  // Runs before the component is made: OS accounts and files it should find.
  virtual void Prepare() {}
  // Replacements of texts of the shipped profile, applied before anything starts.
  virtual std::vector<std::pair<std::string, std::string>> ProfileEdits() const { return {}; }

  void SetUp() override {
    ORVEL_ENTER_ACCOUNT_SANDBOX({.groups = {"orvel-edge"}});
    std::string profile = orvel::testutil::ReadFile(orvel::testutil::PackagedProfilePath());
    for (const auto& [from, to] : ProfileEdits()) {
      const size_t at = profile.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      profile.replace(at, from.size(), to);
    }
    orvel::testutil::WriteFile(root_ / "etc/orvel/orvel-edge/profile/default.yaml", profile);
    std::filesystem::create_directories(root_ / "var/lib/orvel-edge/data/account");
    std::filesystem::create_directories(root_ / "var/lib/orvel-edge/security");
    Prepare();
    if (HasFatalFailure()) return;

    audit_ = std::make_unique<audit::client::testutil::FakeAudit>();
    svc_ = New(boot_);
    ASSERT_TRUE(svc_->Start());
    server_ = std::make_unique<web::testutil::TestServer>(boot_.router());
  }
  void TearDown() override {
    if (svc_) {
      EXPECT_TRUE(svc_->Stop());
    }
  }

  static account::AccountDb& Store() { return account::GetAccountSourceDb(); }

  // An OS account of the group (and of "sudo" for a sudoer) with its password.
  static void MakeOsAccount(const std::string& name, std::string_view password, bool sudoer = false) {
    ASSERT_EQ(orvel::testutil::RunCommand({"useradd", "-m", "-G", sudoer ? "orvel-edge,sudo" : "orvel-edge", name}),
              0);
    ASSERT_EQ(orvel::testutil::RunCommand({"chpasswd"}, nullptr, name + ":" + std::string(password) + "\n"), 0);
  }
  static int64_t UidOf(const std::string& name) {
    auto u = Store().GetUserByName(name);
    EXPECT_TRUE(u) << name << ": " << u.error().message();
    return u ? u->ID : -1;
  }
  // Gives the stored account exactly these roles.
  static void SetRoles(int64_t uid, const std::vector<int64_t>& roles) {
    ASSERT_TRUE(Store().ModifyUser(
        uid,
        [&](account::User& u) {
          u.Roles.clear();
          for (int64_t id : roles) {
            account::Role r;
            r.ID = id;
            u.Roles.push_back(r);
          }
          return Status{};
        },
        false));
  }

  // The headers nginx forwards for a user the gate admitted.
  static Fields As(int64_t uid, const std::string& name) {
    return {{"X-Auth-Uid", std::to_string(uid)}, {"X-Auth-Username", name}, {"X-Real-IP", "192.0.2.7"}};
  }
  static Fields With(Fields fields, const Fields& more) {
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
  }

  // A JSON body gets its content type unless the headers name one. The client's limit
  // only bounds a request that never ends (the test's own time-out comes later): on a
  // loaded machine, mirroring the OS accounts of a full group takes minutes.
  Answer Do(const std::string& method, const std::string& path, Fields headers, std::string body = "") {
    const bool typed = std::ranges::any_of(headers, [](const auto& h) { return h.first == "Content-Type"; });
    if (!body.empty() && !typed) headers.emplace_back("Content-Type", "application/json");
    auto r = server_->client().Do({.method = method,
                                   .url = "http://_" + path,
                                   .headers = std::move(headers),
                                   .body = std::move(body),
                                   .timeout = std::chrono::seconds(200)});
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    Answer a;
    a.status = r->status;
    a.body = nlohmann::json::parse(r->body, nullptr, false);
    if (a.body.is_discarded()) a.body = nullptr;
    a.cookies = r->Values("Set-Cookie");
    a.uid = r->Header("X-Auth-Uid");
    return a;
  }
  // POST /api/v1/auth; the session token, "" (with a failure) when refused.
  std::string TokenOf(const std::string& name, std::string_view password) {
    Answer a = Do("POST", "/api/v1/auth", {{"X-Real-IP", "192.0.2.9"}},
                  nlohmann::json({{"name", name}, {"password", password}}).dump());
    EXPECT_EQ(a.status, 200) << name << ": " << a.body;
    return a.status == 200 ? a.body["data"]["token"].get<std::string>() : "";
  }
  // The front proxy's question for `method` on `uri` with the token.
  Answer Gate(const std::string& token, const std::string& method, const std::string& uri) {
    return Do("GET", "/api/v1/auth",
              {{"Authorization", "Bearer " + token}, {"X-Real-Method", method}, {"X-Original-URI", uri}});
  }
  // The audit records posted with `id`, in order.
  std::vector<nlohmann::json> Posts(std::string_view id) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& p : audit_->posts()) {
      if (p["auditId"] == id) out.push_back(std::move(p));
    }
    return out;
  }
  static nlohmann::json Refusal(int status, const std::string& message) {
    return {{"error", {{"code", status}, {"message", message}}}};
  }

  orvel::testutil::ScratchDir root_{"auth_test"};
  orvel::testutil::ScopedEnv env_{"ORVEL_ROOT", root_.path().c_str()};
  std::unique_ptr<audit::client::testutil::FakeAudit> audit_;
  orvel::edge::testutil::TestBootstrap boot_;
  std::unique_ptr<core::Service> svc_;
  std::unique_ptr<web::testutil::TestServer> server_;
};

}  // namespace orvel::edge::api::auth::testutil
