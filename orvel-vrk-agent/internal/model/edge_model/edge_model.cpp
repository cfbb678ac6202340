/*
 * Reads the daemon's JSON answers into the model's records. A ReadAPIResponse overload unwraps
 * {"data": ...} through Envelope and hands the content to Read for one record or to List for an
 * array; a Read names its members on a Members object, which calls Read again for nested records.
 * A Place goes down with the value, so an error can name the record and path where reading failed.
 * Null stands for a zero value in records and lists, while a value of the wrong kind fails the
 * whole answer. The tables at the top reduce detailed connection states to two words.
 */
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"

#include <cfloat>
#include <cmath>
#include <functional>

#include <fmt/format.h>

namespace orvel::agent::edge_model {

// Only state 9 counts as connected. Other numbers than 0 to 9 have no entry, so a lookup must be
// ready to find nothing.
const std::map<int32_t, std::string_view> ConnectionStateMap = {
    {0, "disconnected"}, {1, "disconnected"}, {2, "disconnected"}, {3, "disconnected"}, {4, "disconnected"},
    {5, "disconnected"}, {6, "disconnected"}, {7, "disconnected"}, {8, "disconnected"}, {9, "connected"},
};

// The transparent comparator std::less<> lets find take a string_view without building a string.
// Keys match exactly, including case, and a status not listed here has no entry.
const std::map<std::string, std::string_view, std::less<>> ConnectionStatusMap = {
    {"initializing", "disconnected"},
    {"device unavailable", "disconnected"},
    {"device ready", "disconnected"},
    {"disabling", "disconnected"},
    {"disabled", "disconnected"},
    {"connecting", "disconnected"},
    {"configuration error", "disconnected"},
    {"unable to connect", "disconnected"},
    {"reconnecting", "disconnected"},
    {"connected", "connected"},
};

// The inner pair starts with a text, so the nested braces make an object and not an array. The key
// must stay the same as the one the SecuritySettingsResp reader uses, or a written setting could
// not be read back.
nlohmann::ordered_json ToJson(const SecuritySettingsResp& s) {
  return {{"fileVerificationMode", s.FileVerificationMode}};
}

namespace {

using nlohmann::json;

// Where a value sits in the answer, for the error texts: the record that holds it and
// the member path from the envelope ("CellularInfoResp", "data.cellular").
struct Place {
  // A view, so the name must outlive the Place; the callers here pass string literals. The path is
  // an owned string because it is put together anew for each member.
  std::string_view record;
  std::string path;

