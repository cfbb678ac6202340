// The tunnel's topics: named after the group, the device and the session token, plus
// the session identifier for the per-session topics, and the readers of incoming topics
// on either side.
//
//   std::string nstate = model::NStateTopic(profile);
//   std::string c2d_all = model::C2DTopic(profile, "+");    // every session
//   auto t = model::ParseDeviceSideTopic(msg.Topic);         // kData, session "7"
//
// Values go into a topic as they are: a "/" inside one shifts the levels, so its
// messages read as "ignored". Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "tunvex/pkg/tunvex/model/profile.h"

namespace orvel::tunvex::model {

std::string NStateTopic(const CommonProfile& p);
std::string CStateTopic(const CommonProfile& p);
std::string C2DTopic(const CommonProfile& p, std::string_view session);
std::string D2CTopic(const CommonProfile& p, std::string_view session);
std::string CExitTopic(const CommonProfile& p, std::string_view session);
std::string NExitTopic(const CommonProfile& p, std::string_view session);

// A message arriving on the device side.
struct DeviceSideTopic {
  enum class Kind { kIgnored, kClientState, kData, kExit };
  Kind kind = Kind::kIgnored;
  std::string token{};    // kClientState: the fifth level
  std::string session{};  // kData, kExit: the sixth level
};
DeviceSideTopic ParseDeviceSideTopic(std::string_view topic);

// A message arriving on the client side: seven levels or more; "NEXIT" in the seventh
// ends the session of the sixth, anything else is data for it.
struct ClientSideTopic {
  enum class Kind { kIgnored, kData, kExit };
  Kind kind = Kind::kIgnored;
  std::string session{};
};
ClientSideTopic ParseClientSideTopic(std::string_view topic);

// Whether `topic` carries a session's bytes (C2D, D2C): a message of it that is dropped
// leaves a hole in that session's stream.
bool IsDataTopic(std::string_view topic);
// Whether `topic` ends a session (CEXIT, NEXIT).
bool IsExitTopic(std::string_view topic);

}  // namespace orvel::tunvex::model
