/*
 * Pins the exact text of the topic names and the way the two parsers take them apart again. Names
 * are built from one fixed profile and compared with literals, then fed with handmade odd topics
 * to the device-side and the client-side parser. Both parsers go by the position of a level, not
 * by the names in the first levels, so a change to the builders' layout must be matched in both.
 */
#include "tunvex/pkg/tunvex/model/topic.h"

#include <string>

#include <gtest/gtest.h>

namespace orvel::tunvex::model {
namespace {

const CommonProfile kProfile{.group = "grp", .device = "dev", .token = "tok", .maxPacketSize = 0};

TEST(TopicTest, NamesOfEveryTopic) {
  EXPECT_EQ(NStateTopic(kProfile), "vxtV1.0/grp/NTUNNEL/dev/tok/NSTATE");
  EXPECT_EQ(CStateTopic(kProfile), "vxtV1.0/grp/NTUNNEL/dev/tok/CSTATE");
  EXPECT_EQ(C2DTopic(kProfile, "+"), "vxtV1.0/grp/NTUNNEL/dev/tok/+/C2D");
  EXPECT_EQ(D2CTopic(kProfile, "12"), "vxtV1.0/grp/NTUNNEL/dev/tok/12/D2C");
  EXPECT_EQ(CExitTopic(kProfile, "+"), "vxtV1.0/grp/NTUNNEL/dev/tok/+/CEXIT");
  EXPECT_EQ(NExitTopic(kProfile, "999999999"), "vxtV1.0/grp/NTUNNEL/dev/tok/999999999/NEXIT");
  // An empty value keeps its slashes, so the number of levels stays the same whatever the profile
  // lacks.
  EXPECT_EQ(NStateTopic(CommonProfile{}), "vxtV1.0//NTUNNEL///NSTATE");
}

// A client state has six levels and yields the fifth as token; data and exit have seven and yield
// the sixth as session. In "a/b/c/d/e/CSTATE" the token is "e".
TEST(TopicTest, DeviceSideDispatch) {
  using Kind = DeviceSideTopic::Kind;
  struct Case {
    std::string topic;
    Kind kind;
    std::string token, session;
  } cases[] = {
      {CStateTopic(kProfile), Kind::kClientState, "tok", ""},
      {C2DTopic(kProfile, "7"), Kind::kData, "", "7"},
      {CExitTopic(kProfile, "7"), Kind::kExit, "", "7"},
      {"a/b/c/d/e/CSTATE", Kind::kClientState, "e", ""},
      {"a/b/c/d//CSTATE", Kind::kClientState, "", ""},
      {"a/b/c/d/e/f/CSTATE", Kind::kIgnored, "", ""},    // seven levels
      {"a/b/c/d/e/f/C2D/x", Kind::kIgnored, "", ""},     // eight levels
      {"a/b/c/d/e/C2D", Kind::kIgnored, "", ""},         // six levels
      {"a/b/c/d/e/f/c2d", Kind::kIgnored, "", ""},       // case counts
      {D2CTopic(kProfile, "7"), Kind::kIgnored, "", ""}, // the device's own direction
      {NStateTopic(kProfile), Kind::kIgnored, "", ""},
      {"", Kind::kIgnored, "", ""},
      {"//////", Kind::kIgnored, "", ""},
      {std::string(70000, '/'), Kind::kIgnored, "", ""},
      {std::string(70000, 'x') + "/b/c/d/e/f/C2D", Kind::kData, "", "f"},
  };
  for (const Case& c : cases) {
    const auto got = ParseDeviceSideTopic(c.topic);
    // Cut short because two of the topics are 70000 characters or longer.
    EXPECT_EQ(got.kind, c.kind) << c.topic.substr(0, 60);
    EXPECT_EQ(got.token, c.token) << c.topic.substr(0, 60);
    EXPECT_EQ(got.session, c.session) << c.topic.substr(0, 60);
  }
}

// Looser than the device side: with seven levels or more, a seventh level other than NEXIT counts
// as data.
TEST(TopicTest, ClientSideDispatch) {
  using Kind = ClientSideTopic::Kind;
  struct Case {
    std::string topic;
    Kind kind;
    std::string session;
  } cases[] = {
      {D2CTopic(kProfile, "3"), Kind::kData, "3"},
      {NExitTopic(kProfile, "3"), Kind::kExit, "3"},
      {"a/b/c/d/e/f/anything", Kind::kData, "f"},
      {"a/b/c/d/e/f/NEXIT/more", Kind::kExit, "f"},      // more levels still count
      {"a/b/c/d/e/NEXIT", Kind::kIgnored, ""},
      {NStateTopic(kProfile), Kind::kIgnored, ""},
      {"", Kind::kIgnored, ""},
  };
  for (const Case& c : cases) {
    const auto got = ParseClientSideTopic(c.topic);
    EXPECT_EQ(got.kind, c.kind) << c.topic;
    EXPECT_EQ(got.session, c.session) << c.topic;
  }
}

// With token "a/b" the data topic grows from seven levels to eight and the client state from six
// to seven, so neither fits its form.
TEST(TopicTest, ASlashInsideAValueShiftsTheLevels) {
  const CommonProfile odd{.group = "g", .device = "d", .token = "a/b", .maxPacketSize = 0};
  EXPECT_EQ(ParseDeviceSideTopic(C2DTopic(odd, "1")).kind, DeviceSideTopic::Kind::kIgnored);
  EXPECT_EQ(ParseDeviceSideTopic(CStateTopic(odd)).kind, DeviceSideTopic::Kind::kIgnored);
}

}  // namespace
}  // namespace orvel::tunvex::model
