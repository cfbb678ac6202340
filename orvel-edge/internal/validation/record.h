// The record validator: checks the rules attached to the fields of a request record
// and reports every failing field in the one form that clients compare, one line per
// field, lines joined by "\n":
//
//   Key: 'Info.State' Error:Field validation for 'State' failed on the 'oneof' tag
//
// A check is written beside the record, field by field, in the record's field order;
// each rule runs at once and the first rule a field breaks is the one reported:
//
//   validation::Validation v("Info");
//   v.Field("State", info.state).OmitEmpty().OneOf({"on", "off"});
//   v.Field("Port", info.port).Min(1).Max(65535);
//   if (auto st = v.Result(); !st) throw HttpError(400, 400, st.error().message());
//
// Naming. A record is named by its type ("Info", "Profile", "Settings", "BackupReq"),
// a field by the record's field name in the same capitalised form ("IPMethod",
// "PingIPv4TargetHost", "RouteList"); a field known only by its JSON key takes that
// key with its first letter in upper case ("ssid" -> "Ssid"). Nested records and list
// elements extend the key: "Profile.IPv4.Address", "Settings.Profiles[1].Name"; a list
// body (a JSON array checked as a whole) has an unnamed root: "[1].Name".
//
// Rules, with the tag each reports:
//   Required()          "required"  text not empty, number not 0, bool true, list not
//                                   empty; on a std::optional: present (null is absent)
//   OmitEmpty()         -           the remaining rules pass an empty or absent value
//   Min(n), Max(n)      "min" "max" at least / at most n:
//   Gte(n), Lte(n)      "gte" "lte"   a number by its value (signed and unsigned compare
//   Gt(n), Lt(n)        "gt" "lt"     by value), a duration by its value (n a duration),
//                                     a text by its characters, a list by its elements
//   OneOf({...})        "oneof"     text or integer equal to one of the values
//   IP(), IPv4(), IPv6() "ip" "ipv4" "ipv6"  IPv4 is the dotted form only
//   Rule(tag)           tag         a text rule registered on the Validator
//   Rule(tag, pred)     tag         an ad-hoc rule: pred(value) -> bool
//   Dive(fn)            -           fn for each list element, as field "Name[i]"
//   Record(fn)          -           fn(Validation&, const R&) for a nested record
// A rule on an absent std::optional passes (only Required refuses it). Characters are
// UTF-8 code points, each byte of a broken sequence counting as one.
//
// Nested records and lists:
//   void CheckProfile(validation::Validation& v, const Profile& p) {
//     v.Field("Name", p.name).Required();
//     v.Field("IPv4", p.ipv4).Record(CheckProfileIPv4);
//   }
//   validation::Validation v("Settings");
//   v.Field("Profiles", s.profiles).Dive(CheckProfile);      // each element a record
//   v.Field("Names", s.names).Dive([](auto& e) { e.Required(); });  // each element a field
//   validation::Validation list;                               // a list body
//   list.Dive(body, CheckProfile);                             // "[0].Name", ...
//
// Per component: a `Validator` holds the named text rules that its records use
// ("ipv4_or_empty", "username", ...); `validator.Check("Info")` starts a Validation
// that sees them. The message never quotes the checked values.
//
// Thread safety: a Validator may be shared by all request threads (registration and
// checks lock internally); a Validation and its FieldChecks belong to one thread and one
// check. A FieldCheck refers to the value it checks and to its Validation: use it within
// the statement that makes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/validation/address.h"

namespace orvel::edge::validation {

// Carried by every failure that Validation::Result returns, so that a caller can tell
// a broken rule from its own errors with Is().
inline const Error ErrFieldValidation = Error::New("field validation failed");

// One failing field.
struct FieldError {
  std::string Namespace;  // "Info.State", "Settings.Profiles[1].Name", "[0].Name"
  std::string Field;      // "State", "Name", "Profiles[1]"
  std::string Tag;        // "oneof"

