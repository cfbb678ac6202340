/*
 * Mirrors the device's network state into metrics and connection events along two paths: property
 * changes from the bus, and a timed re-read of the daemon. Start builds the event managers, the
 * signal checks and the WAN watch, then the threads that use them; Stop takes them down in the
 * reverse sense, threads first. Both paths build the same metric names and, the Ethernet link flag
 * apart, apply the same change test, so whichever sees a change first reports it. mu_ covers the
 * test and the send on both, and a status that passes the test also raises the event.
 */
#include "orvel-vrk-agent/internal/metrics/network/network_monitor.h"

#include <condition_variable>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/api/api.h"
#include "orvel-vrk-agent/internal/helper/convert.h"
#include "orvel-vrk-agent/internal/helper/helper.h"
#include "orvel-vrk-agent/internal/helper/network_stats.h"
#include "orvel-vrk-agent/internal/metrics/cmbus/value.h"
#include "orvel-vrk-agent/internal/metrics/event/catalogue.h"
#include "orvel-vrk-agent/internal/metrics/network/value_change.h"
#include "orvel-vrk-agent/internal/metrics/properties/catalogue.h"

namespace orvel::agent::network {

namespace properties = metrics::properties;
namespace {

// The only two status words that raise a connection event. raiseConnectionEvent compares them
// exactly, so "Connected" or an empty status raises none.
constexpr std::string_view kConnected = "connected";
constexpr std::string_view kDisconnected = "disconnected";

// Fills each empty source on its own, so a test may replace one read and leave the others on the
// daemon. The periodic pass then calls all four without a null test; an empty std::function would
// throw std::bad_function_call.
NetworkSources WithDaemonDefaults(NetworkSources s) {
  if (!s.ethernets) s.ethernets = [] { return api::GetEthernetInfoResp(); };
  if (!s.cellulars) s.cellulars = [] { return api::GetCellularInfoResp(); };
  if (!s.wifis) s.wifis = [] { return api::GetWifiInfoResp(); };
  if (!s.route) s.route = [] { return api::GetRouteInfoResp(); };
  return s;
}

NetworkMonitorManager::Options WithDefaults(NetworkMonitorManager::Options o) {
  o.sources = WithDaemonDefaults(std::move(o.sources));
  return o;
}

// "map[name:value ...]": changed properties in their default text form, for trace lines.
std::string PropertiesText(const cmbus::PropertyMap& changed) {
  std::vector<std::string> items;
  for (const auto& [name, value] : changed) items.push_back(name + ":" + cmbus::TextForm(value));
  return fmt::format("map[{}]", fmt::join(items, " "));
}

// Waits `d` or until `stop`; false once stopped.
bool Sleep(std::stop_token stop, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so only the timeout or a stop request ends the wait, and a spurious
  // wake-up goes back to waiting. wait_for returns false in both cases, which is why the token is
  // asked afterwards.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

// The initialisers rely on the order of declaration: opts_, ownTimers_, timing_. timing_ is a
// reference bound to the caller's clock or to *ownTimers_, so declaring it above either would read
// a member that is not yet constructed.
NetworkMonitorManager::NetworkMonitorManager(Options opts)
    : opts_(WithDefaults(std::move(opts))),
      ownTimers_(opts_.timing ? nullptr : std::make_unique<TimerQueue>()),
      timing_(opts_.timing ? *opts_.timing : *ownTimers_) {}

// Also runs after an explicit Stop; the joins then find no threads, and the managers' Stop is
// called a second time.
NetworkMonitorManager::~NetworkMonitorManager() { Stop(); }

std::unique_ptr<NetworkMonitorManager> NewNetworkMonitorManager(NetworkMonitorManager::Options opts) {
  return std::make_unique<NetworkMonitorManager>(std::move(opts));
}

Status NetworkMonitorManager::Start(const Context& ctx, const metrics::collector::Environment& env) {
  // Stop leaves started_ set, so a stopped monitor cannot be started again.
  if (started_) return {};
  started_ = true;
  // The sink is held by address, so it must stay alive until Stop has returned; the events section
  // and the interface lists below are copies.
  sink_ = &env.sink;
  config_ = env.config->Events;
  // These four are made before any thread starts, because the thread bodies dereference the
  // optionals without testing them. They all get the same timing_, so one fake clock drives them
  // together.
  wifiEventManager_.emplace(*sink_, ConnectionEventConfigFrom(config_.WifiConnection), "WiFi",
                            ConnectionEventManager::Options{.timing = &timing_});
  cellularEventManager_.emplace(*sink_, ConnectionEventConfigFrom(config_.CellularConnection), "Cellular",
                                ConnectionEventManager::Options{.timing = &timing_});
  signal_.emplace(*sink_, config_,
                  CellularSignalEvents::Options{.timing = &timing_, .read_cellulars = opts_.sources.cellulars});
  wan_.emplace(*sink_, WanConfigWatch::Options{
                           .timing = &timing_, .quiet = opts_.zrbQuiet, .dir = opts_.zrbDir, .file = opts_.zrbFile});
  ethernets_ = env.network.Ethernets;
  cellulars_ = env.network.Cellulars;
  wifis_ = env.network.Wifis;
  // The maps give processInterfaceChanges the kind of an interface by its name, while the lists
  // stay for the back-off release. If a list repeats a name, its last entry wins.
  for (const auto& e : ethernets_) ethMap_[e.Name] = e;
  for (const auto& c : cellulars_) cellMap_[c.Name] = c;
  for (const auto& w : wifis_) wifiMap_[w.Name] = w;
  signal_->Seed(cellulars_);
  // Must precede the threads, whose bodies read ctx_ and cancel_. As the context derives from the
  // caller's, cancelling that one ends the threads too, though Stop is still what joins them.
  std::tie(ctx_, cancel_) = Context::WithCancel(ctx);

  std::vector<std::string> names;
  for (const auto& e : ethernets_) names.push_back(e.Name);
  for (const auto& c : cellulars_) names.push_back(c.Name);
  for (const auto& w : wifis_) names.push_back(w.Name);

  // Each thread ends when the monitor's context does: a stop of the thread itself (Stop)
  // is turned into the same cancellation.
  auto run = [this](auto body) {
    threads_.emplace_back([this, body](std::stop_token own) {
      // If the stop was requested before the thread got here, the callback runs inside this
      // constructor, so the request is not lost. A stop of any one thread ends all five, since
      // they share ctx_.
      std::stop_callback onStop(own, [this] { cancel_(); });
      body(ctx_.Token());
    });
  };
  // names is captured by value because the thread outlives Start's local vector.
  run([this, names](std::stop_token st) { monitorNetworkInterfaces(st, names); });
  run([this](std::stop_token st) { periodicNetworkUpdate(st); });
  run([this](std::stop_token st) { wan_->monitorZRBConfiguration(st); });
  run([this](std::stop_token st) { monitorSignalStrength(st); });
  run([this](std::stop_token st) { monitorConnectionStability(st); });
  return {};
}

void NetworkMonitorManager::Stop() {
  // cancel_ gets its value in Start, so a Stop or a destructor without a Start must not call it.
  if (started_) cancel_();
  // The threads call into the managers and the WAN watch until they end, so they are joined before
  // those are stopped. The monitor's own timer queue goes last, because the managers and the watch
  // hold a reference to it.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  if (wifiEventManager_) wifiEventManager_->Stop();
  if (cellularEventManager_) cellularEventManager_->Stop();
  if (wan_) wan_->Stop();
  if (ownTimers_) ownTimers_->Shutdown();
}

// ---- threads

void NetworkMonitorManager::monitorNetworkInterfaces(std::stop_token stop, const std::vector<std::string>& names) {
  // Set after any failed attempt, so a first connection that fails also counts as a loss and the
  // next one that succeeds runs the catch-up pass. The number of attempts has no limit; only a
  // stop ends the loop.
  bool afterLoss = false;
  do {
    if (watchBus(stop, names, afterLoss)) return;
    afterLoss = true;
    log_.Warn("reconnecting to system bus in {}", DurationText(opts_.busReconnectWait));
  } while (Sleep(stop, opts_.busReconnectWait));
}

bool NetworkMonitorManager::watchBus(std::stop_token stop, const std::vector<std::string>& names, bool afterLoss) {
  auto bus = cmbus::CmBus::Connect();
  if (!bus) {
    log_.Error("failed to connect to system bus: {}", bus.error());
    // A failure while stopping counts as the stop, so the caller neither announces a reconnect nor
    // waits for one.
    return stop.stop_requested();
  }
  setupDbusSignals(**bus, names);
  if (afterLoss) {
    // Changes announced while the watch was away are lost with their signals: one pass
    // over the current values reports them, through the same change test, so each still
    // raises its event once. The match rules are in place before it reads.
    if (auto st = sendPeriodicNetworkMetrics(); !st) {
      log_.Error("failed to send periodic network metrics: {}", st.error());
    }
  }
  // Captures the local bus by reference, so it is valid only within this call; handleNetworkChange
  // uses it before returning and does not keep it. It runs with mu_ held, so a slow answer also
  // holds up the sends of a periodic pass.
  const PropertyReader read = [&bus](const std::string& iface, const std::string& property) {
    return (*bus)->GetInterfaceProperty(iface, property);
  };
  for (;;) {
    // Three outcomes: an error ends this connection and leads to a reconnect, an empty result is
    // taken as the stop, and a value is handled before the next one is fetched, so changes are
    // processed in the order they arrive.
    auto change = (*bus)->NextChange(stop);
    if (!change) {
      log_.Error("network bus watch ended: {}", change.error());
      return stop.stop_requested();
    }
    if (!*change) return true;
    handleNetworkChange(**change, read);
  }
}

void NetworkMonitorManager::setupDbusSignals(cmbus::CmBus& bus, const std::vector<std::string>& names) {
  // The manager's own path brings the current interface for the route metric. A rule that fails is
  // only logged and the others are still added; the periodic pass does not depend on any of them.
  if (auto st = bus.WatchProperties(cmbus::kManagerPath); !st) {
    log_.Error("failed to add match signal for root path {}: {}", cmbus::kManagerPath, st.error());
  }
  for (const auto& name : names) {
    const std::string path = cmbus::InterfacePath(name);
    if (auto st = bus.WatchProperties(path); !st) log_.Error("failed to add match signal for {}: {}", path, st.error());
  }
}

void NetworkMonitorManager::periodicNetworkUpdate(std::stop_token stop) {
  // The first pass runs at once, and the wait starts when a pass ends: with a 300 s interval, a
  // pass of 10 s puts the starts 310 s apart. A failed pass waits for the next turn like any
  // other.
  do {
    if (auto st = sendPeriodicNetworkMetrics(); !st)
      log_.Error("failed to send periodic network metrics: {}", st.error());
  } while (Sleep(stop, opts_.periodicInterval));
}

void NetworkMonitorManager::monitorSignalStrength(std::stop_token stop) {
  // config_ is the copy made by Start, so a disabled check ends this thread for the life of the
  // monitor.
  if (!config_.CellularBadSignal.Enabled) {
    log_.Info("cellular bad signal monitoring is disabled, skipping...");
    return;
  }
  do {
    signal_->handleSignalStrength();
  } while (Sleep(stop, config_.CellularBadSignal.Interval));
}

void NetworkMonitorManager::monitorConnectionStability(std::stop_token stop) {
  // Waits first, unlike the other loops, so no back-off is released before one full interval has
  // passed. mu_ is not held here, so a release can run while another thread is in the same
  // manager's connect or disconnect handling.
  while (Sleep(stop, opts_.releaseInterval)) {
    for (const auto& w : wifis_) wifiEventManager_->ReleaseBackoff(w.Name);
    for (const auto& c : cellulars_) cellularEventManager_->ReleaseBackoff(c.Name);
  }
}

// ---- bus changes

void NetworkMonitorManager::handleNetworkChange(const cmbus::PropertiesChange& change, const PropertyReader& read) {
  // Held for the whole change, including the property reads, so that a periodic pass cannot slip
  // between a test and its send. The mutex is not recursive: nothing called from here may re-enter
  // this method or sendPeriodicNetworkMetrics on the same thread.
  std::lock_guard lock(mu_);
  if (change.path == cmbus::kManagerPath) {
    processRootChanges(change.changed);
    return;
  }
  // The last path element is the interface's name: a path ending in "/eth0" gives "eth0". A path
  // without a slash is taken whole.
  const size_t slash = change.path.rfind('/');
  processInterfaceChanges(change.path.substr(slash == std::string::npos ? 0 : slash + 1), change.changed, read);
}

void NetworkMonitorManager::processRootChanges(const cmbus::PropertyMap& changed) {
  if (log::Enabled(log::Level::kTrace)) log_.Trace("Root interface properties: {}", PropertiesText(changed));
  for (const auto& [property, value] : changed) reportRootMetric(property, value);
}

void NetworkMonitorManager::processInterfaceChanges(const std::string& name, const cmbus::PropertyMap& changed,
                                                    const PropertyReader& read) {
  Kind kind;
  const char* label;
  // The lists copied by Start decide the kind, tested in this order; a name found in none of them
  // is dropped without a log line.
  if (ethMap_.contains(name)) {
    kind = Kind::kEthernet;
    label = "Ethernet";
  } else if (cellMap_.contains(name)) {
    kind = Kind::kCellular;
    label = "Cellular";
  } else if (wifiMap_.contains(name)) {
    kind = Kind::kWifi;
    label = "WiFi";
  } else {
    return;
  }
  // Tested first because PropertiesText would otherwise build the whole text for a line that is
  // then dropped.
  if (log::Enabled(log::Level::kTrace)) {
    log_.Trace("{} interface {} properties: {}", label, name, PropertiesText(changed));
  }
  for (const auto& [property, value] : changed) reportInterfaceMetric(kind, name, property, value, read);
}

void NetworkMonitorManager::reportRootMetric(const std::string& property, const cmbus::Value& value) {
  // The other manager properties have no metric. If the value yields no text, the route reported
  // last stays in place.
  if (property != "CurrentInterface") return;
  auto name = cmbus::ExpectText(value, property);
  if (!name) return;
  Metrics out;
  addIfChanged(out, properties::kRoute, properties::BuildStringArray({*name}));
  helper::SendMetrics(*sink_, out);
}

// The caller holds mu_ and sends `out` before releasing it. The test looks at the last value the
// SDK has, so with a gap between test and send another thread could pass the same value again.
void NetworkMonitorManager::addIfChanged(Metrics& out, const std::string& metric, const std::string& value) {
  if (isValueChanged(*sink_, log_, metric, value)) out.push_back({.Name = metric, .Type = "string", .Value = value});
}

void NetworkMonitorManager::reportInterfaceMetric(Kind kind, const std::string& name, const std::string& property,
                                                  const cmbus::Value& value, const PropertyReader& read) {
  Metrics out;
  std::optional<std::string> status;  // the status word when the status row passed
  // The link flag stands for the status only while the port's Network property reads "None";
  // otherwise it is ignored and the status comes from ConnectionState. Network is not handed down
  // with this property, so it is read back over the bus, and a failed read drops the signal.
  if (kind == Kind::kEthernet && property == "LinkDetected") {
    auto link = cmbus::ExpectBool(value, property);
    if (!link) return;
    auto network = read(name, "Network");
    if (!network) {
      log_.Error("failed to get network type for interface {}: {}", name, network.error());
      return;
    }
    auto role = cmbus::ExpectText(*network, "Network");
    if (!role || *role != "None") return;
    // Sent on every such signal, without the change test.
    const std::string word(*link ? kConnected : kDisconnected);
    out.push_back({.Name = properties::InterfaceKey(name, "status"), .Type = "string", .Value = word});
    raiseConnectionEvent(kind, name, word);
    helper::SendMetrics(*sink_, out);
    return;
  }
  // The rows return whether they know the property, not whether they added a metric: a known one
  // with an unchanged or unusable value still ends the search. commonRow goes first, so a name it
  // knows never reaches the row of the kind.
  bool known = commonRow(name, property, value, read, out, status);
  if (!known && kind == Kind::kCellular) known = cellularRow(name, property, value, out);
  if (!known && kind == Kind::kWifi) known = wifiRow(name, property, value, out);
  if (!known) return;
  // status is filled only when the new word passed the change test, so a repeated "connected"
  // raises no second event. The event precedes the metric, as in periodicInterface.
  if (status) raiseConnectionEvent(kind, name, *status);
  helper::SendMetrics(*sink_, out);
}

bool NetworkMonitorManager::commonRow(const std::string& name, const std::string& property, const cmbus::Value& value,
                                      const PropertyReader& read, Metrics& out, std::optional<std::string>& status) {
  static const std::map<std::string_view, std::string_view> kAddress = {
      {"IPV4Address", "ipv4/ip"}, {"IPV4Netmask", "ipv4/subnetMask"}, {"IPV4Gateway", "ipv4/gateway"},
      {"IPV6Address", "ipv6/ip"}, {"IPV6Netmask", "ipv6/subnetMask"}, {"IPV6Gateway", "ipv6/gateway"},
  };
  if (property == "ConnectionState") {
    std::string word;
    // A 32-bit number is looked up, and one that the map lacks becomes "Error", which changes the
    // metric but raises no event. A value of another type is reported in its text form.
    if (const auto* state = std::get_if<int32_t>(&value)) {
      auto it = edge_model::ConnectionStateMap.find(*state);
      word = it == edge_model::ConnectionStateMap.end() ? "Error" : std::string(it->second);
    } else {
      word = cmbus::TextForm(value);
    }
    const std::string metric = properties::InterfaceKey(name, "status");
    // Tested here and not through addIfChanged because the caller must learn whether the word
    // passed.
    if (isValueChanged(*sink_, log_, metric, word)) {
      out.push_back({.Name = metric, .Type = "string", .Value = word});
      status = word;
    }
    return true;
  }
  if (auto it = kAddress.find(property); it != kAddress.end()) {
    if (auto text = cmbus::ForwardedText(value, property))
      addIfChanged(out, properties::InterfaceKey(name, it->second), *text);
    return true;
  }
  const bool v4 = property == "IPV4PrimaryDNS" || property == "IPV4SecondaryDNS";
  const bool v6 = property == "IPV6PrimaryDNS" || property == "IPV6SecondaryDNS";
  if (!v4 && !v6) return false;
  const std::string prefix = v4 ? "IPV4" : "IPV6";
  std::vector<std::string> servers;
  // One metric holds both servers, so a change of either reads both afresh: IPV4SecondaryDNS reads
  // IPV4PrimaryDNS, then IPV4SecondaryDNS, for "ipv4/dns". The primary must stay first, as in
  // periodicInterface; the test compares the text of the array, so another order would pass as a
  // change.
  for (const char* which : {"Primary", "Secondary"}) {
    const std::string dnsProperty = prefix + which + "DNS";
    auto got = read(name, dnsProperty);
    if (!got) {
      const std::string_view rank = which == std::string_view("Primary") ? "primary" : "secondary";
      log_.Error("failed to get {} DNS for interface {}: {}", rank, name, got.error());
      // The property is known but nothing is added: a list that lacks one server would be reported
      // as a change.
      return true;
    }
    auto text = cmbus::ExpectText(*got, dnsProperty);
    if (!text) return true;
    servers.push_back(*text);
  }
  addIfChanged(out, properties::InterfaceKey(name, v4 ? "ipv4/dns" : "ipv6/dns"),
               properties::BuildStringArray(servers));
  return true;
}

bool NetworkMonitorManager::cellularRow(const std::string& name, const std::string& property, const cmbus::Value& value,
                                        Metrics& out) {
  // Property name to metric suffix. Suffixes and value texts have to agree with those of the
  // periodic pass; if they differed, the two paths would feed separate metrics, or overwrite one
  // metric in turn and report a change each time.
  static const std::map<std::string_view, std::string_view> kForwarded = {
      {"NetworkRat", "rat"},  {"Operator", "carrier"}, {"APN", "apn"}, {"PINRetries", "pinRetryRemain"},
      {"DeviceImei", "imei"}, {"SimImsi", "imsi"},
  };
  static const std::map<std::string_view, std::string_view> kRadioNumber = {
      {"LtePci", "lte/enbpci"}, {"LteArfcn", "lte/earfcn"}, {"NrPci", "nr/gnbpci"}, {"NrArfcn", "nr/nrarfcn"}};
  if (property == "SimSlot") {
    if (auto text = cmbus::ForwardedText(value, property))
      addIfChanged(out, properties::InterfaceKey(name, "slot"), *text);
  } else if (auto it = kForwarded.find(property); it != kForwarded.end()) {
    if (auto text = cmbus::ForwardedText(value, property))
      addIfChanged(out, properties::InterfaceKey(name, it->second), *text);
  } else if (property == "TACLAC") {
    // One property feeds two metrics, each tested by itself, so a new tac does not resend an
    // unchanged lac.
    const cmbus::TacLac split = cmbus::SplitTACLAC(value);
    addIfChanged(out, properties::InterfaceKey(name, "tac"), split.tac);
    addIfChanged(out, properties::InterfaceKey(name, "lac"), split.lac);
  } else if (property == "LteEci" || property == "NrNci") {
    // The identity comes as hexadecimal text and takes the same conversion as in the periodic
    // pass, so that both paths yield the same text for one cell.
    auto text = cmbus::ExpectText(value, property);
    if (text)
      addIfChanged(out, properties::InterfaceKey(name, property == "LteEci" ? "lte/eci" : "nr/nci"),
                   helper::HexToDecimalString(*text));
  } else if (auto radio = kRadioNumber.find(property); radio != kRadioNumber.end()) {
    addIfChanged(out, properties::InterfaceKey(name, radio->second), cmbus::ConvertDBusInt16(value));
  } else {
    return false;
  }
  return true;
}

bool NetworkMonitorManager::wifiRow(const std::string& name, const std::string& property, const cmbus::Value& value,
                                    Metrics& out) {
  // In the periodic pass "secureMode" is filled from the daemon's Encryption and "frequency" from
  // its FrequencyBand; a change to a suffix here needs the same change there.
  static const std::map<std::string_view, std::string_view> kRows = {
      {"SSID", "ssid"},
      {"OperationMode", "operationMode"},
      {"SecureMode", "secureMode"},
      {"Frequency", "frequency"},
      {"Channel", "channel"},
  };
  auto it = kRows.find(property);
  if (it == kRows.end()) return false;
  if (auto text = cmbus::ForwardedText(value, property))
    addIfChanged(out, properties::InterfaceKey(name, it->second), *text);
  return true;
}

void NetworkMonitorManager::raiseConnectionEvent(Kind kind, const std::string& name, std::string_view status) {
  const bool up = status == kConnected;
  // Other words, such as "Error" or the empty status of an unmapped daemon word, end here without
  // an event.
  if (!up && status != kDisconnected) return;
  switch (kind) {
    case Kind::kWifi:
      up ? wifiEventManager_->HandleConnectEvent(name) : wifiEventManager_->HandleDisconnectEvent(name);
      return;
    case Kind::kCellular:
      up ? cellularEventManager_->HandleConnectEvent(name) : cellularEventManager_->HandleDisconnectEvent(name);
      return;
    case Kind::kEthernet:
      // No manager stands between, so Ethernet has no back-off and monitorConnectionStability has
      // no loop for it.
      helper::SendEvent(
          *sink_,
          up ? event::MakeEvent(event::kEthernetEstablished, fmt::format(event::kConnectionEstablishedValue, name))
             : event::MakeEvent(event::kEthernetLost, fmt::format(event::kConnectionLostValue, name)));
      return;
  }
}

// ---- periodic pass

Status NetworkMonitorManager::sendPeriodicNetworkMetrics() {
  // All four reads come before the lock and before the first send: a slow daemon does not hold up
  // bus changes, and a failed read ends the pass with nothing reported.
  const NetworkSources& src = opts_.sources;
  auto eths = src.ethernets();
  if (!eths) return Fail(Wrap(eths.error(), "failed to get ethernet info: {}", eths.error()));
  auto cells = src.cellulars();
  if (!cells) return Fail(Wrap(cells.error(), "failed to get cellular info: {}", cells.error()));
  auto wifis = src.wifis();
  if (!wifis) return Fail(Wrap(wifis.error(), "failed to get wifi info: {}", wifis.error()));
  auto route = src.route();
  if (!route) return Fail(Wrap(route.error(), "failed to get route info: {}", route.error()));
  std::vector<std::string> wanNames;
  // Takes the source functions and not the lists read above. A failure here is only logged, and
  // the rest of the pass goes on.
  if (auto wan = helper::GetWANInterfaces({src.ethernets, src.cellulars, src.wifis}); !wan) {
    log_.Error("failed to get wan interfaces: {}", wan.error());
  } else {
    for (const auto& w : *wan) wanNames.push_back(w.Name);
  }

  auto statusWord = [](const std::string& status) {
    // A status the map lacks becomes an empty word, which still goes through the change test.
    auto it = edge_model::ConnectionStatusMap.find(status);
    return it == edge_model::ConnectionStatusMap.end() ? std::string() : std::string(it->second);
  };
  // From here to the end, so that no bus change is handled between the tests and sends of this
  // pass.
  std::lock_guard lock(mu_);
  for (const auto& e : *eths) {
    std::string status = statusWord(e.ConnectionStatus);
    // The periodic counterpart of the LinkDetected signal: a port reported as "disabled" but with
    // a link counts as connected. Without a link it keeps the mapped word.
    if (e.ConnectionStatus == "disabled" && e.Ethernet.LinkDetected) status = std::string(kConnected);
    periodicInterface(Kind::kEthernet, e.Name, status, e.IPV4, e.IPV6, [](Metrics&) {});
  }
  for (const auto& c : *cells) {
    // The callback adds the cellular rows while periodicInterface runs, so capturing `c` by
    // reference is enough.
    periodicInterface(Kind::kCellular, c.Name, statusWord(c.ConnectionStatus), c.IPV4, c.IPV6, [&](Metrics& out) {
      const auto& cell = c.Cellular;
      const auto& lte = cell.CellularInfoLTE;
      const auto& nr = cell.CellularInfoNR;
      addIfChanged(out, properties::InterfaceKey(c.Name, "slot"), std::to_string(cell.SimSlot));
      addIfChanged(out, properties::InterfaceKey(c.Name, "rat"), cell.RAT);
      addIfChanged(out, properties::InterfaceKey(c.Name, "imei"), cell.IMEI);
      addIfChanged(out, properties::InterfaceKey(c.Name, "imsi"), cell.IMSI);
      addIfChanged(out, properties::InterfaceKey(c.Name, "carrier"), cell.OperatorName);
      addIfChanged(out, properties::InterfaceKey(c.Name, "apn"), cell.APN);
      addIfChanged(out, properties::InterfaceKey(c.Name, "lac"), cell.LAC);
      addIfChanged(out, properties::InterfaceKey(c.Name, "tac"), cell.TAC);
      addIfChanged(out, properties::InterfaceKey(c.Name, "pinRetryRemain"), std::to_string(cell.UnlockRetries));
      // "LTE" fills the lte rows only, "5G" the nr rows only and "5G(NSA)" both; any other RAT
      // leaves all six at "N/A". Writing "N/A" instead of skipping the row clears the old cell:
      // after a move from "LTE" to "5G", "lte/eci" no longer shows the LTE identity.
      const bool hasLte = cell.RAT == "LTE" || cell.RAT == "5G(NSA)";
      const bool hasNr = cell.RAT == "5G" || cell.RAT == "5G(NSA)";
      const std::string na = "N/A";
      addIfChanged(out, properties::InterfaceKey(c.Name, "lte/eci"), hasLte ? helper::HexToDecimalString(lte.ECI) : na);
      addIfChanged(out, properties::InterfaceKey(c.Name, "lte/enbpci"), hasLte ? lte.PCI : na);
      addIfChanged(out, properties::InterfaceKey(c.Name, "lte/earfcn"), hasLte ? lte.ARFCN : na);
      addIfChanged(out, properties::InterfaceKey(c.Name, "nr/nci"), hasNr ? helper::HexToDecimalString(nr.NCI) : na);
      addIfChanged(out, properties::InterfaceKey(c.Name, "nr/gnbpci"), hasNr ? nr.PCI : na);
      addIfChanged(out, properties::InterfaceKey(c.Name, "nr/nrarfcn"), hasNr ? nr.ARFCN : na);
    });
  }
  for (const auto& w : *wifis) {
    periodicInterface(Kind::kWifi, w.Name, statusWord(w.ConnectionStatus), w.IPV4, w.IPV6, [&](Metrics& out) {
      addIfChanged(out, properties::InterfaceKey(w.Name, "ssid"), w.WiFi.SSID);
      addIfChanged(out, properties::InterfaceKey(w.Name, "operationMode"), w.WiFi.OperationMode);
      addIfChanged(out, properties::InterfaceKey(w.Name, "secureMode"), w.WiFi.Encryption);
      addIfChanged(out, properties::InterfaceKey(w.Name, "frequency"), w.WiFi.FrequencyBand);
      addIfChanged(out, properties::InterfaceKey(w.Name, "channel"), std::to_string(w.WiFi.Channel));
    });
  }
  // The same metric that reportRootMetric fills from CurrentInterface, so the two share one last
  // value. It is sent after the interfaces' own metrics.
  Metrics routeOut;
  addIfChanged(routeOut, properties::kRoute, properties::BuildStringArray({route->DefaultRoute.Name}));
  helper::SendMetrics(*sink_, routeOut);
  Metrics wanOut;
  addIfChanged(wanOut, properties::kWanInterface, properties::BuildStringArray(wanNames));
  helper::SendMetrics(*sink_, wanOut);
  return {};
}

void NetworkMonitorManager::periodicInterface(Kind kind, const std::string& name, std::string status,
                                              const edge_model::EthernetIP& v4, const edge_model::EthernetIP& v6,
                                              const std::function<void(Metrics&)>& rest) {
  Metrics out;
  const std::string statusMetric = properties::InterfaceKey(name, "status");
  // Shares the status metric with the bus path: a change already sent from there does not pass
  // again, and so raises no second event.
  if (isValueChanged(*sink_, log_, statusMetric, status)) {
    out.push_back({.Name = statusMetric, .Type = "string", .Value = status});
    raiseConnectionEvent(kind, name, status);
  }
  addIfChanged(out, properties::InterfaceKey(name, "ipv4/ip"), v4.Address);
  addIfChanged(out, properties::InterfaceKey(name, "ipv4/subnetMask"), v4.Netmask);
  addIfChanged(out, properties::InterfaceKey(name, "ipv4/gateway"), v4.Gateway);
  addIfChanged(out, properties::InterfaceKey(name, "ipv4/dns"),
               properties::BuildStringArray({v4.PrimaryDNS, v4.SecondaryDNS}));
  addIfChanged(out, properties::InterfaceKey(name, "ipv6/ip"), v6.Address);
  addIfChanged(out, properties::InterfaceKey(name, "ipv6/subnetMask"), v6.Netmask);
  addIfChanged(out, properties::InterfaceKey(name, "ipv6/gateway"), v6.Gateway);
  addIfChanged(out, properties::InterfaceKey(name, "ipv6/dns"),
               properties::BuildStringArray({v6.PrimaryDNS, v6.SecondaryDNS}));
  // The kind's own rows join the same list, so one interface goes out in a single SendMetrics
  // call. Ethernet passes a callback that adds nothing.
  rest(out);
  helper::SendMetrics(*sink_, out);
}

}  // namespace orvel::agent::network
