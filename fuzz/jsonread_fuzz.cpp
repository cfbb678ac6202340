// Fuzzes the reading of the JSON that outside tools print: ParseJson over the whole
// input, then a small record of every field kind read from it, the way the providers
// read a tool's answer (a nested record and a list of records included).
//
// Besides not crashing (an exception escaping is a crash): a failure always says why.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonread.h"
#include "fuzz/fuzz_util.h"

namespace {

using orvel::JsonRecord;
using orvel::Status;

struct Size {
  int64_t value = 0;
  std::string unit;
};

struct Info {
  std::string type;
  bool enabled = false;
  int port = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  Size size;
  std::vector<Size> parts;
};

Status ReadSize(const nlohmann::json& v, Size& out) {
  return JsonRecord(v, "Size").Field("value", out.value).Field("unit", out.unit).Finish();
}

Status ReadParts(const nlohmann::json& v, std::vector<Size>& out) {
  if (!v.is_array()) {
    return orvel::Fail(orvel::FieldReadError(orvel::JsonTypeName(v), "Info.parts", orvel::ValueKind::kObjectList));
  }
  for (const auto& e : v) {
    if (auto st = ReadSize(e, out.emplace_back()); !st) return st;
  }
  return {};
}

Status ReadInfo(const nlohmann::json& v, Info& out) {
  return JsonRecord(v, "Info")
      .Field("type", out.type)
      .Field("enabled", out.enabled)
      .Field("port", out.port)
      .Field("ratio", out.ratio)
      .Field("tags", out.tags)
      .Field("size", [&out](const nlohmann::json& m) { return ReadSize(m, out.size); })
      .Field("parts", [&out](const nlohmann::json& m) { return ReadParts(m, out.parts); })
      .Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = orvel::ParseJson(text);
  if (!doc) {
    orvel::fuzz::Require(!doc.error().message().empty(), "a parse failure without a message");
    return 0;
  }
  Info info;
  if (auto st = ReadInfo(*doc, info); !st) {
    orvel::fuzz::Require(!st.error().message().empty(), "a read failure without a message");
  }
  return 0;
}
