/* zrb.h: the C interface of the connection manager's client library, libzrb.so.0.
 *
 * Every call returns 0 for success or an error code, unless its comment says otherwise;
 * zrb_get_error_message() turns a code into a fixed text that the caller neither changes
 * nor frees. Texts passed in are NUL-terminated. Records are packed little-endian byte
 * layouts owned by the caller, who clears (or presets) them before the call; their text
 * fields are NUL-terminated only when the text is shorter than the field, so a reader
 * stops at the field's width. What the library allocates for the caller (arrays, state
 * and property texts) is released with free().
 *
 * Thread safety: every function may be called from any thread and from several
 * processes at once; they all act on one connection manager. Property-change callbacks
 * run on a thread of the library.
 *
 *   zrb_interface_entry* list = NULL;
 *   int32_t count = 0;
 *   int rc = zrb_interface_get_all_list(&count, &list);
 *   if (rc != 0) printf("Err(%s)\n", zrb_get_error_message(rc));
 *   else { ...; free(list); }
 */
#ifndef ORVEL_PLATFORM_LIBZRB_ZRB_H_
#define ORVEL_PLATFORM_LIBZRB_ZRB_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "libzrb records are little-endian byte layouts; this host is not little-endian"
#endif

#define ZRB_PACKED __attribute__((packed))

/* One managed interface, as zrb_interface_get_all_list() lists it: 112 bytes. */
typedef struct ZRB_PACKED zrb_interface_entry {
  char interfaceName[64];
  char deviceName[16];
  char deviceType[16];
  char networkType[16];
} zrb_interface_entry;

/* One access point seen by a Wi-Fi interface: 128 bytes. */
typedef struct ZRB_PACKED zrb_ap_entry {
  char ssid[40];
  char bssid[32];
  char secureMode[32];
  uint32_t signal;
  char frequencyBand[16];
  int32_t rssi;
} zrb_ap_entry;

/* Traffic counters of an interface: 16 bytes. */
typedef struct ZRB_PACKED zrb_usage_counters {
  uint64_t txBytes;
  uint64_t rxBytes;
} zrb_usage_counters;

/* General network information of an interface: 445 bytes. */
typedef struct ZRB_PACKED zrb_network_info {
  uint8_t enabledManaged;
  uint32_t wanPriority;
  char interfaceName[64];
  char deviceType[16];
  char deviceName[16];
  char networkIfname[16];
  char networkType[16];
  char ipMethod[16];
  char ipv4Method[16];
  char ipv6Method[16];
  char macAddress[264];
} zrb_network_info;

/* Ethernet link of a port: 23 bytes. Callers preset linkAutoneg to 1. */
typedef struct ZRB_PACKED zrb_ethernet_info {
  uint8_t linkDetected;
  uint32_t linkSpeed;
  uint8_t linkAutoneg;
  char duplex[16];
  uint8_t dhcpServer;
} zrb_ethernet_info;

/* Wi-Fi association of an interface: 157 bytes; the last byte is the library's. */
typedef struct ZRB_PACKED zrb_wifi_info {
  char bssid[48];
  char frequencyBand[16];
  char operationMode[16];
  char ssid[40];
  char secureMode[16];
  char signal[16];
  uint32_t channel;
  uint8_t reserved;
} zrb_wifi_info;

/* Connection status of an interface: 421 bytes. connectionStatus codes 0..9 are
 * Initializing, Device Unavailable, Device Ready, Disabling, Disabled, Connecting,
 * Configuration Error, Unable to connect, Reconnecting, Connected. */
typedef struct ZRB_PACKED zrb_network_status {
  uint8_t defaultRoute;
  char ipv4Address[16];
  char ipv4Netmask[16];
  char ipv4Gateway[16];
  char ipv4PrimaryDNS[16];
  char ipv4SecondaryDNS[16];
  char ipv6Address[64];
  char ipv6Netmask[64];
  char ipv6Gateway[64];
  char ipv6PrimaryDNS[64];
  char ipv6SecondaryDNS[64];
  uint32_t connectionStatus;
  char profile[16];
} zrb_network_status;

/* A radio value the modem does not know. Callers preset the ten radio fields to it. */
#define ZRB_RADIO_NOT_AVAILABLE (-32768)

