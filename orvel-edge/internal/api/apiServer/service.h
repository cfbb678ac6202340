// The API server: the component "apiServer" of the last boot phase, "supports". It owns
// the HTTPS front end (pkg/httpServer): it starts it with the daemon (which renders the
// site and reloads nginx) and stops it with the daemon (which stops nginx). Its routes:
//
//   GET    /api/v1/security/httpserver               the HTTPS settings {"data": ...}
//   PATCH  /api/v1/security/httpserver               {"ipv6Enable", "httpsPort"}, either optional
//   GET    /api/v1/security/httpserver/certificate   the certificate in use, as a download
//   POST   /api/v1/security/httpserver/certificate   a user pair: form files "certFile", "keyFile"
//   DELETE /api/v1/security/httpserver/certificate   back to the default pair
//   GET    /api/_/ping                               {"data": "pong"}
//   GET    /api/_/welcome                            {"data": {"modelName": ...}}
//   any route that does not exist                    404 "404 page not found"
//
// The settings, {"ipv6Enable", "httpsPort", "certFileName", "keyFileName"}, are published
// in core-db under "security/httpserver" at start and after every change. A change
// reaches nginx 2 seconds after its answer, which thus still leaves through the nginx
// that carried the request.
//
//   phases[7].services = {..., {.name = "apiServer", .new_func = api::apiserver::New}};
//
// Start and Stop are called by the bootstrap; handlers run on the server's threads and
// reach the settings only through the HTTPServer, which serialises them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/httpServer/http_server.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/interface.h"
#include "orvel-edge/pkg/osi/system/system_manager/failback/interface.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::apiserver {

inline constexpr std::string_view kCoreDbKey = "security/httpserver";
inline constexpr std::chrono::milliseconds kReloadDelay{2000};
// The largest certificate or key file an upload may carry.
inline constexpr size_t kMaxPemFileBytes = 1 << 20;

struct Options {
  std::chrono::milliseconds reload_delay = kReloadDelay;
  httpserver::HTTPServerOptions https{};
  std::shared_ptr<const osi::deviceinfo::Provider> device_info{};  // null: the KRT3 platform's
  std::shared_ptr<const osi::failback::Provider> failback{};       // null: the KRT platform's
};

// Runs an action once, a fixed delay after it was last asked for, on a thread of its own.
class DelayedAction {
 public:
  DelayedAction(std::chrono::milliseconds delay, std::function<void()> action);
  ~DelayedAction() { Stop(); }
  // Runs the action `delay` from now (a run already due moves there too).
  void Arm();
  // Drops a pending run and ends the thread.
  void Stop();

 private:
  void Run(const std::stop_token& stop);
  const std::chrono::milliseconds delay_;
  const std::function<void()> action_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::jthread thread_;
};

class Service final : public core::Service {
 public:
  explicit Service(core::Bootstrap& root, Options opts = {});

  // Registers the routes and the not-found answer, starts the HTTPS front end (a failure
  // is logged) and publishes the settings; always succeeds.
  [[nodiscard]] Status Start() override;
  // Stops the HTTPS front end, and so nginx.
  [[nodiscard]] Status Stop() override;

  httpserver::HTTPServer& exServer() { return *exServer_; }

 private:
  void GetSettings(web::Context& c);
  void PatchSettings(web::Context& c);
  void DownloadCertificate(web::Context& c);
  void UploadCertificate(web::Context& c);
  void DeleteCertificate(web::Context& c);
  void GetWelcome(web::Context& c);
  void Publish();

  core::Bootstrap& root_;
  std::shared_ptr<const osi::deviceinfo::Provider> device_info_;
  std::shared_ptr<const osi::failback::Provider> failback_;
  std::unique_ptr<httpserver::HTTPServer> exServer_;
  DelayedAction reload_;
};

std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::apiserver
