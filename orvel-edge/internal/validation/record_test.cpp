/*
 * Tests the record validator from the outside: each test runs field checks on a Validation and
 * compares the joined message, or the error list, with the expected lines. Sample records with
 * nested structs, lists and optionals have check functions written as a request handler would
 * write them, and several tests share these. The fixture registers the address rules on a fresh
 * Validator, so tests that use those rules must start from validator_.Check(), while tests of
 * built-in rules make a Validation directly. The last test runs checks in several threads while
 * rules are being registered.
 */
#include "orvel-edge/internal/validation/record.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::edge::validation {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Spells the message out again instead of calling FieldError::Text(), so a change to the format
// there makes these tests fail.
std::string Line(std::string_view key, std::string_view field, std::string_view tag) {
  return fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", key, field,
                     tag);
}

// The empty string stands for a passing check; a failing one has at least one line of text.
std::string Text(const Validation& v) {
  Status st = v.Result();
  return st ? "" : st.error().message();
}

// The records of a network resource, as its handlers would check them.
struct ProfileIPv4 {
  // Optional members keep "absent" apart from "present but empty", which the rules treat
  // differently.
  std::optional<std::string> method, address, primary_dns;
};
struct ConnectivityCheck {
  std::optional<int> interval;
  std::optional<std::string> ping_ipv4_target_host;
};
struct Profile {
  std::string name;
  std::optional<std::string> ip_method;
  ProfileIPv4 ipv4;
  ConnectivityCheck connectivity_check;
};
struct Settings {
  std::string network_type;
  std::vector<Profile> profiles;
};

void CheckProfileIPv4(Validation& v, const ProfileIPv4& r) {
  v.Field("Method", r.method).OmitEmpty().OneOf({"static", "dhcp", "link-local"});
  v.Field("Address", r.address).OmitEmpty().IPv4();
  // There is no OmitEmpty here: an absent value passes in Apply, while a present "" reaches the
  // rule, which has to accept it itself. The Validation must come from a Validator that knows the
  // tag, or a present value is refused.
  v.Field("PrimaryDNS", r.primary_dns).Rule("ipv4_or_empty");
}

void CheckConnectivityCheck(Validation& v, const ConnectivityCheck& r) {
  // A present 0 is settled by OmitEmpty and never meets Min(1), but -5 would fail with "min".
  v.Field("Interval", r.interval).OmitEmpty().Min(1);
  v.Field("PingIPv4TargetHost", r.ping_ipv4_target_host).Rule("ipv4_or_domain");
}

void CheckProfile(Validation& v, const Profile& p) {
  v.Field("Name", p.name).Required();
  v.Field("IPMethod", p.ip_method).OmitEmpty().OneOf({"ipv4", "ipv6", "ipv4v6"});
  // Record passes on a Validation whose prefix is this field's key, so under "Profile" the address
  // is reported as "Profile.IPv4.Address".
  v.Field("IPv4", p.ipv4).Record(CheckProfileIPv4);
  v.Field("ConnectivityCheck", p.connectivity_check).Record(CheckConnectivityCheck);
}

class RecordTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a rule registered in one test is not visible
  // in another. A failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(RegisterAddressRules(validator_)); }
  Validator validator_;
};

TEST_F(RecordTest, OneFailingField) {
  std::string state = "loud";
  // No Validator is needed, since OmitEmpty and OneOf never look up a named rule.
  Validation v("Info");
  v.Field("State", state).OmitEmpty().OneOf({"on", "off"});
  Status st = v.Result();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Key: 'Info.State' Error:Field validation for 'State' failed on the 'oneof' tag");
  EXPECT_TRUE(st.error().Is(ErrFieldValidation));
  ASSERT_EQ(v.Errors().size(), 1u);
  EXPECT_EQ(v.Errors()[0].Namespace, "Info.State");
  EXPECT_EQ(v.Errors()[0].Field, "State");
  EXPECT_EQ(v.Errors()[0].Tag, "oneof");

  // The empty text passes through OmitEmpty alone; OneOf would refuse it, as it is not among the
  // values.
  for (std::string ok : {"on"s, "off"s, ""s}) {
    Validation w("Info");
    w.Field("State", ok).OmitEmpty().OneOf({"on", "off"});
    EXPECT_TRUE(w.Result()) << ok;
  }
}

