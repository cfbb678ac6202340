#include "orvel-edge/pkg/httpServer/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/jsonwrite.h"
#include "common/root.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/internal/file/file.h"
#include "orvel-edge/pkg/edgef/profile.h"
#include "orvel-edge/pkg/httpServer/addresses.h"
#include "orvel-edge/pkg/httpServer/ethernet.h"

namespace orvel::edge::httpserver {
namespace {

constexpr mode_t kSecretMode = 0600;
constexpr mode_t kPublicMode = 0644;

BasicSetting ProfileDefaults() {
  const edgef::HttpServerProfile& p = edgef::defaultProfile().httpServer;
  return {.IPv6Enable = p.ipv6Enable, .TLSPort = p.httpsPort};
}

// The settings as logs show them: never a key's content.
std::string SettingsText(const Configuration& c) {
  return fmt::format("{{{{{} {}}} {{{} {}}}}}", c.IPv6Enable, c.TLSPort, c.CertFileName, c.KeyFileName);
}

// "systemctl <verb> nginx"; the error carries the combined output.
Status Systemctl(std::string_view verb, std::string_view failure_prefix) {
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(0, {"systemctl", std::string(verb), "nginx"});
  if (!r.ok()) return Fail(Error::New(std::string(failure_prefix) + r.output));
  return {};
}

}  // namespace

// What a change may have to put back: the settings in force and the files it touches
// (nullopt: the file did not exist).
struct HTTPServer::Snapshot {
  struct File {
    std::string path;
    std::optional<std::string> content;
    mode_t mode;
  };
  Configuration config;
  std::vector<File> files;

  void Keep(const std::string& path, mode_t mode) {
    auto content = file::ReadFileIfExists(path);
    files.push_back({path, content ? std::move(*content) : std::nullopt, mode});
  }
  void Restore(const edgef::Logger& log) const {
    for (const File& f : files) {
      if (f.content) {
        if (auto st = file::WriteFileAtomic(f.path, *f.content, f.mode); !st) {
          log.Error("restore file {} failed: {}", f.path, st.error());
        }
      } else {
        std::error_code ec;
        std::filesystem::remove(f.path, ec);
      }
    }
  }
};

HTTPServer::HTTPServer(const edgef::Logger& log, core::Bootstrap& root, Options opts)
    : log_(log), root_(root), opts_(std::move(opts)) {
  if (auto st = file::MkdirAll(RootPath(kSettingsDir), 0755); !st) log_.Error("{}", st.error());
  const BasicSetting defaults = opts_.defaults.value_or(ProfileDefaults());
  default_config_.IPv6Enable = defaults.IPv6Enable;
  default_config_.TLSPort = defaults.TLSPort;
  default_config_.CertFileName = kDefaultCertFileName;
  default_config_.KeyFileName = kDefaultKeyFileName;
  LoadSettings();
}

HTTPServer::~HTTPServer() { StopMonitor(); }

std::string HTTPServer::CertificateDir() { return RootPath(kCertificateDir); }

std::string HTTPServer::Path(std::string_view dir, std::string_view name) const {
  return RootPath(dir) + "/" + std::string(name);
}

void HTTPServer::LoadSettings() {
  config_.IPv6Enable = default_config_.IPv6Enable;
  config_.TLSPort = default_config_.TLSPort;
  auto text = file::ReadFileIfExists(Path(kSettingsDir, kSettingsFileName));
  if (!text) {
    log_.Info("failed to read configuration, use default setting. err:{}", text.error());
    return;
  }
  if (!*text) return;
  auto basic = ParseBasicSetting(**text, default_config_);
  if (!basic) {
    log_.Warn("failed to parse http baisc configuration, use default setting. err:{}", basic.error());
    return;
  }
  config_.IPv6Enable = basic->IPv6Enable;
  config_.TLSPort = basic->TLSPort;
}

Configuration HTTPServer::GetConfiguration() const {
  std::lock_guard lock(write_mu_);
  return config_;
}

bool HTTPServer::PairExists(std::string_view cert_name, std::string_view key_name) const {
  return file::FileExists(Path(kCertificateDir, cert_name)) && file::FileExists(Path(kCertificateDir, key_name));
}

// ---- life cycle ----------------------------------------------------------------------------

std::vector<std::string> HTTPServer::CurrentAddresses(std::optional<Error>* failure) const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(eth_mu_);
    names = eth_interfaces_;
  }
  return CurrentIPs(names, failure);
}

