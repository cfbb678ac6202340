// The API server: the component "apiServer" of the last boot phase, "supports". Its
// Start registers the public ping, GET "/api/_/ping" answering {"data": "pong"}, and
// the answer for every route that does not exist: 404 with the error envelope and the
// message "404 page not found". The HTTPS front end and its settings and certificate
// resources belong to this component too and join it with the front end itself.
//
//   phases[7].services = {..., {.name = "apiServer", .new_func = api::apiserver::New}};
//
// Start and Stop are called by the bootstrap; the handlers keep no state.
#pragma once

#include <memory>

#include "orvel-edge/pkg/core/service.h"

namespace orvel::edge::api::apiserver {

class Service final : public core::Service {
 public:
  explicit Service(core::Bootstrap& root) : root_(root) {}

  // Registers the routes and the not-found answer; always succeeds.
  [[nodiscard]] Status Start() override;
  [[nodiscard]] Status Stop() override { return {}; }

 private:
  core::Bootstrap& root_;
};

std::unique_ptr<core::Service> New(core::Bootstrap& root);

}  // namespace orvel::edge::api::apiserver