TEST_F(RecordTest, SeveralFieldsInCheckOrderFirstBrokenRuleOnly) {
  // The name stays empty, which gives the first expected line.
  Profile p;
  p.ip_method = "ipx";
  p.ipv4.address = "300.1.1.1";
  p.ipv4.primary_dns = "fe80::1";
  p.connectivity_check.interval = 0;  // present but empty: OmitEmpty lets it pass
  p.connectivity_check.ping_ipv4_target_host = "host.x";
  Validation v = validator_.Check("Profile");
  CheckProfile(v, p);
  EXPECT_EQ(Text(v), Line("Profile.Name", "Name", "required") + "\n" +
                         Line("Profile.IPMethod", "IPMethod", "oneof") + "\n" +
                         Line("Profile.IPv4.Address", "Address", "ipv4") + "\n" +
                         Line("Profile.IPv4.PrimaryDNS", "PrimaryDNS", "ipv4_or_empty") + "\n" +
                         Line("Profile.ConnectivityCheck.PingIPv4TargetHost", "PingIPv4TargetHost",
                              "ipv4_or_domain"));

  // A field reports only the first rule it breaks.
  std::string ssid(40, 'x');
  // 40 characters break Max(32), and that settles the field. OneOf would refuse the value too, but
  // it no longer runs, so one line is reported instead of two.
  Validation w("ProfileWiFi");
  w.Field("Ssid", ssid).Max(32).OneOf({"a"}).Required();
  EXPECT_EQ(Text(w), Line("ProfileWiFi.Ssid", "Ssid", "max"));
}

TEST_F(RecordTest, ListElementsAndListBodies) {
  Settings s;
  s.network_type = "wan";
  // Element 1 is left untouched, so its empty name is its one failure; its absent optionals pass.
  s.profiles.resize(3);
  s.profiles[0].name = "Profile-1";
  s.profiles[2].name = "Profile-3";
  s.profiles[2].ipv4.method = "bootp";
  Validation v = validator_.Check("Settings");
  v.Field("NetworkType", s.network_type).OmitEmpty().OneOf({"wan", "lan", "none"});
  v.Field("Profiles", s.profiles).Dive(CheckProfile);
  EXPECT_EQ(Text(v), Line("Settings.Profiles[1].Name", "Name", "required") + "\n" +
                         Line("Settings.Profiles[2].IPv4.Method", "Method", "oneof"));

  // Elements checked as fields.
  std::vector<std::string> names = {"a", "", "c", std::string(70, 'n')};
  Validation n("Info");
  // For elements checked as fields, the index is part of both the key and the field name. Element
  // 1 stops at Required, and element 3 has 70 characters against a maximum of 64.
  n.Field("Names", names).Required().Dive([](auto& e) { e.Required().Max(64); });
  EXPECT_EQ(Text(n), Line("Info.Names[1]", "Names[1]", "required") + "\n" +
                         Line("Info.Names[3]", "Names[3]", "max"));

  // A list body: a JSON array checked as a whole.
  Validation body = validator_.Check();
  // The root has no name, so element 1 gets the prefix "[1]" and its name the key "[1].Name", with
  // no leading dot.
  body.Dive(s.profiles, CheckProfile);
  EXPECT_EQ(Text(body), Line("[1].Name", "Name", "required") + "\n" +
                            Line("[2].IPv4.Method", "Method", "oneof"));

  // A list checked under a named root keys its elements without a dot.
  Validation named("Profiles");
  named.Dive(s.profiles, CheckProfile);
  EXPECT_EQ(named.Errors().at(0).Namespace, "Profiles[1].Name");

  // A list body of texts.
  Validation texts;
  // Dive picks the form by what the function accepts: one taking a FieldCheck gets the element as
  // a field, one taking a Validation and the element gets it as a record. The 70-character name
  // passes here because no Max is set.
  texts.Dive(names, [](FieldCheck<std::string>& e) { e.Required(); });
  EXPECT_EQ(Text(texts), Line("[1]", "[1]", "required"));
}