  // "Key: 'Info.State' Error:Field validation for 'State' failed on the 'oneof' tag"
  std::string Text() const;
};

// A named rule on a value's text (a non-text value is checked in its printed form).
using TextRule = std::function<bool(std::string_view)>;

// Number of characters of a UTF-8 text; each byte of an invalid sequence is one.
size_t CharacterCount(std::string_view text);

class Validation;
template <class T>
class FieldCheck;

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct Optional : std::false_type {
  using type = T;
};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using type = T;
};

template <class T>
struct List : std::false_type {};
template <class T, class A>
struct List<std::vector<T, A>> : std::true_type {
  using element = T;
};

template <class T>
struct Duration : std::false_type {};
template <class R, class P>
struct Duration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
inline constexpr bool kText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;
template <class T>
inline constexpr bool kBool = std::is_same_v<T, bool>;
template <class T>
inline constexpr bool kInteger = std::is_integral_v<T> && !kBool<T>;
template <class T>
inline constexpr bool kNumber = kInteger<T> || std::is_floating_point_v<T>;
template <class T>
inline constexpr bool kList = List<T>::value;
template <class T>
inline constexpr bool kDuration = Duration<T>::value;

enum class Op { kGe, kLe, kGt, kLt };

template <class A, class B>
bool Compare(const A& a, const B& b, Op op) {
  if constexpr (kInteger<A> && kInteger<B>) {
    switch (op) {
      case Op::kGe: return std::cmp_greater_equal(a, b);
      case Op::kLe: return std::cmp_less_equal(a, b);
      case Op::kGt: return std::cmp_greater(a, b);
      case Op::kLt: return std::cmp_less(a, b);
    }
    return false;
  } else {
    switch (op) {
      case Op::kGe: return a >= b;
      case Op::kLe: return a <= b;
      case Op::kGt: return a > b;
      case Op::kLt: return a < b;
    }
    return false;
  }
}

template <class V>
bool IsZero(const V& v) {
  if constexpr (kText<V> || kList<V>) {
    return v.empty();
  } else if constexpr (kBool<V>) {
    return !v;
  } else if constexpr (kNumber<V>) {
    return v == V{};
  } else if constexpr (kDuration<V>) {
    return v == V::zero();
  } else {
    static_assert(kAlwaysFalse<V>, "Required/OmitEmpty: a record is never empty; use std::optional");
    return false;
  }
}

// The printed form of a value, for rules on text.
template <class V>
std::string PrintedForm(const V& v) {
  if constexpr (kText<V>) {
    return std::string(v);
  } else if constexpr (kDuration<V>) {
    return DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (kList<V>) {
    return ListText(v);
  } else {
    return fmt::format("{}", v);
  }
}

}  // namespace detail

class Validation {
 public:
  // A check of the record named `record`; empty for a list body.
  explicit Validation(std::string record = "");

  // The field `name` of this record, holding `value` (std::optional for a member that
  // may be absent or null).
  template <class T>
  FieldCheck<T> Field(std::string name, const T& value);

  // Each element of a list body as a record: "[i].Field".
  template <class E, class Fn>
  Validation& Dive(const std::vector<E>& list, Fn&& fn);

  // The nested record in field `field`: its fields are keyed "<this>.<field>.<name>".
  Validation Nested(std::string_view field) const;

  bool ok() const { return state_->errors.empty(); }
  const std::vector<FieldError>& Errors() const { return state_->errors; }
  // Nothing, or one error whose message has one line per failing field (in the order
  // they were checked); it carries ErrFieldValidation.
  [[nodiscard]] Status Result() const;

 private:
  template <class T>
  friend class FieldCheck;
  friend class Validator;

  struct State {
    std::vector<FieldError> errors;
    std::shared_ptr<const std::map<std::string, TextRule, std::less<>>> rules;
  };

  Validation(std::string prefix, std::shared_ptr<State> state)
      : prefix_(std::move(prefix)), state_(std::move(state)) {}

  std::string Key(std::string_view field) const;
  void Add(std::string_view field, std::string_view tag);
  const TextRule* FindRule(std::string_view tag) const;

