/*
 * Checks the send and registration wrappers against a recording agent, which keeps what it was
 * given so that the tests can inspect it.
 */
#include "orvel-vrk-agent/internal/helper/helper.h"

#include <gtest/gtest.h>

#include "orvel-vrk-agent/internal/helper/recording_agent.h"

namespace orvel::agent::helper {
namespace {

TEST(SendWrappers, EmptyListSendsNothingAndFailuresAreSwallowed) {
  RecordingAgent agent;
  // The braces make an empty list; no message at all may reach the agent, not even an empty one.
  SendMetrics(agent, {});
  EXPECT_TRUE(agent.Sent().empty());

  // From here on sends fail, yet the wrappers return nothing and the event must still be tried
  // after the failed metrics.
  agent.SetFailure(Error::New("link down"));
  SendMetrics(agent, {{.Name = "a", .Type = "int32", .Value = std::int32_t{1}}, {.Name = "b", .Type = "string"}});
  SendEvent(agent, {.PrvdName = "system", .SrcName = "ssh", .TagName = "login", .Value = std::string("root")});
  // The recorder holds the attempt although it failed.
  ASSERT_EQ(agent.Sent().size(), 1u);  // one message with both metrics
  EXPECT_EQ(agent.Sent()[0].size(), 2u);
  ASSERT_EQ(agent.Events().size(), 1u);
  EXPECT_EQ(agent.Events()[0].TagName, "login");
}

TEST(SetWrappers, RegisterInOrderWithHandlersKept) {
  RecordingAgent agent;
  SetReportedMetrics(agent, {{.Name = "r1", .Type = "string"}, {.Name = "r2", .Type = "int32"}});
  SetManagedMetrics(agent,
                    {{.Name = "m1", .Type = "boolean", .Value = false, .Handler = [](const auto& v) { return v; }}});
  // Both calls add to one list, reported metrics first. A reported one carries no handler, which
  // is how the checks below tell the kinds apart.
  ASSERT_EQ(agent.metrics().size(), 3u);
  EXPECT_EQ(agent.metrics()[0].Name, "r1");
  EXPECT_EQ(agent.metrics()[1].Name, "r2");
  EXPECT_FALSE(agent.metrics()[1].Func);
  EXPECT_TRUE(agent.metrics()[2].Func);
}

}  // namespace
}  // namespace orvel::agent::helper
