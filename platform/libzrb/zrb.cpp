// The C interface of libzrb over the simulated connection manager (sim_state.h).
//
// Configurations (sim_config.h): "factory" (what a reset returns to), "saved" (the INI
// files on disk), "applied" (in force) and "dynamic" (in memory, changed by dyn_conf).
// reload(0) rereads the files into applied and dynamic, reload(1) applies dynamic, save
// writes dynamic to the files, and the resets write factory to them. An interface's
// network type, WAN priority, default route and active profile follow the applied
// configuration unless the state pins them.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/root.h"
#include "platform/libzrb/sim_config.h"
#include "platform/libzrb/sim_state.h"

#pragma GCC visibility push(default)
#include "platform/libzrb/zrb.h"
#include "platform/libzrb/zrb_sim.h"
#pragma GCC visibility pop

using nlohmann::json;
using namespace orvel::zrbsim;

namespace {

// Property events kept in the state; older ones are dropped so the file stays small
// when nobody listens.
constexpr size_t kEventLimit = 256;

// A null pointer becomes an empty text, so the bodies can compare arguments such as Str(action) ==
// "add" without a null check. Null and "" look the same afterwards; where the difference matters,
// test the pointer itself.
std::string Str(const char* p) { return p ? std::string(p) : std::string(); }

// Keeps a null argument apart from an empty one in the call log: null is logged as JSON null, ""
// as an empty string.
json TextArg(const char* p) { return p ? json(Str(p)) : json(nullptr); }

// An empty text gives an empty list, not a list with one empty item. Empty items inside are kept:
// "1,,3" gives "1", "" and "3".
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // Without a further comma, `comma` is npos and the length is huge; substr cuts it at the end
    // of the text, so the last item needs no case of its own.
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The counterpart of SplitList for lists of non-empty items: "1,2,3" comes back as it was, and an
// empty list gives "", which SplitList reads as empty again.
std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// Returns a pointer into `st`, so changes through it change the state, and it is good only as long
// as the interface list is not resized. Names are compared as bytes, so an interface named by
// {"hex": ...} can be found too. With duplicate names the first wins; a null name finds nothing.
json* FindIface(json& st, const char* name) {
  if (!name) return nullptr;
  auto it = st.find("interfaces");
  if (it == st.end() || !it->is_array()) return nullptr;
  for (json& iface : *it) {
    if (iface.is_object() && iface.contains("interfaceName") && Bytes(iface["interfaceName"]) == name) {
      return &iface;
    }
  }
  return nullptr;
}

// A missing member reads as an empty text, so callers cannot tell the two apart. Use find() or
// PutText where absence has to mean "leave it alone".
std::string Field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : Bytes(*it);
}

// Creates the configuration as an empty object when it is missing or of another type, so callers
// may call find() or index on the result at once. The reference points into the state; edits
// through it are kept only if the body also sets `changed`.
json& Configs(json& st, const char* which) {
  json& c = st["config"][which];
  if (!c.is_object()) c = json::object();
  return c;
}

// A networkType member on the interface pins the type, even when it is empty; otherwise the
// applied configuration decides, so the answer can change with a reload.
std::string NetworkType(const json& st, const json& iface) {
  if (auto it = iface.find("networkType"); it != iface.end()) return Bytes(*it);
  return AppliedNetworkType(st, Field(iface, "interfaceName"));
}

// Looks at the applied configuration only. The pin for this value sits in the interface's "info"
// object and is checked by zrb_get_network_info before it calls this.
uint32_t WanPriority(const json& st, const json& iface) {
  return AppliedWanPriority(st, Field(iface, "interfaceName"));
}

// "dhcp" -> "DHCP", "static" -> "Static": a profile's method as the records write it.
std::string MethodWord(const std::string& m) {
  // Capitalising the first letter would give "Dhcp", so the abbreviation has a case of its own.
  if (m == "dhcp") return "DHCP";
  if (m.empty()) return m;
  std::string out = m;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char holds for bytes above 0x7F.
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The type used for decisions, such as whether an interface can scan for access points: a
// DeviceType property overrides the deviceType member. The records returned to callers copy the
// plain deviceType member instead, so the two can differ on purpose-built states.
std::string DeviceType(const json& iface) {
  if (auto p = iface.find("properties"); p != iface.end() && p->is_object() && p->contains("DeviceType")) {
    return Bytes((*p)["DeviceType"]);
  }
  return Field(iface, "deviceType");
}

// Copies a text into a record field; a text as long as the field fills it without a NUL.
template <size_t N>
void CopyText(char (&dst)[N], const std::string& s) {
  // For a 16-byte field, a 5-byte text is copied with a NUL at index 5 and the bytes after it keep
  // their old content; a text of 16 bytes or more gives 16 bytes and no NUL. Whoever reads the
  // field must bound the read by its size.
  size_t n = std::min(N, s.size());
  std::memcpy(dst, s.data(), n);
  if (n < N) dst[n] = '\0';
}

// A missing member leaves the field as it was: the caller's own content in the single-record
// calls, zeros in the arrays that come from calloc. CopyText with Field, by contrast, clears the
// field when the member is missing.
template <size_t N>
void PutText(char (&dst)[N], const json& obj, const char* key) {
  if (auto it = obj.find(key); it != obj.end()) CopyText(dst, Bytes(*it));
}

// A missing member gives nullopt, so a stored 0 stays distinct from "not set". Booleans count as 1
// and 0. Any other type, such as a text, a fraction or null, throws a type_error that leaves the
// calling body, so callers need not check types.
std::optional<int64_t> Int(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  throw json::type_error::create(302, std::string(key) + " is not a number", nullptr);
}

// Unsigned values are read directly, so byte counters above the int64_t maximum keep their value;
// the rest goes through Int with its rules for booleans and wrong types.
std::optional<uint64_t> U64(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (auto v = Int(obj, key)) return static_cast<uint64_t>(*v);
  return std::nullopt;
}

// Never fails: a missing member or one that is not an object reads as an empty object, which lets
// callers chain lookups and rely on value() defaults. It holds a function-local static, so the
// listener thread must not use it.
const json& Sub(const json& obj, const char* key) {
  static const json kEmpty = json::object();
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : kEmpty;
}

// Appends an event under the next sequence number. The body that calls this must set `changed`
// itself, or the event is lost. Numbers start at 1 and keep growing when old events are dropped,
// because listeners decide by number, not by list position, what they have already seen.
void PushEvent(json& st, const std::string& iface, const std::string& property, const std::string& value) {
  json& events = st["events"];
  if (!events.is_object()) events = json::object();
  int64_t seq = events.value("nextSeq", int64_t{1});
  json& list = events["list"];
  if (!list.is_array()) list = json::array();
  list.push_back({{"seq", seq}, {"interface", iface}, {"property", property}, {"value", value}});
  while (list.size() > kEventLimit) list.erase(list.begin());
  // Stored separately from the list, so the numbering goes on even if the list has been emptied or
  // trimmed.
  events["nextSeq"] = seq + 1;
}

// Finds the modem object of an interface. On failure it returns null and sets `rc` to tell an
// unknown interface from one without a modem; on success `rc` is untouched, so callers start it at
// kOk and return it when the pointer is null.
json* Modem(json& st, const char* iface, int& rc) {
  json* it = FindIface(st, iface);
  if (!it) {
    rc = kNoSuchInterface;
    return nullptr;
  }
  auto m = it->find("modem");
  if (m == it->end() || !m->is_object()) {
    rc = kNotSupported;
    return nullptr;
  }
  return &*m;
}

// Minutes since year 0 of "YYYY-MM-DD HH:MM" or "YYYY-MM-DD" (at `day_end` minutes).
std::optional<int64_t> ParseDate(const std::string& s, int64_t day_end) {
  int y, mo, d, h = 0, mi = 0;
  char tail;
  bool with_time;
  // The trailing %c catches leftover characters: a result of 5 means that all five numbers were
  // read and nothing followed. The length test comes first, so shortened forms like "2024-3-5
  // 10:30" are refused.
  if (s.size() == 16 && std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d%c", &y, &mo, &d, &h, &mi, &tail) == 5) {
    with_time = true;
  } else if (s.size() == 10 && std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) == 3) {
    with_time = false;
  } else {
    return std::nullopt;
  }
  // sscanf alone would also take plus signs and tabs, as in "2024-03-05 +9:30", which has the
  // right length; this loop refuses them.
  for (char c : s) {
    if (!(c >= '0' && c <= '9') && c != '-' && c != ' ' && c != ':') return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59) return std::nullopt;
  // Counts every month as 31 days. That keeps dates in order, which is all the comparisons in
  // Usage need, but differences are not real durations. "2024-03-05 10:30" gives ((2024 * 12 + 3)
  // * 31 + 5) * 1440 = 1084357440, plus 630 for the time. Days are checked only up to 31, so
  // "2024-02-30" is accepted and sorts before March 1.
  int64_t minutes = ((static_cast<int64_t>(y) * 12 + mo) * 31 + d) * 1440;
  return with_time ? minutes + h * 60 + mi : minutes + day_end;
}

