// Disks on the KRT3 platform, through `ov-interface-mgmt disk` (10 seconds a call); the
// health of an eMMC disk through `udevadm info --query=property --name=<device>` (10
// seconds), whose "DEVPATH=" line (cut before "/block") names the card's directory in
// sysfs, and the card's "life_time" file there, read below the root. Stateless; safe
// from any thread.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel-edge/pkg/osi/device/disk/interface.h"

namespace orvel::edge::osi::disk {

inline constexpr int kCommandTimeoutSeconds = 10;

struct LifeTimeEntry {
  std::string_view key;  // the card's life-time code ("0x0A")
  std::string_view lifetimeUsed;
  std::string_view status;
};

// The card's life-time codes, in this order.
inline constexpr std::array<LifeTimeEntry, 12> emmcLifeTimeTable = {{
    {"0x00", "-", "Not Defined"},
    {"0x01", "0-10%", "Normal"},
    {"0x02", "10-20%", "Normal"},
    {"0x03", "20-30%", "Normal"},
    {"0x04", "30-40%", "Normal"},
    {"0x05", "40-50%", "Normal"},
    {"0x06", "50-60%", "Normal"},
    {"0x07", "60-70%", "Normal"},
    {"0x08", "70-80%", "Normal"},
    {"0x09", "80-90%", "Warning"},
    {"0x0A", "90-100%", "Urgent"},
    {"0x0B", "Exceeds its lifetime", "Critical"},
}};

class KRT3Provider final : public Provider {
 public:
  [[nodiscard]] Result<std::vector<Info>> GetInfos() const override;
  [[nodiscard]] Result<Info> GetInfoByName(std::string_view name) const override;
  [[nodiscard]] Result<IOState> GetIOStateByName(std::string_view name) const override;
  [[nodiscard]] Status SetInfo(const Info& info) const override;
  [[nodiscard]] Status SetIOStateByName(std::string_view name, const IOState& state) const override;
};

// The health of a disk: an eMMC disk's (its name holds "eMMC") from getEMMCHealth;
// none for any other, an empty name or device, or the device "N/A" (nothing is run).
HealthType getHealth(std::string_view name, std::string_view device);
// The wear of the eMMC card `device`. Whatever fails (udevadm, no usable "DEVPATH="
// line, an unreadable file, fewer than two fields, an unknown code) gives no reading.
// The code is the file's second field; the entry whose key equals it wins, else the
// first in table order whose key occurs within it (letter case counts).
HealthType getEMMCHealth(std::string_view device);

// The tool calls (krt_cmd.cpp).
[[nodiscard]] Result<std::vector<QUBTInterface>> fetchQUBTInterfaces();
[[nodiscard]] Result<QUBTInterface> fetchQUBTInterface(std::string_view name);

// The records (krt_mapper.cpp).
[[nodiscard]] Status ReadJson(const nlohmann::json& v, QUBTInterface& out);
Info buildInfo(const QUBTInterface& item);

}  // namespace orvel::edge::osi::disk
