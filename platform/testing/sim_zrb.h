// The simulated connection manager of a SimDevice (platform/libzrb): its state, which a
// test sets up and reads back, and its call log, one entry per library call made by any
// run of ov-connect-mgmt below the device's root (see platform/libzrb/sim_state.h).
//
//   SimDevice dev;
//   SimConnectionManager zrb(dev);
//   zrb.Edit([](nlohmann::json& st) { st["faults"]["zrb_control_reload"] = {{"code", 1}}; });
//   ... run the code under test ...
//   EXPECT_THAT(zrb.CallsOf("zrb_dyn_conf_mod"), SizeIs(5));
//   EXPECT_EQ(zrb.Dynamic("OrvelConnectionManager", "WAN", "failover.interface.priority"), "LAN1");
//
// Test-only; one thread at a time, within the life of its SimDevice.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/libzrb/zrb.h"
#include "platform/testing/sim_device.h"

namespace orvel::platform::testutil {

class SimConnectionManager {
 public:
  explicit SimConnectionManager(const SimDevice& dev) : dev_(dev) {}

  // The whole state; the fixture device's when no test or run has written one yet.
  nlohmann::json State() const {
    if (!std::filesystem::exists(dev_.Path(kStateFile))) {
      std::free(zrb_control_get_state());  // the library creates the fixture's state
      ClearCalls();
    }
    return nlohmann::json::parse(dev_.ReadFile(kStateFile));
  }
  void SetState(const nlohmann::json& state) const { dev_.WriteFile(kStateFile, state.dump(2)); }
  void Edit(const std::function<void(nlohmann::json&)>& edit) const {
    nlohmann::json st = State();
    edit(st);
    SetState(st);
  }
  // Takes every interface of `device_type` ("Ethernet", "WiFi", "Modem") off the device.
  void RemoveInterfaces(std::string_view device_type) const {
    Edit([&](nlohmann::json& st) {
      nlohmann::json kept = nlohmann::json::array();
      for (nlohmann::json& i : st["interfaces"]) {
        if (i.value("deviceType", "") != device_type) kept.push_back(std::move(i));
      }
      st["interfaces"] = std::move(kept);
    });
  }

  // A key of the in-memory ("dynamic") or applied configuration; "" when absent.
  std::string Dynamic(std::string_view conf, std::string_view group, std::string_view key) const {
    return Value("dynamic", conf, group, key);
  }
  std::string Applied(std::string_view conf, std::string_view group, std::string_view key) const {
    return Value("applied", conf, group, key);
  }

  // The library calls so far, in order: {"fn", "args", "result"}.
  std::vector<nlohmann::json> Calls() const {
    std::vector<nlohmann::json> calls;
    std::ifstream in(dev_.Path(kCallLog));
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }
  // The arguments of each call of `fn`, in order.
  std::vector<nlohmann::json> CallsOf(std::string_view fn) const {
    std::vector<nlohmann::json> args;
    for (nlohmann::json& c : Calls()) {
      if (c["fn"] == fn) args.push_back(std::move(c["args"]));
    }
    return args;
  }
  // The functions called, in order.
  std::vector<std::string> Functions() const {
    std::vector<std::string> fns;
    for (const nlohmann::json& c : Calls()) fns.push_back(c["fn"]);
    return fns;
  }
  // The calls of the functions `among`, in order.
  std::vector<std::string> Functions(std::initializer_list<std::string_view> among) const {
    std::vector<std::string> fns;
    for (std::string& fn : Functions()) {
      if (std::find(among.begin(), among.end(), fn) != among.end()) fns.push_back(std::move(fn));
    }
    return fns;
  }
  void ClearCalls() const { std::filesystem::remove(dev_.Path(kCallLog)); }

  static constexpr std::string_view kStateFile = "/platform/libzrb/state.json";
  static constexpr std::string_view kCallLog = "/platform/libzrb/calls.log";

 private:
  std::string Value(std::string_view which, std::string_view conf, std::string_view group,
                    std::string_view key) const {
    const nlohmann::json st = State();
    const nlohmann::json::json_pointer at("/config/" + std::string(which) + "/" + std::string(conf) + "/" +
                                          std::string(group) + "/" + std::string(key));
    return st.contains(at) ? st.at(at).get<std::string>() : std::string();
  }

  const SimDevice& dev_;
};

}  // namespace orvel::platform::testutil
