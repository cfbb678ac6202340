// HTTPServer on a simulated device: the systemctl stand-in, and in place of nginx a
// small program that records its calls and refuses a site whose key pair files are
// missing (or any site, on demand). The address monitor runs in a network namespace of
// the test's own.
#include "orvel-edge/pkg/httpServer/http_server.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/net_sandbox.h"
#include "common/testing/testing.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/httpServer/ethernet.h"
#include "orvel-edge/pkg/edgef/process.h"
#include "platform/testing/sim_device.h"
#include "platform/testing/sim_zrb.h"

namespace orvel::edge::httpserver {
namespace {

using namespace std::chrono_literals;
using platform::testutil::SimDevice;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What HTTPServer needs of the framework: the root context.
class MiniBootstrap final : public core::Bootstrap {
 public:
  MiniBootstrap() { std::tie(ctx_, cancel_) = orvel::Context::WithCancel(orvel::Context()); }
  const orvel::Context& Context() const override { return ctx_; }
  core::Service* GetSvc(std::string_view) const override { return nullptr; }
  void RegisterPostStartFunc(std::string, core::Hook) override {}
  void RegisterReadyFunc(std::string, core::Hook) override {}
  web::Router& Router() override { return router_; }

 private:
  orvel::Context ctx_;
  orvel::Context::CancelFunc cancel_;
  web::Router router_;
};

// Stands in for "/usr/sbin/nginx -t": fails with the content of nginx.fail when that
// exists, or when a key pair file named by the site is missing.
constexpr std::string_view kFakeNginx = R"(#!/bin/sh
echo "nginx $*" >>"$ORVEL_ROOT/platform/nginx.log"
if [ -e "$ORVEL_ROOT/platform/nginx.fail" ]; then cat "$ORVEL_ROOT/platform/nginx.fail"; exit 1; fi
for f in $(sed -n 's/^ *ssl_certificate[a-z_]* \(.*\);$/\1/p' "$ORVEL_ROOT/var/lib/orvel-edge/nginx/default.conf"); do
  if [ ! -e "$f" ]; then echo "nginx: [emerg] cannot load certificate \"$f\""; exit 1; fi
done
echo "nginx: configuration file test is successful" >&2
)";

constexpr std::string_view kTemplate =
    "server {\n"
    "  listen ${TLSPORT} ssl;\n"
    "  ${TLSIPV6CONFIGURATION}\n"
    "  ssl_certificate ${TLS_CERT_PATH};\n"
    "  ssl_certificate_key ${TLS_KEY_PATH};\n"
    "  proxy_set_header X-Host $host;\n"
    "}\n";
// The HTTPS port's listener in front of the site, rendered from the same settings.
constexpr std::string_view kListenerTemplate = "server { listen ${TLSPORT}; ${TLSIPV6CONFIGURATION} }\n";

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edgef::CreateFixedDirs();
    dev_.WriteFile("/usr/sbin/nginx", kFakeNginx);
    ::chmod(dev_.Path("/usr/sbin/nginx").c_str(), 0755);
    dev_.WriteFile("/var/lib/orvel-edge/nginx/conf.d/default-https.template", kTemplate);
    dev_.WriteFile("/var/lib/orvel-edge/nginx/conf.d/default-stream.template", kListenerTemplate);
    dev_.WriteFile("/var/lib/orvel-edge/nginx/nginx.conf", "events {}\n");
    // No such interface on the machine: the certificate names 127.0.0.1 alone.
    opts_.ethernet_interfaces = [] { return std::vector<std::string>{"edgetest0"}; };
    opts_.debounce = 150ms;
    opts_.defaults = BasicSetting{.IPv6Enable = false, .TLSPort = 443};
    opts_.certificate.common_name = [this] { return bad_common_name_ ? std::string(65, 'x') : "TQX0001"; };
  }
  void TearDown() override {
    if (https_) https_->Stop();
  }

  HTTPServer& Make() {
    https_ = std::make_unique<HTTPServer>(log_, boot_, opts_);
    return *https_;
  }
  // Starts, and lets the monitor's first check pass: it finds no last addresses, issues
  // the pair again and reloads nginx.
  void StartSettled(HTTPServer& https) {
    const int reloads = Calls("systemctl reload-or-restart nginx");
    ASSERT_TRUE(https.Start());
    ASSERT_TRUE(testutil::WaitFor([&] { return Calls("systemctl reload-or-restart nginx") == reloads + 2; }));
  }
  std::string Cert(std::string_view name) const { return dev_.Path("/var/lib/orvel-edge/security/certificate/") + std::string(name); }
  std::string Read(std::string_view device_path) const { return dev_.ReadFile(device_path); }
  std::string Site() const { return Read("/var/lib/orvel-edge/nginx/default.conf"); }
  std::string Listener() const { return Read("/var/lib/orvel-edge/nginx/default-stream.conf"); }
  std::string Settings() const { return Read("/var/lib/orvel-edge/data/apiServer/httpServerConfig.json"); }
  int Calls(std::string_view line) const {
    int n = 0;
    for (const std::string& c : dev_.Calls()) n += c == line;
    return n;
  }
  void FailNginx(std::string_view output) const { dev_.WriteFile("/platform/nginx.fail", output); }
  void HealNginx() const { std::filesystem::remove(dev_.Path("/platform/nginx.fail")); }

  static NewKey Key() { return *newECDSAPrivateKey(); }
  static std::pair<std::string, std::string> UserPair() {
    NewKey k = Key();
    CertificateOptions o;
    o.common_name = [] { return "user"; };
    return {*newECDSAPublicKey({"10.1.1.1"}, k, o), k.pem};
  }

  SimDevice dev_;
  edgef::Logger log_{"apiServer"};
  MiniBootstrap boot_;
  HTTPServerOptions opts_;
  std::atomic<bool> bad_common_name_{false};
  std::unique_ptr<HTTPServer> https_;
};

