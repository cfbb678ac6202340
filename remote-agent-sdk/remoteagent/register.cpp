// Registration: the enrolment pair presented over mutual TLS, the cloud's refusals, and
// the broker, device credentials and node id taken from its answer.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/job.h"
#include "common/openssl_ptr.h"
#include "common/text_forms.h"
#include "remote-agent-sdk/httpwrap/httpwrap.h"
#include "remote-agent-sdk/internal/logging/logging.h"
#include "remote-agent-sdk/remoteagent/answer_text.h"
#include "remote-agent-sdk/remoteagent/remote_agent.h"

namespace orvel::sdk::remoteagent {
namespace {

using orvel::BioPtr;
using orvel::X509Ptr;

// The answer's members that hold private keys: the device's, and a renewed enrolment's.
constexpr std::string_view kRegisterSecrets[] = {"privateKey", "enrollmentPK"};

struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// A line as the standard library's logger writes it to standard error: local date and
// time, the text, a line break.
void StderrLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  const std::string line = fmt::format("{} {}\n", stamp, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Why the system's trust store cannot be read, if it cannot: neither its bundle file nor
// any of its directories is there (each where OpenSSL looks, SSL_CERT_FILE and
// SSL_CERT_DIR first).
std::optional<Error> SystemPoolError() {
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const std::string file = file_env != nullptr && *file_env != '\0' ? file_env : X509_get_default_cert_file();
  if (::access(file.c_str(), R_OK) == 0) return std::nullopt;
  const int file_err = errno;
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  const std::string dirs = dir_env != nullptr && *dir_env != '\0' ? dir_env : X509_get_default_cert_dir();
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    struct stat st {};
    if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    start = end + 1;
  }
  return Errorf("open {}: {}", file, ErrnoText(file_err));
}

// The TLS settings of a registration: the system's roots and the cloud's CA as anchors,
// the enrolment pair as the client certificate when both texts are there.
Result<httpwrap::TlsOptions> getTLS(const std::string& cert, const std::string& key, const std::string& ca,
                                    bool verifySkip) {
  httpwrap::TlsOptions tls{.verify = !verifySkip, .ca_pem = ca, .system_roots = true};
  if (std::optional<Error> err = SystemPoolError()) {
    StderrLine(fmt::format("load system cert pool err, msg: {}", *err));
    tls.system_roots = false;
  }
  if (!cert.empty() && !key.empty()) {
    if (Status st = httpwrap::CheckKeyPair(cert, key); !st) return Fail(st.error());
    tls.cert_pem = cert;
    tls.key_pem = key;
  }
  return tls;
}

// The text at a path of object members; "" when a step is missing or the value is not a
// text.
std::string TextAt(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const nlohmann::json* at = &j;
  for (const char* name : path) {
    if (!at->is_object()) return "";
    auto it = at->find(name);
    if (it == at->end()) return "";
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : "";
}

// What a 400 answer's "renew_certificate" carries: a new enrolment pair. It replaces the
// stored one only when it is usable: the caller saves it over the enrolment files, and a
// missing or broken pair saved there would leave the device unable to register ever again.
Status Renew(const nlohmann::json& answer, EnrollResponse& enrollOut) {
  std::string cert = TextAt(answer, {"error", "enrollmentCert"});
  std::string key = TextAt(answer, {"error", "enrollmentPK"});
  if (Status st = httpwrap::CheckKeyPair(cert, key); !st) {
    return Fail(Wrap(st.error(), "renew certificate: the answer's new enrolment certificate and key are unusable: {}",
                     st.error()));
  }
  enrollOut.EnrollCert = std::move(cert);
  enrollOut.EnrollPK = std::move(key);
  return Fail(ErrRegisterRenewCertificate);
}

// The outcome that the status of an answer, and a 400's "error.message", stand for.
Status CheckStatus(int status, std::string_view body, const nlohmann::json& answer, EnrollResponse& enrollOut,
                   const logging::Logger& log) {
  if (status == 400) {
    const std::string message = TextAt(answer, {"error", "message"});
    if (message == "rejected") {
      log.Debug("ziq service response: Enrollment is rejected");
      return Fail(ErrRegisterRejected);
    }
    if (message == "unauthorized") return Fail(ErrRegisterUnauthorized);
    if (message == "renew_certificate") {
      log.Debug("ziq service response: Renewing Certificate");
      return Renew(answer, enrollOut);
    }
    if (message == "enrollment_deleted") return Fail(ErrRegisterEnrollmentDeleted);
    if (message == "enrollment_not_approved") {
      log.Debug("ziq service response: Enrollment is not approved");
      return Fail(ErrRegisterEnrollmentNotApproved);
    }
    if (message == "invalid_request_payload") return Fail(ErrRegisterInvalidRequestPayload);
  } else if (status == 403) {
    log.Debug("ziq servicxe response: certificate expired");
    return Fail(ErrRegisterCertificateExpired);
  } else if (status == 429) {
    log.Debug("ziq service response: too many concurrent request");
    return Fail(ErrRegisterTooManyRequests);
  } else if (status >= 200 && status <= 299) {
    return {};
  }
  // The body was read whole, so there is no read error to show.
  return Fail(Errorf("failed, http:{{code:{}, payload:{}, err:<nil>}}", status,
                     RedactedAnswer(body, answer, kRegisterSecrets)));
}

// The common name of the certificate in the first PEM block of `pem` (the last one when
// the subject names several); "" when it names none.
Result<std::string> CommonName(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* raw_name = nullptr;
  char* raw_header = nullptr;
  unsigned char* raw_data = nullptr;
  long len = 0;
  const bool found = bio && PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &len) == 1;
  std::unique_ptr<char, OpensslFree> name(raw_name);
  std::unique_ptr<char, OpensslFree> header(raw_header);
  std::unique_ptr<unsigned char, OpensslFree> data(raw_data);
  if (!found) {
    ERR_clear_error();
    return Fail(Error::New("failed to decode device certificate"));
  }
  const unsigned char* p = data.get();
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  if (!cert) {
    ERR_clear_error();
    return Fail(Error::New("failed to parse device certificate: x509: malformed certificate"));
  }
  if (p != data.get() + len) return Fail(Error::New("failed to parse device certificate: x509: trailing data"));

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return std::string();
  unsigned char* raw_utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&raw_utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
  std::unique_ptr<unsigned char, OpensslFree> utf8(raw_utf8);
  if (n < 0) {
    ERR_clear_error();
    return Fail(Error::New("failed to parse device certificate: x509: malformed common name"));
  }
  return std::string(reinterpret_cast<const char*>(utf8.get()), static_cast<size_t>(n));
}

}  // namespace

Status RemoteAgent::Register() {
  // What the steps hand on to each other.
  httpwrap::TlsOptions tls;
  httpwrap::Request request;
  nlohmann::json answer;

  Jobs jobs{.Jobs = {
                {.Name = "setup register tls config",
                 .Func = [&]() -> Status {
                   auto t = getTLS(registerIn_.EnrollCert, registerIn_.EnrollPK, registerIn_.EnrollCA,
                                   registerIn_.VerifySkip);
                   if (!t) return Fail(Wrap(t.error(), "failed to setup register tls config: {}", t.error()));
                   tls = std::move(*t);
                   return {};
                 }},
                {.Name = "create register request",
                 .Func = [&]() -> Status {
                   request = {.method = "POST",
                              .url = fmt::format("https://{}{}", registerIn_.Target, registerIn_.Path),
                              .timeout = opts_.http_timeout,
                              .max_body_bytes = opts_.max_answer_bytes};
                   if (Status st = httpwrap::CheckRequest(request); !st) {
                     return Fail(Wrap(st.error(), "failed to register to vrk: {}", st.error()));
                   }
                   return {};
                 }},
                {.Name = "register to vrk",
                 .Func = [&]() -> Status {
                   auto r = httpwrap::Do(request, tls);
                   if (!r) return Fail(Wrap(r.error(), "failed to perform register to vrk: {}", r.error()));
                   if (r->body_error) {
                     return Fail(Wrap(*r->body_error, "failed to parse register body from vrk: {}", *r->body_error));
                   }
                   answer = ParseAnswer(r->body);
                   if (log_->Enabled(logging::Level::kDebug)) {
                     log_->Debug("register response: {}", LoggableAnswer(r->body, answer, kRegisterSecrets));
                   }
                   return CheckStatus(r->status, r->body, answer, enrollOut_, *log_);
                 }},
                {.Name = "check services info",
                 .Func = [&]() -> Status {
                   const auto data = answer.is_object() ? answer.find("data") : answer.end();
                   if (data == answer.end() || !data->is_object() || !data->contains("services")) {
                     return Fail(Error::New("failed to get services info"));
                   }
                   return {};
                 }},
                {.Name = "setup RegisterOut",
                 .Func = [&]() -> Status {
                   // Kept from the last registration unless the answer names a Sparkplug
                   // B service.
                   const nlohmann::json& services = answer.at("data").at("services");  // checked above
                   if (!services.is_array()) return {};
                   for (const nlohmann::json& service : services) {
                     if (TextAt(service, {"protocol"}) == "sparkplugb") {
                       registerOut_.MergeJSON(service);
                       break;
                     }
                   }
                   return {};
                 }},
                {.Name = "get device ID from CN of cert",
                 .Func = [&]() -> Status {
                   auto cn = CommonName(registerOut_.AuthData.Certificate);
                   if (!cn) return Fail(cn.error());
                   registerOut_.DeviceID = std::move(*cn);
                   return {};
                 }},
            }};
  jobs.Run(*log_, true);
  if (jobs.Result) return Fail(*jobs.Result);
  return {};
}

}  // namespace orvel::sdk::remoteagent
