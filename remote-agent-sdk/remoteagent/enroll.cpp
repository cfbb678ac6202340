// Enrolment: the request to the cloud, its retries, and the enrolment files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/job.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "remote-agent-sdk/httpwrap/httpwrap.h"
#include "remote-agent-sdk/internal/logging/logging.h"
#include "remote-agent-sdk/remoteagent/answer_text.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::sdk::remoteagent {
namespace {

// The answer's member that holds the enrolment key.
constexpr std::string_view kEnrollSecrets[] = {"enrollmentPK"};

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

bool RemoteAgent::IsEnroll() const {
  const std::string path = EnrollCertPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    log_->Debug("enroll cert found: {}", path);
    return true;
  }
  log_->Info("enroll cert not found: {}", PathError("stat", path, errno));
  return false;
}

Result<EnrollResponse> RemoteAgent::Enroll(const EnrollRequest& req) {
  // What one attempt hands from step to step.
  std::string payload;
  nlohmann::json answer;

  Jobs jobs{.Jobs = {
                {.Name = "setup enroll input",
                 .Func = [&]() -> Status {
                   payload = req.MarshalJSON();
                   log_->Debug("enroll payload: {}", payload);
                   return {};
                 }},
                {.Name = "enroll to vrk",
                 .Func = [&]() -> Status {
                   const std::string url = fmt::format("https://{}{}", req.Target, req.Path);
                   auto r = httpwrap::HTTPRequest("POST", url, payload, {{"authorization", "Bearer " + req.Token}},
                                                  !req.VerifySkip, req.CACertiticate, opts_.http_timeout,
                                                  opts_.max_answer_bytes);
                   if (r.err) {
                     if (r.status == 408) return Fail(ErrRequestTimeout);
                     if (r.status == 429) return Fail(ErrTooManyRequests);
                     return Fail(Wrap(*r.err, "failed to enroll to vrk: {}", *r.err));
                   }
                   // Text that is not JSON (or nests too deep to handle safely) holds no
                   // members; the next step then fails.
                   answer = ParseAnswer(r.body);
                   if (log_->Enabled(logging::Level::kDebug)) {
                     log_->Debug("enroll response: {}", LoggableAnswer(r.body, answer, kEnrollSecrets));
                   }
                   return {};
                 }},
                {.Name = "setup enroll output",
                 .Func = [&]() -> Status {
                   if (!answer.is_object() || !answer.contains("data")) {
                     return Fail(Error::New("enroll response: member \"data\" is missing"));
                   }
                   if (Status st = enrollOut_.UnmarshalJSON(answer["data"].dump()); !st) return st;
                   if (log_->Enabled(logging::Level::kDebug)) log_->Debug("enroll output: {}", DebugText(enrollOut_));
                   return saveEnrollFiles();
                 }},
            }};

  for (size_t retry = 0;; ++retry) {
    if (opts_.stop.Done()) return Fail(*opts_.stop.Err());
    jobs.Run(*log_, true);
    if (!jobs.Result) return enrollOut_;
    const Error err = *jobs.Result;
    if (!err.Is(ErrTooManyRequests) && !err.Is(ErrRequestTimeout)) {
      log_->Error("enroll failed: {}", err);
      return Fail(err);
    }
    log_->Warn("enroll failed: {}", err);
    const std::chrono::milliseconds wait =
        opts_.enroll_waits.empty() ? std::chrono::milliseconds(0)
                                   : opts_.enroll_waits[std::min(retry, opts_.enroll_waits.size() - 1)];
    if (!Sleep(wait)) return Fail(*opts_.stop.Err());
  }
}

Status RemoteAgent::saveEnrollFiles() {
  const std::string dir = CertDir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (Status made = MkdirAll(dir, 0755); !made) {
      log_->Error("create {} error: {}", dir, made.error());
      return made;
    }
  }
  const std::string crt = EnrollCertPath();
  const std::string key = EnrollKeyPath();
  // The certificate file is what says the device is enrolled: it is renamed into place
  // last, once its key is there, and neither replaces the earlier pair unless both were
  // written whole.
  if (Status w =
          WriteFilesAtomic({{.path = key, .data = enrollOut_.EnrollPK, .mode = 0600, .rule = ModeRule::kMasked},
                            {.path = crt, .data = enrollOut_.EnrollCert, .mode = 0644, .rule = ModeRule::kMasked}});
      !w) {
    // The error names the file that failed ("open <path>: ...").
    const bool keyFailed = w.error().message().find(key) != std::string::npos;
    log_->Error("write {} error: {}", keyFailed ? key : crt, w.error());
    return w;
  }
  log_->Debug("enroll file saved: {}, {}", crt, key);
  return {};
}

Status RemoteAgent::loadEnrollFiles() {
  const std::string crt = EnrollCertPath();
  const std::string key = EnrollKeyPath();
  auto load = [this](const std::string& path, std::string_view what, std::string& field) -> Status {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    auto text = ReadWholeFile(path);
    if (!text) {
      log_->Error("read {} error: {}", path, text.error());
      return Fail(text.error());
    }
    log_->Debug("enroll {} found: {}", what, path);
    field = std::move(*text);
    return {};
  };
  if (Status st = load(crt, "cert", registerIn_.EnrollCert); !st) return st;
  if (Status st = load(key, "pk", registerIn_.EnrollPK); !st) return st;
  log_->Debug("enroll file loaded: {}, {}", crt, key);
  return {};
}

}  // namespace orvel::sdk::remoteagent