// The shared body of the usage calls. A null `since` or `to` leaves that end of the period open;
// both ends are inclusive. Adds up the samples stored in the state on every call, so there is no
// running total to keep in step.
int Usage(const char* fn, json args, const char* iface, const char* since, const char* to,
          zrb_usage_counters* c) {
  return Transact(fn, std::move(args), [&](Call& call) {
    if (!c) return int{kInvalidArgument};
    json* it = FindIface(call.state, iface);
    if (!it) return int{kNoSuchInterface};
    std::optional<int64_t> from, until;
    if (since) {
      from = ParseDate(since, 0);
      if (!from) return int{kInvalidDate};
    }
    if (to) {
      // An end date without a time covers its whole day: 1439 is 23 * 60 + 59, so "2024-03-05"
      // still includes a sample from 23:59 that day. A start date without a time begins at 00:00.
      until = ParseDate(to, 1439);
      if (!until) return int{kInvalidDate};
    }
    uint64_t tx = 0, rx = 0;
    // value() returns a copy; binding it to a const reference keeps that copy alive to the end of
    // the body.
    const json& samples = Sub(*it, "usage").value("samples", json::array());
    for (const json& s : samples) {
      auto when = ParseDate(Field(s, "time"), 0);
      // A sample whose time cannot be parsed is left out even when no period was asked for, so it
      // does not count towards the interface total either.
      if (!when) continue;
      if (from && *when < *from) continue;
      if (until && *when > *until) continue;
      tx += U64(s, "txBytes").value_or(0);
      rx += U64(s, "rxBytes").value_or(0);
    }
    // Written only after every check has passed, so a refused date or interface leaves the
    // caller's record untouched.
    c->txBytes = tx;
    c->rxBytes = rx;
    return int{kOk};
  });
}

// Starts the modem operation named `what` by copying its script into "pending", which
// QueryOperation then plays back one status word per query. An optional `check` runs before the
// busy test, so a bad argument is reported even while an operation is running, and `force` does
// not skip it.
int StartOperation(const char* fn, json args, const char* iface, const char* what, bool force,
                   const std::function<int(json&)>& check) {
  return Transact(fn, std::move(args), [&](Call& call) {
    int rc = kOk;
    json* m = Modem(call.state, iface, rc);
    if (!m) return rc;
    if (check) {
      rc = check(*m);
      if (rc != kOk) return rc;
    }
    json& op = (*m)[what];
    if (!op.is_object()) op = json::object();
    // With `force`, a running operation is not refused but restarted from the beginning of its
    // script.
    if (op.contains("pending") && !force) return int{kBusy};
    // Without a usable script the operation answers 1. For an upgrade that word ends it at the
    // first query; for a diagnosis, which ends on a negative word, it is repeated at each query.
    json script = op.value("script", json::array({1}));
    if (!script.is_array() || script.empty()) script = json::array({1});
    // A copy, so the script itself is not used up by the queries and the next start plays it again
    // in full.
    op["pending"] = script;
    call.changed = true;
    return int{kOk};
  });
}

// Hands out the next status word of the operation that StartOperation began. An upgrade with the
// script [5, 7, 1] answers 5, then 7, then 1, which `finished` accepts; the query after that gets
// kNoOperation. A query therefore changes the state, and two processes polling the same modem
// share one sequence.
int QueryOperation(const char* fn, json args, const char* iface, const char* what, void* buffer,
                   uint32_t len, bool (*finished)(int32_t)) {
  return Transact(fn, std::move(args), [&](Call& call) {
    // The status word takes the first 4 bytes and is required; the progress text after it gets
    // whatever room is left, possibly none.
    if (!buffer || len < 4) return int{kInvalidArgument};
    int rc = kOk;
    json* m = Modem(call.state, iface, rc);
    if (!m) return rc;
    json& op = (*m)[what];
    if (!op.is_object() || !op.contains("pending") || !op["pending"].is_array() || op["pending"].empty()) {
      return int{kNoOperation};
    }
    json& pending = op["pending"];
    int32_t word = static_cast<int32_t>(pending[0].get<int64_t>());
    // The last word stays in place, so a script that does not end on a finishing word keeps giving
    // that word until the operation is started again.
    if (pending.size() > 1) pending.erase(pending.begin());
    // Removes the array that `pending` refers to, so that reference must not be used below; `word`
    // was copied out before.
    if (finished(word)) op.erase("pending");
    call.changed = true;
    std::memcpy(buffer, &word, 4);  // little-endian host (zrb.h checks)
    std::string progress = std::string(what) + " status " + std::to_string(word);
    size_t room = len - 4;
    // Leaves one byte for the NUL. With len 10 there are 6 bytes of room, so "upgrade status 1" is
    // cut to "upgra"; with len 4 neither text nor NUL is written.
    size_t n = std::min(room > 0 ? room - 1 : 0, progress.size());
    std::memcpy(static_cast<char*>(buffer) + 4, progress.data(), n);
    if (room > 0) static_cast<char*>(buffer)[4 + n] = '\0';
    return int{kOk};
  });
}