TEST_F(HTTPServerTest, FirstStartIssuesTheDefaultPairRendersTheSiteAndReloads) {
  HTTPServer& https = Make();
  StartSettled(https);

  const Configuration c = https.GetConfiguration();
  EXPECT_EQ(ToJson(c).dump(), R"({"ipv6Enable":false,"httpsPort":443,)"
                              R"("certFileName":"orvel_edge_https_default.crt","keyFileName":"orvel_edge_https_default.key"})");
  EXPECT_EQ(c.KeyContent, "");  // the settings hold no key material
  for (std::string_view f : {kDefaultCertFileName, kDefaultKeyFileName}) EXPECT_EQ(Mode(Cert(f)), 0600u) << f;
  EXPECT_THAT(Read("/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.key"),
              StartsWith("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(Site(), "server {\n  listen 443 ssl;\n  \n  ssl_certificate " + Cert(kDefaultCertFileName) +
                        ";\n  ssl_certificate_key " + Cert(kDefaultKeyFileName) +
                        ";\n  proxy_set_header X-Host ${host};\n}\n");
  EXPECT_EQ(Mode(dev_.Path("/var/lib/orvel-edge/nginx/default.conf")), 0644u);
  EXPECT_EQ(Settings(), R"({"ipv6Enable":false,"httpsPort":443})");
  EXPECT_EQ(Mode(dev_.Path("/var/lib/orvel-edge/data/apiServer/httpServerConfig.json")), 0600u);
  EXPECT_EQ(Read("/etc/nginx/nginx.conf"), "events {}\n");
  EXPECT_EQ(Calls("systemctl reload-or-restart nginx"), 2);  // the start's, the first check's
  EXPECT_EQ(Read("/var/lib/orvel-edge/data/apiServer/hosts.json"), "{\n  \"ips\": [\n    \"127.0.0.1\"\n  ]\n}");
  EXPECT_TRUE(https.MonitorRunning());

  https.Stop();
  EXPECT_FALSE(https.MonitorRunning());
  EXPECT_EQ(Calls("systemctl stop nginx"), 1);

  // The next start finds the pair: no new key.
  const std::string key = Read("/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.key");
  ASSERT_TRUE(Make().Start());
  EXPECT_EQ(Read("/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.key"), key);
}

TEST_F(HTTPServerTest, SettingsFileCases) {
  struct Case {
    std::optional<std::string> file;
    BasicSetting want;
  } cases[] = {
      {std::nullopt, {false, 443}},
      {R"({"ipv6Enable":true,"httpsPort":8443})", {true, 8443}},
      {R"({"httpsPort":9443})", {false, 9443}},
      {"{not json", {false, 443}},
      {R"({"httpsPort":"8443"})", {false, 443}},
      {"[]", {false, 443}},
  };
  for (const Case& c : cases) {
    const std::string path = dev_.Path("/var/lib/orvel-edge/data/apiServer/httpServerConfig.json");
    std::filesystem::remove(path);
    if (c.file) dev_.WriteFile("/var/lib/orvel-edge/data/apiServer/httpServerConfig.json", *c.file);
    HTTPServer https(log_, boot_, opts_);
    const Configuration got = https.GetConfiguration();
    EXPECT_EQ(static_cast<const BasicSetting&>(got), c.want) << c.file.value_or("(none)");
    EXPECT_EQ(got.CertFileName, "");  // chosen by Start
  }
  // Unreadable: a directory in its place.
  std::filesystem::remove(dev_.Path("/var/lib/orvel-edge/data/apiServer/httpServerConfig.json"));
  std::filesystem::create_directories(dev_.Path("/var/lib/orvel-edge/data/apiServer/httpServerConfig.json"));
  EXPECT_EQ(static_cast<const BasicSetting&>(HTTPServer(log_, boot_, opts_).GetConfiguration()),
            (BasicSetting{false, 443}));
}

TEST_F(HTTPServerTest, ARefusedSiteRestoresSiteKeysAndSettings) {
  HTTPServer& https = Make();
  StartSettled(https);
  const Configuration before = https.GetConfiguration();
  const std::string site = Site(), listener = Listener(), settings = Settings();
  const std::string key = Read("/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.key");

  FailNginx("nginx: [emerg] bind() to 0.0.0.0:8443 failed\n");
  auto st = https.SetConfiguration(true, 8443, "", "", before.CertFileName, before.KeyFileName);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "configuration test failed: nginx: [emerg] bind() to 0.0.0.0:8443 failed\n");
  EXPECT_EQ(https.GetConfiguration(), before);
  EXPECT_EQ(Site(), site);
  EXPECT_EQ(Listener(), listener);
  EXPECT_EQ(Settings(), settings);

  // A pair being installed is taken back too.
  auto [cert_pem, key_pem] = UserPair();
  st = https.SetConfiguration(false, 443, cert_pem, key_pem, std::string(kDefaultCertFileName),
                              std::string(kDefaultKeyFileName));
  ASSERT_FALSE(st);
  EXPECT_EQ(Read("/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.key"), key);
  EXPECT_EQ(Mode(Cert(kDefaultKeyFileName)), 0600u);

  HealNginx();
  ASSERT_TRUE(https.SetConfiguration(true, 8443, "", "", before.CertFileName, before.KeyFileName));
  EXPECT_THAT(Site(), HasSubstr("listen 8443 ssl;\n  listen [::]:8443 ipv6only=on sndbuf=128k;\n"));
  EXPECT_EQ(Listener(), "server { listen 8443; listen [::]:8443 ipv6only=on sndbuf=128k; }\n");
  EXPECT_EQ(Settings(), R"({"ipv6Enable":true,"httpsPort":8443})");
}

TEST_F(HTTPServerTest, UserPairWinsUntilDeletedThenTheDefaultPairReturns) {
  HTTPServer& https = Make();
  StartSettled(https);
  ASSERT_TRUE(https.SetConfiguration(false, 8443, "", "", std::string(kDefaultCertFileName),
                                     std::string(kDefaultKeyFileName)));

  auto [cert_pem, key_pem] = UserPair();
  ASSERT_TRUE(https.SetUserCertConfiguration(false, 8443, cert_pem, key_pem, "my.crt", "my.key"));
  Configuration c = https.GetConfiguration();
  EXPECT_EQ(c.CertFileName, kUserCertFileName);
  EXPECT_EQ(c.KeyFileName, kUserKeyFileName);
  EXPECT_EQ(Read("/var/lib/orvel-edge/security/certificate/orvel_edge_https_user.crt"), cert_pem);
  EXPECT_EQ(Mode(Cert(kUserKeyFileName)), 0600u);
  EXPECT_FALSE(https.MonitorRunning());

  // A restart keeps the user pair.
  https.Stop();
  ASSERT_TRUE(Make().Start());
  EXPECT_EQ(https_->GetConfiguration().CertFileName, kUserCertFileName);
  EXPECT_FALSE(https_->MonitorRunning());

  // Deleting it brings back the default pair alone: the port stays where it was moved.
  ASSERT_TRUE(https_->DeleteUserCertConfiguration());
  c = https_->GetConfiguration();
  EXPECT_EQ(c.CertFileName, kDefaultCertFileName);
  EXPECT_EQ(c.KeyFileName, kDefaultKeyFileName);
  EXPECT_EQ(c.TLSPort, 8443);
  EXPECT_EQ(Settings(), R"({"ipv6Enable":false,"httpsPort":8443})");
  EXPECT_FALSE(std::filesystem::exists(Cert(kUserKeyFileName)));
  EXPECT_TRUE(https_->MonitorRunning());
  auto again = https_->DeleteUserCertConfiguration();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrCertificateNotFound));
}

