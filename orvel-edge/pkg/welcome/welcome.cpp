#include "orvel-edge/pkg/welcome/welcome.h"

namespace orvel::edge::welcome {

nlohmann::ordered_json ToJson(const Welcome& w) { return {{"modelName", w.ModelName}}; }

Result<Welcome> GetWelcome(const osi::deviceinfo::Provider& provider) {
  auto info = provider.GetInfo();
  if (!info) return Fail(info.error());
  return Welcome{.ModelName = std::move(info->modelName)};
}

}  // namespace orvel::edge::welcome
