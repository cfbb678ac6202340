/*
 * Keeps JSON values by key in memory, serves them over HTTP and streams changes to connected
 * clients. Posted objects and calls to Update become events, one per key, and pass through Apply,
 * which changes db_ under mu_ and then offers the same event to the hub's queue. Start runs the
 * hub on a dispatcher thread; Stop waits for that thread, so the root context must be cancelled
 * first. Readers take events out under a shared lock and write their answers after releasing it.
 * RunShow is the client side: it fetches the whole store through the daemon's socket and prints
 * it.
 */
#include "orvel-edge/pkg/core/database/database.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/jsonread.h"
#include "common/jsonwrite.h"
#include "common/root.h"
#include "common/unix_http_client.h"
#include "common/utf8.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/edgef/paths.h"

namespace orvel::edge::core::database {

namespace {

const edgef::Logger kLog("core-db");

// A log line shows this much of a value (and of a key).
constexpr size_t kLogValueBytes = 512;
constexpr size_t kLogKeyBytes = 256;

// Gives at least one part and keeps empty ones: "a/b" gives "a" and "b", "a/" gives "a" and "",
// and "" gives one empty part.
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

// `text` cut to at most `max` bytes (at a character boundary), "..." marking a cut.
std::string Bounded(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, Utf8PrefixLength(text, max))) + "...";
}

// Gathers an answer's text into pieces of about 64 KiB for a stream; false once the
// client is gone (what follows is dropped).
class Pieces {
 public:
  explicit Pieces(web::StreamWriter& w) : w_(w) {}
  // Text is held until 64 KiB have gathered, so whoever adds the last of it must call Flush or the
  // rest is never sent.
  bool Add(std::string_view text) {
    if (!ok_) return false;
    buf_ += text;
    if (buf_.size() >= kPiece) Flush();
    return ok_;
  }
  // A value written as it is formed.
  bool AddJson(const nlohmann::json& v) {
    return JsonMarshalTo(v, [&](std::string_view piece) { return Add(piece); });
  }
  // {"<key>":<value>}
  bool AddMember(const streamhub::Entry& e) {
    return Add(JsonMarshal(nlohmann::json(e.key))) && Add(":") && AddJson(e.value);
  }
  bool Flush() {
    if (ok_ && !buf_.empty()) ok_ = w_.Write(buf_);
    buf_.clear();
    return ok_;
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  web::StreamWriter& w_;
  std::string buf_;
  bool ok_ = true;
};

// Answers 200 with {"data":{<key>:<value>,...}} for the entries, written as formed.
void AnswerObject(web::Response& res, std::vector<streamhub::Event> entries) {
  // The writer owns its list of events, so a later change to the store replaces entries there
  // without altering this answer.
  res.Chunked(200, "application/json; charset=utf-8", [entries = std::move(entries)](web::StreamWriter& w) {
    Pieces out(w);
    bool ok = out.Add(R"({"data":{)");
    for (size_t i = 0; ok && i < entries.size(); ++i) ok = (i == 0 || out.Add(",")) && out.AddMember(*entries[i]);
    if (ok) out.Add("}}");
    out.Flush();
  });
}

}  // namespace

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
  std::vector<streamhub::Event> entries;
  for (const auto& [key, value] : object.items()) entries.push_back(streamhub::MakeEvent(key, value));
  Apply(entries);
}

void Database::Update(nlohmann::json&& object) {
  if (!object.is_object()) return;
  std::vector<streamhub::Event> entries;
  for (auto& [key, value] : object.items()) entries.push_back(streamhub::MakeEvent(key, std::move(value)));
  Apply(entries);
}

// Takes the lock once per entry, so a reader may see the first keys of a batch before the rest. A
// null value deletes its key, yet its event is still offered to the queue, so that the hub can
// pass the deletion on.
void Database::Apply(const std::vector<streamhub::Event>& entries) {
  for (const auto& e : entries) {
    {
      std::unique_lock lock(mu_);
      if (e->value.is_null()) {
        db_.erase(e->key);
      } else {
        db_.insert_or_assign(e->key, e);
      }
    }
    // An exception from forming the log text is caught here, so it cannot keep the event from the
    // queue or stop the remaining entries.
    try {
      kLog.Info("update:\"{}\" => {}:", Bounded(e->key, kLogKeyBytes), JsonMarshalPrefix(e->value, kLogValueBytes));
    } catch (const std::exception& ex) {
      kLog.Error("failed to marshal data: {}", ex.what());
    }
    // A full queue loses the event; the store is updated all the same.
    (void)hub_.queue().Push(e);
  }
}

// Null means the key is absent. A stored event never holds JSON null, since Apply erases such
// keys.
streamhub::Event Database::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = db_.find(key);
  return it == db_.end() ? nullptr : it->second;
}

std::vector<streamhub::Event> Database::Snapshot() const {
  std::vector<streamhub::Event> out;
  std::shared_lock lock(mu_);
  out.reserve(db_.size());
  for (const auto& [k, e] : db_) out.push_back(e);
  return out;
}

void Database::AddObjects(web::Context& c) {
  const std::string& body = c.req.Body();
  // Depth is measured on the raw text, before the parser builds anything from it.
  if (JsonDeeperThan(body, kMaxDepth)) throw server::HTTPErrorBadRequest("invalid input, err:exceeded max depth");
  auto doc = ParseJson(body);
  if (!doc) throw server::HTTPErrorBadRequest("invalid input, err:{}", doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    throw server::HTTPErrorBadRequest("invalid input, err:{}", ValueReadError(JsonTypeName(*doc), ValueKind::kObject));
  }
  if (doc->is_null()) {
    c.res.Json(200, nlohmann::json{{"data", nullptr}});
    return;
  }
  // The values move into the store; the answer shows them from there (in key order).
  std::vector<streamhub::Event> entries;
  for (auto& [key, value] : doc->items()) entries.push_back(streamhub::MakeEvent(key, std::move(value)));
  Apply(entries);
  // Answers with what was posted, not the whole store: {"a":1,"b":null} comes back under "data" as
  // it is, though "b" is now deleted.
  AnswerObject(c.res, std::move(entries));
}