// A copy the caller releases with free(); texts may hold any bytes but NUL.
char* Dup(const std::string& s) {
  // Allocated with malloc, not new, to match the free() on the caller's side. Gives null when
  // memory runs out, which zrb_network_get_property turns into kFailed.
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Prints a configuration in INI form with a blank line between groups. Groups and keys come out in
// the JSON object's sorted order, so Profile-10 stands before Profile-2 here, unlike in ConfJson.
// A group that is not an object prints its heading only.
void PrintConfText(const json& conf) {
  bool first = true;
  for (const auto& [group, keys] : conf.items()) {
    if (!first) std::fputs("\n", stdout);
    first = false;
    std::fprintf(stdout, "[%s]\n", group.c_str());
    if (!keys.is_object()) continue;
    for (const auto& [key, value] : keys.items()) {
      std::string v = value.is_string() ? value.get<std::string>() : value.dump();
      std::fprintf(stdout, "%s=%s\n", key.c_str(), v.c_str());
    }
  }
}

// Every value as a JSON text, whatever the state holds: readers take texts only.
json TextValues(const json& group) {
  // Numbers and booleans become their JSON spelling, for example 5 gives "5" and true gives
  // "true"; texts pass unchanged. A group that is not an object gives an empty object.
  json out = json::object();
  if (!group.is_object()) return out;
  for (const auto& [key, value] : group.items()) out[key] = value.is_string() ? value : json(value.dump());
  return out;
}

// The main configuration keeps its layout of groups and keys. For an interface, only the
// "Interface" group and the groups starting with "Profile-" are passed on; other groups do not
// appear in the output.
json ConfJson(const std::string& name, const json& conf) {
  if (name == kMainConf) {
    json out = json::object();
    for (const auto& [group, keys] : conf.items()) out[group] = TextValues(keys);
    return out;
  }
  // An interface configuration: its "Interface" group and its profiles as a list, in
  // the order of their numbers.
  json out = {{"Interface", TextValues(conf.value("Interface", json::object()))}, {"Profile", json::array()}};
  // Sorting pairs by number first puts Profile-2 before Profile-10, which the object's own text
  // order would reverse. The group name breaks ties, so the order is fixed even when two names
  // parse to the same number.
  std::vector<std::pair<long, std::string>> profiles;
  for (const auto& [group, keys] : conf.items()) {
    // The 8 skips "Profile-". A name without digits after it parses as 0 and sorts to the front.
    if (group.rfind("Profile-", 0) == 0) profiles.emplace_back(std::strtol(group.c_str() + 8, nullptr, 10), group);
  }
  std::sort(profiles.begin(), profiles.end());
  for (const auto& [id, group] : profiles) {
    json p = TextValues(conf[group]);
    // Set after the group's own keys were copied, so the group name wins over a key that happens
    // to be called "name".
    p["name"] = group;
    out["Profile"].push_back(p);
  }
  return out;
}

// Profile ids beyond this many digits are refused rather than wrapped.
constexpr size_t kMaxProfileDigits = 9;

// Stricter than strtoul, which would also take leading spaces and a sign and would read an empty
// text as 0.
bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Shared by the threads that subscribe and the listener thread. `mu` guards the subscriptions,
// which hold one callback per interface name; `started` is atomic because it is read and set
// without that mutex. The detached listener keeps a pointer to the context, so it must not be
// deleted once listening has begun.
struct zrb_event_context {
  std::mutex mu;
  std::map<std::string, zrb_property_changed_cb> subscriptions;
  std::atomic<bool> started{false};
};

extern "C" {

// Looks for a text in the state's errorMessages first and falls back to the fixed message, also
// when the state cannot be read. The returned pointer belongs to the library; callers must not
// free it.
const char* zrb_get_error_message(int code) {
  // Messages that the state overrides (tests use them for odd bytes) stay alive for the
  // rest of the process, since callers keep the pointer.
  static std::mutex mu;
  // A list, because adding to it does not move the texts already handed out; in a vector, growth
  // would leave callers with dangling pointers. Entries are not removed.
  static std::list<std::string> texts;
  static std::map<int, const std::string*> current;
  // Checked before Peek, which would have no state to read, so the caller learns that the root is
  // the cause and not a damaged file.
  if (code == kStateUnreadable && !HasDeviceRoot()) return kNoDeviceRootText;
  std::optional<std::string> custom;
  Peek([&](const json& st) {
    auto msgs = st.find("errorMessages");
    if (msgs == st.end() || !msgs->is_object()) return;
    auto it = msgs->find(std::to_string(code));
    if (it != msgs->end()) custom = Bytes(*it);
  });
  if (!custom) return ErrorText(code);
  // Taken only after Peek has returned, so this mutex is not held while waiting for the state
  // lock.
  std::lock_guard<std::mutex> guard(mu);
  auto it = current.find(code);
  // Repeated lookups of an unchanged message return the stored copy, so a caller asking in a loop
  // does not make the list grow. Only a changed text adds an entry, and older pointers stay good.
  if (it != current.end() && *it->second == *custom) return it->second->c_str();
  texts.push_back(std::move(*custom));
  current[code] = &texts.back();
  return texts.back().c_str();
}

// Only records the state that zrb_control_get_state reads back. Starting a running manager
// succeeds again and gives the same state.
int zrb_control_start(void) {
  return Transact("zrb_control_start", json::array(), [](Call& c) {
    c.state["manager"]["state"] = "Running";
    c.changed = true;
    return int{kOk};
  });
}

int zrb_control_stop(void) {
  return Transact("zrb_control_stop", json::array(), [](Call& c) {
    c.state["manager"]["state"] = "Stopped";
    c.changed = true;
    return int{kOk};
  });
}

// Mode 0 goes back to the files and so discards dynamic changes that were not saved. Mode 1 puts
// the dynamic changes in force without touching the files, so a later reload(0) undoes them unless
// they were saved.
int zrb_control_reload(int mode) {
  return Transact("zrb_control_reload", json::array({mode}), [&](Call& c) {
    if (mode == 0) {
      json saved;
      // Reads into a local first: if the files cannot be read, applied and dynamic both keep their
      // old content.
      if (int rc = ReadSavedConfigs(saved); rc != kOk) return rc;
      Configs(c.state, "applied") = saved;
      Configs(c.state, "dynamic") = saved;
    } else if (mode == 1) {
      // Both references point into the same state object. That works because creating one member
      // of a JSON object does not move its other members.
      Configs(c.state, "applied") = Configs(c.state, "dynamic");
    } else {
      return int{kInvalidArgument};
    }
    c.changed = true;
    return int{kOk};
  });
}

// Touches the files only. Applied and dynamic keep their content until a reload(0), and `changed`
// stays false because the files are not part of the state.
int zrb_control_reset_factory(void) {
  return Transact("zrb_control_reset_factory", json::array(), [](Call& c) {
    return WriteSavedConfigs(Configs(c.state, "factory"));
  });
}

// Like the full reset, this takes effect at the next reload(0). The main configuration is refused
// since it belongs to no interface.
int zrb_control_reset_interface_factory(const char* iface) {
  return Transact("zrb_control_reset_interface_factory", json::array({TextArg(iface)}), [&](Call& c) {
    if (!iface || !*iface || Str(iface) == kMainConf) return int{kInvalidArgument};
    json& factory = Configs(c.state, "factory");
    auto it = factory.find(iface);
    if (it == factory.end()) return int{kNoSuchInterface};
    // An object with this one entry, so only the configuration of this interface is handed over
    // for writing.
    return WriteSavedConfigs(json{{iface, *it}});
  });
}

// Returns a text the caller must free(), or null when the transaction or the allocation failed.
char* zrb_control_get_state(void) {
  std::string state;
  int rc = Transact("zrb_control_get_state", json::array(), [&](Call& c) {
    state = Field(Sub(c.state, "manager"), "state");
    // A state that names no manager state counts as running.
    if (state.empty()) state = "Running";
    return int{kOk};
  });
  return rc == kOk ? Dup(state) : nullptr;
}

// On success the caller owns the array and releases it with free(). Both outputs are cleared
// before anything can fail further on, so after an allocation failure they read 0 and null.
int zrb_interface_get_all_list(int32_t* count, zrb_interface_entry** array) {
  return Transact("zrb_interface_get_all_list", json::array(), [&](Call& c) {
    if (!count || !array) return int{kInvalidArgument};
    *count = 0;
    *array = nullptr;
    const json& list = c.state.value("interfaces", json::array());
    size_t n = list.size();
    zrb_interface_entry* out = nullptr;
    if (n > 0) {
      // Zeroed memory matters here: members missing from the state are not written by PutText and
      // must read as empty texts.
      out = static_cast<zrb_interface_entry*>(std::calloc(n, sizeof(zrb_interface_entry)));
      if (!out) return int{kFailed};
    }
    for (size_t i = 0; i < n; ++i) {
      const json& iface = list[i];
      PutText(out[i].interfaceName, iface, "interfaceName");
      PutText(out[i].deviceName, iface, "deviceName");
      PutText(out[i].deviceType, iface, "deviceType");
      CopyText(out[i].networkType, NetworkType(c.state, iface));
    }
    int64_t reported = static_cast<int64_t>(n);
    if (c.fault) {
      // A library that reports a count it did not fill; only smaller or negative counts
      // are simulated, so no caller reads past the array.
      reported = std::min<int64_t>(c.fault->value("count", reported), reported);
    }
    // A negative count goes out with a null array. With four interfaces, a fault count of -1 gives
    // -1 and null, while a count of 2 gives 2 and an array that still holds all four entries.
    if (reported < 0) {
      std::free(out);
      out = nullptr;
    }
    *count = static_cast<int32_t>(reported);
    *array = out;
    return int{kOk};
  });
}

// The value is a copy the caller must free(); it is null when the property or interface is not
// found.
int zrb_network_get_property(const char* iface, const char* name, char** value) {
  return Transact("zrb_network_get_property", json::array({TextArg(iface), TextArg(name)}), [&](Call& c) {
    if (!name || !value) return int{kInvalidArgument};
    *value = nullptr;
    json* it = FindIface(c.state, iface);
    if (!it) return int{kNoSuchInterface};
    std::string text;
    // DeviceType can be asked of any interface, since it falls back to the deviceType member;
    // other names must be present in "properties".
    if (Str(name) == "DeviceType") {
      text = DeviceType(*it);
    } else {
      const json& props = Sub(*it, "properties");
      auto p = props.find(name);
      if (p == props.end()) return int{kNoSuchProperty};
      text = Bytes(*p);
    }
    *value = Dup(text);
    return *value ? int{kOk} : int{kFailed};
  });
}

// Fills the record in layers: first what the state holds for the interface, then the IP methods of
// the active profile over it. The order matters, as the later copy wins. Members found in neither
// place keep the caller's content, so a caller should clear the record first.
int zrb_get_network_info(const char* iface, zrb_network_info* info) {
  return Transact("zrb_get_network_info", json::array({TextArg(iface)}), [&](Call& c) {
    if (!info) return int{kInvalidArgument};
    json* it = FindIface(c.state, iface);
    if (!it) return int{kNoSuchInterface};
    const json& i = Sub(*it, "info");
    if (auto v = Int(i, "enabledManaged")) info->enabledManaged = static_cast<uint8_t>(*v);
    // A priority in the state wins over the configuration, and a stored 0 counts as set because
    // Int tells it from a missing member.
    auto prio = Int(i, "wanPriority");
    info->wanPriority = prio ? static_cast<uint32_t>(*prio) : WanPriority(c.state, *it);
    PutText(info->interfaceName, *it, "interfaceName");
    PutText(info->deviceType, *it, "deviceType");
    PutText(info->deviceName, *it, "deviceName");
    CopyText(info->networkType, NetworkType(c.state, *it));
    PutText(info->networkIfname, i, "networkIfname");
    PutText(info->ipMethod, i, "ipMethod");
    PutText(info->ipv4Method, i, "ipv4Method");
    PutText(info->ipv6Method, i, "ipv6Method");
    if (auto active = AppliedActiveProfile(c.state, Field(*it, "interfaceName"))) {
      const json& p = *active->keys;
      // This value is copied as the profile spells it, for example "IPV4"; the two methods below
      // go through MethodWord because the record writes them as "DHCP" or "Static".
      if (auto v = p.find("ip-method"); v != p.end() && v->is_string()) CopyText(info->ipMethod, v->get<std::string>());
      if (auto v = p.find("ipv4-method"); v != p.end() && v->is_string()) {
        CopyText(info->ipv4Method, MethodWord(v->get<std::string>()));
      }
      if (auto v = p.find("ipv6-method"); v != p.end() && v->is_string()) {
        CopyText(info->ipv6Method, MethodWord(v->get<std::string>()));
      }
    }
    PutText(info->macAddress, i, "macAddress");
    return int{kOk};
  });
}

// Also works in layers: the stored status first, then the active profile. Stored fields that are
// missing leave the caller's content in place.
int zrb_get_network_status(const char* iface, zrb_network_status* status) {
  return Transact("zrb_get_network_status", json::array({TextArg(iface)}), [&](Call& c) {
    if (!status) return int{kInvalidArgument};
    json* it = FindIface(c.state, iface);
    if (!it) return int{kNoSuchInterface};
    const json& s = Sub(*it, "status");
    std::string name = Field(*it, "interfaceName");
    if (auto v = Int(s, "defaultRoute")) {
      status->defaultRoute = static_cast<uint8_t>(*v);
    } else {
      // Without a pinned value, only the interface that the configuration picks as default route
      // gets 1, so a change to another interface's settings can change this answer.
      status->defaultRoute = DefaultRouteInterface(c.state) == name ? 1 : 0;
    }
    PutText(status->ipv4Address, s, "ipv4Address");
    PutText(status->ipv4Netmask, s, "ipv4Netmask");
    PutText(status->ipv4Gateway, s, "ipv4Gateway");
    PutText(status->ipv4PrimaryDNS, s, "ipv4PrimaryDNS");
    PutText(status->ipv4SecondaryDNS, s, "ipv4SecondaryDNS");
    PutText(status->ipv6Address, s, "ipv6Address");
    PutText(status->ipv6Netmask, s, "ipv6Netmask");
    PutText(status->ipv6Gateway, s, "ipv6Gateway");
    PutText(status->ipv6PrimaryDNS, s, "ipv6PrimaryDNS");
    PutText(status->ipv6SecondaryDNS, s, "ipv6SecondaryDNS");
    if (auto v = Int(s, "connectionStatus")) status->connectionStatus = static_cast<uint32_t>(*v);
    PutText(status->profile, s, "profile");
    // The active profile decides; a static one brings its own addresses, otherwise the
    // interface keeps what it leased.
    if (auto active = AppliedActiveProfile(c.state, name)) {
      CopyText(status->profile, active->name);
      const json& p = *active->keys;
      if (p.value("ipv4-method", std::string()) == "static") {
        // Uses CopyText with Field, not PutText: a static profile without a gateway must show an
        // empty one instead of the leased gateway copied above. The IPv6 addresses are not
        // replaced and stay as stored.
        CopyText(status->ipv4Address, Field(p, "ipv4-address"));
        CopyText(status->ipv4Netmask, Field(p, "ipv4-netmask"));
        CopyText(status->ipv4Gateway, Field(p, "ipv4-gateway"));
        CopyText(status->ipv4PrimaryDNS, Field(p, "primary-dns"));
        CopyText(status->ipv4SecondaryDNS, Field(p, "secondary-dns"));
      }
    }
    return int{kOk};
  });
}

// Support is decided by whether the interface has an "ethernet" object, not by its device type.
// Missing members leave the record's fields as the caller set them.
int zrb_get_ethernet_info(const char* iface, zrb_ethernet_info* info) {
  return Transact("zrb_get_ethernet_info", json::array({TextArg(iface)}), [&](Call& c) {
    if (!info) return int{kInvalidArgument};
    json* it = FindIface(c.state, iface);
    if (!it) return int{kNoSuchInterface};
    auto e = it->find("ethernet");
    if (e == it->end() || !e->is_object()) return int{kNotSupported};
    if (auto v = Int(*e, "linkDetected")) info->linkDetected = static_cast<uint8_t>(*v);
    if (auto v = Int(*e, "linkSpeed")) info->linkSpeed = static_cast<uint32_t>(*v);
    if (auto v = Int(*e, "linkAutoneg")) info->linkAutoneg = static_cast<uint8_t>(*v);
    PutText(info->duplex, *e, "duplex");
    if (auto v = Int(*e, "dhcpServer")) info->dhcpServer = static_cast<uint8_t>(*v);
    return int{kOk};
  });
}

// Needs a "wifi" object on the interface, whereas the scan calls go by DeviceType; an interface
// can therefore answer one and refuse the other.
int zrb_get_wifi_info(const char* iface, zrb_wifi_info* info) {
  return Transact("zrb_get_wifi_info", json::array({TextArg(iface)}), [&](Call& c) {
    if (!info) return int{kInvalidArgument};
    json* it = FindIface(c.state, iface);
    if (!it) return int{kNoSuchInterface};
    auto w = it->find("wifi");
    if (w == it->end() || !w->is_object()) return int{kNotSupported};
    PutText(info->bssid, *w, "bssid");
    PutText(info->frequencyBand, *w, "frequencyBand");
    PutText(info->operationMode, *w, "operationMode");
    PutText(info->ssid, *w, "ssid");
    PutText(info->secureMode, *w, "secureMode");
    PutText(info->signal, *w, "signal");
    if (auto v = Int(*w, "channel")) info->channel = static_cast<uint32_t>(*v);
    return int{kOk};
  });
}

// Copies the modem's members, then lets the SIM's condition override the modem state. Members the
// state leaves out keep the caller's content.
int zrb_get_modem_info(const char* iface, zrb_modem_info* info) {
  return Transact("zrb_get_modem_info", json::array({TextArg(iface)}), [&](Call& c) {
    if (!info) return int{kInvalidArgument};
    int rc = kOk;
    json* m = Modem(c.state, iface, rc);
    if (!m) return rc;
    PutText(info->cellId, *m, "cellId");
    PutText(info->imei, *m, "imei");
    PutText(info->rat, *m, "rat");
    PutText(info->operatorName, *m, "operatorName");
    PutText(info->iccid, *m, "iccid");
    PutText(info->imsi, *m, "imsi");
    PutText(info->apn, *m, "apn");
    PutText(info->tac, *m, "tac");
    const json& sim = Sub(*m, "sim");
    // A value set on the modem itself wins; otherwise the SIM's remaining PIN attempts are shown,
    // so the record follows the count that zrb_sim_unlock_pin lowers.
    if (auto v = Int(*m, "unlockRetries")) {
      info->unlockRetries = static_cast<int32_t>(*v);
    } else if (auto r = Int(sim, "pinRetries")) {
      info->unlockRetries = static_cast<int32_t>(*r);
    }
    if (auto v = Int(*m, "signalStrength")) info->signalStrength = static_cast<uint32_t>(*v);
    if (auto v = Int(*m, "lteSignalStrength")) info->lteSignalStrength = static_cast<uint32_t>(*v);
    if (auto v = Int(*m, "nrSignalStrength")) info->nrSignalStrength = static_cast<uint32_t>(*v);
    if (auto v = Int(*m, "simSlot")) info->simSlot = static_cast<uint32_t>(*v);
    if (auto v = Int(*m, "modemState")) info->modemState = static_cast<int32_t>(*v);
    // Must come after modemState was copied, since an absent or locked SIM replaces it. A SIM with
    // no "present" member counts as present, and an unlocked one leaves the stored modemState in
    // force.
    if (!sim.empty()) {
      std::string lock = Field(sim, "lock");
      if (!sim.value("present", true)) {
        info->modemState = 99;
      } else if (lock == "pin") {
        info->modemState = 2;
      } else if (lock == "puk") {
        info->modemState = 3;
      }
    }
    PutText(info->modemName, *m, "modemName");
    PutText(info->modemVersion, *m, "modemVersion");
    if (auto v = Int(*m, "umtsRssi")) info->umtsRssi = static_cast<int32_t>(*v);
    if (auto v = Int(*m, "umtsEcIo")) info->umtsEcIo = static_cast<int32_t>(*v);
    if (auto v = Int(*m, "lteRsrp")) info->lteRsrp = static_cast<int32_t>(*v);
    if (auto v = Int(*m, "lteSinr")) info->lteSinr = static_cast<int32_t>(*v);
    if (auto v = Int(*m, "lteRssi")) info->lteRssi = static_cast<int32_t>(*v);
    if (auto v = Int(*m, "lteRsrq")) info->lteRsrq = static_cast<int32_t>(*v);
    if (auto v = Int(*m, "nrRsrp")) info->nrRsrp = static_cast<int32_t>(*v);
    if (auto v = Int(*m, "nrSinr")) info->nrSinr = static_cast<int32_t>(*v);
    if (auto v = Int(*m, "nrRssi")) info->nrRssi = static_cast<int32_t>(*v);
    if (auto v = Int(*m, "nrRsrq")) info->nrRsrq = static_cast<int32_t>(*v);
    return int{kOk};
  });
}

// Gives the stored access points in their stored order. The array is the caller's to free(); an
// interface without any gives 0 and null with kOk.
int zrb_get_wifi_aplist(const char* iface, int32_t* count, zrb_ap_entry** array) {
  return Transact("zrb_get_wifi_aplist", json::array({TextArg(iface)}), [&](Call& c) {
    if (!count || !array) return int{kInvalidArgument};
    *count = 0;
    *array = nullptr;
    json* it = FindIface(c.state, iface);
    if (!it) return int{kNoSuchInterface};
    // Follows the DeviceType property when there is one, so overriding that property also switches
    // scanning on or off.
    if (DeviceType(*it) != "WiFi") return int{kNotSupported};
    const json& aps = it->value("accessPoints", json::array());
    size_t n = aps.size();
    zrb_ap_entry* out = nullptr;
    if (n > 0) {
      out = static_cast<zrb_ap_entry*>(std::calloc(n, sizeof(zrb_ap_entry)));
      if (!out) return int{kFailed};
    }
    for (size_t i = 0; i < n; ++i) {
      const json& ap = aps[i];
      PutText(out[i].ssid, ap, "ssid");
      PutText(out[i].bssid, ap, "bssid");
      PutText(out[i].secureMode, ap, "secureMode");
      if (auto v = Int(ap, "signal")) out[i].signal = static_cast<uint32_t>(*v);
      PutText(out[i].frequencyBand, ap, "frequencyBand");
      if (auto v = Int(ap, "rssi")) out[i].rssi = static_cast<int32_t>(*v);
    }
    int64_t reported = static_cast<int64_t>(n);
    // Works as in zrb_interface_get_all_list: a fault may lower the count or make it negative but
    // cannot raise it above the number of filled entries.
    if (c.fault) reported = std::min<int64_t>(c.fault->value("count", reported), reported);
    if (reported < 0) {
      std::free(out);
      out = nullptr;
    }
    *count = static_cast<int32_t>(reported);
    *array = out;
    return int{kOk};
  });
}

// Counts the request in "rescans" and does nothing else; the list that zrb_get_wifi_aplist returns
// stays the same.
int zrb_wifi_rescan(const char* iface) {
  return Transact("zrb_wifi_rescan", json::array({TextArg(iface)}), [&](Call& c) {
    json* it = FindIface(c.state, iface);
    if (!it) return int{kNoSuchInterface};
    if (DeviceType(*it) != "WiFi") return int{kNotSupported};
    (*it)["rescans"] = it->value("rescans", 0) + 1;
    c.changed = true;
    return int{kOk};
  });
}

int zrb_datausage_get_iface_total(const char* iface, zrb_usage_counters* c) {
  return Usage("zrb_datausage_get_iface_total", json::array({TextArg(iface)}), iface, nullptr, nullptr, c);
}

int zrb_datausage_get_iface_from(const char* iface, const char* since, zrb_usage_counters* c) {
  // Must be refused here, because Usage takes a null start as "from the beginning" and would
  // answer with the total. This return comes before Transact, so such a call leaves no line in the
  // log.
  if (!since) return kInvalidArgument;
  return Usage("zrb_datausage_get_iface_from", json::array({TextArg(iface), TextArg(since)}), iface, since,
               nullptr, c);
}

int zrb_datausage_get_iface_period(const char* iface, const char* since, const char* to, zrb_usage_counters* c) {
  // Both ends are required for the same reason: in Usage a null would quietly open that end of the
  // period.
  if (!since || !to) return kInvalidArgument;
  return Usage("zrb_datausage_get_iface_period", json::array({TextArg(iface), TextArg(since), TextArg(to)}), iface,
               since, to, c);
}

// Replaces the samples with an empty list, after which every usage call for this interface gives 0
// until new samples are put into the state.
int zrb_datausage_reset(const char* iface) {
  return Transact("zrb_datausage_reset", json::array({TextArg(iface)}), [&](Call& c) {
    json* it = FindIface(c.state, iface);
    if (!it) return int{kNoSuchInterface};
    (*it)["usage"]["samples"] = json::array();
    c.changed = true;
    return int{kOk};
  });
}

// Three wrong attempts lock the SIM: from pinRetries 3 the count goes to 2, 1 and 0, and each of
// these calls returns kWrongPin. The third also sets the lock to "puk", so the next call gets
// kSimPukLocked whatever PIN it brings.
int zrb_sim_unlock_pin(const char* iface, const char* pin) {
  // The PIN is logged as a fixed text, also when it is null, so the log does not show it.
  return Transact("zrb_sim_unlock_pin", json::array({TextArg(iface), "<redacted>"}), [&](Call& c) {
    if (!pin) return int{kInvalidArgument};
    int rc = kOk;
    json* m = Modem(c.state, iface, rc);
    if (!m) return rc;
    json& sim = (*m)["sim"];
    if (!sim.is_object() || !sim.value("present", true)) return int{kNoSim};
    std::string lock = Field(sim, "lock");
    if (lock == "puk") return int{kSimPukLocked};
    if (lock != "pin") return int{kSimNotLocked};
    // Set before the comparison, since a wrong PIN changes the state too: without it the lowered
    // retry count would not be written back.
    c.changed = true;
    if (Field(sim, "pin") != pin) {
      // A SIM without a stored count starts from 3, and the count stops at 0 instead of going
      // negative.
      int64_t left = std::max<int64_t>(Int(sim, "pinRetries").value_or(3) - 1, 0);
      sim["pinRetries"] = left;
      if (left == 0) sim["lock"] = "puk";
      return int{kWrongPin};
    }
    sim["lock"] = "none";
    sim["pinRetries"] = 3;
    // `iface` cannot be null here, as Modem would have failed on it. Listeners learn of the
    // unlocking through this event; a wrong PIN sends none.
    PushEvent(c.state, Str(iface), "SimLock", "none");
    return int{kOk};
  });
}

// Accepted only while the SIM is locked with "puk". Success stores the new PIN, removes the lock
// and resets both retry counts, so the next unlock with a PIN expects the one given here.
int zrb_sim_unlock_puk(const char* iface, const char* puk, const char* pin) {
  return Transact("zrb_sim_unlock_puk", json::array({TextArg(iface), "<redacted>", "<redacted>"}), [&](Call& c) {
    // An empty new PIN is refused before the PUK is compared, so this mistake costs no attempt.
    if (!puk || !pin || !*pin) return int{kInvalidArgument};
    int rc = kOk;
    json* m = Modem(c.state, iface, rc);
    if (!m) return rc;
    json& sim = (*m)["sim"];
    if (!sim.is_object() || !sim.value("present", true)) return int{kNoSim};
    if (Field(sim, "lock") != "puk") return int{kSimNotLocked};
    // As with the PIN, a wrong PUK lowers a count that has to be written back.
    c.changed = true;
    if (Field(sim, "puk") != puk) {
      sim["pukRetries"] = std::max<int64_t>(Int(sim, "pukRetries").value_or(10) - 1, 0);
      return int{kWrongPuk};
    }
    sim["pin"] = pin;
    sim["lock"] = "none";
    sim["pinRetries"] = 3;
    sim["pukRetries"] = 10;
    PushEvent(c.state, Str(iface), "SimLock", "none");
    return int{kOk};
  });
}

// `force` restarts an upgrade that is already pending. The file is checked in either case, before
// the busy test, so a wrong path gives kNoSuchFile even during an upgrade.
int zrb_fwr_upgrade(const char* iface, const char* path, int force) {
  std::string file = Str(path);
  return StartOperation("zrb_fwr_upgrade", json::array({TextArg(iface), TextArg(path), force}), iface, "upgrade",
                        force != 0, [&](json&) {
                          if (file.empty()) return int{kOk};  // the modem's own update source
                          struct stat st{};
                          // The path is taken below the device root, like the manager's own files,
                          // and must lead to a regular file; a directory gives kNoSuchFile.
                          std::string p = orvel::RootPath(file);
                          if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return int{kNoSuchFile};
                          return int{kOk};
                        });
}

// The status words 1 and 2 end the upgrade; the query that returns one of them still succeeds, and
// the next one gets kNoOperation.
int zrb_query_upgrade_info(const char* iface, void* buffer, uint32_t len) {
  return QueryOperation("zrb_query_upgrade_info", json::array({TextArg(iface), len}), iface, "upgrade", buffer, len,
                        [](int32_t w) { return w == 1 || w == 2; });
}

// Passes force as true, so it does not answer kBusy: a second call starts the diagnosis over.
// There is no argument to check beyond the interface, hence the empty check function.
int zrb_diagnosis_init(const char* iface) {
  return StartOperation("zrb_diagnosis_init", json::array({TextArg(iface)}), iface, "diagnosis", true, nullptr);
}

// Here a negative word ends the operation, while 0 and positive words mean that it goes on.
int zrb_query_diagnosis_info(const char* iface, void* buffer, uint32_t len) {
  return QueryOperation("zrb_query_diagnosis_info", json::array({TextArg(iface), len}), iface, "diagnosis", buffer,
                        len, [](int32_t w) { return w < 0; });
}

// Needs a modem whose "gps" says it is capable; a missing "capable" counts as no. The event is
// sent on each successful call, also when the setting was already the same.
int zrb_gps_control(const char* iface, int on) {
  return Transact("zrb_gps_control", json::array({TextArg(iface), on}), [&](Call& c) {
    if (on != 0 && on != 1) return int{kInvalidArgument};
    int rc = kOk;
    json* m = Modem(c.state, iface, rc);
    if (!m) return rc;
    json& gps = (*m)["gps"];
    if (!gps.is_object() || !gps.value("capable", false)) return int{kNotSupported};
    gps["enabled"] = on == 1;
    PushEvent(c.state, Str(iface), "GPSEnabled", on ? "true" : "false");
    c.changed = true;
    return int{kOk};
  });
}

// The result doubles as the answer, 1 for on and 0 for off, so the body's error codes are negated
// to stay apart from it: an unknown interface gives -2, and one without a modem or without GPS
// gives -4.
int zrb_gps_get_state(const char* iface) {
  return Transact("zrb_gps_get_state", json::array({TextArg(iface)}), [&](Call& c) {
    int rc = kOk;
    json* m = Modem(c.state, iface, rc);
    if (!m) return -rc;
    const json& gps = Sub(*m, "gps");
    if (!gps.value("capable", false)) return -int{kNotSupported};
    return gps.value("enabled", false) ? 1 : 0;
  });
}

// Unlike zrb_gps_get_state, an interface without a modem is no error here but simply not capable,
// which gives 0. An unknown interface still gives -2.
int zrb_gps_get_capability(const char* iface) {
  return Transact("zrb_gps_get_capability", json::array({TextArg(iface)}), [&](Call& c) {
    json* it = FindIface(c.state, iface);
    if (!it) return -int{kNoSuchInterface};
    return Sub(Sub(*it, "modem"), "gps").value("capable", false) ? 1 : 0;
  });
}

// GPS and Cellular need an interface with a modem, and GPS also a capable one. The other two
// methods use no interface.
int zrb_timesync(const char* method, const char* iface) {
  return Transact("zrb_timesync", json::array({TextArg(method), TextArg(iface)}), [&](Call& c) {
    std::string m = Str(method);
    std::string name = Str(iface);
    if (m == "GPS" || m == "Cellular") {
      int rc = kOk;
      json* modem = Modem(c.state, iface, rc);
      if (!modem) return rc;
      if (m == "GPS" && !Sub(*modem, "gps").value("capable", false)) return int{kNotSupported};
    } else if (m == "Disabled" || m == "Chrony") {
      // Whatever interface was passed is dropped, so no unused name ends up in the configuration.
      name.clear();
    } else {
      return int{kInvalidArgument};
    }
    // The method is stored (in memory and in the main file); the manager switches the
    // clock's source at the next reload.
    const std::string main_conf(kMainConf);
    // The file is rebuilt from its saved content, not from dynamic, so other dynamic changes that
    // are not saved yet do not slip into it.
    json saved;
    if (int rc = ReadSavedConfigs(saved); rc != kOk) return rc;
    // The same two keys go into both copies. If only the file were changed, a later
    // zrb_dyn_conf_save would write the old method back.
    for (json* configs : {&saved, &Configs(c.state, "dynamic")}) {
      json& main = (*configs)[main_conf]["Main"];
      main["auto-timesync.method"] = m;
      main["auto-timesync.interface"] = name;
    }
    // Only the main configuration is handed over. If writing fails, `changed` is still false, so
    // the dynamic copy is not kept with a method that the file lacks.
    if (int rc = WriteSavedConfigs(json{{main_conf, saved[main_conf]}}); rc != kOk) return rc;
    c.changed = true;
    return int{kOk};
  });
}

// Changes a key in the dynamic configuration only; zrb_dyn_conf_save brings it to the files and
// reload(1) puts it in force. Configuration and group must exist already, while a new key is
// added.
int zrb_dyn_conf_mod(const char* conf, const char* group, const char* key, const char* value) {
  // Decided by the key, before the transaction, so the value is hidden in the log also when the
  // call is refused.
  json logged_value = IsSecretKey(Str(key)) ? json("<redacted>") : TextArg(value);
  return Transact("zrb_dyn_conf_mod", json::array({TextArg(conf), TextArg(group), TextArg(key), logged_value}),
                  [&](Call& c) {
                    if (!conf || !group || !key || !value) return int{kInvalidArgument};
                    // The key and value end up as a line of an INI file.
                    if (!IsStorableKey(key) || !IsStorableValue(value)) return int{kInvalidArgument};
                    json& dynamic = Configs(c.state, "dynamic");
                    auto ci = dynamic.find(conf);
                    if (ci == dynamic.end() || !ci->is_object()) return int{kNoSuchConfiguration};
                    auto gi = ci->find(group);
                    if (gi == ci->end() || !gi->is_object()) return int{kNoSuchGroup};
                    (*gi)[key] = value;
                    c.changed = true;
                    return int{kOk};
                  });
}

// Adds or deletes a profile in the dynamic configuration and keeps the interface's failover list
// in step. With the list "1,2", adding 3 gives "1,2,3", so a new profile comes last; deleting 1
// then gives "2,3". An unknown action returns before anything is changed.
int zrb_dyn_conf_update_profile_list(const char* iface, const char* action, const char* prof_id) {
  return Transact("zrb_dyn_conf_update_profile_list", json::array({TextArg(iface), TextArg(action), TextArg(prof_id)}),
                  [&](Call& c) {
                    if (!iface || !action || !prof_id || !AllDigits(prof_id)) return int{kInvalidArgument};
                    // Nine digits reach at most 999999999, which fits an unsigned long of 32 bits.
                    // Leading zeros count towards the limit.
                    if (std::strlen(prof_id) > kMaxProfileDigits) return int{kInvalidArgument};
                    json& dynamic = Configs(c.state, "dynamic");
                    auto ci = dynamic.find(iface);
                    if (ci == dynamic.end() || !ci->is_object() || !ci->contains("Interface")) {
                      return int{kNoSuchConfiguration};
                    }
                    // Drops leading zeros, so "007" and "7" name the same group, Profile-7, and
                    // adding both gives kProfileExists.
                    std::string id = std::to_string(std::strtoul(prof_id, nullptr, 10));
                    std::string group = "Profile-" + id;
                    // Stays valid while profile groups are added or erased below, since JSON
                    // object members do not move when others come or go.
                    json& settings = (*ci)["Interface"];
                    auto order = SplitList(settings.value("profile.failover-priority", std::string()));
                    if (Str(action) == "add") {
                      if (ci->contains(group)) return int{kProfileExists};
                      (*ci)[group] = {{"ip-method", "IPV4"}};
                      order.push_back(id);
                    } else if (Str(action) == "del") {
                      if (!ci->contains(group)) return int{kNoSuchProfile};
                      ci->erase(group);
                      // Takes out every occurrence of the id, so a list that named the profile
                      // twice does not keep pointing at a group that is gone.
                      order.erase(std::remove(order.begin(), order.end(), id), order.end());
                    } else {
                      return int{kInvalidArgument};
                    }
                    settings["profile.failover-priority"] = JoinList(order);
                    c.changed = true;
                    return int{kOk};
                  });
}

// Writes the files only. What is in force does not change until a reload, and the state itself
// stays as it was.
int zrb_dyn_conf_save(void) {
  return Transact("zrb_dyn_conf_save", json::array(), [](Call& c) {
    return WriteSavedConfigs(Configs(c.state, "dynamic"));
  });
}

int zrb_dyn_conf_list(const char* conf, int json_form) {
  json copy;
  int rc = Transact("zrb_dyn_conf_list", json::array({TextArg(conf), json_form}), [&](Call& c) {
    if (!conf) return int{kInvalidArgument};
    json& dynamic = Configs(c.state, "dynamic");
    auto ci = dynamic.find(conf);
    if (ci == dynamic.end() || !ci->is_object()) return int{kNoSuchConfiguration};
    // A full copy, because the reference into the state is no longer good once Transact has
    // returned and printing happens after that.
    copy = *ci;
    return int{kOk};
  });
  if (rc != kOk) {
    std::fprintf(stderr, "%s\n", ErrorText(rc));
    return rc;
  }
  // Printed outside the lock: a reader that stops reading must not stall other callers.
  if (json_form) {
    // With the replace handler, bytes that are not UTF-8 come out as the replacement character;
    // the default handler would throw in the middle of the call.
    std::string text = ConfJson(conf, copy).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else {
    PrintConfText(copy);
  }
  std::fflush(stdout);
  return kOk;
}

// The empty transaction logs the call and finds out whether the manager can be reached; if not,
// the caller gets null instead of a context that could not hear anything.
zrb_event_context* zrb_init_property_changed_event_context(void) {
  zrb_event_context* ctx = nullptr;
  int rc = Transact("zrb_init_property_changed_event_context", json::array(), [](Call&) { return int{kOk}; });
  if (rc == kOk) ctx = new zrb_event_context();
  return ctx;
}

// May be called before or after listening starts, since the listener looks up the callback for
// each event. A second subscription for the same interface replaces the first.
int zrb_subscribe_properties_changed_interface(const char* iface, zrb_event_context* context,
                                               zrb_property_changed_cb callback) {
  return Transact("zrb_subscribe_properties_changed_interface", json::array({TextArg(iface)}), [&](Call& c) {
    if (!context || !callback) return int{kInvalidArgument};
    if (!FindIface(c.state, iface)) return int{kNoSuchInterface};
    // Taken while the state lock is held. The listener must therefore not wait for the state lock
    // while it holds `mu`, or the two could block each other.
    std::lock_guard<std::mutex> guard(context->mu);
    context->subscriptions[iface] = callback;
    return int{kOk};
  });
}

int zrb_start_listen_subscribe_properties_changed_event(zrb_event_context* context) {
  int64_t first_seq = 0;
  int rc = Transact("zrb_start_listen_subscribe_properties_changed_event", json::array(), [&](Call& c) {
    if (!context) return int{kInvalidArgument};
    if (context->started.load()) return int{kBusy};
    // Listening begins with the next event to be pushed. If nextSeq is 8, events up to 7 that are
    // still in the list are not delivered.
    first_seq = Sub(c.state, "events").value("nextSeq", int64_t{1});
    return int{kOk};
  });
  if (rc != kOk) return rc;
  context->started = true;
  // The context lives until the process ends (it is never released), and so does this
  // thread; it only reads the state.
  std::thread([context, first_seq, root = orvel::RootDir()] {
    int64_t next = first_seq;
    for (;;) {
      // Events are copied out under the state lock and delivered after it is released, so a
      // callback may call library functions that take the same lock.
      std::vector<json> due;
      // No function-local static on this path: the thread runs on while the process
      // exits and destroys them.
      PeekAt(root, [&](const json& st) {
        auto events = st.find("events");
        if (events == st.end() || !events->is_object()) return;
        auto list = events->find("list");
        if (list == events->end() || !list->is_array()) return;
        for (const json& e : *list) {
          // The list keeps delivered events until they are trimmed, so the number decides which
          // are new. Beyond 256 events between two polls, the oldest are already gone.
          if (e.is_object() && e.value("seq", int64_t{0}) >= next) due.push_back(e);
        }
      });
      for (const json& e : due) {
        // Moves on whether or not anybody subscribed, so an event for an interface without a
        // callback is not delivered later when one is added.
        next = std::max(next, e.value("seq", int64_t{0}) + 1);
        std::string iface = Field(e, "interface");
        zrb_property_changed_cb cb = nullptr;
        {
          // Held only for the lookup. The callback runs without it, so it may itself subscribe to
          // further interfaces.
          std::lock_guard<std::mutex> guard(context->mu);
          auto it = context->subscriptions.find(iface);
          if (it != context->subscriptions.end()) cb = it->second;
        }
        // The texts live only until the callback returns; a callback that needs them longer must
        // copy them. Callbacks run one after another on this thread, so a slow one delays the
        // events behind it.
        if (cb) cb(iface.c_str(), Field(e, "property").c_str(), Field(e, "value").c_str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
  return kOk;
}

// Lets a test raise an event by hand. The interface is not looked up, so an unknown name is stored
// as well, and the listener passes over it unless that name has a subscription.
int zrbsim_push_property_event(const char* iface, const char* property, const char* value) {
  return Transact("zrbsim_push_property_event", json::array({TextArg(iface), TextArg(property), TextArg(value)}),
                  [&](Call& c) {
                    if (!iface || !property || !value) return int{kInvalidArgument};
                    PushEvent(c.state, iface, property, value);
                    c.changed = true;
                    return int{kOk};
                  });
}

}  // extern "C"
