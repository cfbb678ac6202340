// Fuzzes what registration does with the cloud's answer before it reaches the device
// certificate: the lenient parse, the merge of a service entry into the kept result, and
// the forms in which the answer is logged or put into an error. Besides not crashing:
// neither form shows a member that holds a private key.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_util.h"
#include "remote-agent-sdk/remoteagent/answer_text.h"
#include "remote-agent-sdk/remoteagent/records.h"

namespace {

constexpr std::array<std::string_view, 2> kSecrets = {"privateKey", "enrollmentPK"};

bool ShowsSecret(const nlohmann::json& j) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (k == kSecrets[0] || k == kSecrets[1] || ShowsSecret(v)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (ShowsSecret(v)) return true;
    }
  }
  return false;
}

void RequireNoSecret(const std::string& shown, const char* what) {
  const auto j = orvel::sdk::remoteagent::ParseAnswer(shown);
  orvel::fuzz::Require(j.is_discarded() || !ShowsSecret(j), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ra = orvel::sdk::remoteagent;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const nlohmann::json answer = ra::ParseAnswer(body);

  ra::RegisterOut out{.HostName = "kept", .Port = 1, .DeviceID = "node"};
  if (answer.is_object() && answer.contains("data") && answer["data"].is_object() &&
      answer["data"].contains("services") && answer["data"]["services"].is_array()) {
    for (const nlohmann::json& service : answer["data"]["services"]) out.MergeJSON(service);
  }
  orvel::fuzz::Require(out.DeviceID == "node", "the node id is never taken from the answer");

  if (!answer.is_discarded()) {
    RequireNoSecret(ra::LoggableAnswer(body, answer, kSecrets), "the debug form shows no key");
    RequireNoSecret(ra::RedactedAnswer(body, answer, kSecrets), "the error form shows no key");
  }
  return 0;
}
