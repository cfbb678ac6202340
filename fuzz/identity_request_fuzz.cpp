// Fuzzes the reading of the identity resources' request bodies: the input as a user
// body and as a role body, each then checked with the authentication service's rules,
// as the user and role resources take them.
//
// Besides not crashing (an exception escaping is a crash): a failure always says why,
// and a user body that passes its checks carries no CR, LF or NUL in its name or any
// password, which reach the account tools as "name:password" lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "orvel-edge/internal/api/auth/request.h"
#include "orvel-edge/internal/api/auth/service.h"

namespace {

namespace auth = orvel::edge::api::auth;
namespace account = orvel::edge::account;

bool Clean(const std::optional<std::string>& s) {
  return !s || s->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

const orvel::edge::validation::Validator& Rules() {
  static const auto* validator = [] {
    auto* v = new orvel::edge::validation::Validator();
    (void)v->RegisterValidation("username", auth::IsValidAccountName);
    (void)v->RegisterValidation("rolename", auth::IsValidAccountName);
    (void)v->RegisterValidation("password", auth::IsValidPassword);
    return v;
  }();
  return *validator;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = auth::ReadJsonBody(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) {
    orvel::fuzz::Require(!doc.error().message().empty(), "a parse failure without a message");
    return 0;
  }
  if (auto user = auth::ReadUser(*doc); !user) {
    orvel::fuzz::Require(!user.error().message().empty(), "a user body refused without a message");
  } else {
    orvel::edge::validation::Validation v = Rules().Check("User");
    account::CheckUser(v, user->record);
    if (v.Result()) {
      const account::User& u = user->record;
      orvel::fuzz::Require(Clean(u.Name) && Clean(u.UserPassword) && Clean(u.OldPassword) && Clean(u.NewPassword),
                           "a checked user body with a line break or NUL");
    }
  }
  if (auto role = auth::ReadRole(*doc); !role) {
    orvel::fuzz::Require(!role.error().message().empty(), "a role body refused without a message");
  } else {
    orvel::edge::validation::Validation v = Rules().Check("Role");
    account::CheckRole(v, *role);
    (void)v.Result();
  }
  return 0;
}
