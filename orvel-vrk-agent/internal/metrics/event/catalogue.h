// The agent's event catalogue: every event the agent raises, with its title (TagName),
// provider, source and severity, and the text of its value. The event manager's monitors
// raise the system-health and security rows; the network collectors raise the
// connectivity rows. Every event reaches the cloud through helper::SendEvent.
//
//   helper::SendEvent(agent, MakeEvent(kStorageUsage95, fmt::format(kStorageUsage95Value, "mmcblk0")));
//   // TagName "Storage usage alarm (95% used)", PrvdName "Device", SrcName "System health",
//   // Severity "Alert", Value "The system storage (mmcblk0) usage has reached 95%. ..."
//
// Everything here is constant; any thread may use it.
#pragma once

#include <string>
#include <string_view>

#include "remote-agent-sdk/remoteagent/records.h"

namespace orvel::agent::event {

inline constexpr std::string_view kProviderDevice = "Device";
inline constexpr std::string_view kProviderNetwork = "Network";

inline constexpr std::string_view kSourceSystemHealth = "System health";
inline constexpr std::string_view kSourceSecurity = "Security";
inline constexpr std::string_view kSourceConnectivity = "Connectivity";

inline constexpr std::string_view kSeverityInfo = "Info";
inline constexpr std::string_view kSeverityWarning = "Warning";
inline constexpr std::string_view kSeverityAlert = "Alert";

// One row of the catalogue without its value.
struct CatalogueEntry {
  std::string_view TagName;
  std::string_view PrvdName;
  std::string_view SrcName;
  std::string_view Severity;
};

// The event of `entry` carrying the text `value`.
inline sdk::remoteagent::Event MakeEvent(const CatalogueEntry& entry, std::string value) {
  return {.PrvdName = std::string(entry.PrvdName),
          .SrcName = std::string(entry.SrcName),
          .TagName = std::string(entry.TagName),
          .Value = std::move(value),
          .Severity = std::string(entry.Severity)};
}

// Reboot and login events (the event manager).
inline constexpr CatalogueEntry kUnexpectedReboot{"Unexpected system reboot detected", kProviderDevice,
                                                  kSourceSystemHealth, kSeverityAlert};
inline constexpr std::string_view kUnexpectedRebootValue =
    "The system detected an unexpected reboot, possibly due to power failure or system crash";
inline constexpr CatalogueEntry kLoginSuccess{"Device login success", kProviderDevice, kSourceSecurity, kSeverityInfo};
inline constexpr CatalogueEntry kLoginFailed{"Device login failed", kProviderDevice, kSourceSecurity, kSeverityAlert};
// User, then remote address.
inline constexpr char kLoginSuccessSSHValue[] = "User {} logged in successfully from {} via SSH";
inline constexpr char kLoginFailedSSHValue[] = "User {} failed to login from {} via SSH";
// User.
inline constexpr char kLoginSuccessConsoleValue[] = "User {} logged in successfully via console";
inline constexpr char kLoginFailedConsoleValue[] = "User {} failed to login via console";

// Storage events; every value takes the disk's name.
inline constexpr CatalogueEntry kStorageNearEndOfLife{"Storage near end-of-life (90-100% used)", kProviderDevice,
                                                      kSourceSystemHealth, kSeverityWarning};
inline constexpr char kStorageNearEndOfLifeValue[] = "The system storage ({}) is nearing its lifespan (90-100% used)";
inline constexpr CatalogueEntry kStorageEndOfLife{"Storage end-of-life reached (100%+ lifetime used)", kProviderDevice,
                                                  kSourceSystemHealth, kSeverityAlert};
inline constexpr char kStorageEndOfLifeValue[] =
    "The system storage ({}) has reached its maximum lifespan (100%+ used)";
inline constexpr CatalogueEntry kStorageUsage95{"Storage usage alarm (95% used)", kProviderDevice, kSourceSystemHealth,
                                                kSeverityAlert};
inline constexpr char kStorageUsage95Value[] =
    "The system storage ({}) usage has reached 95%. Immediate action is recommended";
inline constexpr CatalogueEntry kStorageUsage85{"Storage usage alarm (85% used)", kProviderDevice, kSourceSystemHealth,
                                                kSeverityWarning};
inline constexpr char kStorageUsage85Value[] =
    "The system storage ({}) usage has reached 85%. Please consider freeing up space";

// SIM card and modem changes.
inline constexpr CatalogueEntry kSIMCardChange{"SIM card change", kProviderDevice, kSourceSecurity, kSeverityAlert};
// Interface, slot, previous IMSI, new IMSI.
inline constexpr char kSIMCardChangeValue[] =
    "SIM card Change Detected. Interface: {}, SIM Slot: {}, Previous IMSI ID: {}, New IMSI ID: {}";
inline constexpr CatalogueEntry kModemChange{"Cellular modem change", kProviderDevice, kSourceSecurity, kSeverityAlert};
// Interface, previous IMEI, new IMEI.
inline constexpr char kModemChangeValue[] =
    "Cellular Modem Change Detected. Interface: {}, Previous Modem ID: {}, New Modem ID: {}";

// CPU temperature: current degrees and threshold; from the second alert of an episode
// followed by kCPUTempNextAlertSuffix with the next interval ("10m0s").
inline constexpr CatalogueEntry kCPUTempTooHigh{"CPU Temperature Too High", kProviderDevice, kSourceSystemHealth,
                                                kSeverityAlert};
inline constexpr char kCPUTempValue[] = "CPU temperature is {}°C, exceeding threshold {}°C";
inline constexpr char kCPUTempNextAlertSuffix[] = ". Next alert in {}";

// Connectivity events, raised by the network collectors. Ethernet titles are fixed; the
// Wi-Fi and cellular titles take "WiFi" or "Cellular". Values take the interface name, or
// for the summaries the interface name, the count and the period ("10m0s").
inline constexpr CatalogueEntry kEthernetEstablished{"Ethernet connection established", kProviderDevice,
                                                     kSourceConnectivity, kSeverityInfo};
inline constexpr CatalogueEntry kEthernetLost{"Ethernet connection lost", kProviderDevice, kSourceConnectivity,
                                              kSeverityWarning};
inline constexpr char kConnectionEstablishedTag[] = "{} connection established";
inline constexpr char kConnectionLostTag[] = "{} connection lost";
inline constexpr char kConnectionEstablishedValue[] = "{} connection established";
inline constexpr char kConnectionLostValue[] = "{} connection lost";
inline constexpr char kConnectionEstablishedSummaryValue[] =
    "{} connection established (total events: {}, in the past {})";
inline constexpr char kConnectionLostSummaryValue[] = "{} connection lost (total events: {}, in the past {})";
inline constexpr CatalogueEntry kCellularBadSignal{"Cellular bad signal detected", kProviderDevice, kSourceConnectivity,
                                                   kSeverityWarning};
// Interface, the period, the reading period.
inline constexpr char kCellularBadSignalValue[] =
    "{} signal has remained in Poor or No Signal status 80% of the time in the past {} (1 reading per {})";
// The only event of the provider "Network".
inline constexpr CatalogueEntry kCellularSignalDrop{"Cellular Signal Drop Detected", kProviderNetwork,
                                                    kSourceConnectivity, kSeverityWarning};
// Interface, RSRP before, RSRP after, the drop.
inline constexpr char kCellularSignalDropValue[] = "{} RSRP dropped from {} dBm to {} dBm (delta {} dB)";

}  // namespace orvel::agent::event
