// The host name on the KRT3 platform: the kernel's name, systemd's unit
// "orvel-hostname.service" for automatic naming (through "systemctl", 10 seconds per
// call), "hostnamectl set-hostname" for a new name, then the loopback lines of
// "/etc/hosts". Readers at the same time share one query of the unit's state. Stateless;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "orvel-edge/pkg/osi/device/info/hostname/interface.h"

namespace orvel::edge::osi::hostname {

inline constexpr std::string_view kHostsPath = "/etc/hosts";
// Present while the platform keeps its automatic naming off; removed when it is switched
// on, never created here.
inline constexpr std::string_view kMarkerPath = "/etc/orvel-krt-base-system/.orvel-hostname";
inline constexpr std::string_view kAutoSyncUnit = "orvel-hostname.service";

// "/etc/hosts" naming the host `name`: the first line whose first field is exactly
// "127.0.1.1" becomes "127.0.1.1 <name>", the first whose first field is exactly "::1"
// becomes "::1 <name>", and either line is appended when there is none. Every other
// line stays byte for byte; the lines are joined with line feeds and no line feed is
// added at the end.
std::string RewriteHosts(std::string_view hosts, std::string_view name);

class KRT3Provider final : public Provider {
 public:
  // Errors: the kernel's ("hostname: ..."); the unit's state never fails the call.
  [[nodiscard]] Result<Info> GetInfo() const override;
  // Errors, in the order of the steps: the marker's removal, "failed to enable auto
  // sync: %w, log: %s", "failed to start auto sync: ...", "failed to stop auto sync:
  // ...", "failed to disable auto sync: ...", "failed to set hostname: ..." (then
  // "/etc/hosts" stays untouched), "failed to read /etc/hosts: %w", the write's error.
  [[nodiscard]] Status SetInfo(const Info& info) const override;
};

}  // namespace orvel::edge::osi::hostname
