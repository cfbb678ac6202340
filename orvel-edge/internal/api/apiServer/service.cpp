/*
 * Serves the HTTPS front end's settings and certificate over HTTP and has nginx reloaded after a
 * change. A request that changes something is checked and handed to the HTTPServer; once accepted,
 * it arms the delayed reload, publishes the settings to core-db, posts an audit record and
 * answers. Refusals are thrown as HTTP errors, so a refused change leaves before the reload, the
 * publishing and the audit. The reload runs on the thread of a DelayedAction, which has to end
 * before the front end is stopped.
 */
#include "orvel-edge/internal/api/apiServer/service.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

#include "common/jsonread.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "orvel-edge/internal/file/file.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/core/database/database.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/krt.h"
#include "orvel-edge/pkg/osi/system/system_manager/failback/krt.h"
#include "orvel-edge/pkg/welcome/welcome.h"

namespace orvel::edge::api::apiserver {
namespace {

using server::HttpError;

const edgef::Logger kLog("apiServer");

constexpr std::string_view kInvalidInput = "invalid input, err: ";

// Takes 443 and 1024 to 65535, so 80, 1023 and 65536 are refused. The 64-bit argument lets 65536
// be compared as sent instead of wrapping to 0.
bool LegalPort(int64_t port) { return port == 443 || (port >= 1024 && port <= 65535); }

// The body of PATCH: either member may be left out (or null), leaving its setting.
struct SettingsChange {
  std::optional<bool> ipv6Enable;
  std::optional<int64_t> httpsPort;
};

Result<SettingsChange> ReadSettingsChange(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc) return Fail(doc.error());
  // A null document is let past this check along with objects; [] is refused with the type error.
  if (!doc->is_object() && !doc->is_null()) {
    return Fail(ValueReadError(JsonTypeName(*doc), ValueKind::kObject));
  }
  SettingsChange change;
  bool ipv6 = false;
  int64_t port = 0;
  JsonRecord r(*doc, "HTTPServerRequest");
  // Presence is asked apart from the value: an absent member stays nullopt, and the false and 0
  // above can't pass for a requested setting.
  if (FindMember(*doc, "ipv6Enable") != nullptr) {
    r.Field("ipv6Enable", ipv6);
    change.ipv6Enable = ipv6;
  }
  if (FindMember(*doc, "httpsPort") != nullptr) {
    r.Field("httpsPort", port);
    change.httpsPort = port;
  }
  // Type errors surface here, after the optionals were filled: {"ipv6Enable":1} fails and the
  // half-read change is dropped.
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return change;
}

// The content of an uploaded part; `what` ("cert", "key") names it in the errors.
std::string ReadPart(const web::UploadedFile& part, std::string_view what) {
  UniqueFd fd(::open(part.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw server::HTTPErrorf(500, "failed to open {} file, err: {}", what, ErrnoText(errno));
  // Refuses on the recorded size before reading anything. Exactly 1048576 bytes still pass.
  if (part.size > kMaxPemFileBytes) {
    throw server::HTTPErrorf(400, "{}{} file too large, max 1MiB", kInvalidInput, what);
  }
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal interrupted the read before any data came; asking again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw server::HTTPErrorf(500, "failed to read {} file, err: {}", what, ErrnoText(errno));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // Counts the bytes really read, whatever size was recorded, so the string outgrows the limit
    // by at most one 16384-byte buffer.
    if (content.size() > kMaxPemFileBytes) {
      throw server::HTTPErrorf(400, "{}{} file too large, max 1MiB", kInvalidInput, what);
    }
  }
  return content;
}

}  // namespace

// ---- the delayed reload ----------------------------------------------------------------------

DelayedAction::DelayedAction(std::chrono::milliseconds delay, std::function<void()> action)
    : delay_(delay), action_(std::move(action)) {}

// Each call overwrites the due time, so a burst ends in one run: with a delay of 2000 ms, calls at
// 0 and 1500 ms give a single run at 3500 ms. The thread is created by the first call, or the
// first after Stop; the notify makes a waiting Run look at the new time.
void DelayedAction::Arm() {
  std::lock_guard lock(mu_);
  due_ = std::chrono::steady_clock::now() + delay_;
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  cv_.notify_all();
}

// The thread is moved out under the lock but joined outside it, because Run needs the mutex to
// wake and leave; joining with it held would deadlock. An action already running is waited for, so
// the action itself must not call this. A second call finds no thread and does nothing.
void DelayedAction::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    due_.reset();
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

// Holds the mutex except while waiting and while the action runs. Stop requests wake both waits
// through the token.
void DelayedAction::Run(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!due_) {
      cv_.wait(lock, stop, [this] { return due_.has_value(); });
      continue;
    }
    // The copy is what the wait below compares with, so a later Arm shows as a difference.
    const auto due = *due_;
    // True means the due time was moved or dropped: start over with the new state. False means the
    // time came, or a stop was asked for with the due time unchanged, which the next line tells
    // apart.
    if (cv_.wait_until(lock, stop, due, [this, due] { return !due_ || *due_ != due; })) continue;
    if (stop.stop_requested()) break;
    // Cleared before the action, not after: an Arm that comes during the run sets a new time,
    // which must survive to cause another run.
    due_.reset();
    // Unlocked so that Arm, called from request handlers, doesn't wait for a whole reload.
    lock.unlock();
    action_();
    lock.lock();
  }
}