TEST_F(HTTPServerTest, ACertificateWithoutItsKeyIsRefusedAndTheDefaultPairStays) {
  HTTPServer& https = Make();
  StartSettled(https);
  auto [cert_pem, key_pem] = UserPair();
  auto st = https.SetUserCertConfiguration(false, 443, cert_pem, "", "my.crt", "");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("configuration test failed: nginx: [emerg] cannot load certificate"));
  EXPECT_EQ(https.GetConfiguration().CertFileName, kDefaultCertFileName);
  EXPECT_FALSE(std::filesystem::exists(Cert(kUserCertFileName)));
  EXPECT_TRUE(https.MonitorRunning());  // the default pair is still in use

  // With the files of an earlier upload, the names alone switch.
  ASSERT_TRUE(https.SetUserCertConfiguration(false, 443, cert_pem, key_pem, "a.crt", "a.key"));
  ASSERT_TRUE(https.SetUserCertConfiguration(false, 443, "", "", "", ""));
  EXPECT_EQ(https.GetConfiguration().CertFileName, kUserCertFileName);
}

TEST_F(HTTPServerTest, DeletingWithoutADefaultPairIssuesOneAndKeepsThePort) {
  HTTPServer& https = Make();
  StartSettled(https);
  auto [cert_pem, key_pem] = UserPair();
  ASSERT_TRUE(https.SetUserCertConfiguration(false, 9443, cert_pem, key_pem, "a.crt", "a.key"));
  std::filesystem::remove(Cert(kDefaultCertFileName));
  std::filesystem::remove(Cert(kDefaultKeyFileName));

  ASSERT_TRUE(https.DeleteUserCertConfiguration());
  const Configuration c = https.GetConfiguration();
  EXPECT_EQ(c.CertFileName, kDefaultCertFileName);
  EXPECT_EQ(c.TLSPort, 9443);
  EXPECT_TRUE(std::filesystem::exists(Cert(kDefaultKeyFileName)));
}

