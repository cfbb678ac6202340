/*
 * Builds the buttons component on a KRT3 provider and turns a failed upload part into an HTTP
 * error.
 */
#include "orvel-edge/internal/api/device/button/service.h"

#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/osi/device/button/krt.h"

namespace orvel::edge::api::button {

// Any part error, a missing file included, becomes a 400.
void Kind::FilePartFailure(const Error& e) { throw server::HttpError(400, e.message()); }

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<osi::button::KRT3Provider>());
}

}  // namespace orvel::edge::api::button
