/*
 * Feeds hand-written daemon answers through the decoder and checks the resulting records, or the
 * exact error text, and then pins a few entries of the two status tables and the settings body.
 * Most tests start from text with DecodeData, which parses and then hands the document to
 * DecodeDataValue; the cellular list test enters at that second step with a document already
 * parsed. The tests share no state, and each builds its own answer. Error messages are compared
 * whole, so rewording one in the reader breaks the table of cases here.
 */
#include "orvel-vrk-agent/internal/model/edge_model/edge_model.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel::agent::edge_model {
namespace {

using nlohmann::json;

// A cellular list in the daemon's form (its members beyond the record's included).
json CellularAnswer() {
  // Members such as "simSlotCount", "umts" and the outer "count" have no counterpart in the
  // records. They are kept so that each test using this answer also shows that unknown members are
  // skipped at every depth.
  return json::parse(R"js({"data":[{
    "name":"Cellular1","deviceName":"wwan0","macAddress":"","connectionStatus":"connected",
    "networkType":"wan","ipMethod":"dhcp","profile":"Profile-1",
    "ipv4":{"method":"dhcp","address":"10.64.1.2","netmask":"255.255.255.252","gateway":"10.64.1.1",
            "primaryDNS":"8.8.8.8","secondaryDNS":""},
    "ipv6":{"method":"","address":"","netmask":"","gateway":"","primaryDNS":"","secondaryDNS":""},
    "cellular":{"signalStrength":"Good","modemState":"Connected","rat":"5G(NSA)","modemName":"EM9191",
      "modemVersion":"02.08","simSlot":1,"simSlotCount":2,"unlockRetries":3,"apn":"internet",
      "cellId":"0x1A2B","tac":"0x00F1","lac":"","operatorName":"Op","iccid":"8988","imei":"3520","imsi":"",
      "lte":{"arfcn":"","eci":"","enb":"","pci":"","rsrp":"-95","rsrq":"-11","rssi":"N/A","sinr":"12"},
      "nr":{"arfcn":"","nci":"","pci":"","rsrp":"-101","rsrq":"N/A","rssi":"N/A","sinr":"7"},
      "umts":{"rssi":"N/A"}}}],"count":1})js");
}

TEST(EdgeModelTest, DecodesTheDaemonsCellularList) {
  auto r = DecodeDataValue<CellularsInfoResp>(CellularAnswer());
  ASSERT_TRUE(r) << r.error().message();
  // Stops the test on a wrong size, because the lines below read element 0.
  ASSERT_EQ(r->size(), 1u);
  const CellularInfoResp& c = r->at(0);
  EXPECT_EQ(c.DeviceName, "wwan0");
  EXPECT_EQ(c.IPV4.Gateway, "10.64.1.1");
  EXPECT_EQ(c.Cellular.RAT, "5G(NSA)");
  EXPECT_EQ(c.Cellular.SimSlot, 1);
  EXPECT_EQ(c.Cellular.UnlockRetries, 3);
  EXPECT_EQ(c.Cellular.CellularInfoLTE.RSRP, "-95");
  // The text is kept as sent: "N/A" is neither emptied nor turned into a number, so callers must
  // expect it before converting a measurement.
  EXPECT_EQ(c.Cellular.CellularInfoNR.RSRQ, "N/A");
}

// Each row: an answer, and the error its decoding gives ("" when it decodes).
struct Case {
  std::string name;
  // Hides the record type behind one signature, so that rows for different records fit in the same
  // table.
  std::function<Result<bool>(const std::string&)> decode;
  std::string body;
  std::string error;
};

template <class T>
std::function<Result<bool>(const std::string&)> As() {
  // Only success or the error survives; the decoded record is dropped, since the rows compare
  // nothing but messages.
  return [](const std::string& body) -> Result<bool> {
    auto r = DecodeData<T>(body);
    if (!r) return Fail(r.error());
    return true;
  };
}

