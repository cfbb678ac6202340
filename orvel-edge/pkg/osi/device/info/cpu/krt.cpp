#include "orvel-edge/pkg/osi/device/info/cpu/krt.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "common/jsonwrite.h"
#include "common/process.h"
#include "common/root.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"

namespace orvel::edge::osi::cpu {
namespace {

nlohmann::ordered_json OptionalFloat(const std::optional<float>& f) {
  return f ? JsonFloat32(*f) : nlohmann::ordered_json(nullptr);
}

// The model name from lscpu: the command's standard output without its last character
// (the final line feed); several "Model name" lines stay, one per line. A pipeline still
// running after 10 s is killed, whole, and its failure ("signal: killed") answers. The
// pipeline is a platform tool like the others (on a processor whose kernel names no
// model, every read runs it): it takes a place among them, and readers at once share
// one run.
Result<std::string> LscpuModelName() {
  constexpr std::chrono::seconds kLimit{10};
  cmdutils::ExecResult r = cmdutils::ShareRead(std::string(kModelNameCommand), kLimit, [&] {
    auto p = Process::Start(
        {.argv = {"bash", "-c", std::string(kModelNameCommand)}, .output = Process::Output::kSeparate});
    if (!p) return cmdutils::ExecResult{.output = "", .exit_status = -1, .error = p.error()};
    const Process::Exit exit =
        p->Wait({.deadline = Process::Clock::now() + kLimit, .on_deadline = Process::KillTarget::kGroup});
    cmdutils::ExecResult ran{.output = p->out(), .exit_status = 0, .error = std::nullopt};
    if (auto st = exit.Err(); !st) ran.error = st.error();
    return ran;
  });
  if (r.error) return Fail(*r.error);
  std::string out = std::move(r.output);
  if (!out.empty()) out.pop_back();
  return out;
}

// The current clock of processor 0 in MHz; nullopt without cpufreq.
Result<std::optional<float>> CurrentFrequency() {
  struct stat st {};
  if (::stat(RootPath(kCurrentFrequencyPath).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return std::nullopt;
  }
  auto text = sysstat::ReadKernelFile(kCurrentFrequencyPath);
  if (!text) return Fail(text.error());
  // The kernel ends the value with a line feed; an empty file leaves nothing to drop.
  std::string_view value = *text;
  if (!value.empty()) value.remove_suffix(1);
  auto khz = Atoi(value);
  if (!khz) return Fail(khz.error());
  return static_cast<float>(*khz / 1000);
}

}  // namespace

nlohmann::ordered_json ToJson(const Usage& usage) {
  nlohmann::ordered_json per = nlohmann::ordered_json::array();
  for (float f : usage.perPercent) per.push_back(JsonFloat32(f));
  return {{"percent", JsonFloat32(usage.percent)}, {"perPercent", std::move(per)}};
}

nlohmann::ordered_json ToJson(const Info& info) {
  return {{"maxFrequency", OptionalFloat(info.maxFrequency)},
          {"currentFrequency", OptionalFloat(info.currentFrequency)},
          {"numbersOfProcessors", info.numbersOfProcessors},
          {"modelName", info.modelName},
          {"usage", ToJson(info.usage)}};
}

sysstat::BusyMeter& ProcessBusyMeter() {
  static sysstat::BusyMeter meter;
  return meter;
}

Result<Info> KRTProvider::GetInfo() const {
  auto cpus = sysstat::Processors();
  if (!cpus) return Fail(cpus.error());

  Info info;
  if (!cpus->empty()) info.modelName = cpus->front().model_name;
  if (info.modelName.empty()) {
    auto model = LscpuModelName();
    if (!model) return Fail(model.error());
    info.modelName = std::move(*model);
  }

  auto current = CurrentFrequency();
  if (!current) return Fail(current.error());
  info.currentFrequency = *current;

  auto usage = GetUsage();
  if (!usage) return Fail(usage.error());
  info.usage = std::move(*usage);

  if (!cpus->empty() && cpus->front().max_mhz != 0) info.maxFrequency = static_cast<float>(cpus->front().max_mhz);
  info.numbersOfProcessors = static_cast<int>(cpus->size());
  return info;
}

Result<Usage> KRTProvider::GetUsage() const {
  auto busy = meter_.Measure();
  if (!busy) return Fail(busy.error());
  Usage usage;
  usage.percent = static_cast<float>(busy->overall);
  usage.perPercent.reserve(busy->per_cpu.size());
  for (double p : busy->per_cpu) usage.perPercent.push_back(static_cast<float>(p));
  return usage;
}

}  // namespace orvel::edge::osi::cpu
