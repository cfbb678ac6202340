// The `Provider` operations every network-interface kind (Ethernet, Wi-Fi, cellular) has,
// and `ZRBProvider`, the part of a kind's KRT3 provider that is the same for every kind:
// its profile reads and writes over the connection manager. A kind's Provider adds its
// own operations (Ethernet's I/O state, Wi-Fi's access points); its KRT3Provider derives
// from ZRBProvider and implements what remains (infos and settings).
//
//   class Provider : public core::InterfaceProvider<Info, Settings, Profile> { ... };   // interface.h
//   class KRT3Provider final : public core::ZRBProvider<Provider, ZRBConfig> { ... };  // krt.h
//
// ZRBProvider finds `toProfile(const ZRBProfile&, priority)`, `toProfiles(list, priority)`
// and `ZRBPairs(const Profile&)` in the kind's namespace; `Config` is the kind's
// ZRBConfigOf, its "Interface" group with the text member `failoverPriority`.
//
// Providers hold no state; any number of them may be used from any threads at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/network/core/profiles.h"
#include "orvel-edge/pkg/osi/device/network/core/zrb.h"

namespace orvel::edge::osi::network::core {

template <class InfoT, class SettingsT, class ProfileT>
class InterfaceProvider {
 public:
  using Info = InfoT;
  using Settings = SettingsT;
  using Profile = ProfileT;

  virtual ~InterfaceProvider() = default;

  [[nodiscard]] virtual Status CreateProfile(std::string_view iface, const Profile& profile, bool immediate) const = 0;
  [[nodiscard]] virtual Status DeleteProfile(std::string_view iface, std::string_view profile,
                                             bool immediate) const = 0;
  [[nodiscard]] virtual Result<Info> GetInfoByName(std::string_view iface) const = 0;
  [[nodiscard]] virtual Result<std::vector<Info>> GetInfos() const = 0;
  [[nodiscard]] virtual Result<Profile> GetProfileByName(std::string_view iface, std::string_view profile) const = 0;
  [[nodiscard]] virtual Result<std::vector<Profile>> GetProfiles(std::string_view iface) const = 0;
  [[nodiscard]] virtual Result<Settings> GetSettings(std::string_view iface) const = 0;
  [[nodiscard]] virtual Status SetProfile(std::string_view iface, std::string_view profile, const Profile& p,
                                          bool immediate) const = 0;
  [[nodiscard]] virtual Status SetProfiles(std::string_view iface, const std::vector<Profile>& profiles,
                                           bool immediate) const = 0;
  [[nodiscard]] virtual Status SetSettings(std::string_view iface, const Settings& settings,
                                           bool immediate) const = 0;
};

template <class Base, class Config>
class ZRBProvider : public Base {
 public:
  using typename Base::Profile;
  using typename Base::Settings;

  // SetProfilePairs with the kind's pairs, under the given name.
  [[nodiscard]] Status SetProfile(std::string_view iface, std::string_view profile, const Profile& p,
                                  bool immediate) const override {
    return SetProfilePairs(iface, profile, ZRBPairs(p), immediate);
  }
  [[nodiscard]] Status SetProfiles(std::string_view iface, const std::vector<Profile>& profiles,
                                   bool immediate) const override {
    return SetProfilesOf(iface, profiles, immediate);
  }
  [[nodiscard]] Status CreateProfile(std::string_view iface, const Profile& profile, bool immediate) const override {
    return CreateProfileOf(iface, profile, immediate);
  }
  [[nodiscard]] Status DeleteProfile(std::string_view iface, std::string_view profile,
                                     bool immediate) const override {
    return DeleteProfileOf(iface, profile, immediate);
  }

  // The interface's profiles in priority order.
  [[nodiscard]] Result<std::vector<Profile>> GetProfiles(std::string_view iface) const override {
    auto conf = FetchConfig(iface);
    if (!conf) return Fail(conf.error());
    return toProfiles(conf->Profile, PriorityNames(conf->Interface.failoverPriority));
  }

  // The first profile of exactly that name; "profile %s not found" when there is none.
  [[nodiscard]] Result<Profile> GetProfileByName(std::string_view iface, std::string_view profile) const override {
    auto conf = FetchConfig(iface);
    if (!conf) return Fail(conf.error());
    for (const auto& z : conf->Profile) {
      if (z.name == profile) return toProfile(z, PriorityNames(conf->Interface.failoverPriority));
    }
    return Fail(Errorf("profile {} not found", profile));
  }

 protected:
  // The interface's configuration as the profile reads take it: "fetch settings for
  // interface %s: %w" on failure.
  [[nodiscard]] static Result<Config> FetchConfig(std::string_view iface) {
    auto conf = FetchConfigByName<Config>(iface);
    if (!conf) return Fail(Wrap(conf.error(), "fetch settings for interface {}: {}", iface, conf.error()));
    return conf;
  }

  // The settings every kind reads alike from its configuration: the network type, the
  // profiles in priority order, and the priority list, absent (null) when it names no id.
  // The kind adds its own members.
  static Settings SettingsFrom(const Config& conf, std::string network_type) {
    Settings s;
    std::vector<std::string> priority = PriorityNames(conf.Interface.failoverPriority);
    s.NetworkType = std::move(network_type);
    s.Profiles = toProfiles(conf.Profile, priority);
    if (!priority.empty()) s.ProfileFailoverPriority = std::move(priority);
    return s;
  }
};

}  // namespace orvel::edge::osi::network::core
