/*
 * Wraps the daemon's HTTP endpoints as typed calls: each builds a URL, sends one request through
 * the requests client and either moves the decoded record out or wraps the error with the
 * operation's name and the HTTP status. Plain reads share Fetch, while operations with a body, or
 * with their own idea of success, handle the answer themselves. The functions keep no state
 * between calls and need no order.
 */
#include "orvel-vrk-agent/internal/api/api.h"

#include <string>

#include <fmt/format.h>

#include "common/strings.h"
#include "orvel-vrk-agent/internal/requests/requests.h"

namespace orvel::agent::api {

namespace {

using namespace edge_model;

std::string URL(std::string_view path) { return std::string(requests::kBaseURL) + std::string(path); }

// `s` as one path segment: a task id can name a task, never another resource or a query.
std::string PathEscape(std::string_view s) {
  // Letters, digits and the listed marks stay; other bytes become a percent sign and two hex
  // digits, so "a/b c" gives "a%2Fb%20c". The percent sign itself is escaped too, so an id that
  // already looks escaped is not taken for an escape. The cast reads the byte as 0 to 255, which
  // always fits two digits.
  std::string out;
  for (char c : s) {
    if (IsAsciiAlnum(c) || std::string_view("-._~$&+:=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A GET of `path` below the base URL, its error worded as "<what>: %w, status code: %d".
template <class T>
Result<T> Fetch(std::string_view path, std::string_view what) {
  auto r = requests::Get<T>(URL(path));
  // The status is held beside the value, not inside it, so it can still be reported when decoding
  // fails.
  if (!r.value) return Fail(Wrap(r.value.error(), "{}: {}, status code: {}", what, r.value.error(), r.status));
  return std::move(*r.value);
}

}  // namespace

Status Ping() {
  auto r = requests::Get<requests::AnyData>(requests::kPingURL);
  if (!r.value) return Fail(Wrap(r.value.error(), "failed to ping: {}, status code: {}", r.value.error(), r.status));
  // An answer such as 201 can carry a valid body and pass the check above, so the status needs its
  // own test.
  if (r.status != 200) return Fail(Errorf("failed to ping: status code: {}", r.status));
  return {};
}

// The result type given to Fetch decides how the answer is decoded. The paths and error texts of
// these getters are compared literally in api_test.cpp, so a change here needs one there.
Result<DeviceInfoResp> GetDeviceInfo() {
  return Fetch<DeviceInfoResp>("/device/info/deviceinfo", "failed to get device info");
}
Result<HostnameResp> GetHostname() { return Fetch<HostnameResp>("/device/info/hostname", "failed to get hostname"); }
Result<ImageInfoResp> GetImageInfo() {
  return Fetch<ImageInfoResp>("/device/info/imageinfo", "failed to get image info");
}
Result<CPUResp> GetCPUInfo() { return Fetch<CPUResp>("/device/info/cpu", "failed to get CPU info"); }
Result<MemoryResp> GetMemoryInfo() { return Fetch<MemoryResp>("/device/info/memory", "failed to get memory info"); }
Result<GpsInfoResp> GetGpsInfoResp() { return Fetch<GpsInfoResp>("/device/gps", "failed to get gps info"); }
Result<EthernetsInfoResp> GetEthernetInfoResp() {
  return Fetch<EthernetsInfoResp>("/device/network/ethernets", "failed to get ethernet info");
}
Result<CellularsInfoResp> GetCellularInfoResp() {
  return Fetch<CellularsInfoResp>("/device/network/cellulars", "failed to get cellular info");
}
Result<WifisInfoResp> GetWifiInfoResp() {
  return Fetch<WifisInfoResp>("/device/network/wifis", "failed to get wifi info");
}
Result<RouteInfoResp> GetRouteInfoResp() {
  return Fetch<RouteInfoResp>("/device/network/route", "failed to get route info");
}
Result<DisksInfoResp> GetDisksInfo() { return Fetch<DisksInfoResp>("/device/disks", "failed to get disk info"); }
Result<PartitionsResp> GetPartitions() {
  return Fetch<PartitionsResp>("/device/partitions", "failed to get partitions");
}

Result<SecuritySettingsResp> UpdateSecuritySettings(const SecuritySettingsResp& req) {
  auto opt = requests::WithJSON(req);
  // Encoding fails before anything is sent, hence an error text without a status.
  if (!opt) return Fail(Wrap(opt.error(), "failed to create request option: {}", opt.error()));
  auto r = requests::Patch<SecuritySettingsResp>(URL("/security/settings"), *opt);
  if (!r.value) {
    return Fail(Wrap(r.value.error(), "failed to update security settings: {}, status code: {}", r.value.error(),
                     r.status));
  }
  return std::move(*r.value);
}

Status Reboot() {
  auto r = requests::Post<requests::AnyData>(URL("/system/reboot"), requests::RequestOption{});
  // Both conditions are needed: a 200 whose body fails the checks counts as success, and so does a
  // 202 whose body passes them. A 409 with an error body, or status 0 when no answer came, is a
  // failure.
  if (!r.value && r.status != 200) {
    return Fail(Wrap(r.value.error(), "failed to reboot device: {}, status code: {}", r.value.error(), r.status));
  }
  return {};
}

Result<TaskResp> RunScript(std::string_view content, std::string_view filename, std::string_view mode) {
  // The comparison is exact, so "Bundle" or an empty mode selects the file upload.
  const std::string url = URL(mode == "bundle" ? "/system/upload-and-execute?mode=bundle"
                                               : "/system/upload-and-execute?mode=file");
  auto r = requests::Post<TaskResp>(url, requests::WithMultipart("file", filename, content));
  if (!r.value) {
    return Fail(Wrap(r.value.error(), "failed to run script: {}, status code: {}", r.value.error(), r.status));
  }
  return std::move(*r.value);
}

Result<TaskResp> GetTaskStatus(std::string_view taskID) {
  return Fetch<TaskResp>("/system/tasks/" + PathEscape(taskID), "failed to get task status");
}

}  // namespace orvel::agent::api
