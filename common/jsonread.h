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
//
// Files and payloads whose writers' own readers apply the members one by one, in the
// order they stand, are read in document order instead (JsonNode, JsonStructReader):
// every occurrence of a repeated member is applied in turn, so the later one wins
// whatever the case of its name; null leaves a member as it was; the first wrong type
// is kept while the rest is still read, so members after it are still filled.
//
//   auto doc = ParseJsonNode(text);               // "unexpected end of JSON input"
//   JsonStructReader r("Configuration", "tunvex.Configuration");
//   r.String("server", conf.server).Int32("maxPacketSize", conf.maxPacketSize);
//   if (auto st = r.Read(*doc); !st) ...          // the first wrong type
//
// All functions are pure; values may be shared between threads for reading. A reader
// belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A JSON value as the text holds it: object members in document order with their
// duplicates, numbers as their literal (so "1e3" and "1.5" stay apart from integers).
struct JsonNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text{};  // a string's value, or a number's literal
  std::vector<JsonNode> items{};
  std::vector<std::pair<std::string, JsonNode>> members{};
};

// The kind's name as type errors write it ("string", "number", "bool", ...).
std::string_view JsonKindName(JsonNode::Kind kind);

// Parses a whole text. Invalid UTF-8 inside strings reads as U+FFFD; nesting deeper than
// 10000 levels is refused ("exceeded max depth"). Errors: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", "invalid character '}' at
// offset 15".
[[nodiscard]] Result<JsonNode> ParseJsonNode(std::string_view text);

// Binds the members of one record to variables and reads an object into them: members
// in document order, a name matched exactly or else case-insensitively, unknown members
// ignored, null skipped, the first wrong type remembered while the rest is still read.
class JsonStructReader {
 public:
  using NestedRead = std::function<void(const JsonNode& value, JsonStructReader& parent)>;

  // `struct_name` names the record in errors ("Configuration"); `type_name` is its type
  // as a whole ("tunvex.Configuration"); `path` leads the member names of a nested
  // record ("certificate").
  JsonStructReader(std::string struct_name, std::string type_name, std::string path = "");

  JsonStructReader& String(std::string name, std::string& out);
  JsonStructReader& Bool(std::string name, bool& out);
  // A fraction, an exponent or a value beyond 32 bits is a wrong type.
  JsonStructReader& Int32(std::string name, int32_t& out);
  // A member read by the caller, who reports through TypeError / Adopt.
  JsonStructReader& Custom(std::string name, NestedRead read);

  // Reads `v` (an object, or null for nothing) into the bound variables. The first type
  // error, if any.
  [[nodiscard]] Status Read(const JsonNode& v);

  // Remembers a type error of member `name` unless one is already remembered.
  void TypeError(std::string_view name, std::string_view value_desc, std::string_view go_type);
  // Remembers `err` (from a nested reader) unless one is already remembered.
  void Adopt(const Status& st);
  const std::string& path() const { return path_; }
  std::string MemberPath(std::string_view name) const;

 private:
  struct Binding {
    std::string name;
    NestedRead read;
  };
  const Binding* Find(std::string_view key) const;

  std::string struct_name_;
  std::string type_name_;
  std::string path_;
  std::vector<Binding> bindings_;
  std::optional<Error> err_;
};

}  // namespace orvel