TEST_F(RecordTest, AbsentOptionalsAndOmitEmpty) {
  // Every rule passes an absent optional; only Required refuses it.
  Profile p;
  p.name = "Profile-1";
  Validation v = validator_.Check("Profile");
  CheckProfile(v, p);
  EXPECT_TRUE(v.Result()) << Text(v);

  // Present and empty: passes where OmitEmpty stands, and the address rules accept "".
  p.ip_method = "";
  // All three members are now present and hold "", unlike the absent ones above.
  p.ipv4 = {"", "", ""};
  p.connectivity_check = {0, ""};
  Validation w = validator_.Check("Profile");
  CheckProfile(w, p);
  EXPECT_TRUE(w.Result()) << Text(w);

  // Without OmitEmpty a present empty value meets the rule.
  std::optional<std::string> method = "";
  Validation x("ProfileIPv4");
  x.Field("Method", method).OneOf({"static", "dhcp"});
  EXPECT_EQ(Text(x), Line("ProfileIPv4.Method", "Method", "oneof"));

  // Required on optionals means present: false and [] count.
  std::optional<bool> compress;
  std::optional<std::vector<std::string>> route_list;
  Validation r("BackupReq");
  r.Field("Compress", compress).Required();
  EXPECT_EQ(Text(r), Line("BackupReq.Compress", "Compress", "required"));
  compress = false;
  route_list = std::vector<std::string>{};
  Validation r2("BackupReq");
  r2.Field("Compress", compress).Required();
  r2.Field("RouteList", route_list).Required();
  EXPECT_TRUE(r2.Result());
  Validation r3("Settings");
  route_list.reset();
  // The failed Required settles the field, so Dive finds no value to walk and adds nothing;
  // reading the absent list would be an error.
  r3.Field("RouteList", route_list).Required().Dive([](auto& e) { e.Required(); });
  EXPECT_EQ(Text(r3), Line("Settings.RouteList", "RouteList", "required"));

  // Absent nested records are skipped.
  std::optional<ProfileIPv4> ipv4;
  Validation nested = validator_.Check("Profile");
  nested.Field("IPv4", ipv4).Record(CheckProfileIPv4);
  EXPECT_TRUE(nested.Result());
  ipv4 = ProfileIPv4{std::nullopt, "1.2.3", std::nullopt};
  // The same Validation is used again: the first check added no error, so the one line comes from
  // this call. "1.2.3" has three parts where the dotted form needs four.
  nested.Field("IPv4", ipv4).Record(CheckProfileIPv4);
  EXPECT_EQ(Text(nested), Line("Profile.IPv4.Address", "Address", "ipv4"));
}

TEST_F(RecordTest, Required) {
  Validation v("R");
  // A FieldCheck keeps a pointer to its value, and these temporaries live just until the end of
  // the statement. Storing the check and calling Required() on a later line would read a dead
  // object.
  v.Field("Text", ""s).Required();
  v.Field("Int", 0).Required();
  v.Field("Bool", false).Required();
  v.Field("List", std::vector<int>{}).Required();
  v.Field("Duration", 0s).Required();
  v.Field("TextOk", "x"s).Required();
  v.Field("IntOk", -1).Required();
  v.Field("BoolOk", true).Required();
  // A list is judged by its length, so one element that is itself 0 is enough.
  v.Field("ListOk", std::vector<int>{0}).Required();
  v.Field("DurationOk", 1ns).Required();
  EXPECT_EQ(Text(v), Line("R.Text", "Text", "required") + "\n" + Line("R.Int", "Int", "required") +
                         "\n" + Line("R.Bool", "Bool", "required") + "\n" +
                         Line("R.List", "List", "required") + "\n" +
                         Line("R.Duration", "Duration", "required"));
}

