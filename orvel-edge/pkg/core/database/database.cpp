#include "orvel-edge/pkg/core/database/database.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/jsonread.h"
#include "common/root.h"
#include "common/unix_http_client.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/edgef/paths.h"

namespace orvel::edge::core::database {

namespace {

const edgef::Logger kLog("core-db");

// The nesting that a posted value may have; deeper JSON is refused before it is parsed,
// since writing it back out again recurses once per level.
constexpr size_t kMaxDepth = 10000;

bool TooDeep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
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
      if (++depth > kMaxDepth) return true;
    } else if ((ch == '}' || ch == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::vector<std::string_view> SplitSlash(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

std::string EventText(uint64_t id, const nlohmann::json& data) {
  return fmt::format("id:{}\nevent:message\ndata:{}\n\n", id, web::JsonMarshal(data));
}

Database::Database(core::Bootstrap& root, Options opts) : root_(root), opts_(opts) {}

Database::~Database() { (void)Stop(); }

Status Database::Start() {
  const Context ctx = root_.Context();
  dispatcher_ = std::jthread([this, ctx] { hub_.Run(ctx); });
  auto group = root_.Router().Group(kGroupPath);
  group.POST("", [this](web::Context& c) { AddObjects(c); });
  group.GET("", [this](web::Context& c) { GetObjects(c); });
  return {};
}

Status Database::Stop() {
  // The dispatcher ends with the root context, which the stop has cancelled already.
  if (dispatcher_.joinable()) dispatcher_.join();
  hub_.CloseAll();
  return {};
}

void Database::Update(const nlohmann::json& object) {
  if (!object.is_object()) return;
  for (const auto& [key, value] : object.items()) {
    {
      std::unique_lock lock(mu_);
      if (value.is_null()) {
        db_.erase(key);
      } else {
        db_.insert_or_assign(key, value);
      }
    }
    try {
      kLog.Info("update:\"{}\" => {}:", key, web::JsonMarshal(value));
    } catch (const std::exception& e) {
      kLog.Error("failed to marshal data: {}", e.what());
    }
    // A full queue loses the event; the store is updated all the same.
    (void)hub_.queue().Push(nlohmann::json{{key, value}});
  }
}

std::optional<nlohmann::json> Database::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = db_.find(key);
  if (it == db_.end()) return std::nullopt;
  return it->second;
}

nlohmann::json Database::All() const {
  nlohmann::json out = nlohmann::json::object();
  std::shared_lock lock(mu_);
  for (const auto& [k, v] : db_) out[k] = v;
  return out;
}

nlohmann::json Database::Category(std::string_view category) const {
  nlohmann::json list = nlohmann::json::array();
  std::shared_lock lock(mu_);
  for (const auto& [key, value] : db_) {
    auto parts = SplitSlash(key);
    if (parts.size() < 2 || parts[0] != category) continue;
    // Only an object can carry the "id" that the listing gives each entry.
    if (!value.is_object()) continue;
    nlohmann::json copy = value;
    copy["id"] = std::string(parts[1]);
    list.push_back(std::move(copy));
  }
  return nlohmann::json{{"connections", std::move(list)}};
}

void Database::AddObjects(web::Context& c) {
  const std::string& body = c.req.Body();
  if (TooDeep(body)) throw server::HTTPErrorBadRequest("invalid input, err:exceeded max depth");
  auto doc = ParseJson(body);
  if (!doc) throw server::HTTPErrorBadRequest("invalid input, err:{}", doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    throw server::HTTPErrorBadRequest(
        "invalid input, err:json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
        JsonTypeName(*doc));
  }
  Update(*doc);
  c.res.Json(200, nlohmann::json{{"data", *doc}});
}

void Database::GetObjects(web::Context& c) {
  if (c.req.Query("event")) {
    Stream(c, c.req.Query("key").value_or(""));
    return;
  }
  if (auto key = c.req.Query("key")) {
    if (auto value = Get(*key)) {
      c.res.Json(200, nlohmann::json{{"data", nlohmann::json{{*key, *value}}}});
    } else {
      c.res.Json(200, nlohmann::json{{"data", "{}"}});
    }
    return;
  }
  if (auto category = c.req.Query("category")) {
    c.res.Json(200, nlohmann::json{{"data", Category(*category)}});
    return;
  }
  c.res.Json(200, nlohmann::json{{"data", All()}});
}

void Database::Stream(web::Context& c, std::string key) {
  c.res.headers.Set("Cache-Control", "no-cache");
  c.res.headers.Set("Connection", "keep-alive");
  c.res.headers.Set("X-Accel-Buffering", "no");
  c.res.Stream(200, std::string(kStreamContentType), [this, key = std::move(key)](web::StreamWriter& w) {
    auto client = std::make_shared<streamhub::HubClient>("apiclient", key, opts_.client_buffer);
    hub_.Register(client);
    [&] {
      if (!w.Write(": connected\n\n")) return;
      uint64_t id = 0;
      if (!key.empty()) {
        if (auto value = Get(key)) {
          if (!w.Write(EventText(id, nlohmann::json{{key, *value}}))) return;
          id = 1;
        }
      }
      while (true) {
        streamhub::Object obj;
        switch (client->Next(w.Done(), opts_.ping_period, obj)) {
          case streamhub::HubClient::Wait::kItem:
            if (!w.Write(EventText(id++, obj))) return;
            break;
          case streamhub::HubClient::Wait::kTimeout:
            if (!w.Write(": ping\n\n")) return;
            break;
          case streamhub::HubClient::Wait::kClosed:
            return;
        }
      }
    }();
    // Unregistered before it is closed, so the dispatcher never hands it anything more.
    hub_.Unregister(client);
    client->Close();
  });
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) { return std::make_unique<Database>(root); }

void Update(core::Bootstrap& root, const nlohmann::json& object) {
  auto* db = dynamic_cast<Database*>(root.GetSvc(kName));
  if (db == nullptr) {
    constexpr std::string_view kMsg = "core-db service is nil!";
    edgef::Write(edgef::Level::kPanic, kLog.origin(), kMsg);
    throw std::logic_error(std::string(kMsg));
  }
  db->Update(object);
}

Status RunShow() {
  UnixHttpClient client(RootPath(edgef::kCoreSocketPath));
  HttpRequest req;
  req.method = "GET";
  req.url = "http://_/api/v1/core-db";
  // No connection reuse, and no time limit: the daemon answers from memory.
  req.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}};
  auto res = client.Do(req);
  if (!res) {
    kLog.Info("failed to show data, err:{}", res.error());
    return {};
  }
  if (res->status != 200) {
    kLog.Info("failed to show data, response:{} {}", res->status, res->body);
    return {};
  }
  fmt::print("{}\n", res->body);
  std::fflush(stdout);
  return {};
}

}  // namespace orvel::edge::core::database
