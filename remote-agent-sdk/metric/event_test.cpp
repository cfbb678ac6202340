#include "remote-agent-sdk/metric/event.h"

#include <gtest/gtest.h>

namespace orvel::sdk::metric {
namespace {

TEST(EventTest, JsonKeepsMemberOrderAndLeavesOutEmptyOptionalMembers) {
  struct Case {
    Event event;
    std::string json;
  };
  const Case cases[] = {
      {{.PrvdName = "system",
        .SrcName = "cpu",
        .TagName = "temp",
        .Value = 81.5f,
        .Ts = 1765703400123000,
        .EventSeverity = "warning"},
       R"({"prvdName":"system","srcName":"cpu","tagName":"temp","dataValue":81.5,"ts":1765703400123000,)"
       R"("dataType":"","eventSeverity":"warning"})"},
      // No severity: no "eventSeverity"; "dataType" is always there.
      {{.PrvdName = "p", .Value = std::string("<up & running>"), .Ts = 5},
       R"({"prvdName":"p","srcName":"","tagName":"","dataValue":"\u003cup \u0026 running\u003e","ts":5,)"
       R"("dataType":""})"},
      {{.Value = std::int8_t{-3}, .EventUser = "admin"},
       R"({"prvdName":"","srcName":"","tagName":"","dataValue":-3,"ts":0,"dataType":"","eventUser":"admin"})"},
      {{.Value = std::monostate{}},
       R"({"prvdName":"","srcName":"","tagName":"","dataValue":null,"ts":0,"dataType":""})"},
      {{.Value = Bytes{1, 2, 3, 4}},
       R"({"prvdName":"","srcName":"","tagName":"","dataValue":"AQIDBA==","ts":0,"dataType":""})"},
      {{.Value = true, .Type = "x"},
       R"({"prvdName":"","srcName":"","tagName":"","dataValue":true,"ts":0,"dataType":"x"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.event.MarshalJSON(), c.json);
}

}  // namespace
}  // namespace orvel::sdk::metric
