// orvel-sim-cm-dbus: the connection manager's service on the system bus, for tests and the
// demo. It shows the device that the libzrb stand-in keeps (platform/libzrb), so that the
// CLI, the daemon and the bus agree, and announces every change of that state with
// PropertiesChanged. A test-only interface on the manager object overrides properties and
// emits hand-made signals (README.md).
//
// Usage: orvel-sim-cm-dbus [--poll-ms N]
// The bus is the system bus (DBUS_SYSTEM_BUS_ADDRESS), the device the one below ORVEL_ROOT.
// Prints "ready" once the name is owned and every object is published; ends when the bus
// connection ends. Without a device root it refuses to run (status 1), making nothing.
//
// One thread drives the connection, the state polls and the test methods, so the service
// needs no locks and sd-bus is never entered from two threads.
#include <poll.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "common/root.h"
#include "platform/libzrb/sim_config.h"
#include "platform/libzrb/sim_state.h"
#include "platform/sim/standin.h"

namespace {

using nlohmann::json;

constexpr const char* kService = "com.orvel.ConnectionManager";
constexpr const char* kManagerPath = "/com/orvel/ConnectionManager";
constexpr const char* kInterfacePathPrefix = "/com/orvel/ConnectionManager/Interface/";
constexpr const char* kManagerIface = "com.orvel.ConnectionManager";
constexpr const char* kInterfaceIface = "com.orvel.ConnectionManager.Interface";
constexpr const char* kModemIface = "com.orvel.ConnectionManager.Interface.Modem";
constexpr const char* kSimIface = "com.orvel.ConnectionManager.Sim";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kStateFile = "/platform/libzrb/state.json";

// A radio value the modem does not report.
constexpr int32_t kNoValue = -32768;

using Props = std::map<std::string, sdbus::Variant>;  // property name -> value
using Interfaces = std::map<std::string, Props>;      // D-Bus interface -> properties
using Objects = std::map<std::string, Interfaces>;    // object path -> interfaces

// ---- values ----

bool IsBasic(const std::string& sig) { return sig.size() == 1 && std::strchr("sbynqiuxtdog", sig[0]) != nullptr; }

// Appends the value inside `v` (not the variant itself); false for a type the stand-in
// does not carry.
bool AppendContent(sdbus::Message& m, const sdbus::Variant& v) {
  const std::string sig = v.peekValueType();
  switch (sig.size() == 1 ? sig[0] : '\0') {
    case 's': m << v.get<std::string>(); return true;
    case 'b': m << v.get<bool>(); return true;
    case 'y': m << v.get<uint8_t>(); return true;
    case 'n': m << v.get<int16_t>(); return true;
    case 'q': m << v.get<uint16_t>(); return true;
    case 'i': m << v.get<int32_t>(); return true;
    case 'u': m << v.get<uint32_t>(); return true;
    case 'x': m << v.get<int64_t>(); return true;
    case 't': m << v.get<uint64_t>(); return true;
    case 'd': m << v.get<double>(); return true;
    case 'o': m << v.get<sdbus::ObjectPath>(); return true;
    case 'g': m << v.get<sdbus::Signature>(); return true;
    default: break;
  }
  if (sig == "a{sv}") {
    m << v.get<std::map<std::string, sdbus::Variant>>();
    return true;
  }
  if (sig == "as") {
    m << v.get<std::vector<std::string>>();
    return true;
  }
  return false;
}

// Type and text of a basic value: equal keys, equal values.
std::string Key(const sdbus::Variant& v) {
  const std::string sig = v.peekValueType();
  std::string text;
  switch (sig.size() == 1 ? sig[0] : '\0') {
    case 's': text = v.get<std::string>(); break;
    case 'o': text = v.get<sdbus::ObjectPath>(); break;
    case 'g': text = v.get<sdbus::Signature>(); break;
    case 'b': text = v.get<bool>() ? "1" : "0"; break;
    case 'y': text = std::to_string(v.get<uint8_t>()); break;
    case 'n': text = std::to_string(v.get<int16_t>()); break;
    case 'q': text = std::to_string(v.get<uint16_t>()); break;
    case 'i': text = std::to_string(v.get<int32_t>()); break;
    case 'u': text = std::to_string(v.get<uint32_t>()); break;
    case 'x': text = std::to_string(v.get<int64_t>()); break;
    case 't': text = std::to_string(v.get<uint64_t>()); break;
    case 'd': text = std::to_string(v.get<double>()); break;
    default: break;
  }
  return sig + ":" + text;
}

// ---- the device, from the libzrb state ----

const json& Sub(const json& obj, const char* key) {
  static const json kEmpty = json::object();
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : kEmpty;
}

std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && (it->is_string() || it->is_object()) ? orvel::zrbsim::Bytes(*it) : std::string();
}

