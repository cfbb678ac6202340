// The Sparkplug B topics of the edge node (group id, then node id) and of the primary
// host application's state.
//
//   proto::NdataTopic("VRK_0.1", "dev-1")   // "spBv1.0/VRK_0.1/NDATA/dev-1"
//   proto::StateTopic("VRKHostApplication") // "spBv1.0/STATE/VRKHostApplication"
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvel::sdk::proto {

// "spBv1.0/%s/NDATA/%s"; with either id empty, the data topic of group "myGroup" and
// node "myNode" instead.
std::string NdataTopic(std::string_view groupID, std::string_view nodeID);
// "spBv1.0/%s/NBIRTH/%s".
std::string NbirthTopic(std::string_view groupID, std::string_view nodeID);
// "spBv1.0/%s/NDEATH/%s".
std::string NdeathTopic(std::string_view groupID, std::string_view nodeID);
// "spBv1.0/%s/NCMD/%s".
std::string NcmdTopic(std::string_view groupID, std::string_view nodeID);
// "spBv1.0/STATE/%s" with the primary host application's id.
std::string StateTopic(std::string_view hostAppID);

}  // namespace orvel::sdk::proto