TEST_F(RecordTest, RangeRules) {
  struct Case {
    // Each case runs its own chain on a field called "F", because the value's type differs from
    // case to case.
    std::function<void(Validation&)> check;
    std::string tag;  // empty: passes
  };
  // Static, so that the lambdas can bind it by reference without capturing it. It is 2^63 - 1, so
  // uint64_t{1} << 63 exceeds it by one; read as a signed number, that value would be negative and
  // pass Max.
  static constexpr int64_t big = std::numeric_limits<int64_t>::max();
  const std::vector<Case> cases = {
      // Numbers.
      {[](Validation& v) { v.Field("F", 60).Min(60).Max(28800); }, ""},
      {[](Validation& v) { v.Field("F", 28800).Min(60).Max(28800); }, ""},
      {[](Validation& v) { v.Field("F", 59).Min(60).Max(28800); }, "min"},
      {[](Validation& v) { v.Field("F", 28801).Min(60).Max(28800); }, "max"},
      {[](Validation& v) { v.Field("F", int64_t{-140}).Gte(-140).Lte(0); }, ""},
      {[](Validation& v) { v.Field("F", int64_t{5}).Gte(-140).Lte(0); }, "lte"},
      {[](Validation& v) { v.Field("F", -141).Gte(-140).Lte(0); }, "gte"},
      {[](Validation& v) { v.Field("F", 1).Gt(1); }, "gt"},
      {[](Validation& v) { v.Field("F", 2).Gt(1).Lt(3); }, ""},
      {[](Validation& v) { v.Field("F", 3).Lt(3); }, "lt"},
      // Signed and unsigned compare by value, not by bit pattern.
      {[](Validation& v) { v.Field("F", uint64_t{0}).Min(-1); }, ""},
      {[](Validation& v) { v.Field("F", uint64_t{1} << 63).Max(big); }, "max"},
      {[](Validation& v) { v.Field("F", -1).Min(uint64_t{0}); }, "min"},
      // Floating point; NaN is in no range.
      {[](Validation& v) { v.Field("F", 1.0).Gte(1.0).Lte(10.0); }, ""},
      {[](Validation& v) { v.Field("F", 10.5).Gte(1.0).Lte(10); }, "lte"},
      {[](Validation& v) { v.Field("F", std::nan("")).Gte(1.0); }, "gte"},
      // Durations.
      {[](Validation& v) { v.Field("F", std::chrono::nanoseconds(1h)).Gte(1h); }, ""},
      {[](Validation& v) { v.Field("F", std::chrono::nanoseconds(59min)).Gte(1h); }, "gte"},
      {[](Validation& v) { v.Field("F", std::chrono::nanoseconds(24h + 1ns)).Gte(10min).Lte(24h); },
       "lte"},
      // Text lengths are characters: 32 three-byte characters fit a maximum of 32.
      {[](Validation& v) {
         std::string s;
         // The text is 96 bytes long, so counting bytes would break Max(32).
         for (int i = 0; i < 32; ++i) s += "\xe2\x82\xac";
         v.Field("F", s).Min(1).Max(32);
       },
       ""},
      {[](Validation& v) { v.Field("F", std::string(33, 'a')).Min(1).Max(32); }, "max"},
      {[](Validation& v) { v.Field("F", ""s).Min(1).Max(32); }, "min"},
      {[](Validation& v) { v.Field("F", std::string(7, 'a')).Min(8).Max(256); }, "min"},
      // Each byte of a broken sequence is one character.
      {[](Validation& v) { v.Field("F", "\xe2\x82"s).Max(1); }, "max"},
      {[](Validation& v) { v.Field("F", "\xff\xfe\xfd"s).Min(3).Max(3); }, ""},
      // Lists count elements.
      {[](Validation& v) { v.Field("F", std::vector<int>{1, 2}).Min(1).Max(2); }, ""},
      {[](Validation& v) { v.Field("F", std::vector<int>{1, 2, 3}).Min(1).Max(2); }, "max"},
      // Integer oneof.
      {[](Validation& v) { v.Field("F", 3).OneOf({1, 2, 3}); }, ""},
      {[](Validation& v) { v.Field("F", uint8_t{4}).OneOf({1, 2, 3}); }, "oneof"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // All cases report the same field, so the index is what tells a failing case from the others.
    SCOPED_TRACE(i);
    Validation v("Conf");
    cases[i].check(v);
    EXPECT_EQ(Text(v), cases[i].tag.empty() ? "" : Line("Conf.F", "F", cases[i].tag));
  }
}

TEST_F(RecordTest, CharacterCount) {
  EXPECT_EQ(CharacterCount(""), 0u);
  EXPECT_EQ(CharacterCount("abc"), 3u);
  // Sequences of two, three and four bytes: nine bytes make three characters.
  EXPECT_EQ(CharacterCount("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 3u);  // é € 😀
  EXPECT_EQ(CharacterCount("a\0b"s), 3u);
  // A broken sequence drops one byte at a time: 0xC0 cannot start a character, and the 0x80 left
  // over cannot either, so the count is 2.
  EXPECT_EQ(CharacterCount("\xc0\x80"), 2u);      // overlong
  EXPECT_EQ(CharacterCount("\xed\xa0\x80"), 3u);  // surrogate
  EXPECT_EQ(CharacterCount("\xf4\x90\x80\x80"), 4u);  // above U+10FFFF
  EXPECT_EQ(CharacterCount("\xf0\x9f\x98"), 3u);      // truncated at the end
}

TEST_F(RecordTest, HostileValuesNeverReachTheMessage) {
  // The newline is followed by text shaped like a real error line, which would pass for a second
  // failing field if the message quoted the value.
  std::string payload = "on\nKey: 'Info.Other' Error:Field validation for 'Other' failed on the 'x' tag";
  // The payload has 77 characters and the long text 4194304, so both break Max(64). The other
  // three are short and fail OneOf, which compares whole texts: a trailing NUL or space makes "on"
  // a different value.
  std::vector<std::string> values = {payload, "on\0"s, std::string(1 << 22, 'o'), "\xff\xfe", "on "};
  for (const std::string& value : values) {
    Validation v("Info");
    v.Field("State", value).Required().Max(64).OneOf({"on", "off"});
    // Checked with ASSERT because the lines below index the first error.
    ASSERT_EQ(v.Errors().size(), 1u);
    EXPECT_EQ(v.Errors()[0].Text().find('\n'), std::string::npos);
    // The expected line is built from key, field and tag alone, so equal sizes mean that nothing
    // was added from the value, not even for the text of 4 MiB.
    EXPECT_EQ(Text(v).size(), Line("Info.State", "State", v.Errors()[0].Tag).size());
  }

  // Registered text rules see the whole value, embedded NUL included.
  std::optional<std::string> dns = "1.2.3.4\0.5"s;
  Validation v = validator_.Check("ProfileIPv4");
  v.Field("PrimaryDNS", dns).Rule("ipv4_or_empty");
  EXPECT_EQ(Text(v), Line("ProfileIPv4.PrimaryDNS", "PrimaryDNS", "ipv4_or_empty"));
}

TEST_F(RecordTest, RegisteredRules) {
  // A non-text value is checked in its printed form.
  std::string seen;
  // The rule holds a reference to a local variable and stays in validator_, so it must not run
  // after this test body returns.
  ASSERT_TRUE(validator_.RegisterValidation("username", [&](std::string_view s) {
    seen = s;
    return s != "42";
  }));
  Validation v = validator_.Check("User");
  v.Field("Name", 42).Rule("username");
  v.Field("Bad", "x"s).Rule("no_such_rule");  // unknown rules refuse
  EXPECT_EQ(seen, "42");
  EXPECT_EQ(Text(v), Line("User.Name", "Name", "username") + "\n" +
                         Line("User.Bad", "Bad", "no_such_rule"));

  // A check started before a registration does not see it; later ones do.
  Validation before = validator_.Check("R");
  ASSERT_TRUE(validator_.RegisterValidation("late", [](std::string_view) { return true; }));
  before.Field("F", "x"s).Rule("late");
  EXPECT_FALSE(before.Result());
  Validation after = validator_.Check("R");
  after.Field("F", "x"s).Rule("late");
  EXPECT_TRUE(after.Result());

  // Ad-hoc rules get the typed value.
  Validation adhoc("Role");
  // The predicate receives the int64_t itself, not its printed form; 7 % 2 is 1, so it refuses.
  adhoc.Field("ID", int64_t{7}).Rule("even", [](int64_t id) { return id % 2 == 0; });
  EXPECT_EQ(Text(adhoc), Line("Role.ID", "ID", "even"));
}

TEST_F(RecordTest, RegistrationRefusals) {
  auto message = [&](std::string_view tag, TextRule rule) {
    Status st = validator_.RegisterValidation(tag, std::move(rule));
    return st ? "" : st.error().message();
  };
  auto yes = [](std::string_view) { return true; };
  EXPECT_EQ(message("", yes), "function Key cannot be empty");
  // The tag is valid here, so the refusal comes from the empty rule; a null TextRule is what
  // nullptr converts to.
  EXPECT_EQ(message("x", nullptr), "function cannot be empty");
  // The first three equal a reserved word as a whole; the others contain one of the separators.
  for (std::string_view tag : {"omitempty", "required", "dive", "a,b", "a|b", "a=b"}) {
    EXPECT_EQ(message(tag, yes),
              fmt::format("Tag '{}' either contains restricted characters or is the same as a "
                          "restricted tag needed for normal operation",
                          tag));
  }
  // SetUp has already registered this tag, so the call overwrites an existing entry.
  EXPECT_EQ(message("ipv4_or_empty", yes), "");  // replacing a rule is allowed
}

TEST_F(RecordTest, SharedValidatorAcrossThreads) {
  std::atomic<int> wrong{0};
  // Declared after the counter, so the threads are joined before it is destroyed, even when an
  // ASSERT below returns early.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::optional<std::string> good = "10.0.0.1", bad = "::1";
        Validation v = validator_.Check("P");
        v.Field("Good", good).Rule("ipv4_or_empty");
        v.Field("Bad", bad).Rule("ipv4_or_empty");
        // The whole text is compared, so a failed lookup would show as well: "Good" would then add
        // a line of its own.
        if (Text(v) != Line("P.Bad", "Bad", "ipv4_or_empty")) ++wrong;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Every call copies the map and swaps in the copy while the threads start new checks; with 200
    // distinct names it grows from 4 rules to 204.
    ASSERT_TRUE(validator_.RegisterValidation(fmt::format("extra{}", i), [](std::string_view) {
      return true;
    }));
  }
  // Destroying a jthread joins it, so the counter is final when it is read.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvel::edge::validation
