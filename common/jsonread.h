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
// A wrong type names the member and what it should hold, in this program's words:
// "json: cannot read a number into field Info.serialNumber (a text)". Readers written by
// hand report through FieldReadError / ValueReadError, so that every such message reads
// alike.
//
// Files and payloads whose writers' own readers apply the members one by one, in the
// order they stand, are read in document order instead (JsonNode, JsonStructReader):
// every occurrence of a repeated member is applied in turn, so the later one wins
// whatever the case of its name; null leaves a member as it was; the first wrong type
// is kept while the rest is still read, so members after it are still filled.
//
//   auto doc = ParseJsonNode(text);               // "unexpected end of JSON input"
//   JsonStructReader r("Configuration");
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

// Parses a whole text as one JSON value. A number beyond a double fails ("json: cannot
// read the out-of-range number 1e400 into a number").
[[nodiscard]] Result<nlohmann::json> ParseJson(std::string_view text);

// The member `name` of object `obj`: exact name first, then case-insensitive; nullptr
// when absent, null, or when `obj` is not an object.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view name);

// Whether the JSON text nests arrays and objects deeper than `max_depth` levels. Reading,
// copying and writing a value recurse once per level, so text from outside is checked
// before it is parsed. A linear scan; strings and their escapes are skipped.
bool JsonDeeperThan(std::string_view text, size_t max_depth);

// What a value read from JSON should hold, as the read errors name it. One small
// vocabulary for every reader: records and maps of mixed members are all "an object".
enum class ValueKind {
  kText,             // "a text"
  kBool,             // "a true/false value"
  kWholeNumber,      // "a whole number" (64 bits)
  kWholeNumber32,    // "a 32-bit whole number"
  kNumber,           // "a number"
  kNumber32,         // "a 32-bit number"
  kObject,           // "an object": a record, or a map of any values
  kList,             // "a list" of any values
  kTextList,         // "a list of texts"
  kNumberList,       // "a list of numbers"
  kWholeNumberList,  // "a list of whole numbers"
  kObjectList,       // "a list of objects"
  kTextMap,          // "a map of texts"
};

std::string_view ValueKindName(ValueKind kind);

// What the JSON holds, as the read errors name it: "a text", "a number", "true/false",
// "an array", "an object", "null".
std::string_view JsonTypeName(const nlohmann::json& v);

// A number as the read errors quote it when its literal tells why it does not fit
// ("the number 1.5").
std::string JsonNumberText(std::string_view literal);

// A member of the wrong type: "json: cannot read a number into field Info.serialNumber
// (a text)". `json` is what the text holds (JsonTypeName, JsonKindName or
// JsonNumberText), `field` the record and member path ("Info.serialNumber").
Error FieldReadError(std::string_view json, std::string_view field, ValueKind want);

// A whole value of the wrong type: "json: cannot read an array into an object".
Error ValueReadError(std::string_view json, ValueKind want);

class JsonRecord {
 public:
  // `v` must be an object or null (null reads as all zero values); `type_name` leads the
  // member names in errors ("Info" for "Info.serialNumber").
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
  void TypeError(std::string_view name, const nlohmann::json& v, ValueKind want);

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

// The kind's name as the read errors write it ("a text", "a number", "true/false", ...).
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

  // `struct_name` names the record in errors ("Configuration"); `path` leads the member
  // names of a nested record ("certificate").
  explicit JsonStructReader(std::string struct_name, std::string path = "");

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
  // `json` as for FieldReadError.
  void TypeError(std::string_view name, std::string_view json, ValueKind want);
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
  std::string path_;
  std::vector<Binding> bindings_;
  std::optional<Error> err_;
};

}  // namespace orvel
