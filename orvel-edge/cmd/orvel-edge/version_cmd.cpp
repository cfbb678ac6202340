/*
 * Prints the model name, OS version and program version for the "version" command, taking the
 * first two from the device and image providers.
 */
#include <cstdio>

#include "orvel-edge/cmd/orvel-edge/commands.h"
#include "orvel-edge/cmd/orvel-edge/version.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/krt.h"
#include "orvel-edge/pkg/osi/device/info/imageinfo/krt.h"

namespace orvel::edge::cmd {

Status RunVersion() {
  // Both reads come before any printing, so a failure in either leaves no partial listing.
  auto device = osi::deviceinfo::KRT3Provider().GetInfo();
  if (!device) return Fail(Wrap(device.error(), "failed to get device info: {}", device.error()));
  auto image = osi::imageinfo::KRTProvider().GetInfo();
  if (!image) return Fail(Wrap(image.error(), "failed to get image info: {}", image.error()));

  fmt::print("{} {}\n", "Model Name               :", device->modelName);
  fmt::print("{} {}\n", "OS Version               :", image->krtVersion);
  fmt::print("{} {}\n", "TQX Version  \t\t\t  :", VersionText());
  std::fflush(stdout);
  return {};
}

}  // namespace orvel::edge::cmd