/* Modem of a cellular interface: 368 bytes. Signal codes: 0..4 from none to excellent,
 * 255 not available. modemState: 0..9 from not ready to connected, 99 no SIM. */
typedef struct ZRB_PACKED zrb_modem_info {
  char cellId[16];
  char imei[16];
  char rat[16];
  char operatorName[32];
  char iccid[32];
  char imsi[16];
  char apn[32];
  char tac[16];
  int32_t unlockRetries;
  uint32_t signalStrength;
  uint32_t lteSignalStrength;
  uint32_t nrSignalStrength;
  uint32_t simSlot;
  int32_t modemState;
  char modemName[64];
  char modemVersion[64];
  int32_t umtsRssi;
  int32_t umtsEcIo;
  int32_t lteRsrp;
  int32_t lteSinr;
  int32_t lteRssi;
  int32_t lteRsrq;
  int32_t nrRsrp;
  int32_t nrSinr;
  int32_t nrRssi;
  int32_t nrRsrq;
} zrb_modem_info;

/* Progress buffers of the upgrade and diagnosis queries start with a 32-bit status word. */
#define ZRB_PROGRESS_BUFFER_SIZE 512

#ifdef __cplusplus
static_assert(sizeof(zrb_interface_entry) == 112, "zrb_interface_entry is 112 bytes");
static_assert(sizeof(zrb_ap_entry) == 128, "zrb_ap_entry is 128 bytes");
static_assert(offsetof(zrb_ap_entry, rssi) == 124, "rssi at 124");
static_assert(sizeof(zrb_usage_counters) == 16, "zrb_usage_counters is 16 bytes");
static_assert(sizeof(zrb_network_info) == 445, "zrb_network_info is 445 bytes");
static_assert(offsetof(zrb_network_info, macAddress) == 181, "macAddress at 181");
static_assert(sizeof(zrb_ethernet_info) == 23, "zrb_ethernet_info is 23 bytes");
static_assert(sizeof(zrb_wifi_info) == 157, "zrb_wifi_info is 157 bytes");
static_assert(offsetof(zrb_wifi_info, channel) == 152, "channel at 152");
static_assert(sizeof(zrb_network_status) == 421, "zrb_network_status is 421 bytes");
static_assert(offsetof(zrb_network_status, connectionStatus) == 401, "connectionStatus at 401");
static_assert(sizeof(zrb_modem_info) == 368, "zrb_modem_info is 368 bytes");
static_assert(offsetof(zrb_modem_info, unlockRetries) == 176, "unlockRetries at 176");
static_assert(offsetof(zrb_modem_info, umtsRssi) == 328, "radio values from 328");
#else
_Static_assert(sizeof(zrb_interface_entry) == 112, "zrb_interface_entry is 112 bytes");
_Static_assert(sizeof(zrb_ap_entry) == 128, "zrb_ap_entry is 128 bytes");
_Static_assert(sizeof(zrb_usage_counters) == 16, "zrb_usage_counters is 16 bytes");
_Static_assert(sizeof(zrb_network_info) == 445, "zrb_network_info is 445 bytes");
_Static_assert(sizeof(zrb_ethernet_info) == 23, "zrb_ethernet_info is 23 bytes");
_Static_assert(sizeof(zrb_wifi_info) == 157, "zrb_wifi_info is 157 bytes");
_Static_assert(sizeof(zrb_network_status) == 421, "zrb_network_status is 421 bytes");
_Static_assert(sizeof(zrb_modem_info) == 368, "zrb_modem_info is 368 bytes");
#endif

/* ---- errors ---- */
/* The message of a code; never NULL; owned by the library. */
const char* zrb_get_error_message(int code);

/* ---- control ---- */
int zrb_control_start(void);
int zrb_control_stop(void);
/* mode 0: reread the stored configuration (the files below
 * /etc/orvel/OrvelConnectionManager) into force and memory; 1: apply the in-memory
 * (dynamic) one. */
int zrb_control_reload(int mode);
/* Stored configuration back to factory settings; takes effect at the next reload. */
int zrb_control_reset_factory(void);
int zrb_control_reset_interface_factory(const char* iface);
/* "Running" or "Stopped", allocated for the caller (free()); NULL on failure. */
char* zrb_control_get_state(void);

