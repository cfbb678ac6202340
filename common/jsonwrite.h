// JSON text as the system's answers, event streams and stored records write it: compact,
// invalid UTF-8 replaced by U+FFFD, and "<", ">", "&", U+2028, U+2029 escaped as
// \u003c, \u003e, \u0026, \u2028, \u2029, so that peers comparing bytes see the forms
// they expect. Safe from any thread.
//
//   std::string body = orvel::JsonMarshal(nlohmann::ordered_json{{"data", info}});
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvel {

std::string JsonMarshal(const nlohmann::ordered_json& v);
std::string JsonMarshal(const nlohmann::json& v);

}  // namespace orvel
