/*
 * Writes device and client states as JSON text for the sending end and reduces such text to an
 * online answer at the receiving end. The writers build ordered JSON values, so members come out
 * in the order listed here. The two readers work differently: the device one lets JsonStructReader
 * match member names without case, while the client one walks the parsed members itself and takes
 * only the exact name.
 */
#include "tunvex/pkg/tunvex/model/profile.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "common/jsonwrite.h"

namespace orvel::tunvex::model {
namespace {

using nlohmann::ordered_json;

// An absent list gives null and an empty one gives [], so the two stay distinct in the payload.
ordered_json ServicesJson(const std::optional<std::vector<Service>>& services) {
  if (!services) return nullptr;
  ordered_json list = ordered_json::array();
  for (const Service& s : *services) list.push_back(ordered_json{{"name", s.name}, {"source", s.source}});
  return list;
}

}  // namespace

int32_t EffectiveMaxPacketSize(int32_t configured) { return configured > 0 ? configured : kDefaultMaxPacketSize; }

std::string GetDeviceStatePayload(bool connected, const DeviceProfile& profile) {
  // One word serves the device and its children; the `status` fields held in `profile` and its
  // children are not read.
  const std::string status(connected ? kStatusConnected : kStatusDisconnect);
  ordered_json children = nullptr;
  if (profile.childDevices) {
    children = ordered_json::array();
    for (const ChildDevice& c : *profile.childDevices) {
      children.push_back(ordered_json{{"name", c.name},
                                      {"status", status},
                                      {"model", c.model},
                                      {"virtual", c.virtual_},
                                      {"services", ServicesJson(c.services)}});
    }
  }
  // `maxPacketSize` goes out as configured, so a 0 stays 0 here; EffectiveMaxPacketSize is not
  // applied.
  return JsonMarshal(ordered_json{{"group", profile.group},
                                  {"device", profile.device},
                                  {"token", profile.token},
                                  {"maxPacketSize", profile.maxPacketSize},
                                  {"status", status},
                                  {"model", profile.model},
                                  {"services", ServicesJson(profile.services)},
                                  {"childDevices", std::move(children)}});
}

std::string GetClientStatePayload(const ClientBase& client) {
  return JsonMarshal(
      ordered_json{{"id", client.id}, {"online", client.online}, {"maxPacketSize", client.maxPacketSize}});
}

bool IsDeviceOnline(std::string_view payload) {
  auto doc = ParseJsonNode(payload);
  if (!doc) return false;
  std::string status;
  JsonStructReader r("DeviceProfile");
  // `status` stays empty when no usable member is found, and an empty text differs from
  // "connected", so the device counts as offline.
  r.String("status", status);
  (void)r.Read(*doc);  // a wrong member leaves the others read
  return status == kStatusConnected;
}

std::optional<bool> ClientStateOnline(std::string_view payload) {
  auto doc = ParseJsonNode(payload);
  if (!doc || doc->kind != JsonNode::Kind::kObject) return std::nullopt;
  const JsonNode* online = nullptr;
  for (const auto& [key, value] : doc->members) {
    if (key == "online") online = &value;  // the later one wins
  }
  if (online == nullptr) return std::nullopt;
  switch (online->kind) {
    case JsonNode::Kind::kBool:
      return online->boolean;
    case JsonNode::Kind::kNumber:
      // The number is compared as a double, not cut to an integer: 0.5 counts as true.
      return std::strtod(online->text.c_str(), nullptr) != 0;
    case JsonNode::Kind::kString: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      for (std::string_view t : kTrue) {
        if (online->text == t) return true;
      }
      return false;
    }
    // Null, objects and arrays end here: the member is present, so the answer is false and not
    // nullopt.
    default:
      return false;
  }
}

}  // namespace orvel::tunvex::model
