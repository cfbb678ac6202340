/*
 * Turns the kernel's text files into figures for processors, busy time, memory and boot time, and
 * asks statvfs for disk usage. ReadKernelFile reads a whole file, ForEachLine hands out its lines,
 * and small parsers work on views into that text, which must outlive them. Processors, ReadStat
 * and VirtualMemory are built this way; BootTime and BusyMeter start from ReadStat. BusyMeter
 * alone keeps state, the previous reading, and gets its percentages from BusyPercent.
 */
#include "common/sysstat.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "common/root.h"
#include "common/strings.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"

namespace orvel::sysstat {
namespace {

// Calls the function for each line of `text` (without its line feed).
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  // A final line feed yields no extra empty line: "a\nb\n" gives "a" and "b". An empty line in the
  // middle is still passed on.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// "key<blanks>: value" -> {key, value}, both trimmed; false when the line has no colon.
bool SplitKeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  // The first colon splits the line, so the value may hold further colons.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = TrimSpace(line.substr(0, colon));
  value = TrimSpace(line.substr(colon + 1));
  return true;
}

// The whole of `s` must be the number: "12 kB", " 12", an empty string and a value too large for T
// all give nullopt. Callers trim first.
template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The next blank-separated word of `s`, removed from it.
std::string_view NextWord(std::string_view& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  // For "cpu0  10 20" the word is "cpu0" and "  10 20" remains; the blanks in front are skipped by
  // the next call.
  size_t e = s.find_first_of(" \t", b);
  std::string_view word = s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
  s.remove_prefix(e == std::string_view::npos ? s.size() : e);
  return word;
}

// cpufreq's maximum of processor `n` in MHz; nullopt when the file is missing or odd.
std::optional<double> CpufreqMaxMhz(int n) {
  auto text = ReadKernelFile(fmt::format("/sys/devices/system/cpu/cpu{}/cpufreq/cpuinfo_max_freq", n));
  if (!text) return std::nullopt;
  auto khz = ParseNumber<uint64_t>(TrimSpace(*text));
  if (!khz || *khz == 0) return std::nullopt;
  // The file gives kHz: 3600000 becomes 3600 MHz.
  return static_cast<double>(*khz) / 1000.0;
}

// A "cpu..." line of /proc/stat: the name and up to eight tick counters (older kernels
// print fewer; the missing ones stay 0).
std::optional<CpuTimes> ParseCpuLine(std::string_view line) {
  CpuTimes t;
  t.name = std::string(NextWord(line));
  uint64_t* fields[] = {&t.user, &t.nice, &t.system, &t.idle, &t.iowait, &t.irq, &t.softirq, &t.steal};
  for (uint64_t* f : fields) {
    std::string_view word = NextWord(line);
    if (word.empty()) break;
    auto v = ParseNumber<uint64_t>(word);
    if (!v) return std::nullopt;
    *f = *v;
  }
  return t;
}

// Saturating sum: figures of a broken file must not wrap around.
uint64_t Add(uint64_t a, uint64_t b) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Comparing with kMax - b, which cannot wrap, detects the overflow before the addition happens.
  return a > kMax - b ? kMax : a + b;
}

}  // namespace

