// RemoteAgent: what an application sees of the SDK. So far it holds the settings, the
// enrolment and the registration: IsEnroll tells whether the device holds an enrolment
// certificate, Enroll obtains one from the cloud and keeps it with its key in the SDK's
// certificate directory, saveEnrollFiles and loadEnrollFiles move them between the
// stored answer, the files and the registration input, and Register presents them to the
// cloud over mutual TLS to learn the broker, the device's credentials and its node id.
//
//   remoteagent::RemoteAgent agent;                  // data directory "/etc/remoteagent"
//   if (!agent.IsEnroll()) {
//     auto out = agent.Enroll({.Target = host, .Path = "/api/v1/devices/enrollments",
//                              .Token = token, .CACertiticate = ca_pem,
//                              .ModelName = model, .SerialNumber = serial});
//     if (!out) return Fail(out.error());            // "failed to enroll to vrk: ..."
//   }
//   // "<dataDir>/certs/enroll.crt" (0644) and "enroll.key" (0600) now hold the answer.
//   (void)agent.loadEnrollFiles();
//   if (auto st = agent.Register(); !st) {
//     if (st.error().Is(remoteagent::ErrRegisterRenewCertificate)) (void)agent.saveEnrollFiles();
//     ...                                            // and register again
//   }
//   agent.registerOut().HostName, .Port, .AuthData, .DeviceID   // the node's broker and id
//
// Enroll blocks its caller until it succeeds or fails for good: answers 408 and 429 are
// tried again without end, after 10, 30, then 60 seconds (Options set other waits).
// Register blocks for at most one exchange (30 seconds) and never retries. Every line
// goes to the SDK log with origin=enrollment; private keys never do.
//
// Thread safety: none; configure the object and enrol from one thread, before the node
// service exists.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "remote-agent-sdk/internal/logging/logging.h"
#include "remote-agent-sdk/remoteagent/records.h"

namespace orvel::sdk::remoteagent {

// The answers of the enrolment that ask to try again later (408, 429); Enroll waits and
// tries again on them.
inline const Error ErrRequestTimeout = Error::New("request timeout");
inline const Error ErrTooManyRequests = Error::New("too many requests");

// The cloud's refusals of a registration, told apart by identity (Is): renew (the stored
// enrolment answer then holds the new pair), wait and retry, or give up for good.
inline const Error ErrRegisterRejected = Error::New("rejected");
inline const Error ErrRegisterUnauthorized = Error::New("unauthorized");
inline const Error ErrRegisterRenewCertificate = Error::New("renew certificate");
inline const Error ErrRegisterEnrollmentDeleted = Error::New("enrollment deleted");
inline const Error ErrRegisterEnrollmentNotApproved = Error::New("enrollment not approved");
inline const Error ErrRegisterInvalidRequestPayload = Error::New("invalid request payload");
inline const Error ErrRegisterCertificateExpired = Error::New("client certificate has expired");
inline const Error ErrRegisterTooManyRequests = Error::New("too many concurrent request");

inline constexpr std::string_view kDefaultDataDir = "/etc/remoteagent";
inline constexpr std::string_view kRegisterPath = "/api/v1/devices/registrations";

class RemoteAgent {
 public:
  struct Options {
    // The waits before the first, the second, ... retry of an enrolment answered 408 or
    // 429; the last one serves every later retry.
    std::vector<std::chrono::milliseconds> enroll_waits{std::chrono::seconds(10), std::chrono::seconds(30),
                                                        std::chrono::seconds(60)};
    // How a wait is spent (tests record the waits instead).
    std::function<void(std::chrono::milliseconds)> sleep{};
    // One HTTPS exchange with the cloud (enrolment, registration), and the largest answer
    // read.
    std::chrono::milliseconds http_timeout = std::chrono::seconds(30);
    std::size_t max_answer_bytes = std::size_t{1} << 20;
  };

  // New: data directory "/etc/remoteagent", registration path set, nothing else.
  RemoteAgent();
  explicit RemoteAgent(Options opts);

  [[nodiscard]] Status SetConfig(const Config& cfg);
  // The cloud's CA (PEM), added to the system's roots when registration checks the server.
  [[nodiscard]] Status SetCACertificate(const std::string& pem);
  // The data directory as the device knows it (resolved below ORVEL_ROOT).
  [[nodiscard]] Status SetDirPath(const std::string& dir);
  // Prefixes the certificate files' names with `name` and "_".
  [[nodiscard]] Status SetCertName(const std::string& name);

  // Whether the enrolment certificate file exists (the key file is not looked at).
  bool IsEnroll() const;
  // Enrols with the cloud and saves the answer's certificate and key; returns the stored
  // answer.
  [[nodiscard]] Result<EnrollResponse> Enroll(const EnrollRequest& req);

  // Writes the stored answer's certificate (0644), then its key (0600), creating the
  // certificate directory (0755) when missing. Each file is replaced whole or not at all.
  [[nodiscard]] Status saveEnrollFiles();
  // Reads the files that exist into the registration input's EnrollCert and EnrollPK;
  // a missing file leaves its field as it was.
  [[nodiscard]] Status loadEnrollFiles();

  // Registers with the enrolment pair of the registration input (none when either text
  // is empty) and keeps the answer in registerOut. A refusal of the cloud is one of the
  // ErrRegister... values; "renew certificate" leaves the new pair in enrollOut.
  [[nodiscard]] Status Register();

  const EnrollResponse& enrollOut() const { return enrollOut_; }
  EnrollResponse& enrollOut() { return enrollOut_; }
  const RegisterIn& registerIn() const { return registerIn_; }
  const RegisterOut& registerOut() const { return registerOut_; }
  // The certificate directory and the two files, as real paths (below ORVEL_ROOT).
  std::string CertDir() const;
  std::string EnrollCertPath() const;
  std::string EnrollKeyPath() const;

 private:
  void Sleep(std::chrono::milliseconds d) const;

  Options opts_;
  logging::Logger log_;  // origin=enrollment
  EnrollResponse enrollOut_{};
  RegisterIn registerIn_{};
  RegisterOut registerOut_{};
  std::string dataDir_{kDefaultDataDir};
  std::string certName_{};
};

}  // namespace orvel::sdk::remoteagent