// ---- the component -----------------------------------------------------------------------------

Service::Service(core::Bootstrap& root, Options opts)
    : root_(root),
      device_info_(opts.device_info ? opts.device_info : std::make_shared<osi::deviceinfo::KeptKRT3Provider>()),
      failback_(opts.failback ? opts.failback : std::make_shared<osi::failback::KRTProvider>()),
      exServer_(std::make_unique<httpserver::HTTPServer>(kLog, root, std::move(opts.https))),
      reload_(opts.reload_delay, [this] {
        // The request was answered long before this runs, so a failure can only be logged. The
        // members' order matters: reload_ is declared last, so it is destroyed first and its
        // thread ends while exServer_ still exists.
        if (auto st = exServer_->Reload(); !st) kLog.Error("failed to reload http configuration: {}", st.error());
      }) {}

Status Service::Start() {
  web::Router& router = root_.Router();
  web::RouterGroup security = router.Group("/api/v1/security");
  security.GET("/httpserver", [this](web::Context& c) { GetSettings(c); });
  security.PATCH("/httpserver", [this](web::Context& c) { PatchSettings(c); });
  security.GET("/httpserver/certificate", [this](web::Context& c) { DownloadCertificate(c); });
  security.POST("/httpserver/certificate", [this](web::Context& c) { UploadCertificate(c); });
  security.DELETE("/httpserver/certificate", [this](web::Context& c) { DeleteCertificate(c); });
  web::RouterGroup api = router.Group("/api/");
  api.GET("/_/ping", [](web::Context& c) { c.res.Json(200, {{"data", "pong"}}); });
  api.GET("/_/welcome", [this](web::Context& c) { GetWelcome(c); });
  // Thrown, so that the recovery stage answers it with the error envelope.
  router.NoRoute({[](web::Context&) { throw HttpError(404, "404 page not found"); }});

  // A front end that fails to start doesn't fail the component: the routes are registered already
  // and the settings are still published below.
  if (auto st = exServer_->Start(); !st) kLog.Warn("start external server failed.(err:{})", st.error());
  kLog.Info("API server ready");
  Publish();
  return {};
}

// The reload goes first; otherwise a pending one could run after the front end has stopped. A
// reload still waiting is dropped.
Status Service::Stop() {
  reload_.Stop();
  exServer_->Stop();
  return {};
}

// Reads the configuration back from the HTTPServer, so callers run it after their change was
// accepted.
void Service::Publish() {
  core::database::Update(root_, {{std::string(kCoreDbKey), httpserver::ToJson(exServer_->GetConfiguration())}});
}

void Service::GetSettings(web::Context& c) {
  c.res.Json(200, {{"data", httpserver::ToJson(exServer_->GetConfiguration())}});
}

void Service::PatchSettings(web::Context& c) {
  auto change = ReadSettingsChange(c.req.Body());
  if (!change) throw server::HTTPErrorBadRequest("{}{}", kInvalidInput, change.error());
  // Changes are laid over a copy of the current settings: {"httpsPort":8443} keeps the IPv6
  // setting. The port check below sees the merged value, even when the body named no port.
  httpserver::Configuration next = exServer_->GetConfiguration();
  if (change->ipv6Enable) next.IPv6Enable = *change->ipv6Enable;
  if (change->httpsPort) next.TLSPort = *change->httpsPort;
  if (!LegalPort(next.TLSPort)) throw server::HTTPErrorBadRequest("{}illegal port", kInvalidInput);
  // No certificate or key content goes along, only the current file names, so the pair in use
  // stays.
  if (auto st = exServer_->SetConfiguration(next.IPv6Enable, next.TLSPort, "", "", next.CertFileName,
                                            next.KeyFileName);
      !st) {
    throw server::HTTPErrorBadRequest("{}{}", kInvalidInput, st.error());
  }
  reload_.Arm();
  Publish();
  audit::client::PostByUser(c, "CU01", {}, {"HTTPS Server"});
  GetSettings(c);
}

