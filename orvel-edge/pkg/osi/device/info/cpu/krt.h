// The processor information of the KRT3 platform, read from the kernel through the
// statistics reader (common/sysstat.h): the processor list gives the model name, the
// maximum clock and the count; cpufreq gives the current clock of processor 0; the busy
// percentages come from the daemon's process-wide busy meter. Where the kernel names no
// model (arm64), "lscpu" names it.
//
// Safe from any thread; the meter serialises its own readings.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/sysstat.h"
#include "orvel-edge/pkg/osi/device/info/cpu/interface.h"

namespace orvel::edge::osi::cpu {

inline constexpr std::string_view kCurrentFrequencyPath = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";
// Run by "bash" "-c" when the kernel lists no model name; every "Model name" line of
// lscpu, its value trimmed, one per line.
inline constexpr std::string_view kModelNameCommand =
    "lscpu | grep 'Model name' | cut -f 2 -d ':' | awk '{$1=$1}1'";

// The daemon's busy meter, made with its baseline on first use. The components that
// report busy percentages call it when they are built, so that the first reading after
// the daemon started measures since the start.
sysstat::BusyMeter& ProcessBusyMeter();

class KRTProvider final : public Provider {
 public:
  KRTProvider() : meter_(ProcessBusyMeter()) {}
  // With a meter of the caller's own (tests).
  explicit KRTProvider(sysstat::BusyMeter& meter) : meter_(meter) {}

  // Errors are those of the step that failed, unchanged: the processor list, the lscpu
  // fallback ("exit status 1"), the frequency file ("read <path>: ...", or
  // "strconv.Atoi: parsing \"x\": invalid syntax"), the busy reading. With no processor
  // listed: 0 processors, no maximum clock and lscpu's model name.
  [[nodiscard]] Result<Info> GetInfo() const override;
  // The busy percentages since the meter's previous reading.
  [[nodiscard]] Result<Usage> GetUsage() const override;

 private:
  sysstat::BusyMeter& meter_;
};

}  // namespace orvel::edge::osi::cpu
