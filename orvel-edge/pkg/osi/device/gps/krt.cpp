/*
 * Answers a position request by passing a chain of checks: a cellular module exists, its GPS is
 * supported and enabled, and gpsd accepts a connection. Failed queries return errors, while a
 * check that is not met returns the default Info. Only after that is the monitor's last report
 * used.
 */
#include "orvel-edge/pkg/osi/device/gps/krt.h"

#include <utility>

#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/osi/device/network/cellular/krt.h"
#include "orvel-edge/pkg/osi/device/network/core/zrb.h"

namespace orvel::edge::osi::gps {
namespace {

namespace zrb = network::core;

const edgef::Logger& KrtLog() {
  static const edgef::Logger log("gps");
  return log;
}

// Not in use: no position, whatever the last report holds.
Info NotInUse() { return Info{}; }

}  // namespace

nlohmann::ordered_json Info::ToJson() const {
  auto number = [](const std::optional<double>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  return {{"mode", mode}, {"autoSync", autoSync}, {"latitude", number(latitude)}, {"longitude", number(longitude)}};
}

Result<std::vector<std::string>> CellularInterfaceNames() {
  auto infos = network::cellular::KRT3Provider().GetInfos();
  if (!infos) return Fail(infos.error());
  std::vector<std::string> names;
  names.reserve(infos->size());
  // The names are moved out, which is fine because `infos` is local and dropped on return.
  for (network::cellular::Info& info : *infos) names.push_back(std::move(info.Name));
  return names;
}

// GetInfo uses both without checking, so `monitor` must not be null and `cellulars` must hold a
// callable.
KRT3Provider::KRT3Provider(std::shared_ptr<Monitor> monitor, CellularNames cellulars)
    : monitor_(std::move(monitor)), cellulars_(std::move(cellulars)) {}

Result<Info> KRT3Provider::GetInfo() const {
  // Started ahead of the checks, so even a request that ends early sets the monitor going for
  // later ones.
  monitor_->Start();

  auto cellulars = cellulars_();
  if (!cellulars) return Fail(Wrap(cellulars.error(), "failed to get cellular infos: {}", cellulars.error()));
  if (cellulars->empty()) return NotInUse();

  const std::string& iface = cellulars->front();
  auto capability = zrb::FetchGPSCapabilityByName(iface);
  if (!capability) {
    return Fail(Wrap(capability.error(), "failed to fetch ZRB GPS capability: {}", capability.error()));
  }
  auto state = zrb::FetchGPSStateByName(iface);
  if (!state) return Fail(Wrap(state.error(), "failed to fetch ZRB GPS state: {}", state.error()));
  if (*capability != kGPSCapabilitySupport || *state != kGPSStateEnabled) return NotInUse();

  if (auto probe = DialGpsd(monitor_->port()); !probe) {
    KrtLog().Debug("gpsd is not running, skipping GPS info retrieval: {}", probe.error());
    return NotInUse();
  }

  // Copied once, so the zero test and the returned values use the same numbers.
  const Position p = monitor_->LastReport();
  // With no fix yet, autoSync is still true and only the coordinates stay absent.
  Info info{.mode = "auto", .autoSync = true, .latitude = std::nullopt, .longitude = std::nullopt};
  // Exactly 0 is how a report without a fix, and no report at all, read.
  if (p.latitude != 0 && p.longitude != 0) {
    info.latitude = p.latitude;
    info.longitude = p.longitude;
  }
  return info;
}

}  // namespace orvel::edge::osi::gps
