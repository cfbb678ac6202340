// The component of a peripheral kind: one `Service` template that every kind's REST
// package instantiates with its `Kind` (resource.h; script kinds add scripts.h's
// members and the three script paths). Its Start registers below K::kBase, in the
// order that every kind's routes follow:
//
//   GET    ""                the items group
//   GET    "/:name"
//   GET    "/:name/iostate"  kinds with an I/O state (a Kind with CheckIOState)
//   GET    K::kListPath      script kinds (a Kind with Family): "/actions", "/hooks"
//   PATCH  ""
//   PATCH  "/:name"
//   PUT    "/:name/iostate"
//   POST   K::kUploadPath    "/actions/upload", "/hooks/upload"
//   DELETE K::kDeletePath    "/actions/:name", "/hooks/:name"
//
// and then the kind's own routes, when it derives its Service to add some (AddRoutes):
//
//   using Service = peripheral::Service<Kind>;           // buzzers: the items group alone
//   std::make_unique<Service>(root, std::make_shared<osi::buzzer::KRT3Provider>());
//
// Start and Stop are called by the bootstrap; requests run on the server's threads and
// share the stateless provider and the validator, which locks internally.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "orvel-edge/internal/api/device/peripheral/resource.h"
#include "orvel-edge/internal/api/device/peripheral/scripts.h"
#include "orvel-edge/internal/validation/record.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/core/service.h"

namespace orvel::edge::api::peripheral {

// A kind with the I/O-state group: its Kind checks I/O-state requests.
template <class K>
concept HasIOState = requires(validation::Validation& v, const IOState& s) { K::CheckIOState(v, s); };
// A kind with the scripts group: its Kind names the script family.
template <class K>
concept HasScripts = requires { K::Family(); };

template <class K>
class Service : public core::Service {
 public:
  using Provider = typename K::Provider;

  Service(core::Bootstrap& root, std::shared_ptr<const Provider> provider)
      : root_(root), resource_(provider, validator_), scripts_(std::move(provider)) {}

  [[nodiscard]] Status Start() override {
    web::RouterGroup g = root_.Router().Group(K::kBase);
    g.GET("", [this](web::Context& c) { resource_.GetInfos(c); });
    g.GET("/:name", [this](web::Context& c) { resource_.GetInfoByName(c); });
    if constexpr (HasIOState<K>) g.GET("/:name/iostate", [this](web::Context& c) { resource_.GetIOStateByName(c); });
    if constexpr (HasScripts<K>) g.GET(K::kListPath, [this](web::Context& c) { scripts_.List(c); });
    g.PATCH("", [this](web::Context& c) { resource_.PatchInfos(c); });
    g.PATCH("/:name", [this](web::Context& c) { resource_.PatchInfoByName(c); });
    if constexpr (HasIOState<K>) g.PUT("/:name/iostate", [this](web::Context& c) { resource_.PutIOStateByName(c); });
    if constexpr (HasScripts<K>) {
      g.POST(K::kUploadPath, [this](web::Context& c) { scripts_.Upload(c); });
      g.DELETE(K::kDeletePath, [this](web::Context& c) { scripts_.Delete(c); });
    }
    AddRoutes(g);
    return {};
  }
  [[nodiscard]] Status Stop() override { return {}; }

 protected:
  // Routes of the kind's own, registered after the shared ones.
  virtual void AddRoutes(web::RouterGroup&) {}
  const Provider& provider() const { return resource_.provider(); }
  // The shared answer to a failed provider call for one item (Resource::ThrowItemError).
  [[noreturn]] void ThrowItemError(std::string_view name, const Error& e) const { resource_.ThrowItemError(name, e); }

 private:
  // Kinds without scripts keep no scripts group.
  struct NoScripts {
    explicit NoScripts(std::shared_ptr<const Provider>) {}
  };

  core::Bootstrap& root_;
  validation::Validator validator_;
  Resource<K> resource_;
  std::conditional_t<HasScripts<K>, Scripts<K>, NoScripts> scripts_;
};

}  // namespace orvel::edge::api::peripheral
