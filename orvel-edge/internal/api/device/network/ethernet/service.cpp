/*
 * Adapts the shared netif handlers to Ethernet ports and adds a read and a write of the I/O state.
 * Start passes EthernetKind and a callback to Resource::Mount, which runs the callback while
 * registering, right after the item route. The I/O-state handlers use the same steps as the shared
 * ones: check the name, call the provider, turn a failure into an HttpError, then answer.
 */
#include "orvel-edge/internal/api/device/network/ethernet/service.h"

#include "orvel-edge/internal/api/device/network/netif/netif.h"
#include "orvel-edge/pkg/osi/device/network/ethernet/krt.h"

namespace orvel::edge::api::network::ethernet {
namespace {

namespace eth = osi::network::ethernet;

struct EthernetKind {
  using Provider = eth::Provider;
  using Info = eth::Info;
  using Settings = eth::Settings;
  using Profile = eth::Profile;

  static constexpr std::string_view kGroupPath = ethernet::kGroupPath;
  static constexpr std::string_view kUri = "/device/network/ethernets";
  static constexpr std::string_view kDeviceType = "Ethernet";
  static constexpr std::string_view kName = "Ethernet";
  static constexpr std::string_view kSettingsName = "Ethernet";
  static constexpr bool kSettingsField = true;
  static constexpr bool kStrictProfilePath = false;
  static constexpr bool kJsonOnlySettings = false;

  static nlohmann::ordered_json AuditProfile(const Profile& p) { return eth::ToJson(p); }
  // With "?field=dhcpserver" this object replaces the whole settings record in the answer.
  static nlohmann::ordered_json DHCPServerJson(const Settings& s) { return eth::ToJson(s.DHCPServer); }
  // One member is enough: a patch that carries just IPLeaseTime is audited with "dhcpServer" as
  // "changed".
  static bool DHCPServerGiven(const Settings& s) {
    const eth::DHCPServer& d = s.DHCPServer;
    return d.Enabled || d.IPLeaseTime || d.IPLeaseStart || d.IPLeaseEnd;
  }
};

}  // namespace

Service::Service(core::Bootstrap& root, std::shared_ptr<const eth::Provider> provider)
    : root_(root), provider_(std::move(provider)) {}

Status Service::Start() {
  // Both routes capture this, unlike the shared ones, which hold their Resource by shared_ptr, so
  // they are valid only while the Service lives.
  return netif::Resource<EthernetKind>::Mount(root_.Router(), provider_, validate_, [this](web::RouterGroup& g) {
    g.GET("/:name/iostate", [this](web::Context& c) { GetIOState(c); });
    g.PUT("/:name/iostate", [this](web::Context& c) { PutIOState(c); });
  });
}

void Service::GetIOState(web::Context& c) const {
  const std::string name = c.req.Param("name");
  netif::CheckName(name);
  auto state = provider_->GetIOStateByName(name);
  // FailOn does not return, so the dereference below is reached only with a value.
  if (!state) netif::FailOn(EthernetKind::kDeviceType, name, state.error());
  c.res.Json(200, {{"data", eth::ToJson(*state)}});
}

void Service::PutIOState(web::Context& c) const {
  const std::string name = c.req.Param("name");
  netif::CheckName(name);
  // A blank body ends here with 400 "EOF", while a JSON null gives a default IOState that still
  // has to pass the check below.
  auto state = netif::ReadBody<eth::IOState>(c.req);
  validation::Validation v = validate_.Check("IOState");
  eth::Check(v, state);
  netif::Require(v);
  if (auto st = provider_->SetIOStateByName(name, state); !st) {
    netif::FailOn(EthernetKind::kDeviceType, name, st.error());
  }
  // Reached only after the provider succeeded, since FailOn throws; a refused or failed change
  // leaves no audit record.
  netif::Audit(c, fmt::format("Ethernet \"{}\" iostate configuration changed", name),
               {{"uri", fmt::format("{}/{}/iostate", EthernetKind::kUri, name)},
                {"state", state.State},
                {"supported", state.Supported}});
  c.res.Json(200, {{"message", "Please reboot the device to take effect"}});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<const eth::KRT3Provider>());
}

}  // namespace orvel::edge::api::network::ethernet
