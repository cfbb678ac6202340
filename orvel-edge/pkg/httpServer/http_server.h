// The HTTPS front end: the daemon owns nginx's site. `HTTPServer` renders the site from
// the template supplied with the system (site.h), tests it with nginx, reloads nginx
// through systemctl, and manages the server's key pair: a self-signed default pair it
// issues itself (cert.h), or a user pair an administrator uploads, which wins while it
// exists. While the default pair is in use, an address monitor follows the IPv4
// addresses of the Ethernet interfaces (netlink) and re-issues the default pair, whose
// certificate names them, whenever they change.
//
//   HTTPServer https(log, root);                     // loads httpServerConfig.json
//   if (auto st = https.Start(); !st) log.Warn(...);  // site, keys, monitor, nginx
//   auto st = https.SetConfiguration(true, 8443, "", "", cfg.CertFileName, cfg.KeyFileName);
//   (void)https.Reload();                            // its callers reload nginx
//   https.Stop();                                    // monitor, then nginx
//
// Files (all below ORVEL_ROOT): the settings "httpServerConfig.json" and the addresses
// of the last issued default certificate "hosts.json" in "/var/lib/orvel-edge/data/
// apiServer"; the templates "conf.d/default-https.template" and
// "conf.d/default-stream.template" (the HTTPS port's listener in front of the site), the
// rendered site "default.conf" and listener "default-stream.conf", and "nginx.conf"
// (copied to "/etc/nginx/nginx.conf" at start) in "/var/lib/orvel-edge/nginx"; the pairs in
// "/var/lib/orvel-edge/security/certificate".
//
// A change is all or nothing: key files are written whole (mode 0600 from the start) and
// renamed into place, and when the site test or the settings write fails, the previous
// site, key files and settings are put back before the error is returned. A renewal
// makes its new pair before it touches the old one. Key contents are never logged.
//
// Thread safety: every operation may be called from any thread. The renewal lock is
// taken before the settings lock, which serialises changes, reloads and reads of the
// settings; the monitor's lock is never held while its threads are awaited.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/httpServer/cert.h"
#include "orvel-edge/pkg/httpServer/site.h"

namespace orvel::edge::httpserver {

inline constexpr std::string_view kCertificateDir = "/var/lib/orvel-edge/security/certificate";
inline constexpr std::string_view kDefaultCertFileName = "orvel_edge_https_default.crt";
inline constexpr std::string_view kDefaultKeyFileName = "orvel_edge_https_default.key";
inline constexpr std::string_view kUserCertFileName = "orvel_edge_https_user.crt";
inline constexpr std::string_view kUserKeyFileName = "orvel_edge_https_user.key";
inline constexpr std::string_view kSettingsDir = "/var/lib/orvel-edge/data/apiServer";
inline constexpr std::string_view kSettingsFileName = "httpServerConfig.json";
inline constexpr std::string_view kHostsFileName = "hosts.json";
inline constexpr std::string_view kNginxDir = "/var/lib/orvel-edge/nginx";
inline constexpr std::string_view kTemplateRelPath = "conf.d/default-https.template";
inline constexpr std::string_view kSiteFileName = "default.conf";
inline constexpr std::string_view kListenerTemplateRelPath = "conf.d/default-stream.template";
inline constexpr std::string_view kListenerFileName = "default-stream.conf";
inline constexpr std::string_view kNginxConfFileName = "nginx.conf";
inline constexpr std::string_view kSystemNginxConfPath = "/etc/nginx/nginx.conf";
inline constexpr std::string_view kNginxProgram = "/usr/sbin/nginx";

// DeleteUserCertConfiguration without a user pair.
inline const Error ErrCertificateNotFound = Error::New("certificate not found");

struct HTTPServerOptions {
  // The Ethernet interfaces the monitor follows (null: EthernetInterfaceNames).
  std::function<std::vector<std::string>()> ethernet_interfaces{};
  // A burst of address notifications is checked once, this long after its last one.
  std::chrono::milliseconds debounce{2000};
  // The defaults of IPv6 and the port (null: the profile's "httpServer" section).
  std::optional<BasicSetting> defaults{};
  CertificateOptions certificate{};
};

class HTTPServer {
 public:
  using Options = HTTPServerOptions;

