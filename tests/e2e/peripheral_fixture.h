// What the peripheral end-to-end tests share: the daemon on a simulated device, requests
// as the user "alice", the interface manager's call log, the audit records it posted,
// and multipart forms for script uploads. Test-only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {

inline const std::string kNameRule =
    "invalid name: only a-z, A-Z, 0-9, dot (.), underscore (_), and hyphen (-) are allowed, and length must be "
    "between 1 and 32 characters";

// The error envelope.
inline constexpr auto& Refusal = platform::testutil::ErrorEnvelope;

// One part of a multipart form: a value, or a file when `filename` is given.
struct FormPart {
  std::string name, content, filename{};
};

inline constexpr std::string_view kBoundary = "oRvElFoRmBoUnDaRy";
inline const std::string kFormType = "multipart/form-data; boundary=" + std::string(kBoundary);

inline std::string Form(const std::vector<FormPart>& parts) {
  std::string body;
  for (const FormPart& p : parts) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", kBoundary, p.name);
    if (!p.filename.empty()) {
      body += fmt::format("; filename=\"{}\"\r\nContent-Type: application/octet-stream", p.filename);
    }
    body += fmt::format("\r\n\r\n{}\r\n", p.content);
  }
  return body + fmt::format("--{}--\r\n", kBoundary);
}

class PeripheralFixture : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override { ASSERT_TRUE(daemon_.ready()); }

  using Headers = std::vector<std::pair<std::string, std::string>>;

  std::pair<int, json> Call(std::string method, std::string_view base, std::string path = "", std::string body = "") {
    auto a = daemon_.Do(method, std::string(base) + path, body, Alice());
    return {a.status, a.Json()};
  }
  std::pair<int, json> Upload(std::string_view path, const std::vector<FormPart>& parts) {
    Headers headers = Alice();
    headers.emplace_back("Content-Type", kFormType);
    auto a = daemon_.Do("POST", std::string(path), Form(parts), std::move(headers));
    return {a.status, a.Json()};
  }
  // {status, the body as the daemon wrote it}.
  std::pair<int, std::string> CallText(const std::string& method, const std::string& path,
                                       const std::string& body = "", Headers headers = {}) {
    auto a = daemon_.Do(method, path, body, std::move(headers));
    return {a.status, a.body};
  }
  static Headers Alice() { return {{"X-Auth-Username", "alice"}, {"X-Real-IP", "192.0.2.7"}}; }

  // The interface manager's calls since the previous look, without the tool's name (and
  // without the identity reads of the daemon's own start).
  std::vector<std::string> ToolCalls() {
    std::vector<std::string> out;
    for (const std::string& c : dev_.Calls()) {
      if (c.starts_with("ov-interface-mgmt ") && !c.starts_with("ov-interface-mgmt deviceinfo")) {
        out.push_back(c.substr(18));
      }
    }
    std::filesystem::remove(dev_.Path("/platform/calls.log"));
    return out;
  }
  // The calls of another tool so far, whole.
  std::vector<std::string> CallsOf(std::string_view tool) const {
    std::vector<std::string> out;
    for (const std::string& c : dev_.Calls()) {
      if (c.starts_with(std::string(tool) + " ")) out.push_back(c);
    }
    return out;
  }

  // One record as the audit service keeps it, posted by "alice"; a null `detail` is
  // a record without one.
  static void ExpectAudit(const json& rec, const std::string& name, const std::string& message,
                          const json& detail = nullptr) {
    EXPECT_EQ(rec["name"], name) << rec;
    EXPECT_EQ(rec["message"], message) << rec;
    if (detail.is_null()) {
      EXPECT_EQ(rec["detail"], "") << rec;
    } else {
      EXPECT_EQ(json::parse(rec["detail"].get<std::string>(), nullptr, false), detail) << rec;
    }
    EXPECT_EQ(rec["source"], "alice") << rec;
  }
  static void ExpectChange(const json& rec, const std::string& message, const json& detail) {
    ExpectAudit(rec, "configurationChange", message, detail);
    EXPECT_EQ(rec["sourceIp"], "192.0.2.7");
  }

  // The daemon's temporary root (made in tmp_ at its start).
  std::string TempRoot() const {
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().starts_with("orvel-edge-")) return e.path().string();
    }
    return "";
  }

  platform::testutil::SimDevice dev_;
  orvel::testutil::ScratchDir tmp_;
  orvel::testutil::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  platform::testutil::SimDaemon daemon_{dev_};
};

}  // namespace orvel::e2e
