// The routes a router has taken, for a reader who lists them (the daemon logs them at
// debug level once it is ready):
//
//   for (const std::string& route : web::Routes(router)) ...   // "GET /api/v1/users/:name"
#pragma once

#include <string>
#include <vector>

#include "orvel-edge/lib/web/router.h"

namespace orvel::edge::web {

// Every route registered on `router` so far, as "METHOD /path" (path parameters as
// ":name", catch-alls as "*name"), ordered by path, then method. Safe from any thread.
std::vector<std::string> Routes(const Router& router);

}  // namespace orvel::edge::web
