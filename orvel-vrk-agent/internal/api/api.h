// The daemon operations the agent uses, one function per endpoint, over the client of
// package requests. Each returns the decoded record, or an error that names the
// operation, wraps the request's error and tells the HTTP status (0 when no answer
// arrived):
//
//   auto info = api::GetDeviceInfo();
//   // "failed to get device info: response validation failed: missing required 'data'
//   //  field in response, raw data: map[error:map[code:500 message:...]], status code: 500"
//   if (!info) return Fail(Wrap(info.error(), "failed to get device info: {}", info.error()));
//
// Nothing is retried here. All functions are safe from any thread at once.
#pragma once

#include <string_view>

#include "common/error.h"
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"

namespace orvel::agent::api {

// Succeeds only on status 200: "failed to ping: %w, status code: %d", or for another
// status without error "failed to ping: status code: %d".
[[nodiscard]] Status Ping();

[[nodiscard]] Result<edge_model::DeviceInfoResp> GetDeviceInfo();
[[nodiscard]] Result<edge_model::HostnameResp> GetHostname();
[[nodiscard]] Result<edge_model::ImageInfoResp> GetImageInfo();
[[nodiscard]] Result<edge_model::CPUResp> GetCPUInfo();
[[nodiscard]] Result<edge_model::MemoryResp> GetMemoryInfo();
[[nodiscard]] Result<edge_model::GpsInfoResp> GetGpsInfoResp();
[[nodiscard]] Result<edge_model::EthernetsInfoResp> GetEthernetInfoResp();
[[nodiscard]] Result<edge_model::CellularsInfoResp> GetCellularInfoResp();
[[nodiscard]] Result<edge_model::WifisInfoResp> GetWifiInfoResp();
[[nodiscard]] Result<edge_model::RouteInfoResp> GetRouteInfoResp();
[[nodiscard]] Result<edge_model::DisksInfoResp> GetDisksInfo();
[[nodiscard]] Result<edge_model::PartitionsResp> GetPartitions();

// Sets the daemon's file verification mode; the settings as the daemon echoes them.
[[nodiscard]] Result<edge_model::SecuritySettingsResp> UpdateSecuritySettings(
    const edge_model::SecuritySettingsResp& req);

// Asks the daemon to reboot the device. The daemon's success answer ({"message":
// "rebooting"}, status 200) has no "data" and fails the answer checks: a request error
// with status 200 is a success.
[[nodiscard]] Status Reboot();

// Uploads `content` as the file `filename` to be run by the daemon ("bundle": a tar
// archive holding "run"; any other `mode`: the file itself); the task the daemon queued.
[[nodiscard]] Result<edge_model::TaskResp> RunScript(std::string_view content, std::string_view filename,
                                                     std::string_view mode);

// The current record of the task `taskID`.
[[nodiscard]] Result<edge_model::TaskResp> GetTaskStatus(std::string_view taskID);

}  // namespace orvel::agent::api
