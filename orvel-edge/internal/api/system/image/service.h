// The image install resource: the component "image" of boot phase "system_maintenance".
// Its Start registers:
//
//   POST "/api/v1/system/image/install?partition=NAME"
//        multipart "file" (*.img), "checksum" (*.bin), "signature" (*.signed)
//        -> {"message": "upload and auto install successfully, please reboot the system"}
//
// The partition must end in "p1" and be a name the interface manager can take as one
// argument (no leading "-"). The files are stored in the root of its mount point as
// "orvel-edge-<stamp>-<name>" and the boot manager installs the image at the next
// boot. Secure boot "enabled" requires the signature, "disabled" the integrity file.
// Not a task; no audit record; no upload verification (the files go to the boot
// manager as they are).
//
//   phases[5].services = {..., {.name = "image", .new_func = api::image::New}};
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless providers.
#pragma once

#include <memory>
#include <string_view>

#include "orvel-edge/pkg/core/service.h"
#include "orvel-edge/pkg/osi/device/info/deviceinfo/interface.h"
#include "orvel-edge/pkg/osi/system/image/interface.h"

namespace orvel::edge::web {
class Context;
}

namespace orvel::edge::api::image {

inline constexpr std::string_view kGroupPath = "/api/v1/system/image";

class Service final : public core::Service {
 public:
  Service(core::Bootstrap& root, std::shared_ptr<const osi::image::Provider> provider,
          std::shared_ptr<const osi::deviceinfo::Provider> device);

  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  void install(web::Context& c);

  core::Bootstrap& root_;
  std::shared_ptr<const osi::image::Provider> provider_;
  std::shared_ptr<const osi::deviceinfo::Provider> device_;
};

// The component with the KRT3 platform's providers.
std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::image
