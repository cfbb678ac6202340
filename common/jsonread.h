// Reading the JSON that outside tools print, with the rules of the programs they were
// written for: a member is found by its exact name first, then by a case-insensitive
// match; unknown members are ignored; an absent member or null leaves the zero value;
// a member of the wrong JSON type fails the whole read.
//
//   auto doc = ParseJson(output);                 // "invalid character ..." on bad text
//   if (!doc) return Fail(...);
//   Info info;
//   JsonRecord r(*doc, "Info");
//   r.Field("serialNumber", info.serialNumber).Field("size", info.size, ReadSize);
//   if (auto st = r.Finish(); !st) return Fail(st.error());
//
// Errors read as the original tools' callers print them:
// "json: cannot unmarshal number into Go struct field Info.serialNumber of type string".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel {

// Parses a whole text as one JSON value. A number beyond a double fails as an unmarshal
// into a generic value words it ("json: cannot unmarshal number 1e400 into Go value of
// type float64").
[[nodiscard]] Result<nlohmann::json> ParseJson(std::string_view text);

// The member `name` of object `obj`: exact name first, then case-insensitive; nullptr
// when absent, null, or when `obj` is not an object.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view name);

// Whether the JSON text nests arrays and objects deeper than `max_depth` levels. Reading,
// copying and writing a value recurse once per level, so text from outside is checked
// before it is parsed. A linear scan; strings and their escapes are skipped.
bool JsonDeeperThan(std::string_view text, size_t max_depth);

// JSON type name as the unmarshal errors write it ("string", "number", "object", ...).
std::string_view JsonTypeName(const nlohmann::json& v);

class JsonRecord {
 public:
  // `v` must be an object or null (null reads as all zero values).
  JsonRecord(const nlohmann::json& v, std::string type_name);

  JsonRecord& Field(std::string_view name, std::string& out);
  JsonRecord& Field(std::string_view name, bool& out);
  JsonRecord& Field(std::string_view name, int64_t& out);
  JsonRecord& Field(std::string_view name, int& out);
  JsonRecord& Field(std::string_view name, double& out);
  JsonRecord& Field(std::string_view name, std::vector<std::string>& out);
  // Members that a request may leave out: absent or null leave nullopt, so that "not
  // given" stays apart from an empty or zero value.
  JsonRecord& Field(std::string_view name, std::optional<std::string>& out);
  JsonRecord& Field(std::string_view name, std::optional<bool>& out);
  JsonRecord& Field(std::string_view name, std::optional<int64_t>& out);
  JsonRecord& Field(std::string_view name, std::optional<std::vector<std::string>>& out);
  // A member read by the caller's own reader (a nested record, a list of records).
  JsonRecord& Field(std::string_view name, const std::function<Status(const nlohmann::json&)>& read);

  // The first error met, if any.
  [[nodiscard]] Status Finish() const;

 private:
  const nlohmann::json* Member(std::string_view name);
  void TypeError(std::string_view name, const nlohmann::json& v, std::string_view go_type);

  const nlohmann::json& v_;
  std::string type_name_;
  std::optional<Error> err_;
};

}  // namespace orvel
