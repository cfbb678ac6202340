// The session resources below /api/v1/sessions: the live login sessions, ending them one
// by one, by list or by user, and the session configuration. They work on the process's
// session manager; the caller's own session is the one its bearer token belongs to.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel-edge/internal/api/auth/request.h"
#include "orvel-edge/internal/api/auth/service.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/middleware/gate.h"
#include "orvel-edge/pkg/session/session_manager.h"

namespace orvel::edge::api::auth {
namespace {

using server::HttpError;
namespace client = audit::client;

constexpr std::string_view kSessionsPath = "/api/v1/sessions";

// The parts of a list that read as user ids; the others are skipped.
std::vector<int64_t> UserIDs(std::string_view list) {
  std::vector<int64_t> ids;
  for (const std::string& part : SplitList(list)) {
    if (auto id = ParseInt64(part)) ids.push_back(*id);
  }
  return ids;
}

// A session as listed: its record, and "isCurrent" on the caller's own.
nlohmann::ordered_json SessionInfo(const session::Session& s, std::string_view current_id) {
  nlohmann::ordered_json j = session::ToJson(s);
  if (!current_id.empty() && s.ID == current_id) j["isCurrent"] = true;
  return j;
}

}  // namespace

void Service::RegisterSessionRoutes(web::Router& r) {
  auto g = r.Group(kSessionsPath);
  g.GET("", [this](web::Context& c) { GetUserSessions(c); });
  g.GET("/:id", [this](web::Context& c) { GetSession(c); });
  g.DELETE("/:id", [this](web::Context& c) { DeleteSession(c); });
  g.DELETE("", [this](web::Context& c) { DeleteSessions(c); });
  // The static segment wins over ":id".
  g.GET("/configuration", [this](web::Context& c) { GetSessionConfiguration(c); });
  g.PUT("/configuration", [this](web::Context& c) { PutSessionConfiguration(c); });
}

void Service::GetUserSessions(web::Context& c) {
  session::SessionManager& sm = session::GetDefSM();
  std::vector<session::Session> sessions;
  const auto user_ids = c.req.Query("userIds");
  const bool by_user = user_ids && !user_ids->empty();
  if (by_user) {
    // A user listed twice is listed twice.
    for (int64_t id : UserIDs(*user_ids)) {
      for (session::Session& s : sm.GetSessionByUser(id)) sessions.push_back(std::move(s));
    }
  } else {
    sessions = sm.GetSessionByUser(-1);
  }
  const std::string current = middleware::GetCurrentSessionID(c.req);

  // Clients have always seen an empty selection as null, and all sessions of a caller
  // without a session of its own as [].
  nlohmann::ordered_json data = by_user || !current.empty() ? nlohmann::ordered_json(nullptr)
                                                            : nlohmann::ordered_json::array();
  for (const session::Session& s : sessions) data.push_back(SessionInfo(s, current));
  const size_t count = sessions.size();
  c.res.Json(200, nlohmann::ordered_json{{"count", count}, {"data", std::move(data)}});
}

void Service::GetSession(web::Context& c) {
  auto s = session::GetDefSM().GetSession(c.req.Param("id"));
  if (!s) throw HttpError(404, "session not found");
  c.res.Json(200, {{"data", SessionInfo(*s, middleware::GetCurrentSessionID(c.req))}});
}

void Service::DeleteSession(web::Context& c) {
  const std::string id = c.req.Param("id");
  if (id.empty() || !session::GetDefSM().RevokeSession(id)) throw HttpError(404, "session not found");
  client::PostByUser(c, "AA14", client::Detail(), {id});
  c.res.Data(204, "", "");
}

void Service::DeleteSessions(web::Context& c) {
  const auto ids = c.req.Query("ids");
  const auto user_ids = c.req.Query("userIds");
  if (!ids && !user_ids) throw HttpError(400, "invalid input, err: parameter ids or userIds required");
  session::SessionManager& sm = session::GetDefSM();
  if (ids) {
    // Only sessions that were ended are recorded: a list of made-up ids writes nothing.
    for (const std::string& id : SplitList(*ids)) {
      if (sm.RevokeSession(id)) client::PostByUser(c, "AA14", client::Detail(), {id});
    }
  }
  if (user_ids) {
    for (int64_t uid : UserIDs(*user_ids)) {
      for (const session::Session& ended : sm.RevokeSessionByUser(uid)) {
        client::PostByUser(c, "AA14", client::Detail(), {ended.ID});
      }
    }
  }
  c.res.Data(204, "", "");
}

void Service::GetSessionConfiguration(web::Context& c) {
  c.res.Json(200, {{"data", session::ToJson(session::GetDefSM().GetConfiguration())}});
}

void Service::PutSessionConfiguration(web::Context& c) {
  session::SessionManager& sm = session::GetDefSM();
  const session::SessionConf current = sm.GetConfiguration();
  // Keys the body leaves out keep their current values.
  session::SessionConf conf = current;
  auto body = ReadJsonBody(c.req.Body());
  if (!body) throw server::HTTPErrorBadRequest("invalid input, err: {}", body.error());
  if (auto st = session::ReadJson(*body, conf); !st) throw server::HTTPErrorBadRequest("invalid input, err: {}", st.error());
  // The total is the profile's and the body cannot change it: whatever the body says, the
  // answer shows the total in force.
  conf.MaxCount = current.MaxCount;
  if (auto st = sm.SetConfiguration(conf); !st) {
    if (st.error().Is(session::ErrSaveConfiguration)) throw HttpError(500, st.error().message());
    throw server::HTTPErrorBadRequest("invalid input, err: {}", st.error());
  }
  client::PostByUser(c, "CU01", client::Detail(), {"Session"});
  c.res.Json(200, {{"data", session::ToJson(sm.GetConfiguration())}});
}

}  // namespace orvel::edge::api::auth
