// A simulated device for tests: a fresh ORVEL_ROOT with the platform stand-ins (the
// test-only ones of bin/platform/testing next), then the system's own programs, first on
// PATH, set in the environment of the test process (and so of every child it starts) for
// the life of the object, and helpers that set the device's values, inject faults into a
// tool and read back the call log (see platform/sim/standin.sh). Its "/proc/stat",
// "/proc/meminfo" and "/proc/cpuinfo" are links to the machine's own, which WriteFile
// replaces by fixtures; its other files (the kernel command line, the mounts and mount
// points) are the simulated device's, from platform/sim/root. Its connection manager:
// sim_zrb.h.
//
//   SimDevice dev;                                     // ORVEL_ROOT, PATH set
//   dev.Set("serial-number", "TQX0001");
//   dev.SetFault("ov-boot-mgmt", "info ver -J", {.status = 3, .output = "boom\n"});
//   ... run the code under test ...
//   EXPECT_THAT(dev.Calls(), ElementsAre("ov-ver -A -J", "ov-boot-mgmt info ver -J"));
//
// One SimDevice at a time per process (it owns the process environment); not for use
// from several threads.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvel::platform::testutil {

class SimDevice {
 public:
  struct Fault {
    std::optional<int> status{};          // exit status
    std::optional<std::string> output{};  // printed instead of the tool's own output
    std::optional<double> delay{};        // seconds slept first
  };

  SimDevice() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-sim-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    Save("ORVEL_ROOT", old_root_);
    Save("PATH", old_path_);
    ::setenv("ORVEL_ROOT", root_.c_str(), 1);
    // The system's own programs (ov-connect-mgmt) follow the stand-ins, as on a device.
    std::string path = PlatformBin() + ":" + PlatformBin() + "/testing:" + BinDir() + ":" +
                       old_path_.value_or("/usr/local/bin:/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    // The device's own files (kernel command line, mounts, mount points: platform/sim/root).
    std::error_code ec;
    std::filesystem::copy(PlatformBin() + "/root", root_, std::filesystem::copy_options::recursive, ec);
    // The machine's own statistics; a test replaces a link with a fixture (WriteFile).
    // No cpufreq in "/sys".
    std::filesystem::create_directories(Path("/proc"));
    for (const char* f : {"stat", "meminfo", "cpuinfo"}) {
      std::filesystem::create_symlink(std::string("/proc/") + f, Path(std::string("/proc/") + f));
    }
  }

  ~SimDevice() {
    Restore("ORVEL_ROOT", old_root_);
    Restore("PATH", old_path_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  const std::string& root() const { return root_; }
  // A device path ("/etc/timezone") below this root.
  std::string Path(std::string_view device_path) const { return root_ + std::string(device_path); }

  // One value of the simulated device ("serial-number", "model-name", "krt-version", ...).
  void Set(std::string_view name, std::string_view value) const {
    WriteFile("/platform/device/" + std::string(name), value);
  }

  // Faults for `tool`'s calls whose arguments begin with `key` ("all": every call).
  void SetFault(std::string_view tool, std::string_view key, const Fault& f) const {
    const std::string dir = "/platform/" + std::string(tool) + "/fault/" + std::string(key);
    std::filesystem::create_directories(Path(dir));
    if (f.status) WriteFile(dir + "/status", std::to_string(*f.status) + "\n");
    if (f.output) WriteFile(dir + "/output", *f.output);
    if (f.delay) WriteFile(dir + "/delay", std::to_string(*f.delay) + "\n");
  }

  // Every call so far, "tool arg arg", in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::ifstream in(Path("/platform/calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void WriteFile(std::string_view device_path, std::string_view content) const {
    std::filesystem::path p = Path(device_path);
    std::filesystem::create_directories(p.parent_path());
    // Never write through a link (into the machine's /proc): the fixture replaces it.
    if (std::filesystem::is_symlink(p)) std::filesystem::remove(p);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }

  std::string ReadFile(std::string_view device_path) const {
    std::ifstream in(Path(device_path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The build tree (ORVEL_BUILD_DIR, set by CTest) and its program directories.
  static std::string BuildDir() {
    const char* dir = std::getenv("ORVEL_BUILD_DIR");
    return dir != nullptr ? dir : ".";
  }
  static std::string BinDir() { return BuildDir() + "/bin"; }
  static std::string PlatformBin() { return BuildDir() + "/bin/platform"; }

 private:
  static void Save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::string root_;
  std::optional<std::string> old_root_;
  std::optional<std::string> old_path_;
};

// Waits until the file at `path` contains `needle` (a daemon's log line, say); false
// when `timeout` passes first.
inline bool WaitForFileText(const std::string& path, std::string_view needle,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace orvel::platform::testutil
