/*
 * Checks the sequence counter, the topic texts, the payload builders and the historical marking
 * through their public functions, without a broker or a connection. Presence of optional fields is
 * tested apart from their values, since a field set to 0 or false differs from one never set. The
 * marking test decodes the serialised bytes again, so it covers what would be published.
 */
#include <string>

#include <gtest/gtest.h>

#include "remote-agent-sdk/internal/agent/proto/message.h"
#include "remote-agent-sdk/internal/agent/proto/payload.h"
#include "remote-agent-sdk/internal/agent/proto/topic.h"

namespace orvel::sdk::proto {
namespace {

TEST(Sequence, WrapsAfter255AndResetsOnBirth) {
  Sequence seq;
  EXPECT_EQ(seq.Next(true), 0u);  // a first birth
  // Leaves the counter at 255, so that the next call is the one that wraps.
  for (std::uint64_t want = 1; want <= 255; ++want) ASSERT_EQ(seq.Next(false), want);
  EXPECT_EQ(seq.Next(false), 0u);  // after 255
  EXPECT_EQ(seq.Next(false), 1u);

  Sequence at17;
  // Seventeen steps from the initial 0 reach 17, so the 0 expected next can only come from the
  // reset, not from the wrap.
  for (int i = 0; i < 17; ++i) at17.Next(false);
  EXPECT_EQ(at17.Next(true), 0u);  // a birth at counter 17 sends 0
  EXPECT_EQ(at17.Next(false), 1u);  // and the next message 1

  Sequence fresh;
  EXPECT_EQ(fresh.Next(false), 1u);  // a data message before any birth
}

TEST(Topics, NodeAndHostTopics) {
  EXPECT_EQ(NdataTopic("VRK_0.1", "dev-1"), "spBv1.0/VRK_0.1/NDATA/dev-1");
  // One empty id replaces both: the valid "dev-1" is dropped as well.
  EXPECT_EQ(NdataTopic("", "dev-1"), "spBv1.0/myGroup/NDATA/myNode");
  EXPECT_EQ(NdataTopic("VRK_0.1", ""), "spBv1.0/myGroup/NDATA/myNode");
  EXPECT_EQ(NbirthTopic("VRK_0.1", "dev-1"), "spBv1.0/VRK_0.1/NBIRTH/dev-1");
  EXPECT_EQ(NdeathTopic("VRK_0.1", "dev-1"), "spBv1.0/VRK_0.1/NDEATH/dev-1");
  EXPECT_EQ(NcmdTopic("VRK_0.1", "dev-1"), "spBv1.0/VRK_0.1/NCMD/dev-1");
  EXPECT_EQ(StateTopic("VRKHostApplication"), "spBv1.0/STATE/VRKHostApplication");
}

TEST(Payloads, NewMetricAndPayloadFields) {
  // Reading the clock before and after the calls brackets the timestamps that 0 turns into, so no
  // exact time is needed.
  std::uint64_t before = CurrentTimestamp();
  auto m = NewMetric("x", 11, false, true, false, 0);
  auto p = Payload(std::nullopt, 0);
  std::uint64_t after = CurrentTimestamp();
  EXPECT_EQ(m.name(), "x");
  EXPECT_EQ(m.datatype(), 11u);
  // The flags are present even when false.
  ASSERT_TRUE(m.has_is_historical() && m.has_is_transient() && m.has_is_null());
  EXPECT_FALSE(m.is_historical());
  EXPECT_TRUE(m.is_transient());
  EXPECT_FALSE(m.is_null());
  // NewMetric leaves the value unset even though is_null is false; setting one is left to the
  // caller.
  EXPECT_EQ(m.value_case(), sparkplugb::Payload_Metric::VALUE_NOT_SET);
  EXPECT_GE(m.timestamp(), before);
  EXPECT_LE(m.timestamp(), after);
  EXPECT_EQ(NewMetric("x", 1, false, false, false, 42).timestamp(), 42u);

  EXPECT_FALSE(p.has_seq());
  EXPECT_EQ(p.metrics_size(), 0);
  EXPECT_GE(p.timestamp(), before);
  EXPECT_LE(p.timestamp(), after);
  auto numbered = Payload(std::uint64_t{0}, 9);
  ASSERT_TRUE(numbered.has_seq());  // seq 0 is present, not absent
  EXPECT_EQ(numbered.seq(), 0u);
  EXPECT_EQ(numbered.timestamp(), 9u);
}

TEST(Payloads, BirthAndDeath) {
  // A ts of 0 shows the two rules apart: the payload keeps 0, the metric gets the current time.
  auto birth = NBirthPayload("", 0, 3, std::nullopt);
  ASSERT_EQ(birth.metrics_size(), 1);
  EXPECT_TRUE(birth.has_uuid());
  EXPECT_EQ(birth.uuid(), "");
  ASSERT_TRUE(birth.has_timestamp());
  EXPECT_EQ(birth.timestamp(), 0u);  // as given, not replaced by now
  EXPECT_FALSE(birth.has_seq());
  const auto& bd = birth.metrics(0);
  EXPECT_EQ(bd.name(), "bdSeq");
  EXPECT_EQ(bd.datatype(), 8u);
  EXPECT_EQ(bd.long_value(), 3u);
  EXPECT_GT(bd.timestamp(), 0u);  // the metric's time is now

  // A ts other than 0 reaches the payload and its metric alike.
  auto death = NDeathPayload(77, 5);
  EXPECT_EQ(death.uuid(), "myuuid");
  EXPECT_FALSE(death.has_seq());
  EXPECT_EQ(death.timestamp(), 77u);
  ASSERT_EQ(death.metrics_size(), 1);
  EXPECT_EQ(death.metrics(0).name(), "bdSeq");
  EXPECT_EQ(death.metrics(0).long_value(), 5u);
  EXPECT_EQ(death.metrics(0).timestamp(), 77u);
}

TEST(Message, ToHistoricalMarksEveryMetricAndReserialises) {
  Message msg{.Topic = "t", .Created = 1, .Payload = Payload(std::uint64_t{4}, 10)};
  auto* a = msg.Payload.add_metrics();
  *a = NewMetric("a", 3, false, false, false, 1);
  a->set_int_value(1);
  auto* b = msg.Payload.add_metrics();
  b->set_name("b");  // no flags at all yet
  // Must be replaced, not appended to, for the parse below to give the two metrics.
  msg.Message.Raw = "stale";

  ToHistorical(msg);
  for (const auto& m : msg.Payload.metrics()) EXPECT_TRUE(m.has_is_historical() && m.is_historical());
  sparkplugb::Payload decoded;
  ASSERT_TRUE(decoded.ParseFromString(msg.Message.Raw));
  ASSERT_EQ(decoded.metrics_size(), 2);
  EXPECT_TRUE(decoded.metrics(0).is_historical());
  EXPECT_TRUE(decoded.metrics(1).is_historical());
  EXPECT_EQ(decoded.seq(), 4u);
}

}  // namespace
}  // namespace orvel::sdk::proto
