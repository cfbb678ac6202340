/*
 * Formats the topic strings of a node and of the host state. The ids are inserted as they are,
 * without checking for separators or wildcards.
 */
#include "remote-agent-sdk/internal/agent/proto/topic.h"

#include <fmt/format.h>

namespace orvel::sdk::proto {

std::string NdataTopic(std::string_view groupID, std::string_view nodeID) {
  // Both ids are replaced together, so a topic never mixes a given id with a default: ("",
  // "dev-1") gives myGroup and myNode.
  if (groupID.empty() || nodeID.empty()) {
    groupID = "myGroup";
    nodeID = "myNode";
  }
  return fmt::format("spBv1.0/{}/NDATA/{}", groupID, nodeID);
}

std::string NbirthTopic(std::string_view groupID, std::string_view nodeID) {
  return fmt::format("spBv1.0/{}/NBIRTH/{}", groupID, nodeID);
}

std::string NdeathTopic(std::string_view groupID, std::string_view nodeID) {
  return fmt::format("spBv1.0/{}/NDEATH/{}", groupID, nodeID);
}

std::string NcmdTopic(std::string_view groupID, std::string_view nodeID) {
  return fmt::format("spBv1.0/{}/NCMD/{}", groupID, nodeID);
}

std::string StateTopic(std::string_view hostAppID) { return fmt::format("spBv1.0/STATE/{}", hostAppID); }

}  // namespace orvel::sdk::proto
