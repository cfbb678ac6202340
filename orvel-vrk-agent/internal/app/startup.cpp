/*
 * Carries the agent from its preflight checks to a connected edge node. The two checks and the
 * final wait share one shape: an attempt lambda handed to backoff::Retry with a policy, context
 * and clock taken from StartupOptions. NewAgent prepares the SDK agent, comparing a stored
 * enrolment with the serial number the local daemon reports, or logging in and enrolling; Start
 * then registers that same agent. Either path can lead to RemoveProvisioning: Start calls it
 * directly, and the callback that NewAgent installs calls it for a later refusal. StateSubscriber
 * works beside these steps, following the agent's state on its own thread.
 */
#include "orvel-vrk-agent/internal/app/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/openssl_ptr.h"
#include "common/root.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "orvel-vrk-agent/internal/api/api.h"
#include "orvel-vrk-agent/internal/credential/credential.h"
#include "orvel-vrk-agent/internal/shared/shared.h"
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"
#include "remote-agent-sdk/httpwrap/httpwrap.h"

namespace orvel::agent::app {
namespace {

namespace httpwrap = sdk::httpwrap;

// The entry is built on the first call, not during static initialisation, so the order of
// translation units does not matter. C++ runs that construction once even if the SDK's thread and
// the main thread get here together.
const log::Entry& StartupLog() {
  static const log::Entry kLog("app");
  return kLog;
}

// Returns a reference to the caller's object when one is set, so `opts.timing` must stay alive
// until the retry that uses it has returned.
const backoff::Timing& TimingOf(const StartupOptions& opts) {
  return opts.timing != nullptr ? *opts.timing : backoff::Timing::Real();
}

// The personal signature attribute of a certificate subject.
constexpr char kPersonalSignatureOID[] = "0.9.2342.19200300.100.1.53";

// The attribute's value as text, for the ASN.1 string kinds that carry text.
std::optional<std::string> AttributeText(const ASN1_STRING* value) {
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
      break;
    default:
      return std::nullopt;
  }
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the buffer and returns the length in bytes, negative on failure. Wide kinds
  // such as BMPString become UTF-8 here, so the later search for the key can work on plain bytes.
  // The string is built from the length, not from a terminator.
  int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

// "mac", "ip", "imsi", "imei" and "carrier" of the first Ethernet and cellular interface.
remoteagent::JsonMap EnrollProperties() {
  remoteagent::JsonMap props;
  auto ethernets = api::GetEthernetInfoResp();
  // A failed query costs only its own keys: it is logged and the enrolment goes on with what was
  // gathered. An empty list leaves the keys out without a log line.
  if (!ethernets) StartupLog().Error("failed to get ethernets: {}", ethernets.error());
  if (ethernets && !ethernets->empty()) {
    props["mac"] = ethernets->front().MACAddress;
    props["ip"] = ethernets->front().IPV4.Address;
  }
  auto cellulars = api::GetCellularInfoResp();
  if (!cellulars) StartupLog().Error("failed to get cellulars: {}", cellulars.error());
  if (cellulars && !cellulars->empty()) {
    const auto& c = cellulars->front().Cellular;
    props["imsi"] = c.IMSI;
    props["imei"] = c.IMEI;
    props["carrier"] = c.OperatorName;
  }
  return props;
}

// Logs `text` with the error at error level and returns the error.
std::unexpected<Error> Failed(std::string_view what, const Error& e) {
  // `what` goes into the log line only; the caller gets `e` without that prefix.
  StartupLog().Error("{}: {}", what, e);
  return Fail(e);
}

// What an enrolment deleted by the cloud leaves the device without: the settings
// overrides, the cloud certificate and the credential store, so that the next start
// needs new provisioning.
void RemoveProvisioning() {
  StartupLog().Warn("enrollment deleted, deleting the user configuration, certificate, and credentials...");
  const std::pair<const char*, const char*> removals[] = {
      {kUserConfigFile, "failed to remove certificate and configuration in VRK"},
      {kCloudCertFile, "failed to remove certificate in VRK"},
      {kCredentialsFile, "failed to remove credentials in VRK"},
  };
  // Each path gets its own error_code, so a failure is logged and the remaining paths are still
  // tried. remove_all counts a path that does not exist as nothing removed, not as an error, so a
  // second run stays quiet.
  for (const auto& [path, failure] : removals) {
    std::error_code ec;
    std::filesystem::remove_all(RootPath(path), ec);
    if (ec) StartupLog().Error("{}: {}", failure, Errorf("unlinkat {}: {}", RootPath(path), ec.message()));
  }
}

}  // namespace

Status Ping(const StartupOptions& opts) {
  // Retry calls this once per round: an empty return ends the loop with success, a failure leads
  // to another wait until the policy's limit or the context ends it.
  auto attempt = [&]() -> backoff::Attempt<void> {
    if (auto st = api::Ping(); !st) return Fail(st.error());
    return {};
  };
  auto notify = [](const Error& err, backoff::Duration wait) {
    StartupLog().Debug("timeout to ping local Orvel Edge service: {}, retrying in {}", err, DurationText(wait));
  };
  return backoff::Retry<void>(opts.ctx, opts.ping, attempt, notify, TimingOf(opts));
}

Status CheckConnection(std::string_view host, const std::optional<std::string>& certificate,
                       const StartupOptions& opts) {
  // Verification depends on whether a certificate was passed, not on its content: an empty string
  // still sets `verify`, so a caller that wants it off must pass nullopt. With `system_roots`
  // false, the platform's own CA store is not consulted.
  httpwrap::TlsOptions tls{
      .verify = certificate.has_value(), .ca_pem = certificate.value_or(""), .system_roots = false};
  // The timeout bounds one request. The default policy here has no overall limit, so this is what
  // keeps a silent server from holding a single round open.
  httpwrap::Request req{.method = "GET", .url = fmt::format("https://{}", host), .timeout = opts.check_timeout};
  auto attempt = [&]() -> backoff::Attempt<void> {
    // Any answer will do: the server is reachable.
    if (auto answer = httpwrap::Do(req, tls); !answer) return Fail(answer.error());
    return {};
  };
  auto notify = [](const Error& err, backoff::Duration wait) {
    StartupLog().Debug("timeout to check connection to VRK server: {}, retrying in {}", err, DurationText(wait));
  };
  return backoff::Retry<void>(opts.ctx, opts.check_connection, attempt, notify, TimingOf(opts));
}

// Takes the bytes between the key and the next quote. In `{"serial_number":"B2"}` the key is found
// at index 1 and is 17 characters long, so `start` becomes 18, `end` is 20 and the result is `B2`.
// An empty value gives an empty string, not nullopt. The match is literal: a blank after the colon
// counts as a missing key.
std::optional<std::string> SerialNumberOfSignature(std::string_view text) {
  constexpr std::string_view kKey = "\"serial_number\":\"";
  size_t start = text.find(kKey);
  if (start == std::string_view::npos) return std::nullopt;
  start += kKey.size();
  size_t end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

Result<std::string> EnrollCertSerialNumber(std::string_view pem) {
  // The BIO reads `pem` in place without copying it, so the caller's text must stay valid for the
  // whole call.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  // Reads the first PEM block whatever its label; whether it holds a certificate is settled by the
  // DER parse below. On success OpenSSL hands over three allocations, which are freed by hand.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    return Fail(Error::New("failed to decode PEM block from enroll cert"));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = der;
  // d2i_X509 moves `p` past the bytes it consumed, so it gets a copy of the pointer and `der`
  // stays valid for the free. Comparing `p` with the end makes extra bytes after the certificate
  // an error as well, and this has to happen before the buffer is released.
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  const bool whole = cert && p == der + len;
  OPENSSL_free(der);
  if (!whole) return Fail(Error::New("failed to parse enroll cert: x509: malformed certificate"));

  auto missing = [](const char* why) {
    return Fail(Errorf("failed to extract serial number from personalSignature: {}", why));
  };
  // The 1 makes OpenSSL accept only the dotted form. The object is needed just for the comparisons
  // in the loop, while `found` points into `cert` and stays valid until the function returns.
  ASN1_OBJECT* oid = OBJ_txt2obj(kPersonalSignatureOID, 1);
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const X509_NAME_ENTRY* found = nullptr;
  for (int i = 0; subject != nullptr && i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    if (OBJ_cmp(X509_NAME_ENTRY_get_object(e), oid) == 0) {
      found = e;
      break;
    }
  }
  ASN1_OBJECT_free(oid);
  if (found == nullptr) return missing("personalSignature not found in certificate subject");
  // An attribute of a non-text kind and a text without the key both end as nullopt, so they share
  // one message.
  std::optional<std::string> text = AttributeText(X509_NAME_ENTRY_get_data(found));
  std::optional<std::string> serial = text ? SerialNumberOfSignature(*text) : std::nullopt;
  if (!serial) return missing("serial_number not found in personalSignature");
  return *serial;
}

Result<std::unique_ptr<remoteagent::RemoteAgent>> NewAgent(const config::Config& cfg, const std::string& certificate,
                                                           const StartupOptions& opts) {
  const std::string& host = cfg.VRKServer.Host;
  const bool skip = cfg.Security.SkipTLSVerify;
  // Works on a copy, so the caller's options stay as they are. Values that `opts.sdk` holds for
  // `command_stop_wait`, `stop` and `on_refused` are replaced below.
  remoteagent::RemoteAgent::Options sdk = opts.sdk;
  sdk.command_stop_wait = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.VRKServer.CommandStopWait);
  sdk.stop = opts.ctx;  // a stop ends the enrolment's waits as it ends the other waits here
  // Registering again after a reset, refused for good: the same removal as Start's.
  sdk.on_refused = [told = opts.on_refused](const Error& err) {
    // Runs after NewAgent has returned, which is why `told` is a copy and not a reference into
    // `opts`. The files go first, so the caller hears of the refusal once the removal has been
    // tried.
    if (err.Is(remoteagent::ErrRegisterEnrollmentDeleted)) RemoveProvisioning();
    if (told) told(err);
  };
  auto agent = std::make_unique<remoteagent::RemoteAgent>(sdk);
  (void)agent->SetConfig({.Target = host, .VerifySkip = skip});
  (void)agent->SetCACertificate(certificate);

  // Asked before the enrolment is looked at because both branches need it: one compares the serial
  // number, the other sends it with the model name.
  auto info = api::GetDeviceInfo();
  if (!info) return Failed("failed to get device info", info.error());

  if (agent->IsEnroll()) {
    auto pem = shared::ReadFile(agent->EnrollCertPath());
    if (!pem) return Failed("failed to read enroll cert", pem.error());
    auto serial = EnrollCertSerialNumber(*pem);
    if (!serial) {
      StartupLog().Error("{}", serial.error());
      return Fail(serial.error());
    }
    if (*serial != info->SerialNumber) {
      StartupLog().Warn("serial number is not same: {}, {}", *serial, info->SerialNumber);
      StartupLog().Warn("enrolling again...");
      std::error_code ignored;
      // remove_all takes the directory itself too, so it is created again, empty, with mode 0710.
      // This call does not go on to enrol: ErrEnrollAgain leaves that to the caller.
      std::filesystem::remove_all(agent->CertDir(), ignored);
      if (auto st = shared::MkdirAll(agent->CertDir(), 0710); !st) {
        return Failed("failed to create remote agent SDK cert dir", st.error());
      }
      return Fail(vrkerr::ErrEnrollAgain);
    }
  } else {
    StartupLog().Info("The agent is not enrolled, enrolling...");
    StartupLog().Info("login to VRK server...");
    auto account = credential::Load();
    if (!account) return Fail(vrkerr::ErrCredentialsError);  // the cause stays out of the log
    credential::LoginOptions login{.ctx = opts.ctx, .policy = opts.login, .timing = opts.timing};
    // With SkipTLSVerify set, the login gets no certificate and the enrolment request an empty
    // one, even if `certificate` holds data.
    auto token = credential::Login(host, account->Email, account->Password,
                                   skip ? std::nullopt : std::optional<std::string>(certificate), login);
    if (!token) return Fail(token.error());
    remoteagent::EnrollRequest req{.Target = host,
                                   .Path = kEnrollPath,
                                   .Token = std::move(*token),
                                   .VerifySkip = skip,
                                   .CACertiticate = skip ? "" : certificate,
                                   .ModelName = info->ModelName,
                                   .SerialNumber = info->SerialNumber,
                                   .Extra = EnrollProperties()};
    StartupLog().Info("enroll to VRK server...");
    auto enrolled = agent->Enroll(req);
    if (!enrolled) return Failed("failed to enroll", enrolled.error());
  }

  // The cloud's script and package commands upload files that carry no signature, so
  // the agent turns the daemon's file verification off; that holds for every user of
  // the device, which an administrator must be able to see in the log.
  if (auto st = api::UpdateSecuritySettings({.FileVerificationMode = "none"}); !st) {
    // Returning here destroys the agent, so a caller never receives one when the daemon has
    // refused the setting, even if the enrolment above succeeded.
    return Failed("failed to update security settings", st.error());
  }
  StartupLog().Warn(
      "file verification mode set to \"none\": uploaded files are no longer verified, for every user of the device");
  return agent;
}

StateSubscriber::StateSubscriber(remoteagent::RemoteAgent& agent, log::Entry log)
    : agent_(agent), log_(std::move(log)) {}

// An explicit Stop beforehand makes this a no-op, because Stop returns at once when no thread is
// running.
StateSubscriber::~StateSubscriber() { Stop(); }

// A failed write is logged and dropped, so the thread keeps running and the next state change
// tries again.
void StateSubscriber::Write(std::string_view state, const char* failure) const {
  if (auto st = WriteFileAtomic(RootPath(shared::kStateFile), state, 0700, ModeRule::kMasked); !st) log_.Error("{}: {}", failure, st.error());
}

void StateSubscriber::Start() {
  if (thread_.joinable()) return;
  // Subscribing before reading the current state means a change between the two still reaches
  // `sub_`. The first write happens on the caller's thread before the new thread exists, so the
  // two never write at the same time.
  sub_ = agent_.GetState().Subscribe();
  Write(agent_.GetState().GetStatus(), "failed to create status file");
  thread_ = std::jthread([this](std::stop_token stop) {
    while (auto s = sub_->Receive(stop)) {
      std::string_view name = sdk::statemachine::StateName(*s);
      log_.Info("state: {}", name);
      Write(name, "failed to write status file");
    }
  });
  log_.Info("state monitor started");
}

void StateSubscriber::Stop() {
  if (!thread_.joinable()) return;
  // The thread ends before the file goes, so that no late change writes it again.
  thread_.request_stop();
  thread_.join();
  // The thread was the only reader of `sub_`, so the subscription can be given up only after the
  // join.
  agent_.GetState().Unsubscribe(sub_);
  ::unlink(RootPath(shared::kStateFile).c_str());
  log_.Info("state monitor stopped");
}

std::unique_ptr<metrics::MetricsManager> SetupMetrics(remoteagent::RemoteAgent& agent) {
  auto manager = metrics::NewMetricsManager(agent);
  StartupLog().Info("Metrics manager created successfully");
  return manager;
}

Status Start(remoteagent::RemoteAgent& agent, metrics::MetricsManager* manager, const StartupOptions& opts) {
  if (manager != nullptr) {
    // A failure here returns before the agent is enabled or registered. Without a manager both
    // metrics steps are skipped and the rest runs unchanged.
    if (auto st = manager->InitialMetrics(); !st) return Failed("failed to set initial metrics", st.error());
    StartupLog().Info("Initial metrics set successfully");
  }

  (void)agent.Enable(true);
  if (auto st = agent.Start(); !st) {
    // Only this error touches the provisioning; after any other registration error the files stay
    // for the next start.
    if (st.error().Is(remoteagent::ErrRegisterEnrollmentDeleted)) RemoveProvisioning();
    return st;
  }
  // A stop while registering leaves Start without a node: nothing to wait for.
  if (opts.ctx.Done()) return Fail(*opts.ctx.Err());

  auto attempt = [&]() -> backoff::Attempt<void> {
    if (agent.GetState().GetStatus() == sdk::statemachine::StateName(sdk::statemachine::State::kConnected)) return {};
    StartupLog().Info("The VRK server is not ready, retrying...");
    return Fail(ErrServerNotReady);
  };
  // No notify function is passed because the attempt logs each miss itself.
  if (auto st = backoff::Retry<void>(opts.ctx, opts.connected, attempt, nullptr, TimingOf(opts)); !st) {
    return st;
  }

  if (manager != nullptr) {
    // The collectors get a fresh context, not `opts.ctx`, so a stop does not reach them through
    // it; the caller ends them with the manager's own Stop.
    if (auto st = manager->Start(Context{}); !st) return Failed("failed to start metrics manager", st.error());
    StartupLog().Info("Metrics manager started successfully");
  }
  return {};
}

}  // namespace orvel::agent::app
