/*
 * Turns the statistics reader's byte counts into whole megabytes and its used share into a float
 * percentage. GetInfo takes the sizes from one read and, through GetUsage, the percentage from a
 * second, so the two may differ slightly when memory use changes in between.
 */
#include "orvel-edge/pkg/osi/device/info/memory/krt.h"

#include "common/jsonwrite.h"
#include "common/sysstat.h"

namespace orvel::edge::osi::memory {
namespace {

constexpr uint64_t kBytesPerMB = 1024 * 1024;

}  // namespace

// A plain float would be widened to JSON's double and print extra digits; this keeps it at
// 60.026043, for example.
nlohmann::ordered_json ToJson(const Usage& usage) { return {{"percent", JsonFloat32(usage.percent)}}; }

nlohmann::ordered_json ToJson(const Info& info) {
  return {{"total", info.total},     {"used", info.used},       {"available", info.available},
          {"unused", info.unused},   {"buffers", info.buffers}, {"cached", info.cached},
          {"free", info.free},       {"unit", info.unit},       {"usage", ToJson(info.usage)}};
}

Result<Info> KRTProvider::GetInfo() const {
  auto vm = sysstat::VirtualMemory();
  if (!vm) return Fail(vm.error());
  auto usage = GetUsage();
  if (!usage) return Fail(usage.error());

  Info info;
  // Integer division drops the remainder: 1536 kB gives 1 MB.
  info.total = vm->total / kBytesPerMB;
  info.used = vm->used / kBytesPerMB;
  info.available = vm->available / kBytesPerMB;
  // Invariant: used <= total in bytes (the reader keeps it so), hence also in MB.
  info.unused = info.total - info.used;
  info.buffers = vm->buffers / kBytesPerMB;
  info.cached = vm->cached / kBytesPerMB;
  info.free = vm->free / kBytesPerMB;
  info.unit = std::string(kUnitMB);
  info.usage = *usage;
  return info;
}

Result<Usage> KRTProvider::GetUsage() const {
  auto vm = sysstat::VirtualMemory();
  if (!vm) return Fail(vm.error());
  return Usage{.percent = static_cast<float>(vm->used_percent)};
}

}  // namespace orvel::edge::osi::memory