  std::string Field() const { return fmt::format("{}.{}", record, path); }
};

// For a value of the wrong kind, named by its JSON type. A number of the right kind but out of
// range is reported by its own text instead, as ReadFloat32 does.
Error TypeError(const json& v, const Place& at, ValueKind want) {
  return FieldReadError(JsonTypeName(v), at.Field(), want);
}

// One reader per record; a list of records is read by List.
Status Read(const json& v, const Place& at, DeviceInfoResp& out);
Status Read(const json& v, const Place& at, HostnameResp& out);
Status Read(const json& v, const Place& at, ImageInfoResp& out);
Status Read(const json& v, const Place& at, CPUUsageResp& out);
Status Read(const json& v, const Place& at, CPUResp& out);
Status Read(const json& v, const Place& at, MemoryUsageResp& out);
Status Read(const json& v, const Place& at, MemoryResp& out);
Status Read(const json& v, const Place& at, GpsInfoResp& out);
Status Read(const json& v, const Place& at, Health& out);
Status Read(const json& v, const Place& at, DiskInfoResp& out);
Status Read(const json& v, const Place& at, PartitionUsageResp& out);
Status Read(const json& v, const Place& at, PartitionResp& out);
Status Read(const json& v, const Place& at, EthernetIP& out);
Status Read(const json& v, const Place& at, EthernetInfo& out);
Status Read(const json& v, const Place& at, EthernetInfoResp& out);
Status Read(const json& v, const Place& at, WiFiInfo& out);
Status Read(const json& v, const Place& at, WifiInfoResp& out);
Status Read(const json& v, const Place& at, CellularInfoLTE& out);
Status Read(const json& v, const Place& at, CellularInfoNR& out);
Status Read(const json& v, const Place& at, CellularInfo& out);
Status Read(const json& v, const Place& at, CellularInfoResp& out);
Status Read(const json& v, const Place& at, RouteList& out);
Status Read(const json& v, const Place& at, RouteInfoResp& out);
Status Read(const json& v, const Place& at, TaskConfig& out);
Status Read(const json& v, const Place& at, TaskResp& out);
Status Read(const json& v, const Place& at, SecuritySettingsResp& out);

Status ReadFloat32(const json& v, const Place& at, float& out) {
  // A float32 holds what JSON calls a number only within its range; beyond it the
  // value would become infinite.
  if (!v.is_number()) return Fail(TypeError(v, at, ValueKind::kNumber32));
  // Compared as a double before the cast, because converting a double beyond float's range is
  // undefined. 1e39, for one, is an ordinary double but exceeds FLT_MAX, about 3.4e38, and is
  // refused. A number within range is merely rounded to the nearest float.
  if (std::fabs(v.get<double>()) > FLT_MAX) {
    return Fail(FieldReadError(JsonNumberText(v.dump()), at.Field(), ValueKind::kNumber32));
  }
  out = static_cast<float>(v.get<double>());
  return {};
}

// The members of one record, read into its fields: the JsonRecord's own kinds
// (text, bool, int, int64) and those of the daemon's answers (float32, optional
// float64, lists of float32, text maps, nested records).
class Members {
 public:
  Members(const json& v, std::string_view type, const std::string& path)
      : r_(v, fmt::format("{}.{}", type, path)), type_(type), path_(path) {}

  // Takes the field types that have no overload below; for those that do, the non-template
  // overload wins. A new kind of field that JsonRecord cannot read therefore needs its own
  // overload. Field returns the object for chaining and no status, so a failure surfaces at
  // Finish.
  template <class T>
  Members& Field(std::string_view name, T& out) {
    r_.Field(name, out);
    return *this;
  }
  Members& Field(std::string_view name, float& out) {
    // The callback holds `name` and `out` by reference and is thus usable only during this call.
    r_.Field(name, [&](const json& m) { return ReadFloat32(m, At(name), out); });
    return *this;
  }
  Members& Field(std::string_view name, std::optional<double>& out) {
    r_.Field(name, [&](const json& m) -> Status {
      // Integers pass as well as fractions. `out` is assigned only from a number, so an optional
      // that was empty stays empty unless a value was really given, and 0 remains distinct from
      // absent.
      if (!m.is_number()) return Fail(TypeError(m, At(name), ValueKind::kNumber));
      out = m.get<double>();
      return {};
    });
    return *this;
  }
  Members& Field(std::string_view name, std::vector<float>& out) {
    r_.Field(name, [&](const json& m) -> Status {
      if (!m.is_array()) return Fail(TypeError(m, At(name), ValueKind::kNumberList));
      // Built aside and moved into `out` at the end, so a bad element leaves the previous list
      // whole. The elements start at 0.
      std::vector<float> items(m.size());
      for (size_t i = 0; i < m.size(); ++i) {
        // A null keeps its position as 0, so later elements do not shift: [1.5, null, 2] becomes
        // {1.5, 0, 2}.
        if (m[i].is_null()) continue;
        if (auto st = ReadFloat32(m[i], At(name), items[i]); !st) return st;
      }
      out = std::move(items);
      return {};
    });
    return *this;
  }
  Members& Field(std::string_view name, std::map<std::string, std::string>& out) {
    r_.Field(name, [&](const json& m) -> Status {
      if (!m.is_object()) return Fail(TypeError(m, At(name), ValueKind::kTextMap));
      std::map<std::string, std::string> items;
      for (auto it = m.begin(); it != m.end(); ++it) {
        if (it->is_null()) {
          // Indexing alone creates the key with an empty text, so a null value is kept as an entry
          // and not dropped.
          items[it.key()];
        } else if (it->is_string()) {
          items[it.key()] = it->get<std::string>();
        } else {
          // One value of another kind fails the whole map: {"a": "1", "b": 2} leaves `out` as it
          // was, without even "a".
          return Fail(TypeError(*it, At(name), ValueKind::kText));
        }
      }
      out = std::move(items);
      return {};
    });
    return *this;
  }
  template <class Rec>
  Members& Record(std::string_view name, Rec& out) {
    // The type of `out` selects the Read overload, and At(name) lengthens the path by one step, so
    // nesting can go to any depth that the records have.
    r_.Field(name, [&](const json& m) { return Read(m, At(name), out); });
    return *this;
  }

