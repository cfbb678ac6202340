/*
 * Checks the decoders on good, sparse and malformed command data, down to the exact error texts,
 * and pins the signal table's size and levels.
 */
#include "orvel-vrk-agent/internal/model/vrk_model/vrk_model.h"

#include <gtest/gtest.h>

namespace orvel::agent::vrk_model {
namespace {

TEST(VrkModelTest, DecodesCommandData) {
  // The unknown member "extra" must not make decoding fail.
  auto ota = DecodeOTAReq(R"({"url":"https://files.example/pkg.deb","type":"deb","extra":1})");
  ASSERT_TRUE(ota) << ota.error().message();
  EXPECT_EQ(ota->URL, "https://files.example/pkg.deb");
  EXPECT_EQ(ota->Type, "deb");

  auto run = DecodeRunScriptReq(R"({"url":"http://h/s.tar.gz","executionTimeout":600})");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->URL, "http://h/s.tar.gz");
  EXPECT_EQ(run->ExecutionTimeout, 600);

  // An absent member is no error; the field keeps its default.
  EXPECT_EQ(DecodeRunScriptReq("{}")->URL, "");
  EXPECT_EQ(DecodeRunScriptReq(R"({"executionTimeout":"600"})").error().message(),
            "json: cannot read a text into field RunScriptReq.executionTimeout (a 32-bit whole number)");
  // 1e12 is a whole number but lies beyond the 32-bit maximum of 2147483647, so it must be refused
  // rather than cut down.
  EXPECT_EQ(DecodeRunScriptReq(R"({"executionTimeout":1e12})").error().message(),
            "json: cannot read the number 1000000000000.0 into field RunScriptReq.executionTimeout "
            "(a 32-bit whole number)");
  EXPECT_EQ(DecodeOTAReq(R"(["x"])").error().message(), "json: cannot read an array into an object");
  EXPECT_FALSE(DecodeOTAReq("not json"));
  EXPECT_FALSE(DecodeOTAReq(""));
}

TEST(VrkModelTest, SignalLevels) {
  EXPECT_EQ(SiganlStrengthMap.size(), 5u);
  EXPECT_EQ(SiganlStrengthMap.at("None/Very Poor"), 0);
  EXPECT_EQ(SiganlStrengthMap.at("Fair"), 2);
  EXPECT_EQ(SiganlStrengthMap.at("Good"), 3);
  EXPECT_EQ(SiganlStrengthMap.at("Excellent"), 3);
  // Lookup is by exact case.
  EXPECT_FALSE(SiganlStrengthMap.contains("good"));
}

}  // namespace
}  // namespace orvel::agent::vrk_model