/* ---- inventory ---- */
/* *array is allocated for the caller (free()); *count entries. */
int zrb_interface_get_all_list(int32_t* count, zrb_interface_entry** array);
/* *value is allocated for the caller (free()). Properties: "DeviceType". */
int zrb_network_get_property(const char* iface, const char* name, char** value);

/* ---- records ---- */
int zrb_get_network_info(const char* iface, zrb_network_info* info);
int zrb_get_network_status(const char* iface, zrb_network_status* status);
int zrb_get_ethernet_info(const char* iface, zrb_ethernet_info* info);
int zrb_get_wifi_info(const char* iface, zrb_wifi_info* info);
int zrb_get_modem_info(const char* iface, zrb_modem_info* info);

/* ---- Wi-Fi ---- */
/* *array is allocated for the caller (free()); *count entries. */
int zrb_get_wifi_aplist(const char* iface, int32_t* count, zrb_ap_entry** array);
int zrb_wifi_rescan(const char* iface);

/* ---- data usage ---- */
/* Dates: "YYYY-MM-DD HH:MM" or "YYYY-MM-DD". */
int zrb_datausage_get_iface_total(const char* iface, zrb_usage_counters* c);
int zrb_datausage_get_iface_from(const char* iface, const char* since, zrb_usage_counters* c);
int zrb_datausage_get_iface_period(const char* iface, const char* since, const char* to,
                                   zrb_usage_counters* c);
int zrb_datausage_reset(const char* iface);

/* ---- SIM, firmware, diagnosis ---- */
int zrb_sim_unlock_pin(const char* iface, const char* pin);
int zrb_sim_unlock_puk(const char* iface, const char* puk, const char* pin);
int zrb_fwr_upgrade(const char* iface, const char* path, int force);
/* Fill buffer (len bytes) with the progress; the first 4 bytes are the status word:
 * upgrade 1 finished, 2 failed, else running; diagnosis negative finished. */
int zrb_query_upgrade_info(const char* iface, void* buffer, uint32_t len);
int zrb_query_diagnosis_info(const char* iface, void* buffer, uint32_t len);
int zrb_diagnosis_init(const char* iface);

/* ---- GPS, time ---- */
int zrb_gps_control(const char* iface, int on);
/* 1 enabled, 0 disabled, negative on failure. */
int zrb_gps_get_state(const char* iface);
/* 1 supported, 0 not, negative on failure. */
int zrb_gps_get_capability(const char* iface);
/* method "Disabled", "Chrony", "GPS" or "Cellular"; iface names the modem for the last two. */
int zrb_timesync(const char* method, const char* iface);

/* ---- dynamic configuration ---- */
/* Sets a key of an existing group; an empty value clears it. Keys and values that the
 * stored INI file could not hold as one line (line breaks, "=" or a comment or section
 * mark in a key, text that is not UTF-8) are refused with an invalid-argument code. */
int zrb_dyn_conf_mod(const char* conf, const char* group, const char* key, const char* value);
/* action "add" or "del"; prof_id the profile's number. */
int zrb_dyn_conf_update_profile_list(const char* iface, const char* action, const char* prof_id);
/* Writes the in-memory configuration to the stored files, in place. */
int zrb_dyn_conf_save(void);
/* Prints the in-memory configuration `conf` on standard output, JSON when json is 1;
 * for a configuration it does not know, the code's message on standard error. */
int zrb_dyn_conf_list(const char* conf, int json);

/* ---- property events ---- */
typedef struct zrb_event_context zrb_event_context;
typedef int32_t (*zrb_property_changed_cb)(const char* iface, const char* property,
                                           const char* value);
/* A new context; NULL on failure. Lives until the process ends. */
zrb_event_context* zrb_init_property_changed_event_context(void);
int zrb_subscribe_properties_changed_interface(const char* iface, zrb_event_context* context,
                                               zrb_property_changed_cb callback);
/* Starts delivering the subscribed interfaces' changes on a thread of the library. */
int zrb_start_listen_subscribe_properties_changed_event(zrb_event_context* context);

#ifdef __cplusplus
}
#endif

#endif /* ORVEL_PLATFORM_LIBZRB_ZRB_H_ */
