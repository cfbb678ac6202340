// A simulated device for tests: a fresh ORVEL_ROOT with the platform stand-ins (the
// test-only ones of bin/platform/testing next), then the system's own programs, first on
// PATH, set in the environment of the test process (and so of every child it starts) for
// the life of the object, and helpers that set the device's values, inject faults into a
// tool and read back the call log (see platform/sim/standin.sh). The tools run by
// absolute path ("/usr/bin/ov-boot-mgmt", "/usr/bin/ov-sw-updater") have wrappers at
// those paths below the root that run the stand-ins. Its "/proc/stat",
// "/proc/meminfo" and "/proc/cpuinfo" are links to the machine's own, which WriteFile
// replaces by fixtures; its other files (the kernel command line, the mounts and mount
// points) are the simulated device's, from platform/sim/root, and its "/usr/bin" holds
// the package tools' stand-in (platform/apt). Its connection manager: sim_zrb.h.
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

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ios>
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
    std::optional<std::string> error{};   // printed to standard error, then the call goes on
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
    // Tools that the daemon runs by their absolute path resolve below the root: a
    // wrapper there runs the stand-in.
    for (const char* tool : {"ov-boot-mgmt", "ov-sw-updater"}) {
      const std::string path = "/usr/bin/" + std::string(tool);
      WriteFile(path, "#!/bin/sh\nexec '" + PlatformBin() + "/" + tool + "' \"$@\"\n");
      std::filesystem::permissions(Path(path), std::filesystem::perms(0755));
    }
    // The package tools, which the daemon runs by absolute path below the root.
    std::filesystem::create_directories(Path("/usr/bin"));
    for (const char* tool : kPackageTools) {
      std::filesystem::create_symlink(PlatformBin() + "/lib/apt-tools", Path(std::string("/usr/bin/") + tool));
    }
  }

  // The Debian package tools of the device ("/usr/bin/<tool>" below the root), all
  // platform/apt's stand-in.
  static constexpr const char* kPackageTools[] = {"dpkg-query", "apt", "apt-get", "apt-cache"};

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
    if (f.error) WriteFile(dir + "/error", *f.error);
  }

  // A partition as the interface manager reports it ("partition <name> --json"), made
  // with fault injection so that it holds whatever else the device has; a mounted one
  // gets its mount point as a directory below the root.
  void SetPartition(std::string_view name, bool mounted, std::string_view mountpoint,
                    std::string_view device = "/dev/mmcblk1p1") const {
    const std::string item = std::string(R"({"name": ")") + std::string(name) + R"(", "device": ")" +
                             std::string(device) + R"(", "isMounted": ")" + (mounted ? "Y" : "N") +
                             R"(", "mountpoint": ")" + std::string(mountpoint) +
                             R"(", "fsType": "ext4", "ioState": "N/A"})";
    SetFault("ov-interface-mgmt", "partition " + std::string(name), {.status = 0, .output = item + "\n"});
    if (mounted) std::filesystem::create_directories(Path(mountpoint));
  }

  // A delay for a fault that no other test process uses at the same time (its sleep is
  // found by it): `base` seconds and this process's share of a second.
  static double OwnDelay(double base) { return base + static_cast<double>(::getpid() % 1000) / 1000.0; }
  // Kills what still sleeps a fault's `delay`: a shell stand-in killed at a time limit
  // leaves its sleep behind.
  static void EndDelays(double delay) {
    const std::string want = std::string("sleep") + '\0' + std::to_string(delay) + '\0';
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str() != want) continue;
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") == std::string::npos) ::kill(std::stoi(name), SIGKILL);
    }
  }

  // Every call so far, "tool arg arg", in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::ifstream in(Path("/platform/calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The calls of one tool.
  std::vector<std::string> Calls(std::string_view tool) const {
    std::vector<std::string> lines;
    const std::string prefix = std::string(tool) + " ";
    for (std::string& line : Calls()) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(std::move(line));
    }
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

  // Where a program run by name resolves on the current PATH ("" when nowhere): tests of
  // code that runs a dangerous tool ("reboot") check that it meets the stand-in.
  static std::string Which(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (true) {
      const size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      if (dir.empty()) dir = ".";
      const std::string candidate = dir + "/" + std::string(program);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (colon == std::string_view::npos) return "";
      rest.remove_prefix(colon + 1);
    }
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
