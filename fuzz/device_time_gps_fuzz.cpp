// What the time and GPS back-ends read from outside: the zone table, chrony's tracking
// output, times and zone names of requests, request bodies, and gpsd's report stream in
// pieces of any size. None may crash, hang or keep more than a line's cap.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel-edge/pkg/osi/device/gps/monitor.h"
#include "orvel-edge/pkg/osi/device/time/krt_mapper.h"

namespace time_ = orvel::edge::osi::time;
namespace gps = orvel::edge::osi::gps;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto at = std::chrono::sys_seconds(std::chrono::seconds(1719792000));

  for (const time_::ZoneEntity& z : time_::ParseZoneTable(in, at)) {
    if (!time_::IsZoneName(z.name)) __builtin_trap();  // only loadable names come out
  }
  (void)time_::IsSynchronized(in);
  (void)time_::IsRFC3339(in);
  if (time_::IsZoneName(in) != time_::IsZoneName(std::string(in))) __builtin_trap();
  (void)time_::CheckTimezone(in.substr(0, 256));
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_discarded()) {
    (void)time_::Info::FromJson(doc);
    (void)time_::TimesyncInfo::FromJson(doc);
  }

  // The stream in pieces whose sizes come from the input itself.
  gps::ReportReader reader;
  size_t reports = 0;
  std::string_view rest = in;
  while (!rest.empty()) {
    const size_t n = 1 + static_cast<unsigned char>(rest.front()) % 64;
    reader.Feed(rest.substr(0, n), [&reports](const gps::Position&) { ++reports; });
    rest.remove_prefix(std::min(n, rest.size()));
  }
  (void)gps::ParseReport(in);
  return 0;
}
