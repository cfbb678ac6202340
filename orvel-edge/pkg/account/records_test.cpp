/*
 * Checks the field rules, the JSON text and the flag removal of the account records. The fixture
 * registers simple rules under the tags that CheckUser and CheckRole name, and the tests compare
 * the whole error text, so tag names, field order and the line break between failures are all
 * fixed here. The JSON test compares dumped strings, which pins member order too.
 */
#include "orvel-edge/pkg/account/records.h"

#include <gtest/gtest.h>

namespace orvel::edge::account {
namespace {

// Stand-ins for the authentication service's rules: no blank in a name or password.
class RecordRulesTest : public ::testing::Test {
 protected:
  // The "description" rule is not in this list because CheckRole passes its own function for it.
  RecordRulesTest() {
    auto no_blank = [](std::string_view s) { return s.find(' ') == s.npos; };
    for (const char* tag : {"username", "rolename", "password"}) EXPECT_TRUE(validator_.RegisterValidation(tag, no_blank));
  }
  // A fresh Validation for each call keeps the failures of one check out of the next; an empty
  // result means the user passed.
  std::string CheckedUser(const User& u) {
    validation::Validation v = validator_.Check("User");
    CheckUser(v, u);
    auto st = v.Result();
    return st ? "" : st.error().message();
  }
  validation::Validator validator_;
};

TEST_F(RecordRulesTest, UserFieldsAreCheckedOnlyWhenPresent) {
  User u;
  EXPECT_EQ(CheckedUser(u), "");
  u.Name = "alice";
  u.OldPassword = "old-password";
  u.NewPassword = "new-password";
  EXPECT_EQ(CheckedUser(u), "");
  u.Name = "";
  u.UserPassword = "short";
  // 11 characters, inside 8 to 256, so only the "password" rule can reject it.
  u.NewPassword = "has a blank";
  EXPECT_EQ(CheckedUser(u),
            "Key: 'User.Name' Error:Field validation for 'Name' failed on the 'min' tag\n"
            "Key: 'User.UserPassword' Error:Field validation for 'UserPassword' failed on the 'min' tag\n"
            "Key: 'User.NewPassword' Error:Field validation for 'NewPassword' failed on the 'password' tag");
  u = User{};
  // One past the limits: 65 against 64 here, 257 against 256 below.
  u.Name = std::string(65, 'a');
  u.Password = std::string(257, 'p');
  EXPECT_EQ(CheckedUser(u),
            "Key: 'User.Name' Error:Field validation for 'Name' failed on the 'max' tag\n"
            "Key: 'User.Password' Error:Field validation for 'Password' failed on the 'max' tag");
}

TEST_F(RecordRulesTest, RoleNameIsRequired) {
  Role r;
  validation::Validation v = validator_.Check("Role");
  CheckRole(v, r);
  // Description is still absent, so the name is the only failure.
  EXPECT_EQ(v.Result().error().message(), "Key: 'Role.Name' Error:Field validation for 'Name' failed on the 'min' tag");
  r.Name = "ops";
  r.Description = std::string(513, 'd');
  validation::Validation w = validator_.Check("Role");
  CheckRole(w, r);
  EXPECT_EQ(w.Result().error().message(),
            "Key: 'Role.Description' Error:Field validation for 'Description' failed on the 'max' tag");
}

TEST(Records, JsonForms) {
  Role r;
  r.ID = 2;
  r.Name = "ops";
  EXPECT_EQ(r.ToJson().dump(), R"({"id":2,"name":"ops"})");
  r.Users = {{1000, "alice"}, {1001, std::nullopt}};
  EXPECT_EQ(r.ToJson().dump(), R"({"id":2,"name":"ops","users":[{"id":1000,"name":"alice"},{"id":1001,"name":null}]})");

  User u;
  u.ID = 1000;
  u.Name = "alice";
  u.Roles = {Role{.ID = 2, .Name = "ops"}};
  // Set so that the comparison below proves that neither it nor the tokens reach the user's JSON.
  u.Password = "never shown";
  u.Tokens = {ApiToken{"t", 1000, "ci", "A_R", std::nullopt, "2025-01-01T00:00:00Z"}};
  u.Flag = "[passwordMustChange]";
  EXPECT_EQ(u.ToJson().dump(),
            R"({"id":1000,"name":"alice","createdAt":"0001-01-01T00:00:00Z","passwordChangedAt":null,)"
            R"("roles":[{"id":2,"name":"ops"}],"flag":"[passwordMustChange]"})");
  EXPECT_EQ(u.Tokens[0].ToJson().dump(),
            R"({"id":"t","name":"ci","permissions":"A_R","createdAt":null,"expiresAt":"2025-01-01T00:00:00Z"})");
}

TEST(Records, RemoveFlagTakesEveryOccurrenceInOnePass) {
  EXPECT_EQ(RemoveFlag("[a]x[a][a]", "[a]"), "x");
  // The marker is cut at index 1, leaving "[a]"; the search goes on from index 1, so the marker
  // now at 0 stays.
  EXPECT_EQ(RemoveFlag("[[a]a]", "[a]"), "[a]");
  EXPECT_EQ(RemoveFlag("", "[a]"), "");
}

}  // namespace
}  // namespace orvel::edge::account