// A deletion is all or nothing like every change: when the default configuration is
// refused, the user pair stays, in force and on disk, and the failure is returned.
TEST_F(HTTPServerTest, ARefusedDeletionKeepsTheUserPair) {
  HTTPServer& https = Make();
  StartSettled(https);
  auto [cert_pem, key_pem] = UserPair();
  ASSERT_TRUE(https.SetUserCertConfiguration(false, 9443, cert_pem, key_pem, "a.crt", "a.key"));
  const std::string site = Site();

  FailNginx("nginx: [emerg] refused\n");
  auto st = https.DeleteUserCertConfiguration();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "configuration test failed: nginx: [emerg] refused\n");
  EXPECT_EQ(https.GetConfiguration().CertFileName, kUserCertFileName);
  EXPECT_EQ(Site(), site);
  EXPECT_EQ(Read("/var/lib/orvel-edge/security/certificate/orvel_edge_https_user.crt"), cert_pem);
  EXPECT_EQ(Read("/var/lib/orvel-edge/security/certificate/orvel_edge_https_user.key"), key_pem);
  EXPECT_EQ(Mode(Cert(kUserKeyFileName)), 0600u);
  EXPECT_FALSE(https.MonitorRunning());

  // Without a default pair the one issued for it is refused the same way.
  std::filesystem::remove(Cert(kDefaultCertFileName));
  ASSERT_FALSE(https.DeleteUserCertConfiguration());
  EXPECT_EQ(https.GetConfiguration().CertFileName, kUserCertFileName);
  EXPECT_EQ(Read("/var/lib/orvel-edge/security/certificate/orvel_edge_https_user.key"), key_pem);

  HealNginx();
  ASSERT_TRUE(https.DeleteUserCertConfiguration());
  EXPECT_EQ(https.GetConfiguration().CertFileName, kDefaultCertFileName);
  EXPECT_TRUE(https.MonitorRunning());
}