  std::string prefix_;
  std::shared_ptr<State> state_;
};

template <class T>
class FieldCheck {
 public:
  using Value = typename detail::Optional<T>::type;

  FieldCheck(Validation& owner, std::string name, const T& value)
      : owner_(&owner), name_(std::move(name)), value_(&value) {}

  FieldCheck& Required() {
    if (done_) return *this;
    bool present;
    if constexpr (detail::Optional<T>::value) {
      present = value_->has_value();
    } else {
      present = !detail::IsZero(*value_);
    }
    if (!present) Failed("required");
    return *this;
  }

  FieldCheck& OmitEmpty() {
    const Value* v = Present();
    if (v == nullptr || detail::IsZero(*v)) done_ = true;
    return *this;
  }

  template <class B>
  FieldCheck& Min(const B& bound) { return Bound("min", bound, detail::Op::kGe); }
  template <class B>
  FieldCheck& Max(const B& bound) { return Bound("max", bound, detail::Op::kLe); }
  template <class B>
  FieldCheck& Gte(const B& bound) { return Bound("gte", bound, detail::Op::kGe); }
  template <class B>
  FieldCheck& Lte(const B& bound) { return Bound("lte", bound, detail::Op::kLe); }
  template <class B>
  FieldCheck& Gt(const B& bound) { return Bound("gt", bound, detail::Op::kGt); }
  template <class B>
  FieldCheck& Lt(const B& bound) { return Bound("lt", bound, detail::Op::kLt); }

  FieldCheck& OneOf(std::initializer_list<std::string_view> values)
    requires detail::kText<Value>
  {
    return Apply("oneof", [&](const Value& v) {
      for (std::string_view w : values) {
        if (std::string_view(v) == w) return true;
      }
      return false;
    });
  }
  FieldCheck& OneOf(std::initializer_list<long long> values)
    requires detail::kInteger<Value>
  {
    return Apply("oneof", [&](const Value& v) {
      for (long long w : values) {
        if (std::cmp_equal(v, w)) return true;
      }
      return false;
    });
  }

  FieldCheck& IP()
    requires detail::kText<Value>
  {
    return Apply("ip", [](const Value& v) { return ParseIP(v).has_value(); });
  }
  FieldCheck& IPv4()
    requires detail::kText<Value>
  {
    return Apply("ipv4", [](const Value& v) { return IsDottedIPv4(v); });
  }
  FieldCheck& IPv6()
    requires detail::kText<Value>
  {
    return Apply("ipv6", [](const Value& v) {
      auto ip = ParseIP(v);
      return ip && !ip->IsIPv4();
    });
  }

  // A rule registered on the Validator under `tag`; an unknown tag fails the field
  // (it is a programming error, and refusing is the safe side).
  FieldCheck& Rule(std::string_view tag) {
    return Apply(tag, [&](const Value& v) {
      const TextRule* rule = owner_->FindRule(tag);
      return rule != nullptr && (*rule)(detail::PrintedForm(v));
    });
  }
  // An ad-hoc rule: `pred(const Value&)` says whether the value passes.
  template <class Pred>
  FieldCheck& Rule(std::string_view tag, Pred&& pred) {
    return Apply(tag, [&](const Value& v) { return static_cast<bool>(pred(v)); });
  }

  // For each element i of a list: fn(FieldCheck<E>&) with the element as field
  // "<name>[i]", or fn(Validation&, const E&) with the element as record "<key>[i]".
  template <class Fn>
  FieldCheck& Dive(Fn&& fn) {
    const Value* list = Present();
    if (list == nullptr) return *this;
    static_assert(detail::kList<Value>, "Dive: the field is not a list");
    using E = typename detail::List<Value>::element;
    for (size_t i = 0; i < list->size(); ++i) {
      FieldCheck<E> element(*owner_, fmt::format("{}[{}]", name_, i), (*list)[i]);
      if constexpr (std::is_invocable_v<Fn&, FieldCheck<E>&>) {
        fn(element);
      } else {
        static_assert(std::is_invocable_v<Fn&, Validation&, const E&>,
                      "Dive: fn takes FieldCheck<E>& or (Validation&, const E&)");
        element.Record(fn);
      }
    }
    return *this;
  }

