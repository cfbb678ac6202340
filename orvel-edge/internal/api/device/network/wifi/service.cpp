/*
 * Describes Wi-Fi to the shared network-interface handlers through a traits struct and adds an
 * access-point scan of its own. Start passes the provider, the validator and a callback to the
 * shared Mount, and the callback registers the scan route on the group it is given.
 */
#include "orvel-edge/internal/api/device/network/wifi/service.h"

#include "orvel-edge/internal/api/device/network/netif/netif.h"
#include "orvel-edge/pkg/osi/device/network/wifi/krt.h"

namespace orvel::edge::api::network::wifi {
namespace {

namespace wf = osi::network::wifi;

struct WiFiKind {
  using Provider = wf::Provider;
  using Info = wf::Info;
  using Settings = wf::Settings;
  using Profile = wf::Profile;

  // The wifi:: qualifier is needed: a plain kGroupPath in this initializer would name the member
  // being declared, not the namespace constant.
  static constexpr std::string_view kGroupPath = wifi::kGroupPath;
  static constexpr std::string_view kUri = "/device/network/wifis";
  static constexpr std::string_view kDeviceType = "WiFi";
  static constexpr std::string_view kName = "WiFi";
  static constexpr std::string_view kSettingsName = "Wifi";
  static constexpr bool kSettingsField = true;
  static constexpr bool kStrictProfilePath = false;
  static constexpr bool kJsonOnlySettings = true;

  // Redaction comes before serialization, so the audit JSON is built from the redacted profile and
  // not from p itself.
  static nlohmann::ordered_json AuditProfile(const Profile& p) { return wf::ToJson(wf::Redacted(p)); }
  static nlohmann::ordered_json DHCPServerJson(const Settings& s) { return wf::ToJson(s.DHCPServer); }
  // Tests whether Enabled is present, not its value, so an explicit false still counts as a given
  // DHCP server setting.
  static bool DHCPServerGiven(const Settings& s) { return s.DHCPServer.Enabled.has_value(); }
};

}  // namespace

Service::Service(core::Bootstrap& root, std::shared_ptr<const wf::Provider> provider)
    : root_(root), provider_(std::move(provider)) {}

Status Service::Start() {
  return netif::Resource<WiFiKind>::Mount(root_.Router(), provider_, validate_, [this](web::RouterGroup& g) {
    g.GET("/:name/scan", [this](web::Context& c) { Scan(c); });
  });
}

void Service::Scan(web::Context& c) const {
  const std::string name = c.req.Param("name");
  // The name's form is checked first, so a malformed name is refused before it is looked up or
  // reaches the provider.
  netif::CheckName(name);
  // A scan runs the radio's rescan: only on a Wi-Fi interface the device has.
  netif::RequireListed(WiFiKind::kDeviceType, name);
  auto aps = provider_->GetAPs(name);
  if (!aps) netif::Fail500(aps.error());
  netif::AnswerList(c, *aps);
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<const wf::KRT3Provider>());
}

}  // namespace orvel::edge::api::network::wifi