TEST_F(HTTPServerTest, ReloadAndStopFailuresCarrySystemctlsOutput) {
  HTTPServer& https = Make();
  dev_.SetFault("systemctl", "reload-or-restart", {.status = 1, .output = "Job for nginx.service failed.\n"});
  auto st = https.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "reload nginx fail: Job for nginx.service failed.\n");
  https.Stop();  // a failed stop is only logged
}

TEST_F(HTTPServerTest, ARefusedSiteAtStartIsReturnedAndNginxIsLeftAlone) {
  FailNginx("nginx: [emerg] no template\n");
  HTTPServer& https = Make();
  auto st = https.Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("configuration test failed: "));
  EXPECT_FALSE(https.MonitorRunning());
  EXPECT_EQ(Calls("systemctl reload-or-restart nginx"), 0);
}

TEST_F(HTTPServerTest, EthernetNamesComeFromTheEthernetBackEndElseTheInterfaceManager) {
  EXPECT_THAT(EthernetInterfaceNames(), ::testing::ElementsAre("eth0", "eth1"));
  // The connection manager down: the interface manager's list, which this device's
  // stand-in does not print, gives no name; within its time limit either way.
  platform::testutil::SimConnectionManager zrb(dev_);
  zrb.Edit([](nlohmann::json& st) { st["faults"]["zrb_interface_get_all_list"] = {{"code", 1}, {"times", 5}}; });
  EXPECT_THAT(EthernetInterfaceNames(), ::testing::IsEmpty());
}

// ---- the address monitor, in a network namespace ---------------------------------------------

class AddressMonitorTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    HTTPServerTest::SetUp();
    opts_.ethernet_interfaces = [] { return std::vector<std::string>{"eth0"}; };
  }
  std::string Hosts() const { return Read("/var/lib/orvel-edge/data/apiServer/hosts.json"); }
  int Renewals() const { return Calls("systemctl reload-or-restart nginx") - 1; }  // less the start's
  void Settle() const { std::this_thread::sleep_for(opts_.debounce * 4); }
  static int Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return testutil::RunCommand(args);
  }
};