  // The field holds a record: fn(Validation&, const Value&) checks its fields, keyed
  // below this field. An absent optional record is skipped.
  template <class Fn>
  FieldCheck& Record(Fn&& fn) {
    const Value* v = Present();
    if (v == nullptr) return *this;
    Validation nested = owner_->Nested(name_);
    fn(nested, *v);
    return *this;
  }

  // The field broke a rule (or was skipped by OmitEmpty) and no further rule runs.
  bool done() const { return done_; }

 private:
  // The value to check, or nullptr when the field is settled or an absent optional.
  const Value* Present() const {
    if (done_) return nullptr;
    if constexpr (detail::Optional<T>::value) {
      return value_->has_value() ? &**value_ : nullptr;
    } else {
      return value_;
    }
  }

  template <class Pred>
  FieldCheck& Apply(std::string_view tag, Pred&& pred) {
    const Value* v = Present();
    if (v != nullptr && !pred(*v)) Failed(tag);
    return *this;
  }

  template <class B>
  FieldCheck& Bound(std::string_view tag, const B& bound, detail::Op op) {
    return Apply(tag, [&](const Value& v) {
      if constexpr (detail::kText<Value>) {
        static_assert(detail::kInteger<B>, "a text's bound is a number of characters");
        return detail::Compare(CharacterCount(v), bound, op);
      } else if constexpr (detail::kList<Value>) {
        static_assert(detail::kInteger<B>, "a list's bound is a number of elements");
        return detail::Compare(v.size(), bound, op);
      } else if constexpr (detail::kInteger<Value> && detail::kInteger<B>) {
        return detail::Compare(v, bound, op);
      } else if constexpr (detail::kNumber<Value>) {
        static_assert(detail::kNumber<B>, "a number's bound is a number");
        return detail::Compare(static_cast<long double>(v), static_cast<long double>(bound), op);
      } else if constexpr (detail::kDuration<Value>) {
        static_assert(detail::kDuration<B>, "a duration's bound is a duration");
        return detail::Compare(v, bound, op);
      } else {
        static_assert(detail::kAlwaysFalse<Value>, "no bound rule for this type");
        return false;
      }
    });
  }

  void Failed(std::string_view tag) {
    owner_->Add(name_, tag);
    done_ = true;
  }

  Validation* owner_;
  std::string name_;
  const T* value_;
  bool done_ = false;
};

template <class T>
FieldCheck<T> Validation::Field(std::string name, const T& value) {
  return FieldCheck<T>(*this, std::move(name), value);
}

template <class E, class Fn>
Validation& Validation::Dive(const std::vector<E>& list, Fn&& fn) {
  Field("", list).Dive(std::forward<Fn>(fn));
  return *this;
}

// The record validator of one component: the named text rules its records use.
class Validator {
 public:
  Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // Adds (or replaces) the rule `tag`. Refuses an empty tag ("function Key cannot be
  // empty"), an empty rule ("function cannot be empty") and the words that the rules
  // themselves use ("Tag '%s' either contains restricted characters or is the same as a
  // restricted tag needed for normal operation").
  [[nodiscard]] Status RegisterValidation(std::string_view tag, TextRule rule);

  // A check of the record `record` that sees the rules registered so far.
  Validation Check(std::string record = "") const;

 private:
  using RuleMap = std::map<std::string, TextRule, std::less<>>;

  mutable std::mutex mu_;
  std::shared_ptr<const RuleMap> rules_;  // replaced, never changed, on registration
};

// Registers the four address rules "ipv4_or_empty", "ipv6_or_empty", "ipv4_or_domain"
// and "ipv6_or_domain" (address.h); the first failure ends it.
[[nodiscard]] Status RegisterAddressRules(Validator& validator);

}  // namespace orvel::edge::validation