Status HTTPServer::Start() {
  {
    auto names = opts_.ethernet_interfaces ? opts_.ethernet_interfaces() : EthernetInterfaceNames();
    std::lock_guard lock(eth_mu_);
    eth_interfaces_ = std::move(names);
  }
  // nginx's main configuration as the system supplies it; a failure leaves the old one.
  (void)file::CopyDirFile(Path(kNginxDir, kNginxConfFileName), RootPath(kSystemNginxConfPath));
  InitKeys();
  Configuration c = GetConfiguration();
  if (auto st = SetConfiguration(c.IPv6Enable, c.TLSPort, "", "", c.CertFileName, c.KeyFileName); !st) return st;
  if (GetConfiguration().CertFileName == kDefaultCertFileName) StartMonitor();
  return Reload();
}

void HTTPServer::InitKeys() {
  auto use = [this](std::string_view cert, std::string_view key) {
    std::lock_guard lock(write_mu_);
    config_.CertFileName = cert;
    config_.KeyFileName = key;
  };
  if (PairExists(kUserCertFileName, kUserKeyFileName)) {
    use(kUserCertFileName, kUserKeyFileName);
  } else if (PairExists(kDefaultCertFileName, kDefaultKeyFileName)) {
    use(kDefaultCertFileName, kDefaultKeyFileName);
  } else if (auto st = RenewKeys(CurrentAddresses()); !st) {
    log_.Error("failed to renew keys: {}", st.error());
  }
}

void HTTPServer::Stop() {
  StopMonitor();
  if (auto st = Systemctl("stop", "stop nginx fail: "); !st) log_.Error("failed to stop nginx: {}", st.error());
}

Status HTTPServer::Reload() {
  std::lock_guard lock(write_mu_);
  log_.Info("reload httpserver: {}", SettingsText(config_));
  return Systemctl("reload-or-restart", "reload nginx fail: ");
}

void HTTPServer::ResetDefault() {
  const Configuration d = default_config_;
  if (auto st = SetConfiguration(d.IPv6Enable, d.TLSPort, "", "", d.CertFileName, d.KeyFileName); !st) {
    log_.Error("failed to set default http configuration: {}", st.error());
  }
}

// ---- settings ------------------------------------------------------------------------------

Status HTTPServer::SetConfiguration(bool ipv6, int64_t port, std::string cert_content, std::string key_content,
                                    std::string cert_name, std::string key_name) {
  std::lock_guard lock(write_mu_);
  return Apply(BasicSetting{.IPv6Enable = ipv6, .TLSPort = port}, std::move(cert_content), std::move(key_content),
               std::move(cert_name), std::move(key_name));
}

Status HTTPServer::Apply(std::optional<BasicSetting> basic, std::string cert_content, std::string key_content,
                         std::string cert_name, std::string key_name) {
  const bool install = !cert_name.empty() && !key_name.empty() && !cert_content.empty() && !key_content.empty();
  const std::string cert_path = Path(kCertificateDir, cert_name), key_path = Path(kCertificateDir, key_name);
  const std::string settings_path = Path(kSettingsDir, kSettingsFileName);

  Snapshot before{.config = config_, .files = {}};
  before.Keep(Path(kNginxDir, kSiteFileName), kPublicMode);
  before.Keep(Path(kNginxDir, kListenerFileName), kPublicMode);
  before.Keep(settings_path, kSecretMode);
  if (install) {
    before.Keep(key_path, kSecretMode);
    before.Keep(cert_path, kSecretMode);
    UploadKeys(cert_path, cert_content, key_path, key_content);
  }
  // The contents were written; the settings keep only the names.
  if (basic) static_cast<BasicSetting&>(config_) = *basic;
  config_.CertFileName = std::move(cert_name);
  config_.KeyFileName = std::move(key_name);

  auto undo = [&](Error err) -> Status {
    before.Restore(log_);
    config_ = before.config;
    return Fail(std::move(err));
  };
  if (auto st = SetNginx(); !st) return undo(st.error());
  if (auto st = file::WriteFileAtomic(settings_path, JsonMarshal(ToJson(static_cast<const BasicSetting&>(config_))),
                                      kSecretMode);
      !st) {
    return undo(st.error());
  }
  return {};
}

void HTTPServer::UploadKeys(const std::string& cert_path, const std::string& cert, const std::string& key_path,
                            const std::string& key) {
  // Each file appears whole, with its final mode, in one rename.
  for (const auto& [path, content] : {std::pair{&key_path, &key}, std::pair{&cert_path, &cert}}) {
    if (auto st = file::WriteFileAtomic(*path, *content, kSecretMode); !st) {
      log_.Error("save file {} failed: {}", *path, st.error());
    }
  }
  // At a device's first start no site exists yet, and nginx's test could only report
  // that: the site rendered next is tested with the new pair.
  std::error_code ec;
  if (!std::filesystem::exists(Path(kNginxDir, kSiteFileName), ec)) {
    log_.Info("no site yet: the keys are tested with the site");
  } else if (auto st = TestNginx(); !st) {
    log_.Error("failed to test nginx: {}", st.error());
  } else {
    log_.Info("check keys and test nginx successfully");
  }
}

