// The storage partitions that the interface manager knows (tool word "partition"):
// whether and where each is mounted, how full it is, and whether it may be mounted or
// unmounted at all: the partitions of the system disk may not. Backup and image
// install find mount points through GetInfoByName. Nothing is kept between calls.
//
//   partition::KRT3Provider p;
//   auto data = p.GetInfoByName("eMMCp3");      // data->mountpoint, data->usage.total
//   auto usage = p.GetUsage("eMMCp3");
//   Status st = p.SetInfo({.name = "SDp1", .mounted = true});
//
// Providers hold no state; any number may be used from any threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::partition {

inline constexpr std::string_view kTool = "partition";

// Carried by every refusal of a request (the handlers answer 400).
inline const Error ErrBadRequest = Error::New("partition bad request");

// One partition as the tool prints it; all texts.
struct QUBTInterface {
  std::string Name;        // "name"
  std::string Device;      // "device"
  std::string IsMounted;   // "isMounted": "Y" (exactly) when mounted
  std::string Mountpoint;  // "mountpoint"
  std::string FsType;      // "fsType"
  std::string IOState;     // "ioState", read and not used
};

// The usage of a mounted partition's file system, in bytes.
struct Usage {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t used = 0;
  float percent = 0;
  std::string unit{};  // "B" in a record; "" for an unmounted partition on its own route

  nlohmann::ordered_json ToJson() const;
};

struct Capability {
  // [false, true] when the partition may be mounted and unmounted; [] on the system
  // disk, or when the system disk cannot be told.
  std::vector<bool> mountedOptions{};
};

// The REST record.
struct Info {
  std::string name{};
  std::string device{};
  // Answers: always present. Requests: absent (or null) means no change.
  std::optional<bool> mounted{};
  std::string fileSystemType{};
  std::string mountpoint{};
  Usage usage{};              // zeros with unit "B" while not mounted
  Capability capabilities{};  // ignored in requests

  nlohmann::ordered_json ToJson() const;
  // A request; members matched by name in any case, one of the wrong type fails.
  [[nodiscard]] static Result<Info> FromJson(const nlohmann::json& v);
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Every partition with its usage. Errors: "failed to get interfaces: %v"; the first
  // mounted partition whose usage cannot be read fails the whole list with "failed to
  // get usage for %s: %w".
  [[nodiscard]] virtual Result<std::vector<Info>> GetInfos() const = 0;
  // Errors: "failed to get interface %s: %v", "failed to get usage for %s: %w".
  [[nodiscard]] virtual Result<Info> GetInfoByName(std::string_view name) const = 0;
  // The usage read afresh; an unmounted partition gives zeros with an empty unit.
  // Errors: "failed to get interface %s: %v" around GetInfoByName's, "failed to get
  // usage for %s: %w".
  [[nodiscard]] virtual Result<Usage> GetUsage(std::string_view name) const = 0;
  // Mounts or unmounts when the request asks for a state the partition is not in. A
  // state outside the partition's options fails with ErrBadRequest ("partition bad
  // request: invalid mounted %v for %s, valid mount are %v") and runs nothing.
  [[nodiscard]] virtual Status SetInfo(const Info& info) const = 0;
};

}  // namespace orvel::edge::osi::partition
