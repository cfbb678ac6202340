/*
 * Turns the session limits into JSON and back, checks them against their bounds and keeps them in
 * a file. Loading chains reading, parsing, decoding and validation, and any failure gives no
 * configuration. Profile values are instead repaired one by one, so that path always yields a
 * usable configuration.
 */
#include "orvel-edge/pkg/session/configuration.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/fs.h"
#include "common/jsonread.h"
#include "common/jsonwrite.h"
#include "orvel-edge/internal/file/file.h"
#include "orvel-edge/internal/validation/record.h"

namespace orvel::edge::session {

namespace {

// With the bounds 60 to 28800 and the fallback 480, a value of 0 gives 480, 30 gives 60 and 50000
// gives 28800.
int64_t Usable(int64_t value, Bounds b, int64_t fallback) {
  if (value <= 0) return fallback;
  return std::clamp(value, b.min, b.max);
}

}  // namespace

nlohmann::ordered_json ToJson(const SessionConf& c) {
  nlohmann::ordered_json j;
  j["timeoutMin"] = c.TimeoutMin;
  j["maxCount"] = c.MaxCount;
  j["maxCountByUser"] = c.MaxCountByUser;
  j["idleTimeoutMin"] = c.IdleTimeoutMin;
  return j;
}

Status ReadJson(const nlohmann::json& v, SessionConf& out) {
  // Decodes into a copy and assigns it at the end, so a failed read leaves `out` untouched.
  SessionConf c = out;
  JsonRecord r(v, "SessionConf");
  r.Field("timeoutMin", c.TimeoutMin)
      .Field("maxCount", c.MaxCount)
      .Field("maxCountByUser", c.MaxCountByUser)
      .Field("idleTimeoutMin", c.IdleTimeoutMin);
  if (auto st = r.Finish(); !st) return st;
  out = c;
  return {};
}

Status Validate(const SessionConf& c) {
  validation::Validation v("SessionConf");
  v.Field("TimeoutMin", c.TimeoutMin).Min(kTimeoutMinBounds.min).Max(kTimeoutMinBounds.max);
  v.Field("MaxCount", c.MaxCount).Min(kMaxCountBounds.min).Max(kMaxCountBounds.max);
  v.Field("MaxCountByUser", c.MaxCountByUser).Min(kMaxCountByUserBounds.min).Max(kMaxCountByUserBounds.max);
  v.Field("IdleTimeoutMin", c.IdleTimeoutMin).Min(kIdleTimeoutMinBounds.min).Max(kIdleTimeoutMinBounds.max);
  return v.Result();
}

// The result passes Validate, since the built-in defaults lie within the same bounds the other
// values are clamped to.
SessionConf DefaultsFromProfile(const edgef::SessionManager& p) {
  return SessionConf{
      .TimeoutMin = Usable(p.timeoutMin, kTimeoutMinBounds, kDefaultTimeoutMin),
      .MaxCount = Usable(p.maxCount, kMaxCountBounds, kDefaultMaxCount),
      .MaxCountByUser = Usable(p.maxCountByUser, kMaxCountByUserBounds, kDefaultMaxCountByUser),
      .IdleTimeoutMin = Usable(p.idleTimeoutMin, kIdleTimeoutMinBounds, kDefaultIdleTimeoutMin),
  };
}

std::optional<SessionConf> LoadSessionConf(const std::string& path) {
  auto text = file::ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = ParseJson(*text);
  if (!doc) return std::nullopt;
  SessionConf c;
  if (!ReadJson(*doc, c) || !Validate(c)) return std::nullopt;
  return c;
}

// Does not check the bounds: values outside them are written, but LoadSessionConf then returns
// nothing for the file. The directory comes first, as the write needs it.
Status SaveSessionConf(const std::string& path, const SessionConf& c) {
  if (auto st = MkdirAll(DirPath(path), 0755, ModeRule::kExact); !st) return st;
  return file::WriteFileAtomic(path, JsonMarshal(ToJson(c)), 0600);
}

}  // namespace orvel::edge::session
