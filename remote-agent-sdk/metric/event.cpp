#include "remote-agent-sdk/metric/event.h"

#include <nlohmann/json.hpp>
#include <type_traits>

#include "common/jsonwrite.h"

namespace orvel::sdk::metric {
namespace {

std::string Base64(const Bytes& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    const uint32_t n = (uint32_t{in[i]} << 16) | (i + 1 < in.size() ? uint32_t{in[i + 1]} << 8 : 0) |
                       (i + 2 < in.size() ? uint32_t{in[i + 2]} : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

nlohmann::ordered_json ValueJSON(const Value& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, float>) {
          return JsonFloat32(v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return Base64(v);
        } else {
          return v;
        }
      },
      value);
}

}  // namespace

std::string Event::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["prvdName"] = PrvdName;
  j["srcName"] = SrcName;
  j["tagName"] = TagName;
  j["dataValue"] = ValueJSON(Value);
  j["ts"] = Ts;
  j["dataType"] = Type;
  if (!EventSeverity.empty()) j["eventSeverity"] = EventSeverity;
  if (!EventUser.empty()) j["eventUser"] = EventUser;
  return JsonMarshal(j);
}

}  // namespace orvel::sdk::metric
