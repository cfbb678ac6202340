#include "common/jsonwrite.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(JsonFloat32Test, WritesTheShortestFormOfTheFloat) {
  struct Case {
    float f;
    const char* text;
  } cases[] = {
      {12.3f, "12.3"},         // not the double 12.300000190734863
      {2599.998f, "2599.998"},
      {50.0f, "50"},           // whole numbers carry no fraction
      {0.0f, "0"},
      {1199.0f, "1199"},
      {33.333332f, "33.333332"},
      {0.1f, "0.1"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonMarshal(nlohmann::ordered_json(JsonFloat32(c.f))), c.text) << c.f;
  }
}

}  // namespace
}  // namespace orvel