TEST(EdgeModelTest, WrongMembersFailNamingTheMember) {
  // The good answer is copied before each change, so every altered document differs from it in one
  // member and the error can only come from there.
  json cell = CellularAnswer();
  json slot_text = cell;
  slot_text["data"][0]["cellular"]["simSlot"] = "1";
  json lte_list = cell;
  // An empty array still counts as the wrong type; it is not taken for an object without members.
  lte_list["data"][0]["cellular"]["lte"] = json::array();

  // The expected path starts with the record that holds the member, then runs from "data"
  // downwards without list indexes: a bad slot in element 0 gives
  // CellularInfo.data.cellular.simSlot. When "data" itself has the wrong type, the holder is
  // APIResponse. A wrong kind is named by kind ("a text"), a number that does not fit by its
  // value: 4294967296 is 2^32, 9223372036854775808 is one above the int64_t maximum, and 1e39 fits
  // a double but not a float. 1e400 exceeds even a double, so its message names no member.
  const std::vector<Case> cases = {
      {"good cellular", As<CellularsInfoResp>(), cell.dump(), ""},
      {"slot as text", As<CellularsInfoResp>(), slot_text.dump(),
       "json: cannot read a text into field CellularInfo.data.cellular.simSlot (a 32-bit whole number)"},
      {"block as list", As<CellularsInfoResp>(), lte_list.dump(),
       "json: cannot read an array into field CellularInfo.data.cellular.lte (an object)"},
      {"list as object", As<EthernetsInfoResp>(), R"({"data":{"name":"LAN1"}})",
       "json: cannot read an object into field APIResponse.data (a list of objects)"},
      {"object as list", As<DeviceInfoResp>(), R"({"data":[]})",
       "json: cannot read an array into field APIResponse.data (an object)"},
      {"text as bool", As<HostnameResp>(), R"({"data":{"name":"h","autoSync":"true"}})",
       "json: cannot read a text into field HostnameResp.data.autoSync (a true/false value)"},
      {"int beyond 32 bits", As<MemoryResp>(), R"({"data":{"total":4294967296}})",
       "json: cannot read the number 4294967296 into field MemoryResp.data.total (a 32-bit whole number)"},
      {"fraction as int", As<EthernetsInfoResp>(), R"({"data":[{"ethernet":{"linkSpeed":1.5}}]})",
       "json: cannot read the number 1.5 into field EthernetInfo.data.ethernet.linkSpeed (a 32-bit whole number)"},
      {"float32 overflow", As<CPUResp>(), R"({"data":{"maxFrequency":1e39}})",
       "json: cannot read the number 1e+39 into field CPUResp.data.maxFrequency (a 32-bit number)"},
      {"per-processor text", As<CPUResp>(), R"({"data":{"usage":{"perPercent":[1,"2"]}}})",
       "json: cannot read a text into field CPUUsageResp.data.usage.perPercent (a 32-bit number)"},
      {"coordinate as text", As<GpsInfoResp>(), R"({"data":{"latitude":"24.1"}})",
       "json: cannot read a text into field GpsInfoResp.data.latitude (a number)"},
      {"int64 beyond 64 bits", As<PartitionsResp>(), R"({"data":[{"usage":{"total":9223372036854775808}}]})",
       "json: cannot read the number 9223372036854775808 into field PartitionUsageResp.data.usage.total (a whole "
       "number)"},
      {"metadata value number", As<TaskResp>(), R"({"data":{"metadata":{"log":1}}})",
       "json: cannot read a number into field TaskResp.data.metadata (a text)"},
      {"metadata as list", As<TaskResp>(), R"({"data":{"metadata":[]}})",
       "json: cannot read an array into field TaskResp.data.metadata (a map of texts)"},
      {"disk health as text", As<DisksInfoResp>(), R"({"data":[{"name":"eMMC","health":"ok"}]})",
       "json: cannot read a text into field DiskInfoResp.data.health (an object)"},
      {"route as text", As<RouteInfoResp>(), R"({"data":{"defaultRoute":"LAN1"}})",
       "json: cannot read a text into field RouteInfoResp.data.defaultRoute (an object)"},
      {"envelope a list", As<DeviceInfoResp>(), R"([1])", "json: cannot read an array into an object"},
      {"huge number", As<MemoryResp>(), R"({"data":{"total":1e400}})",
       "json: cannot read the out-of-range number 1e400 into a number"},
      {"not JSON", As<MemoryResp>(), "{\"data\":", "unexpected end of JSON input"},
      {"not UTF-8", As<HostnameResp>(), "{\"data\":{\"name\":\"\xff\"}}",
       "invalid character '\xff' after top-level value"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below, which would otherwise show only the shared line in
    // this loop.
    SCOPED_TRACE(c.name);
    auto r = c.decode(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // A row that decodes against expectation ends the whole test here, before error() is read
      // from a successful result; later rows are then not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(EdgeModelTest, AbsentAndNullLeaveZeroValues) {
  // An unknown member is ignored and an absent one keeps its zero value.
  auto host = DecodeData<HostnameResp>(R"({"data":{"name":"edge-1","color":"blue"}})");
  ASSERT_TRUE(host);
  // The JSON key is "name", although the record's member is Hostname.
  EXPECT_EQ(host->Hostname, "edge-1");
  EXPECT_FALSE(host->AutoSync);

  auto gps = DecodeData<GpsInfoResp>(R"({"data":{"latitude":null,"longitude":24.1,"mode":"auto"}})");
  ASSERT_TRUE(gps);
  EXPECT_FALSE(gps->Latitude.has_value());
  // Comparing the optional with a plain number also fails when it is empty, so no separate
  // has_value() check is needed.
  EXPECT_EQ(gps->Longitude, 24.1);
  auto zero = DecodeData<GpsInfoResp>(R"({"data":{"latitude":0,"longitude":0}})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Latitude, 0.0);  // a value, unlike null

  auto list = DecodeData<CellularsInfoResp>(R"({"data":null})");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // Here the whole answer is null, not just its "data". That gives the zero record, whereas an
  // envelope of another type, such as [1], is an error.
  auto literal = DecodeData<TaskResp>("null");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->State, "");

  auto image =
      DecodeData<ImageInfoResp>(R"({"data":{"imageVersion":"1.4","bootloaderVersion":null,"biosVersion":null}})");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->BootloaderVersion, "");
  auto cpu = DecodeData<CPUResp>(
      R"({"data":{"maxFrequency":null,"currentFrequency":1200.5,"usage":{"perPercent":[1.5,null]}}})");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->MaxFrequency, 0);
  EXPECT_FLOAT_EQ(cpu->CurrentFrequency, 1200.5f);
  // A null element becomes 0 and keeps its place, so later entries do not shift to another index.
  EXPECT_THAT(cpu->Usage.PerPercent, ::testing::ElementsAre(1.5f, 0.0f));

  auto route = DecodeData<RouteInfoResp>(R"({"data":{"defaultRoute":null,"routeList":[]}})");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->DefaultRoute.Name, "");

  // The daemon's error envelope has no "data": the zero record.
  auto task = DecodeData<TaskResp>(R"({"error":{"code":404,"message":"task not found"}})");
  // Decoding succeeds even though the daemon reported an error, so success alone does not show
  // that the task exists; the empty ID does.
  ASSERT_TRUE(task);
  EXPECT_EQ(task->ID, "");
}

