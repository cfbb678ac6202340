/*
 * Reads JSON into program values in two ways. ParseJson yields an nlohmann value whose members
 * JsonRecord copies out by name, while ParseJsonNode builds a JsonNode tree that keeps document
 * order and duplicate members, which JsonStructReader walks, handing each member to the binding
 * registered for it. Both readers match names exactly first and then without regard to case, treat
 * null as absent, and hold on to the first error, so calls can be chained and the outcome checked
 * once, in Finish or Read. They share the wording of their errors through FieldReadError and
 * ValueReadError.
 */
#include "common/jsonread.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/strings.h"
#include "common/text_forms.h"
#include "common/utf8.h"

namespace orvel {

// Turns the library's exceptions into a failed Result, so callers need no try block for malformed
// text or numbers out of range.
Result<nlohmann::json> ParseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Name the first offending character the way the tools' callers report it.
    size_t start = text.find_first_not_of(" \t\r\n");
    // The library counts bytes from 1 and reports the end of input as one past the last byte. For
    // `{"a":` it gives 6, so pos is 5, equal to the size, and the text counts as cut short. The
    // size test below also keeps text[pos] in bounds.
    size_t pos = e.byte > 0 ? e.byte - 1 : 0;
    if (start == std::string_view::npos || pos >= text.size()) {
      return Fail(Error::New("unexpected end of JSON input"));
    }
    if (pos == start) return Fail(Errorf("invalid character '{}' looking for beginning of value", text[pos]));
    return Fail(Errorf("invalid character '{}' after top-level value", text[pos]));
  } catch (const nlohmann::json::out_of_range& e) {
    // A number beyond a double ("1e400"): well-formed text that no value can hold. The
    // library quotes the number in its message.
    std::string_view what = e.what();
    // For a message ending in '1e400' with its quotes, this takes the part between the first and
    // last quote. With fewer than two quotes `open < close` is false and the number stays empty.
    size_t open = what.find('\''), close = what.rfind('\'');
    std::string_view number = open < close ? what.substr(open + 1, close - open - 1) : "";
    return Fail(ValueReadError(fmt::format("the out-of-range number {}", number), ValueKind::kNumber));
  }
}

// An exact match wins; otherwise the first match ignoring case in the object's key order, so
// "PORT" is found before "Port" when looking for "port". An exact member that is null still ends
// the search: the result is nullptr, with no fallback to another spelling.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  if (auto it = obj.find(name); it != obj.end()) {
    found = &*it;
  } else {
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2) {
      if (EqualFold(it2.key(), name)) {
        found = &*it2;
        break;
      }
    }
  }
  return found && !found->is_null() ? found : nullptr;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind; the final return covers values outside the enum.
std::string_view ValueKindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kText:
      return "a text";
    case ValueKind::kBool:
      return "a true/false value";
    case ValueKind::kWholeNumber:
      return "a whole number";
    case ValueKind::kWholeNumber32:
      return "a 32-bit whole number";
    case ValueKind::kNumber:
      return "a number";
    case ValueKind::kNumber32:
      return "a 32-bit number";
    case ValueKind::kObject:
      return "an object";
    case ValueKind::kList:
      return "a list";
    case ValueKind::kTextList:
      return "a list of texts";
    case ValueKind::kNumberList:
      return "a list of numbers";
    case ValueKind::kWholeNumberList:
      return "a list of whole numbers";
    case ValueKind::kObjectList:
      return "a list of objects";
    case ValueKind::kTextMap:
      return "a map of texts";
  }
  return "a value";
}

