// orvel-sim-hostnamed: the host-name service on the simulated device's system bus, for the
// demo and tests. As the service does on a device, it owns "org.freedesktop.hostname1",
// shows the static host name as the property "StaticHostname" of the interface
// "org.freedesktop.hostname1" on "/org/freedesktop/hostname1", and announces each new
// name with PropertiesChanged, so that the agent's host name monitor learns a rename.
// The static name is the first line of /etc/hostname below ORVEL_ROOT, which the
// hostnamectl stand-in writes on "set-hostname" (the kernel's name while that file is
// missing or empty); the service watches that folder, and a write that leaves the name
// as it was announces nothing.
//
// Usage: orvel-sim-hostnamed
// The bus is the one that DBUS_SYSTEM_BUS_ADDRESS names, which must be given and must not
// be the machine's own system bus: there it would stand in for the machine's host-name
// service. Prints "ready" once the name is owned; ends when the bus connection ends.
// Without a device root it refuses to run (status 1), making nothing.
//
// One thread drives the connection and the folder's watch, so sd-bus is never entered
// from two threads and the name needs no lock.
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <sdbus-c++/sdbus-c++.h>

#include "common/root.h"
#include "platform/sim/standin.h"

namespace {

constexpr const char* kService = "org.freedesktop.hostname1";
constexpr const char* kObjectPath = "/org/freedesktop/hostname1";
constexpr const char* kInterface = "org.freedesktop.hostname1";
constexpr const char* kStaticNameFile = "/etc/hostname";

// Whether `address` is (or may be) the machine's own system bus.
bool IsMachineBus(std::string_view address) {
  if (address.empty()) return true;
  for (std::string_view own : {"unix:path=/run/dbus/system_bus_socket", "unix:path=/var/run/dbus/system_bus_socket"}) {
    if (address.starts_with(own) && (address.size() == own.size() || address[own.size()] == ',' ||
                                     address[own.size()] == ';')) {
      return true;
    }
  }
  return false;
}

// The static host name: the first line of the device's /etc/hostname, trimmed; the
// kernel's name when there is none.
std::string StaticName() {
  std::ifstream in(orvel::RootPath(kStaticNameFile));
  std::string line;
  if (in && std::getline(in, line)) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos) return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
  }
  std::array<char, HOST_NAME_MAX + 1> name{};
  return ::gethostname(name.data(), name.size() - 1) == 0 ? name.data() : "";
}

// Reads every pending event of the inotify descriptor `fd`; true when there was any.
bool DrainEvents(int fd) {
  alignas(inotify_event) std::array<char, 4096> buf;
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return any;
    any = true;
  }
}

[[noreturn]] void Refuse(std::string_view why) {
  std::fprintf(stderr, "orvel-sim-hostnamed: %.*s\n", static_cast<int>(why.size()), why.data());
  std::exit(1);
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: orvel-sim-hostnamed\n");
    return 2;
  }
  if (orvel::RootDir().empty()) Refuse("ORVEL_ROOT names no device root");
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address == nullptr || IsMachineBus(address)) Refuse("DBUS_SYSTEM_BUS_ADDRESS names no bus of the device's own");

  // The folder, not the file: the stand-in renames a new file over it.
  const std::string etc = std::filesystem::path(orvel::RootPath(kStaticNameFile)).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(etc, ec);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, etc.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) < 0) {
    Refuse(std::string("cannot watch ") + etc + ": " + std::strerror(errno));
  }
  try {
    auto conn = sdbus::createSystemBusConnection();
    std::string name = StaticName();
    auto object = sdbus::createObject(*conn, kObjectPath);
    object->registerProperty("StaticHostname").onInterface(kInterface).withGetter([&name] { return name; });
    object->finishRegistration();
    conn->requestName(kService);
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
      while (conn->processPendingRequest()) {
      }
      const auto pd = conn->getEventLoopPollData();
      std::array<pollfd, 2> fds = {pollfd{pd.fd, pd.events, 0}, pollfd{watch, POLLIN, 0}};
      ::poll(fds.data(), fds.size(), orvel::platform::standin::PollTimeoutMs(pd.timeout_usec, -1));
      if (!DrainEvents(watch)) continue;
      std::string now = StaticName();
      if (now == name) continue;
      name = std::move(now);
      object->emitPropertiesChangedSignal(kInterface, {"StaticHostname"});
    }
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "orvel-sim-hostnamed: %s\n", e.what());
    return 1;
  }
}
