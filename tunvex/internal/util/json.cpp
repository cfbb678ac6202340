/*
 * Turns JSON text into a JsonNode tree, then fills the caller's variables from that tree.
 * ParseJsonNode feeds the parser's events to TreeBuilder, which keeps members in document order.
 * StructReader collects bindings from names to read functions, and Read runs the matching one for
 * each non-null member, so bindings must be added before Read. A member of the wrong type does not
 * stop the reading: the first error is kept and returned once the other members have been read.
 */
#include "tunvex/internal/util/json.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "common/text_forms.h"

namespace orvel::tunvex::util {
namespace {

// As deep as the writers' own reader goes.
constexpr size_t kMaxDepth = 10000;

// Builds a JsonNode tree from the parser's events, keeping duplicate members.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Keeps only a view, so the text must outlive the builder.
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  bool null() override { return Value(JsonNode{}); }
  bool boolean(bool v) override { return Value(JsonNode{.kind = JsonNode::Kind::kBool, .boolean = v}); }
  // Numbers are stored as text, whatever event brought them, so the range check can wait until the
  // wanted type is known.
  bool number_integer(number_integer_t v) override { return Number(fmt::format("{}", v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(fmt::format("{}", v)); }
  // Keeps the literal as written: 1.0 stays "1.0" and is later refused as an int32.
  bool number_float(number_float_t, const string_t& raw) override { return Number(raw); }
  bool string(string_t& v) override { return Value(JsonNode{.kind = JsonNode::Kind::kString, .text = std::move(v)}); }
  // JSON text has no binary values; the parser's interface demands the method.
  bool binary(binary_t&) override { return Value(JsonNode{}); }
  bool start_object(std::size_t) override { return Open(JsonNode::Kind::kObject); }
  // Adds the member with a null value, which the next value event fills through Slot. No earlier
  // member of the same name is looked up, which is how duplicates survive.
  bool key(string_t& k) override {
    stack_.back()->members.emplace_back(std::move(k), JsonNode{});
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(JsonNode::Kind::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // The parser counts characters from 1, so the offending one is at position - 1. For {"a" x}
    // the position is 6, the index 5, and the message says offset 6.
    const size_t pos = position > 0 ? position - 1 : 0;
    if (pos >= text_.size() || TrimSpace(text_.substr(pos)).empty()) {
      err_ = Error::New("unexpected end of JSON input");
    } else if (TrimSpace(text_.substr(0, pos)).empty()) {
      err_ = Errorf("invalid character '{}' looking for beginning of value", text_[pos]);
    } else {
      err_ = Errorf("invalid character '{}' at offset {}", text_[pos], pos + 1);
    }
    return false;
  }

  // Call it once, after the parse, because it moves the tree out. An error takes precedence over a
  // partly built tree.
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
    // The parser reports a key before each value in an object, so members is not empty here.
    if (top->kind == JsonNode::Kind::kObject) return &top->members.back().second;
    return &top->items.emplace_back();
  }
  bool Value(JsonNode v) {
    *Slot() = std::move(v);
    return true;
  }
  bool Open(JsonNode::Kind kind) {
    // The stack holds the containers still open: the 10000th nested one is accepted, the next
    // refused. Returning false stops the parser.
    if (stack_.size() >= kMaxDepth) {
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

std::string_view JsonKindName(JsonNode::Kind kind) {
  switch (kind) {
    case JsonNode::Kind::kNull: return "null";
    case JsonNode::Kind::kBool: return "bool";
    case JsonNode::Kind::kNumber: return "number";
    case JsonNode::Kind::kString: return "string";
    case JsonNode::Kind::kArray: return "array";
    case JsonNode::Kind::kObject: return "object";
  }
  return "null";
}

Result<JsonNode> ParseJsonNode(std::string_view text) {
  // Parser and builder work on this same repaired copy, so the reported positions index the right
  // characters.
  const std::string valid = ToValidUtf8(text);
  TreeBuilder builder(valid);
  // The true asks for the whole input to be consumed, so text after the value is an error; the
  // false refuses comments. The returned bool can be ignored, as each failure leaves its error in
  // the builder.
  nlohmann::json::sax_parse(valid, &builder, nlohmann::json::input_format_t::json, true, false);
  return builder.Take();
}

StructReader::StructReader(std::string struct_name, std::string type_name, std::string path)
    : struct_name_(std::move(struct_name)), type_name_(std::move(type_name)), path_(std::move(path)) {}

// With path "a" the member "b" becomes "a.b"; at the top level it stays "b".
std::string StructReader::MemberPath(std::string_view name) const {
  return path_.empty() ? std::string(name) : fmt::format("{}.{}", path_, name);
}

// Later errors are dropped, so the caller sees the first in document order.
void StructReader::TypeError(std::string_view name, std::string_view value_desc, std::string_view go_type) {
  if (!err_) {
    err_ = Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value_desc, struct_name_,
                  MemberPath(name), go_type);
  }
}

// Lets a custom read pass on a failure from elsewhere, under the same rule that the first error
// stays.
void StructReader::Adopt(const Status& st) {
  if (!err_ && !st) err_ = st.error();
}

// The binding holds a reference to out, which must live until Read is done. On a wrong type out
// keeps its value.
StructReader& StructReader::String(std::string name, std::string& out) {
  return Custom(name, [&out, name](const JsonNode& v, StructReader& r) {
    if (v.kind == JsonNode::Kind::kString) {
      out = v.text;
    } else {
      r.TypeError(name, JsonKindName(v.kind), "string");
    }
  });
}

StructReader& StructReader::Bool(std::string name, bool& out) {
  return Custom(name, [&out, name](const JsonNode& v, StructReader& r) {
    if (v.kind == JsonNode::Kind::kBool) {
      out = v.boolean;
    } else {
      r.TypeError(name, JsonKindName(v.kind), "bool");
    }
  });
}

StructReader& StructReader::Int32(std::string name, int32_t& out) {
  return Custom(name, [&out, name](const JsonNode& v, StructReader& r) {
    if (v.kind != JsonNode::Kind::kNumber) {
      r.TypeError(name, JsonKindName(v.kind), "int32");
      return;
    }
    // A fraction, an exponent or a value beyond 32 bits does not fit.
    auto n = Atoi(v.text);
    // 2147483647 is stored, while 2147483648 is reported as "number 2147483648" and leaves out
    // unchanged.
    if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
      r.TypeError(name, "number " + v.text, "int32");
      return;
    }
    out = static_cast<int32_t>(*n);
  });
}

StructReader& StructReader::Custom(std::string name, NestedRead read) {
  bindings_.push_back({std::move(name), std::move(read)});
  return *this;
}

// An exact match anywhere wins over one that differs in case: with "ID" and "id" bound in that
// order, the key "id" finds the second. The pointer holds until another binding is added.
const StructReader::Binding* StructReader::Find(std::string_view key) const {
  for (const Binding& b : bindings_) {
    if (b.name == key) return &b;
  }
  for (const Binding& b : bindings_) {
    if (EqualFold(b.name, key)) return &b;
  }
  return nullptr;
}

Status StructReader::Read(const JsonNode& v) {
  // A null succeeds and changes nothing, here for the whole value and below for a single member.
  if (v.kind == JsonNode::Kind::kNull) return {};
  if (v.kind != JsonNode::Kind::kObject) {
    if (path_.empty()) {
      return Fail(Errorf("json: cannot unmarshal {} into Go value of type {}", JsonKindName(v.kind), type_name_));
    }
    return Fail(Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", JsonKindName(v.kind), path_,
                       type_name_));
  }
  // Duplicates are read in turn, so {"a":1,"a":2} leaves 2, and a null after them would not undo
  // it. Keys without a binding are skipped.
  for (const auto& [key, value] : v.members) {
    if (value.kind == JsonNode::Kind::kNull) continue;
    if (const Binding* b = Find(key)) b->read(value, *this);
  }
  // Members that were read successfully keep their new values even when an error is returned.
  if (err_) return Fail(*err_);
  return {};
}

}  // namespace orvel::tunvex::util
