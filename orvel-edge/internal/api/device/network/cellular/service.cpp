/*
 * Adapts the shared netif handlers to modems by giving them the record types, texts, switches,
 * audit form and SIM slot check they need. Start passes all this as CellularKind to
 * Resource::Mount, which registers the routes and then adds the address rules to validate_. The
 * handlers keep a reference to validate_, so the Service must outlive its routes.
 */
#include "orvel-edge/internal/api/device/network/cellular/service.h"

#include <optional>
#include <string>
#include <string_view>

#include "orvel-edge/internal/api/device/network/netif/netif.h"
#include "orvel-edge/pkg/osi/device/network/cellular/krt.h"

namespace orvel::edge::api::network::cellular {
namespace {

namespace cell = osi::network::cellular;

struct CellularKind {
  using Provider = cell::Provider;
  using Info = cell::Info;
  using Settings = cell::Settings;
  using Profile = cell::Profile;

  static constexpr std::string_view kGroupPath = cellular::kGroupPath;
  static constexpr std::string_view kUri = "/device/network/cellulars";
  static constexpr std::string_view kDeviceType = "Modem";
  static constexpr std::string_view kName = "Cellular";
  static constexpr std::string_view kSettingsName = "Cellular";
  static constexpr bool kSettingsField = false;
  static constexpr bool kStrictProfilePath = true;
  static constexpr bool kJsonOnlySettings = false;

  // The provider still receives the profile as sent; just the copy for the audit detail passes
  // through Redacted.
  static nlohmann::ordered_json AuditProfile(const Profile& p) { return cell::ToJson(cell::Redacted(p)); }
  // Constant false keeps "dhcpServer" out of the audit detail. DHCPServerJson can be absent
  // because its use is compiled only under kSettingsField.
  static bool DHCPServerGiven(const Settings&) { return false; }

  // A SIM slot must be one the modem has: its count is read once per request, when a
  // profile names a slot.
  class DeviceCheck {
   public:
    DeviceCheck(const Provider& provider, std::string_view name) : provider_(provider), name_(name) {}
    void operator()(validation::Validation& v, const Profile& p) const {
      if (!p.Cellular.SIM || p.Cellular.SIM->empty()) return;
      if (!slots_) {
        auto info = provider_.GetInfoByName(name_);
        // A failed read is stored as 0 as well, so a body with three profiles naming slots still
        // asks the provider once.
        slots_ = info ? info->Cellular.SimSlotCount : 0;
      }
      cell::CheckSimSlot(v, p, *slots_);
    }

   private:
    const Provider& provider_;
    std::string name_;
    mutable std::optional<int64_t> slots_;  // unknown until a profile names a slot
  };
};

}  // namespace

Service::Service(core::Bootstrap& root, std::shared_ptr<const cell::Provider> provider)
    : root_(root), provider_(std::move(provider)) {}

Status Service::Start() { return netif::Resource<CellularKind>::Mount(root_.Router(), provider_, validate_); }

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<const cell::KRT3Provider>());
}

}  // namespace orvel::edge::api::network::cellular
