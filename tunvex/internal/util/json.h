// Reading JSON with the rules of the programs that write the tunnel's files and
// payloads: object members are kept in document order with their duplicates, so that a
// reader can let the later value win, match names without regard to case and leave a
// member unchanged on null. Invalid UTF-8 inside strings reads as U+FFFD; nesting deeper
// than 10000 levels is refused.
//
//   auto doc = util::ParseJsonNode(text);          // "unexpected end of JSON input"
//   util::StructReader r("Configuration", "tunvex.Configuration");
//   r.String("server", conf.server).Int32("maxPacketSize", conf.maxPacketSize);
//   if (auto st = r.Read(*doc); !st) ...           // the first wrong type, worded as "json: cannot unmarshal ..."
//
// All functions are pure; values may be shared between threads for reading.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/utf8.h"

namespace orvel::tunvex::util {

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

// `text` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
using orvel::ToValidUtf8;  // common/utf8.h

[[nodiscard]] Result<JsonNode> ParseJsonNode(std::string_view text);

// Binds the members of one record to variables and reads an object into them: members
// in document order, a name matched exactly or else case-insensitively, unknown members
// ignored, null skipped, the first wrong type remembered while the rest is still read.
class StructReader {
 public:
  using NestedRead = std::function<void(const JsonNode& value, StructReader& parent)>;

  // `struct_name` names the record in errors ("Configuration"); `type_name` is its type
  // as a whole ("tunvex.Configuration"); `path` leads the member names of a nested
  // record ("certificate").
  StructReader(std::string struct_name, std::string type_name, std::string path = "");

  StructReader& String(std::string name, std::string& out);
  StructReader& Bool(std::string name, bool& out);
  StructReader& Int32(std::string name, int32_t& out);
  // A member read by the caller, who reports through TypeError / Adopt.
  StructReader& Custom(std::string name, NestedRead read);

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

}  // namespace orvel::tunvex::util
