// The files and values around a remote session: the local port a service is reached on
// (`GetServicePort`, from the node's writable SSH metrics), the tunnel configuration
// written for each session (one JSON file per session, named by the token and the
// service, mode 0600), and the session-list metric "remoteConnect/sessions", which is
// read back from the file names in the session directory.
//
//   auto port = remoteconnect::GetServicePort(metricValue, "ssh");   // {200, 22, none}
//   std::string text = remoteconnect::TunnelConfText({.broker_host = "b", .broker_port = 8883,
//       .device_id = "dev-1", .token = "t1", .cert_dir = certs, .forward_port = 22});
//   (void)remoteconnect::WriteConfFile(remoteconnect::ConfPath(dir, "t1", "ssh"), text);
//   auto list = remoteconnect::GetRemoteSessionMetrics(dir);  // [{"enable":true,"type":"MQTT",...}]
//
// Pure functions apart from the files they read and write; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "remote-agent-sdk/metric/metric.h"

namespace orvel::sdk::agent::remoteconnect {

inline constexpr std::string_view kSessionsMetric = "remoteConnect/sessions";
inline constexpr std::string_view kSshEnableMetric = "services/sshserver/enable";
inline constexpr std::string_view kSshPortMetric = "services/sshserver/port";
inline constexpr std::string_view kTunnelGroup = "VRK_0.1";
inline constexpr std::string_view kDeviceCertName = "device.crt";
inline constexpr std::string_view kDeviceKeyName = "device.key";
inline constexpr std::string_view kDeviceCAName = "device_ca.crt";

inline const Error ErrSshServerDisable = Error::New("sshserver is disable");
inline const Error ErrSshServerPortNotSet = Error::New("sshserver port is not set");

// A metric's current value in the node's metric table; nullopt when it is not there.
using MetricValueFunc = std::function<std::optional<metric::Value>(const std::string& name)>;

struct ServicePort {
  int Code = 0;  // 200, or 400 with Err
  int Port = 0;
  std::optional<Error> Err{};
};

// "ssh": 200 and "services/sshserver/port" when "services/sshserver/enable" is true;
// else 400 with "sshserver is disable", "sshserver port is not set" (missing or not an
// integer) or "sshserver port is invalid, port:<n>" (negative). "http", "https": 400,
// "<name> is disable". Any other name: 400, "invalid service name:<name>".
ServicePort GetServicePort(const MetricValueFunc& metricValue, std::string_view service);

// What goes into a session's tunnel configuration.
struct TunnelSettings {
  std::string broker_host;  // the first broker of the node's list
  int broker_port = 0;
  std::string device_id;  // the node id registration gave
  std::string token;
  std::string cert_dir;   // as the tunnel opens it (below ORVEL_ROOT already)
  std::string cert_name;  // the certificate names' prefix; empty unless set
  int forward_port = 0;
};

// The tunnel configuration of a session as compact JSON: server, group "VRK_0.1",
// device, token, TLS with the device's certificate, key and CA from `cert_dir`, server
// check left to the handshake, forwardAddr "127.0.0.1:<port>", the 60-minute and
// 10-minute limits and a 30-second retry interval. Texts are escaped as JSON strings.
std::string TunnelConfText(const TunnelSettings& s);

// "<dir>/<token>_<service>.json".
std::string ConfPath(std::string_view dir, std::string_view token, std::string_view service);

// Writes `text` to `path`, created or truncated, readable and writable by its owner only
// (0600, also when the file existed with another mode). Errors read
// "open <path>: permission denied" and the like.
[[nodiscard]] Status WriteConfFile(const std::string& path, std::string_view text);

// One entry of the session list.
struct Session {
  bool Enable = true;
  std::string Type = "MQTT";
  std::string Service;
  std::string Token;
  std::int64_t MaxConnectionTime = 3600;
};

// The sessions named by the entries of `dir` and everything below it, in lexical walk
// order: each entry's name without ".json", split at its last "_", gives token and service;
// names without "_" are skipped. A missing directory gives none.
std::vector<Session> ListSessions(const std::string& dir);
// The list as a compact JSON array ("[]" when empty), members in field order.
std::string SessionsJSON(const std::vector<Session>& sessions);
// The one metric "remoteConnect/sessions" (type "string", the JSON text, timestamp now).
std::vector<metric::Metric> GetRemoteSessionMetrics(const std::string& dir);

}  // namespace orvel::sdk::agent::remoteconnect
