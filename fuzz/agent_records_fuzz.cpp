// Fuzzes what the agent decodes from outside: the daemon's answers read into every
// record of the agent (DecodeData), and the cloud's command data (OTAReq, RunScriptReq).
//
// Besides not crashing (an exception escaping is a crash): a failure always says why,
// and a list that decodes has no more elements than the answer's "data" holds.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/jsonread.h"
#include "fuzz/fuzz_util.h"
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"
#include "orvel-vrk-agent/internal/model/vrk_model/vrk_model.h"

namespace {

namespace em = orvel::agent::edge_model;

template <class T>
void Decode(const nlohmann::json& doc) {
  auto r = em::DecodeDataValue<T>(doc);
  orvel::fuzz::Require(r.has_value() || !r.error().message().empty(), "a decoding failure says why");
}

template <class T>
void DecodeList(const nlohmann::json& doc) {
  auto r = em::DecodeDataValue<T>(doc);
  if (!r) {
    orvel::fuzz::Require(!r.error().message().empty(), "a decoding failure says why");
    return;
  }
  const nlohmann::json* data = orvel::FindMember(doc, "data");
  orvel::fuzz::Require(r->size() == (data != nullptr ? data->size() : 0), "one record per element");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orvel::agent::vrk_model::DecodeOTAReq(text);
  (void)orvel::agent::vrk_model::DecodeRunScriptReq(text);
  auto doc = orvel::ParseJson(text);
  if (!doc) return 0;
  Decode<em::DeviceInfoResp>(*doc);
  Decode<em::HostnameResp>(*doc);
  Decode<em::ImageInfoResp>(*doc);
  Decode<em::CPUResp>(*doc);
  Decode<em::MemoryResp>(*doc);
  Decode<em::GpsInfoResp>(*doc);
  Decode<em::RouteInfoResp>(*doc);
  Decode<em::TaskResp>(*doc);
  Decode<em::SecuritySettingsResp>(*doc);
  DecodeList<em::DisksInfoResp>(*doc);
  DecodeList<em::PartitionsResp>(*doc);
  DecodeList<em::EthernetsInfoResp>(*doc);
  DecodeList<em::WifisInfoResp>(*doc);
  DecodeList<em::CellularsInfoResp>(*doc);
  return 0;
}