Result<std::string> ReadKernelFile(std::string_view device_path) {
  const std::string path = RootPath(device_path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; what is already in `data` stays valid.
      if (errno == EINTR) continue;
      return Fail(Errorf("read {}: {}", path, ErrnoText(errno)));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<std::vector<Processor>> Processors() {
  auto text = ReadKernelFile(kCpuInfoPath);
  if (!text) return Fail(text.error());
  std::vector<Processor> cpus;
  std::vector<double> line_mhz;  // "cpu MHz" per processor
  // "model name" and "cpu MHz" lines belong to the last numbered "processor" line before them,
  // hence back(). Both vectors grow together, so index i means the same processor in each.
  ForEachLine(*text, [&](std::string_view line) {
    std::string_view key, value;
    if (!SplitKeyValue(line, key, value)) return;
    if (key == "processor") {
      // Old ARM kernels print a global "Processor" line too; only the numbered ones count.
      if (auto n = ParseNumber<int>(value)) {
        cpus.push_back(Processor{.number = *n, .model_name = {}, .max_mhz = 0});
        line_mhz.push_back(0);
      }
    } else if (!cpus.empty() && key == "model name") {
      cpus.back().model_name = std::string(value);
    } else if (!cpus.empty() && key == "cpu MHz") {
      line_mhz.back() = ParseNumber<double>(value).value_or(0);
    }
  });
  for (size_t i = 0; i < cpus.size(); ++i) {
    // cpufreq is looked up by the kernel's number, not by i: the two differ when the listed
    // numbers have gaps.
    cpus[i].max_mhz = CpufreqMaxMhz(cpus[i].number).value_or(line_mhz[i]);
  }
  return cpus;
}

Result<Stat> ReadStat() {
  auto text = ReadKernelFile(kStatPath);
  if (!text) return Fail(text.error());
  Stat stat;
  std::optional<Error> bad;
  ForEachLine(*text, [&](std::string_view line) {
    // ForEachLine cannot stop early, so the lines after the first bad one are skipped and that
    // first error is kept.
    if (bad) return;
    if (line.starts_with("cpu")) {
      auto times = ParseCpuLine(line);
      if (!times) {
        bad = Errorf("unexpected line in {}: {}", kStatPath, line);
      } else if (times->name == "cpu") {
        stat.all = std::move(*times);
      } else {
        stat.per_cpu.push_back(std::move(*times));
      }
    } else if (line.starts_with("btime ")) {
      std::string_view rest = line.substr(6);
      // A value that is no number leaves boot_time empty without failing ReadStat; BootTime then
      // reports it as not found.
      stat.boot_time = ParseNumber<int64_t>(TrimSpace(rest));
    }
  });
  if (bad) return Fail(*bad);
  return stat;
}

double BusyPercent(const CpuTimes& before, const CpuTimes& after) {
  const uint64_t b0 = before.Busy(), b1 = after.Busy(), t0 = before.Total(), t1 = after.Total();
  // Tested before subtracting, as the unsigned differences would wrap. With busy going from 100 to
  // 150 and total from 400 to 600, the result is 50 / 200, or 25 percent.
  if (t1 <= t0 || b1 <= b0) return 0;
  const double pct = static_cast<double>(b1 - b0) / static_cast<double>(t1 - t0) * 100.0;
  // A falling iowait can shrink the total's growth below that of busy: busy up 50 and iowait down
  // 10 give 50 / 40, which is cut from 125 to 100.
  return pct > 100.0 ? 100.0 : pct;
}

BusyMeter::BusyMeter() {
  // A failed first reading leaves an empty baseline: the first measurement then covers
  // the time since boot.
  if (auto stat = ReadStat()) previous_ = std::move(*stat);
}

Result<BusyMeter::Busy> BusyMeter::Measure() {
  // Held during the reading too, so that concurrent callers store their readings in the order they
  // took them.
  std::lock_guard lock(mu_);
  auto now = ReadStat();
  // The baseline stays as it was, so the next successful call covers the longer interval.
  if (!now) return Fail(now.error());
  Busy busy;
  if (now->all) busy.overall = BusyPercent(previous_.all.value_or(CpuTimes{}), *now->all);
  busy.per_cpu.reserve(now->per_cpu.size());
  for (size_t i = 0; i < now->per_cpu.size(); ++i) {
    const CpuTimes& cur = now->per_cpu[i];
    // The same position almost always holds the same processor; search only when not.
    const CpuTimes* before = nullptr;
    if (i < previous_.per_cpu.size() && previous_.per_cpu[i].name == cur.name) {
      before = &previous_.per_cpu[i];
    } else {
      for (const CpuTimes& p : previous_.per_cpu) {
        if (p.name == cur.name) before = &p;
      }
    }
    busy.per_cpu.push_back(BusyPercent(before ? *before : CpuTimes{}, cur));
  }
  // Must come after the loop: `before` points into previous_ and `cur` into `now`.
  previous_ = std::move(*now);
  return busy;
}

Result<Memory> VirtualMemory() {
  auto text = ReadKernelFile(kMemInfoPath);
  if (!text) return Fail(text.error());
  Memory m;
  uint64_t cached = 0, reclaimable = 0;
  std::optional<uint64_t> available;
  std::optional<Error> bad;
  ForEachLine(*text, [&](std::string_view line) {
    std::string_view key, value;
    if (bad || !SplitKeyValue(line, key, value)) return;
    uint64_t* slot = key == "MemTotal"       ? &m.total
                     : key == "MemFree"      ? &m.free
                     : key == "Buffers"      ? &m.buffers
                     : key == "Cached"       ? &cached
                     : key == "SReclaimable" ? &reclaimable
                                             : nullptr;
    // MemAvailable has no slot because its absence must be told apart from a value of 0; other
    // keys are ignored, whatever their values look like.
    if (slot == nullptr && key != "MemAvailable") return;
    uint64_t scale = 1;
    // "16 kB" becomes 16 times 1024, or 16384 bytes; a value without the unit is taken as bytes.
    if (value.ends_with(" kB")) {
      value = TrimSpace(value.substr(0, value.size() - 3));
      scale = 1024;
    }
    auto v = ParseNumber<uint64_t>(value);
    // The division finds a product that would overflow before it is computed.
    if (!v || *v > std::numeric_limits<uint64_t>::max() / scale) {
      bad = Errorf("unexpected line in {}: {}", kMemInfoPath, line);
      return;
    }
    if (slot != nullptr) {
      *slot = *v * scale;
    } else {
      available = *v * scale;
    }
  });
  if (bad) return Fail(*bad);
  m.cached = Add(cached, reclaimable);
  const uint64_t unused = Add(Add(m.free, m.buffers), m.cached);
  m.available = available.value_or(unused);
  // With total 1000, free 200, buffers 50 and cached 150, unused is 400 and used 600. Were cached
  // 900, unused would be 1150, more than the total, and used falls back to 1000 - 200 = 800.
  if (unused <= m.total) {
    m.used = m.total - unused;
  } else {
    m.used = m.free <= m.total ? m.total - m.free : 0;
  }
  m.used_percent = m.total == 0 ? 0 : static_cast<double>(m.used) / static_cast<double>(m.total) * 100.0;
  return m;
}

Result<std::chrono::sys_seconds> BootTime() {
  auto stat = ReadStat();
  if (!stat) return Fail(stat.error());
  if (!stat->boot_time) return Fail(Errorf("btime not found in {}", kStatPath));
  return std::chrono::sys_seconds(std::chrono::seconds(*stat->boot_time));
}

Result<DiskUsage> Usage(std::string_view device_path) {
  const std::string path = RootPath(device_path);
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return Fail(Error::New(ErrnoText(errno)));
  // Block counts are in units of f_frsize; f_bsize stands in when the file system reports 0 there.
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  DiskUsage u;
  u.total = unit * vfs.f_blocks;
  u.free = unit * vfs.f_bavail;
  // A broken file system may report more free blocks than blocks: no wrap-around.
  u.used = vfs.f_blocks >= vfs.f_bfree ? unit * (vfs.f_blocks - vfs.f_bfree) : 0;
  // Not the total: with 100 blocks, 30 free and 25 of them available, used is 70 and the share is
  // 70 / 95, about 73.7 percent.
  const uint64_t counted = u.used + u.free;
  u.used_percent = counted == 0 ? 0 : static_cast<double>(u.used) / static_cast<double>(counted) * 100.0;
  return u;
}

}  // namespace orvel::sysstat
