// Buttons on the KRT3 platform, through `ov-interface-mgmt button` (10 seconds a call).
// Stateless; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel-edge/pkg/osi/device/button/interface.h"

namespace orvel::edge::osi::button {

class KRT3Provider final : public Provider {
 public:
  [[nodiscard]] Result<std::vector<Info>> GetInfos() const override;
  [[nodiscard]] Result<Info> GetInfoByName(std::string_view name) const override;
  [[nodiscard]] Status SetInfo(const Info& info) const override;
  [[nodiscard]] Result<std::vector<Action>> GetActions() const override;
  [[nodiscard]] Status Upload(int fd, std::string_view name) const override;
  [[nodiscard]] Status DeleteActionByName(std::string_view name) const override;
};

// The tool calls (krt_cmd.cpp); the action scripts' are peripheral/script.h's with
// kActions.
[[nodiscard]] Result<std::vector<QUBTInterface>> fetchQUBTInterfaces();
[[nodiscard]] Result<QUBTInterface> fetchQUBTInterface(std::string_view name);

// The records (krt_mapper.cpp).
[[nodiscard]] Status ReadJson(const nlohmann::json& v, QUBTInterface& out);
Info buildInfo(const QUBTInterface& item, const std::vector<Action>& actions);

}  // namespace orvel::edge::osi::button
