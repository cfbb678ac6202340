// core-db: the daemon's in-memory key/value store of current state, the component
// "core-db" of boot phase "base". Components publish JSON values under keys ("category/
// id", such as "security/httpserver"); clients read them over REST at "/api/v1/core-db"
// or follow their changes as a server-sent stream. Nothing is persisted: the store
// starts empty with every daemon start.
//
//   // From another component (found through the bootstrap by its slot name):
//   database::Update(root, {{"security/httpserver", settings_json}});
//   database::Update(root, {{"security/httpserver", nullptr}});   // null removes the key
//
// Every update is also pushed, one key at a time, to the stream hub's queue of 10; a
// full queue drops the event (the store is updated all the same).
//
// A stored value is shared, never copied: by the store, the streams that send it and
// the answers that are being written. Answers are written as they are formed, and a
// log line shows at most the first 512 bytes of a value, so a large value costs its
// own size once, however many clients read it. Posted JSON may nest at most 1000
// levels deep (writing a value out recurses once per level).
//
// Thread safety: the store takes parallel readers and writers; Update may be called
// from any thread. Start and Stop come from the bootstrap's thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/internal/streamhub/streamhub.h"
#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/lib/web/router.h"

namespace orvel::edge::core::database {

// The component's slot name, the key by which others find it.
inline constexpr std::string_view kName = "core-db";
inline constexpr std::string_view kGroupPath = "/api/v1/core-db";
inline constexpr std::string_view kStreamContentType = "text/audit-stream";
// The deepest nesting of a posted body.
inline constexpr size_t kMaxDepth = 1000;

struct Options {
  // A stream without updates for this long gets a ": ping" comment.
  std::chrono::nanoseconds ping_period = std::chrono::seconds(50);
  // Objects that may wait for one stream before it counts as stalled and is dropped.
  size_t client_buffer = streamhub::HubClient::kBuffer;
};

class Database final : public core::Service {
 public:
  explicit Database(core::Bootstrap& root, Options opts = {});
  ~Database() override;

  // Starts the hub's dispatcher on the root context and registers the routes.
  [[nodiscard]] Status Start() override;
  // Joins the dispatcher, which ends with the root context.
  [[nodiscard]] Status Stop() override;

  // Applies an update: a null value removes its key, any other adds or replaces it;
  // each key is logged and pushed to the hub as its own one-key update. A value that is
  // not an object changes nothing. The second form takes the values over.
  void Update(const nlohmann::json& object);
  void Update(nlohmann::json&& object);

  // The entry of `key`, nullptr when absent.
  streamhub::Event Get(std::string_view key) const;
  // Every entry, in key order.
  std::vector<streamhub::Event> Snapshot() const;

  streamhub::Hub& hub() { return hub_; }

 private:
  void AddObjects(web::Context& c);
  void GetObjects(web::Context& c);
  void Stream(web::Context& c, std::string key);
  void Apply(const std::vector<streamhub::Event>& entries);

  core::Bootstrap& root_;
  const Options opts_;
  mutable std::shared_mutex mu_;  // guards db_
  std::map<std::string, streamhub::Event, std::less<>> db_;
  streamhub::Hub hub_;
  std::jthread dispatcher_;
};

// The component's constructor for the boot table.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

// Publishes `object` through the component "core-db" of `root`. Its absence is a
// programming error: logged at panic level ("core-db ... is nil!") and thrown as
// std::logic_error, which aborts the publishing operation.
void Update(core::Bootstrap& root, const nlohmann::json& object);

// The command "core-db show": GET "/api/v1/core-db" over the daemon's socket, printing
// the answer body and a newline on standard output on status 200. A failure (no daemon,
// another status) is logged as an error and returned as edgef::ErrLogged (status 1).
[[nodiscard]] Status RunShow();

}  // namespace orvel::edge::core::database
