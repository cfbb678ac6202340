/*
 * Gathers the summary by asking one provider after another and moving each result into a single
 * Info. The first error ends the sequence and is handed on as it is, so the providers after it are
 * not asked. The boot time comes last and has a fallback in place of an error.
 */
#include "orvel-edge/pkg/osi/device/info/krt.h"

#include <chrono>

#include "common/sysstat.h"
#include "common/text_forms.h"
#include "orvel-edge/pkg/osi/device/info/cpu/krt.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/krt.h"
#include "orvel-edge/pkg/osi/device/info/hostname/krt.h"
#include "orvel-edge/pkg/osi/device/info/imageinfo/krt.h"
#include "orvel-edge/pkg/osi/device/info/memory/krt.h"

namespace orvel::edge::osi::info {

nlohmann::ordered_json ToJson(const Info& info) {
  return {{"cpu", cpu::ToJson(info.cpu)},
          {"deviceInfo", deviceinfo::ToJson(info.deviceInfo)},
          {"hostname", info.hostname.ToJson()},
          {"imageInfo", imageinfo::ToJson(info.imageInfo)},
          {"memory", memory::ToJson(info.memory)},
          {"lastBootTime", info.lastBootTime}};
}

Result<Info> KRTProvider::GetInfo() const {
  Info info;
  auto cpu = cpu::KRTProvider().GetInfo();
  if (!cpu) return Fail(cpu.error());
  info.cpu = std::move(*cpu);
  auto device = deviceinfo::KeptKRT3Provider().GetInfo();
  if (!device) return Fail(device.error());
  info.deviceInfo = std::move(*device);
  auto host = hostname::KRT3Provider().GetInfo();
  if (!host) return Fail(host.error());
  info.hostname = std::move(*host);
  // The kept provider, so a summary normally runs no image tool once one read has succeeded.
  auto image = imageinfo::KeptKRTProvider().GetInfo();
  if (!image) return Fail(image.error());
  info.imageInfo = std::move(*image);
  auto memory = memory::KRTProvider().GetInfo();
  if (!memory) return Fail(memory.error());
  info.memory = std::move(*memory);
  // Reached only when all five parts were read. It needs no check, since it returns a text in
  // either case.
  info.lastBootTime = GetLastBootTime();
  return info;
}

std::string KRTProvider::GetLastBootTime() const {
  auto boot = sysstat::BootTime();
  // now() is finer than a second; the cast cuts it to whole seconds, the precision the printed
  // time has.
  return TimeRFC3339Local(boot ? *boot
                               : std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace orvel::edge::osi::info
