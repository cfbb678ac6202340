#include "common/jsonread.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace orvel {

Result<nlohmann::json> ParseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Name the first offending character the way the tools' callers report it.
    size_t start = text.find_first_not_of(" \t\r\n");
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
    size_t open = what.find('\''), close = what.rfind('\'');
    std::string_view number = open < close ? what.substr(open + 1, close - open - 1) : "";
    return Fail(Errorf("json: cannot unmarshal number {} into Go value of type float64", number));
  }
}

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  if (auto it = obj.find(name); it != obj.end()) {
    found = &*it;
  } else {
    for (auto it2 = obj.begin(); it2 != obj.end(); ++it2) {
      const std::string& k = it2.key();
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) {
        found = &*it2;
        break;
      }
    }
  }
  return found && !found->is_null() ? found : nullptr;
}

std::string_view JsonTypeName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

JsonRecord::JsonRecord(const nlohmann::json& v, std::string type_name) : v_(v), type_name_(std::move(type_name)) {
  if (!v_.is_object() && !v_.is_null()) {
    err_ = Errorf("json: cannot unmarshal {} into Go value of type {}", JsonTypeName(v_), type_name_);
  }
}

const nlohmann::json* JsonRecord::Member(std::string_view name) {
  if (err_) return nullptr;
  return FindMember(v_, name);
}

void JsonRecord::TypeError(std::string_view name, const nlohmann::json& v, std::string_view go_type) {
  if (!err_) {
    err_ = Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", JsonTypeName(v), type_name_, name,
                  go_type);
  }
}

JsonRecord& JsonRecord::Field(std::string_view name, std::string& out) {
  if (const auto* m = Member(name)) {
    if (m->is_string()) {
      out = m->get<std::string>();
    } else {
      TypeError(name, *m, "string");
    }
  }
  return *this;
}

JsonRecord& JsonRecord::Field(std::string_view name, bool& out) {
  if (const auto* m = Member(name)) {
    if (m->is_boolean()) {
      out = m->get<bool>();
    } else {
      TypeError(name, *m, "bool");
    }
  }
  return *this;
}

JsonRecord& JsonRecord::Field(std::string_view name, int64_t& out) {
  if (const auto* m = Member(name)) {
    if (m->is_number_integer()) {
      out = m->get<int64_t>();
      if (m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        TypeError(name, *m, "int64");
      }
    } else if (m->is_number_float()) {
      double d = m->get<double>();
      // A whole number written with an exponent ("1e3") still fits an integer.
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
        out = static_cast<int64_t>(d);
      } else {
        TypeError(name, *m, "int64");
      }
    } else {
      TypeError(name, *m, "int64");
    }
  }
  return *this;
}

JsonRecord& JsonRecord::Field(std::string_view name, int& out) {
  int64_t wide = out;
  Field(name, wide);
  if (!err_) {
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
      TypeError(name, *FindMember(v_, name), "int");
    } else {
      out = static_cast<int>(wide);
    }
  }
  return *this;
}

JsonRecord& JsonRecord::Field(std::string_view name, double& out) {
  if (const auto* m = Member(name)) {
    if (m->is_number()) {
      out = m->get<double>();
    } else {
      TypeError(name, *m, "float64");
    }
  }
  return *this;
}

JsonRecord& JsonRecord::Field(std::string_view name, std::vector<std::string>& out) {
  if (const auto* m = Member(name)) {
    if (!m->is_array()) {
      TypeError(name, *m, "[]string");
      return *this;
    }
    std::vector<std::string> items;
    for (const auto& e : *m) {
      if (e.is_null()) {
        items.emplace_back();
      } else if (e.is_string()) {
        items.push_back(e.get<std::string>());
      } else {
        TypeError(name, e, "string");
        return *this;
      }
    }
    out = std::move(items);
  }
  return *this;
}

namespace {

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
    if (auto st = read(*m); !st) err_ = st.error();
  }
  return *this;
}

Status JsonRecord::Finish() const {
  if (err_) return Fail(*err_);
  return {};
}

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
      --depth;
    }
  }
  return false;
}

}  // namespace orvel
