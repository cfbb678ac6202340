// The SDK's public records that an application hands over or gets back: the connection
// settings, the enrolment request and answer, the registration input and result, and the
// commands, metrics and events an application registers or sends.
//
//   remoteagent::EnrollRequest req{.Target = "vrk.example", .Path = "/api/v1/devices/enrollments",
//                                  .Token = token, .ModelName = "M-1", .SerialNumber = "SN1",
//                                  .Extra = {{"firmware", "1.2"}}};
//   req.MarshalJSON();   // {"firmware":"1.2","modelName":"M-1","serialNumber":"SN1"}
//
// Plain values: thread safety is that of the standard types they hold.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "remote-agent-sdk/metric/metric.h"

namespace orvel::sdk::remoteagent {

// The deepest nesting of arrays and objects accepted in a cloud's answer: every answer
// of the contract needs a handful of levels.
inline constexpr size_t kMaxAnswerDepth = 64;

// Any JSON value, by member name.
using JsonMap = std::map<std::string, nlohmann::json>;

struct Config {
  std::string Target{};  // the cloud server's host, optionally ":port"
  bool VerifySkip = false;
};

struct EnrollRequest {
  std::string Target{};  // the cloud host, optionally ":port"
  std::string Path{};    // "/api/v1/devices/enrollments"
  std::string Token{};   // the login's bearer token
  bool VerifySkip = false;
  std::string CACertiticate{};  // PEM of the CA of the server's certificate; "" for the system's roots
  std::string ModelName{};
  std::string SerialNumber{};
  JsonMap Extra{};

  // The request body: one object holding "modelName", "serialNumber" and every member of
  // Extra (which wins over the two fields), members in ascending byte order of their
  // names. Invalid UTF-8 in a text is replaced by U+FFFD.
  std::string MarshalJSON() const;
};

struct EnrollResponse {
  std::string ID{};          // "enrollmentId"
  std::string EnrollCert{};  // "enrollmentCert": PEM certificate
  std::string EnrollPK{};    // "enrollmentPK": PEM private key
  JsonMap Extra{};           // every other member

  // Reads one JSON object. "enrollmentId", "enrollmentCert" and "enrollmentPK" must be
  // texts; the rest goes to Extra. Text nested deeper than kMaxAnswerDepth is refused. On
  // failure the record is left as it was.
  [[nodiscard]] Status UnmarshalJSON(std::string_view text);
};

struct RegisterIn {
  std::string Target{};
  std::string Path{};  // "/api/v1/devices/registrations"
  std::string EnrollCert{};
  std::string EnrollPK{};
  std::string EnrollCA{};
  bool VerifySkip = false;
};

// What registration learnt: the broker, the device's credentials for it and the node id.
// Kept between registrations: an answer lacking a member leaves the field as it was.
struct RegisterOut {
  struct Auth {
    std::string PSK{};          // "psk"; not used
    std::string CA{};           // "ca": the broker's CA, PEM
    std::string Certificate{};  // "certificate": the device certificate, PEM
    std::string PrivateKey{};   // "privateKey": its key, PEM
  };
  std::string Protocol{};  // "protocol"
  std::string HostName{};  // "hostName": the broker's host
  int Port = 0;            // "port"
  std::string AuthType{};  // "authType"; not used
  Auth AuthData{};         // "authData"
  std::string DeviceID{};  // not in the JSON: the common name of AuthData.Certificate

  // Takes the members of one JSON object over the fields, by exact name first, then
  // case-insensitively. A member that is absent, null or of another JSON type (a port
  // that is not a whole number in range) leaves its field as it was; the others are
  // still taken. Anything but an object changes nothing.
  void MergeJSON(const nlohmann::json& v);
};

// A command's, metric's or event's value: any of the metric value kinds
// (metric.h).
using Value = metric::Value;

struct BasicCommandIn {
  std::string TaskID{};
  remoteagent::Value Value{};
};

struct BasicCommandOut {
  std::string TaskID{};
  int Code = 0;  // 200 done, 400 refused, 404 unknown, 500 failed
  std::string Status{};
  remoteagent::Value Value{};
};

struct BasicCommand {
  std::string Name{};
  std::function<BasicCommandOut(const BasicCommandIn&)> Handler{};
};

struct AdvancedCommandIn {
  std::string TaskID{};
  remoteagent::Value Value{};
  std::string Data{};
};

struct AdvancedCommandOut {
  std::string TaskID{};
  int Code = 0;
  std::string Status{};
  remoteagent::Value Value{};
  std::string Data{};
};

struct AdvancedCommand {
  std::string Name{};
  std::function<AdvancedCommandOut(const AdvancedCommandIn&)> Handler{};
};

// A command's late answer. `data` is the SDK's own: applications leave it
// empty.
struct CommandStatus {
  std::string Name{};
  std::string TaskID{};
  int Code = 0;
  remoteagent::Value Value{};
  std::string Status{};  // not sent
  std::string data{};
};

// A metric the device reports; the cloud cannot write it.
struct ReportedMetric {
  std::string Name{};
  std::string Type{};  // a type word of metric.h
  remoteagent::Value Value{};
};

// A metric the cloud may write: Handler takes the written value and returns the
// value to report.
struct ManagedMetric {
  std::string Name{};
  std::string Type{};
  remoteagent::Value Value{};
  std::function<remoteagent::Value(const remoteagent::Value&)> Handler{};
};

struct Event {
  std::string PrvdName{};  // provider
  std::string SrcName{};   // source
  std::string TagName{};
  remoteagent::Value Value{};
  std::string Severity{};
};

// "{ID:... EnrollCert:... EnrollPK:<hidden> Extra:map[k:v]}": the record in its
// "%+v" form for debug lines, the private key left out.
std::string DebugText(const EnrollResponse& r);

// "{Name:... Type:... Value:...}" and "{PrvdName:... SrcName:... TagName:...
// Value:... Severity:...}": the records in their "%+v" form for log lines.
std::string DebugText(const ReportedMetric& m);
std::string DebugText(const Event& e);

// A JSON value in its default text form: texts bare, numbers as written, objects as
// "map[k:v ...]" with sorted keys, arrays as "[a b]", null as "<nil>".
std::string ValueText(const nlohmann::json& v);

}  // namespace orvel::sdk::remoteagent