void Service::DownloadCertificate(web::Context& c) {
  const std::string name = exServer_->GetConfiguration().CertFileName;
  const std::string path = httpserver::HTTPServer::CertificateDir() + "/" + name;
  // The name is tested as well, since with an empty one the path would be the directory itself.
  if (name.empty() || !file::FileExists(path)) throw HttpError(500, "certificate not found");
  c.res.headers.Set("Content-Description", "File Transfer");
  c.res.headers.Set("Content-Disposition", "attachment; filename=" + std::filesystem::path(path).filename().string());
  c.res.File(200, "application/x-x509-ca-cert", path);
}

void Service::UploadCertificate(web::Context& c) {
  // A saved copy of the system to fall back to would no longer match a new pair.
  auto fb = failback_->GetInfo();
  // Having no failback file is the normal case and lets the upload go on; any other error stops
  // it, as the failback's state is then unknown.
  if (!fb && !fb.error().Is(osi::failback::ErrNoSystemFailbackFile)) {
    throw server::HTTPErrorf(500, "failed to get failback info, err: {}", fb.error());
  }
  if (fb && fb->size.value > 0) throw HttpError(409, "system failback is enabled, please disable it first");
  if (!c.req.Header("Content-Type").starts_with("multipart/form-data")) {
    throw HttpError(400, "invalid input, content type should be multipart/form-data");
  }
  auto form = c.req.Form();
  if (!form) throw server::HTTPErrorBadRequest("{}{}", kInvalidInput, form.error());

  std::string cert, key, cert_name, key_name;
  // A missing part is not refused here: its content and name stay empty and
  // SetUserCertConfiguration decides.
  if (const web::UploadedFile* part = (*form)->File("certFile")) {
    cert_name = part->filename;
    cert = ReadPart(*part, "cert");
  }
  if (const web::UploadedFile* part = (*form)->File("keyFile")) {
    key_name = part->filename;
    key = ReadPart(*part, "key");
  }
  // An upload carries no settings, so the current port and IPv6 choice are passed back unchanged.
  const httpserver::Configuration now = exServer_->GetConfiguration();
  if (auto st = exServer_->SetUserCertConfiguration(now.IPv6Enable, now.TLSPort, std::move(cert), std::move(key),
                                                    std::move(cert_name), std::move(key_name));
      !st) {
    throw server::HTTPErrorBadRequest("{}{}", kInvalidInput, st.error());
  }
  reload_.Arm();
  Publish();
  audit::client::PostByUser(c, "CU01", {}, {"HTTPS Server"});
  GetSettings(c);
}

void Service::DeleteCertificate(web::Context& c) {
  if (auto st = exServer_->DeleteUserCertConfiguration(); !st) {
    // Having no user pair to delete gets its own plain message, without the "invalid input"
    // prefix.
    if (st.error().Is(httpserver::ErrCertificateNotFound)) throw HttpError(400, "certificate not found");
    throw server::HTTPErrorBadRequest("{}{}", kInvalidInput, st.error());
  }
  reload_.Arm();
  // Like every other change: core-db and the audit log follow it.
  Publish();
  audit::client::PostByUser(c, "CU01", {}, {"HTTPS Server"});
  c.res.Json(200, {{"message", "certificate deleted successfully"}});
}

void Service::GetWelcome(web::Context& c) {
  auto w = welcome::GetWelcome(*device_info_);
  if (!w) throw server::HTTPErrorf(500, "failed to get welcome info, err:{}", w.error());
  c.res.Json(200, {{"data", welcome::ToJson(*w)}});
}

// Uses the default Options: the platform's own providers and the 2000 ms reload delay.
std::unique_ptr<core::Service> New(core::Bootstrap& root) { return std::make_unique<Service>(root); }

}  // namespace orvel::edge::api::apiserver
