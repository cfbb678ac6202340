// The partitions of the real daemon on the simulated device, over its socket: the
// system disk's partitions fixed, the SD card's mountable, usage, and the audit records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/peripheral_fixture.h"

namespace orvel::e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sends partition requests to the daemon as "alice" and checks the answer, the tool command lines
// they caused and the audit records they left. ToolCalls() deletes the call log after reading it,
// so an expectation on it covers just the requests since the previous look, and the order of the
// checks matters. The tests follow the list and the refused changes, then the mount of the SD
// card, then the usage reads and their failures.
constexpr std::string_view kPartitions = "/api/v1/device/partitions";

class PartitionTest : public PeripheralFixture {
 protected:
  // Hides the fixture's Call and fills in the base path; the qualified name is needed because an
  // unqualified Call would look no further than this class.
  std::pair<int, json> Call(std::string method, std::string path = "", std::string body = "") {
    return PeripheralFixture::Call(std::move(method), kPartitions, std::move(path), std::move(body));
  }
};

TEST_F(PartitionTest, TheSystemDisksPartitionsAreFixed) {
  auto [status, body] = Call("GET");
  ASSERT_EQ(status, 200) << body;
  ASSERT_EQ(body["count"], 5);
  std::vector<std::string> names;
  for (const json& p : body["data"]) {
    names.push_back(p["name"]);
    // json({false, true}) is an array of two booleans; json::array() is an empty array, which does
    // not compare equal to null.
    EXPECT_EQ(p["capabilities"]["mountedOptions"], p["name"] == "SDp1" ? json({false, true}) : json::array()) << p;
    EXPECT_EQ(p["usage"]["unit"], "B") << p;
  }
  EXPECT_THAT(names, ElementsAre("eMMCp1", "eMMCp2", "eMMCp3", "eMMCp4", "SDp1"));
  const json& p3 = body["data"][2];
  EXPECT_EQ(p3["mounted"], true);
  EXPECT_EQ(p3["mountpoint"], "/boot_device/p3");
  EXPECT_GT(p3["usage"]["total"], 0);
  // In the list an unmounted partition still carries the unit "B"; its own usage route answers an
  // empty unit instead.
  EXPECT_EQ(body["data"][4]["usage"], json::parse(R"({"total": 0, "free": 0, "used": 0, "percent": 0, "unit": "B"})"));
  // Must come before ToolCalls(), which removes the log that both read.
  EXPECT_THAT(CallsOf("lsblk"), ElementsAre("lsblk -n -o pkname /dev/mmcblk0p2"));
  EXPECT_THAT(ToolCalls(), ElementsAre("partition --json"));

  // Even "true", the present state of eMMCp3, is refused, since its empty option list admits
  // neither value.
  for (const char* mounted : {"false", "true"}) {
    auto [s, refused] = Call("PATCH", "/eMMCp3", fmt::format(R"({{"mounted": {}}})", mounted));
    EXPECT_EQ(s, 400);
    EXPECT_EQ(refused["error"]["message"],
              fmt::format("partition bad request: invalid mounted {} for eMMCp3, valid mount are []", mounted));
  }
  // One read for each refused request: the options come from it, and nothing is set or read again.
  EXPECT_THAT(ToolCalls(), ElementsAre("partition eMMCp3 --json", "partition eMMCp3 --json"));
  EXPECT_THAT(daemon_.NewAudits(), IsEmpty());
}

TEST_F(PartitionTest, MountingTheSdCard) {
  // Unchanged, or nothing asked: no mount, an audit record all the same.
  EXPECT_EQ(Call("PATCH", "/SDp1", R"({"mounted": false})").first, 200);
  EXPECT_EQ(Call("PATCH", "/SDp1", R"({"mounted": null, "usage": {"total": 1}})").first, 200);
  // Each of the two requests reads the partition before and after, which makes four calls.
  EXPECT_THAT(ToolCalls(), ElementsAre("partition SDp1 --json", "partition SDp1 --json", "partition SDp1 --json",
                                       "partition SDp1 --json"));

  auto [status, body] = Call("PATCH", "", R"([{"name": "SDp1", "mounted": true}])");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["count"], 1);
  EXPECT_EQ(body["data"][0]["mounted"], true);
  EXPECT_EQ(body["data"][0]["mountpoint"], "/media/SDp1");
  EXPECT_GT(body["data"][0]["usage"]["total"], 0);
  // The mount runs between the two reads, as the wanted state differs from the one read first.
  EXPECT_THAT(ToolCalls(), ElementsAre("partition SDp1 --json", "partition SDp1 mount", "partition SDp1 --json"));

  auto recs = daemon_.NewAudits();
  ASSERT_EQ(recs.size(), 3u);
  const json uri = "/device/partitions/SDp1";
  for (const json& rec : recs) EXPECT_EQ(rec["message"], R"(Partitions "SDp1" configuration changed.)") << rec;
  // The detail is JSON inside a string, so it is parsed to compare it without regard to key order
  // or spacing.
  EXPECT_EQ(json::parse(recs[0]["detail"].get<std::string>()), json({{"uri", uri}, {"mounted", false}}));
  // An explicit null is kept as null, and the usage sent along with it is left out.
  EXPECT_EQ(json::parse(recs[1]["detail"].get<std::string>()), json({{"uri", uri}, {"mounted", nullptr}}));
  EXPECT_EQ(json::parse(recs[2]["detail"].get<std::string>()), json({{"uri", uri}, {"mounted", true}}));
  EXPECT_EQ(recs[2]["source"], "alice");
}

TEST_F(PartitionTest, Usage) {
  EXPECT_EQ(Call("GET", "/SDp1/usage"),
            std::pair(200, json::parse(R"({"data": {"total": 0, "free": 0, "used": 0, "percent": 0, "unit": ""}})")));
  auto [status, body] = Call("GET", "/eMMCp4/usage");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["data"]["unit"], "B");
  EXPECT_GT(body["data"]["total"], 0);

  // A malformed name is a bad request, while a well-formed but unknown one is not found.
  EXPECT_EQ(Call("GET", "/-x/usage").first, 400);
  EXPECT_EQ(Call("GET", "/eMMCp9/usage"), std::pair(404, Refusal(404, R"(Partitions "eMMCp9" not found)")));
  EXPECT_EQ(Call("GET", "/eMMCp9"), std::pair(404, Refusal(404, R"(Partitions "eMMCp9" not found)")));

  // A mount point that vanished fails its own reads and the whole list.
  std::filesystem::remove(dev_.Path("/boot_device/p4"));
  auto [s, list] = Call("GET");
  EXPECT_EQ(s, 500);
  EXPECT_EQ(list["error"]["message"], "failed to get usage for eMMCp4: no such file or directory");
  EXPECT_EQ(Call("GET", "/eMMCp4/usage").second["error"]["message"],
            "failed to get interface eMMCp4: failed to get usage for eMMCp4: no such file or directory");
  // The failure stays with eMMCp4: another partition can still be read by name.
  EXPECT_EQ(Call("GET", "/eMMCp3").first, 200);
}

}  // namespace
}  // namespace orvel::e2e
