// The system statistics reader: processors, processor busy time, memory and boot time,
// read from the kernel's files ("/proc/cpuinfo", "/proc/stat", "/proc/meminfo" and
// cpufreq in "/sys"), each resolved below the root (root.h), so tests and the simulated
// device put their own files there; and the usage of a mounted file system, whose mount
// point is resolved the same way. The daemon's information resources and the agent's
// metrics read the system through here.
//
//   auto cpus = sysstat::Processors();                 // model name, maximum MHz
//   auto mem = sysstat::VirtualMemory();               // bytes, used percentage
//   sysstat::BusyMeter meter;                          // baseline taken now
//   auto busy = meter.Measure();                       // percentages since the baseline
//
// The free functions keep no state and may be called from any thread. A BusyMeter keeps
// the previous reading under its own lock; any number of threads may share one.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvel::sysstat {

inline constexpr std::string_view kCpuInfoPath = "/proc/cpuinfo";
inline constexpr std::string_view kStatPath = "/proc/stat";
inline constexpr std::string_view kMemInfoPath = "/proc/meminfo";

// One logical processor as "/proc/cpuinfo" lists it.
struct Processor {
  int number = 0;          // its "processor" line
  std::string model_name;  // "model name"; empty where the kernel prints none (arm64)
  // The maximum clock in MHz: cpufreq's "cpuinfo_max_freq" of this processor, else its
  // "cpu MHz" line, else 0 (unknown).
  double max_mhz = 0;
};

// The logical processors in the order the kernel lists them; an empty list when it
// lists none. Errors: the file's ("open /proc/cpuinfo: no such file or directory").
[[nodiscard]] Result<std::vector<Processor>> Processors();

// The time one processor (or all together) spent, in clock ticks since boot. Guest time
// is already part of user and nice time, so it is not kept apart.
struct CpuTimes {
  std::string name;  // "cpu" for all together, "cpu0", "cpu1", ...
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;

  uint64_t Busy() const { return user + nice + system + irq + softirq + steal; }
  uint64_t Total() const { return Busy() + idle + iowait; }
};

// What "/proc/stat" holds of interest.
struct Stat {
  std::optional<CpuTimes> all;   // the "cpu" line; absent when the kernel printed none
  std::vector<CpuTimes> per_cpu;  // the "cpuN" lines in order
  std::optional<int64_t> boot_time;  // "btime": seconds since 1970-01-01 UTC
};

[[nodiscard]] Result<Stat> ReadStat();

// The busy share of the interval between two readings, in percent (0 to 100). Counters
// that did not move, or went back (iowait may), give 0: a percentage over no elapsed
// time is not a number, and JSON cannot carry that.
double BusyPercent(const CpuTimes& before, const CpuTimes& after);

// Busy percentages since the previous measurement of the same meter; the first
// measures since the meter was made (since boot when that reading failed). A processor
// that appeared since measures since boot.
class BusyMeter {
 public:
  struct Busy {
    double overall = 0;           // 0 when the kernel lists no overall line
    std::vector<double> per_cpu;  // in the kernel's order
  };

  // Takes the baseline at once.
  BusyMeter();
  BusyMeter(const BusyMeter&) = delete;
  BusyMeter& operator=(const BusyMeter&) = delete;

  // Reads "/proc/stat" and moves the baseline to this reading; concurrent callers each
  // move it, so each sees the interval since the one before.
  [[nodiscard]] Result<Busy> Measure();

 private:
  std::mutex mu_;
  Stat previous_;  // guarded by mu_
};

// The memory figures of "/proc/meminfo", in bytes.
struct Memory {
  uint64_t total = 0;      // MemTotal
  uint64_t free = 0;       // MemFree
  uint64_t buffers = 0;    // Buffers
  uint64_t cached = 0;     // Cached plus SReclaimable
  uint64_t available = 0;  // MemAvailable (kernels before 3.14: free + buffers + cached)
  // total - free - buffers - cached; total - free where the kernel's figures overlap so
  // that the difference would be negative.
  uint64_t used = 0;
  double used_percent = 0;  // used / total * 100; 0 for a total of 0
};

[[nodiscard]] Result<Memory> VirtualMemory();

// The boot time ("btime" of "/proc/stat"). Error "btime not found in /proc/stat" when
// the kernel printed none.
[[nodiscard]] Result<std::chrono::sys_seconds> BootTime();

// The usage of a file system, in bytes, as statvfs gives it for any path inside it.
struct DiskUsage {
  uint64_t total = 0;  // fragment size times blocks
  uint64_t free = 0;   // fragment size times the blocks available to unprivileged users
  uint64_t used = 0;   // fragment size times (blocks minus free blocks)
  // used / (used + free) * 100; 0 when both are 0. Counts the reserved blocks neither as
  // used nor as free, as df does.
  double used_percent = 0;
};

// The usage of the file system holding `device_path` (a mount point as the device
// knows it), resolved below the root. Errors: the system's ("no such file or
// directory" for a mount point that vanished).
[[nodiscard]] Result<DiskUsage> Usage(std::string_view device_path);

// The whole content of the kernel file `device_path`, read below the root ("open
// /proc/stat: ..." naming the resolved path on failure). Kernel files report no size,
// so they are read to their end.
[[nodiscard]] Result<std::string> ReadKernelFile(std::string_view device_path);

}  // namespace orvel::sysstat
