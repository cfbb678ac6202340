// CAN ports on the KRT3 platform, through `ov-interface-mgmt can` (10 seconds a call).
// Stateless; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel-edge/pkg/osi/device/can/interface.h"

namespace orvel::edge::osi::can {

class KRT3Provider final : public Provider {
 public:
  [[nodiscard]] Result<std::vector<Info>> GetInfos() const override;
  [[nodiscard]] Result<Info> GetInfoByName(std::string_view name) const override;
  [[nodiscard]] Result<IOState> GetIOStateByName(std::string_view name) const override;
  [[nodiscard]] Status SetInfo(const Info& info) const override;
  [[nodiscard]] Status SetIOStateByName(std::string_view name, const IOState& state) const override;
};

// The tool calls (krt_cmd.cpp).
[[nodiscard]] Result<std::vector<QUBTInterface>> fetchQUBTInterfaces();
[[nodiscard]] Result<QUBTInterface> fetchQUBTInterface(std::string_view name);

// The records (krt_mapper.cpp).
[[nodiscard]] Status ReadJson(const nlohmann::json& v, QUBTInterface& out);
Info buildInfo(const QUBTInterface& item);

}  // namespace orvel::edge::osi::can
