// JSON text as the system's answers, event streams and stored records write it: compact,
// invalid UTF-8 replaced by U+FFFD, and "<", ">", "&", U+2028, U+2029 escaped as
// \u003c, \u003e, \u0026, \u2028, \u2029, so that peers comparing bytes see the forms
// they expect. Safe from any thread.
//
//   std::string body = orvel::JsonMarshal(nlohmann::ordered_json{{"data", info}});
//   // A large value, written as it is formed, never whole in memory:
//   bool sent = orvel::JsonMarshalTo(value, [&](std::string_view piece) { return w.Write(piece); });
//   // A bounded look at a value, for a log line:
//   std::string head = orvel::JsonMarshalPrefix(value, 256);   // ends in "..." when cut
//
// Writing a value recurses once per level of nesting: callers bound the nesting of
// what they accept.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel {

std::string JsonMarshal(const nlohmann::ordered_json& v);
std::string JsonMarshal(const nlohmann::json& v);

// The text of JsonMarshal(v) handed to `sink` in pieces of about 64 KiB. A sink that
// returns false stops the writing, and the function returns false.
bool JsonMarshalTo(const nlohmann::json& v, const std::function<bool(std::string_view)>& sink);

// The text of JsonMarshal(v) when it has at most `max` bytes; otherwise its first `max`
// bytes followed by "...". Only that much is formed.
std::string JsonMarshalPrefix(const nlohmann::json& v, size_t max);

// A 32-bit float as a JSON number in its shortest decimal form, as records with such
// fields are written: 12.3f is 12.3 (not 12.300000190734863) and 50.0f is 50. A value
// that is not finite, which JSON cannot carry, is null.
nlohmann::ordered_json JsonFloat32(float f);

}  // namespace orvel
