/*
 * Turns a comma-separated list of name=duration items into writes to two option structs owned by
 * the caller. A table maps each accepted name to a setter that captures those structs by
 * reference, and a loop cuts the text item by item and calls the matching setter. Items take
 * effect from left to right, so a repeated name keeps its last value, and the first bad item ends
 * the call with the earlier ones already applied.
 */
#include "orvel-vrk-agent/cmd/test_waits.h"

#include <chrono>
#include <functional>
#include <map>

#include "orvel-vrk-agent/internal/config/duration.h"

namespace orvel::agent::cmd {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

Status ApplyTestWaits(std::string_view spec, StartOptions& start, app::StartupOptions& app) {
  // The casts to milliseconds cut toward zero, so 1.9 ms becomes 1 ms; "register" and "enroll"
  // replace the whole set of waits with a single one.
  const std::map<std::string_view, std::function<void(std::chrono::nanoseconds)>> setters = {
      {"boot", [&](auto d) { start.boot_wait = duration_cast<milliseconds>(d); }},
      {"ping-first", [&](auto d) { app.ping.initial = d; }},
      {"ping-cap", [&](auto d) { app.ping.max = d; }},
      {"ping-limit", [&](auto d) { app.ping.max_elapsed = d; }},
      {"check-first", [&](auto d) { app.check_connection.initial = d; }},
      {"check-cap", [&](auto d) { app.check_connection.max = d; }},
      {"login-first", [&](auto d) { app.login.initial = d; }},
      {"login-cap", [&](auto d) { app.login.max = d; }},
      {"login-limit", [&](auto d) { app.login.max_elapsed = d; }},
      {"connected-first", [&](auto d) { app.connected.initial = d; }},
      {"connected-cap", [&](auto d) { app.connected.max = d; }},
      {"connected-limit", [&](auto d) { app.connected.max_elapsed = d; }},
      {"register", [&](auto d) { app.sdk.register_waits = {duration_cast<milliseconds>(d)}; }},
      {"enroll", [&](auto d) { app.sdk.enroll_waits = {duration_cast<milliseconds>(d)}; }},
      {"reset", [&](auto d) { app.sdk.reset_pause = duration_cast<milliseconds>(d); }},
  };
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    // From "boot=10ms,enroll=20ms" the first pass leaves "enroll=20ms"; without a comma the rest
    // becomes empty, which ends the loop. A trailing comma is therefore accepted, while a leading
    // one yields an empty item and fails.
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Fail(Errorf("invalid test wait \"{}\"", item));
    auto setter = setters.find(item.substr(0, eq));
    if (setter == setters.end()) return Fail(Errorf("unknown test wait \"{}\"", item.substr(0, eq)));
    auto d = config::ParseDuration(item.substr(eq + 1));
    if (!d) return Fail(d.error());
    // Zero passes, so a wait can be switched to none.
    if (d->count() < 0) return Fail(Errorf("invalid test wait \"{}\"", item));
    setter->second(*d);
  }
  return {};
}

}  // namespace orvel::agent::cmd
