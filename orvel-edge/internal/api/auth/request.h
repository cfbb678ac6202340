// Reading the requests of the identity resources: JSON bodies with the records they
// carry, numbers in paths, lists in query values. Bodies read as the clients of these
// resources have always been answered: a member is found by its exact name, then
// without regard to case; unknown members are ignored; absent and null are kept apart
// from empty; a member of the wrong type fails the whole read with
// "json: cannot read a text into field User.roles.id (a whole number)".
//
//   auto body = ReadJsonBody(c.req.Body());       // "EOF" for an empty body
//   auto user = ReadUser(*body);                   // user->roles_present, user->record
//
// Plain functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/account/records.h"

namespace orvel::edge::api::auth {

// A request's JSON body: "EOF" when it holds no JSON value at all, else the parser's error.
[[nodiscard]] Result<nlohmann::json> ReadJsonBody(std::string_view body);

// A role body: "id", "name", "description" and "permissions"; other members ignored.
[[nodiscard]] Result<account::Role> ReadRole(const nlohmann::json& v);

// A user body: "id", "name", "password", "oldPassword", "newPassword" and "roles" (role
// objects of which "id" and "name" are read). The account's markers ("flag") are the
// daemon's own and are not read.
struct UserBody {
  account::User record;
  bool roles_present = false;  // "roles" was given and not null
};
[[nodiscard]] Result<UserBody> ReadUser(const nlohmann::json& v);

// The parts of a list separated by ","; an empty text is one empty part.
std::vector<std::string> SplitList(std::string_view list);

// A decimal 64-bit integer with an optional sign; nullopt for anything else.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace orvel::edge::api::auth