int64_t Int(const json& obj, const char* key, int64_t fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

bool Bool(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// An object path element: what D-Bus allows, so a name cannot reach another path.
bool IsPathElement(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

Objects Derive(const json& st) {
  Objects out;
  out[kManagerPath][kManagerIface]["CurrentInterface"] = sdbus::Variant(orvel::zrbsim::DefaultRouteInterface(st));
  auto list = st.find("interfaces");
  if (list == st.end() || !list->is_array()) return out;
  for (const json& iface : *list) {
    if (!iface.is_object()) continue;
    const std::string name = Text(iface, "interfaceName");
    if (!IsPathElement(name)) continue;
    const std::string type = Text(iface, "deviceType");
    const json& status = Sub(iface, "status");
    Props p;
    p["ConnectionState"] = sdbus::Variant(static_cast<int32_t>(Int(status, "connectionStatus", 0)));
    p["LinkDetected"] = sdbus::Variant(Bool(Sub(iface, "ethernet"), "linkDetected"));
    p["Network"] = sdbus::Variant(orvel::zrbsim::AppliedNetworkType(st, name));
    for (const auto& [prop, member] : std::initializer_list<std::pair<const char*, const char*>>{
             {"IPV4Address", "ipv4Address"},
             {"IPV4Netmask", "ipv4Netmask"},
             {"IPV4Gateway", "ipv4Gateway"},
             {"IPV4PrimaryDNS", "ipv4PrimaryDNS"},
             {"IPV4SecondaryDNS", "ipv4SecondaryDNS"},
             {"IPV6Address", "ipv6Address"},
             {"IPV6Netmask", "ipv6Netmask"},
             {"IPV6Gateway", "ipv6Gateway"},
             {"IPV6PrimaryDNS", "ipv6PrimaryDNS"},
             {"IPV6SecondaryDNS", "ipv6SecondaryDNS"}}) {
      p[prop] = sdbus::Variant(Text(status, member));
    }
    const char* dbus_iface = kInterfaceIface;
    if (type == "Modem") {
      // A modem's object carries the Modem interface alone: the reason readers of the
      // common properties fall back to it.
      dbus_iface = kModemIface;
      const json& modem = Sub(iface, "modem");
      p["APN"] = sdbus::Variant(Text(modem, "apn"));
      p["Operator"] = sdbus::Variant(Text(modem, "operatorName"));
      p["DeviceImei"] = sdbus::Variant(Text(modem, "imei"));
      p["SimImsi"] = sdbus::Variant(Text(modem, "imsi"));
      p["NetworkRat"] = sdbus::Variant(Text(modem, "rat"));
      p["PINRetries"] = sdbus::Variant(static_cast<int32_t>(Int(Sub(modem, "sim"), "pinRetries", 0)));
      p["SimSlot"] = sdbus::Variant(static_cast<uint32_t>(Int(modem, "simSlot", 0)));
      p["TACLAC"] = sdbus::Variant(Text(modem, "tac") + Text(modem, "lac"));
      const std::string eci = Text(modem, "lteEci");
      p["LteEci"] = sdbus::Variant(eci.empty() ? Text(modem, "cellId") : eci);
      p["NrNci"] = sdbus::Variant(Text(modem, "nrNci"));
      p["LtePci"] = sdbus::Variant(static_cast<int32_t>(Int(modem, "ltePci", kNoValue)));
      p["LteArfcn"] = sdbus::Variant(static_cast<int32_t>(Int(modem, "lteArfcn", kNoValue)));
      p["NrPci"] = sdbus::Variant(static_cast<int32_t>(Int(modem, "nrPci", kNoValue)));
      p["NrArfcn"] = sdbus::Variant(static_cast<int32_t>(Int(modem, "nrArfcn", kNoValue)));
    } else if (type == "WiFi") {
      const json& wifi = Sub(iface, "wifi");
      p["SSID"] = sdbus::Variant(Text(wifi, "ssid"));
      p["Frequency"] = sdbus::Variant(Text(wifi, "frequencyBand"));
      p["SecureMode"] = sdbus::Variant(Text(wifi, "secureMode"));
      p["OperationMode"] = sdbus::Variant(Text(wifi, "operationMode"));
      p["Channel"] = sdbus::Variant(static_cast<uint32_t>(Int(wifi, "channel", 0)));
    }
    out[kInterfacePathPrefix + name][dbus_iface] = std::move(p);
  }
  return out;
}

// ---- the service ----

class Service {
 public:
  explicit Service(sdbus::IConnection& conn) : conn_(conn) {}

  // Re-reads the libzrb state when its file changed (or when `force`), then publishes.
  void Refresh(bool force) {
    struct stat s {};
    const std::string path = orvel::RootPath(kStateFile);
    std::tuple<int64_t, int64_t, int64_t, int64_t> stamp{-1, 0, 0, 0};
    if (::stat(path.c_str(), &s) == 0) {
      stamp = {static_cast<int64_t>(s.st_ino), s.st_size, s.st_mtim.tv_sec, s.st_mtim.tv_nsec};
    }
    if (!force && stamp == stamp_) {
      if (publish_pending_) Publish();
      return;
    }
    stamp_ = stamp;
    bool read = orvel::zrbsim::Peek([&](const json& st) { derived_ = Derive(st); });
    if (!read && derived_.empty()) derived_ = Derive(json::object());
    Publish();
  }

 private:
  // Makes the bus show derived_ with the overrides on top, announcing what changed.
  void Publish() {
    publish_pending_ = false;
    Objects want = derived_;
    for (const auto& [path, ifaces] : overrides_) {
      for (const auto& [iface, props] : ifaces) {
        for (const auto& [name, value] : props) want[path][iface][name] = value;
      }
    }
    for (auto it = published_.begin(); it != published_.end();) {
      if (want.contains(it->first)) {
        ++it;
      } else {
        objects_.erase(it->first);
        it = published_.erase(it);
      }
    }
    for (auto& [path, ifaces] : want) {
      auto old = published_.find(path);
      const bool existed = old != published_.end();
      std::map<std::string, std::vector<std::string>> changed;
      for (const auto& [iface, props] : ifaces) {
        for (const auto& [name, value] : props) {
          if (!existed || !old->second[iface].contains(name) || Key(old->second[iface][name]) != Key(value)) {
            changed[iface].push_back(name);
          }
        }
      }
      const bool relayout = !existed || Layout(old->second) != Layout(ifaces);
      published_[path] = ifaces;
      if (relayout) Export(path);
      if (!existed) continue;
      for (const auto& [iface, names] : changed) {
        Props values;
        for (const std::string& n : names) values[n] = ifaces.at(iface).at(n);
        Emit(path, iface, values);
      }
    }
  }

  // The property names and types of an object: a change of them needs a new vtable.
  static std::set<std::string> Layout(const Interfaces& ifaces) {
    std::set<std::string> out;
    for (const auto& [iface, props] : ifaces) {
      for (const auto& [name, value] : props) out.insert(iface + "." + name + ":" + value.peekValueType());
    }
    return out;
  }

  void Export(const std::string& path) {
    objects_.erase(path);
    auto obj = sdbus::createObject(conn_, path);
    for (const auto& [iface, props] : published_.at(path)) {
      for (const auto& [name, value] : props) {
        obj->registerProperty(iface, name, value.peekValueType(),
                              [this, path, iface, name](sdbus::PropertyGetReply& reply) {
                                AppendContent(reply, published_.at(path).at(iface).at(name));
                              });
      }
    }
    if (path == kManagerPath) RegisterTestMethods(*obj);
    obj->finishRegistration();
    objects_[path] = std::move(obj);
  }

  void Emit(const std::string& path, const std::string& iface, const Props& changed) {
    auto signal = SignalAt(path);
    signal << iface << changed << std::vector<std::string>{};
    SendFrom(path, signal);
  }

  // A PropertiesChanged signal of `path`, also for a path the service does not publish.
  sdbus::Signal SignalAt(const std::string& path) {
    if (!objects_.contains(path)) scratch_ = sdbus::createObject(conn_, path);
    sdbus::IObject& obj = objects_.contains(path) ? *objects_.at(path) : *scratch_;
    return obj.createSignal(kPropertiesIface, "PropertiesChanged");
  }
  void SendFrom(const std::string& path, const sdbus::Signal& signal) {
    (objects_.contains(path) ? *objects_.at(path) : *scratch_).emitSignal(signal);
    scratch_.reset();
  }

  void RegisterTestMethods(sdbus::IObject& obj) {
    // SetProperty(o path, s interface, s name, v value): overrides a property until
    // ClearOverrides; announced as any change.
    obj.registerMethod(kSimIface, "SetProperty", "ossv", "", [this](sdbus::MethodCall call) {
      sdbus::ObjectPath path;
      std::string iface, name;
      sdbus::Variant value;
      call >> path >> iface >> name >> value;
      if (!IsBasic(value.peekValueType())) throw sdbus::Error(kInvalidArgs, "only basic types are carried");
      overrides_[path][iface][name] = value;
      call.createReply().send();
      // Published after the call returns: a new property may replace this very object.
      publish_pending_ = true;
    });
    obj.registerMethod(kSimIface, "ClearOverrides", "", "", [this](sdbus::MethodCall call) {
      overrides_.clear();
      call.createReply().send();
      // Published after the call returns: a new property may replace this very object.
      publish_pending_ = true;
    });
    // Emit(o path, s interface, v second): a PropertiesChanged whose second argument is
    // the content of `second` (a{sv} for a well-formed one), stored nowhere.
    obj.registerMethod(kSimIface, "Emit", "osv", "", [this](sdbus::MethodCall call) {
      sdbus::ObjectPath path;
      std::string iface;
      sdbus::Variant second;
      call >> path >> iface >> second;
      auto signal = SignalAt(path);
      signal << iface;
      if (!AppendContent(signal, second)) {
        scratch_.reset();
        throw sdbus::Error(kInvalidArgs, "unsupported type " + second.peekValueType());
      }
      signal << std::vector<std::string>{};
      call.createReply().send();
      SendFrom(path, signal);
    });
    // EmitShort(o path, s interface): a PropertiesChanged with its first argument only.
    obj.registerMethod(kSimIface, "EmitShort", "os", "", [this](sdbus::MethodCall call) {
      sdbus::ObjectPath path;
      std::string iface;
      call >> path >> iface;
      auto signal = SignalAt(path);
      signal << iface;
      call.createReply().send();
      SendFrom(path, signal);
    });
  }

  sdbus::IConnection& conn_;
  std::tuple<int64_t, int64_t, int64_t, int64_t> stamp_{-2, 0, 0, 0};
  Objects derived_;
  Objects overrides_;
  Objects published_;
  std::map<std::string, std::unique_ptr<sdbus::IObject>> objects_;
  std::unique_ptr<sdbus::IObject> scratch_;
  bool publish_pending_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  int poll_ms = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--poll-ms") == 0 && i + 1 < argc) {
      poll_ms = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: orvel-sim-cm-dbus [--poll-ms N]\n");
      return 2;
    }
  }
  // It shows a simulated device's state, which lives below a device root; on the
  // machine's own root it would serve an empty manager as if it were the real one.
  if (!orvel::zrbsim::HasDeviceRoot()) {
    std::fprintf(stderr, "orvel-sim-cm-dbus: ORVEL_ROOT names no device root\n");
    return 1;
  }
  try {
    auto conn = sdbus::createSystemBusConnection();
    Service service(*conn);
    service.Refresh(true);
    conn->requestName(kService);
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
      while (conn->processPendingRequest()) {
      }
      const auto pd = conn->getEventLoopPollData();
      pollfd p{pd.fd, pd.events, 0};
      ::poll(&p, 1, orvel::platform::standin::PollTimeoutMs(pd.timeout_usec, poll_ms));
      service.Refresh(false);
    }
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "orvel-sim-cm-dbus: %s\n", e.what());
    return 1;
  }
}
