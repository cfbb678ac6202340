/*
 * Pins the exact text of the state payloads and how the readers take well-formed, odd and broken
 * input. The writers are compared with whole JSON strings, so a change in member order, escaping
 * or null handling fails here. The readers run through tables of payloads, each paired with the
 * answer expected.
 */
#include "tunvex/pkg/tunvex/model/profile.h"

#include <string>

#include <gtest/gtest.h>

namespace orvel::tunvex::model {
namespace {

TEST(DeviceStatePayloadTest, EveryMemberInOrderWithNullForAbsentLists) {
  DeviceProfile p;
  p.group = "g";
  p.device = "d";
  p.token = "t";
  // A value that must not show up: the expected text has "connected", taken from the argument.
  p.status = "whatever";
  EXPECT_EQ(GetDeviceStatePayload(true, p),
            R"({"group":"g","device":"d","token":"t","maxPacketSize":0,"status":"connected","model":"",)"
            R"("services":null,"childDevices":null})");

  p.maxPacketSize = 1024;
  p.model = "a<b>&c";
  p.services = std::vector<Service>{{"ssh", "127.0.0.1:22"}};
  // c1 claims "connected" while the payload is built for a disconnect, which proves that a child's
  // own status is replaced. c1 has no service list and c2 an empty one, so null and [] are both
  // covered.
  p.childDevices = std::vector<ChildDevice>{{"c1", "connected", "m1", true, std::nullopt},
                                            {"c2", "", "", false, std::vector<Service>{}}};
  EXPECT_EQ(GetDeviceStatePayload(false, p),
            R"({"group":"g","device":"d","token":"t","maxPacketSize":1024,"status":"disconnect",)"
            R"("model":"a\u003cb\u003e\u0026c","services":[{"name":"ssh","source":"127.0.0.1:22"}],)"
            R"("childDevices":[{"name":"c1","status":"disconnect","model":"m1","virtual":true,"services":null},)"
            R"({"name":"c2","status":"disconnect","model":"","virtual":false,"services":[]}]})");
}

// Ties writer and reader together: a change of the state word or member name on one side alone
// fails here.
TEST(DeviceStatePayloadTest, ReadBackAsOnlineOnlyWhenConnected) {
  DeviceProfile p;
  p.group = "g";
  EXPECT_TRUE(IsDeviceOnline(GetDeviceStatePayload(true, p)));
  EXPECT_FALSE(IsDeviceOnline(GetDeviceStatePayload(false, p)));
}

// In the case with the number 7, the first member has the wrong type and is passed over, then
// "Status" matches without case and sets the value, so the device is online.
TEST(DeviceStatePayloadTest, HostileOrOddPayloads) {
  struct Case {
    std::string payload;
    bool online;
  } cases[] = {
      {R"({"status":"connected"})", true},
      {R"({"STATUS":"connected"})", true},                          // names match without case
      {R"({"status":"Connected"})", false},                         // the value does not
      {R"({"status":"connected","status":"disconnect"})", false},   // the later one wins
      {R"({"status":"connected","status":null})", true},            // null changes nothing
      {R"({"status":"connected","maxPacketSize":"x"})", true},      // a wrong member is passed over
      {R"({"status":7,"Status":"connected"})", true},
      {R"({"status":"connected")", false},                          // not JSON at all
      {R"(["connected"])", false},
      {"", false},
      {"null", false},
      {"{\"status\":\"connected\",\"model\":\"\xff\xfe\"}", true},  // bad UTF-8 inside a text
      {std::string(20000, '[') + std::string(20000, ']'), false},  // deeper than allowed
  };
  for (const Case& c : cases) {
    // The nested case is 40000 characters long; a failure prints just the first 80.
    EXPECT_EQ(IsDeviceOnline(c.payload), c.online) << c.payload.substr(0, 80);
  }
}

TEST(ClientStatePayloadTest, WrittenInOrderAndOnlineRead) {
  EXPECT_EQ(GetClientStatePayload({.id = "tok", .online = true, .maxPacketSize = 0}),
            R"({"id":"tok","online":true,"maxPacketSize":0})");

  struct Case {
    std::string payload;
    std::optional<bool> online;
  } cases[] = {
      {R"({"id":"tok","online":true,"maxPacketSize":0})", true},
      {R"({"online":false})", false},
      {R"({"id":"tok"})", std::nullopt},
      {R"({"Online":true})", std::nullopt},  // the exact name only
      {R"({"online":1})", true},
      {R"({"online":0.5})", true},
      {R"({"online":0})", false},
      {R"({"online":"1"})", true},
      {R"({"online":"True"})", true},
      {R"({"online":"yes"})", false},
      {R"({"online":null})", false},
      {R"({"online":{}})", false},
      {R"({"online":true,"online":false})", false},
      {"not json", std::nullopt},
      {"[true]", std::nullopt},
  };
  for (const Case& c : cases) {
    // Compares optionals, so an absent member (nullopt) and a false one are not interchangeable.
    EXPECT_EQ(ClientStateOnline(c.payload), c.online) << c.payload;
  }
}

// 1 is the smallest value kept as configured; 0 and below fall back.
TEST(EffectiveMaxPacketSizeTest, ZeroOrLessIsTheDefault) {
  EXPECT_EQ(EffectiveMaxPacketSize(0), 32768);
  EXPECT_EQ(EffectiveMaxPacketSize(-5), 32768);
  EXPECT_EQ(EffectiveMaxPacketSize(1), 1);
}

}  // namespace
}  // namespace orvel::tunvex::model
