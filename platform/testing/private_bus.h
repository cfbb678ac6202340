// A private message bus for tests: a real dbus-daemon of the test's own, on a socket in
// the test's folder, that lets the names a test needs be owned; and the device's services
// on it, each for the device below the current ORVEL_ROOT: the connection manager's
// (platform/cm-dbus), showing the simulated connection manager (sim_zrb.h), with its
// test-only methods, and the host-name service's (platform/hostnamed), announcing the
// static name that the hostnamectl stand-in writes.
//
//   testutil::ScratchDir dir;
//   PrivateBus bus({.dir = dir.path()});
//   ASSERT_TRUE(bus.Start()) << bus.error();
//   testutil::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
//   SimCmBusService cm(bus);                 // the device of the current ORVEL_ROOT
//   ASSERT_TRUE(cm.Start());
//   ASSERT_TRUE(cm.SetProperty(path, "com.orvel.ConnectionManager.Interface", "ConnectionState",
//                              sdbus::Variant(int32_t{9})));   // PropertiesChanged follows
//   SimHostnameBusService hostnamed(bus);    // needs "org.freedesktop.hostname1" in own_names
//   ASSERT_TRUE(hostnamed.Start());          // hostnamectl set-hostname: PropertiesChanged follows
//
// Destructors stop what still runs. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "common/error.h"

namespace orvel::platform::testutil {

class PrivateBus {
 public:
  struct Options {
    std::string dir;  // the socket and configuration go here
    std::vector<std::string> own_names = {"com.orvel.ConnectionManager"};
  };
  explicit PrivateBus(Options opts) : opts_(std::move(opts)) {}
  ~PrivateBus() { Stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Starts dbus-daemon and waits for its address.
  [[nodiscard]] Status Start();
  // Ends the daemon (SIGTERM) and reaps it; every connection to it ends.
  void Stop();
  const std::string& address() const { return address_; }

 private:
  Options opts_;
  pid_t pid_ = -1;
  std::string address_;
};

class SimCmBusService {
 public:
  // The service for the device below ORVEL_ROOT as it is when Start runs.
  explicit SimCmBusService(const PrivateBus& bus) : bus_(bus) {}
  ~SimCmBusService() { Stop(); }
  SimCmBusService(const SimCmBusService&) = delete;
  SimCmBusService& operator=(const SimCmBusService&) = delete;

  // Starts the service and waits until it owns its name ("ready").
  [[nodiscard]] Status Start();
  void Stop();

  // The test-only methods ("com.orvel.ConnectionManager.Sim", README.md of platform/cm-dbus).
  [[nodiscard]] Status SetProperty(const std::string& path, const std::string& iface, const std::string& name,
                                   const sdbus::Variant& value);
  [[nodiscard]] Status ClearOverrides();
  [[nodiscard]] Status Emit(const std::string& path, const std::string& iface, const sdbus::Variant& second);
  [[nodiscard]] Status EmitShort(const std::string& path, const std::string& iface);

 private:
  [[nodiscard]] Status Call(const std::function<void(sdbus::MethodCall&)>& args, const char* method);

  const PrivateBus& bus_;
  pid_t pid_ = -1;
  std::unique_ptr<sdbus::IConnection> conn_;
};

class SimHostnameBusService {
 public:
  explicit SimHostnameBusService(const PrivateBus& bus) : bus_(bus) {}
  ~SimHostnameBusService() { Stop(); }
  SimHostnameBusService(const SimHostnameBusService&) = delete;
  SimHostnameBusService& operator=(const SimHostnameBusService&) = delete;

  // Starts the service and waits until it owns its name ("ready").
  [[nodiscard]] Status Start();
  void Stop();

 private:
  const PrivateBus& bus_;
  pid_t pid_ = -1;
};

}  // namespace orvel::platform::testutil