  // Creates the settings directory when missing and loads the settings; the pair in use
  // is chosen by Start. `log` is the API server's.
  HTTPServer(const edgef::Logger& log, core::Bootstrap& root, Options opts = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Brings nginx up to date at daemon start: the Ethernet names, nginx.conf, the pair
  // (a new default pair when none exists), the site, the monitor, the reload. A failed
  // site is returned, and then neither the monitor starts nor nginx reloads.
  [[nodiscard]] Status Start();
  // Stops the address monitor, then nginx.
  void Stop();
  // "systemctl reload-or-restart nginx". Error: "reload nginx fail: " and its output.
  [[nodiscard]] Status Reload();
  // The whole default configuration (port and IPv6 of the profile, the default pair);
  // a failure is only logged.
  void ResetDefault();

  // Installs a pair when both contents and both names are given, puts the settings in
  // force, renders and tests the site, and stores the basic settings. Error:
  // "configuration test failed: " and nginx's output, with everything as it was.
  [[nodiscard]] Status SetConfiguration(bool ipv6, int64_t port, std::string cert_content, std::string key_content,
                                        std::string cert_name, std::string key_name);
  // Installs an uploaded user pair (the names are those of the uploaded files, only
  // logged) and stops the monitor; a content left empty writes no file, but the user
  // names are put in force all the same. A refused pair restarts the monitor when the
  // default pair stays in use.
  [[nodiscard]] Status SetUserCertConfiguration(bool ipv6, int64_t port, std::string cert_content,
                                                std::string key_content, std::string cert_name, std::string key_name);
  // Removes the user pair and returns to a default pair (the one there is, else a new
  // one for the current addresses), keeping the port and the IPv6 switch, and starts the
  // monitor. ErrCertificateNotFound without a user pair; when the site is refused, its
  // error, with the user pair back in place and in force. nginx is not reloaded.
  [[nodiscard]] Status DeleteUserCertConfiguration();

  // A copy of the settings in force (no contents).
  Configuration GetConfiguration() const;
  // The certificate directory as the daemon and nginx reach it.
  static std::string CertificateDir();
  bool MonitorRunning() const;

 private:
  struct Snapshot;
  std::string Path(std::string_view dir, std::string_view name) const;
  void LoadSettings();
  Status Apply(std::optional<BasicSetting> basic, std::string cert_content, std::string key_content,
               std::string cert_name, std::string key_name);  // write_mu_ held
  void UploadKeys(const std::string& cert_path, const std::string& cert, const std::string& key_path,
                  const std::string& key);
  Status SetNginx();  // write_mu_ held
  Status TestNginx() const;
  Status RenewKeys(const std::vector<std::string>& ips);
  void InitKeys();
  bool PairExists(std::string_view cert_name, std::string_view key_name) const;
  std::vector<std::string> CurrentAddresses(std::optional<Error>* failure = nullptr) const;

  void StartMonitor();
  void StopMonitor();
  void RunListener(const std::stop_token& stop);
  void RunWorker(const std::stop_token& stop);
  void CheckAddresses();
  void Trigger();

  const edgef::Logger& log_;
  core::Bootstrap& root_;
  const Options opts_;

  mutable std::mutex write_mu_;  // writeLocker: config_, the settings file and the site
  Configuration config_;
  Configuration default_config_;

  std::mutex renew_mu_;  // one renewal at a time; taken before write_mu_

  mutable std::mutex eth_mu_;  // guards eth_interfaces_, filled once by Start
  std::vector<std::string> eth_interfaces_;

  // A start of the monitor waits until a stop has joined the threads it ended; never
  // taken by those threads.
  std::mutex monitor_join_mu_;
  mutable std::mutex monitor_mu_;  // starting and stopping the monitor
  bool monitor_running_ = false;
  std::stop_source monitor_stop_;
  std::optional<std::stop_callback<std::function<void()>>> root_link_;
  std::jthread listener_;  // runs the worker once it is subscribed, and joins it

  std::mutex trigger_mu_;  // the one-place trigger slot
  std::condition_variable_any trigger_cv_;
  bool triggered_ = false;
  std::vector<std::string> last_ips_;  // the worker's own
};

}  // namespace orvel::edge::httpserver