TEST(EdgeModelTest, TaskRecordKeepsItsMetadata) {
  auto task = DecodeData<TaskResp>(R"({"data":{"id":"task-6f1c2a4e-8b0d-4c55-9a7e-0d7c3b2f9e11",
      "name":"upload-and-execute","triggeredBy":"System","description":"","state":"failed",
      "createTime":"2026-01-02T03:04:05Z","startTime":"2026-01-02T03:04:06Z","endTime":"2026-01-02T03:04:07Z",
      "expireTime":"2026-01-04T03:04:07Z","metadata":{"log":"out\n","error":"failed to execute x: exit status 1"},
      "taskConfig":{"pendingTTLMinutes":30,"retentionTTLMinutes":2880,"timeoutMinutes":60}},
      "message":"check the task manager for progress"})");
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->State, kTaskStateFailed);
  // The body is a raw string, so the parser receives a backslash and an n and turns them into the
  // real newline expected here.
  EXPECT_EQ(task->Metadata.at("log"), "out\n");
  EXPECT_EQ(task->Metadata.at("error"), "failed to execute x: exit status 1");
  EXPECT_EQ(task->TaskConfig.RetentionTTLMinutes, 2880);
  // Times stay as the daemon's text. The sample agrees with itself: the end time plus 2880
  // minutes, or 48 hours, is this expiry, but the decoder does not calculate it.
  EXPECT_EQ(task->ExpireTime, "2026-01-04T03:04:07Z");
}

TEST(EdgeModelTest, StatusTables) {
  // The size and the edges are pinned together, so adding a state means updating this test: 8 and
  // 9 are present with opposite meanings, 10 and -1 have no entry.
  EXPECT_EQ(ConnectionStateMap.size(), 10u);
  EXPECT_EQ(ConnectionStateMap.at(8), "disconnected");
  EXPECT_EQ(ConnectionStateMap.at(9), "connected");
  EXPECT_FALSE(ConnectionStateMap.contains(10));
  EXPECT_FALSE(ConnectionStateMap.contains(-1));

  EXPECT_EQ(ConnectionStatusMap.size(), 10u);
  EXPECT_EQ(ConnectionStatusMap.find("connected")->second, "connected");
  EXPECT_EQ(ConnectionStatusMap.find("unable to connect")->second, "disconnected");
  // Lookup does not fold case, so a caller holding "Connected" must lower it first.
  EXPECT_FALSE(ConnectionStatusMap.contains("Connected"));
}

TEST(EdgeModelTest, SecuritySettingsBody) {
  // Compares the compact dump in full, so an extra member or a differently spelled key in the
  // request body would fail.
  EXPECT_EQ(ToJson(SecuritySettingsResp{"none"}).dump(), R"({"fileVerificationMode":"none"})");
}

}  // namespace
}  // namespace orvel::agent::edge_model