Status HTTPServer::SetNginx() {
  const std::string dir = RootPath(kNginxDir);
  (void)file::MkdirAll(dir, 0755);
  // The site, and the HTTPS port's listener in front of it, from the same settings.
  for (const auto& [tmpl_path, out_name] :
       {std::pair{kTemplateRelPath, kSiteFileName}, std::pair{kListenerTemplateRelPath, kListenerFileName}}) {
    const std::string out = Path(kNginxDir, out_name);
    std::error_code ec;
    std::filesystem::remove(out, ec);
    auto tmpl = file::ReadFile(Path(kNginxDir, tmpl_path));
    const std::string rendered = RenderSite(tmpl ? *tmpl : std::string(), config_, CertificateDir());
    (void)file::WriteFileAtomic(out, rendered, kPublicMode);
  }
  return TestNginx();
}

Status HTTPServer::TestNginx() const {
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(0, {RootPath(kNginxProgram), "-t"});
  if (!r.ok()) return Fail(Error::New("configuration test failed: " + r.output));
  return {};
}

Status HTTPServer::SetUserCertConfiguration(bool ipv6, int64_t port, std::string cert_content,
                                            std::string key_content, std::string cert_name, std::string key_name) {
  log_.Info("Upload user key name {}, rename to {}", key_name, kUserKeyFileName);
  log_.Info("Upload user cert name {}, rename to {}", cert_name, kUserCertFileName);
  StopMonitor();
  Status st = SetConfiguration(ipv6, port, std::move(cert_content), std::move(key_content),
                               std::string(kUserCertFileName), std::string(kUserKeyFileName));
  if (!st && GetConfiguration().CertFileName == kDefaultCertFileName) StartMonitor();
  return st;
}

Status HTTPServer::DeleteUserCertConfiguration() {
  if (!PairExists(kUserCertFileName, kUserKeyFileName)) return Fail(ErrCertificateNotFound);
  // Like every change, all or nothing: a refused default configuration leaves the user
  // pair in force, so its files come back too.
  Snapshot user;
  for (std::string_view name : {kUserKeyFileName, kUserCertFileName}) {
    user.Keep(Path(kCertificateDir, name), kSecretMode);
    std::error_code ec;
    std::filesystem::remove(Path(kCertificateDir, name), ec);
  }
  Status st;
  if (PairExists(kDefaultCertFileName, kDefaultKeyFileName)) {
    // Only the key pair goes back to the default: the port and the IPv6 switch stay, so
    // the address the administrator uses keeps working after the reload.
    std::lock_guard lock(write_mu_);
    st = Apply(std::nullopt, "", "", std::string(kDefaultCertFileName), std::string(kDefaultKeyFileName));
    if (!st) log_.Error("failed to set default http configuration: {}", st.error());
  } else if (st = RenewKeys(CurrentAddresses()); !st) {
    log_.Error("failed to renew keys: {}", st.error());
  }
  if (!st) {
    user.Restore(log_);
    return st;
  }
  StartMonitor();
  return {};
}

// ---- the default pair ----------------------------------------------------------------------

Status HTTPServer::RenewKeys(const std::vector<std::string>& ips) {
  std::lock_guard renewal(renew_mu_);
  log_.Info("renew https keys start with ips: {}", ListText(ips));
  struct End {
    const edgef::Logger& log;
    ~End() { log.Info("renew https keys end"); }
  } end{log_};

  // The new pair is made first: a failure leaves the old one in place.
  auto key = newECDSAPrivateKey();
  if (!key) return Fail(Errorf("failed to create ECDSA private key: {}", key.error()));
  auto cert = newECDSAPublicKey(ips, *key, opts_.certificate);
  if (!cert) return Fail(Errorf("failed to create ECDSA certificate: {}", cert.error()));
  {
    std::lock_guard lock(write_mu_);
    if (auto st = Apply(std::nullopt, std::move(*cert), std::move(key->pem), std::string(kDefaultCertFileName),
                        std::string(kDefaultKeyFileName));
        !st) {
      return st;
    }
  }
  log_.Info("cert and keys renewed successfully");
  return {};
}

// ---- the address monitor -------------------------------------------------------------------