  // The one way to learn that a member failed; Object returns it after the last Field call.
  [[nodiscard]] Status Finish() const { return r_.Finish(); }

 private:
  // With type "CellularInfoResp", path "data" and name "cellular", the place reads
  // "CellularInfoResp.data.cellular".
  Place At(std::string_view name) const { return {type_, fmt::format("{}.{}", path_, name)}; }

  JsonRecord r_;
  std::string_view type_;
  // A reference, not a copy: the string must outlive this object. Object meets this by using its
  // own Members up while the Place it was given is alive.
  const std::string& path_;
};

// The record `type` at `at`: null leaves the zero value, an object has its members
// read by `fill`, anything else fails.
Status Object(const json& v, const Place& at, std::string_view type, const std::function<void(Members&)>& fill) {
  // `out` is not touched here, so it holds the zero value only if the caller passed a fresh
  // record.
  if (v.is_null()) return {};
  // Reported at `at`, which names the record holding this one, since the fault lies in that
  // record's member.
  if (!v.is_object()) return Fail(TypeError(v, at, ValueKind::kObject));
  // From here on errors name `type` itself: a bad rsrp under lte reads
  // "CellularInfoLTE.data.cellular.lte.rsrp".
  Members m(v, type, at.path);
  // Members are stored straight into the record as they are read, so when Finish reports a failure
  // the record may already be partly filled.
  fill(m);
  return m.Finish();
}

// A list of records: null leaves it empty; a null element is a zero record.
template <class Rec>
Status List(const json& v, const Place& at, std::vector<Rec>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(TypeError(v, at, ValueKind::kObjectList));
  // Unlike a single record, a list is built aside, so a failure in any element leaves `out`
  // unchanged.
  std::vector<Rec> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // The elements share the list's own place, so an error tells the member but not the index of
    // the element.
    if (auto st = Read(v[i], at, items[i]); !st) return st;
  }
  out = std::move(items);
  return {};
}

Status Read(const json& v, const Place& at, DeviceInfoResp& out) {
  return Object(v, at, "DeviceInfoResp", [&](Members& m) {
    m.Field("serialNumber", out.SerialNumber)
        .Field("productSeries", out.ProductSeries)
        .Field("modelName", out.ModelName)
        .Field("secureBoot", out.SecureBoot);
  });
}

Status Read(const json& v, const Place& at, HostnameResp& out) {
  // The daemon's "name" is the host name, hence the differing field.
  return Object(v, at, "HostnameResp",
                [&](Members& m) { m.Field("name", out.Hostname).Field("autoSync", out.AutoSync); });
}

Status Read(const json& v, const Place& at, ImageInfoResp& out) {
  return Object(v, at, "ImageInfoResp", [&](Members& m) {
    m.Field("imageVersion", out.ImageVersion)
        .Field("optionCode", out.OptionCode)
        .Field("krtVersion", out.KRTVersion)
        .Field("buildDate", out.BuildDate)
        .Field("bootloaderVersion", out.BootloaderVersion);
  });
}

Status Read(const json& v, const Place& at, CPUUsageResp& out) {
  return Object(v, at, "CPUUsageResp",
                [&](Members& m) { m.Field("percent", out.Percent).Field("perPercent", out.PerPercent); });
}

Status Read(const json& v, const Place& at, CPUResp& out) {
  return Object(v, at, "CPUResp", [&](Members& m) {
    m.Field("maxFrequency", out.MaxFrequency)
        .Field("currentFrequency", out.CurrentFrequency)
        .Field("numbersOfProcessors", out.NumbersOfProcessors)
        .Field("modelName", out.ModelName)
        .Record("usage", out.Usage);
  });
}

Status Read(const json& v, const Place& at, MemoryUsageResp& out) {
  return Object(v, at, "MemoryUsageResp", [&](Members& m) { m.Field("percent", out.Percent); });
}

Status Read(const json& v, const Place& at, MemoryResp& out) {
  return Object(v, at, "MemoryResp", [&](Members& m) {
    // The amounts are taken as given with their unit beside them; nothing is converted here, so a
    // reader of the record must look at Unit.
    m.Field("total", out.Total)
        .Field("used", out.Used)
        .Field("available", out.Available)
        .Field("unused", out.Unused)
        .Field("buffers", out.Buffers)
        .Field("cached", out.Cached)
        .Field("free", out.Free)
        .Field("unit", out.Unit)
        .Record("usage", out.Usage);
  });
}

Status Read(const json& v, const Place& at, GpsInfoResp& out) {
  return Object(v, at, "GpsInfoResp",
                [&](Members& m) { m.Field("latitude", out.Latitude).Field("longitude", out.Longitude); });
}

Status Read(const json& v, const Place& at, Health& out) {
  return Object(v, at, "Health", [&](Members& m) {
    m.Field("supported", out.Supported).Field("status", out.Status).Field("lifetimeUsed", out.LifetimeUsed);
  });
}

Status Read(const json& v, const Place& at, DiskInfoResp& out) {
  return Object(v, at, "DiskInfoResp", [&](Members& m) {
    m.Field("name", out.Name).Field("systemDisk", out.SystemDisk).Record("health", out.Health);
  });
}

Status Read(const json& v, const Place& at, PartitionUsageResp& out) {
  return Object(v, at, "PartitionUsageResp",
                [&](Members& m) { m.Field("total", out.Total).Field("used", out.Used).Field("free", out.Free); });
}

Status Read(const json& v, const Place& at, PartitionResp& out) {
  return Object(v, at, "PartitionResp", [&](Members& m) { m.Field("name", out.Name).Record("usage", out.Usage); });
}

Status Read(const json& v, const Place& at, EthernetIP& out) {
  return Object(v, at, "EthernetIP", [&](Members& m) {
    m.Field("method", out.Method)
        .Field("address", out.Address)
        .Field("netmask", out.Netmask)
        .Field("gateway", out.Gateway)
        .Field("primaryDNS", out.PrimaryDNS)
        .Field("secondaryDNS", out.SecondaryDNS);
  });
}

// The members that the three interface records share.
template <class Rec>
void InterfaceMembers(Members& m, Rec& out) {
  // Works on any record that has all these fields, without a common base class; a member added
  // here must exist in all three records or the code does not compile. The members join the
  // caller's Members, so errors carry the calling record's name, as in "WifiInfoResp.data.ipv4".
  m.Field("name", out.Name)
      .Field("deviceName", out.DeviceName)
      .Field("macAddress", out.MACAddress)
      .Field("connectionStatus", out.ConnectionStatus)
      .Field("networkType", out.NetworkType)
      .Field("ipMethod", out.IPMethod)
      .Field("profile", out.Profile)
      .Record("ipv4", out.IPV4)
      .Record("ipv6", out.IPV6);
}

Status Read(const json& v, const Place& at, EthernetInfo& out) {
  return Object(v, at, "EthernetInfo", [&](Members& m) {
    m.Field("linkSpeed", out.LinkSpeed)
        .Field("linkDetected", out.LinkDetected)
        .Field("linkAutoneg", out.LinkAutoneg)
        .Field("duplex", out.Duplex);
  });
}

Status Read(const json& v, const Place& at, EthernetInfoResp& out) {
  return Object(v, at, "EthernetInfoResp", [&](Members& m) {
    InterfaceMembers(m, out);
    m.Record("ethernet", out.Ethernet);
  });
}

Status Read(const json& v, const Place& at, WiFiInfo& out) {
  return Object(v, at, "WiFiInfo", [&](Members& m) {
    m.Field("ssid", out.SSID)
        .Field("bssid", out.BSSID)
        .Field("encryption", out.Encryption)
        .Field("operationMode", out.OperationMode)
        .Field("signal", out.Signal)
        .Field("frequencyBand", out.FrequencyBand)
        .Field("channel", out.Channel);
  });
}

Status Read(const json& v, const Place& at, WifiInfoResp& out) {
  return Object(v, at, "WifiInfoResp", [&](Members& m) {
    InterfaceMembers(m, out);
    m.Record("wifi", out.WiFi);
  });
}

Status Read(const json& v, const Place& at, CellularInfoLTE& out) {
  // Readings are stored as the daemon words them, "N/A" included; turning them into numbers is
  // left to the code that reports them.
  return Object(v, at, "CellularInfoLTE", [&](Members& m) {
    m.Field("arfcn", out.ARFCN)
        .Field("eci", out.ECI)
        .Field("enb", out.ENB)
        .Field("pci", out.PCI)
        .Field("rsrp", out.RSRP)
        .Field("rsrq", out.RSRQ)
        .Field("rssi", out.RSSI)
        .Field("sinr", out.SINR);
  });
}

Status Read(const json& v, const Place& at, CellularInfoNR& out) {
  // Close to the LTE record but not the same: the cell identity is "nci" in place of "eci", and
  // there is no "enb".
  return Object(v, at, "CellularInfoNR", [&](Members& m) {
    m.Field("arfcn", out.ARFCN)
        .Field("nci", out.NCI)
        .Field("pci", out.PCI)
        .Field("rsrp", out.RSRP)
        .Field("rsrq", out.RSRQ)
        .Field("rssi", out.RSSI)
        .Field("sinr", out.SINR);
  });
}

Status Read(const json& v, const Place& at, CellularInfo& out) {
  return Object(v, at, "CellularInfo", [&](Members& m) {
    // Both "lte" and "nr" are read whatever "rat" says, so choosing the half that applies is up to
    // the user of the record.
    m.Field("signalStrength", out.SignalStrength)
        .Field("modemState", out.ModemState)
        .Field("rat", out.RAT)
        .Field("modemName", out.ModemName)
        .Field("modemVersion", out.ModemVersion)
        .Record("lte", out.CellularInfoLTE)
        .Record("nr", out.CellularInfoNR)
        .Field("apn", out.APN)
        .Field("cellId", out.CellID)
        .Field("tac", out.TAC)
        .Field("lac", out.LAC)
        .Field("simSlot", out.SimSlot)
        .Field("operatorName", out.OperatorName)
        .Field("iccid", out.ICCID)
        .Field("imei", out.IMEI)
        .Field("imsi", out.IMSI)
        .Field("unlockRetries", out.UnlockRetries);
  });
}

Status Read(const json& v, const Place& at, CellularInfoResp& out) {
  return Object(v, at, "CellularInfoResp", [&](Members& m) {
    InterfaceMembers(m, out);
    m.Record("cellular", out.Cellular);
  });
}

Status Read(const json& v, const Place& at, RouteList& out) {
  return Object(v, at, "RouteList", [&](Members& m) { m.Field("name", out.Name).Field("deviceType", out.DeviceType); });
}

Status Read(const json& v, const Place& at, RouteInfoResp& out) {
  // The default route is read as one object; an array here is an error, despite the name
  // RouteList.
  return Object(v, at, "RouteInfoResp", [&](Members& m) { m.Record("defaultRoute", out.DefaultRoute); });
}

Status Read(const json& v, const Place& at, TaskConfig& out) {
  return Object(v, at, "TaskConfig", [&](Members& m) {
    // Kept in minutes, as the member names say; code that needs another unit has to convert.
    m.Field("pendingTTLMinutes", out.PendingTTLMinutes)
        .Field("retentionTTLMinutes", out.RetentionTTLMinutes)
        .Field("timeoutMinutes", out.TimeoutMinutes);
  });
}

Status Read(const json& v, const Place& at, TaskResp& out) {
  return Object(v, at, "TaskResp", [&](Members& m) {
    // The four times are stored as received; nothing here checks their form or their order.
    m.Field("id", out.ID)
        .Field("name", out.Name)
        .Field("triggeredBy", out.TriggeredBy)
        .Field("description", out.Description)
        .Field("state", out.State)
        .Field("createTime", out.CreateTime)
        .Field("startTime", out.StartTime)
        .Field("endTime", out.EndTime)
        .Field("expireTime", out.ExpireTime)
        .Field("metadata", out.Metadata)
        .Record("taskConfig", out.TaskConfig);
  });
}

Status Read(const json& v, const Place& at, SecuritySettingsResp& out) {
  return Object(v, at, "SecuritySettingsResp",
                [&](Members& m) { m.Field("fileVerificationMode", out.FileVerificationMode); });
}

// The envelope {"data": ...}: null or an object without "data" is the zero record.
template <class T, class ReadData>
Status Envelope(const json& doc, T& out, ReadData read) {
  // Success does not prove that the answer held data: null, {} and {"error": ...} all succeed and
  // leave `out` untouched. A caller that must tell these apart needs another sign, such as the
  // response status.
  if (doc.is_null()) return {};
  // No member path exists at this level, so the error names just the kind found and the kind
  // wanted.
  if (!doc.is_object()) return Fail(ValueReadError(JsonTypeName(doc), ValueKind::kObject));
  const json* data = FindMember(doc, "data");
  if (data == nullptr) return {};
  // This place is used when the data itself is of the wrong kind: {"data": 5} fails at
  // "APIResponse.data". Errors deeper down take the name of the record they occur in.
  return read(*data, Place{"APIResponse", "data"}, out);
}

template <class T>
Status RecordEnvelope(const json& doc, T& out) {
  // Read is a set of overloads and cannot be passed as a template argument by name; the lambda
  // fixes the one for T.
  return Envelope(doc, out, [](const json& v, const Place& at, T& o) { return Read(v, at, o); });
}

template <class Rec>
Status ListEnvelope(const json& doc, std::vector<Rec>& out) {
  // The parameter type std::vector<Rec>& likewise settles which instance of List is meant.
  return Envelope(doc, out, [](const json& v, const Place& at, std::vector<Rec>& o) { return List(v, at, o); });
}

}  // namespace

