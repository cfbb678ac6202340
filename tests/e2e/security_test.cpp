// Keys and the security settings in the real daemon, over its own socket: a public key
// uploaded with curl is listed with its fingerprint, and a file signed with its private
// key verifies against the daemon's key store while the same file altered does not.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/unix_http_client.h"
#include "orvel-edge/pkg/osi/security/key/krt.h"
#include "orvel-edge/pkg/osi/security/key/test_keys.h"
#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

using platform::testutil::SimDevice;
using platform::testutil::SimDaemon;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(DaemonSecurityTest, UploadedKeyIsListedAndVerifiesSignedFiles) {
  SimDevice dev;
  SimDaemon daemon(dev);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string socket = dev.Path("/run/orvel-edge/core.sock");

  edge::osi::security::key::testing::TestKeys keys(dev.Path("/tmp-keys"));
  std::filesystem::create_directories(dev.Path("/tmp-keys"));
  auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "--unix-socket", socket});
    auto p = Process::Start({.argv = args, .output = Process::Output::kSeparate});
    EXPECT_TRUE(p);
    if (!p) return json();
    EXPECT_EQ(p->Wait({.deadline = Process::Clock::now() + 30s}).exit_code, 0) << p->err();
    return json::parse(p->out());
  };

  json up = curl({"-F", "name=release", "-F", "file=@" + keys.PublicPath("ec"),
                  "http://_/api/v1/security/keys/upload"});
  ASSERT_TRUE(up.contains("data")) << up;
  const std::string id = up["data"]["id"];
  json list = curl({"http://_/api/v1/security/keys"});
  ASSERT_EQ(list["count"], 1) << list;
  EXPECT_EQ(list["data"][0]["id"], id);
  EXPECT_EQ(list["data"][0]["name"], "release");
  EXPECT_EQ(list["data"][0]["fingerprint"], keys.Fingerprint("ec"));

  // The daemon recorded the upload in its audit log.
  json audits = curl({"http://_/audits"});
  EXPECT_THAT(audits.dump(), ::testing::HasSubstr("Security key release (" + id + ") upload successful"));

  // A signed file verifies with the stored key (as the upload check will run it); the
  // same file altered does not.
  dev.WriteFile("/data/firmware.bin", std::string(300000, 'f'));
  dev.WriteFile("/data/firmware-altered.bin", std::string(299999, 'f') + "g");
  const std::string sig = keys.Sign("ec", dev.Path("/data/firmware.bin"));
  auto store = edge::osi::security::key::OpenKeyStore();
  ASSERT_TRUE(store) << store.error().message();
  edge::osi::security::key::KRTProvider provider(*store);
  auto verify = [&](const std::string& file) {
    int fd = ::open(dev.Path(file).c_str(), O_RDONLY | O_CLOEXEC);
    Status st = provider.VerifySignatureByID(edge::osi::security::key::ReadFromFd(fd), sig, id);
    ::close(fd);
    return st;
  };
  EXPECT_TRUE(verify("/data/firmware.bin"));
  Status altered = verify("/data/firmware-altered.bin");
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message(), "ecdsa signature verification failed");

  // The file-verification mode: "signature" until set; the agent's PATCH creates the file.
  EXPECT_EQ(curl({"http://_/api/v1/security/settings"}).dump(), R"({"data":{"fileVerificationMode":"signature"}})");
  EXPECT_EQ(curl({"-X", "PATCH", "-H", "Content-Type: application/json", "-d", R"({"fileVerificationMode":"none"})",
                  "http://_/api/v1/security/settings"})
                .dump(),
            R"({"data":{"fileVerificationMode":"none"}})");
  EXPECT_EQ(dev.ReadFile("/var/lib/orvel-edge/security/settings.json"), "{\n  \"fileVerificationMode\": \"none\"\n}");

  json deleted = curl({"-X", "DELETE", "http://_/api/v1/security/keys/" + id});
  EXPECT_EQ(deleted, json({{"message", "Key deleted successfully"}}));
  EXPECT_EQ(curl({"http://_/api/v1/security/keys"}).dump(), R"({"count":0,"data":[]})");
}

}  // namespace
}  // namespace orvel::e2e