bool HTTPServer::MonitorRunning() const {
  std::lock_guard lock(monitor_mu_);
  return monitor_running_;
}

void HTTPServer::StartMonitor() {
  std::lock_guard join(monitor_join_mu_);
  std::lock_guard lock(monitor_mu_);
  if (monitor_running_) {
    log_.Info("IP monitor already running, skip start");
    return;
  }
  monitor_stop_ = std::stop_source();
  root_link_.emplace(root_.Context().Token(), std::function<void()>([src = monitor_stop_]() mutable {
                       src.request_stop();
                     }));
  monitor_running_ = true;
  listener_ = std::jthread([this, stop = monitor_stop_.get_token()] { RunListener(stop); });
}

void HTTPServer::StopMonitor() {
  std::lock_guard join(monitor_join_mu_);
  std::jthread listener;
  {
    std::lock_guard lock(monitor_mu_);
    if (!monitor_running_) return;
    log_.Info("Stopping ip address change monitor...");
    monitor_stop_.request_stop();
    root_link_.reset();
    listener = std::move(listener_);
    monitor_running_ = false;
  }
  listener.join();
  log_.Info("Stop monitoring ethernet ip address change");
}

void HTTPServer::RunListener(const std::stop_token& stop) {
  auto sub = AddressSubscription::Open();
  if (!sub) {
    std::printf("Failed to subscribe to netlink: %s\n", sub.error().message().c_str());
    std::fflush(stdout);
    return;
  }
  {
    std::lock_guard lock(trigger_mu_);
    triggered_ = false;
  }
  last_ips_.clear();
  if (auto text = file::ReadFileIfExists(Path(kSettingsDir, kHostsFileName)); text && *text) {
    auto doc = nlohmann::json::parse(**text, nullptr, false);
    if (doc.is_object() && doc.contains("ips") && doc["ips"].is_array()) {
      for (const auto& ip : doc["ips"]) {
        if (ip.is_string()) last_ips_.push_back(ip.get<std::string>());
      }
    }
  }
  log_.Info("Start monitoring ethernet ip address change");
  std::jthread worker([this, stop] { RunWorker(stop); });

  // Debounce: every notification moves the check to `debounce` after it.
  std::optional<AddressSubscription::Clock::time_point> due;
  for (;;) {
    const auto event = sub->Wait(due, stop);
    if (event == AddressSubscription::Event::kStopped) break;
    if (event == AddressSubscription::Event::kFailed) {
      log_.Error("netlink error: {}", *sub->error());
      break;
    }
    if (event == AddressSubscription::Event::kNotification) {
      due = AddressSubscription::Clock::now() + opts_.debounce;
    } else {
      due.reset();
      Trigger();
    }
  }
  // The worker ends with the monitor, after any renewal in progress.
  std::unique_lock lock(trigger_mu_);
  trigger_cv_.wait(lock, stop, [] { return false; });
}

void HTTPServer::Trigger() {
  {
    std::lock_guard lock(trigger_mu_);
    triggered_ = true;  // one place: a waiting trigger is replaced
  }
  trigger_cv_.notify_all();
}

void HTTPServer::RunWorker(const std::stop_token& stop) {
  for (;;) {
    {
      std::unique_lock lock(trigger_mu_);
      if (!trigger_cv_.wait(lock, stop, [this] { return triggered_; })) return;
      triggered_ = false;
    }
    CheckAddresses();
  }
}

void HTTPServer::CheckAddresses() {
  std::optional<Error> failure;
  std::vector<std::string> current = CurrentAddresses(&failure);
  if (failure) log_.Error("failed to get interfaces: {}", *failure);
  const bool same = current.size() == last_ips_.size() &&
                    std::all_of(current.begin(), current.end(), [&](const std::string& ip) {
                      return std::find(last_ips_.begin(), last_ips_.end(), ip) != last_ips_.end();
                    });
  if (same) return;
  if (auto st = RenewKeys(current); !st) {
    log_.Info("failed to renew keys: {}", st.error());
    return;
  }
  std::vector<std::string> sorted = current;
  std::sort(sorted.begin(), sorted.end());
  const nlohmann::ordered_json hosts = {{"ips", sorted}};
  if (auto st = file::WriteFileAtomic(Path(kSettingsDir, kHostsFileName), hosts.dump(2), kPublicMode); !st) {
    log_.Error("failed to save last ips: {}", st.error());
  }
  last_ips_ = std::move(current);
  if (auto st = Reload(); !st) log_.Error("failed to reload nginx: {}", st.error());
}

}  // namespace orvel::edge::httpserver
