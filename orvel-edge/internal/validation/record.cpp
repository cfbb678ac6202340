/*
 * Collects broken field rules in one list and turns that list into a single error. The field
 * checks in the header report through Validation::Add, and Result joins what was added, in that
 * order. Named text rules live in a map that a Validator replaces as a whole under its mutex;
 * Check hands the current map to a new Validation, whose lookups then need no lock.
 */
#include "orvel-edge/internal/validation/record.h"

#include <array>

#include "common/utf8.h"

namespace orvel::edge::validation {

std::string FieldError::Text() const {
  return fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", Namespace,
                     Field, Tag);
}

size_t CharacterCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    const size_t n = Utf8SequenceLength(s);
    s.remove_prefix(n == 0 ? 1 : n);  // a broken sequence counts its first byte alone
    ++count;
  }
  return count;
}

Validation::Validation(std::string record)
    : prefix_(std::move(record)), state_(std::make_shared<State>()) {}

// The nested check shares state_, so its errors join the parent's list in check order and it sees
// the same rules.
Validation Validation::Nested(std::string_view field) const { return Validation(Key(field), state_); }

std::string Validation::Key(std::string_view field) const {
  if (prefix_.empty()) return std::string(field);
  // An index attaches without a dot: "Profiles" and "[1]" give "Profiles[1]", and "Name" below
  // that gives "Profiles[1].Name".
  if (!field.empty() && field.front() == '[') return prefix_ + std::string(field);
  return fmt::format("{}.{}", prefix_, field);
}

void Validation::Add(std::string_view field, std::string_view tag) {
  // The field's own name is the last part of its key: "Name" for a record's field,
  // "Profiles[1]" for a list element, "[1]" for an element of a list body.
  state_->errors.push_back(FieldError{Key(field), std::string(field), std::string(tag)});
}

const TextRule* Validation::FindRule(std::string_view tag) const {
  // A Validation made without a Validator has no map, so any named rule counts as unknown there.
  if (!state_->rules) return nullptr;
  auto it = state_->rules->find(tag);
  return it == state_->rules->end() ? nullptr : &it->second;
}

Status Validation::Result() const {
  if (state_->errors.empty()) return {};
  std::string text;
  for (const FieldError& e : state_->errors) {
    if (!text.empty()) text += '\n';
    text += e.Text();
  }
  return Fail(Error::Wrapping(std::move(text), ErrFieldValidation));
}

Validator::Validator() : rules_(std::make_shared<const RuleMap>()) {}

Status Validator::RegisterValidation(std::string_view tag, TextRule rule) {
  // Words that the rule language of tags itself uses, and its separators.
  static constexpr std::array<std::string_view, 12> kRestricted = {
      "dive", "keys", "endkeys", "omitempty", "omitnil", "required", "isdefault",
      "structonly", "nostructlevel", "-", "0x2C", "0x7C"};
  if (tag.empty()) return Fail(Error::New("function Key cannot be empty"));
  if (!rule) return Fail(Error::New("function cannot be empty"));
  bool restricted = tag.find_first_of(",|=") != std::string_view::npos;
  for (std::string_view w : kRestricted) restricted = restricted || tag == w;
  if (restricted) {
    return Fail(Errorf(
        "Tag '{}' either contains restricted characters or is the same as a restricted tag "
        "needed for normal operation",
        tag));
  }
  std::lock_guard lock(mu_);
  // Copied before the change, because running checks may still be reading the old map without the
  // lock.
  auto next = std::make_shared<RuleMap>(*rules_);
  (*next)[std::string(tag)] = std::move(rule);
  rules_ = std::move(next);
  return {};
}

Validation Validator::Check(std::string record) const {
  auto state = std::make_shared<Validation::State>();
  {
    // The lock covers just the pointer copy; the map behind it never changes.
    std::lock_guard lock(mu_);
    state->rules = rules_;
  }
  return Validation(std::move(record), std::move(state));
}

Status RegisterAddressRules(Validator& validator) {
  const std::array<std::pair<std::string_view, bool (*)(std::string_view)>, 4> rules = {{
      {"ipv4_or_empty", IsIPv4OrEmpty},
      {"ipv6_or_empty", IsIPv6OrEmpty},
      {"ipv4_or_domain", IsIPv4OrDomain},
      {"ipv6_or_domain", IsIPv6OrDomain},
  }};
  for (const auto& [tag, check] : rules) {
    // Rules registered before a failure stay registered.
    if (auto st = validator.RegisterValidation(tag, check); !st) return st;
  }
  return {};
}

}  // namespace orvel::edge::validation