// The type of `out` picks the overload, and with it whether "data" must be an object or an array.
// A new kind of answer needs a Read for its record and an overload here. After a failure a record
// may be partly filled, so its contents should not be used.
Status ReadAPIResponse(const json& envelope, DeviceInfoResp& out) { return RecordEnvelope(envelope, out); }
Status ReadAPIResponse(const json& envelope, HostnameResp& out) { return RecordEnvelope(envelope, out); }
Status ReadAPIResponse(const json& envelope, ImageInfoResp& out) { return RecordEnvelope(envelope, out); }
Status ReadAPIResponse(const json& envelope, CPUResp& out) { return RecordEnvelope(envelope, out); }
Status ReadAPIResponse(const json& envelope, MemoryResp& out) { return RecordEnvelope(envelope, out); }
Status ReadAPIResponse(const json& envelope, GpsInfoResp& out) { return RecordEnvelope(envelope, out); }
// The plural answers are vectors and go through ListEnvelope. {"data": []} is a success with an
// empty list, so a caller must check for elements before it takes the first.
Status ReadAPIResponse(const json& envelope, DisksInfoResp& out) { return ListEnvelope(envelope, out); }
Status ReadAPIResponse(const json& envelope, PartitionsResp& out) { return ListEnvelope(envelope, out); }
Status ReadAPIResponse(const json& envelope, EthernetsInfoResp& out) { return ListEnvelope(envelope, out); }
Status ReadAPIResponse(const json& envelope, WifisInfoResp& out) { return ListEnvelope(envelope, out); }
Status ReadAPIResponse(const json& envelope, CellularsInfoResp& out) { return ListEnvelope(envelope, out); }
Status ReadAPIResponse(const json& envelope, RouteInfoResp& out) { return RecordEnvelope(envelope, out); }
Status ReadAPIResponse(const json& envelope, TaskResp& out) { return RecordEnvelope(envelope, out); }
Status ReadAPIResponse(const json& envelope, SecuritySettingsResp& out) { return RecordEnvelope(envelope, out); }

}  // namespace orvel::agent::edge_model
