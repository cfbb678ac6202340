// SIM card and modem changes: the IMSI last seen per SIM slot and the IMEI per cellular
// interface, kept in "cellular.json" across restarts and reboots.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/jsonread.h"
#include "common/jsonwrite.h"
#include "common/root.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/metrics/event/catalogue.h"
#include "orvel-vrk-agent/internal/metrics/event/event_manager.h"

namespace orvel::agent::event {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Compact JSON text laid out with two spaces per level, a blank after each colon, and
// empty objects and arrays kept as "{}" and "[]".
std::string Indent(std::string_view compact) {
  // One pass over the text, tracking the nesting depth and whether it is inside a string. For
  // example {"a":[]} becomes "{", then "a": [] on a line of its own indented by two blanks, then
  // "}" on the last line. The input must hold no blanks between tokens, as they would be copied
  // into the output.
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool need_indent = false;  // just after "{" or "[": indent unless it closes at once
  bool in_string = false, escaped = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (char c : compact) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // The level opens only once its first element arrives; a closing bracket directly after the
    // opening one skips this, which is why the closing case lowers the depth only when need_indent
    // is already off.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

Error TypeError(const json& v, std::string_view field, ValueKind want) {
  return FieldReadError(JsonTypeName(v), field, want);
}

// Expects an object: ReadInterface checks the type before calling.
Status ReadSIM(const json& v, SIMRecord& sim) {
  JsonRecord r(v, "SIMRecord");
  r.Field("slot", sim.Slot).Field("imsi", sim.IMSI).Field("lastSeen", sim.LastSeen);
  return r.Finish();
}

// Fills `iface` as it reads, so a failure can leave it partly filled; DecodeCellularState then
// returns the error and drops the whole state.
Status ReadInterface(const json& v, CellularInterface& iface) {
  if (!v.is_object()) return Fail(TypeError(v, "CellularState.interfaces", ValueKind::kObject));
  JsonRecord r(v, "CellularInterface");
  r.Field("sims", [&](const json& sims) -> Status {
     if (!sims.is_array()) return Fail(TypeError(sims, "CellularInterface.sims", ValueKind::kObjectList));
     for (const json& s : sims) {
       SIMRecord sim;
       // A null element still adds a record, one with the default fields.
       if (!s.is_null()) {
         if (!s.is_object()) return Fail(TypeError(s, "CellularInterface.sims", ValueKind::kObject));
         if (auto st = ReadSIM(s, sim); !st) return st;
       }
       iface.SIMs.push_back(std::move(sim));
     }
     return {};
   }).Field("modem", [&](const json& m) -> Status {
    if (!m.is_object()) return Fail(TypeError(m, "CellularInterface.modem", ValueKind::kObject));
    JsonRecord modem(m, "ModemRecord");
    modem.Field("imei", iface.Modem.IMEI).Field("lastSeen", iface.Modem.LastSeen);
    return modem.Finish();
  });
  return r.Finish();
}

}  // namespace

// ordered_json keeps keys in insertion order, so together with the sorted map the same state gives
// the same text each time.
std::string EncodeCellularState(const CellularState& state) {
  ordered_json interfaces = ordered_json::object();
  for (const auto& [name, iface] : state.Interfaces) {  // std::map: ascending byte order
    ordered_json sims = ordered_json::array();
    for (const auto& sim : iface.SIMs) {
      sims.push_back({{"slot", sim.Slot}, {"imsi", sim.IMSI}, {"lastSeen", sim.LastSeen}});
    }
    interfaces[name] = {{"sims", std::move(sims)},
                        {"modem", {{"imei", iface.Modem.IMEI}, {"lastSeen", iface.Modem.LastSeen}}}};
  }
  return Indent(JsonMarshal(ordered_json{{"interfaces", std::move(interfaces)}}));
}

// Reads back what EncodeCellularState writes. A null document is an empty state and a null
// interface an entry with default fields; one value of the wrong type fails the whole decode.
Result<CellularState> DecodeCellularState(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  CellularState state;
  if (doc->is_null()) return state;
  if (!doc->is_object()) return Fail(ValueReadError(JsonTypeName(*doc), ValueKind::kObject));
  JsonRecord r(*doc, "CellularState");
  r.Field("interfaces", [&](const json& v) -> Status {
    if (!v.is_object()) return Fail(TypeError(v, "CellularState.interfaces", ValueKind::kObject));
    for (const auto& [name, iface] : v.items()) {
      CellularInterface entry;
      if (!iface.is_null()) {
        if (auto st = ReadInterface(iface, entry); !st) return st;
      }
      state.Interfaces[name] = std::move(entry);
    }
    return {};
  });
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return state;
}

// The tick's time is ignored; records are stamped from opts_.wall_now() instead.
void EventManager::monitorImsiImeiChange() {
  RunTicker(opts_.cellular_interval, [this](Clock::time_point) { collectImsiImeiChange(); });
}

// The file is the only memory between passes: each one loads it, compares it with what the daemon
// reports, sends an event per difference and writes it back. A failed daemon query returns before
// the file is touched.
void EventManager::collectImsiImeiChange() {
  auto cellulars = opts_.daemon.GetCellularInfoResp();
  if (!cellulars) {
    log_.Error("Failed to get cellulars info: {}", cellulars.error());
    return;
  }
  CellularState state = loadCellularState();
  // One stamp for the whole pass, cut to full seconds: 12:00:05.9 is stored as 12:00:05.
  const std::string now = TimeRFC3339Local(std::chrono::floor<std::chrono::seconds>(opts_.wall_now()));

  for (const auto& cell : *cellulars) {
    const std::string& imsi = cell.Cellular.IMSI;
    const std::string& imei = cell.Cellular.IMEI;
    if (imsi.empty() && imei.empty()) continue;  // an interface without values stays as it was
    // Creates the entry on first sight, hence after the check above: an interface that has
    // reported neither value gets none.
    CellularInterface& entry = state.Interfaces[cell.Name];

    if (!imsi.empty()) {
      // Compared per slot, so switching between two SIMs is no change. With A stored for slot 1, B
      // in slot 2 adds a record silently, A back in slot 1 matches, and C in slot 1 raises the
      // event from A to C.
      auto sim = std::find_if(entry.SIMs.begin(), entry.SIMs.end(),
                              [&](const SIMRecord& r) { return r.Slot == cell.Cellular.SimSlot; });
      if (sim == entry.SIMs.end()) {
        entry.SIMs.push_back({cell.Cellular.SimSlot, imsi, now});
      } else {
        // Sent before the record is overwritten, since the text needs the previous IMSI.
        if (sim->IMSI != imsi) {
          helper::SendEvent(*sink_, MakeEvent(kSIMCardChange, fmt::format(kSIMCardChangeValue, cell.Name,
                                                                          cell.Cellular.SimSlot, sim->IMSI, imsi)));
        }
        sim->IMSI = imsi;
        sim->LastSeen = now;
      }
    }
    if (!imei.empty()) {
      // An empty stored IMEI means no modem was recorded yet, as in an entry just created, so the
      // first one becomes the baseline without an event.
      if (!entry.Modem.IMEI.empty() && entry.Modem.IMEI != imei) {
        helper::SendEvent(*sink_,
                          MakeEvent(kModemChange, fmt::format(kModemChangeValue, cell.Name, entry.Modem.IMEI, imei)));
      }
      entry.Modem.IMEI = imei;
      entry.Modem.LastSeen = now;
    }
  }
  // Written on each pass, as lastSeen moves even without a change. Interfaces the daemon did not
  // list keep their records. If the write fails, the next pass compares with the older file and
  // reports the same change again.
  saveCellularState(state);
}

// Any failure yields an empty state, in which the caller takes each value as a first sighting and
// raises no event.
CellularState EventManager::loadCellularState() const {
  const std::string path = RootPath(kCellularStateFile);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A file that does not exist yet is the normal first run and is not logged.
    if (errno != ENOENT) log_.Error("Failed to read cellular state file: open {}: {}", path, ErrnoText(errno));
    return {};
  }
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is repeated rather than taken as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_.Error("Failed to read cellular state file: read {}: {}", path, ErrnoText(errno));
      return {};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  auto state = DecodeCellularState(text);
  if (!state) {
    log_.Error("Failed to unmarshal cellular state: {}", state.error());
    return {};
  }
  return std::move(*state);
}

// The file is replaced as a whole (a new file synced and renamed over the old one), so
// that a power loss during the write leaves the previous records rather than a cut-off file.
void EventManager::saveCellularState(const CellularState& state) const {
  const std::string text = EncodeCellularState(state);
  const std::string path = RootPath(kCellularStateFile);
  if (Status st = WriteFileAtomic(path, text, 0700, ModeRule::kMasked); !st) {
    log_.Error("Failed to write cellular state file: {}", st.error());
  }
}

}  // namespace orvel::agent::event
