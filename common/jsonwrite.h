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

// A 32-bit float as a JSON number in its shortest decimal form, as records with such
// fields are written: 12.3f is 12.3 (not 12.300000190734863) and 50.0f is 50. A value
// that is not finite, which JSON cannot carry, is null.
nlohmann::ordered_json JsonFloat32(float f);

}  // namespace orvel
