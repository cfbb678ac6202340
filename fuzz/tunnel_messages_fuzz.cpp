// Fuzzes what reaches a tunnel process from outside: every input is read as an MQTT
// topic on either side, as a device-state and a client-state payload, and as the
// configuration file.
//
// Besides not crashing (an exception escaping is a crash): a failure always says why,
// and a reader's answer follows from the text it read.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "tunvex/pkg/tunvex/config.h"
#include "tunvex/pkg/tunvex/model/profile.h"
#include "tunvex/pkg/tunvex/model/topic.h"

namespace model = orvel::tunvex::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto device = model::ParseDeviceSideTopic(text);
  if (device.kind == model::DeviceSideTopic::Kind::kData) {
    orvel::fuzz::Require(text.ends_with("/C2D"), "data without its topic level");
  }
  if (device.kind == model::DeviceSideTopic::Kind::kClientState) {
    orvel::fuzz::Require(text.ends_with("/CSTATE"), "a client state without its topic level");
  }
  const auto client = model::ParseClientSideTopic(text);
  if (client.kind != model::ClientSideTopic::Kind::kIgnored) {
    orvel::fuzz::Require(text.find(client.session) != std::string::npos, "a session not in its topic");
  }

  if (model::IsDeviceOnline(text)) {
    orvel::fuzz::Require(text.find("connected") != std::string::npos, "online without the word");
  }
  if (model::ClientStateOnline(text).has_value()) {
    orvel::fuzz::Require(text.find("online") != std::string::npos, "a client state without the member");
  }

  const std::string path = orvel::fuzz::ScratchDir() + "/conf.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  auto conf = orvel::tunvex::LoadConf(path);
  if (!conf) orvel::fuzz::Require(!conf.error().message().empty(), "a configuration failure without a message");
  return 0;
}
