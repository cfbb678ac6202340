/*
 * Supplies the disk's automount and I/O-state checks to the shared peripheral handlers, and builds
 * the component on a KRT3 provider.
 */
#include "orvel-edge/internal/api/device/disk/service.h"

#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/disk/krt.h"

namespace orvel::edge::api::disk {

void Kind::Check(validation::Validation& v, const Info& req) {
  // The setting is text, not a boolean, so an empty value can stand for "not given".
  v.Field("AutomountSetting", req.automountSetting).OmitEmpty().OneOf({"true", "false"});
}

void Kind::CheckIOState(validation::Validation& v, const peripheral::IOState& req) {
  v.Field("State", req.state).OmitEmpty().OneOf({"enabled", "disabled"});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::disk::KRT3Provider>());
}

}  // namespace orvel::edge::api::disk
