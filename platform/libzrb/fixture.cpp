// The fixture device of the simulated connection manager: two Ethernet ports (LAN1,
// LAN2), a Wi-Fi interface (WiFi1) and a modem (Cellular1), with the manager's
// configurations. Tests that need another device write their own state file; members
// they leave out take the library's defaults.
#include "platform/libzrb/sim_state.h"

namespace orvel::zrbsim {
namespace {

// "configurations" is the factory configuration; a fresh manager has saved (on disk),
// applied and in-memory configurations equal to it. The default route and each
// interface's network type, WAN priority and active profile follow from the applied
// configuration; "status" holds what the interface has besides (its leased addresses).
constexpr const char* kFixture = R"json({
  "manager": {"state": "Running"},
  "interfaces": [
    {
      "deviceName": "eth0",
      "deviceType": "Ethernet",
      "ethernet": {
        "dhcpServer": false,
        "duplex": "Full",
        "linkAutoneg": true,
        "linkDetected": true,
        "linkSpeed": 1000
      },
      "info": {
        "enabledManaged": true,
        "ipMethod": "IPV4",
        "ipv4Method": "DHCP",
        "ipv6Method": "Disabled",
        "macAddress": "00:60:e9:2a:10:01",
        "networkIfname": "eth0"
      },
      "interfaceName": "LAN1",
      "status": {
        "connectionStatus": 9,
        "ipv4Address": "10.0.10.25",
        "ipv4Gateway": "10.0.10.1",
        "ipv4Netmask": "255.255.255.0",
        "ipv4PrimaryDNS": "10.0.10.1",
        "ipv4SecondaryDNS": "",
        "ipv6Address": "",
        "ipv6Gateway": "",
        "ipv6Netmask": "",
        "ipv6PrimaryDNS": "",
        "ipv6SecondaryDNS": "",
        "profile": "Profile-1"
      },
      "usage": {
        "samples": [
          {"rxBytes": 34000, "time": "2025-01-01 00:00", "txBytes": 1200}
        ]
      }
    },
    {
      "deviceName": "eth1",
      "deviceType": "Ethernet",
      "ethernet": {
        "dhcpServer": true,
        "duplex": "Unknown",
        "linkAutoneg": true,
        "linkDetected": false,
        "linkSpeed": 0
      },
      "info": {
        "enabledManaged": true,
        "ipMethod": "IPV4",
        "ipv4Method": "Static",
        "ipv6Method": "Disabled",
        "macAddress": "00:60:e9:2a:10:02",
        "networkIfname": "eth1"
      },
      "interfaceName": "LAN2",
      "status": {
        "connectionStatus": 2,
        "ipv4Address": "192.168.2.1",
        "ipv4Gateway": "",
        "ipv4Netmask": "255.255.255.0",
        "ipv4PrimaryDNS": "",
        "ipv4SecondaryDNS": "",
        "ipv6Address": "",
        "ipv6Gateway": "",
        "ipv6Netmask": "",
        "ipv6PrimaryDNS": "",
        "ipv6SecondaryDNS": "",
        "profile": "Profile-1"
      },
      "usage": {
        "samples": []
      }
    },
    {
      "accessPoints": [
        {
          "bssid": "a4:2b:b0:11:22:33",
          "frequencyBand": "2.4GHz",
          "rssi": -67,
          "secureMode": "WPA2-PSK",
          "signal": 70,
          "ssid": "plant-floor"
        },
        {
          "bssid": "a4:2b:b0:44:55:66",
          "frequencyBand": "5GHz",
          "rssi": -81,
          "secureMode": "WPA3-SAE",
          "signal": 42,
          "ssid": "office"
        }
      ],
      "deviceName": "wlan0",
      "deviceType": "WiFi",
      "info": {
        "enabledManaged": true,
        "ipMethod": "IPV4",
        "ipv4Method": "DHCP",
        "ipv6Method": "Disabled",
        "macAddress": "00:60:e9:2a:20:01",
        "networkIfname": "wlan0"
      },
      "interfaceName": "WiFi1",
      "status": {
        "connectionStatus": 9,
        "ipv4Address": "192.168.50.14",
        "ipv4Gateway": "192.168.50.1",
        "ipv4Netmask": "255.255.255.0",
        "ipv4PrimaryDNS": "192.168.50.1",
        "ipv4SecondaryDNS": "",
        "ipv6Address": "",
        "ipv6Gateway": "",
        "ipv6Netmask": "",
        "ipv6PrimaryDNS": "",
        "ipv6SecondaryDNS": "",
        "profile": "Profile-1"
      },
      "usage": {
        "samples": []
      },
      "wifi": {
        "bssid": "a4:2b:b0:11:22:33",
        "channel": 6,
        "frequencyBand": "2.4GHz",
        "operationMode": "Client",
        "secureMode": "WPA2-PSK",
        "signal": "70",
        "ssid": "plant-floor"
      }
    },
    {
      "deviceName": "wwan0",
      "deviceType": "Modem",
      "info": {
        "enabledManaged": true,
        "ipMethod": "IPV4",
        "ipv4Method": "DHCP",
        "ipv6Method": "Disabled",
        "macAddress": "",
        "networkIfname": "wwan0"
      },
      "interfaceName": "Cellular1",
      "modem": {
        "apn": "internet",
        "cellId": "0A1B2C3",
        "diagnosis": {
          "script": [1, 0, -1]
        },
        "gps": {"capable": true, "enabled": false},
        "iccid": "8944500102198304826",
        "imei": "356938035643809",
        "imsi": "234150999999999",
        "lteRsrp": -95,
        "lteRsrq": -10,
        "lteRssi": -65,
        "lteSignalStrength": 255,
        "lteSinr": 12,
        "modemName": "EM9191",
        "modemState": 9,
        "modemVersion": "02.14.03.00",
        "nrSignalStrength": 255,
        "operatorName": "Example Mobile",
        "rat": "LTE",
        "signalStrength": 3,
        "sim": {
          "lock": "none",
          "pin": "0000",
          "pinRetries": 3,
          "present": true,
          "puk": "12345678",
          "pukRetries": 10
        },
        "simSlot": 1,
        "tac": "1A2B",
        "upgrade": {
          "script": [0, 0, 1]
        }
      },
      "status": {
        "connectionStatus": 9,
        "ipv4Address": "100.64.12.7",
        "ipv4Gateway": "100.64.12.8",
        "ipv4Netmask": "255.255.255.252",
        "ipv4PrimaryDNS": "100.64.12.8",
        "ipv4SecondaryDNS": "",
        "ipv6Address": "",
        "ipv6Gateway": "",
        "ipv6Netmask": "",
        "ipv6PrimaryDNS": "",
        "ipv6SecondaryDNS": "",
        "profile": "Profile-1"
      },
      "usage": {
        "samples": [
          {"rxBytes": 80000, "time": "2025-01-01 00:00", "txBytes": 5000},
          {"rxBytes": 9000, "time": "2025-02-01 12:30", "txBytes": 700}
        ]
      }
    }
  ],
  "configurations": {
    "Cellular1": {
      "Interface": {
        "activated": "true",
        "gps.default.enabled": "false",
        "profile.failover-priority": "1",
        "profile.wait-connected-timeout": "60"
      },
      "Profile-1": {
        "APN": "internet",
        "PIN": "",
        "Password": "",
        "RAT": "auto",
        "SIM": "1",
        "Username": "",
        "connection.check-alive-interval": "60",
        "connection.check-method": "ping",
        "ip-method": "IPV4",
        "ping.ipv4-target-host": "192.0.2.53",
        "ping.ipv6-target-host": "",
        "ping.timeout": "5"
      }
    },
    "LAN1": {
      "Interface": {
        "activated": "true",
        "dhcp-server.enabled": "false",
        "dhcp-server.ip-lease-range": "",
        "dhcp-server.ip-lease-time": "86400",
        "profile.failover-priority": "1",
        "profile.wait-connected-timeout": "30"
      },
      "Profile-1": {
        "connection.check-alive-interval": "30",
        "connection.check-method": "none",
        "ip-method": "IPV4",
        "ipv4-address": "",
        "ipv4-gateway": "",
        "ipv4-method": "dhcp",
        "ipv4-netmask": "",
        "ipv6-method": "disabled",
        "ping.ipv4-target-host": "192.0.2.53",
        "ping.ipv6-target-host": "",
        "ping.timeout": "5",
        "primary-dns": "",
        "secondary-dns": ""
      }
    },
    "LAN2": {
      "Interface": {
        "activated": "true",
        "dhcp-server.enabled": "true",
        "dhcp-server.ip-lease-range": "192.168.2.100,192.168.2.200",
        "dhcp-server.ip-lease-time": "86400",
        "profile.failover-priority": "1",
        "profile.wait-connected-timeout": "30"
      },
      "Profile-1": {
        "connection.check-alive-interval": "30",
        "connection.check-method": "none",
        "ip-method": "IPV4",
        "ipv4-address": "192.168.2.1",
        "ipv4-gateway": "",
        "ipv4-method": "static",
        "ipv4-netmask": "255.255.255.0",
        "ipv6-method": "disabled",
        "ping.ipv4-target-host": "192.0.2.53",
        "ping.ipv6-target-host": "",
        "ping.timeout": "5",
        "primary-dns": "",
        "secondary-dns": ""
      }
    },
    "OrvelConnectionManager": {
      "LAN": {"bridge.interface.list": "", "standalone.interface.list": "LAN2"},
      "Main": {
        "auto-timesync.interface": "",
        "auto-timesync.interval": "60",
        "auto-timesync.method": "Chrony",
        "manual.interface.list": "",
        "multi.wan.interface.list": ""
      },
      "WAN": {"failover.interface.priority": "LAN1,WiFi1,Cellular1"}
    },
    "WiFi1": {
      "Interface": {
        "activated": "true",
        "dhcp-server.enabled": "false",
        "profile.failover-priority": "1",
        "profile.wait-connected-timeout": "30"
      },
      "Profile-1": {
        "APBand": "2.4GHz",
        "Mode": "client",
        "Password": "",
        "SSID": "plant-floor",
        "connection.check-alive-interval": "30",
        "connection.check-method": "none",
        "ip-method": "IPV4",
        "ipv4-address": "",
        "ipv4-gateway": "",
        "ipv4-method": "dhcp",
        "ipv4-netmask": "",
        "ipv6-method": "disabled",
        "ping.ipv4-target-host": "192.0.2.53",
        "ping.ipv6-target-host": "",
        "ping.timeout": "5",
        "primary-dns": "",
        "secondary-dns": ""
      }
    }
  }
})json";

}  // namespace