std::string_view JsonTypeName(const nlohmann::json& v) {
  if (v.is_string()) return "a text";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "true/false";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

std::string JsonNumberText(std::string_view literal) { return fmt::format("the number {}", literal); }

// For example: "json: cannot read a text into field Server.port (a whole number)".
Error FieldReadError(std::string_view json, std::string_view field, ValueKind want) {
  return Errorf("json: cannot read {} into field {} ({})", json, field, ValueKindName(want));
}

Error ValueReadError(std::string_view json, ValueKind want) {
  return Errorf("json: cannot read {} into {}", json, ValueKindName(want));
}

// A null record is accepted and behaves like an empty object. Any other non-object sets the error
// here, before the first Field call, which turns all later reads into no-ops.
JsonRecord::JsonRecord(const nlohmann::json& v, std::string type_name) : v_(v), type_name_(std::move(type_name)) {
  if (!v_.is_object() && !v_.is_null()) err_ = ValueReadError(JsonTypeName(v_), ValueKind::kObject);
}

// The gate that makes the first error stick: once one is set, every member looks absent, so later
// Field calls leave their targets alone.
const nlohmann::json* JsonRecord::Member(std::string_view name) {
  if (err_) return nullptr;
  return FindMember(v_, name);
}

void JsonRecord::TypeError(std::string_view name, const nlohmann::json& v, ValueKind want) {
  if (err_) return;
  // A number that a number field cannot hold is quoted: its digits tell why.
  const bool numeric = want == ValueKind::kWholeNumber || want == ValueKind::kWholeNumber32 ||
                       want == ValueKind::kNumber || want == ValueKind::kNumber32;
  // So 3000000000 for a 32-bit field is reported as "the number 3000000000", while a text in the
  // same field is just "a text".
  const std::string json = numeric && v.is_number() ? JsonNumberText(v.dump()) : std::string(JsonTypeName(v));
  err_ = FieldReadError(json, fmt::format("{}.{}", type_name_, name), want);
}

// A missing or null member leaves `out` as it was, so the caller's initial value serves as the
// default. The other overloads do the same.
JsonRecord& JsonRecord::Field(std::string_view name, std::string& out) {
  if (const auto* m = Member(name)) {
    if (m->is_string()) {
      out = m->get<std::string>();
    } else {
      TypeError(name, *m, ValueKind::kText);
    }
  }
  return *this;
}

JsonRecord& JsonRecord::Field(std::string_view name, bool& out) {
  if (const auto* m = Member(name)) {
    if (m->is_boolean()) {
      out = m->get<bool>();
    } else {
      TypeError(name, *m, ValueKind::kBool);
    }
  }
  return *this;
}

namespace {

// The whole number that `m` holds, or nullopt when it holds none that 64 bits keep.
std::optional<int64_t> WholeNumber(const nlohmann::json& m) {
  // Must come before the is_number_integer test, which is also true for unsigned values:
  // 9223372036854775808 would pass there and turn negative in the conversion.
  if (m.is_number_unsigned()) {
    if (m.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(m.get<uint64_t>());
  }
  if (m.is_number_integer()) return m.get<int64_t>();
  if (m.is_number_float()) {
    double d = m.get<double>();
    // A whole number written with an exponent ("1e3") still fits an integer.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

JsonRecord& JsonRecord::Field(std::string_view name, int64_t& out) {
  if (const auto* m = Member(name)) {
    if (auto n = WholeNumber(*m)) {
      out = *n;
    } else {
      TypeError(name, *m, ValueKind::kWholeNumber);
    }
  }
  return *this;
}

JsonRecord& JsonRecord::Field(std::string_view name, int& out) {
  if (const auto* m = Member(name)) {
    auto n = WholeNumber(*m);
    // The range is tested on the 64-bit value, before the narrowing cast could change it.
    if (n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max()) {
      out = static_cast<int>(*n);
    } else {
      TypeError(name, *m, ValueKind::kWholeNumber32);
    }
  }
  return *this;
}

JsonRecord& JsonRecord::Field(std::string_view name, double& out) {
  if (const auto* m = Member(name)) {
    // Whole numbers are accepted too; beyond 2^53 they may be rounded to the nearest double.
    if (m->is_number()) {
      out = m->get<double>();
    } else {
      TypeError(name, *m, ValueKind::kNumber);
    }
  }
  return *this;
}

JsonRecord& JsonRecord::Field(std::string_view name, std::vector<std::string>& out) {
  if (const auto* m = Member(name)) {
    if (!m->is_array()) {
      TypeError(name, *m, ValueKind::kTextList);
      return *this;
    }
    // Collected aside and moved only when the whole list has been read, so a bad item leaves `out`
    // untouched. A null item becomes an empty string.
    std::vector<std::string> items;
    for (const auto& e : *m) {
      if (e.is_null()) {
        items.emplace_back();
      } else if (e.is_string()) {
        items.push_back(e.get<std::string>());
      } else {
        TypeError(name, e, ValueKind::kText);
        return *this;
      }
    }
    out = std::move(items);
  }
  return *this;
}

namespace {

// Reads through the plain overload for T into a local, and sets `out` only on success, so absent,
// null and badly typed members all leave it unchanged. Member returns nullptr once an error is
// set, so a failing Finish here can only stem from this read.
template <class T>
void ReadOptional(JsonRecord& r, const nlohmann::json* m, std::string_view name, std::optional<T>& out) {
  if (m == nullptr) return;
  T value{};
  r.Field(name, value);
  if (r.Finish()) out = std::move(value);
}

}  // namespace

JsonRecord& JsonRecord::Field(std::string_view name, std::optional<std::string>& out) {
  ReadOptional(*this, Member(name), name, out);
  return *this;
}

JsonRecord& JsonRecord::Field(std::string_view name, std::optional<bool>& out) {
  ReadOptional(*this, Member(name), name, out);
  return *this;
}

JsonRecord& JsonRecord::Field(std::string_view name, std::optional<int64_t>& out) {
  ReadOptional(*this, Member(name), name, out);
  return *this;
}

JsonRecord& JsonRecord::Field(std::string_view name, std::optional<std::vector<std::string>>& out) {
  ReadOptional(*this, Member(name), name, out);
  return *this;
}

JsonRecord& JsonRecord::Field(std::string_view name, const std::function<Status(const nlohmann::json&)>& read) {
  if (const auto* m = Member(name)) {
    // The callback's error is stored as it is, without the field's name. It cannot overwrite an
    // earlier one, because Member would then have returned nullptr.
    if (auto st = read(*m); !st) err_ = st.error();
  }
  return *this;
}

Status JsonRecord::Finish() const {
  if (err_) return Fail(*err_);
  return {};
}

// Measures nesting by scanning the characters, without parsing or recursion. It does not validate:
// any closer matches any opener. `[[1]]` is deeper than 1 but not deeper than 2.
bool JsonDeeperThan(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      if (++depth > max_depth) return true;
    } else if ((ch == '}' || ch == ']') && depth > 0) {
      // The depth > 0 test above keeps a stray closer from wrapping the unsigned counter.
      --depth;
    }
  }
  return false;
}

// ---- In document order ----

namespace {

// As deep as the in-order files' writers' own reader goes.
constexpr size_t kMaxNodeDepth = 10000;

// Builds a JsonNode tree from the parser's events, keeping duplicate members.
class JsonNodeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Keeps only a view, used for error messages, so the text must outlive the builder.
  explicit JsonNodeBuilder(std::string_view text) : text_(text) {}

  bool null() override { return Value(JsonNode{}); }
  bool boolean(bool v) override { return Value(JsonNode{.kind = JsonNode::Kind::kBool, .boolean = v}); }
  bool number_integer(number_integer_t v) override { return Number(fmt::format("{}", v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(fmt::format("{}", v)); }
  // Keeps the literal as written, so "1e3" stays "1e3". Integers too large for 64 bits also arrive
  // here, since the library parses them as floats.
  bool number_float(number_float_t, const string_t& raw) override { return Number(raw); }
  bool string(string_t& v) override { return Value(JsonNode{.kind = JsonNode::Kind::kString, .text = std::move(v)}); }
  bool binary(binary_t&) override { return Value(JsonNode{}); }
  bool start_object(std::size_t) override { return Open(JsonNode::Kind::kObject); }
  bool key(string_t& k) override {
    // Adds a null placeholder that the next value event fills through Slot. Appending without a
    // lookup is what preserves duplicates and order.
    stack_.back()->members.emplace_back(std::move(k), JsonNode{});
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(JsonNode::Kind::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // The position counts from 1. In `[1,x]` it is 4, so pos is 3 and the message reads "invalid
    // character 'x' at offset 4".
    const size_t pos = position > 0 ? position - 1 : 0;
    if (pos >= text_.size() || TrimSpace(text_.substr(pos)).empty()) {
      err_ = Error::New("unexpected end of JSON input");
    } else if (TrimSpace(text_.substr(0, pos)).empty()) {
      err_ = Errorf("invalid character '{}' looking for beginning of value", text_[pos]);
    } else {
      err_ = Errorf("invalid character '{}' at offset {}", text_[pos], pos + 1);
    }
    // Returning false makes the parser stop; the handlers above return true to go on.
    return false;
  }

  // Moves the tree out, so it is meant to be called once, after parsing has ended.
  Result<JsonNode> Take() {
    if (err_) return Fail(*err_);
    return std::move(root_);
  }

 private:
  bool Number(std::string literal) {
    return Value(JsonNode{.kind = JsonNode::Kind::kNumber, .text = std::move(literal)});
  }
  // The slot the next value fills: the root, the newest member of an open object, or a
  // new item of an open array.
  JsonNode* Slot() {
    if (stack_.empty()) return &root_;
    JsonNode* top = stack_.back();
    // back() is valid here because the parser reports a key before each member's value.
    if (top->kind == JsonNode::Kind::kObject) return &top->members.back().second;
    return &top->items.emplace_back();
  }
  bool Value(JsonNode v) {
    *Slot() = std::move(v);
    return true;
  }
  bool Open(JsonNode::Kind kind) {
    // The stack size is the number of open containers, so 10000 may be open and the next is
    // refused. Checked before Slot, which could append an item.
    if (stack_.size() >= kMaxNodeDepth) {
      err_ = Error::New("exceeded max depth");
      return false;
    }
    JsonNode* slot = Slot();
    *slot = JsonNode{.kind = kind};
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  JsonNode root_;
  // Pointers into the tree stay valid: a container is only appended to while it is the
  // innermost open one, and its own slot is not moved until it closes.
  std::vector<JsonNode*> stack_;
  std::optional<Error> err_;
};

}  // namespace

// Uses the same words as JsonTypeName, so both readers describe a wrong type alike.
std::string_view JsonKindName(JsonNode::Kind kind) {
  switch (kind) {
    case JsonNode::Kind::kNull:
      return "null";
    case JsonNode::Kind::kBool:
      return "true/false";
    case JsonNode::Kind::kNumber:
      return "a number";
    case JsonNode::Kind::kString:
      return "a text";
    case JsonNode::Kind::kArray:
      return "an array";
    case JsonNode::Kind::kObject:
      return "an object";
  }
  return "null";
}

Result<JsonNode> ParseJsonNode(std::string_view text) {
  // The builder views this copy, so it must stay alive until Take, and error offsets count in it
  // rather than in `text`.
  const std::string valid = ToValidUtf8(text);
  JsonNodeBuilder builder(valid);
  // The flags make trailing text an error and leave comments unsupported. The return value can be
  // ignored because the builder records each failure itself, and Take reports it.
  nlohmann::json::sax_parse(valid, &builder, nlohmann::json::input_format_t::json, true, false);
  return builder.Take();
}

JsonStructReader::JsonStructReader(std::string struct_name, std::string path)
    : struct_name_(std::move(struct_name)), path_(std::move(path)) {}

// With path "tls" and name "key" this gives "tls.key"; at the top level, where the path is empty,
// just "key".
std::string JsonStructReader::MemberPath(std::string_view name) const {
  return path_.empty() ? std::string(name) : fmt::format("{}.{}", path_, name);
}

void JsonStructReader::TypeError(std::string_view name, std::string_view json, ValueKind want) {
  if (!err_) err_ = FieldReadError(json, fmt::format("{}.{}", struct_name_, MemberPath(name)), want);
}

// Takes over the outcome of a nested read. A success never clears an error already held, and a
// later failure does not replace it.
void JsonStructReader::Adopt(const Status& st) {
  if (!err_ && !st) err_ = st.error();
}

// Only registers a binding; nothing is read until Read runs. `out` is captured by reference and
// must live until then.
JsonStructReader& JsonStructReader::String(std::string name, std::string& out) {
  return Custom(name, [&out, name](const JsonNode& v, JsonStructReader& r) {
    if (v.kind == JsonNode::Kind::kString) {
      out = v.text;
    } else {
      r.TypeError(name, JsonKindName(v.kind), ValueKind::kText);
    }
  });
}

JsonStructReader& JsonStructReader::Bool(std::string name, bool& out) {
  return Custom(name, [&out, name](const JsonNode& v, JsonStructReader& r) {
    if (v.kind == JsonNode::Kind::kBool) {
      out = v.boolean;
    } else {
      r.TypeError(name, JsonKindName(v.kind), ValueKind::kBool);
    }
  });
}

JsonStructReader& JsonStructReader::Int32(std::string name, int32_t& out) {
  return Custom(name, [&out, name](const JsonNode& v, JsonStructReader& r) {
    if (v.kind != JsonNode::Kind::kNumber) {
      r.TypeError(name, JsonKindName(v.kind), ValueKind::kWholeNumber32);
      return;
    }
    // A fraction, an exponent or a value beyond 32 bits does not fit.
    auto n = Atoi(v.text);
    // So "2147483648", one past the largest value, is refused and quoted. Unlike JsonRecord's int
    // field, which takes 1e3 as 1000, this refuses it.
    if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
      r.TypeError(name, JsonNumberText(v.text), ValueKind::kWholeNumber32);
      return;
    }
    out = static_cast<int32_t>(*n);
  });
}

// Every typed binding ends up here. Call it before Read, not from within a callback on the same
// reader: growing the vector could move the function being run.
JsonStructReader& JsonStructReader::Custom(std::string name, NestedRead read) {
  bindings_.push_back({std::move(name), std::move(read)});
  return *this;
}

// Two passes, so an exact name beats an earlier binding that differs only in case. With "ID" and
// "id" bound in that order, the key "id" finds the second and "Id" the first.
const JsonStructReader::Binding* JsonStructReader::Find(std::string_view key) const {
  for (const Binding& b : bindings_) {
    if (b.name == key) return &b;
  }
  for (const Binding& b : bindings_) {
    if (EqualFold(b.name, key)) return &b;
  }
  return nullptr;
}

// Goes through the members in document order, so with duplicates the last one that is not null
// wins: {"a":1,"a":2} leaves 2. Unknown keys are ignored. An error does not end the loop, so
// targets may be partly filled when Read fails, and the first error is the one returned.
Status JsonStructReader::Read(const JsonNode& v) {
  if (v.kind == JsonNode::Kind::kNull) return {};
  if (v.kind != JsonNode::Kind::kObject) {
    // At the top level there is no field to name, so the message speaks of the value alone.
    if (path_.empty()) return Fail(ValueReadError(JsonKindName(v.kind), ValueKind::kObject));
    return Fail(FieldReadError(JsonKindName(v.kind), path_, ValueKind::kObject));
  }
  for (const auto& [key, value] : v.members) {
    if (value.kind == JsonNode::Kind::kNull) continue;
    if (const Binding* b = Find(key)) b->read(value, *this);
  }
  if (err_) return Fail(*err_);
  return {};
}

}  // namespace orvel
