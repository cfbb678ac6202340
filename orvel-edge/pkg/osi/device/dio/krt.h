// Digital I/O on the KRT3 platform, through `ov-interface-mgmt dio` (10 seconds a
// call). Stateless; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel-edge/pkg/osi/device/dio/interface.h"

namespace orvel::edge::osi::dio {

class KRT3Provider final : public Provider {
 public:
  [[nodiscard]] Result<std::vector<Info>> GetInfos() const override;
  [[nodiscard]] Result<Info> GetInfoByName(std::string_view name) const override;
  [[nodiscard]] Status SetInfo(const Info& info) const override;
  [[nodiscard]] Result<std::vector<Hook>> GetHooks() const override;
  [[nodiscard]] Status Upload(int fd, std::string_view name) const override;
  [[nodiscard]] Status DeleteHookByName(std::string_view name) const override;
};

// The tool calls (krt_cmd.cpp); the hook scripts' are peripheral/script.h's with kHooks.
[[nodiscard]] Result<std::vector<QUBTInterface>> fetchQUBTInterfaces();
[[nodiscard]] Result<QUBTInterface> fetchQUBTInterface(std::string_view name);

// The records (krt_mapper.cpp).
[[nodiscard]] Status ReadJson(const nlohmann::json& v, QUBTInterface& out);
Info buildInfo(const QUBTInterface& item, const std::vector<Hook>& hooks);

}  // namespace orvel::edge::osi::dio