// The first parameter present decides: event, then key, then category; with none, the whole store
// is sent. The value of event is not read.
void Database::GetObjects(web::Context& c) {
  if (c.req.Query("event")) {
    Stream(c, c.req.Query("key").value_or(""));
    return;
  }
  if (auto key = c.req.Query("key")) {
    if (auto e = Get(*key)) {
      AnswerObject(c.res, {e});
    } else {
      c.res.Json(200, nlohmann::json{{"data", "{}"}});
    }
    return;
  }
  if (auto category = c.req.Query("category")) {
    std::vector<streamhub::Event> members;
    for (auto& e : Snapshot()) {
      // For category "db", the key "db/x/y" matches with id "x"; the key "db" has only one part
      // and is passed over.
      auto parts = SplitSlash(e->key);
      // Only an object can carry the "id" that the listing gives each entry.
      if (parts.size() >= 2 && parts[0] == *category && e->value.is_object()) members.push_back(std::move(e));
    }
    c.res.Chunked(200, "application/json; charset=utf-8", [members = std::move(members)](web::StreamWriter& w) {
      Pieces out(w);
      bool ok = out.Add(R"({"data":{"connections":[)");
      for (size_t i = 0; ok && i < members.size(); ++i) {
        // The object with "id" (the key's second part) among its members, in key order,
        // written without copying it.
        const std::string id(SplitSlash(members[i]->key)[1]);
        ok = (i == 0 || out.Add(",")) && out.Add("{");
        bool first = true, id_written = false;
        auto member = [&](std::string_view name, const nlohmann::json& value) {
          ok = ok && (first || out.Add(",")) && out.Add(JsonMarshal(nlohmann::json(name))) && out.Add(":") &&
               out.AddJson(value);
          first = false;
        };
        for (const auto& [name, value] : members[i]->value.items()) {
          // Members come sorted by name, so "id" goes in before the first name not below it: under
          // key "db/x", {"a":1,"z":2} becomes {"a":1,"id":"x","z":2}.
          if (!id_written && name >= "id") {
            member("id", id);
            id_written = true;
            // A stored "id" gives way to the one from the key, so the name is not written twice.
            if (name == "id") continue;
          }
          member(name, value);
        }
        // Still unwritten when the object is empty or all its names sort before "id".
        if (!id_written) member("id", id);
        ok = ok && out.Add("}");
      }
      if (ok) out.Add("]}}");
      out.Flush();
    });
    return;
  }
  AnswerObject(c.res, Snapshot());
}

void Database::Stream(web::Context& c, std::string key) {
  c.res.headers.Set("Cache-Control", "no-cache");
  c.res.headers.Set("Connection", "keep-alive");
  c.res.headers.Set("X-Accel-Buffering", "no");
  c.res.Stream(200, std::string(kStreamContentType), [this, key = std::move(key)](web::StreamWriter& w) {
    auto client = std::make_shared<streamhub::HubClient>("apiclient", key, opts_.client_buffer);
    // Registered before the stored value is read; the other way round, a change between the two
    // steps would be missed.
    hub_.Register(client);
    // One event: "id:<id>", "event:message", "data:" and {<key>:<value>} on one line.
    auto send = [&](uint64_t id, const streamhub::Entry& e) {
      // The closing flush sends each event at once, however far it is below the piece size.
      Pieces out(w);
      return out.Add(fmt::format("id:{}\nevent:message\ndata:{{", id)) && out.AddMember(e) && out.Add("}\n\n") &&
             out.Flush();
    };
    // A lambda called on the spot: its returns leave only this block, so the client is still
    // unregistered and closed below.
    [&] {
      if (!w.Write(": connected\n\n")) return;
      // Ids count per connection. A stored value for the key goes out as 0 and the first queued
      // event as 1; without one, the first queued event is 0.
      uint64_t id = 0;
      if (!key.empty()) {
        if (auto e = Get(key)) {
          if (!send(id, *e)) return;
          id = 1;
        }
      }
      while (true) {
        streamhub::Event e;
        switch (client->Next(w.Done(), opts_.ping_period, e)) {
          case streamhub::HubClient::Wait::kItem:
            if (!send(id++, *e)) return;
            break;
          case streamhub::HubClient::Wait::kTimeout:
            // A line starting with a colon is a comment in an event stream, which clients ignore;
            // a failed write ends the stream.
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

// A null pointer and a service of another type both leave db null; either way the call logs and
// throws instead of dropping the update silently.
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
  // The host "_" only completes the URL; the connection goes to the socket path given above.
  req.url = "http://_/api/v1/core-db";
  // No connection reuse, and no time limit: the daemon answers from memory.
  req.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}};
  auto res = client.Do(req);
  if (!res) {
    kLog.Error("failed to show data, err:{}", res.error());
    return Fail(edgef::ErrLogged);
  }
  if (res->status != 200) {
    kLog.Error("failed to show data, response:{} {}", res->status, res->body);
    return Fail(edgef::ErrLogged);
  }
  fmt::print("{}\n", res->body);
  std::fflush(stdout);
  return {};
}

}  // namespace orvel::edge::core::database
