// Fuzzes the readers and writers of the device information: the host name request and
// rule, the /etc/hosts rewrite, and the kernel's statistics files as the statistics
// reader takes them. The input's first line is the name; all of it is the file text.
//
// Besides not crashing: a valid name adds at most the two loopback lines and no other;
// memory figures never show more used than total; busy percentages stay within 0..100.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "common/sysstat.h"
#include "fuzz/fuzz_util.h"
#include "orvel-edge/pkg/osi/device/info/hostname/krt.h"

namespace {

size_t Lines(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1; }

void Put(const std::string& device_path, std::string_view text) {
  const std::string path = orvel::fuzz::ScratchDir() + device_path;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* out = std::fopen(path.c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace host = orvel::edge::osi::hostname;
  namespace sysstat = orvel::sysstat;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view name = text.substr(0, text.find('\n'));

  if (host::IsValidHostname(name)) {
    const std::string hosts = host::RewriteHosts(text, name);
    orvel::fuzz::Require(Lines(hosts) <= Lines(text) + 2, "at most the two loopback lines are added");
    orvel::fuzz::Require(hosts.find("127.0.1.1 " + std::string(name)) != std::string::npos, "the name is mapped");
  }
  if (auto doc = orvel::ParseJson(text)) (void)host::Info::FromJson(*doc);

  ::setenv("ORVEL_ROOT", orvel::fuzz::ScratchDir().c_str(), 1);
  static sysstat::BusyMeter* meter = nullptr;
  Put("/proc/stat", text);
  if (meter == nullptr) meter = new sysstat::BusyMeter;  // lives as long as the process
  if (auto busy = meter->Measure()) {
    orvel::fuzz::Require(busy->overall >= 0 && busy->overall <= 100, "overall busy within 0..100");
    for (double p : busy->per_cpu) orvel::fuzz::Require(p >= 0 && p <= 100, "busy within 0..100");
  }
  Put("/proc/meminfo", text);
  if (auto m = sysstat::VirtualMemory()) {
    orvel::fuzz::Require(m->used <= m->total, "used within total");
  }
  Put("/proc/cpuinfo", text);
  (void)sysstat::Processors();
  return 0;
}