TEST_F(AddressMonitorTest, AddressChangesReissueTheCertificateOncePerBurst) {
  ORVEL_ENTER_NETWORK_SANDBOX();
  ASSERT_EQ(testutil::AddVeth("eth0"), 0);
  ASSERT_EQ(testutil::AddVeth("wlan0"), 0);
  HTTPServer& https = Make();
  ASSERT_TRUE(https.Start());

  // The first check finds no last addresses and issues the pair again.
  ASSERT_TRUE(testutil::WaitFor([&] { return !Hosts().empty(); }));
  EXPECT_EQ(Hosts(), "{\n  \"ips\": [\n    \"127.0.0.1\"\n  ]\n}");
  Settle();
  EXPECT_EQ(Renewals(), 1);

  // A burst: two addresses at once give one renewal.
  ASSERT_EQ(Ip({"addr", "add", "192.168.1.5/24", "dev", "eth0"}), 0);
  ASSERT_EQ(Ip({"addr", "add", "10.0.0.2/8", "dev", "eth0"}), 0);
  ASSERT_TRUE(testutil::WaitFor([&] { return Hosts().find("192.168.1.5") != std::string::npos; }));
  Settle();
  EXPECT_EQ(Renewals(), 2);
  EXPECT_EQ(Hosts(), "{\n  \"ips\": [\n    \"10.0.0.2\",\n    \"127.0.0.1\",\n    \"192.168.1.5\"\n  ]\n}");
  EXPECT_EQ(Mode(dev_.Path("/var/lib/orvel-edge/data/apiServer/hosts.json")), 0644u);
  std::string out;
  ASSERT_EQ(testutil::RunCommand({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
                                  Cert(kDefaultCertFileName)},
                                 &out),
            0);
  EXPECT_THAT(out, HasSubstr("IP Address:192.168.1.5"));
  EXPECT_THAT(out, HasSubstr("IP Address:10.0.0.2"));
  EXPECT_THAT(out, HasSubstr("IP Address:127.0.0.1"));
  EXPECT_THAT(out, HasSubstr("DNS:localhost"));

  // Nothing the certificate names changes: an IPv6 address, another interface's address.
  ASSERT_EQ(Ip({"addr", "add", "2001:db8::5/64", "dev", "eth0"}), 0);
  ASSERT_EQ(Ip({"addr", "add", "172.16.0.1/24", "dev", "wlan0"}), 0);
  Settle();
  EXPECT_EQ(Renewals(), 2);

  // A failed renewal keeps the pair and the last addresses; the next change tries again.
  const std::string key = Read("/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.key");
  bad_common_name_ = true;
  ASSERT_EQ(Ip({"addr", "add", "10.0.0.3/8", "dev", "eth0"}), 0);
  Settle();
  EXPECT_EQ(Renewals(), 2);
  EXPECT_EQ(Read("/var/lib/orvel-edge/security/certificate/orvel_edge_https_default.key"), key);
  EXPECT_THAT(Hosts(), ::testing::Not(HasSubstr("10.0.0.3")));
  bad_common_name_ = false;
  ASSERT_EQ(Ip({"addr", "del", "192.168.1.5/24", "dev", "eth0"}), 0);
  // On a loaded machine the add's events may still be coming when the name is mended, and
  // renew once more before the delete's: what counts is the certificate that follows.
  ASSERT_TRUE(testutil::WaitFor([&] {
    const std::string hosts = Hosts();
    return hosts.find("10.0.0.3") != std::string::npos && hosts.find("192.168.1.5") == std::string::npos;
  }));
  Settle();
  EXPECT_GE(Renewals(), 3);

  // Stopped: changes are no longer followed.
  https.Stop();
  const int stopped_at = Renewals();
  ASSERT_EQ(Ip({"addr", "add", "10.0.0.9/8", "dev", "eth0"}), 0);
  Settle();
  EXPECT_EQ(Renewals(), stopped_at);
}

TEST_F(AddressMonitorTest, AnUploadStopsTheMonitorAndADeletionStartsIt) {
  ORVEL_ENTER_NETWORK_SANDBOX();
  ASSERT_EQ(testutil::AddVeth("eth0"), 0);
  HTTPServer& https = Make();
  ASSERT_TRUE(https.Start());
  ASSERT_TRUE(testutil::WaitFor([&] { return !Hosts().empty(); }));
  Settle();
  const int before = Renewals();

  auto [cert_pem, key_pem] = UserPair();
  ASSERT_TRUE(https.SetUserCertConfiguration(false, 443, cert_pem, key_pem, "a.crt", "a.key"));
  ASSERT_EQ(Ip({"addr", "add", "192.168.7.1/24", "dev", "eth0"}), 0);
  Settle();
  EXPECT_EQ(Renewals(), before);

  ASSERT_TRUE(https.DeleteUserCertConfiguration());
  ASSERT_TRUE(testutil::WaitFor([&] { return Hosts().find("192.168.7.1") != std::string::npos; }));
}

}  // namespace
}  // namespace orvel::edge::httpserver