// Builds the state that Load hands out when state.json does not exist. Transact marks such a state
// as changed, writes its config.factory to the INI files through SeedSavedConfigs and then saves
// it, so the next call reads it back from disk. PeekAt may be given the same state, but it writes
// nothing, so a reader can see these values while the state file is still absent. The result is
// built anew on each call, so a caller may change its copy freely.
nlohmann::json DefaultState() {
  // The literal is parsed at run time, not checked by the compiler: a stray comma in it throws
  // parse_error here, on the first use of a fresh device root. Load calls this before Transact and
  // PeekAt enter their try blocks, so such an error is not turned into a result code. After
  // changing the literal, run something that starts from an empty root.
  nlohmann::json fixture = nlohmann::json::parse(kFixture);
  // Takes the configurations out of the fixture, because the state keeps them under "config" and
  // has no top-level "configurations". What the records show is worked out from them: with the
  // failover list "LAN1,WiFi1,Cellular1", AppliedNetworkType gives "WAN" for LAN1 and
  // AppliedWanPriority gives 1, 2 and 3 in that order. LAN2 stands in standalone.interface.list
  // and comes out as "LAN" with priority 0. LAN1 has connectionStatus 9, so DefaultRouteInterface
  // names it. Changing a list or a status in the literal changes these answers too.
  nlohmann::json configs = std::move(fixture["configurations"]);
  // The braces become JSON objects because each inner pair starts with a string. The empty
  // containers are spelled out as array() and object() so that their type is certain: Transact
  // looks into "faults" only when it is an object. The three configurations are separate copies,
  // so a change to "dynamic" leaves "applied" and "factory" as they were. There is no "saved"
  // entry, since that configuration lives in the INI files. An entry in "faults" is keyed by a
  // function name and may hold "code", "delayMs" and "times", which Transact reads.
  return {
      {"manager", fixture["manager"]},
      {"interfaces", fixture["interfaces"]},
      {"config", {{"factory", configs}, {"applied", configs}, {"dynamic", configs}}},
      {"events", {{"nextSeq", 1}, {"list", nlohmann::json::array()}}},
      {"faults", nlohmann::json::object()},
      {"errorMessages", nlohmann::json::object()},
  };
}

}  // namespace orvel::zrbsim
